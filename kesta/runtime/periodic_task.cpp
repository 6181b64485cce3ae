/*
 * Runs a coroutine function over and over on one loop with a pause before each run, while other
 * threads may start, stop or close it. start spawns loop_body unless one is still active. stop and
 * close set a flag, then post a wake-up that cancels both timers, so that a waiting body looks at
 * the flag again. in_flight_ counts bodies and posted wake-ups; retire keeps the task alive on its
 * own loop until that count is zero.
 */
#include "kesta/runtime/periodic_task.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <stdexcept>
#include <thread>

#include "common/daemon_logging.h"
#include "kesta/runtime/event_loop.h"

namespace kesta {

using namespace common::daemon_log;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string periodic_error_text(std::exception_ptr e) {
  const common::EscapedException x = common::describe_exception(e);
  std::string stack;
  for (size_t i = 0; i < x.frames.size() && i < 30; ++i) stack += (i ? "\n" : "") + x.frames[i];
  return fmt::format("{}: {}", x.message.empty() ? x.type : x.message, stack);
}

double periodic_seconds(common::Clock::duration d) { return common::Clock::in_seconds(d); }

}  // namespace

PeriodicTask::PeriodicTask(Function fn, duration delay, asio::io_context& loop, std::string name, double skew,
                           bool run_immediate, bool debug)
    : fn_(std::move(fn)),
      delay_(delay),
      skew_(skew),
      run_immediate_(run_immediate),
      loop_(loop),
      name_(name.empty() ? std::string("PeriodicTask") : std::move(name)),
      debug_(debug),
      random_(std::random_device{}()) {
  if (!fn_) throw std::invalid_argument("A Function must be supplied");
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(skew >= 0.0 && skew <= 1.0)) throw std::invalid_argument(fmt::format("Task skew is a percentage: 0.0 to 1.0, got: {}", skew));
  if (delay <= duration::zero())
    throw std::invalid_argument(fmt::format("Delay must be > 0, got: {}", periodic_seconds(delay)));
  pause_ = std::make_unique<Timer>(loop_.get_executor());
  wake_ = std::make_unique<Timer>(loop_.get_executor());
}

