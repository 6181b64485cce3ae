#pragma once
// One configured RADIUS server: its UDP endpoint, its transmit queue, its
// up/down state machine, its request side and its monitor. Many
// subscribers' proxies share it. DefaultRadiusServerSession stands in while
// no server is active and discards what it is handed.
//
// RadiusServerSession: the state machine, the service task, send,
// send_radius_message, release_radius_client and the receive dispatch run
// on the session's loop (checked in debug mode); run, close, the reports
// and the accessors: any thread.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kesta/client/fsm.h"
#include "kesta/net/endpoint.h"
#include "kesta/radius/radius_lifecycle.h"
#include "kesta/radius/radius_server.h"
#include "kesta/radius/radius_server_config.h"
#include "kesta/radius/radius_server_link.h"
#include "kesta/runtime/kesta_time.h"
#include "kesta/runtime/loop_queue.h"

namespace kesta {

class RadiusServerSession;

inline constexpr size_t kDefaultTxQueueSize = 1024;
inline constexpr common::Clock::duration kConnectTimeout = std::chrono::seconds(20);
inline constexpr common::Clock::duration kConnectErrorPause = std::chrono::seconds(3);
// Without an endpoint this pause takes the place of a receive.
inline constexpr common::Clock::duration kNoEndpointPause = std::chrono::seconds(20);
inline const ServerKey kNoServerKey{"0.0.0.0", 0};

enum class ServerState { INIT, STARTING, UP, DOWN, SHUTDOWN };
std::string server_state_text(ServerState s);

// The server monitor as its session drives it: started on entering
// STARTING, closed when the service task ends, told of the subscribers'
// outcomes and of heartbeat answers. The session's loop only.
class RadiusSessionMonitor {
 public:
  virtual ~RadiusSessionMonitor() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void close() = 0;
  virtual bool running() const = 0;
  // New monitoring switch, revive interval and check interval: a new period.
  virtual void set_monitor_values(bool monitoring, common::Clock::duration revive, common::Clock::duration check) = 0;
  // The identifier of the heartbeat awaiting its answer.
  virtual std::optional<uint8_t> last_heartbeat_id() const = 0;
  virtual void process_radius_access_success(const ServerKey& key, bool heartbeat) = 0;
  virtual void process_radius_access_timeout(const ServerKey& key, bool heartbeat) = 0;
};

// What a server session needs of its manager. Any thread.
class RadiusSessionContext {
 public:
  virtual ~RadiusSessionContext() = default;
  virtual bool closed() const = 0;
  virtual const std::string& device_id() const = 0;
  virtual const std::string& station_id() const = 0;
  virtual bool rfc3580_mode() const = 0;
  // The running configuration; null when closed.
  virtual std::shared_ptr<RadiusServerConfig> current_config() const = 0;
  // Hands the status write of server `position` to the database pool; not awaited.
  virtual void submit_server_state(int position, const std::string& status, const std::string& time_text) = 0;
  // Asks the configuration monitor for a pass now, on the manager's loop.
  virtual void request_config_pass() = 0;
  // The monitor of a session entering STARTING; null: none.
  virtual std::unique_ptr<RadiusSessionMonitor> create_monitor(RadiusServerSession& session) = 0;
};

// The endpoint of a started connection and the route source it gives.
struct RadiusConnection {
  std::shared_ptr<RemoteEndpoint> endpoint;
  std::optional<std::string> source_address;
};
// Makes and starts the endpoint (RadiusServer and the route look-up unless
// a test gives its own). May throw; the time-out is the caller's.
using RadiusConnector = std::function<asio::awaitable<RadiusConnection>(RadiusServerSession&, AddressFamily)>;

struct RadiusServerSessionOptions {
  nlohmann::ordered_json server;  // the server entry
  asio::io_context* loop = nullptr;  // a "Server" thread's
  bool debug = false;
  RadiusConnector connector;  // null: the real endpoint
};

// Arguments of the up and down triggers. Plain value type.
struct ServerEvent {
  bool threshold_crossing = false;
  bool revive = false;
  std::string reason;
};

class RadiusServerSession final : public RadiusServerLink, public std::enable_shared_from_this<RadiusServerSession> {
 public:
  RadiusServerSession(std::shared_ptr<RadiusSessionContext> context, RadiusServerSessionOptions opts);
  ~RadiusServerSession() override;

  // Fires start on the session's loop.
  void run();
  // Once; later calls do nothing.
  void close();

  // RadiusServerLink.
  const ServerKey& server_key() const override { return key_; }
  const std::string& device_id() const override { return device_id_; }
  bool closed() const override;
  asio::io_context& event_loop() override { return *opts_.loop; }
  void send_radius_message(const RadiusTransmission& tx, const std::shared_ptr<RadiusClientSession>& proxy) override;
  void release_radius_client(const std::shared_ptr<RadiusClientSession>& proxy) override;
  void process_radius_response_success(const ServerKey& key) override;
  void process_radius_response_timeout(const ServerKey& key) override;

