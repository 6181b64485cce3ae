#pragma once
// The application manager of the simulator. Init and connect complete with
// notifications on the manager given at init; each request is recorded and,
// unless the test answers requests itself, carried out by the container
// stand-in on the simulator's own thread, its response then delivered on
// that manager. Any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread.h"
#include "dravel/platform/apphost.h"
#include "testing/router_sim/container.h"
#include "testing/router_sim/sim_events.h"
#include "testing/router_sim/sim_faults.h"

namespace router_sim {

// A request as the stand-in keeps it: the exec's standard input only by
// its size, since it may hold a secret.
struct RecordedRequest {
  dravel::platform::ApphostRequestType type{};
  int kind = 0;
  dravel::platform::ApphostRequestContext context;
  std::string app_name;
  std::string image_path;
  std::string image_extra;
  std::string run_options;
  std::vector<std::string> exec_argv;
  std::size_t exec_stdin_bytes = 0;
};

struct ApphostBehaviour {
  bool notify_init = true;     // notification 0 follows init
  bool notify_connect = true;  // notification 1 follows a connect
  bool answer_requests = true; // false: the test answers with respond()
};

class SimApphost final : public dravel::platform::Apphost {
 public:
  SimApphost(ContainerStandIn& container, Faults& faults);
  ~SimApphost() override;

  Status apphost_init_async(dravel::platform::EventManager& evm, dravel::platform::ApphostNotificationCb on_notification,
                            dravel::platform::ApphostResponseCb on_response) override;
  Status apphost_connect_async() override;
  Status apphost_send_msg_async(const dravel::platform::ApphostRequest& request) override;

  // Test side.
  void set_behaviour(ApphostBehaviour b);
  std::vector<RecordedRequest> requests() const;
  // Real-time wait until `n` requests of `type` were sent.
  bool wait_requests(dravel::platform::ApphostRequestType type, std::size_t n,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Delivers a notification or a response on the init manager; false when
  // there is none (or it is closed).
  bool notify(int type, Status status);
  bool respond(const dravel::platform::ApphostResponse& r);
  // The response type that answers a request type.
  static int response_type(dravel::platform::ApphostRequestType t);
  bool client_registered() const;
  // Requests carried out by the stand-in so far (their responses posted).
  std::size_t answered() const;

 private:
  void work(const RecordedRequest& r, const dravel::platform::ApphostRequest& full);

  ContainerStandIn& container_;
  Faults& faults_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::shared_ptr<EvmCore> core_;
  dravel::platform::ApphostNotificationCb on_notification_;
  dravel::platform::ApphostResponseCb on_response_;
  bool initialised_ = false;
  bool client_ = false;
  ApphostBehaviour behaviour_;
  std::vector<RecordedRequest> requests_;
  std::deque<dravel::platform::ApphostRequest> work_;
  std::size_t answered_ = 0;
  common::OwnedThread worker_;  // last: stopped before the members it uses go
};

}  // namespace router_sim
