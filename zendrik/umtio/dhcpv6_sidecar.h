#pragma once
// The relay's lightweight DHCPv6 relay agent (RFC 6221). A client message
// from the PON side leaves wrapped whole in a RELAY-FORW that carries the ONU
// service's Interface-Id and Remote-Id, with translated tags; a RELAY-REPL
// from the network side is checked against the CPE's forwarding-table entry,
// unwrapped, and its inner message goes back on the CPE's UMT channel with
// the tags it used. The CPE's DHCPv6 state lives in the forwarding table.

#include <optional>
#include <string>

#include "common/clock.h"
#include "zendrik/parser/packet.h"
#include "zendrik/util/log_poll_thread.h"

namespace zendrik {

class FDB;
class StatsThread;
class UmtMongo;

// Called on the dispatch thread only. Everything given outlives it.
class Dhcpv6Sidecar {
 public:
  // controller_id: the controller's MAC text, the outer source of what it sends.
  Dhcpv6Sidecar(const LogPollThread& log_poll, UmtMongo& db, FDB& fdb, StatsThread& stats,
                std::string controller_id, common::Clock& clock = common::default_clock());

  // Client types 1, 3, 4, 5, 6, 8, 9, 11 from the PON side: the RELAY-FORW to
  // send towards the network, or nothing when the frame is dropped.
  std::optional<Packet> process_client_message(Packet packet);
  // RELAY-REPL (and RELAY-FORW) from the network side: the unwrapped message
  // to send to the CPE, or nothing when the frame is dropped.
  std::optional<Packet> process_server_message(Packet packet);

 private:
  RelayLog log_;
  [[maybe_unused]] UmtMongo& db_;  // the relays' shared database; DHCPv6 reaches it through the table
  FDB& fdb_;
  StatsThread& stats_;
  const std::string controller_id_;
  common::Clock& clock_;
};

}  // namespace zendrik
