#include "veltrin/cntl/cntl_heartbeat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/support/common/wait_testing.h"
#include "common/clock.h"
#include "testing/support/common/logging_testing.h"
#include "testing/mongo/test_server.h"
#include "veltrin/utils/collections.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "testing/support/veltrin/utils/test_collections.h"

namespace veltrin {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kCntlHeartbeat = "e8:b4:70:00:00:bb";

using common::eventually;

class CntlHeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    veltrin::testing::TestCollections t;
    t.server_selection_timeout_ms = 1000;
    t.heartbeat_frequency_ms = 0;
    db_ = veltrin::testing::start_test_collections(server_.uri(), clock_, dir_.path(), t);
    ASSERT_TRUE(db_);
  }
  json stored() {
    auto d = db_->db().find("CNTL-STATE", kCntlHeartbeat);
    return d ? *d : json();
  }
  std::string stored_time() {
    json d = stored();
    return d.is_object() && d.contains("Time") && d["Time"].is_string() ? d["Time"].get<std::string>() : "";
  }

  // 2023-11-14 22:13:20 UTC, no microseconds.
  common::ManualClock clock_{common::Clock::wall_time(std::chrono::seconds(1'700'000'000))};
  testing::ControllerLogFixture log_;
  common::logging::TempDir dir_;
  testkit::mongo::TestServer server_;
  std::unique_ptr<Collections> db_;
};

TEST_F(CntlHeartbeatTest, StampsTimeEveryIntervalOfTheTestClockAndLeavesOtherFields) {
  ASSERT_TRUE(db_->db().replace_now("CNTL-STATE", kCntlHeartbeat, json{{"CNTL", {{"Loop Count", 7}}}}));
  CntlHeartbeat hb(*db_, kCntlHeartbeat, 60, clock_);
  hb.start();
  ASSERT_TRUE(eventually([&] { return stored_time() == "2023-11-14 22:13:20"; })) << stored_time();
  EXPECT_EQ(stored()["CNTL"]["Loop Count"], 7);
  ASSERT_TRUE(clock_.await_waiters(1));

  // Short of the interval: no new stamp.
  clock_.advance(59s);
  ASSERT_TRUE(clock_.await_waiters(1));
  EXPECT_EQ(hb.beats(), 1);
  // The microseconds are written when there are any.
  clock_.advance(1s + 1500us);
  ASSERT_TRUE(eventually([&] { return stored_time() == "2023-11-14 22:14:20.001500"; })) << stored_time();
  // Counted once the write has returned.
  ASSERT_TRUE(eventually([&] { return hb.beats() == 2; }));
  EXPECT_TRUE(hb.alive());

  // Stopping does not wait out the interval.
  const auto t0 = std::chrono::steady_clock::now();
  hb.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(hb.alive());
  EXPECT_EQ(stored()["CNTL"]["Loop Count"], 7);
}

TEST_F(CntlHeartbeatTest, IsSupervisedWhileItLivesAndAStopIsNotUndone) {
  auto hb = std::make_unique<CntlHeartbeat>(*db_, kCntlHeartbeat, 60, clock_);
  hb->start();
  // The document did not exist: the field update created it.
  ASSERT_TRUE(eventually([&] { return !stored_time().empty(); }));
  EXPECT_TRUE(hb->should_run());
  EXPECT_EQ(cntl_supervised_threads().restart_dead(kCntlHeartbeat), 0);
  // finish only asks; the thread ends by itself, and the loop leaves a
  // heartbeat stopped on purpose alone.
  hb->finish();
  ASSERT_TRUE(eventually([&] { return !hb->alive(); }));
  EXPECT_FALSE(hb->should_run());
  EXPECT_EQ(cntl_supervised_threads().restart_dead(kCntlHeartbeat), 0);
  // Started again, it beats at once and then every interval.
  hb->start();
  ASSERT_TRUE(eventually([&] { return hb->beats() == 2; }));
  ASSERT_TRUE(clock_.await_waiters(1));
  clock_.advance(60s);
  ASSERT_TRUE(eventually([&] { return hb->beats() == 3; }));
  hb.reset();
  EXPECT_EQ(cntl_supervised_threads().restart_dead(kCntlHeartbeat), 0);
}

}  // namespace
}  // namespace veltrin
