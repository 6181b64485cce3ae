#pragma once
// The "Statistics" entries of the start and shutdown tables: the statistics
// monitor on the main loop, and the seams through which the RADIUS and
// Client sides reach it. The tables are filled before the monitor exists,
// so those sides hold the seams, which pass each call on to the monitor the
// start made.

#include <asio/io_context.hpp>

#include <memory>
#include <mutex>

#include "kesta/authenticator.h"
#include "kesta/stats/statistics_monitor.h"

namespace kesta {

// attach: the main loop (the start). The rest: any thread, as each
// interface says; before attach, or with the monitor closed, nothing is
// counted or written.
class StatisticsSeams final : public PacketStatsMonitor, public StatsSampleSink, public RadiusCountsSink {
 public:
  void attach(asio::io_context& loop, std::shared_ptr<StatisticsMonitor> monitor);
  std::shared_ptr<StatisticsMonitor> monitor() const;

  // PacketStatsMonitor. Throws std::logic_error before attach.
  asio::io_context& event_loop() override;
  void increment_packets_counter_stats(const std::string& key, const std::string& protocol,
                                       const std::string& direction, const RelayDataFields& settings) override;
  // StatsSampleSink.
  void set_stats_sample_rate(const nlohmann::ordered_json& seconds) override;
  // RadiusCountsSink.
  void db_update_cntl_auth_state_counts(int position, const nlohmann::ordered_json& counters) override;

 private:
  mutable std::mutex m_;
  asio::io_context* loop_ = nullptr;
  // Weak: the application owns the monitor, and the tables holding these
  // seams may outlive its loop.
  std::weak_ptr<StatisticsMonitor> monitor_;
};

// Sets the "Statistics" start and shutdown functions and returns the seams
// for the "RADIUS" and "Client" entries. The start makes the monitor
// (app.statistics_monitor) unless one exists, hands it the listener's
// requests and starts it; it fails when the monitor cannot be made. The
// shutdown closes it. Owner thread, before the application is built.
std::shared_ptr<StatisticsSeams> set_statistics_subsystem(SubsystemTables& tables,
                                                          StatsSidecarFactory sidecar_factory = {});

// The monitor the start made; null before it.
std::shared_ptr<StatisticsMonitor> statistics_monitor_of(const Authenticator& app);

}  // namespace kesta
