#include "kesta/runtime/periodic_task.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>

#include <thread>

namespace kesta {
namespace {

using namespace std::chrono_literals;
using common::Clock;
using D = Clock::duration;

// A loop driven by the test thread on the test clock: each step moves the
// clock and runs whatever became due, so times are exact. The reactor looks
// at its timers when its kernel timer fires, at most 1 ms (real) apart while
// a manual clock is installed: each step gives it that long.
class PeriodicTaskTest : public ::testing::Test {
 protected:
  D elapsed() const { return clock_.now() - t0_; }
  void settle() {
    std::this_thread::sleep_for(2ms);
    while (loop_.poll() > 0) {
    }
  }
  void run_for(D total, D step = 100ms) {
    settle();
    for (D d{0}; d < total; d += step) {
      clock_.advance(step);
      settle();
    }
  }
  // The body leaves before the task goes.
  void finish(PeriodicTask& task) {
    task.close();
    settle();
  }
  // Records when each run begins, then takes `run_time` of test time.
  PeriodicTask::Function recorder(D run_time) {
    return [this, run_time]() -> asio::awaitable<void> {
      starts_.push_back(elapsed());
      Timer t(loop_.get_executor());
      t.expires_after(run_time);
      co_await t.async_wait(asio::use_awaitable);
    };
  }

