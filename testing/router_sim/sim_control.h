#pragma once
// The simulator's control socket: a Unix stream socket (mode 0600) that
// takes one JSON request per line and answers one JSON line, so a program
// such as router_ctl can drive a simulator that runs in another process.
//
// Requests ("op"): "cfg" with "event" "set" (and "fields": the item's four
// texts, null when absent) or "delete", run verify then apply like a
// commit; "standby" with "state"; "show" with "item" (the decoded record);
// "traces" with "buffer"; "stop" closes dravel's main event manager.
//
// Owner thread for construction and destruction; the server thread only
// calls the simulator's any-thread test side.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/thread.h"

namespace router_sim {

class RouterSim;

class SimControl {
 public:
  // Listens at `socket_path` at once; throws when it cannot.
  SimControl(RouterSim& sim, std::string socket_path);
  ~SimControl();  // stops the server thread and removes the socket
  SimControl(const SimControl&) = delete;
  SimControl& operator=(const SimControl&) = delete;

  const std::string& socket_path() const { return path_; }

  // One request as the server answers it (also for in-process callers).
  nlohmann::ordered_json handle(const nlohmann::ordered_json& request);

 private:
  void serve(std::stop_token st);

  RouterSim& sim_;
  std::string path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: the destructor wakes the server's poll
  common::OwnedThread thread_;
};

// Client side: sends one request to the socket and returns the answer; an
// object with "ok" false and "error" when the socket cannot be reached.
nlohmann::ordered_json control_request(const std::string& socket_path, const nlohmann::ordered_json& request);

// The control socket's place in a simulator directory.
std::string control_socket_path(const std::string& sim_dir);

}  // namespace router_sim
