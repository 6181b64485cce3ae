#pragma once
// The RADIUS side of the authenticator: one server session per configured
// server (by address and port), one proxy per subscriber (by server key and
// subscriber key), and the active session the proxies send through.
//
// get_new_session, release_client_proxy, get_session, release_session,
// update_radius_client_proxies and the accessors: any thread (the maps and
// the active session are under the manager's mutex). create_new_session and
// close: the manager's loop (checked in debug mode).

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kesta/client/radius_proxy.h"
#include "kesta/radius/radius_client_session.h"
#include "kesta/radius/radius_server_config.h"
#include "kesta/radius/radius_server_session.h"

namespace kesta {

class TMongoAuth;
class ZoveroProtoBuf;

using MonitorFactory = std::function<std::unique_ptr<RadiusSessionMonitor>(RadiusServerSession&)>;

// Read once at construction. Plain value type (pointers not owned; each
// outlives the manager).
struct RadiusSessionManagerOptions {
  std::string device_id;
  std::string station_id{kDefaultServerId};
  asio::io_context* loop = nullptr;           // the "Manager" loop
  asio::thread_pool* pool = nullptr;          // the database pool
  std::function<asio::io_context*()> server_loop;  // the next "Server" thread's loop
  TMongoAuth* database = nullptr;             // null: status writes are skipped
  // The running configuration (the configuration monitor's).
  std::shared_ptr<RadiusServerConfig> config;
  // The init file's "interface_namespace": every server's socket goes there.
  std::optional<std::string> interface_namespace;
  bool rfc3580 = false;
  // The configuration monitor's pass and close; null: none.
  std::function<void()> run_check_config_task;
  std::function<void()> close_config_monitor;
  MonitorFactory monitor_factory;  // null: sessions run without a monitor
  RadiusConnector connector;       // null: the real endpoints
  bool debug = false;
  // The init file: the sidecar's peer ("Protobuf").
  nlohmann::ordered_json app_config;
};

class RadiusServerSessionManager final : public RadiusProxySource,
                                         public RadiusSessionContext,
                                         public std::enable_shared_from_this<RadiusServerSessionManager> {
 public:
  static std::shared_ptr<RadiusServerSessionManager> create(RadiusSessionManagerOptions opts);
  ~RadiusServerSessionManager() override;
  RadiusServerSessionManager(const RadiusServerSessionManager&) = delete;
  RadiusServerSessionManager& operator=(const RadiusServerSessionManager&) = delete;

  // RadiusProxySource. get_new_session throws std::runtime_error "Client
  // proxy {pair} already exists in proxy map" for a pair already there.
  std::shared_ptr<RadiusProxy> get_new_session(const std::shared_ptr<ClientSession>& session) override;
  void release_client_proxy(RadiusProxy& proxy) override;

  // Makes, stores and runs the session of the entry, unless its key has one.
  void create_new_session(nlohmann::ordered_json server);
  // Makes the session of `key` (or the no-server session) the active one
  // and moves every proxy to it.
  void update_radius_client_proxies(const ServerKey& key);
  std::shared_ptr<RadiusServerSession> get_session(const ServerKey& key) const;
  std::shared_ptr<RadiusServerSession> get_session(const std::string& address, uint16_t port) const;
  std::shared_ptr<RadiusServerSession> release_session(const ServerKey& key);
  // Once: the configuration monitor, then the sidecar sender, then every
  // proxy, then every session.
  void close();

  // ---- The sidecar's authentication-state messages ----
  // Any thread.
  bool protobuf_enabled() const;
  // On: a sender from the device id and the init file, unless there is
  // one. Off: the sender is dropped (and closes).
  void set_protobuf_enabled(bool on);
  // With a sender and while running: the message is built on the pool,
  // then sent in a task of its own on the manager's loop. Any thread.
  void build_and_send_protobuf();

  // RadiusSessionContext.
  bool closed() const override { return closed_.load(); }
  const std::string& device_id() const override { return opts_.device_id; }
  const std::string& station_id() const override { return opts_.station_id; }
  bool rfc3580_mode() const override { return opts_.rfc3580; }
  std::shared_ptr<RadiusServerConfig> current_config() const override;
  void submit_server_state(int position, const std::string& status, const std::string& time_text) override;
  void request_config_pass() override;
  std::unique_ptr<RadiusSessionMonitor> create_monitor(RadiusServerSession& session) override;

  std::shared_ptr<RadiusServerLink> active_session() const;
  const std::shared_ptr<DefaultRadiusServerSession>& default_session() const { return default_; }
  std::vector<std::pair<ServerKey, std::string>> proxy_keys() const;
  size_t session_count() const;
  asio::io_context& event_loop() const { return *opts_.loop; }
  // Null once closed.
  TMongoAuth* database() const;
  asio::thread_pool* thread_pool() const { return opts_.pool; }
  const std::string& log_prefix() const { return prefix_; }

 private:
  explicit RadiusServerSessionManager(RadiusSessionManagerOptions opts);
  using ProxyKey = std::pair<std::pair<std::string, uint16_t>, std::string>;
  static std::pair<std::string, uint16_t> raw(const ServerKey& k) { return {k.address, k.port}; }

  RadiusSessionManagerOptions opts_;
  LoopBound bound_;
  const std::string prefix_;
  std::atomic<bool> closed_{false};
  mutable std::mutex m_;
  std::map<std::pair<std::string, uint16_t>, std::shared_ptr<RadiusServerSession>> sessions_;
  std::map<ProxyKey, std::shared_ptr<RadiusClientSession>> proxies_;
  std::shared_ptr<DefaultRadiusServerSession> default_;
  std::shared_ptr<RadiusServerLink> active_;
  std::shared_ptr<RadiusServerConfig> config_;
  TMongoAuth* database_ = nullptr;
  // Shared with a send in flight, which may outlast the switch turning it off.
  std::shared_ptr<ZoveroProtoBuf> sidecar_;
};

}  // namespace kesta
