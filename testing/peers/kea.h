#pragma once
// ISC Kea DHCPv4 and DHCPv6 servers as test peers: configuration written
// into a temporary directory, memfile leases the test reads back.
// Owner thread only.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/peers/peer_process.h"
#include "testing/support/common/logging_testing.h"

namespace testkit::peers {

// One row of a Kea memfile lease file, by column name ("address",
// "hwaddr", "duid", "user_context", ...), commas unescaped.
using KeaLease = std::map<std::string, std::string>;

// Parses a memfile lease file (CSV with a heading); later rows of the same
// address replace earlier ones, as Kea reads it back. Missing file: empty.
std::vector<KeaLease> read_kea_leases(const std::string& path);

struct Kea4Options {
  std::string netns;
  // Needs an IPv4 address inside subnet, or Kea opens no socket on it.
  std::string interface;
  std::string subnet = "10.77.0.0/16";
  std::string pool = "10.77.1.10 - 10.77.1.200";
  Duration valid_lifetime = std::chrono::hours(1);
  Duration ready_limit = std::chrono::seconds(10);
};

// kea-dhcp4 on a raw socket (an L2-relayed DISCOVER has giaddr 0), with
// store-extended-info so that option 82 shows in the lease file.
class Kea4Server {
 public:
  // Starts it and waits until its DHCP socket is bound. Throws std::runtime_error.
  explicit Kea4Server(Kea4Options opts);
  ~Kea4Server();

  const std::string& dir() const { return dir_.path(); }
  std::string lease_file() const { return dir_.file("leases4.csv"); }
  std::vector<KeaLease> leases() const { return read_kea_leases(lease_file()); }
  PeerProcess& process() { return *proc_; }

 private:
  Kea4Options opts_;
  common::logging::TempDir dir_;
  std::unique_ptr<PeerProcess> proc_;
};

struct Kea6Options {
  std::string netns;
  // The subnet is bound to it by "interface": clients and LDRAs reach Kea
  // from link-local addresses, which select no subnet by themselves.
  std::string interface;
  std::string subnet = "2001:db8:1::/64";
  std::string pool = "2001:db8:1::100 - 2001:db8:1::1ff";
  Duration valid_lifetime = std::chrono::hours(1);
  Duration ready_limit = std::chrono::seconds(10);
};

// kea-dhcp6 with a writable data directory (its server DUID file lives
// there; without it Kea refuses to start).
class Kea6Server {
 public:
  explicit Kea6Server(Kea6Options opts);
  ~Kea6Server();

  const std::string& dir() const { return dir_.path(); }
  std::string lease_file() const { return dir_.file("leases6.csv"); }
  std::vector<KeaLease> leases() const { return read_kea_leases(lease_file()); }
  PeerProcess& process() { return *proc_; }

 private:
  Kea6Options opts_;
  common::logging::TempDir dir_;
  std::unique_ptr<PeerProcess> proc_;
};

}  // namespace testkit::peers
