#include "veltrin/devices/switch_cfg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "testing/support/common/wait_testing.h"
#include "testing/support/veltrin/devices/state_cache_testing.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kSwitch = "02:00:5e:00:00:21";

class SwitchCfgTest : public testing::StateCacheTest {
 protected:
  void SetUp() override {
    StateCacheTest::SetUp();
    ASSERT_TRUE(db_->db_create_defaults());
    cap_.clear();
    swi_ = std::make_unique<SwitchCfg>(*db_, lock_clock_);
  }
  uint64_t finds() const {
    auto s = server_.stats();
    auto it = s.commands.find("find");
    return it == s.commands.end() ? 0 : it->second;
  }
  // The lock waits on a clock of its own, so only a waiting get counts as
  // one of its waiters.
  common::ManualClock lock_clock_;
  std::unique_ptr<SwitchCfg> swi_;
};

TEST_F(SwitchCfgTest, TwoWorkersFindingOneNewSwitchCreateItsDocumentOnce) {
  // Slow answers: without the lock both reads would find the document
  // missing and both would create it.
  server_.set_reply_delay(100ms);
  auto a = std::async(std::launch::async, [&] { return swi_->get(kSwitch); });
  auto b = std::async(std::launch::async, [&] { return swi_->get(kSwitch); });
  const json da = a.get(), db = b.get();
  server_.set_reply_delay(0ms);
  ASSERT_TRUE(da.is_object() && db.is_object());
  EXPECT_TRUE(da.contains("SWI"));
  EXPECT_EQ(da["NETCONF"]["Name"], kSwitch);
  EXPECT_EQ(db["NETCONF"]["Name"], kSwitch);
  EXPECT_EQ(cap_.count(lg::Level::Notice, "not found in Collection SWI-CFG"), 1u);
  EXPECT_EQ(stored("SWI-CFG", kSwitch)["NETCONF"]["Name"], kSwitch);
}

TEST_F(SwitchCfgTest, ALockHeldPastFiveSecondsGivesNull) {
  // The first read is slow in real time; the second gives up after five
  // seconds of the lock's clock.
  server_.set_reply_delay(500ms);
  const uint64_t before = finds();
  auto first = std::async(std::launch::async, [&] { return swi_->get(kSwitch); });
  // Its first read reached the server: it holds the lock until its last.
  ASSERT_TRUE(common::eventually([&] { return finds() > before; }));
  auto second = std::async(std::launch::async, [&] { return swi_->get(kSwitch); });
  ASSERT_TRUE(lock_clock_.await_waiters(1));
  lock_clock_.advance(4s);
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "still within five seconds";
  lock_clock_.advance(1s);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second.get().is_null());
  EXPECT_EQ(cap_.count_exact(lg::Level::Error, "Unable to acquire SwitchCfg lock"), 1u);
  server_.set_reply_delay(0ms);
  EXPECT_TRUE(first.get().is_object());
  // Released again: the next read goes through.
  EXPECT_TRUE(swi_->get(kSwitch).contains("SWI"));
}

}  // namespace
}  // namespace veltrin
