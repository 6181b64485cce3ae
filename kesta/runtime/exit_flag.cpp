/*
 * Keeps the exit flag, the registered application and the exit callbacks in one process-wide
 * state. shutdown() sets the flag, wakes sleepers, runs the callbacks and then closes the
 * application. Two mutexes divide the work: m guards the flag and the application pointer, cb_m
 * the callback map.
 */
#include "kesta/runtime/exit_flag.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "kesta/runtime/kesta_time.h"

namespace kesta {

namespace {

struct ExitState {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  Application* app = nullptr;
  // Callbacks run under cb_m so that dropping one waits for its running call.
  std::recursive_mutex cb_m;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
};

ExitState& exit_state() {
  static ExitState s;
  return s;
}

void drop_callback(uint64_t id) {
  // Id 0 marks a handle that is empty or moved from; real ids start at 1.
  if (id == 0) return;
  ExitState& s = exit_state();
  std::lock_guard lk(s.cb_m);
  s.callbacks.erase(id);
}

}  // namespace

void set_application_reference(Application* app) {
  ExitState& s = exit_state();
  std::lock_guard lk(s.m);
  s.app = app;
}

bool is_running() {
  ExitState& s = exit_state();
  std::lock_guard lk(s.m);
  return !s.set;
}

void clear_exit_flag() {
  ExitState& s = exit_state();
  std::lock_guard lk(s.m);
  s.set = false;
}

void shutdown() {
  ExitState& s = exit_state();
  Application* app = nullptr;
  bool was_set = false;
  {
    // The pointer is copied out so that callbacks and close() run without m, which is_running()
    // needs.
    std::lock_guard lk(s.m);
    was_set = s.set;
    s.set = true;
    app = s.app;
  }
  s.cv.notify_all();
  // Only the call that changes the flag runs the callbacks; a repeated call still closes the
  // application.
  if (!was_set) {
    std::lock_guard lk(s.cb_m);
    for (auto& [id, fn] : s.callbacks) fn();
  }
  if (app) app->close();
}

asio::awaitable<void> async_shutdown() {
  shutdown();
  Timer pause(co_await asio::this_coro::executor);
  pause.expires_after(std::chrono::milliseconds(10));
  std::error_code ec;  // a cancelled pause still ends it
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

bool kesta_sleep(common::Clock::duration d) {
  ExitState& s = exit_state();
  std::unique_lock lk(s.m);
  common::default_clock().wait_for(s.cv, lk, d, [&] { return s.set; });
  return !s.set;
}

ExitCallback::~ExitCallback() { drop_callback(id_); }

ExitCallback& ExitCallback::operator=(ExitCallback&& o) noexcept {
  if (this != &o) {
    drop_callback(id_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

ExitCallback on_exit(std::function<void()> fn) {
  ExitState& s = exit_state();
  // Held from the flag test to the insert: a shutdown() arriving in between must wait for cb_m and
  // then finds the new callback in the map.
  std::lock_guard lk(s.cb_m);
  if (!is_running()) fn();
  const uint64_t id = s.next_id++;
  s.callbacks.emplace(id, std::move(fn));
  return ExitCallback(id);
}

}  // namespace kesta
