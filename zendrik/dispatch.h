#pragma once
// The dispatch table of the relay's main loop: which relay a received frame
// goes to, by protocol, message type and side, which frames are dropped and
// counted, and the age drop under the throttling limits. Main thread only
// (frame handling is single-threaded); the functions it is given may be
// called from it at any time.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "common/clock.h"
#include "zendrik/parser/packet.h"

namespace zendrik {

// The protocols of the controller-level drop counters.
enum class DropProtocol { DHCP = 1, DHCPV6 = 2, EAPOL = 3, PPPoE = 4 };
enum class DropSide { Pon, Nni };

// Each relay's processing: the packet to send, or nothing when it dropped
// the frame. An empty function is a relay that does not exist.
struct RelayHandlers {
  using Process = std::function<std::optional<Packet>(Packet&)>;
  Process eapol_client, eapol_server;
  Process pppoe_client, pppoe_server;
  Process dhcpv4_client, dhcpv4_server;
  Process dhcpv6_client, dhcpv6_server;
};

struct DispatchIo {
  using Send = std::function<int(std::span<const uint8_t>)>;  // 0 or errno
  Send send_umt;
  Send send_auth;
  std::function<void(DropProtocol, DropSide)> count_drop;
  // The receive thread's current limits N and T.
  std::function<int64_t()> max_cpes_allowed;
  std::function<common::Clock::duration()> max_cpe_time;
};

class Dispatcher {
 public:
  Dispatcher(RelayHandlers relays, DispatchIo io, common::Clock& clock);

  // One frame from the receive queue.
  void dispatch(Packet& p);

 private:
  enum class Via { Umt, Auth };
  void run(const RelayHandlers::Process& f, Packet& p, Via via);
  void drop(DropProtocol proto, DropSide side);
  bool too_old(const Packet& p) const;

  const RelayHandlers relays_;
  const DispatchIo io_;
  common::Clock& clock_;
};

}  // namespace zendrik
