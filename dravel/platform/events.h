#pragma once
// Event managers, asynchronous events, managed timers and thread creation.
// An event manager is a queue of events that the thread running its loop
// blocks on and dispatches one at a time; every callback a service is told
// to deliver "on" a manager runs inside that manager's dispatch.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "common/thread.h"
#include "dravel/platform/status.h"

namespace dravel::platform {

using common::Clock;

// One event taken by block(); run by dispatch(). Movable, owner thread only.
class Event {
 public:
  Event() = default;
  explicit Event(std::function<void()> run) : run_(std::move(run)) {}
  explicit operator bool() const { return static_cast<bool>(run_); }
  void run() {
    if (run_) run_();
  }

 private:
  std::function<void()> run_;
};

// Answer of EventManager::block besides an event.
enum class BlockResult {
  event,     // `out` holds an event to dispatch
  none,      // the platform's -1: nothing this time, block again
  closed,    // the manager was closed; a worker loop ends here
};

// An asynchronous event bound to one manager; signal() from any thread
// queues one dispatch of its handler (signals before the dispatch merge).
class AsyncEvent {
 public:
  virtual ~AsyncEvent() = default;
  virtual int code() const = 0;
  virtual void signal() = 0;
};

// Leaf of a managed timer tree. Owner thread of the tree's manager only.
class TimerLeaf {
 public:
  virtual ~TimerLeaf() = default;
  virtual int type() const = 0;
  // (Re)starts the leaf to expire `after` from now on the platform clock.
  virtual void start(Clock::duration after) = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;
};

// A tree of timer leaves that signals its asynchronous event when a leaf
// expires; the event's handler then takes the expired leaves one by one.
// Owner thread of the event's manager only. Leaves must not outlive it.
class TimerTree {
 public:
  virtual ~TimerTree() = default;
  // mtimer_leaf_new: a stopped leaf of the given type.
  virtual Made<TimerLeaf> leaf_new(int type) = 0;
  // The next leaf whose time has come, taken off the tree (it counts as
  // stopped from then on), or null when none is due.
  virtual TimerLeaf* next_expired() = 0;
};

// Any thread may post and signal; block and dispatch belong to the thread
// that runs the loop.
class EventManager {
 public:
  virtual ~EventManager() = default;
  virtual const std::string& name() const = 0;
  // Waits for the next event (a posted callback, a signalled asynchronous
  // event, a due timer).
  virtual BlockResult block(Event& out) = 0;
  // zqr_event_dispatch.
  virtual void dispatch(Event& ev) = 0;
  // Queues fn to run in this manager's dispatch. Any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Attaches an asynchronous event with its handler.
  virtual Made<AsyncEvent> async_attach(int code, std::function<void()> handler) = 0;
  // mtimer_tree_new on an asynchronous event of this manager.
  virtual Made<TimerTree> timer_tree_new(AsyncEvent& ev) = 0;
  // Wakes the loop and makes every later block answer `closed`. Any thread;
  // the owner of a worker loop calls it before joining the thread.
  virtual void close() = 0;
};

class EventSystem {
 public:
  virtual ~EventSystem() = default;
  // Event manager under `name` ("/run/evloop/dravel/main", ...) with the
  // platform's flags (0x70000004 for the main loop, 15 for worker loops).
  virtual Made<EventManager> event_manager_create(const std::string& name, std::uint32_t flags) = 0;
  // The light event manager of the inventory client ("dravel_invsvc_levm").
  virtual Made<EventManager> light_event_manager_create(const std::string& name) = 0;
  // The clock the timers and platform waits run on.
  virtual Clock& clock() = 0;
  // osag_pthread_create as a service call, so that its failure can be
  // seen: 0 with the running thread in `out`, or the platform's code.
  virtual Status thread_create(std::string name, std::function<void(std::stop_token)> body,
                               common::OwnedThread& out);
};

// osag_pthread_create: blocks SIGRTMIN+6 and SIGRTMIN+10 in the calling
// thread (the new thread inherits the mask), then starts a named thread.
// The returned thread's owner stops and joins it.
common::OwnedThread osag_pthread_create(std::string name, std::function<void(std::stop_token)> body);

}  // namespace dravel::platform
