#include "wuro/lib/req_pending.h"

#include <gtest/gtest.h>

#include <future>

#include "testing/support/common/logging_testing.h"

namespace wuro {
namespace {

namespace lg = common::logging;
constexpr auto kPendingRealLimit = std::chrono::seconds(10);

TEST(ReqPendingTest, SecondRequestTimesOutAfter75Seconds) {
  common::ManualClock clock;
  clock.set_auto_advance(true);
  lg::LogCapture cap("WURO");
  ReqPending gate(&clock);
  ASSERT_TRUE(gate.tryLock());
  const auto start = clock.now();
  EXPECT_FALSE(gate.tryLock());
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(75));
  EXPECT_EQ(cap.count_exact(lg::Level::Error, "Unable to acquire ReqPending lock"), 1u);
  ASSERT_EQ(cap.lines().size(), 1u);
}

// The response side releases the gate the send side took, while a second
// request waits; that request goes out just before its time-out.
TEST(ReqPendingTest, ResponseSideReleaseLetsTheWaitingRequestGo) {
  common::ManualClock clock;
  lg::LogCapture cap("WURO");
  ReqPending gate(&clock);
  ASSERT_TRUE(gate.tryLock());
  auto second = std::async(std::launch::async, [&] { return gate.tryLock(); });
  ASSERT_TRUE(clock.await_waiters(1, kPendingRealLimit));
  clock.advance(common::Clock::seconds(74.9));
  ASSERT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  std::async(std::launch::async, [&] { gate.unlock(); }).get();
  ASSERT_EQ(second.wait_for(kPendingRealLimit), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(cap.lines().empty());
}

TEST(ReqPendingTest, ReleasingAFreeGateIsLoggedAndHarmless) {
  common::ManualClock clock;
  clock.set_auto_advance(true);
  lg::LogCapture cap("WURO");
  ReqPending gate(&clock);
  gate.unlock();
  EXPECT_EQ(cap.count_exact(lg::Level::Error, "ReqPending unlock failed, already unlocked"), 1u);
  ASSERT_TRUE(gate.tryLock());
  gate.unlock();
  gate.unlock();
  EXPECT_EQ(cap.count_exact(lg::Level::Error, "ReqPending unlock failed, already unlocked"), 2u);
  // A stray release must not leave the gate open for two requests.
  ASSERT_TRUE(gate.tryLock());
  EXPECT_FALSE(gate.tryLock());
}

}  // namespace
}  // namespace wuro
