/*
 * Simulates an event manager: a locked queue of closures that one loop takes with block and runs
 * with dispatch, plus asynchronous events and timers that feed it. Signalling an event queues its
 * handler. When a leaf's deadline passes, block marks it fired and queues the handler of its
 * tree's event, and that handler collects leaves through next_expired. The core's mutex guards the
 * queue, the trees and the leaf states, and functions ending in _locked expect it held. Shared
 * state objects let events, trees and leaves be freed in differing orders.
 */
#include "testing/router_sim/sim_events.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace router_sim {

using dravel::platform::BlockResult;
using dravel::platform::kOk;
using dravel::platform::Status;

// pending and attached change under the core's lock; code and handler are set before the state is
// shared. pending keeps at most one dispatch in the queue, however often the event is signalled.
struct AsyncState {
  int code = 0;
  std::function<void()> handler;
  bool pending = false;
  bool attached = true;
};

class SimTimerLeaf;

struct TreeState {
  std::shared_ptr<EvmCore> core;  // the tree may outlive dravel's manager handle
  std::shared_ptr<AsyncState> async;  // and its asynchronous event
  std::list<SimTimerLeaf*> leaves;
  bool alive = true;
};

namespace {

class SimAsyncEvent final : public dravel::platform::AsyncEvent {
 public:
  SimAsyncEvent(std::shared_ptr<EvmCore> core, std::shared_ptr<AsyncState> st)
      : core_(std::move(core)), st_(std::move(st)) {}
  // A dispatch still in the queue finds attached false and returns without calling the handler.
  ~SimAsyncEvent() override {
    std::lock_guard g(core_->mutex());
    st_->attached = false;
  }
  int code() const override { return st_->code; }
  void signal() override;

  const std::shared_ptr<EvmCore>& core() const { return core_; }
  const std::shared_ptr<AsyncState>& state() const { return st_; }

 private:
  std::shared_ptr<EvmCore> core_;    // kept: a signal after the manager is gone is dropped
  std::shared_ptr<AsyncState> st_;   // shared with the trees on it and the queued dispatch
};

}  // namespace

// Lock of the tree's core held for every field.
class SimTimerLeaf final : public dravel::platform::TimerLeaf {
 public:
  SimTimerLeaf(std::shared_ptr<TreeState> tree, int type) : tree_(std::move(tree)), type_(type) {}
  ~SimTimerLeaf() override {
    std::lock_guard g(tree_->core->mutex());
    // A destroyed tree has already emptied its list, so there is nothing left to remove.
    if (tree_->alive) tree_->leaves.remove(this);
  }
  int type() const override { return type_; }
  // Starting again replaces the deadline and also withdraws an expiry that was not collected yet.
  // The wake makes a sleeping block work out its timeout anew.
  void start(Clock::duration after) override {
    std::lock_guard g(tree_->core->mutex());
    state = State::running;
    deadline = tree_->core->clock().now() + after;
    tree_->core->wake_locked();
  }
  void stop() override {
    std::lock_guard g(tree_->core->mutex());
    // A fired leaf is cleared too, so next_expired skips it even when the handler is already
    // queued.
    state = State::stopped;
  }
  bool running() const override {
    std::lock_guard g(tree_->core->mutex());
    return state != State::stopped;
  }

  // fired means that the loop saw the deadline pass but next_expired has not returned the leaf
  // yet; running() still reports true then.
  enum class State { stopped, running, fired } state = State::stopped;
  Clock::time_point deadline{};

 private:
  std::shared_ptr<TreeState> tree_;  // the leaf may be freed after its tree
  int type_;
};

