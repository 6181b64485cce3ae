/*
 * Times callbacks as steps while a global switch is on: a TimedStep reads the clock at both ends
 * of its life and records the pair in a TaskTiming.
 */
#include "kesta/runtime/task_timing.h"

#include "kesta/runtime/kesta_time.h"

namespace kesta {

namespace {
std::atomic<bool> g_task_timing{false};
}

void set_task_timing(bool on) { g_task_timing = on; }
bool task_timing() { return g_task_timing.load(); }

void TaskTiming::record(int64_t start_ns, int64_t end_ns) {
  run_ns_ += end_ns - start_ns;
  const int64_t prev = last_start_.exchange(start_ns);
  if (steps_++ > 0) idle_ns_ += start_ns - prev;
}

TimedStep::TimedStep(TaskTiming& t) : t_(task_timing() ? &t : nullptr) {
  if (t_) start_ = get_time_ns();
}

TimedStep::~TimedStep() {
  if (t_) t_->record(start_, get_time_ns());
}

// Chosen once per call: work spawned with the switch off keeps the plain executor after it is
// turned on.
asio::any_io_executor task_executor(asio::io_context& loop, const std::shared_ptr<TaskTiming>& timing) {
  if (!task_timing() || !timing) return loop.get_executor();
  return TimedExecutor(loop.get_executor(), timing);
}

}  // namespace kesta
