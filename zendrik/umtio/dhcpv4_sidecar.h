#pragma once
// The relay's layer-2 DHCPv4 relay agent. Client messages from the PON side
// leave towards the network with translated tags and the relay's option 82;
// server messages are checked against the CPE's forwarding-table entry,
// stripped of option 82 and returned on the CPE's UMT channel with the tags
// it used. The CPE's DHCPv4 state lives in the forwarding table.

#include <cstdint>
#include <optional>
#include <string>

#include "common/clock.h"
#include "zendrik/parser/packet.h"
#include "zendrik/util/log_poll_thread.h"

namespace zendrik {

class FDB;
class StatsThread;
class UmtMongo;

inline constexpr int64_t kDhcpFdbTime = 3600;  // seconds from creation to a first lease expiry

// Called on the dispatch thread only. Everything given outlives it.
class Dhcpv4Sidecar {
 public:
  // controller_id: the controller's MAC text, the outer source of what it sends.
  Dhcpv4Sidecar(const LogPollThread& log_poll, UmtMongo& db, FDB& fdb, StatsThread& stats,
                std::string controller_id, common::Clock& clock = common::default_clock());

  // DISCOVER, REQUEST, DECLINE, RELEASE, INFORM from the PON side: the frame
  // to send towards the network, or nothing when it is dropped.
  std::optional<Packet> process_client_message(Packet packet);
  // OFFER, ACK, NAK, FORCERENEW from the network side: the frame to send to
  // the CPE, or nothing when it is dropped.
  std::optional<Packet> process_server_message(Packet packet);

 private:
  RelayLog log_;
  [[maybe_unused]] UmtMongo& db_;  // the relays' shared database; DHCPv4 reaches it through the table
  FDB& fdb_;
  StatsThread& stats_;
  const std::string controller_id_;
  common::Clock& clock_;
};

}  // namespace zendrik
