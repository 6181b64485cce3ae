#pragma once
// One subscriber's session: its state machine, the receive queue that the
// EAPOL interface and the RADIUS proxy feed, and its statistics. It turns
// each received frame or RADIUS answer into a trigger of the machine and
// sends the machine's EAP messages to the subscriber.
//
// rx_packet, send_message_to_client and the machine's work: the session's
// own loop. close, hold and the accessors marked so: any thread.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "kesta/client/auth_state_machine.h"
#include "kesta/client/client_session_stats.h"
#include "kesta/client/radius_proxy.h"
#include "kesta/codec/client_message.h"
#include "kesta/codec/server_message.h"
#include "kesta/runtime/event_loop.h"
#include "kesta/runtime/loop_queue.h"
#include "kesta/runtime/task_timing.h"

namespace kesta {

class ClientSessionManager;

inline constexpr size_t kSessionQueueSize = 8;
inline constexpr size_t kSessionHoldingSize = 2;

// The statistics monitor as a session sees it: the packet counters of the
// controller, OLT, ONU and subscriber. increment runs on event_loop().
class PacketStatsMonitor {
 public:
  virtual ~PacketStatsMonitor() = default;
  virtual asio::io_context& event_loop() = 0;
  virtual void increment_packets_counter_stats(const std::string& key, const std::string& protocol,
                                               const std::string& direction, const RelayDataFields& settings) = 0;
};

// A raw upstream frame or a parsed RADIUS answer, with its receive time
// (wall-clock nanoseconds). Plain value type.
struct SessionItem {
  std::variant<Bytes, std::shared_ptr<const ServerMessage>> item;
  int64_t rx_time_ns = 0;
  std::string_view kind() const;  // "ClientMessage" or "ServerMessage"
};

// Read once at construction. Plain value type.
struct ClientSessionOptions {
  std::string manager_prefix;  // lines are "{manager prefix}: Session: {key}: ..."
  std::string port_id;         // the EAPOL interface's MAC text
  bool debug = false;
  bool timed = false;
  PacketStatsMonitor* statistics_monitor = nullptr;  // null: packets are not counted
  AuthStateMachineOptions machine;
};

class ClientSession final : public AuthSessionLink, public std::enable_shared_from_this<ClientSession> {
 public:
  ClientSession(std::weak_ptr<ClientSessionManager> manager, std::string key, asio::io_context& loop,
                ClientSessionOptions opts);
  ~ClientSession() override;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Starts the main task on the session's loop (post it there).
  void run();
  void rx_packet(SessionItem item);
  // Once (any thread); the steps run on the session's loop.
  void close();
  bool closed() const { return closed_.load(); }

  // The proxy; set before run (any thread until then).
  void set_radius_interface(std::shared_ptr<RadiusProxy> proxy);

  // AuthSessionLink.
  bool send_message_to_client(EapPtr eap) override;
  RadiusProxy* radius_interface() override { return proxy_.get(); }
  std::shared_ptr<const RelayData> radius_config() const override { return radius_config_; }
  ClientSessionStats& statistics() override { return stats_; }
  void increment_packet_stats(std::string_view protocol, std::string_view direction) override;
  void increment_timeout(PacketType awaited) override { stats_.increment_timeout(awaited); }
  void log_session_delta(std::string_view status) override;
  void release_session() override;
  std::string log_prefix() const override { return prefix_; }

  // The statistics report; with task timing also "Task Statistics" (run
  // and idle time of the receive task, in seconds).
  nlohmann::ordered_json get_statistics(bool clear_on_read, bool discard_zeros);
  // "ClientSession: {key}: Rx Queue: {n}/{capacity}, State: {machine}, RADIUS: {proxy}, Closed: {closed}".
  std::string describe() const;
  // The dump lines at `level` (two blanks per level).
  std::vector<std::string> core_dump(int level) const;

  const std::string& key() const { return key_; }  // any thread
  const std::string& port_id() const { return opts_.port_id; }
  asio::io_context& event_loop() const { return loop_; }  // any thread
  AuthStateMachine* state_machine() const { return machine_.get(); }
  uint64_t receive_task_starts() const { return receive_task_starts_; }
  int queue_failures() const { return queue_failures_; }
  size_t queued() const { return queue_ ? queue_->size() : 0; }
  bool task_done() const { return task_done_.load(); }

 private:
  asio::awaitable<void> main_task();
  void process(SessionItem& item);
  void classify_client(const ClientMessage& m, const SessionItem& raw);
  void classify_server(const std::shared_ptr<const ServerMessage>& m);
  void fire(const std::string& trigger, AuthPacket packet);
  void recover();
  void close_steps();
  void wake_main();

  std::weak_ptr<ClientSessionManager> manager_;
  const std::string key_;
  const std::string prefix_;
  asio::io_context& loop_;
  const ClientSessionOptions opts_;
  LoopBound bound_;
  // Shared with the timed executors the main task and the machine's timer
  // run on; made before the machine, which takes one of them.
  std::shared_ptr<TaskTiming> timing_ = std::make_shared<TaskTiming>();
  std::shared_ptr<RadiusProxy> proxy_;
  // Shared with a close that runs from the machine's own entry action: the
  // machine lives until that action has returned.
  std::shared_ptr<AuthStateMachine> machine_;
  std::shared_ptr<LoopQueue<SessionItem>> queue_;
  std::mutex holding_m_;
  std::deque<SessionItem> holding_;
  bool holding_open_ = true;
  std::atomic<bool> closed_{false};
  std::atomic<bool> task_done_{false};
  bool shutdown_ = false;
  std::unique_ptr<Timer> wake_;
  int queue_failures_ = 0;
  uint64_t receive_task_starts_ = 0;
  ClientSessionStats stats_;
  std::shared_ptr<const RelayData> radius_config_;
  int64_t run_read_ns_ = 0;   // what a clear-on-read report has shown
  int64_t idle_read_ns_ = 0;
};

}  // namespace kesta
