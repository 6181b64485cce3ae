#pragma once
// Runs an event manager's loop on a thread of its own, the way dravel's
// worker loops do (block, dispatch, until closed), for tests of the
// simulator's services. Owner thread only.

#include <atomic>
#include <memory>
#include <thread>

#include "common/thread.h"
#include "dravel/platform/events.h"
#include "testing/router_sim/sim_events.h"

namespace router_sim {

class LoopRunner {
 public:
  explicit LoopRunner(std::unique_ptr<dravel::platform::EventManager> evm) : evm_(std::move(evm)) {
    thread_ = common::OwnedThread("sim_loop", [this](std::stop_token) {
      loop_id_ = std::this_thread::get_id();
      ready_ = true;
      for (;;) {
        dravel::platform::Event ev;
        const auto r = evm_->block(ev);
        if (r == dravel::platform::BlockResult::closed) return;
        if (r == dravel::platform::BlockResult::event) evm_->dispatch(ev);
      }
    });
    while (!ready_) std::this_thread::yield();
  }
  ~LoopRunner() { stop(); }
  void stop() {
    evm_->close();
    thread_.join();
  }
  dravel::platform::EventManager& evm() { return *evm_; }
  EvmCore& core() { return *core_of(*evm_); }
  std::thread::id loop_id() const { return loop_id_; }

 private:
  std::unique_ptr<dravel::platform::EventManager> evm_;
  std::atomic<bool> ready_{false};
  std::thread::id loop_id_;
  common::OwnedThread thread_;
};

}  // namespace router_sim
