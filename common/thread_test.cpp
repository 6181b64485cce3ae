/*
 * Checks the life of an OwnedThread: its name, stopping, joining, replacement by move and an
 * exception in the body. Most tests read a value the body wrote only after join(), the destructor
 * or a move assignment has waited for that body.
 */
#include "common/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(OwnedThread, NamesItselfCutToFifteenBytes) {
  std::string seen;
  {
    // The inner scope makes the destructor join before `seen`, a plain string without a lock, is
    // read.
    OwnedThread t("a-very-long-thread-name", [&](std::stop_token) { seen = thread_name(); });
  }
  EXPECT_EQ(seen, "a-very-long-thr");
}

TEST(OwnedThread, RequestStopDoesNotBlockAndJoinWaitsForTheBody) {
  std::atomic<bool> finished{false};
  std::atomic<bool> entered{false};
  OwnedThread t("stopper", [&](std::stop_token st) {
    entered = true;
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    // Slow shutdown: the owner must not free what we use before this ends.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  while (!entered) std::this_thread::sleep_for(1ms);
  const auto t0 = std::chrono::steady_clock::now();
  t.request_stop();
  // The 20 ms limit is below the body's 50 ms shutdown, so a request_stop() that waited would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20ms);
  EXPECT_FALSE(finished);
  t.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(t.running());
}

TEST(OwnedThread, DestructorJoinsBeforeSharedStateIsFreed) {
  auto counter = std::make_unique<std::atomic<int>>(0);
  {
    OwnedThread t("counter", [c = counter.get()](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      c->fetch_add(1);
    });
  }
  EXPECT_EQ(counter->load(), 1);
}

TEST(OwnedThread, MoveAssignmentJoinsTheThreadItReplaces) {
  std::atomic<int> ended{0};
  OwnedThread t("first", [&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    ended = 1;
  });
  // The assignment stops and joins "first" before taking over "second", so `ended` is already set
  // on the next line.
  t = OwnedThread("second", [&](std::stop_token) {});
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(t.name(), "second");
}

TEST(OwnedThread, ExceptionInBodyDoesNotTerminate) {
  OwnedThread t("thrower", [](std::stop_token) { throw std::runtime_error("boom"); });
  t.join();
  // An exception that escaped the thread would end the whole process, so getting here is the
  // check.
  SUCCEED();
}

}  // namespace
}  // namespace common
