#pragma once
// Test fixture of the state caches: the controller's collections on a fresh
// test server reached through the real driver, the controller log captured,
// and the test clock standing still at 2023-11-14 22:13:20 UTC. Owner thread
// only.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "common/clock.h"
#include "testing/support/common/logging_testing.h"
#include "testing/mongo/test_server.h"
#include "testing/mongo/test_support.h"
#include "veltrin/utils/collections.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "testing/support/veltrin/utils/test_collections.h"

namespace veltrin::testing {

// For comparing whole documents whose key order depends on how they were
// assembled (ordered_json's == is order-sensitive).
inline nlohmann::json unordered(const nlohmann::ordered_json& j) { return nlohmann::json(j); }

class StateCacheTest : public ::testing::Test {
 protected:
  using json = nlohmann::ordered_json;

  void SetUp() override {
    ASSERT_TRUE(server_.start());
    veltrin::testing::TestCollections t;
    t.olt_copy = true;
    t.onu_copy = true;
    t.version = "R5.1.0";
    t.server_selection_timeout_ms = 1000;
    db_ = veltrin::testing::start_test_collections(server_.uri(), clock_, dir_.path(), t);
    ASSERT_TRUE(db_);
  }

  // The stored document without its "_id"; null when the read failed.
  json stored(const std::string& coll, const std::string& id) {
    auto d = db_->db().find(coll, id);
    if (!d) return json();
    d->erase("_id");
    return *d;
  }
  uint64_t updates_sent() const {
    auto s = server_.stats();
    auto it = s.commands.find("update");
    return it == s.commands.end() ? 0 : it->second;
  }
  std::string local_copy(const std::string& file) const { return dir_.file("database/" + file); }

  common::ManualClock clock_{common::Clock::wall_time(std::chrono::seconds(1'700'000'000))};
  ControllerLogFixture log_;
  common::logging::LogCapture cap_{"Veltrin"};
  common::logging::TempDir dir_;
  testkit::mongo::TestServer server_;
  std::unique_ptr<Collections> db_;
};

}  // namespace veltrin::testing
