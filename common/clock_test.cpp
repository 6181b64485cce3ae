/*
 * Tests the manual and real clocks and the swap of the process default. The tests with a second
 * thread follow one pattern: that thread enters a wait or sleep, the test thread calls
 * await_waiters to be sure that it is inside, and only then moves test time or notifies. Short
 * real sleeps give a thread the chance to wake too early, which the check after them would show.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, WaiterSleepingSeventyFiveSecondsWakesOnlyWhenTheTestAdvances) {
  ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  bool result = true;
  const auto real_start = std::chrono::steady_clock::now();
  std::thread waiter([&] {
    std::unique_lock lk(m);
    result = clock.wait_for(cv, lk, 75s, [] { return false; });
    done = true;
  });
  // The deadline is taken when the thread calls wait_for. Advancing by 74 s before that would put
  // it at 149 s, and the join below would then hang, as test time stops at 75 s.
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(74s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done) << "woke before its deadline";
  // 74 s + 1 s reaches the 75 s deadline exactly, which is enough: the wait ends at now() >=
  // deadline.
  clock.advance(1s);
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(result) << "a timed-out wait reports its predicate";
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 5s);
}

TEST(ManualClock, NotifyWakesWaiterBeforeDeadline) {
  ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  bool result = false;
  std::thread waiter([&] {
    std::unique_lock lk(m);
    result = clock.wait_for(cv, lk, 75s, [&] { return ready; });
  });
  ASSERT_TRUE(clock.await_waiters(1));
  {
    // ready is read by the predicate under m, so it is written under m too.
    std::lock_guard g(m);
    ready = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(clock.now().time_since_epoch(), Clock::duration::zero()) << "no test time passed";
}

// A wait whose condition already holds returns without counting as a waiter,
// so a test that awaits the thread's real wait does not act on a passing one.
TEST(ManualClock, AWaitThatNeedNotBlockIsNotCountedAsAWaiter) {
  ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lk(m);
  int seen = -1;
  EXPECT_TRUE(clock.wait_for(cv, lk, 75s, [&] {
    seen = clock.waiters();
    return true;
  }));
  EXPECT_EQ(seen, 0);
  bool second = false;
  int seen_blocked = -1;
  // The first call returns false and the wait blocks; its millisecond look in real time calls the
  // predicate again, which returns true with no notification.
  EXPECT_TRUE(clock.wait_for(cv, lk, 75s, [&] {
    if (second) seen_blocked = clock.waiters();
    const bool r = second;
    second = true;
    return r;
  }));
  EXPECT_EQ(seen_blocked, 1) << "a wait that blocked once counts until it returns";
  EXPECT_EQ(clock.waiters(), 0);
}

TEST(ManualClock, SleepEndsAfterAdvanceAndAutoAdvanceMovesTime) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_for(60s);
    woke = true;
  });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(30s);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke);
  clock.advance(30s);
  sleeper.join();
  EXPECT_TRUE(woke);

  clock.set_auto_advance(true);
  const auto before = clock.now();
  clock.sleep_for(5s);
  EXPECT_EQ(clock.now() - before, 5s);

  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lk(m);
  // 5 s from the sleep and 1 s from this wait make the 6 s checked below.
  EXPECT_FALSE(clock.wait_for(cv, lk, 1s, [] { return false; }));
  EXPECT_EQ(clock.now() - before, 6s);
}

TEST(ManualClock, WallTimeFollowsMonotonicTime) {
  ManualClock clock(Clock::wall_time(std::chrono::seconds(1000)));
  clock.advance(1500ms);
  EXPECT_EQ(clock.wall_now().time_since_epoch(), 1001500ms);
}

TEST(RealClock, WaitTimesOutInRealTime) {
  RealClock clock;
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lk(m);
  const auto t0 = clock.now();
  EXPECT_FALSE(clock.wait_for(cv, lk, 30ms, [] { return false; }));
  EXPECT_GE(clock.now() - t0, 30ms);
}

TEST(DefaultClock, ScopedSwapRestores) {
  ManualClock manual;
  Clock* before = &default_clock();
  {
    ScopedDefaultClock swap(manual);
    EXPECT_EQ(&default_clock(), &manual);
  }
  EXPECT_EQ(&default_clock(), before);
}

}  // namespace
}  // namespace common
