#pragma once
// The relay's PPPoE intermediate agent (RFC 4679) for discovery frames.
// Upstream PADI, PADR and PADT get the vendor-specific tag with the ONU
// service's Agent-Circuit-ID and Agent-Remote-ID and translated tags;
// downstream PADO, PADS and PADT get the relay's tag cut to the bare vendor
// id and go back on the CPE's UMT channel with the tags it used. Session
// traffic is not relayed. The CPE's PPPoE state lives in the forwarding table.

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
class PppoeSidecar {
 public:
  // controller_id: the controller's MAC text, the outer source of what it sends.
  PppoeSidecar(const LogPollThread& log_poll, UmtMongo& db, FDB& fdb, StatsThread& stats, std::string controller_id,
               common::Clock& clock = common::default_clock());

  // PADI, PADR, PADT from the PON side: the frame to send towards the
  // network, or nothing when it is dropped.
  std::optional<Packet> process_client_message(Packet packet);
  // PADO, PADS, PADT from the network side: the frame to send to the CPE,
  // or nothing when it is dropped.
  std::optional<Packet> process_server_message(Packet packet);

 private:
  RelayLog log_;
  [[maybe_unused]] UmtMongo& db_;  // the relays' shared database; PPPoE reaches it through the table
  FDB& fdb_;
  StatsThread& stats_;
  const std::string controller_id_;
  common::Clock& clock_;
};

}  // namespace zendrik
