#pragma once
// A function run once per period on one event loop, with a randomised
// pause between runs. Runs never overlap: the next pause begins once the
// function has returned, so the period is the pause plus the run time.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "common/clock.h"
#include "kesta/runtime/kesta_time.h"
#include "kesta/runtime/task_timing.h"

namespace kesta {

// start, stop, close and the read accessors: any thread (their effects
// run on the task's loop). delay, set_delay and next_delay: the owning
// loop only.
class PeriodicTask {
 public:
  using Function = std::function<asio::awaitable<void>()>;
  using duration = common::Clock::duration;

  // Throws std::invalid_argument: a missing function, a skew outside 0..1,
  // a delay of 0 or less.
  PeriodicTask(Function fn, duration delay, asio::io_context& loop, std::string name = {}, double skew = 0.05,
               bool run_immediate = false, bool debug = false);
  // Closes the task and waits (bounded) for its loop body to leave; the
  // owner keeps the loop running until then.
  ~PeriodicTask();
  // For an owner that may go on the task's own loop, where the destructor
  // cannot wait: closes the task and frees it once the wake-up and the end
  // of its loop body, queued behind the caller, have run. Any thread.
  static void retire(std::unique_ptr<PeriodicTask> task);
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  void start();
  void stop();
  // Final; counts as a stop.
  void close();

  bool running() const;
  bool stopped() const;
  bool closed() const;

  duration delay() const { return delay_; }
  // A shorter delay restarts a pending pause at the new delay; a longer one
  // takes effect at the next pause.
  void set_delay(duration d) { set_delay(d, true, false); }
  // restart: a new pause of the new delay begins at once; restart_if_less:
  // as set_delay(d); neither: the value is used at the next pause.
  void set_delay(duration d, bool restart_if_less, bool restart);
  duration next_delay();

  uint64_t start_count() const { return starts_.load(); }
  uint64_t stop_count() const { return stops_.load(); }
  uint64_t loop_count() const { return loops_.load(); }
  const std::string& name() const { return name_; }
  // Run and idle time of the task's loop callbacks ("-T"; zero without it).
  const TaskTiming& timing() const { return *timing_; }

 private:
  asio::awaitable<void> loop_body();
  asio::awaitable<void> wait_wake();
  asio::awaitable<void> run_function();
  void restart_pause(duration d);
  void wake();
  void log_delay_change(bool notice, duration old_delay, duration new_delay) const;

  Function fn_;
  duration delay_;
  double skew_;
  bool run_immediate_;
  asio::io_context& loop_;
  std::string name_;
  std::atomic<bool> debug_;
  std::mt19937_64 random_;

  std::shared_ptr<TaskTiming> timing_ = std::make_shared<TaskTiming>();  // shared with the timed executor
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopped_{true};
  // A loop run is scheduled or in progress.
  std::atomic<bool> active_{false};
  std::atomic<uint64_t> starts_{0};
  std::atomic<uint64_t> stops_{0};
  std::atomic<uint64_t> loops_{0};

  // Loop thread only.
  std::unique_ptr<Timer> pause_;
  std::unique_ptr<Timer> wake_;
  bool pause_pending_ = false;
  std::mutex api_m_;  // orders start, stop and close
  // The destructor waits for the loop body and the posted wake-ups to end,
  // so neither touches a freed object.
  std::atomic<int> in_flight_{0};
  // Set when a retired task's loop went before it could be freed on it:
  // nothing is left to wait for.
  std::atomic<bool> abandoned_{false};
  struct Retirer;
};

}  // namespace kesta
