#pragma once
// "-T": run time and idle time of the tasks the event loops run. Without it
// nothing is measured.

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace kesta {

void set_task_timing(bool on);
bool task_timing();

// The accounts of one task. Any thread.
class TaskTiming {
 public:
  // One step of the task, from start_ns to end_ns (get_time_ns).
  void record(int64_t start_ns, int64_t end_ns);
  int64_t run_ns() const { return run_ns_.load(); }
  // Sum over the steps after the first of the time from the previous
  // step's start to this one's.
  int64_t idle_ns() const { return idle_ns_.load(); }
  uint64_t steps() const { return steps_.load(); }

 private:
  std::atomic<int64_t> run_ns_{0};
  std::atomic<int64_t> idle_ns_{0};
  std::atomic<int64_t> last_start_{0};
  std::atomic<uint64_t> steps_{0};
};

// Times the enclosing scope as one step of `t` when task timing is on.
class TimedStep {
 public:
  explicit TimedStep(TaskTiming& t);
  ~TimedStep();
  TimedStep(const TimedStep&) = delete;
  TimedStep& operator=(const TimedStep&) = delete;

 private:
  TaskTiming* t_;
  int64_t start_ = 0;
};

// An executor that runs each callback of a task on the loop as one timed
// step. Immutable after construction.
class TimedExecutor {
 public:
  // Never blocking, like the loop's own executor under co_spawn: a callback
  // is always queued, never run inside execute.
  using Inner = decltype(asio::require(std::declval<asio::io_context::executor_type>(), asio::execution::blocking.never));

  TimedExecutor(asio::io_context::executor_type inner, std::shared_ptr<TaskTiming> timing)
      : inner_(asio::require(inner, asio::execution::blocking.never)), timing_(std::move(timing)) {}

  template <class F>
  void execute(F&& f) const {
    asio::execution::execute(inner_, [f = std::decay_t<F>(std::forward<F>(f)), t = timing_]() mutable {
      TimedStep step(*t);
      std::move(f)();
    });
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  TimedExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  friend bool operator==(const TimedExecutor& a, const TimedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.timing_ == b.timing_;
  }
  friend bool operator!=(const TimedExecutor& a, const TimedExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<TaskTiming> timing_;
};

// The executor a task runs on: timed when task timing is on, else the
// loop's own.
asio::any_io_executor task_executor(asio::io_context& loop, const std::shared_ptr<TaskTiming>& timing);

}  // namespace kesta
