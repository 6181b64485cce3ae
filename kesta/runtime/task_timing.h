#pragma once
// "-T": run time and idle time of the tasks the event loops run. Without it
// nothing is measured.

#include <atomic>
#include <cstdint>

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

}  // namespace kesta
