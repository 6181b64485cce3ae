#pragma once
// The map of subscriber sessions by MAC: a session is made only for an
// EAPOL-Start, bound to the active RADIUS server through a proxy, started
// on the next "Client" thread, and released when its machine shuts down.
//
// get_client, release_client, deliver_to_client and core_dump: any thread
// (the map is under the manager's lock). startup, shutdown: the manager's
// loop (the main loop).

#include <asio/io_context.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kesta/client/client_session.h"
#include "kesta/client/radius_proxy.h"
#include "kesta/client/retransmit_schedule.h"
#include "kesta/net/eapol_interface.h"

namespace kesta {

// Read once at construction. Plain value type (pointers not owned; each
// outlives the manager).
struct ClientManagerOptions {
  std::string log_prefix = "Authenticator: Client Manager";
  std::string controller_id;  // source MAC of the frames sent
  std::string interface;      // the EAPOL end of the veth pair
  asio::io_context* manager_loop = nullptr;
  // The loop of the next session ("Client" threads, round-robin).
  std::function<asio::io_context*()> client_loop;
  // Null: the RADIUS side is closed and no session is made.
  RadiusProxySource* radius = nullptr;
  PacketStatsMonitor* statistics_monitor = nullptr;
  // The RADIUS configuration's values when a session is made; null: defaults.
  std::function<RetransmitSettings()> retransmit_settings;
  // The schedule's random draws in [0, 1); null: each machine's own.
  std::function<double()> uniform;
  // True once exit is signalled; null: the process exit flag.
  std::function<bool()> exiting;
  bool debug = false;
  bool timed = false;
  // The listener's report that the EAPOL end is gone.
  EapolListener::Down on_interface_down;
  EapolInterfaceOptions interface_options;
};

class ClientSessionManager final : public EapolClients, public std::enable_shared_from_this<ClientSessionManager> {
 public:
  static std::shared_ptr<ClientSessionManager> create(ClientManagerOptions opts);
  ~ClientSessionManager() override;
  ClientSessionManager(const ClientSessionManager&) = delete;
  ClientSessionManager& operator=(const ClientSessionManager&) = delete;

  // Makes the EAPOL interface (or takes the one given) and starts its task. True.
  bool startup(std::unique_ptr<EapolTransmitter> iface = nullptr);
  // Closes the interface and releases every session.
  void shutdown();

  // The session of the key (lower-cased); made when missing and `create`.
  std::shared_ptr<ClientSession> get_client(const std::string& key, bool create = true);
  // Removes the session, hands its proxy back and closes it; the session or null.
  std::shared_ptr<ClientSession> release_client(const std::string& key);

  bool deliver_to_client(const std::string& key, bool create, std::vector<uint8_t> frame, int64_t rx_time_ns) override;

  EapolTransmitter* client_interface() const;
  const std::string& controller_id() const { return opts_.controller_id; }
  asio::io_context& event_loop() const { return *opts_.manager_loop; }
  const std::string& log_prefix() const { return opts_.log_prefix; }
  size_t session_count() const;
  // "ClientSessionManager: {count} Clients".
  std::string describe() const;
  std::vector<std::string> core_dump() const;
  // Task timing: each session's statistics (cleared on read, zeros left
  // out), logged at NOTICE when any has something. The manager's loop.
  void report_statistics();

 private:
  explicit ClientSessionManager(ClientManagerOptions opts);
  // The manager's loop: a new 30-s report timer replaces the pending one.
  void restart_report_timer();
  void cancel_report_timer();
  struct Entry {
    std::shared_ptr<ClientSession> session;
    std::shared_ptr<RadiusProxy> proxy;
  };

  const ClientManagerOptions opts_;
  mutable std::mutex lock_;
  std::map<std::string, Entry> sessions_;
  std::unique_ptr<EapolTransmitter> interface_;
  std::unique_ptr<Timer> report_timer_;  // the manager's loop
  uint64_t report_gen_ = 0;
};

}  // namespace kesta
