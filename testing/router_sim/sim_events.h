#pragma once
// Event managers and managed timers of the simulator, on the injectable
// clock. A manager is an epoll set with an eventfd that wakes it, and a
// queue under a mutex; block() waits in epoll for a queued event or the
// earliest running leaf of its trees. On a ManualClock, which moves without
// telling anyone, it looks at the test time again every millisecond. A due
// leaf signals its tree's asynchronous event once; the handler takes it
// with next_expired().

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "dravel/platform/events.h"
#include "testing/router_sim/sim_faults.h"

namespace router_sim {

using dravel::platform::Clock;
using dravel::platform::Event;
using dravel::platform::Made;

struct TreeState;

// The shared part of a manager: held by dravel's handle and by every
// service that delivers onto it, so a late delivery after dravel dropped the
// manager lands in a closed queue instead of freed memory. Any thread.
class EvmCore {
 public:
  EvmCore(std::string name, std::uint32_t flags, Clock& clock, Faults& faults);
  ~EvmCore();
  EvmCore(const EvmCore&) = delete;
  EvmCore& operator=(const EvmCore&) = delete;

  const std::string& name() const { return name_; }
  std::uint32_t flags() const { return flags_; }
  Clock& clock() { return clock_; }
  // Queues fn for the loop; false once closed (fn is dropped).
  bool post(std::function<void()> fn);
  dravel::platform::BlockResult block(Event& out);
  void dispatch(Event& ev);
  void close();
  bool closed() const;
  // Real-time wait until the loop sits in block() with nothing queued and
  // no leaf due; false after `limit`.
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(10));
  long dispatched() const;

  // For the trees (which share the core's lock).
  std::mutex& mutex() { return m_; }
  void wake_locked();
  void add_tree_locked(TreeState* t) { trees_.push_back(t); }
  void remove_tree_locked(TreeState* t) { trees_.remove(t); }
  void push_locked(std::function<void()> fn);

 private:
  // Signals the event of every tree with a due leaf; lock held.
  void fire_due_locked(Clock::time_point now);
  bool any_due_locked(Clock::time_point now) const;
  Clock::time_point next_deadline_locked() const;

  std::string name_;
  std::uint32_t flags_;
  Clock& clock_;
  bool manual_clock_;
  Faults& faults_;
  int wake_fd_ = -1;   // eventfd: a post, a started leaf or close wakes block()
  int epoll_fd_ = -1;  // the manager's epoll set; holds wake_fd_
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::list<TreeState*> trees_;
  bool closed_ = false;
  int blocked_ = 0;
  int running_ = 0;
  long dispatched_ = 0;
};

// dravel's handle on a manager. Loop thread for block and dispatch.
class SimEventManager final : public dravel::platform::EventManager {
 public:
  SimEventManager(std::shared_ptr<EvmCore> core, Faults& faults) : core_(std::move(core)), faults_(faults) {}
  ~SimEventManager() override { core_->close(); }
  const std::string& name() const override { return core_->name(); }
  dravel::platform::BlockResult block(Event& out) override { return core_->block(out); }
  void dispatch(Event& ev) override { core_->dispatch(ev); }
  void post(std::function<void()> fn) override { core_->post(std::move(fn)); }
  Made<dravel::platform::AsyncEvent> async_attach(int code, std::function<void()> handler) override;
  Made<dravel::platform::TimerTree> timer_tree_new(dravel::platform::AsyncEvent& ev) override;
  void close() override { core_->close(); }

  const std::shared_ptr<EvmCore>& core() const { return core_; }

 private:
  std::shared_ptr<EvmCore> core_;  // shared with the services that deliver onto it
  Faults& faults_;
};

// The core behind a manager dravel hands to a service; null for a manager
// that is not the simulator's.
std::shared_ptr<EvmCore> core_of(dravel::platform::EventManager& evm);

}  // namespace router_sim