  common::ManualClock clock_;
  common::ScopedDefaultClock use_{clock_};
  Clock::time_point t0_ = clock_.now();
  asio::io_context loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::vector<D> starts_;
};

TEST_F(PeriodicTaskTest, WithoutSkewRunsEveryDelayPlusRunTime) {
  PeriodicTask task(recorder(1s), 10s, loop_, "poll", 0.0);
  task.start();
  run_for(35s);
  EXPECT_EQ(starts_, (std::vector<D>{10s, 21s, 32s}));
  EXPECT_EQ(task.loop_count(), 3u);
  finish(task);
}

TEST_F(PeriodicTaskTest, RunImmediateRunsOnceBeforeTheFirstPause) {
  PeriodicTask task(recorder(1s), 10s, loop_, "poll", 0.0, true);
  task.start();
  run_for(25s);
  EXPECT_EQ(starts_, (std::vector<D>{0s, 11s, 22s}));
  finish(task);
}

TEST_F(PeriodicTaskTest, DelayChangesDuringAPause) {
  struct Case {
    const char* what;
    D delay, change_at, new_delay;
    bool restart_if_less, restart;
    std::vector<D> expected;
  };
  const std::vector<Case> cases = {
      {"shorter restarts the pause", 10s, 3s, 2s, true, false, {5s, 7s, 9s, 11s, 13s}},
      {"longer waits for the next pause", 2s, 1s, 10s, true, false, {2s, 12s}},
      {"restart begins a pause of the new length", 2s, 1s, 10s, false, true, {11s}},
      {"stored only: next pause", 10s, 3s, 2s, false, false, {10s, 12s, 14s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    starts_.clear();
    t0_ = clock_.now();
    PeriodicTask task(recorder(0s), c.delay, loop_, "poll", 0.0);
    task.start();
    run_for(c.change_at);
    task.set_delay(c.new_delay, c.restart_if_less, c.restart);
    EXPECT_EQ(task.delay(), c.new_delay);
    run_for(14s - c.change_at + 100ms);
    EXPECT_EQ(starts_, c.expected);
    finish(task);
  }
}

TEST_F(PeriodicTaskTest, StopStartAndFinalClose) {
  PeriodicTask task(recorder(0s), 10s, loop_, "poll", 0.0);
  task.start();
  task.start();  // already running: nothing
  EXPECT_EQ(task.start_count(), 1u);
  run_for(10s);
  ASSERT_EQ(starts_.size(), 1u);

  task.stop();
  EXPECT_TRUE(task.stopped());
  EXPECT_FALSE(task.running());
  run_for(30s);
  EXPECT_EQ(starts_.size(), 1u);  // stopped: no runs

  task.start();  // a new loop run with a new pause
  run_for(10s);
  EXPECT_EQ(starts_, (std::vector<D>{10s, 50s}));
  EXPECT_EQ(task.start_count(), 2u);
  EXPECT_EQ(task.stop_count(), 1u);

  task.close();
  EXPECT_TRUE(task.closed());
  EXPECT_EQ(task.stop_count(), 2u);  // close counts as a stop
  task.start();
  task.stop();
  task.close();
  run_for(30s);
  EXPECT_EQ(starts_.size(), 2u);
  EXPECT_EQ(task.start_count(), 2u);
  EXPECT_EQ(task.stop_count(), 2u);
  EXPECT_EQ(task.loop_count(), 2u);
  settle();
}

TEST_F(PeriodicTaskTest, StopDuringARunCancelsTheFunction) {
  bool finished = false;
  PeriodicTask task(
      [&]() -> asio::awaitable<void> {
        Timer t(loop_.get_executor());
        t.expires_after(60s);
        co_await t.async_wait(asio::use_awaitable);
        finished = true;
      },
      1s, loop_, "slow", 0.0);
  task.start();
  run_for(2s);
  task.stop();
  run_for(120s, 1s);
  EXPECT_FALSE(finished);
  EXPECT_EQ(task.loop_count(), 1u);
  finish(task);
}

TEST_F(PeriodicTaskTest, ConstructionChecks) {
  auto fn = recorder(0s);
  struct Case {
    PeriodicTask::Function fn;
    D delay;
    double skew;
    const char* text;
  };
  const std::vector<Case> cases = {
      {nullptr, 1s, 0.05, "A Function must be supplied"},
      {fn, 1s, 1.5, "Task skew is a percentage: 0.0 to 1.0, got: 1.5"},
      {fn, 1s, -0.1, "Task skew is a percentage: 0.0 to 1.0, got: -0.1"},
      {fn, 0s, 0.05, "Delay must be > 0, got: 0"},
      {fn, -2s, 0.05, "Delay must be > 0, got: -2"},
  };
  for (const auto& c : cases) {
    try {
      PeriodicTask t(c.fn, c.delay, loop_, "x", c.skew);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  EXPECT_NO_THROW(PeriodicTask(fn, 1s, loop_, "x", 1.0));
  EXPECT_NO_THROW(PeriodicTask(fn, 1s, loop_, "x", 0.0));
}

TEST_F(PeriodicTaskTest, NextDelayStaysWithinTheSkewAndVaries) {
  PeriodicTask task(recorder(0s), 10s, loop_, "x", 0.2);
  D lo = D::max(), hi = D::min();
  for (int i = 0; i < 2000; ++i) {
    const D d = task.next_delay();
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  EXPECT_GE(lo, 8s);
  EXPECT_LE(hi, 12s);
  EXPECT_LT(lo, 8500ms);  // uniform over the whole span
  EXPECT_GT(hi, 11500ms);
  PeriodicTask fixed(recorder(0s), 10s, loop_, "x", 0.0);
  EXPECT_EQ(fixed.next_delay(), 10s);
}

// start, stop and close from competing threads while the loop runs on its
// own: one loop body at a time, counters that match the calls that took effect.
TEST(PeriodicTaskThreads, StartStopCloseFromManyThreads) {
  asio::io_context loop{1};
  auto work = asio::make_work_guard(loop);
  std::thread runner([&] { loop.run(); });
  std::atomic<int> inside{0}, most{0};
  {
    PeriodicTask task(
        [&]() -> asio::awaitable<void> {
          const int n = ++inside;
          // A stop cancels the wait by an exception: leave through the guard.
          struct Leave {
            std::atomic<int>& n;
            ~Leave() { --n; }
          } leave{inside};
          int m = most.load();
          while (n > m && !most.compare_exchange_weak(m, n)) {
          }
          Timer t(co_await asio::this_coro::executor);
          t.expires_after(200us);
          co_await t.async_wait(asio::use_awaitable);
        },
        100us, loop, "busy", 0.5);
    std::vector<std::thread> callers;
    for (int k = 0; k < 4; ++k)
      callers.emplace_back([&, k] {
        for (int i = 0; i < 300; ++i) {
          if ((i + k) % 2)
            task.start();
          else
            task.stop();
          if (i % 50 == 0) std::this_thread::sleep_for(200us);
        }
      });
    for (auto& c : callers) c.join();
    const bool was_running = task.running();
    task.close();
    EXPECT_TRUE(task.closed());
    EXPECT_EQ(task.stop_count(), task.start_count() + (was_running ? 0 : 1));
    EXPECT_GT(task.start_count(), 1u);
  }
  EXPECT_LE(most.load(), 1);
  work.reset();
  loop.stop();
  runner.join();
}

}  // namespace
}  // namespace kesta

namespace kesta {
namespace {

// "-T": the task's callbacks are timed as steps; without it nothing is.
TEST(PeriodicTaskTiming, TimedOnlyWithTaskTiming) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    set_task_timing(on);
    asio::io_context loop{1};
    auto work = asio::make_work_guard(loop);
    std::thread runner([&] { loop.run(); });
    std::atomic<int> runs{0};
    {
      PeriodicTask task(
          [&]() -> asio::awaitable<void> {
            const auto busy_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
            while (std::chrono::steady_clock::now() < busy_until) {
            }
            ++runs;
            co_return;
          },
          std::chrono::milliseconds(1), loop, "timed", 0.0);
      task.start();
      while (runs.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      task.close();
      while (task.running() || task.timing().steps() == 0) {
        if (!on) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (on) {
        EXPECT_GE(task.timing().run_ns(), 6'000'000);  // three runs of 2 ms
        EXPECT_GT(task.timing().idle_ns(), 0);
        EXPECT_GT(task.timing().steps(), 3u);
      } else {
        EXPECT_EQ(task.timing().steps(), 0u);
      }
    }
    work.reset();
    loop.stop();
    runner.join();
  }
  set_task_timing(false);
}

}  // namespace
}  // namespace kesta

namespace kesta {
namespace {

// An owner that goes inside a handler of the task's own loop (a session
// whose last reference drops there): the close's wake-up and the body's
// end are still queued, so the task is freed only after them.
TEST_F(PeriodicTaskTest, ARetiredTaskGoesOnItsOwnLoopOnceItsQueuedWorkHasRun) {
  auto token = std::make_shared<int>(0);
  auto task = std::make_unique<PeriodicTask>([token]() -> asio::awaitable<void> { co_return; }, 10s, loop_, "retired",
                                             0.0, true);
  task->start();
  run_for(1s);  // the first run is over; the body waits in its pause
  std::weak_ptr<int> alive = token;
  token.reset();
  bool retired_inline = true;
  asio::post(loop_, [&] {
    PeriodicTask::retire(std::move(task));
    retired_inline = alive.expired();
  });
  settle();
  EXPECT_FALSE(retired_inline) << "freed while its wake-up was still queued";
  run_for(100ms, 10ms);
  EXPECT_TRUE(alive.expired()) << "never freed";
}

}  // namespace
}  // namespace kesta
