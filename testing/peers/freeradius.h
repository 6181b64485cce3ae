#pragma once
// FreeRADIUS as a test peer: a copy of the installed configuration in a
// temporary directory, trimmed to what the authenticator's tests need:
// EAP-MD5 (and EAP-TLS when given a test PKI), no inner tunnel, the test's
// clients and users, reject_delay 0 (a heartbeat that is NAKed then answers
// in milliseconds, not after a second), and a detail file of every request
// in arrival order. With a TLS section the eap module also speaks EAP-TLS
// with the test's certificates. Owner thread only.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/peers/peer_process.h"
#include "testing/support/common/logging_testing.h"

namespace testkit::peers {

struct RadiusClientEntry {
  std::string name;
  std::string address;  // "127.0.0.1", "10.0.0.0/24"
  std::string secret;
};

struct RadiusUser {
  std::string name;
  std::string password;
};

// PEM files of a test PKI; the server checks client certificates against ca_file.
struct FreeRadiusTls {
  std::string ca_file;
  std::string certificate_file;
  std::string private_key_file;
  // Users offered EAP-TLS as their first method (EAP-Type := TLS): an
  // authenticator that does not relay a Legacy-Nak needs the server to
  // start with the subscriber's method.
  std::vector<std::string> users;
};

struct FreeRadiusOptions {
  std::string netns;
  std::vector<RadiusClientEntry> clients;
  std::vector<RadiusUser> users;
  std::string listen_address = "*";  // several servers in one namespace take 127.0.0.x each
  uint16_t auth_port = 1812;
  std::optional<FreeRadiusTls> tls;  // EAP-TLS beside EAP-MD5
  // "Login OK" / "Login incorrect" lines on the server's output.
  bool log_auth = false;
  // Requests held at once, those answered within the last cleanup_delay
  // (5 s) included; 0 keeps the installed 16384, which a benchmark at some
  // thousand requests a second exceeds, and the excess is dropped.
  unsigned max_requests = 0;
  Duration ready_limit = std::chrono::seconds(15);
};

// One request as the detail file holds it: its attributes in order, values
// as FreeRADIUS prints them (strings without their quotes).
using DetailRecord = std::vector<std::pair<std::string, std::string>>;

// Parses a detail file; missing file: empty.
std::vector<DetailRecord> read_detail_file(const std::string& path);

class FreeRadiusServer {
 public:
  // Starts it and waits until it is ready to process requests. Throws
  // std::runtime_error, also for a name, address or secret that would break
  // the configuration's syntax (quotes, backslashes, line breaks).
  explicit FreeRadiusServer(FreeRadiusOptions opts);
  ~FreeRadiusServer();

  const std::string& dir() const { return dir_.path(); }
  std::string detail_file() const { return dir_.file("detail"); }
  std::vector<DetailRecord> detail() const { return read_detail_file(detail_file()); }
  PeerProcess& process() { return *proc_; }

 private:
  FreeRadiusOptions opts_;
  common::logging::TempDir dir_;
  std::unique_ptr<PeerProcess> proc_;
};

}  // namespace testkit::peers
