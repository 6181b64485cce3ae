#pragma once
// StatisticsMonitor: the authenticator's RADIUS and EAPOL packet counters
// for the controller, each OLT, ONU and subscriber; their periodic
// statistics records (or sidecar messages); the RADIUS servers' counts in
// CNTL-AUTH-STATE; and the answers to statistics requests.
//
// The counter maps belong to the monitor's loop (the "Manager" loop): the
// counting, the periodic write and the answers all run there, so no lock
// guards them. Database work runs on the pool and is awaited. close,
// protobuf_enabled, set_stats_sample_rate and db_update_cntl_auth_state_counts:
// any thread (the last two run their work on the loop).

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "kesta/client/client_session.h"
#include "kesta/db/auth_packet_stats.h"
#include "kesta/radius/radius_config_monitor.h"
#include "kesta/radius/radius_session_monitor.h"
#include "kesta/runtime/periodic_task.h"

namespace kesta {

class TMongoAuth;

inline constexpr common::Clock::duration DEFAULT_STATS_MONITOR_LOOP_DELAY = std::chrono::seconds(300);
inline constexpr double DEFAULT_STATS_MONITOR_SKEW = 0.05;
inline constexpr const char* kStatsResponseCollection = "AUTH-STATS-RSP";
inline constexpr const char* kStatsRequestType = "VeltrinResidentialStatisticsGet";

// Makes the sidecar sender from the controller id and the init file; null:
// none could be made.
using StatsSidecarFactory =
    std::function<std::unique_ptr<StatsSidecar>(const std::string& controller_id, const nlohmann::ordered_json& init)>;

// Read once at construction. Plain value type (pointers not owned; each
// outlives the monitor).
struct StatisticsMonitorOptions {
  std::string device_id;              // the controller id; lines are "Authenticator {id}: Statistics: ..."
  nlohmann::ordered_json app_config;  // the init file ("Protobuf")
  asio::io_context* loop = nullptr;   // the "Manager" loop
  asio::thread_pool* pool = nullptr;  // the database pool
  TMongoAuth* database = nullptr;     // null: nothing is written or answered
  // Whether a client session exists for the subscriber MAC, looked up
  // without creating one; nullopt: there is no client session manager.
  // Called on the loop.
  std::function<std::optional<bool>(const std::string& mac)> client_session_exists;
  // Called at construction when "Protobuf"."enable" is true; empty: no sender.
  StatsSidecarFactory sidecar_factory;
};

class StatisticsMonitor final : public std::enable_shared_from_this<StatisticsMonitor> {
 public:
  // Throws std::runtime_error when "Protobuf"."enable" is true and
  // "server_address" or "server_port" is missing.
  static std::shared_ptr<StatisticsMonitor> create(StatisticsMonitorOptions opts);
  ~StatisticsMonitor();
  StatisticsMonitor(const StatisticsMonitor&) = delete;
  StatisticsMonitor& operator=(const StatisticsMonitor&) = delete;

  void start();
  // Once: drops the sidecar sender and ends the periodic task.
  void close();
  bool closed() const { return closed_.load(); }

  // True while a sender exists; true makes one when there is none, false drops it.
  bool protobuf_enabled() const;
  void set_protobuf_enabled(bool on);

  // `seconds` as "CNTL"."Statistic Sample" holds it; 0, null or not a
  // number leaves the period. A new period restarts the current wait.
  void set_stats_sample_rate(const nlohmann::ordered_json& seconds);
  // Loop only.
  common::Clock::duration sample_period() const;

  // Loop only.
  void increment_packets_counter_stats(const std::string& key, const std::string& protocol,
                                       const std::string& direction, const RelayDataFields& settings);
  // The six counters of server `position` and "Time" into CNTL-AUTH-STATE.
  void db_update_cntl_auth_state_counts(int position, const nlohmann::ordered_json& entry);
  // The answer to one request; loop only.
  asio::awaitable<void> write_current_stats(nlohmann::ordered_json request);
  // One period's records; loop only (the periodic task runs it).
  asio::awaitable<void> update_database_stats();

  asio::io_context& event_loop() const { return *opts_.loop; }
  const std::string& log_prefix() const { return prefix_; }

  // Loop only (the dump, tests).
  const std::map<std::string, AuthPacketStatsEntry>& cntl_stats() const { return cntl_; }
  const std::map<std::string, AuthPacketStatsEntry>& olt_stats() const { return olt_; }
  const std::map<std::string, AuthOnuPacketStatsEntry>& onu_stats() const { return onu_; }
  const std::map<std::string, AuthCpePacketStatsEntry>& cpe_stats() const { return cpe_; }

 private:
  explicit StatisticsMonitor(StatisticsMonitorOptions opts);
  std::shared_ptr<StatsSidecar> sidecar() const;
  nlohmann::ordered_json stats_output(const nlohmann::ordered_json& input) const;
  asio::awaitable<void> update_cntl_auth_state_counts(int position, nlohmann::ordered_json entry);
  asio::awaitable<void> write_pending_counts();
  // Drops the written subscribers whose counters are 0 and whose session has gone.
  void drop_departed_cpes(const StatsWriteOutcome& outcome);

  StatisticsMonitorOptions opts_;
  // The server count writes set absolute values: they go one at a time, in
  // the order the monitors counted, so an older count never lands after a
  // newer one. On the loop only.
  std::deque<std::pair<int, nlohmann::ordered_json>> pending_counts_;
  bool counts_writing_ = false;
  std::string prefix_;
  std::unique_ptr<PeriodicTask> task_;
  std::atomic<bool> closed_{false};
  // Shared with the pool calls that send through it: dropping it here
  // cannot free it under a send.
  mutable std::mutex sidecar_m_;
  std::shared_ptr<StatsSidecar> sidecar_;

  // Loop only.
  std::map<std::string, AuthPacketStatsEntry> cntl_;
  std::map<std::string, AuthPacketStatsEntry> olt_;
  std::map<std::string, AuthOnuPacketStatsEntry> onu_;
  std::map<std::string, AuthCpePacketStatsEntry> cpe_;
};

}  // namespace kesta
