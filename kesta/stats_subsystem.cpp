/*
 * Connects the statistics monitor to the daemon through its start and shutdown tables. The start
 * creates the monitor on the application's loop, attaches it to a shared forwarding object,
 * registers the request handler and only then starts it. Packet counts, sample rates and RADIUS
 * state counts come in through that object, which looks the monitor up on each call and drops the
 * call when there is none. The application owns the monitor, while the forwarding object keeps
 * only a weak reference.
 */
#include "kesta/stats_subsystem.h"

#include <asio/co_spawn.hpp>

#include <stdexcept>

#include "common/daemon_logging.h"
#include "kesta/client_subsystem.h"
#include "kesta/runtime/exception_text.h"

namespace kesta {

using json = nlohmann::ordered_json;
using namespace common::daemon_log;

void StatisticsSeams::attach(asio::io_context& loop, std::shared_ptr<StatisticsMonitor> monitor) {
  std::lock_guard lk(m_);
  loop_ = &loop;
  monitor_ = std::move(monitor);
}

// The pointer returned keeps the monitor alive for the caller's whole call, so the forwarding
// methods run it without holding the mutex.
std::shared_ptr<StatisticsMonitor> StatisticsSeams::monitor() const {
  std::lock_guard lk(m_);
  return monitor_.lock();
}

asio::io_context& StatisticsSeams::event_loop() {
  std::lock_guard lk(m_);
  if (!loop_) throw std::logic_error("statistics monitor not started");
  return *loop_;
}

void StatisticsSeams::increment_packets_counter_stats(const std::string& key, const std::string& protocol,
                                                      const std::string& direction, const RelayDataFields& settings) {
  if (auto m = monitor()) m->increment_packets_counter_stats(key, protocol, direction, settings);
}

void StatisticsSeams::set_stats_sample_rate(const json& seconds) {
  if (auto m = monitor()) m->set_stats_sample_rate(seconds);
}

void StatisticsSeams::db_update_cntl_auth_state_counts(int position, const json& counters) {
  if (auto m = monitor()) m->db_update_cntl_auth_state_counts(position, counters);
}

std::shared_ptr<StatisticsSeams> set_statistics_subsystem(SubsystemTables& tables, StatsSidecarFactory sidecar_factory) {
  auto seams = std::make_shared<StatisticsSeams>();  // shared by the table's functions, which the application holds
  tables.set_start("Statistics", [seams, sidecar_factory](Authenticator& app) -> asio::awaitable<bool> {
    if (!app.statistics_monitor) {
      StatisticsMonitorOptions o;
      o.device_id = app.device_id();
      o.app_config = app.app_config();
      o.loop = &app.event_loop();
      o.pool = &app.thread_pool();
      o.database = app.database();
      // No value means there is no client manager to ask, which differs from false, a manager that
      // has no client for the address.
      o.client_session_exists = [&app](const std::string& mac) -> std::optional<bool> {
        auto manager = client_manager_of(app);
        if (!manager) return std::nullopt;
        return manager->get_client(mac, false) != nullptr;
      };
      o.sidecar_factory = sidecar_factory;
      try {
        app.statistics_monitor = StatisticsMonitor::create(std::move(o));
      } catch (const std::exception& e) {
        LOG_ERROR("{}: Statistics: {}", app.module(), e.what());
        co_return false;
      }
    }
    auto monitor = statistics_monitor_of(app);
    seams->attach(app.event_loop(), monitor);
    // The handler shares ownership of the monitor. The completion copies the log prefix, so
    // reporting an exception does not need the monitor.
    app.set_stats_request_handler(app.event_loop().get_executor(), [monitor](json request) {
      asio::co_spawn(monitor->event_loop(), monitor->write_current_stats(std::move(request)),
                     [prefix = monitor->log_prefix()](std::exception_ptr e) {
                       if (e) LOG_ERROR("{}: Exception occurred: {}", prefix, exception_text(e));
                     });
    });
    monitor->start();
    co_return true;
  });
  tables.set_shutdown("Statistics", [](Authenticator& app) -> asio::awaitable<std::vector<ShutdownThread>> {
    if (auto m = statistics_monitor_of(app)) m->close();
    co_return std::vector<ShutdownThread>{};
  });
  return seams;
}

// The cast is unchecked, so nothing but a StatisticsMonitor may be stored in the application's
// field.
std::shared_ptr<StatisticsMonitor> statistics_monitor_of(const Authenticator& app) {
  return std::static_pointer_cast<StatisticsMonitor>(app.statistics_monitor);
}

}  // namespace kesta