namespace {

class SimTimerTree final : public dravel::platform::TimerTree {
 public:
  SimTimerTree(std::shared_ptr<TreeState> st, Faults& faults) : st_(std::move(st)), faults_(faults) {
    std::lock_guard g(st_->core->mutex());
    st_->core->add_tree_locked(st_.get());
  }
  ~SimTimerTree() override {
    std::lock_guard g(st_->core->mutex());
    st_->core->remove_tree_locked(st_.get());
    st_->alive = false;
    st_->leaves.clear();
  }
  Made<dravel::platform::TimerLeaf> leaf_new(int type) override {
    if (Status s = faults_.check("mtimer_leaf_new"); s != kOk) return {nullptr, s};
    auto leaf = std::make_unique<SimTimerLeaf>(st_, type);
    std::lock_guard g(st_->core->mutex());
    st_->leaves.push_back(leaf.get());
    return {std::move(leaf), kOk};
  }
  // Returns one leaf per call, in order of creation and not of deadline, and null when none is
  // left, so a handler calls it until null. A running leaf whose deadline has passed since the
  // loop looked is taken as well; stopping it here keeps it from firing a second time.
  dravel::platform::TimerLeaf* next_expired() override {
    std::lock_guard g(st_->core->mutex());
    const auto now = st_->core->clock().now();
    for (auto* l : st_->leaves) {
      if (l->state == SimTimerLeaf::State::fired ||
          (l->state == SimTimerLeaf::State::running && l->deadline <= now)) {
        l->state = SimTimerLeaf::State::stopped;
        return l;
      }
    }
    return nullptr;
  }

 private:
  std::shared_ptr<TreeState> st_;  // shared with its leaves and the manager's list
  Faults& faults_;
};

void queue_async_locked(EvmCore& core, const std::shared_ptr<AsyncState>& st) {
  if (st->pending || !st->attached) return;
  st->pending = true;
  core.push_locked([&core, st] {
    std::function<void()> h;
    {
      std::lock_guard g(core.mutex());
      // Cleared before the handler runs, so a signal raised during the handler queues another
      // dispatch and is not lost.
      st->pending = false;
      if (!st->attached) return;
      h = st->handler;
    }
    // Called without the lock, because a handler may use signal, start or next_expired, which take
    // it themselves.
    if (h) h();
  });
}

void SimAsyncEvent::signal() {
  std::lock_guard g(core_->mutex());
  queue_async_locked(*core_, st_);
}

}  // namespace

EvmCore::EvmCore(std::string name, std::uint32_t flags, Clock& clock, Faults& faults)
    : name_(std::move(name)),
      flags_(flags),
      clock_(clock),
      manual_clock_(dynamic_cast<common::ManualClock*>(&clock) != nullptr),
      faults_(faults) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  // The destructor does not run when a constructor throws, so whichever descriptor was opened is
  // closed here.
  if (wake_fd_ < 0 || epoll_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    throw std::runtime_error("router_sim: cannot make an event manager's epoll set");
  }
}

EvmCore::~EvmCore() {
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

// Two kinds of waiter need waking: the eventfd ends epoll_wait in block, and the condition
// variable ends the wait in wait_idle.
void EvmCore::wake_locked() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
  cv_.notify_all();
}

bool EvmCore::post(std::function<void()> fn) {
  std::lock_guard g(m_);
  if (closed_) return false;
  push_locked(std::move(fn));
  return true;
}

void EvmCore::push_locked(std::function<void()> fn) {
  if (closed_) return;
  queue_.push_back(std::move(fn));
  wake_locked();
}

void EvmCore::fire_due_locked(Clock::time_point now) {
  for (auto* t : trees_) {
    bool due = false;
    for (auto* l : t->leaves) {
      if (l->state == SimTimerLeaf::State::running && l->deadline <= now) {
        l->state = SimTimerLeaf::State::fired;
        due = true;
      }
    }
    // Several leaves of one tree that fall due together share a single dispatch.
    if (due) queue_async_locked(*this, t->async);
  }
}

bool EvmCore::any_due_locked(Clock::time_point now) const {
  for (auto* t : trees_)
    for (auto* l : t->leaves)
      if (l->state == SimTimerLeaf::State::running && l->deadline <= now) return true;
  return false;
}

Clock::time_point EvmCore::next_deadline_locked() const {
  auto dl = Clock::time_point::max();
  for (auto* t : trees_)
    for (auto* l : t->leaves)
      if (l->state == SimTimerLeaf::State::running) dl = std::min(dl, l->deadline);
  return dl;
}