  // The session's loop. Fires a trigger; a refused one throws std::logic_error.
  void up(ServerEvent e = {});
  void down(ServerEvent e = {});
  void shutdown(ServerEvent e = {});

  // Puts a datagram on the transmit queue; false when closed or full.
  bool send(Bytes datagram);
  // Any thread.
  bool tx_fifo_full() const;
  // Null when closed or the manager is gone.
  std::optional<SharedSecret> secret() const;
  // The running configuration's active server is this one.
  bool is_active_server() const;

  const ServerKey& key() const { return key_; }
  const ServerKey& ip_address_and_port() const { return key_; }
  const std::string& ip_address() const { return key_.address; }
  uint16_t port() const { return key_.port; }
  const std::string& ns() const { return ns_; }
  const std::string& log_prefix() const { return prefix_; }
  RadiusLifecycle* radius_lifecycle() const { return lifecycle_.get(); }
  RadiusSessionMonitor* session_monitor() const { return monitor_.get(); }
  // The endpoint's preferred source address, once connected. The session's loop.
  const std::optional<std::string>& source_address() const { return source_; }
  // An endpoint is ready. Any thread.
  bool connected() const { return connected_.load(); }
  ServerState state() const { return state_.load(); }
  // "RadiusServerSession: {address}:{port}: State: {state}".
  std::string describe() const;
  // "{prefix}: {state}: {message}".
  std::string log_line(std::string_view message) const;

 private:
  void on_starting(const ServerEvent& e);
  void on_up(const ServerEvent& e);
  void on_down(const ServerEvent& e);
  void on_shutdown(const ServerEvent& e);
  void update_status(const std::string& status);
  void fire(const std::string& trigger, ServerEvent e);
  asio::awaitable<void> service_task();
  asio::awaitable<RadiusConnection> connect(AddressFamily family);
  asio::awaitable<std::pair<RadiusConnection, std::exception_ptr>> guarded_connect(AddressFamily family);
  asio::awaitable<void> rx_loop(std::shared_ptr<RadiusServerSession> self);
  asio::awaitable<void> tx_loop(std::shared_ptr<RadiusServerSession> self);
  asio::awaitable<void> pause(common::Clock::duration d);
  void dispatch(const Datagram& datagram);
  void send_waiting();
  void set_shutdown_event();
  std::shared_ptr<RadiusSessionContext> context() const;

  RadiusServerSessionOptions opts_;
  LoopBound bound_;
  ServerKey key_;
  std::string ns_;
  std::string device_id_;
  std::string prefix_;
  mutable std::mutex context_m_;
  std::weak_ptr<RadiusSessionContext> context_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> shutdown_event_{false};
  std::atomic<ServerState> state_{ServerState::INIT};
  std::atomic<bool> connected_{false};
  std::mutex report_m_;  // serialises the reports of client threads
  // The session's loop only from here on.
  Fsm<ServerState, ServerEvent> fsm_;
  std::unique_ptr<Timer> shutdown_wait_;
  std::unique_ptr<Timer> connect_timer_;
  std::unique_ptr<Timer> pause_timer_;
  std::shared_ptr<LoopQueue<Bytes>> tx_queue_;
  std::atomic<size_t> tx_depth_{0};  // tx_queue_'s size as the loop last set it
  std::unique_ptr<RadiusLifecycle> lifecycle_;
  std::unique_ptr<RadiusSessionMonitor> monitor_;
  std::shared_ptr<RemoteEndpoint> endpoint_;
  std::optional<std::string> source_;
  // Requests that found every identifier held: sent once one is freed.
  std::deque<std::pair<RadiusTransmission, std::weak_ptr<RadiusClientSession>>> waiting_;
  bool task_running_ = false;
};

// The stand-in while no server is active: never closed, its triggers do
// nothing, what it is handed is discarded. One per manager, on the
// manager's loop. Immutable after construction.
class DefaultRadiusServerSession final : public RadiusServerLink {
 public:
  DefaultRadiusServerSession(asio::io_context& loop, std::string device_id)
      : loop_(loop), device_id_(std::move(device_id)) {}
  const ServerKey& server_key() const override { return kNoServerKey; }
  const std::string& device_id() const override { return device_id_; }
  bool closed() const override { return false; }
  asio::io_context& event_loop() override { return loop_; }
  void send_radius_message(const RadiusTransmission& tx, const std::shared_ptr<RadiusClientSession>& proxy) override;
  void release_radius_client(const std::shared_ptr<RadiusClientSession>&) override {}
  void process_radius_response_success(const ServerKey&) override {}
  void process_radius_response_timeout(const ServerKey&) override {}
  void up(ServerEvent = {}) {}
  void down(ServerEvent = {}) {}
  void shutdown(ServerEvent = {}) {}
  const std::string& log_prefix() const { return prefix_; }
  std::string describe() const { return "RadiusServerSession: 0.0.0.0:0: State: None"; }

 private:
  asio::io_context& loop_;
  const std::string device_id_;
  const std::string prefix_ = "DefaultRadiusServerSession: 0.0.0.0:0";
};

}  // namespace kesta
