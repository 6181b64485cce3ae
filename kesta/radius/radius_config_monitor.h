#pragma once
// The authenticator's view of its RADIUS servers: validates the
// configuration once at start-up, then polls the controller's "CNTL-CFG"
// every 10 s and applies each valid "RADIUS" section to the running
// configuration, and writes the authenticator's keys of
// "CNTL-ENGINE-STATE". Also holds the RADIUS side's init-file settings and
// the NAS port identity (the EAP interface's MAC).
//
// start, close, valid_config, current_config, port_id, rfc3580_mode and
// device_id: any thread. run_check_config_task and the passes: the
// "Manager" loop only (checked in debug mode); other threads post to it.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "kesta/radius/radius_server_config.h"
#include "kesta/runtime/event_loop.h"
#include "kesta/runtime/kesta_time.h"
#include "kesta/runtime/periodic_task.h"

namespace kesta {

class RadiusServerSessionManager;
class TMongoAuth;

inline constexpr common::Clock::duration DEFAULT_MONITOR_CONFIG_LOOP_DELAY = std::chrono::seconds(10);
inline constexpr double DEFAULT_MONITOR_LOOP_SKEW = 0.05;
inline constexpr common::Clock::duration INITIAL_DELAY = std::chrono::seconds(3);
inline constexpr const char* DEFAULT_MONGO_LOG_LEVEL = "DISABLE";
// The longest single wait of the check task for its event.
inline constexpr common::Clock::duration kCheckEventWaitStep = std::chrono::seconds(30);

// Where each valid pass hands "CNTL"."Statistic Sample": the statistics
// monitor. Any thread; it runs the change on its own loop.
class StatsSampleSink {
 public:
  virtual ~StatsSampleSink() = default;
  // `seconds` is the value as "CNTL-CFG" holds it (null when missing).
  virtual void set_stats_sample_rate(const nlohmann::ordered_json& seconds) = 0;
};

// Read once at construction. Plain value type (pointers not owned; each
// outlives the monitor or is dropped by close()).
struct RadiusConfigMonitorOptions {
  std::string device_id;
  std::string version;  // empty: the system's VERSION
  // The application configuration: the init file with "JSON File".
  nlohmann::ordered_json app_config;
  asio::io_context* loop = nullptr;   // the "Manager" loop
  asio::thread_pool* pool = nullptr;  // the database pool
  TMongoAuth* database = nullptr;     // null: validation fails
  StatsSampleSink* statistics = nullptr;  // null: the sample rate goes nowhere
  // The session manager's sidecar switch ("Protobuf"."enable"); null: none.
  std::function<void(bool)> set_protobuf_enabled;
  std::FILE* out = nullptr;  // console prints; null: standard output
  bool debug = false;
};

class RadiusConfigMonitor final : public std::enable_shared_from_this<RadiusConfigMonitor> {
 public:
  // `config` is the running configuration the session manager also holds:
  // an empty, invalid one until start-up validation succeeds.
  static std::shared_ptr<RadiusConfigMonitor> create(RadiusConfigMonitorOptions opts,
                                                      std::shared_ptr<RadiusServerConfig> config);
  ~RadiusConfigMonitor();
  RadiusConfigMonitor(const RadiusConfigMonitor&) = delete;
  RadiusConfigMonitor& operator=(const RadiusConfigMonitor&) = delete;

  // The manager whose sessions and proxies the passes drive. Before start.
  void attach(std::weak_ptr<RadiusServerSessionManager> manager);
  // First run at once.
  void start();
  // For good; also drops the manager and the database.
  void close();
  bool closed() const { return closed_.load(); }

  bool valid_config() const { return valid_.load(); }
  const std::shared_ptr<RadiusServerConfig>& current_config() const { return config_; }
  // A copy of the running server list, taken under the monitor's mutex.
  nlohmann::ordered_json server_list() const;
  // The EAP interface's MAC text, kept once found; nullopt (INFO "Failed to
  // get PORT ID: ...") while the interface has none.
  std::optional<std::string> port_id();
  bool rfc3580_mode() const { return rfc3580_.load(); }
  const std::string& device_id() const { return opts_.device_id; }
  bool cfg_read_failed() const { return cfg_read_failed_.load(); }

  // Asks for a pass; requests during a pass merge into one more pass.
  void run_check_config_task();

  const PeriodicTask& task() const { return *task_; }
  const std::string& log_prefix() const { return prefix_; }

 private:
  RadiusConfigMonitor(RadiusConfigMonitorOptions opts, std::shared_ptr<RadiusServerConfig> config);
  asio::awaitable<void> check_task();
  asio::awaitable<void> pass();
  asio::awaitable<bool> startup_validation(const nlohmann::ordered_json& cfg);
  asio::awaitable<void> write_engine_logs(const nlohmann::ordered_json& cfg);
  std::shared_ptr<RadiusServerSessionManager> manager() const;
  TMongoAuth* database() const;
  RadiusConfigOrigin origin() const;
  void print(const std::string& line) const;

  RadiusConfigMonitorOptions opts_;
  const std::string version_;
  const std::string prefix_;
  LoopBound bound_;
  std::shared_ptr<RadiusServerConfig> config_;
  std::unique_ptr<PeriodicTask> task_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> valid_{false};
  std::atomic<bool> rfc3580_{false};
  std::atomic<bool> cfg_read_failed_{false};

  // Guards the first look-up of the port identity, the references dropped
  // by close and the copy of the server list.
  mutable std::mutex m_;
  std::weak_ptr<RadiusServerSessionManager> manager_;
  TMongoAuth* database_ = nullptr;
  std::string interface_;
  std::string eap_interface_;
  std::optional<std::string> port_id_;

  // The Manager loop only.
  bool check_event_ = false;
  bool check_task_ = false;
  std::unique_ptr<Timer> event_timer_;
  std::unique_ptr<Timer> initial_timer_;
};

}  // namespace kesta
