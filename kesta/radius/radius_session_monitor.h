#pragma once
// The monitor of one server session: a periodic task on the session's loop
// that sends a heartbeat each check interval while user-access monitoring is
// on, or revives a down server each revive interval while it is off, and
// that counts answers and time-outs (heartbeats and subscribers' alike)
// against the recover and failure thresholds to bring the server up or down.
//
// The session's loop only (the session posts every report to it), except
// last_heartbeat_id and running, which any thread may read.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "kesta/radius/radius_server_session.h"
#include "kesta/runtime/kesta_time.h"
#include "kesta/runtime/periodic_task.h"

namespace kesta {

inline constexpr common::Clock::duration USER_ACCESS_WAIT_TIME = std::chrono::seconds(3);
inline constexpr common::Clock::duration kMinHeartbeatWait = std::chrono::milliseconds(250);
inline constexpr common::Clock::duration MIN_CHECK_INTERVAL = std::chrono::seconds(5);
inline constexpr common::Clock::duration kDefaultMonitorPeriod = std::chrono::seconds(60);
inline constexpr const char* DEFAULT_TEST_MACADDR = "01:02:03:04:05:06";

// Where the counters of one server go after each count: the statistics
// monitor's write of "CNTL-AUTH-STATE", on its own loop. Any thread.
class RadiusCountsSink {
 public:
  virtual ~RadiusCountsSink() = default;
  // May throw; the monitor logs what escapes.
  virtual void db_update_cntl_auth_state_counts(int position, const nlohmann::ordered_json& counters) = 0;
};

// Read once at construction. Plain value type (pointers not owned).
struct RadiusSessionMonitorOptions {
  RadiusSessionContext* context = nullptr;  // the manager; outlives the monitor
  // The NAS port identity for the heartbeat; null or nullopt: none yet.
  std::function<std::optional<std::string>()> port_id;
  RadiusCountsSink* counts = nullptr;  // null: no count writes
  asio::io_context* counts_loop = nullptr;  // where the count writes run; null: the session's loop
};

// The monitoring period: the check interval while monitoring, else the
// revive interval, or 60 s when that is 0.
common::Clock::duration monitoring_period(bool monitoring, common::Clock::duration revive,
                                          common::Clock::duration check);

class PeriodicSessionMonitor final : public RadiusSessionMonitor {
 public:
  PeriodicSessionMonitor(RadiusServerSession& session, RadiusSessionMonitorOptions opts);
  ~PeriodicSessionMonitor() override;

  void start() override;
  void stop() override;
  void close() override;
  bool running() const override;
  void set_monitor_values(bool monitoring, common::Clock::duration revive, common::Clock::duration check) override;
  std::optional<uint8_t> last_heartbeat_id() const override;
  void process_radius_access_success(const ServerKey& key, bool heartbeat) override;
  void process_radius_access_timeout(const ServerKey& key, bool heartbeat) override;

  bool is_active_server() const;
  const PeriodicTask& task() const { return *task_; }
  const std::string& log_prefix() const { return prefix_; }

 private:
  asio::awaitable<void> periodic();
  void heartbeat(const nlohmann::ordered_json& ts);
  void handle(const ServerKey& key, bool heartbeat, bool success);
  std::shared_ptr<RadiusServerConfig> config() const;

  RadiusServerSession& session_;
  RadiusSessionMonitorOptions opts_;
  const ServerKey key_;
  const std::string prefix_;
  std::atomic<bool> closed_{false};
  std::atomic<int> pending_{-1};  // the heartbeat identifier, -1 for none
  std::unique_ptr<Timer> heartbeat_timer_;
  std::unique_ptr<PeriodicTask> task_;
};

}  // namespace kesta
