#include "wuro/lib/orvik_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "testing/support/common/logging_testing.h"
#include "common/thread.h"

namespace wuro {
namespace {

namespace lg = common::logging;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr auto kRealLimit = std::chrono::seconds(10);

class OrvikLockTest : public ::testing::Test {
 protected:
  OrvikLockTest() { clock_.set_auto_advance(true); }
  double elapsed_since(common::Clock::time_point start) const {
    return std::chrono::duration<double>(clock_.now() - start).count();
  }
  // A plain lock held by another thread that has since ended.
  void hold_elsewhere(OrvikLock& lock) {
    std::thread([&] { ASSERT_TRUE(lock.tryLock()); }).join();
  }

  common::ManualClock clock_;
  lg::LogCapture cap_{"WURO"};
};

// Named so that the lock's messages can be checked for the calling function.
bool refreshOnuList(OrvikLock& lock) { return lock.tryLock(); }

TEST_F(OrvikLockTest, ShortTimeoutFailsAfterOneWaitAndSaysNothing) {
  OrvikLock lock(false, &clock_);
  hold_elsewhere(lock);
  const auto start = clock_.now();
  EXPECT_FALSE(lock.tryLock(50ms));
  EXPECT_DOUBLE_EQ(elapsed_since(start), 0.05);
  EXPECT_TRUE(cap_.lines().empty());
}

TEST_F(OrvikLockTest, DefaultTimeoutFailsAfterOneSecondNamingTheCaller) {
  OrvikLock lock(false, &clock_);
  hold_elsewhere(lock);
  const auto start = clock_.now();
  EXPECT_FALSE(refreshOnuList(lock));
  EXPECT_DOUBLE_EQ(elapsed_since(start), 1.0);
  EXPECT_EQ(cap_.count_exact(lg::Level::Error, "Method: refreshOnuList - Unable to acquire lock"), 1u);
  ASSERT_EQ(cap_.lines().size(), 1u);

  cap_.clear();
  EXPECT_FALSE(lock.tryLock(2500ms, 100ms, "getOnuStats"));
  EXPECT_EQ(cap_.count_exact(lg::Level::Error, "Method: getOnuStats - Unable to acquire lock"), 1u);

  cap_.clear();
  EXPECT_FALSE(lock.tryLock({.timeout = 2s, .quiet = true}));
  EXPECT_TRUE(cap_.lines().empty());
}

TEST_F(OrvikLockTest, BadTimeoutsAreReplacedByTheDefaults) {
  OrvikLock lock(false, &clock_);
  hold_elsewhere(lock);
  struct Case {
    common::Clock::duration timeout;
    std::string warning;
  };
  for (const Case& c : {Case{0s, "Ignoring specified timeout value (0) - will use 1 instead"},
                        Case{-3s, "Ignoring specified timeout value (-3) - will use 1 instead"}}) {
    cap_.clear();
    const auto start = clock_.now();
    EXPECT_FALSE(lock.tryLock(c.timeout, 100ms, "op"));
    EXPECT_DOUBLE_EQ(elapsed_since(start), 1.0) << c.warning;
    EXPECT_EQ(cap_.count_exact(lg::Level::Warning, c.warning), 1u);
  }
  // Without lock_debug the interval is not used, so it is not checked.
  cap_.clear();
  EXPECT_FALSE(lock.tryLock(50ms, 5s, "op"));
  EXPECT_TRUE(cap_.lines().empty());
}

TEST_F(OrvikLockTest, LockDebugRetriesEachIntervalAndReports) {
  OrvikLock lock(false, &clock_);
  hold_elsewhere(lock);
  const auto start = clock_.now();
  EXPECT_FALSE(lock.tryLock({.timeout = 1s, .interval = 250ms, .lock_debug = true}, "provision"));
  EXPECT_DOUBLE_EQ(elapsed_since(start), 1.0);
  const std::string me = common::thread_name();
  std::vector<std::string> got;
  for (const auto& l : cap_.lines()) got.push_back(lg::level_name(l.level) + " " + l.message);
  EXPECT_THAT(got, ::testing::ElementsAre(
                       "DEBUG Thread: " + me + " Method: provision - Lock acquire request blocked - attempt 0",
                       "DEBUG Thread: " + me + " Method: provision - Lock acquire request blocked - attempt 1",
                       "DEBUG Thread: " + me + " Method: provision - Lock acquire request blocked - attempt 2",
                       "ERROR Method: provision - Unable to acquire lock",
                       "INFO Thread: " + me + " Method: provision - tryLock() returned false"));

  struct Case {
    common::Clock::duration interval;
    std::string warning;
  };
  for (const Case& c :
       {Case{0s, "Ignoring specified interval value (0) - will use 0.1 instead"},
        Case{2s, "Specified interval value (2) is greater than the timeout value (1) - will use 0.1 instead"},
        Case{-250ms, "Ignoring specified interval value (-0.25) - will use 0.1 instead"}}) {
    cap_.clear();
    EXPECT_FALSE(lock.tryLock({.timeout = 1s, .interval = c.interval, .lock_debug = true, .quiet = true}));
    EXPECT_EQ(cap_.count_exact(lg::Level::Warning, c.warning), 1u);
    // Ten waits of 0.1 s: a blocked attempt is reported after each but the last.
    EXPECT_EQ(cap_.count(lg::Level::Debug, "attempt 8"), 1u) << "not paced by 0.1 s";
    EXPECT_EQ(cap_.count(lg::Level::Debug, "attempt 9"), 0u);
  }
}

TEST_F(OrvikLockTest, AWaiterGetsTheLockWhenItIsReleased) {
  clock_.set_auto_advance(false);
  OrvikLock lock(false, &clock_);
  ASSERT_TRUE(lock.tryLock());
  auto waiter = std::async(std::launch::async, [&] { return lock.tryLock(5s); });
  ASSERT_TRUE(clock_.await_waiters(1, kRealLimit));
  clock_.advance(common::Clock::seconds(4.9));
  ASSERT_EQ(waiter.wait_for(milliseconds(20)), std::future_status::timeout) << "gave up before its timeout";
  lock.unlock();
  ASSERT_EQ(waiter.wait_for(kRealLimit), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(cap_.lines().empty());
}

TEST_F(OrvikLockTest, PlainLockIsReleasedByAnyThreadAndNotReentered) {
  OrvikLock lock(false, &clock_);
  hold_elsewhere(lock);
  lock.unlock();  // not the thread that took it
  EXPECT_TRUE(cap_.lines().empty());
  ASSERT_TRUE(lock.tryLock(50ms));
  EXPECT_FALSE(lock.tryLock(50ms)) << "a plain lock taken twice by one thread";
  lock.unlock();
  lock.unlock();
  EXPECT_EQ(cap_.count_exact(lg::Level::Error, "Unlock failed - already unlocked"), 1u);
  EXPECT_TRUE(lock.tryLock(50ms));
}

TEST_F(OrvikLockTest, ReentrantLockCountsItsOwnersHolds) {
  OrvikLock lock(true, &clock_);
  ASSERT_TRUE(lock.tryLock());
  ASSERT_TRUE(lock.tryLock(50ms));
  auto other_try = [&] { return std::async(std::launch::async, [&] { return lock.tryLock(50ms); }).get(); };
  auto other_unlock = [&] { std::async(std::launch::async, [&] { lock.unlock(); }).get(); };

  EXPECT_FALSE(other_try());
  other_unlock();  // not the owner: refused, still held
  EXPECT_EQ(cap_.count_exact(lg::Level::Error, "Unlock failed - already unlocked"), 1u);
  EXPECT_FALSE(other_try());
  lock.unlock();
  EXPECT_FALSE(other_try()) << "released after one of two holds";
  lock.unlock();
  EXPECT_TRUE(other_try());
}

TEST_F(OrvikLockTest, UnlockWithLockDebugNamesTheCaller) {
  OrvikLock lock(false, &clock_);
  ASSERT_TRUE(lock.tryLock());
  lock.unlock(true, "finish");
  EXPECT_EQ(cap_.count_exact(lg::Level::Info, "Thread: " + common::thread_name() + " Method: finish - unlock() called"),
            1u);
  EXPECT_EQ(cap_.count(lg::Level::Error, ""), 0u);
}

// Many threads count under the lock; none may see another inside.
TEST_F(OrvikLockTest, ExcludesUnderContention) {
  OrvikLock lock(false);  // the real clock: waits end by release, not by time
  int inside = 0, total = 0;
  std::atomic<bool> overlap{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(lock.tryLock(10s));
        if (++inside != 1) overlap = true;
        ++total;
        --inside;
        lock.unlock();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(total, 2000);
}

TEST(BareFunctionName, FromCompilerSignatures) {
  const std::pair<const char*, const char*> cases[] = {
      {"bool wuro::Olt::refresh(int) const", "refresh"},
      {"void refreshOnuList()", "refreshOnuList"},
      {"wuro::Olt::Olt(const std::string&)", "Olt"},
      {"wuro::Olt::~Olt()", "~Olt"},
      {"std::vector<std::pair<int, int> > wuro::{anonymous}::links(std::map<int, int>)", "links"},
      {"wuro::Olt::poll()::<lambda()>", "poll"},
      {"T wuro::get(T) [with T = int]", "get"},
      {"void wuro::Cb::operator()(int)", "operator()"},
      {"no_parens", "no_parens"},
  };
  for (auto [pretty, bare] : cases) EXPECT_EQ(bare_function_name(pretty), bare) << pretty;
  EXPECT_EQ(LockCaller().name(), "TestBody");
  EXPECT_EQ(LockCaller("explicit").name(), "explicit");
}

}  // namespace
}  // namespace wuro
