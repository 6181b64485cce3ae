#pragma once
// The process-wide exit flag, the application that a signal or a fatal
// failure closes, and the interruptible sleep. Any thread.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "common/clock.h"

namespace kesta {

// What the exit path closes. close() must be callable from any thread.
class Application {
 public:
  virtual ~Application() = default;
  virtual void close() = 0;
};

// The application closed on exit; null for none. The object must stay
// alive until it is unregistered (set_application_reference(nullptr)).
void set_application_reference(Application* app);

bool is_running();
// Clears the flag (the entry point, before anything else; tests).
void clear_exit_flag();
// Sets the flag, runs the exit callbacks and closes the registered
// application. For non-recoverable failures.
void shutdown();
// shutdown(), then a 10 ms pause on the caller's loop, so that the close it
// posted runs before the caller goes on.
asio::awaitable<void> async_shutdown();

// Waits d on the process clock or until the flag is set; returns
// is_running(): false at once when the flag is already set.
bool kesta_sleep(common::Clock::duration d);

// Runs fn once when the flag is set (at once when it already is) until the
// returned handle goes; destroying the handle waits for a running call.
// fn runs on the thread that sets the flag and must not add or drop
// callbacks itself.
class ExitCallback {
 public:
  ExitCallback() = default;
  ~ExitCallback();
  ExitCallback(ExitCallback&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  ExitCallback& operator=(ExitCallback&& o) noexcept;
  ExitCallback(const ExitCallback&) = delete;
  ExitCallback& operator=(const ExitCallback&) = delete;

 private:
  friend ExitCallback on_exit(std::function<void()> fn);
  explicit ExitCallback(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};
[[nodiscard]] ExitCallback on_exit(std::function<void()> fn);

}  // namespace kesta