PeriodicTask::~PeriodicTask() {
  close();
  // A body or wake-up still queued on a running loop finishes first.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits at most five seconds, and not at all on the loop's own thread, where sleeping would hold
  // up the very handlers being waited for.
  while (in_flight_.load() > 0 && !abandoned_.load() && !loop_.stopped() &&
         !loop_.get_executor().running_in_this_thread() &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Posted to the task's loop until the task is idle; frees it then. A loop
// destroyed first destroys it unrun: then the task is freed unwaited.
struct PeriodicTask::Retirer {
  std::unique_ptr<PeriodicTask> task;
  Retirer(std::unique_ptr<PeriodicTask> t) : task(std::move(t)) {}
  Retirer(Retirer&&) = default;
  ~Retirer() {
    // This runs before the member is destroyed, so the task's destructor already sees the flag and
    // does not wait. A moved-from Retirer holds null and does nothing.
    if (task) task->abandoned_ = true;
  }
  void operator()() {
    if (task && task->in_flight_.load() > 0) {
      // The reference is taken first because the move leaves task null.
      asio::io_context& loop = task->loop_;
      asio::post(loop, Retirer(std::move(task)));
    }
  }
};

void PeriodicTask::retire(std::unique_ptr<PeriodicTask> task) {
  if (!task) return;
  task->close();
  // Off the loop the destructor waits for the loop to run them.
  if (task->in_flight_.load() == 0 || !task->loop_.get_executor().running_in_this_thread()) return;
  asio::io_context& loop = task->loop_;
  asio::post(loop, Retirer(std::move(task)));
}

bool PeriodicTask::closed() const { return closed_.load(); }
bool PeriodicTask::stopped() const { return closed_.load() || stopped_.load(); }
bool PeriodicTask::running() const { return !closed_.load() && !stopped_.load(); }

void PeriodicTask::start() {
  std::lock_guard lk(api_m_);
  if (closed() || running()) return;
  LOG_INFO("Authenticator: {}: Starting", name_);
  stopped_ = false;
  ++starts_;
  // A body still leaving after a stop keeps active_ set; it either sees the task running again and
  // carries on, or spawns its successor itself, so a second body is not spawned here.
  if (!active_.exchange(true)) {
    ++in_flight_;
    asio::co_spawn(task_executor(loop_, timing_), loop_body(), asio::detached);
  }
}

void PeriodicTask::stop() {
  std::lock_guard lk(api_m_);
  if (closed() || !running()) return;
  LOG_INFO("Authenticator: {}: Stopping", name_);
  stopped_ = true;
  ++stops_;
  wake();
}

void PeriodicTask::close() {
  std::lock_guard lk(api_m_);
  if (closed_.load()) return;
  LOG_INFO("{}: Closing", name_);
  closed_ = true;
  debug_ = false;
  ++stops_;
  wake();
}

// Caller holds api_m_. Without a loop body there is nothing to wake.
void PeriodicTask::wake() {
  if (!active_.load()) return;
  // Counted before the post, so the destructor cannot see zero while the handler is still queued.
  ++in_flight_;
  asio::post(loop_, [this] {
    pause_->cancel();
    wake_->cancel();
    --in_flight_;
  });
}

asio::awaitable<void> PeriodicTask::wait_wake() {
  wake_->expires_at(LoopClock::time_point::max());
  // Checked in the same turn as the wait: a wake-up posted before it has run.
  if (!running()) co_return;
  std::error_code ec;
  co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Catches whatever the function throws, so a failed run is logged and the loop goes on to its next
// pause.
asio::awaitable<void> PeriodicTask::run_function() {
  try {
    co_await fn_();
  } catch (...) {
    LOG_ERROR("Authenticator {}: During periodic task an exception occurred: {}", name_,
              periodic_error_text(std::current_exception()));
  }
}

asio::awaitable<void> PeriodicTask::loop_body() {
  pause_pending_ = false;
  while (running()) {
    // Used up by the first run: a start after a later stop begins with a pause.
    if (run_immediate_) {
      run_immediate_ = false;
    } else {
      if (!pause_pending_) {
        pause_->expires_after(next_delay());
        pause_pending_ = true;
      }
      bool ended = false;
      // A stop followed at once by a start also cancels the wait; the body then waits again for
      // the same expiry, so the pause does not grow.
      while (!ended && running()) {
        std::error_code ec;
        co_await pause_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Cancelled: a stop, or the pause began again with a new delay.
        ended = !ec;
      }
      if (!running()) {
        LOG_NOTICE("Authenticator {}: Periodic task stop requested", name_);
        break;
      }
      pause_pending_ = false;
    }
    LOG_DEBUG("Authenticator: {}: Running periodic task", name_);
    // The side that finishes first cancels the other, and both have ended before the body goes on.
    // A stop thus cuts a run short at a cancellable wait, and that run still counts in loops_.
    co_await (run_function() || wait_wake());
    ++loops_;
    if (!running()) {
      LOG_NOTICE("Authenticator {}: Periodic task stop requested", name_);
      break;
    }
  }
  pause_pending_ = false;
  LOG_INFO("Authenticator {}: Exiting", name_);
  {
    // start takes the same lock, so it either finds active_ set and is noticed by the check below,
    // or finds it clear and spawns a body itself.
    std::lock_guard lk(api_m_);
    active_ = false;
    // A start that came while the body was leaving runs a new body.
    if (running()) {
      active_ = true;
      ++in_flight_;
      asio::co_spawn(task_executor(loop_, timing_), loop_body(), asio::detached);
    }
  }
  // Done last, with the mutex released and any successor already counted: at zero the destructor
  // may free the object.
  --in_flight_;
}

void PeriodicTask::log_delay_change(bool notice, duration old_delay, duration new_delay) const {
  const std::string text =
      fmt::format("Authenticator: {}: Changing loop delay from {} to {}. Skew: {}%", name_, periodic_seconds(old_delay),
                  periodic_seconds(new_delay), skew_ * 100.0);
  if (notice)
    LOG_NOTICE("{}", text);
  else
    LOG_INFO("{}", text);
}

void PeriodicTask::restart_pause(duration d) {
  // Cancels the pending wait; the body waits again on the new expiry.
  pause_->expires_after(d);
}

// restart wins over restart_if_less. A restarted pause lasts exactly d, without skew: 10 s changed
// to 2 s after 3 s begins the run at 5 s. During a run no pause is pending, and the next one picks
// up delay_ by itself.
void PeriodicTask::set_delay(duration d, bool restart_if_less, bool restart) {
  if (debug_ && !loop_.get_executor().running_in_this_thread()) throw std::runtime_error(wrong_loop_text("PeriodicTask"));
  if (d <= duration::zero()) throw std::invalid_argument(fmt::format("Delay must be > 0, got: {}", periodic_seconds(d)));
  const duration old = delay_;
  delay_ = d;
  if (restart) {
    if (d != old) log_delay_change(false, old, d);
    if (running() && pause_pending_) restart_pause(d);
  } else if (restart_if_less) {
    if (d != old) log_delay_change(true, old, d);
    if (d < old && running() && pause_pending_) restart_pause(d);
  }
}

// With a delay of 10 s and a skew of 0.2 the span is 2 s, so the pause falls between 8 s and 12 s.
PeriodicTask::duration PeriodicTask::next_delay() {
  if (skew_ == 0.0) return delay_;
  const double span = periodic_seconds(delay_) * skew_;
  std::uniform_real_distribution<double> offset(-span, span);
  return delay_ + common::Clock::seconds(offset(random_));
}

}  // namespace kesta
