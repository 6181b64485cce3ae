#pragma once
// ISC dhclient as a subscriber's DHCP client: one attempt, in the
// foreground, leases in a private file and no script, so it never touches
// the namespace's addresses or routes. Owner thread only.

#include <memory>
#include <optional>
#include <string>

#include "testing/peers/peer_process.h"
#include "testing/support/common/logging_testing.h"

namespace testkit::peers {

struct DhclientOptions {
  std::string netns;
  std::string interface;
  bool v6 = false;  // dhclient -6 (needs a link-local address that passed DAD)
  // How long one attempt lasts before dhclient gives up (exit status 2).
  Duration attempt = std::chrono::seconds(10);
};

class Dhclient {
 public:
  // Starts it; it sends its DISCOVER (or SOLICIT) at once. Throws std::runtime_error.
  explicit Dhclient(DhclientOptions opts);
  ~Dhclient();

  // The address it reports bound, nullopt when none came within limit.
  std::optional<std::string> wait_bound(Duration limit);
  // The lease file's text ("lease { ... }" blocks).
  std::string lease_text() const;
  std::string lease_file() const { return dir_.file("dhclient.leases"); }
  PeerProcess& process() { return *proc_; }

 private:
  DhclientOptions opts_;
  common::logging::TempDir dir_;
  std::unique_ptr<PeerProcess> proc_;
};

}  // namespace testkit::peers
