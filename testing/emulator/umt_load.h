#pragma once
// Load generators on the tunnel's virtual ports, for relay and
// authenticator figures without thousands of real clients:
// - DhcpSwarm: DHCPv4 clients (one MAC each) behind virtual subscriber
//   ports, each running DISCOVER, OFFER, REQUEST, ACK;
// - EapSwarm: EAP-MD5 supplicants behind virtual subscriber ports, each
//   running EAPOL-Start, Identity, MD5-Challenge to Success or Failure;
// - InstantDhcpServer: a DHCPv4 server on a virtual NNI port that answers at
//   once (unicast to chaddr, option 82 echoed, as kea-dhcp4 does).
// Frames are built by hand here, never with the library's codecs.
//
// Any thread: answers arrive on whichever thread delivers to the virtual
// port (the emulator's receive thread in a running emulator); one mutex per
// generator guards its state and is never held while a frame is sent.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/emulator/emulator.h"
#include "testing/emulator/umt_tunnel.h"

namespace testkit::emu {

struct SwarmPorts {
  size_t ports = 4;                    // virtual subscriber ports added to the tunnel
  uint16_t first_channel = 1025;       // port i gets first_channel + i
  uint16_t first_vid = 100;            // and C-tag first_vid + i
  size_t clients = 1000;               // spread over the ports in turn
  Mac first_mac{0x02, 0x10, 0, 0, 0, 0};  // client k: first_mac + k in the last three bytes
  size_t window = 64;                  // clients running at once
  Redirect dhcp4 = Redirect::Umt;      // Pass: DHCPv4 onto the NNI untagged, no relay in between
};

struct SwarmFigures {
  size_t done = 0;
  size_t failed = 0;
  std::chrono::steady_clock::duration elapsed{};  // start to the last one done
  double per_second() const;
};

// Shared by the two swarms: ports, window and completion.
class SwarmBase {
 public:
  virtual ~SwarmBase() = default;
  // Starts the first `window` clients on the calling thread; the others start
  // as earlier ones finish.
  void start();
  // Waits (real time, bounded) until every client has finished.
  bool wait_done(std::chrono::milliseconds limit) const;
  SwarmFigures figures() const;
  // Each client's first frame to its last answer, for those done (not failed), by client.
  std::vector<std::chrono::steady_clock::duration> session_times() const;
  Mac client_mac(size_t k) const;
  uint16_t client_channel(size_t k) const;
  const std::vector<umt::VlanTag>& port_tags(size_t port) const { return tags_[port]; }

 protected:
  SwarmBase(UmtTunnel& t, SwarmPorts p);
  void add_ports();
  // Sends client k's first frame (mutex not held).
  virtual void begin(size_t k) = 0;
  // A frame for this port's clients (mutex not held).
  virtual void on_frame(size_t port, const Bytes& f) = 0;
  // Client k has finished; starts the next one waiting.
  void finish(size_t k, bool ok);
  // The client with this MAC, or -1.
  long client_of(const Mac& m) const;
  void send(size_t k, const Bytes& f);

  UmtTunnel& t_;
  SwarmPorts p_;
  std::vector<size_t> port_index_;
  std::vector<std::vector<umt::VlanTag>> tags_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  size_t next_ = 0, done_ = 0, failed_ = 0;
  std::vector<bool> finished_;
  std::vector<std::chrono::steady_clock::time_point> began_, ended_;
  std::chrono::steady_clock::time_point t0_{}, t1_{};
};

class DhcpSwarm : public SwarmBase {
 public:
  DhcpSwarm(UmtTunnel& t, SwarmPorts p);
  // The address each client was given ("" when none yet).
  std::vector<std::string> addresses() const;

 private:
  void begin(size_t k) override;
  void on_frame(size_t port, const Bytes& f) override;
  std::vector<uint32_t> yiaddr_;
  std::vector<bool> requested_;
};

class EapSwarm : public SwarmBase {
 public:
  // Client k answers with identity + k and `password`.
  EapSwarm(UmtTunnel& t, SwarmPorts p, std::string identity = "user", std::string password = "secret");
  std::string identity(size_t k) const { return identity_ + std::to_string(k); }

 private:
  void begin(size_t k) override;
  void on_frame(size_t port, const Bytes& f) override;
  std::string identity_, password_;
};

// MD5 of identifier, secret and challenge: the EAP-MD5 response (RFC 1994's CHAP value).
Bytes eap_md5_response(uint8_t identifier, const std::string& secret, const Bytes& challenge);

struct InstantDhcpConfig {
  std::vector<umt::VlanTag> nni_tags;  // the NNI port's tags
  Mac mac{0x02, 0x20, 0, 0, 0, 1};
  uint32_t server_ip = 0x0A4D0001;  // 10.77.0.1
  uint32_t first_address = 0x0A4D0100;  // 10.77.1.0 and up, one per client MAC
};

class InstantDhcpServer {
 public:
  // Becomes the tunnel's NNI port.
  InstantDhcpServer(UmtTunnel& t, InstantDhcpConfig c);
  uint64_t discovers() const;
  uint64_t requests() const;

 private:
  void on_frame(const Bytes& f);
  UmtTunnel& t_;
  InstantDhcpConfig c_;
  mutable std::mutex m_;
  std::map<Mac, uint32_t> leased_;  // address by client
  uint64_t discovers_ = 0, requests_ = 0;
};

// A DHCPv4 message in an Ethernet frame, as the generators send it: IPv4
// (header checksum set) and UDP (no checksum), BOOTP, cookie, option 53 and
// the options given (whole TLVs), then 255.
struct Dhcp4 {
  uint8_t op = 1;  // 1 request, 2 reply
  uint8_t type = 1;
  uint32_t xid = 0;
  Mac chaddr{};
  uint32_t yiaddr = 0;
  Bytes options{};
};
Bytes dhcp4_frame(const Mac& dst, const Mac& src, uint32_t ip_src, uint32_t ip_dst, const Dhcp4& m);
// Reads one back (tags skipped); nullopt when it is not DHCPv4.
std::optional<Dhcp4> parse_dhcp4(const Bytes& frame);
// The option's value, empty when absent.
Bytes dhcp4_option(const Dhcp4& m, uint8_t code);

}  // namespace testkit::emu
