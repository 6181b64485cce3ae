#pragma once
// rp-pppoe's access concentrator and its client in discovery-only mode.
// /dev/ppp is absent in the test kernels: the server still answers
// discovery, then ends each session with a PADT once its pppd fails, so all
// five discovery codes can be seen. Owner thread only.

#include <memory>
#include <optional>
#include <string>

#include "testing/peers/peer_process.h"
#include "testing/support/common/logging_testing.h"

namespace testkit::peers {

struct PppoeServerOptions {
  std::string netns;
  std::string interface;
  std::string ac_name = "hvt-ac";
  std::string local_ip = "10.79.0.1";
  std::string remote_ip = "10.79.0.10";
  unsigned max_sessions = 4;
  Duration ready_limit = std::chrono::seconds(5);
};

// pppoe-server -F -I <interface>.
class PppoeServer {
 public:
  // Starts it and waits until it has its discovery socket. Throws std::runtime_error.
  explicit PppoeServer(PppoeServerOptions opts);
  ~PppoeServer();
  PeerProcess& process() { return *proc_; }

 private:
  PppoeServerOptions opts_;
  common::logging::TempDir dir_;
  std::unique_ptr<PeerProcess> proc_;
};

struct PppoeSession {
  unsigned session_id = 0;
  std::string ac_mac;  // lower-case colon text
};

// pppoe -I <interface> -d: one discovery, then it prints "session:AC MAC" and exits.
class PppoeDiscovery {
 public:
  PppoeDiscovery(const std::string& netns, const std::string& interface);
  ~PppoeDiscovery();
  // The session it found, nullopt when it gave up or limit passed.
  std::optional<PppoeSession> wait(Duration limit);
  PeerProcess& process() { return *proc_; }

 private:
  std::unique_ptr<PeerProcess> proc_;
};

}  // namespace testkit::peers
