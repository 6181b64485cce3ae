/*
 * Runs an asio loop on a dedicated thread and builds the named thread pool. start() hands control
 * to body(), which creates the loop, signals that it is ready and runs it until a posted stop
 * arrives; done_ then releases wait(). The mutex state_m_ guards the creation of the loop and the
 * two state changes that state_cv_ announces.
 */
#include "kesta/runtime/event_loop.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "common/daemon_logging.h"
#include "common/thread.h"

namespace kesta {

using namespace common::daemon_log;

std::string wrong_loop_text(const std::string& class_name) {
  return class_name + ": Non-thread-safe operation invoked on an event loop other than the current one";
}

void LoopBound::check_loop() const {
  if (debug_ && !loop_->get_executor().running_in_this_thread())
    throw std::runtime_error(wrong_loop_text(class_name_));
}

EventLoopWorkerThread::EventLoopWorkerThread(std::string name, std::string controller_id, asio::thread_pool* pool,
                                             bool debug, bool timed)
    : name_(std::move(name)), controller_id_(std::move(controller_id)), pool_(pool), debug_(debug), timed_(timed) {}

EventLoopWorkerThread::~EventLoopWorkerThread() {
  // The stop has to come before the join, because the worker's loop does not end by itself when
  // idle. A thread that was never started is not joinable and is skipped.
  request_stop();
  if (thread_.joinable()) thread_.join();
}

std::string EventLoopWorkerThread::prefix() const {
  return fmt::format("Authenticator {}: {}", controller_id_, name_);
}

std::string EventLoopWorkerThread::describe() const { return fmt::format("{} ({})", name_, tid_.load()); }

void EventLoopWorkerThread::start() {
  if (thread_.joinable()) return;
  // Cleared before the thread exists, so alive() is true and wait() really waits as soon as
  // start() returns.
  done_ = false;
  thread_ = std::thread([this] { body(); });
  std::unique_lock lk(state_m_);
  state_cv_.wait(lk, [&] { return loop_ready_; });
}

void EventLoopWorkerThread::body() {
  common::set_thread_name(name_);
  tid_ = static_cast<pid_t>(::gettid());
  LOG_INFO("{}: Starting worker thread main loop. Thread ID: {}", prefix(), tid_.load());
  {
    std::lock_guard lk(state_m_);
    loop_ = std::make_unique<asio::io_context>(1);
    loop_ready_ = true;
  }
  state_cv_.notify_all();
  try {
    // Without the work guard, run() would return at once on a loop that has nothing queued yet.
    auto guard = asio::make_work_guard(*loop_);
    loop_->run();
    LOG_NOTICE("{}: Worker thread shutdown requested", prefix());
  } catch (...) {
    const std::string what = common::describe_exception(std::current_exception()).message;
    LOG_ERROR("{}: Worker thread loop ended by an exception: {}", prefix(), what);
  }
  LOG_NOTICE("{}: Closing worker thread event loop", prefix());
  LOG_DEBUG("{}: Worker thread done", prefix());
  {
    std::lock_guard lk(state_m_);
    done_ = true;
  }
  state_cv_.notify_all();
}

void EventLoopWorkerThread::request_stop() {
  std::lock_guard lk(state_m_);
  // Posting, rather than stopping directly, lets handlers queued earlier run first. Before start()
  // there is no loop, and after the end nothing would run the handler, so both cases do nothing.
  if (loop_ && !done_) asio::post(*loop_, [l = loop_.get()] { l->stop(); });
}

bool EventLoopWorkerThread::wait(std::chrono::milliseconds limit) {
  std::unique_lock lk(state_m_);
  return state_cv_.wait_for(lk, limit, [&] { return done_.load(); });
}

std::unique_ptr<asio::thread_pool> make_named_pool(const std::string& prefix, size_t threads) {
  auto pool = std::make_unique<asio::thread_pool>(threads);
  // One naming call per thread: each waits (bounded, in case the pool is
  // stopped before every call has run) until all have begun, so no thread
  // takes two.
  struct Naming {
    std::mutex m;
    std::condition_variable cv;
    size_t begun = 0;
  };
  auto naming = std::make_shared<Naming>();
  for (size_t i = 0; i < threads; ++i)
    asio::post(*pool, [prefix, naming, threads] {
      std::unique_lock lk(naming->m);
      // The counter is read and raised under the mutex, so the numbers are distinct: three threads
      // get suffixes 0, 1 and 2. The wait below releases the mutex, which lets the next thread in.
      common::set_thread_name(fmt::format("{}_{}", prefix, naming->begun++));
      naming->cv.notify_all();
      naming->cv.wait_for(lk, std::chrono::seconds(1), [&] { return naming->begun >= threads; });
    });
  return pool;
}

size_t default_pool_threads() {
  // hardware_concurrency() may return 0 when the count is unknown; that is taken as 1 and gives 5
  // threads. 8 processors give 12, and 28 or more give 32.
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::min<size_t>(32, cpus + 4);
}

}  // namespace kesta
