#pragma once
// Event loops: the worker threads that each run one, the hand-over of a
// coroutine to another loop or to the database pool, and the check that a
// loop-bound operation runs on its own loop.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "common/clock.h"

namespace kesta {

// The text a loop-bound operation raises when called from another thread.
std::string wrong_loop_text(const std::string& class_name);

// A component bound to one event loop. In debug mode, check_loop() throws
// std::runtime_error (wrong_loop_text) unless the caller runs on that loop;
// without it nothing is checked. Immutable after construction.
class LoopBound {
 public:
  LoopBound(std::string class_name, asio::io_context& loop, bool debug)
      : class_name_(std::move(class_name)), loop_(&loop), debug_(debug) {}
  asio::io_context& loop() const { return *loop_; }
  bool debug() const { return debug_; }
  void check_loop() const;

 private:
  std::string class_name_;
  asio::io_context* loop_;
  bool debug_;
};

// A named thread running its own event loop. start, request_stop, wait and
// the destructor: owner thread only; event_loop and the accessors: any
// thread once start has returned.
class EventLoopWorkerThread {
 public:
  EventLoopWorkerThread(std::string name, std::string controller_id, asio::thread_pool* pool, bool debug,
                        bool timed);
  // Stops the loop and joins the thread.
  ~EventLoopWorkerThread();
  EventLoopWorkerThread(const EventLoopWorkerThread&) = delete;
  EventLoopWorkerThread& operator=(const EventLoopWorkerThread&) = delete;

  // Returns once the thread's loop exists.
  void start();
  // Posts the stop to the worker's own loop; never blocks.
  void request_stop();
  // Waits (real time) up to limit for the thread to end; true when it has.
  bool wait(std::chrono::milliseconds limit);
  bool alive() const { return !done_.load(); }

  const std::string& name() const { return name_; }
  asio::io_context& event_loop() const { return *loop_; }
  asio::thread_pool* thread_pool() const { return pool_; }
  pid_t thread_id() const { return tid_.load(); }
  bool debug() const { return debug_; }
  bool timed() const { return timed_; }
  std::mutex& lock() { return lock_; }
  // "{name}" with the kernel thread id, for the dump.
  std::string describe() const;

 private:
  void body();
  std::string prefix() const;

  const std::string name_;
  const std::string controller_id_;
  asio::thread_pool* pool_;
  const bool debug_;
  const bool timed_;
  std::atomic<pid_t> tid_{0};
  std::mutex lock_;
  std::unique_ptr<asio::io_context> loop_;
  std::mutex state_m_;
  std::condition_variable state_cv_;
  bool loop_ready_ = false;
  std::atomic<bool> done_{true};
  std::thread thread_;
};

// Runs coro on `other` and returns its result (or raises its exception) to
// the caller's loop; on the caller's own loop it is awaited directly.
template <class T>
asio::awaitable<T> run_coroutine_in_other_thread(asio::awaitable<T> coro, asio::io_context& other) {
  if (other.get_executor().running_in_this_thread()) co_return co_await std::move(coro);
  co_return co_await asio::co_spawn(other, std::move(coro), asio::use_awaitable);
}

// Runs a blocking call on the pool and awaits it from the loop.
//
// GCC 12 destroys twice a closure or aggregate made inside a co_await
// expression, when it holds a member with a destructor (a lambda that
// copies a shared_ptr, a string): build such a callable in a named
// variable first and move it in, never as a temporary in the co_await.
template <class F>
auto run_blocking(asio::thread_pool& pool, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto call = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
  co_return co_await asio::co_spawn(pool.get_executor(), std::move(call), asio::use_awaitable);
}

// Threads of the database pool are named "{prefix}_{n}" when they first run
// a call. Returns the pool.
std::unique_ptr<asio::thread_pool> make_named_pool(const std::string& prefix, size_t threads);
// The pool's default size: min(32, processors + 4).
size_t default_pool_threads();

}  // namespace kesta
