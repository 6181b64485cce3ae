#pragma once
// The relay's two raw packet sockets: the UMT socket on the OLT-facing
// interface, which takes the 1904.2 Encap Channel frames addressed to the
// controller, and the authenticator socket on the relay's end of the veth
// pair. Both are also the relay's send path.
//
// Opening, rebinding, filters and receive: the owner (the receive thread
// once started). send: any thread; the descriptor stays the same from
// construction to destruction, and a packet socket takes whole frames, so
// concurrent sends need no lock.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "common/clock.h"
#include "common/net/raw_socket.h"

namespace zendrik {

inline constexpr uint16_t kUmtEtherType = 0xA8C8;    // 43208
inline constexpr uint16_t kAuthEtherType = 0x888E;   // 34958
inline constexpr size_t kReceiveBufferSize = 2048;

// Down 0, Up 1, Removed 2.
using IntfState = common::net::RawSocket::LinkState;

// A socket that could not be opened or bound: it ends the relay's start-up.
class SockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Sock {
 public:
  // Opens the socket inside `ns` ("" = the process's own), asks for
  // nanosecond receive times and binds. Throws SockError.
  Sock(std::string interface, uint16_t ethertype, std::string ns = "");
  virtual ~Sock() = default;
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  // Up needs IFF_UP and IFF_RUNNING; a missing interface is Removed.
  IntfState is_up() const;
  // True when bound again. A failure returns false when quiet, otherwise it
  // is logged and thrown (SockError).
  bool rebind_socket(bool quiet = false);
  // Compiles the text with libpcap and attaches it; a failure is logged and
  // leaves the socket as it was (unfiltered). True when attached.
  bool attach_filter(const std::string& text);

  int fd() const { return raw_.fd(); }
  const std::string& interface() const { return raw_.interface(); }
  uint16_t ethertype() const { return raw_.ethertype(); }
  // The bound interface's MAC text ("" when it has none).
  const std::string& mac() const { return mac_; }

  common::net::RawSocket::Received receive(std::span<uint8_t> buf) { return raw_.receive(buf); }
  // 0 or errno.
  int send(std::span<const uint8_t> frame) const;

 private:
  common::net::RawSocket raw_;
  std::string mac_;
};

// The filter text of the UMT socket for a controller MAC: only Encap Channel
// frames to the controller pass. The MAC is parsed and written canonically
// first; nullopt-like empty text for a value that is not a MAC.
std::string umt_filter_text(const std::string& controller_mac);

// On the OLT-facing interface, EtherType 0xA8C8, filtered to the controller's
// Encap Channel frames (left unfiltered when the filter cannot be attached).
class UmtSock final : public Sock {
 public:
  UmtSock(const std::string& interface, const std::string& ns, const std::string& controller_mac);
  bool filtered() const { return filtered_; }

 private:
  bool filtered_ = false;
};

// On the relay's veth end <p>umt in the process's own namespace, EtherType
// 0x888E, unfiltered. RelayData frames (0x1738) go out through it whole.
class AuthSock final : public Sock {
 public:
  explicit AuthSock(const std::string& interface) : Sock(interface, kAuthEtherType, "") {}
};

}  // namespace zendrik
