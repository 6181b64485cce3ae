#pragma once
// Runs dravel's whole process in-process against the router simulator: the
// start-up and the main loop on a thread of their own, the clock a
// ManualClock the test moves. State of the host context is read on the main
// loop (posted there), never from the test thread directly. Owner thread only.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/thread.h"
#include "dravel/dravel_host.h"
#include "dravel/dravel_startup.h"
#include "testing/router_sim/router_sim.h"

namespace dravel::testing {

using namespace std::chrono_literals;

inline constexpr const char* kMainEvloop = "/run/evloop/dravel/main";
inline constexpr const char* kLoopEntered = "dravel initialization completed, entering event loop";

class DravelRun {
 public:
  // Starts dravel_main at once. `on_context` runs on the main thread before
  // any service is connected (fill hooks, set fields).
  explicit DravelRun(router_sim::RouterSim& sim, std::function<void(DravelCtx&)> on_context = {}) : sim_(sim) {
    DravelMainOptions o;
    o.on_context = [this, f = std::move(on_context)](DravelCtx& c) {
      ctx_ = &c;
      if (f) f(c);
    };
    thread_ = common::OwnedThread("dravel-under-test", [this, o](std::stop_token) {
      status_.set_value(dravel_main(sim_, o));
    });
    result_ = status_.get_future();
  }
  ~DravelRun() { stop(); }
  DravelRun(const DravelRun&) = delete;
  DravelRun& operator=(const DravelRun&) = delete;

  // Real-time wait for the end of dravel_main; its status, or none.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s) {
    if (have_) return status_value_;
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    have_ = true;
    status_value_ = result_.get();
    thread_.join();
    return status_value_;
  }

  // Real-time wait until the main loop runs.
  bool wait_loop(std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (auto ev = sim_.trace_sim().buffer("dravel/event"); ev && ev->wait_for(kLoopEntered, 50ms)) return true;
      if (result_.wait_for(0s) == std::future_status::ready) return false;
    }
    return false;
  }

  // Runs f(ctx) on the main loop and hands back what it returns; throws on a
  // time-out (the loop is held or gone).
  template <class F>
  auto on_main(F f, std::chrono::milliseconds limit = 10s) -> decltype(f(std::declval<DravelCtx&>())) {
    using R = decltype(f(std::declval<DravelCtx&>()));
    auto core = sim_.event_manager(kMainEvloop);
    if (!core) throw std::runtime_error("no main event manager");
    auto done = std::make_shared<std::promise<R>>();
    auto fut = done->get_future();
    DravelCtx* c = ctx_;
    if (!core->post([done, f, c]() mutable {
          if constexpr (std::is_void_v<R>) {
            f(*c);
            done->set_value();
          } else {
            done->set_value(f(*c));
          }
        }))
      throw std::runtime_error("main event manager closed");
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("main loop did not run the call");
    return fut.get();
  }

  // Real-time wait until the main loop has nothing left to do.
  bool idle(std::chrono::milliseconds limit = 10s) {
    auto core = sim_.event_manager(kMainEvloop);
    return core && core->wait_idle(limit);
  }

  // Closes the main event manager (the loop returns 0) and joins.
  void stop() {
    if (!have_) {
      if (auto core = sim_.event_manager(kMainEvloop)) core->close();
      wait_exit(10s);
    }
    thread_.join();
  }

 private:
  router_sim::RouterSim& sim_;
  std::atomic<DravelCtx*> ctx_{nullptr};  // set on the main thread, used only in posts to it
  std::promise<int> status_;
  std::future<int> result_;
  bool have_ = false;
  int status_value_ = -1;
  common::OwnedThread thread_;
};

}  // namespace dravel::testing
