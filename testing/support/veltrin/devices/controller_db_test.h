#pragma once
// The members the controller's database tests share: a test clock at a
// fixed wall time, the controller's log set-up and a capture of its lines, a
// temporary directory, the test server with the controller's collections on
// it, and the controller's attributes. Declared in this order, so the
// attributes go before the collections and the collections before the
// server. Owner thread only.

#include <chrono>
#include <memory>
#include <string>

#include "common/clock.h"
#include "testing/mongo/test_server.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "testing/support/veltrin/utils/test_collections.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/utils/collections.h"

namespace veltrin::testing {

class ControllerDbTest {
 protected:
  // Starts the server and the collections on it; false when either fails.
  bool start_db(const TestCollections& t = {}) {
    if (!server_.start()) return false;
    db_ = start_test_collections(server_.uri(), clock_, dir_.path(), t);
    return db_ != nullptr;
  }
  // The attributes of controller `mac` on the started collections.
  void make_attrs(const std::string& mac, const std::string& interface = "eth1", const std::string& version = "R5.0.0",
                  bool onu_cache = false) {
    attrs_ = std::make_unique<ControllerAttrs>(*db_, mac, interface, "", version, dir_.path(), onu_cache, clock_);
  }

  common::ManualClock clock_{common::Clock::wall_time(std::chrono::seconds(1'700'000'000))};
  ControllerLogFixture log_;
  common::logging::LogCapture cap_{"Veltrin"};
  common::logging::TempDir dir_;
  testkit::mongo::TestServer server_;
  std::unique_ptr<Collections> db_;
  std::unique_ptr<ControllerAttrs> attrs_;
};

}  // namespace veltrin::testing
