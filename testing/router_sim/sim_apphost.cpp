/*
 * Plays the application manager by turning calls into queued work and posted callbacks. Init
 * stores the caller's loop and callbacks; a send records the request and, if the behaviour says
 * so, queues it for a worker thread, which drives the container and posts the response to that
 * loop. One mutex guards the queue, the record and the callbacks, and one condition variable wakes
 * both the worker and waiting tests. Init has to come before connect and send, and a client must
 * be registered before other requests succeed.
 */
#include "testing/router_sim/sim_apphost.h"

#include <algorithm>

namespace router_sim {

using dravel::platform::ApphostRequest;
using dravel::platform::ApphostRequestType;
using dravel::platform::ApphostResponse;
using dravel::platform::kOk;

SimApphost::SimApphost(ContainerStandIn& container, Faults& faults) : container_(container), faults_(faults) {
  // The worker takes requests one at a time in the order they were sent, and handles each with m_
  // released, so a slow container action does not block senders or tests that read the record.
  worker_ = common::OwnedThread("sim_apphost", [this](std::stop_token st) {
    // The callback takes m_ before it notifies. Without the lock, a stop could land between the
    // worker's check of the condition and its sleep, and the wake-up would be lost.
    std::stop_callback wake(st, [this] {
      std::lock_guard g(m_);
      cv_.notify_all();
    });
    for (;;) {
      ApphostRequest req;
      {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return st.stop_requested() || !work_.empty(); });
        // Stop is looked at before the queue, so requests still waiting at shutdown are dropped
        // without a response.
        if (st.stop_requested()) return;
        req = std::move(work_.front());
        work_.pop_front();
      }
      RecordedRequest rec;
      rec.type = req.type;
      rec.context = req.context;
      work(rec, req);
    }
  });
}

SimApphost::~SimApphost() { worker_.join(); }

int SimApphost::response_type(ApphostRequestType t) {
  switch (t) {
    case ApphostRequestType::client_register: return dravel::platform::kApphostRespClientReg;
    case ApphostRequestType::client_unregister: return dravel::platform::kApphostRespClientUnreg;
    case ApphostRequestType::app_register: return dravel::platform::kApphostRespAppReg;
    case ApphostRequestType::app_unregister: return dravel::platform::kApphostRespAppUnreg;
    case ApphostRequestType::app_activate: return dravel::platform::kApphostRespActivate;
    case ApphostRequestType::app_deactivate: return dravel::platform::kApphostRespDeactivate;
    case ApphostRequestType::app_exec: return dravel::platform::kApphostRespExec;
    case ApphostRequestType::app_info: return dravel::platform::kApphostRespInfo;
    case ApphostRequestType::app_stats: return dravel::platform::kApphostRespStats;
  }
  // Reached only for a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new request type is not mapped.
  return -1;
}

// A repeated init replaces the loop and both callbacks, and reports "already initialised" unless a
// fault has set that status already. Any other injected status, or a missing callback or loop,
// returns before anything is stored.
Status SimApphost::apphost_init_async(dravel::platform::EventManager& evm,
                                      dravel::platform::ApphostNotificationCb on_notification,
                                      dravel::platform::ApphostResponseCb on_response) {
  Status s = faults_.check("apphost_init_async");
  // The "already initialised" answer still takes the callbacks: the module is up.
  if (s != kOk && s != dravel::platform::kApphostAlreadyInitialized) return s;
  auto core = core_of(evm);
  if (!core || !on_notification || !on_response) return dravel::platform::kInvalidArgument;
  bool notify_now;
  {
    std::lock_guard g(m_);
    if (initialised_ && s == kOk) s = dravel::platform::kApphostAlreadyInitialized;
    initialised_ = true;
    core_ = std::move(core);
    on_notification_ = std::move(on_notification);
    on_response_ = std::move(on_response);
    // Copied under the lock and acted on after it, because notify takes m_ itself and the mutex is
    // not recursive.
    notify_now = behaviour_.notify_init;
  }
  // reading: the completion follows also after the "already initialised" answer.
  if (notify_now) notify(dravel::platform::kApphostNotifInitDone, kOk);
  return s;
}

Status SimApphost::apphost_connect_async() {
  if (Status s = faults_.check("apphost_connect_async"); s != kOk) return s;
  bool notify_now;
  {
    std::lock_guard g(m_);
    if (!initialised_) return dravel::platform::kNotConnected;
    notify_now = behaviour_.notify_connect;
  }
  if (notify_now) notify(dravel::platform::kApphostNotifConnectDone, kOk);
  return kOk;
}

