/*
 * Exercises the worker thread, the coroutine hand-overs, the loop check and the clock-driven timer
 * with real threads. Most hand-over tests spawn a coroutine on a local loop that the test thread
 * itself runs, so kernel thread ids or thread names show where each part executed. The timer tests
 * replace the process clock, so an hour of loop time passes without an hour of waiting.
 */
#include "kesta/runtime/event_loop.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>

#include "common/thread.h"
#include "kesta/runtime/kesta_time.h"

namespace kesta {
namespace {

using namespace std::chrono_literals;

TEST(EventLoopWorker, StartGivesALoopRunningOnTheNamedThread) {
  EventLoopWorkerThread w("Client Session 0", "aa:bb:cc:dd:ee:ff", nullptr, false, false);
  w.start();
  ASSERT_TRUE(w.alive());
  std::promise<std::pair<std::string, pid_t>> where;
  // The handler reports from inside the loop, so the name and id are those of the thread that runs
  // it.
  asio::post(w.event_loop(), [&] { where.set_value({common::thread_name(), static_cast<pid_t>(::gettid())}); });
  auto f = where.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto [name, tid] = f.get();
  // The name given has 16 characters, so the final "0" is lost.
  EXPECT_EQ(name, "Client Session ");  // cut to the kernel's 15 bytes
  EXPECT_EQ(tid, w.thread_id());
  EXPECT_NE(tid, static_cast<pid_t>(::gettid()));
  w.request_stop();
  EXPECT_TRUE(w.wait(5000ms));
  EXPECT_FALSE(w.alive());
}

// An asio awaitable does not start until it is awaited or spawned, so the id returned is that of
// the thread that executes the body, not the one that made the call.
asio::awaitable<pid_t> whose_thread(bool fail) {
  if (fail) throw std::runtime_error("refused on the other loop");
  co_return static_cast<pid_t>(::gettid());
}

TEST(EventLoopWorker, CoroutineHandOverReturnsValuesAndExceptions) {
  EventLoopWorkerThread other("other", "", nullptr, false, false);
  other.start();
  asio::io_context own{1};
  pid_t seen_other = 0, seen_own = 0, resumed_on = 0;
  std::string error;
  asio::co_spawn(
      own,
      [&]() -> asio::awaitable<void> {
        seen_other = co_await run_coroutine_in_other_thread(whose_thread(false), other.event_loop());
        resumed_on = static_cast<pid_t>(::gettid());
        // The coroutine already runs on this loop, so the hand-over takes its direct branch and
        // spawns nothing.
        seen_own = co_await run_coroutine_in_other_thread(whose_thread(false), own);
        try {
          // The exception is thrown on the other thread and must arrive at this co_await, where
          // the caller can catch it.
          co_await run_coroutine_in_other_thread(whose_thread(true), other.event_loop());
        } catch (const std::runtime_error& e) {
          error = e.what();
        }
      },
      asio::detached);
  // run() returns once the coroutine has finished, so the variables it captured by reference are
  // still alive while it runs and can be read without a lock afterwards.
  own.run();
  const pid_t me = static_cast<pid_t>(::gettid());
  EXPECT_EQ(seen_other, other.thread_id());
  EXPECT_EQ(resumed_on, me);  // back on the caller's loop
  EXPECT_EQ(seen_own, me);    // own loop: awaited in place
  EXPECT_EQ(error, "refused on the other loop");
}

TEST(EventLoopWorker, BlockingCallsRunOnTheNamedPool) {
  auto pool = make_named_pool("auth_worker", 3);
  asio::io_context own{1};
  std::set<std::string> names;
  int sum = 0;
  asio::co_spawn(
      own,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
          auto [n, v] = co_await run_blocking(*pool, [i] { return std::make_pair(common::thread_name(), i); });
          names.insert(n);
          sum += v;
        }
      },
      asio::detached);
  own.run();
  // 0 + 1 + ... + 19 = 190, so each call's own result came back.
  EXPECT_EQ(sum, 190);
  ASSERT_FALSE(names.empty());
  // rfind with position 0 can match only at the start, which makes this a prefix test. How many of
  // the three threads served the calls is left open.
  for (const auto& n : names) EXPECT_EQ(n.rfind("auth_worker_", 0), 0u) << n;
  pool->join();
}