BlockResult EvmCore::block(Event& out) {
  // An injected failure stands for the platform's -1.
  if (faults_.check_quiet("event_block") != kOk) return BlockResult::none;
  std::unique_lock lk(m_);
  ++blocked_;
  cv_.notify_all();
  for (;;) {
    if (closed_) {
      --blocked_;
      return BlockResult::closed;
    }
    const auto now = clock_.now();
    fire_due_locked(now);
    if (!queue_.empty()) {
      out = Event(std::move(queue_.front()));
      queue_.pop_front();
      --blocked_;
      // Counted from the moment the event is handed out, so wait_idle sees no idle gap before
      // dispatch runs it. dispatch takes the count back.
      ++running_;
      return BlockResult::event;
    }
    // A post, a started leaf or close writes the eventfd, so nothing that
    // happens after the look above is missed. The wait is capped at an hour.
    int timeout_ms = 3'600'000;
    // Moving a manual clock need not write the eventfd, so the clock is looked at again about
    // every millisecond.
    if (manual_clock_) {
      timeout_ms = 1;
    } else if (const auto dl = next_deadline_locked(); dl != Clock::time_point::max()) {
      // Rounded up so that the wait does not end before the deadline: 1.2 ms left gives 2, where 1
      // would wake early and loop again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(dl - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, timeout_ms));
    }
    lk.unlock();
    epoll_event evs[8];
    const int n = ::epoll_wait(epoll_fd_, evs, 8, timeout_ms);
    if (n > 0) {
      std::uint64_t v;
      // Resets the eventfd before the queue is looked at again, so a write that comes later ends
      // the next wait. The descriptor is non-blocking, so the read returns even if another thread
      // emptied it first.
      [[maybe_unused]] const auto r = ::read(wake_fd_, &v, sizeof v);
    }
    lk.lock();
  }
}

void EvmCore::dispatch(Event& ev) {
  ev.run();
  std::lock_guard g(m_);
  if (running_ > 0) --running_;
  ++dispatched_;
  cv_.notify_all();
}

// Queued events are discarded, not run; later posts return false and block returns closed.
void EvmCore::close() {
  std::lock_guard g(m_);
  closed_ = true;
  queue_.clear();
  wake_locked();
}

bool EvmCore::closed() const {
  std::lock_guard g(m_);
  return closed_;
}

long EvmCore::dispatched() const {
  std::lock_guard g(m_);
  return dispatched_;
}

// Idle means that a thread is inside block, no event is running or queued, and no leaf is due. The
// last condition covers a clock that was moved before the loop looked again. The limit is real
// time, since the simulator's clock may stand still.
bool EvmCore::wait_idle(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock lk(m_);
  for (;;) {
    if (blocked_ > 0 && running_ == 0 && queue_.empty() && !any_due_locked(clock_.now())) return true;
    if (closed_) return false;
    if (std::chrono::steady_clock::now() >= end) return false;
    cv_.wait_for(lk, std::chrono::milliseconds(1));
  }
}

Made<dravel::platform::AsyncEvent> SimEventManager::async_attach(int code, std::function<void()> handler) {
  if (Status s = faults_.check("event_async_attach"); s != kOk) return {nullptr, s};
  auto st = std::make_shared<AsyncState>();
  st->code = code;
  st->handler = std::move(handler);
  return {std::make_unique<SimAsyncEvent>(core_, std::move(st)), kOk};
}

Made<dravel::platform::TimerTree> SimEventManager::timer_tree_new(dravel::platform::AsyncEvent& ev) {
  if (Status s = faults_.check("mtimer_tree_new"); s != kOk) return {nullptr, s};
  auto* sim = dynamic_cast<SimAsyncEvent*>(&ev);
  // The event must belong to this manager, because the tree queues its dispatch on this core and
  // guards its state with this core's lock.
  if (!sim || sim->core() != core_) return {nullptr, dravel::platform::kInvalidArgument};
  auto st = std::make_shared<TreeState>();
  st->core = core_;
  st->async = sim->state();
  return {std::make_unique<SimTimerTree>(std::move(st), faults_), kOk};
}

std::shared_ptr<EvmCore> core_of(dravel::platform::EventManager& evm) {
  auto* sim = dynamic_cast<SimEventManager*>(&evm);
  return sim ? sim->core() : nullptr;
}

}  // namespace router_sim