Status SimApphost::apphost_send_msg_async(const ApphostRequest& request) {
  if (Status s = faults_.check("apphost_send_msg_async"); s != kOk) return s;
  // Two fault names are tried: the plain one hits whichever request comes next, the one with the
  // type number hits only that type.
  if (Status s = faults_.check("apphost_send_msg_async:" + std::to_string(static_cast<int>(request.type))); s != kOk)
    return s;
  RecordedRequest rec;
  rec.type = request.type;
  rec.kind = request.kind;
  rec.context = request.context;
  rec.app_name = request.app_name;
  rec.image_path = request.image_path;
  rec.image_extra = request.image_extra;
  rec.run_options = request.run_options;
  rec.exec_argv = request.exec_argv;
  rec.exec_stdin_bytes = request.exec_stdin.size();
  std::lock_guard g(m_);
  if (!initialised_ || !core_) return dravel::platform::kNotConnected;
  // The request is recorded even when the test answers by itself, so wait_requests works in both
  // modes. notify_all is needed because the worker and such waiters sleep on the same variable.
  requests_.push_back(std::move(rec));
  if (behaviour_.answer_requests) work_.push_back(request);
  cv_.notify_all();
  return kOk;
}

void SimApphost::work(const RecordedRequest&, const ApphostRequest& req) {
  ApphostResponse r;
  r.type = response_type(req.type);
  r.context = req.context;
  bool client;
  {
    // The flag is copied so that the container calls below run without m_.
    std::lock_guard g(m_);
    client = client_;
  }
  // reading: app requests need a registered client; the app name must be "dravel".
  const bool needs_client = req.type != ApphostRequestType::client_register;
  // Registration is tested before the name: an app_info sent too early gets kNotConnected,
  // whatever name it carries. A client_register skips the first test but still needs the right
  // name.
  if (needs_client && !client) {
    r.result = dravel::platform::kNotConnected;
  } else if (req.app_name != "dravel") {
    r.result = dravel::platform::kInvalidArgument;
  } else {
    switch (req.type) {
      case ApphostRequestType::client_register: {
        std::lock_guard g(m_);
        client_ = true;
        break;
      }
      case ApphostRequestType::client_unregister: {
        std::lock_guard g(m_);
        client_ = false;
        break;
      }
      case ApphostRequestType::app_register:
        r.result = container_.register_app(req.image_path, req.run_options);
        break;
      case ApphostRequestType::app_unregister:
        r.result = container_.unregister();
        break;
      case ApphostRequestType::app_activate:
        r.result = container_.activate();
        break;
      case ApphostRequestType::app_deactivate:
        r.result = container_.deactivate();
        break;
      case ApphostRequestType::app_exec:
        r.result = container_.exec(req.exec_argv, req.exec_stdin);
        break;
      case ApphostRequestType::app_info: {
        const int c = container_.state_index();
        r.container_state_index = c;
        // reading: the manager's own index follows the runtime's: none
        // registered "UNKNOWN", registered "DEACTIVATED", running "ACTIVATED".
        r.app_state_index = c == kContainerUnknown ? 0 : c == kContainerRunning ? 2 : 1;
        break;
      }
      case ApphostRequestType::app_stats:
        if (container_.state_index() != kContainerRunning)
          r.result = dravel::platform::kNotFound;
        else
          r.stats = container_.stats();
        break;
    }
  }
  // The response is posted before the count goes up, so a test that sees answered() reach 3 knows
  // that three responses have been handed to the loop already. respond locks m_ itself, hence the
  // lock comes after it.
  respond(r);
  std::lock_guard g(m_);
  ++answered_;
  cv_.notify_all();
}

void SimApphost::set_behaviour(ApphostBehaviour b) {
  std::lock_guard g(m_);
  behaviour_ = b;
}

std::vector<RecordedRequest> SimApphost::requests() const {
  std::lock_guard g(m_);
  return requests_;
}

bool SimApphost::wait_requests(ApphostRequestType type, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  // Counts afresh on each wake-up, over all requests since construction, and returns whether the
  // count was reached, also when the time limit ends the wait.
  return cv_.wait_for(lk, limit, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const RecordedRequest& r) { return r.type == type; })) >= n;
  });
}

bool SimApphost::notify(int type, Status status) {
  std::lock_guard g(m_);
  if (!core_) return false;
  // The callback is copied into the posted event, so a later init does not change who receives a
  // notification that is already queued.
  return core_->post([cb = on_notification_, type, status] { cb({type, status}); });
}

bool SimApphost::respond(const ApphostResponse& r) {
  std::lock_guard g(m_);
  if (!core_) return false;
  return core_->post([cb = on_response_, r] { cb(r); });
}

bool SimApphost::client_registered() const {
  std::lock_guard g(m_);
  return client_;
}

std::size_t SimApphost::answered() const {
  std::lock_guard g(m_);
  return answered_;
}

}  // namespace router_sim
