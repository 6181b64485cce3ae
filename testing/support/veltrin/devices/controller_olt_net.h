#pragma once
// An adopted emulated OLT with the controller's side beside it: the test
// database server, the controller's collections and attributes, one test
// clock. Test thread only.

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "testing/mongo/test_server.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "testing/support/veltrin/utils/test_collections.h"
#include "testing/support/wuro/wuro3/adopted_olt_net.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/utils/collections.h"

namespace veltrin::testing {

class ControllerOltNet : public wuro::olt_testing::AdoptedOltNet {
 protected:
  explicit ControllerOltNet(const char* olt_mac) : AdoptedOltNet(olt_mac) {}

  // The test server, the collections (and their default documents when
  // asked) and the controller's attributes on the interface given.
  void start_controller(const std::string& cntl_mac, const std::string& iface = "eth1",
                        const TestCollections& t = {}, bool defaults = false) {
    ASSERT_TRUE(server_.start());
    db_ = start_test_collections(server_.uri(), clock_, dir_.path(), t);
    ASSERT_TRUE(db_);
    if (defaults) {
      ASSERT_TRUE(db_->db_create_defaults());
    }
    attrs_ = std::make_unique<ControllerAttrs>(*db_, cntl_mac, iface, "", t.version, dir_.path(), false, clock_);
  }
  void stop_controller() {
    attrs_.reset();
    db_.reset();
  }

  // The messages of one device in a syslog collection, each led by its
  // severity when asked.
  std::vector<std::string> syslog(const std::string& coll, const std::string& device_id,
                                  bool with_severity = false) {
    std::vector<std::string> out;
    for (const nlohmann::ordered_json& d :
         db_->db().get_documents(coll, {{"device ID", device_id}}).value_or(std::vector<nlohmann::ordered_json>{}))
      out.push_back(with_severity ? d.value("severity", "") + " " + d.value("message", "") : d.value("message", ""));
    return out;
  }

  common::ManualClock clock_{common::Clock::wall_time(std::chrono::seconds(1'700'000'000))};
  ControllerLogFixture log_;
  common::logging::TempDir dir_;
  testkit::mongo::TestServer server_;
  std::unique_ptr<Collections> db_;
  std::unique_ptr<ControllerAttrs> attrs_;
};

}  // namespace veltrin::testing
