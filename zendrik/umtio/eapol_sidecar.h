#pragma once
// The relay's 802.1X relay between the subscribers and the authenticator.
// A CPE's EAPOL frame from the PON side leaves on the authenticator socket
// as a RelayData frame without tags; the authenticator's EAPOL answer goes
// back into a UMT frame on the CPE's channel with the tags it used. On the
// way it keeps the CPE's EAPOL state in the forwarding table, drops frames
// in held and quiet periods after failures (ended by EapolPeriodicTask), and
// replays the stored EAPOL-Start for the table's re-authentication.
//
// process_*: the dispatch thread only. re_auth: the "FDB" thread or the
// listener thread (through the table). close: the owner, before the table
// and the statistics go.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/clock.h"
#include "zendrik/parser/packet.h"
#include "zendrik/umtio/eapol_periodic_task.h"
#include "zendrik/util/log_poll_thread.h"

namespace zendrik {

class FDB;
struct FdbEntry;
class StatsThread;
class UmtMongo;

// Where re-authentication frames go: the authenticator socket.
struct EapolAuthPort {
  std::function<int(std::span<const uint8_t>)> send;  // 0 or errno; any thread
  std::string interface;                              // the socket's interface, for the log lines
};

class EapolSidecar {
 public:
  // eap_interface: the authenticator's veth end; controller_id: the
  // controller's MAC text, the outer source of what it sends. Starts the
  // periodic task and registers re_auth with the table. Everything given
  // outlives it.
  EapolSidecar(const LogPollThread& log_poll, UmtMongo& db, FDB& fdb, StatsThread& stats, std::string eap_interface,
               std::string controller_id, EapolAuthPort auth, common::Clock& clock = common::default_clock());
  ~EapolSidecar();
  EapolSidecar(const EapolSidecar&) = delete;
  EapolSidecar& operator=(const EapolSidecar&) = delete;

  // Stops the periodic task and takes re_auth back from the table (waits
  // for a call of it in progress). Idempotent.
  void close();

  // A CPE's frame with its UMT header: the RelayData frame for the
  // authenticator socket, or nothing when it is dropped.
  std::optional<Packet> process_client_message(Packet packet);
  // The authenticator's EAPOL frame: the UMT frame for the CPE, or nothing.
  std::optional<Packet> process_server_message(Packet packet);
  // Sends the CPE's stored EAPOL-Start with a fresh RelayData block; true
  // when it was sent.
  bool re_auth(FdbEntry& entry);

  EapolPeriodicTask& periodic_task() { return periodic_; }

 private:
  void update_state(FdbEntry& entry, const Packet& p);
  void handle_failure(FdbEntry& entry);

  RelayLog log_;
  const LogPollThread& log_poll_;  // the CPE filter of the "FDB: " lines
  [[maybe_unused]] UmtMongo& db_;  // the relays' shared database; EAPOL reaches it through the table
  FDB& fdb_;
  StatsThread& stats_;
  const std::string eap_interface_;
  const std::string controller_id_;
  const EapolAuthPort auth_;
  common::Clock& clock_;
  EapolPeriodicTask periodic_;
  bool closed_ = false;
};

}  // namespace zendrik