// Every copy of what a blocking call holds is destroyed exactly once: a
// second destruction would free a database the caller still holds.
TEST(EventLoopWorker, BlockingCallDestroysItsCallableOnce) {
  // Counts living instances. Declaring the copy constructor suppresses the implicit move, so
  // moving a closure that holds one also makes a counted copy, and each object adds one and takes
  // one away.
  struct Counted {
    explicit Counted(std::atomic<int>& n) : live(&n) { ++*live; }
    Counted(const Counted& o) : live(o.live) { ++*live; }
    ~Counted() { --*live; }
    std::atomic<int>* live;
  };
  auto pool = make_named_pool("auth_worker", 2);
  asio::io_context own{1};
  std::atomic<int> live{0};
  int sum = 0;
  asio::co_spawn(
      own,
      [&]() -> asio::awaitable<void> {
        // Both ways of passing a callable are covered: this one is moved in, while the next is
        // copied and its original lives on in the coroutine until the end.
        auto moved = [c = Counted(live)] { return 1; };
        sum += co_await run_blocking(*pool, std::move(moved));
        auto copied = [c = Counted(live)] { return 2; };
        sum += co_await run_blocking(*pool, copied);
      },
      asio::detached);
  own.run();
  // Joining before the count is read makes sure that no pool thread still holds a copy.
  pool->join();
  EXPECT_EQ(sum, 3);
  // A destruction too many would leave a negative count, a missed one a positive count.
  EXPECT_EQ(live.load(), 0);
}

TEST(EventLoopWorker, DebugModeRefusesALoopBoundCallFromAnotherThread) {
  EventLoopWorkerThread w("RADIUS Server Sessions", "", nullptr, true, false);
  w.start();
  LoopBound checked("ClientSession", w.event_loop(), true);
  LoopBound unchecked("ClientSession", w.event_loop(), false);
  try {
    checked.check_loop();
    // Reached only if check_loop() did not throw, so silence counts as a failure.
    ADD_FAILURE() << "called from the test thread and not refused";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ClientSession: Non-thread-safe operation invoked on an event loop other than the current one");
  }
  EXPECT_NO_THROW(unchecked.check_loop());
  std::promise<bool> on_loop;
  asio::post(w.event_loop(), [&] {
    // Caught inside the handler: an exception that escaped would end the worker's loop and leave
    // the promise unset, and the get() below would not return a result.
    try {
      checked.check_loop();
      on_loop.set_value(true);
    } catch (...) {
      on_loop.set_value(false);
    }
  });
  EXPECT_TRUE(on_loop.get_future().get());
}

TEST(EventLoopTime, ManualClockWaitsAreCappedAndFollowAdvance) {
  common::ManualClock clock;
  common::ScopedDefaultClock use(clock);
  EXPECT_EQ(LoopWaitTraits::to_wait_duration(LoopClock::duration(10s)), LoopClock::duration(1ms));
  // time_point::max() stands for a timer that never expires, and it too must wake every
  // millisecond to see the test clock move.
  EXPECT_EQ(LoopWaitTraits::to_wait_duration(LoopClock::time_point::max()), LoopClock::duration(1ms));
  asio::io_context loop{1};
  Timer t(loop.get_executor());
  // The expiry is fixed here, before the runner thread starts, so both later advances count in
  // full: 3599 s + 1 s reaches it exactly.
  t.expires_after(3600s);
  bool fired = false;
  t.async_wait([&](std::error_code ec) { fired = !ec; });
  std::thread runner([&] { loop.run(); });
  clock.advance(3599s);
  // With waits capped at 1 ms, 20 ms of real time gives the loop several chances to read the clock
  // and fire too early.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fired);
  clock.advance(1s);
  runner.join();  // the loop ends once the hour of test time has passed
  EXPECT_TRUE(fired);
  EXPECT_EQ(get_time_ns(), clock.wall_now().time_since_epoch().count());
}

TEST(EventLoopTime, RealClockWaitsAreUncapped) {
  // No ManualClock is installed in this test, so the full 10 s passes through; a negative wait
  // still becomes zero.
  EXPECT_EQ(LoopWaitTraits::to_wait_duration(LoopClock::duration(10s)), LoopClock::duration(10s));
  EXPECT_EQ(LoopWaitTraits::to_wait_duration(LoopClock::duration(-1s)), LoopClock::duration(0));
}

}  // namespace
}  // namespace kesta
