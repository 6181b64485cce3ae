#pragma once
// The RADIUS side as the "RADIUS" start function builds it: the running
// configuration, its configuration monitor and the session manager, bound
// to one another, and the manager's main task that starts the monitor and
// the first server sessions once the configuration is valid.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "kesta/radius/radius_config_monitor.h"
#include "kesta/radius/radius_session_manager.h"
#include "kesta/radius/radius_session_monitor.h"

namespace kesta {

// DEFAULT_WAIT_FOR_VALID_DELAY: the main task's poll of the monitor.
inline constexpr common::Clock::duration DEFAULT_WAIT_FOR_VALID_DELAY = std::chrono::milliseconds(500);

// Read once. Plain value type (pointers not owned; each outlives the side).
struct RadiusSideOptions {
  std::string device_id;
  nlohmann::ordered_json app_config;  // the init file with "JSON File"
  asio::io_context* loop = nullptr;   // the "Manager" loop
  asio::thread_pool* pool = nullptr;  // the database pool
  std::function<asio::io_context*()> server_loop;  // the next "Server" thread's loop
  TMongoAuth* database = nullptr;
  StatsSampleSink* statistics = nullptr;  // the statistics monitor; null: none yet
  RadiusCountsSink* counts = nullptr;     // its count writes; null: none yet
  asio::io_context* counts_loop = nullptr;
  std::FILE* out = nullptr;
  bool debug = false;
  // Tests: the endpoints and monitors; null: the real ones.
  RadiusConnector connector;
  MonitorFactory monitor_factory;
};

// Both halves stay alive as long as either is held: the manager holds the
// monitor's close, the monitor a weak reference to the manager.
struct RadiusSide {
  std::shared_ptr<RadiusServerSessionManager> manager;
  std::shared_ptr<RadiusConfigMonitor> monitor;
};

// Builds the three and binds them; nothing runs yet. Owner thread.
RadiusSide make_radius_side(RadiusSideOptions opts);

// The manager's main task, on its loop: starts the monitor, then every
// 0.5 s until the manager closes or the configuration is valid, and then
// creates a session for every configured server (once).
asio::awaitable<void> radius_manager_main_task(RadiusSide side);

}  // namespace kesta
