#pragma once
// wpa_supplicant on a wired port as a subscriber's 802.1X supplicant
// (EAP-MD5, or EAP-TLS with a client certificate), with a control socket in a private directory so that tests can
// ask its state and make it log off or start again. Owner thread only.

#include <memory>
#include <string>

#include "testing/peers/peer_process.h"
#include "testing/support/common/logging_testing.h"

namespace testkit::peers {

struct WpaSupplicantOptions {
  std::string netns;
  std::string interface;
  std::string identity = "alice";
  std::string password = "alice-pw";
  // PEM files; a client certificate makes it EAP-TLS (the password unused).
  std::string ca_cert{};
  std::string client_cert{};
  std::string private_key{};
  Duration ready_limit = std::chrono::seconds(5);
};

class WpaSupplicant {
 public:
  // Starts it and waits for its control socket. Throws std::runtime_error,
  // also for an identity or password that would break the file's syntax.
  explicit WpaSupplicant(WpaSupplicantOptions opts);
  ~WpaSupplicant();

  // One control-interface command ("STATUS", "LOGOFF", "LOGON"); its answer,
  // empty when none came within limit.
  std::string command(const std::string& cmd, Duration limit = std::chrono::seconds(2));
  std::string ctrl_dir() const { return dir_.file("ctrl"); }
  PeerProcess& process() { return *proc_; }

 private:
  WpaSupplicantOptions opts_;
  common::logging::TempDir dir_;
  std::unique_ptr<PeerProcess> proc_;
};

}  // namespace testkit::peers
