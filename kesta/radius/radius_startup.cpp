/*
 * Wires a configuration monitor and a session manager to one shared RadiusServerConfig, then waits
 * for a valid configuration to create the first sessions. The manager reaches the monitor through
 * callbacks given in its options, while the monitor's protobuf switch and the session monitors
 * reach the manager through a weak reference that is filled after both exist. The coroutine starts
 * the monitor before its first look at the configuration, so it needs a side that is fully built.
 */
#include "kesta/radius/radius_startup.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/daemon_logging.h"
#include "kesta/runtime/kesta_time.h"

namespace kesta {

using json = nlohmann::ordered_json;
using namespace common::daemon_log;

namespace {

// A missing key and a non-object both give a reference to one static null, so lookups can be
// nested without checks between them. Otherwise the reference points into doc and must not outlive
// it.
const json& rs_member(const json& doc, const char* key) {
  static const json kNull;
  if (!doc.is_object()) return kNull;
  const auto it = doc.find(key);
  return it == doc.end() ? kNull : *it;
}

// Falls back to the exception's type name when the message is empty, and cuts the stack at 30
// frames to bound the log entry.
std::string rs_error_text(std::exception_ptr e) {
  const common::EscapedException x = common::describe_exception(e);
  std::string stack;
  for (size_t i = 0; i < x.frames.size() && i < 30; ++i) stack += (i ? "\n" : "") + x.frames[i];
  return fmt::format("{}: {}", x.message.empty() ? x.type : x.message, stack);
}

}  // namespace

RadiusSide make_radius_side(RadiusSideOptions opts) {
  auto config = std::make_shared<RadiusServerConfig>();
  // Filled once the manager exists: its sessions' monitors need it.
  auto manager_ref = std::make_shared<std::weak_ptr<RadiusServerSessionManager>>();
  RadiusConfigMonitorOptions mo;
  mo.set_protobuf_enabled = [manager_ref](bool on) {
    if (auto m = manager_ref->lock()) m->set_protobuf_enabled(on);
  };
  mo.device_id = opts.device_id;
  mo.app_config = opts.app_config;
  mo.loop = opts.loop;
  mo.pool = opts.pool;
  mo.database = opts.database;
  mo.statistics = opts.statistics;
  mo.out = opts.out;
  mo.debug = opts.debug;
  auto monitor = RadiusConfigMonitor::create(std::move(mo), config);

  RadiusSessionManagerOptions ro;
  ro.app_config = opts.app_config;
  ro.device_id = opts.device_id;
  ro.loop = opts.loop;
  ro.pool = opts.pool;
  ro.server_loop = opts.server_loop;
  ro.database = opts.database;
  ro.config = config;
  if (const json& ns = rs_member(opts.app_config, "interface_namespace"); ns.is_string())
    ro.interface_namespace = ns.get<std::string>();
  const json& rfc = rs_member(rs_member(opts.app_config, "CTRL"), "RFC3580 Mode");
  // The type test comes first because get on a value that is not a boolean would throw; such a
  // value leaves the mode off.
  ro.rfc3580 = rfc.is_boolean() && rfc.get<bool>();
  std::weak_ptr<RadiusConfigMonitor> weak_monitor = monitor;
  ro.run_check_config_task = [weak_monitor] {
    if (auto m = weak_monitor.lock()) m->run_check_config_task();
  };
  // This strong capture keeps the monitor alive while the manager holds the callback;
  // run_check_config_task above locks a weak one and does nothing once it is gone.
  ro.close_config_monitor = [monitor] { monitor->close(); };
  if (opts.monitor_factory) {
    ro.monitor_factory = opts.monitor_factory;
  } else {
    ro.monitor_factory = [manager_ref, weak_monitor, counts = opts.counts,
                          counts_loop = opts.counts_loop](RadiusServerSession& s) -> std::unique_ptr<RadiusSessionMonitor> {
      auto manager = manager_ref->lock();
      if (!manager) return nullptr;
      RadiusSessionMonitorOptions so;
      so.context = manager.get();
      so.port_id = [weak_monitor]() -> std::optional<std::string> {
        auto m = weak_monitor.lock();
        return m ? m->port_id() : std::nullopt;
      };
      so.counts = counts;
      so.counts_loop = counts_loop;
      return std::make_unique<PeriodicSessionMonitor>(s, std::move(so));
    };
  }
  ro.connector = opts.connector;
  ro.debug = opts.debug;
  auto manager = RadiusServerSessionManager::create(std::move(ro));
  *manager_ref = manager;
  monitor->attach(manager);
  return RadiusSide{std::move(manager), std::move(monitor)};
}

// Taking side by value keeps both halves alive in the coroutine frame across the waits.
asio::awaitable<void> radius_manager_main_task(RadiusSide side) {
  auto& manager = *side.manager;
  side.monitor->start();
  Timer wait(manager.event_loop().get_executor());
  while (true) {
    // Tested before the configuration, so a close during the wait ends the task without creating
    // sessions.
    if (manager.closed()) {
      LOG_NOTICE("{}: Shutdown signalled", manager.log_prefix());
      co_return;
    }
    if (side.monitor->valid_config()) {
      const json list = side.monitor->server_list();
      LOG_INFO("{}: Valid configuration detected, starting up {} initial server session(s)", manager.log_prefix(),
               list.size());
      for (const auto& e : list) manager.create_new_session(e);
      co_return;
    }
    try {
      wait.expires_after(DEFAULT_WAIT_FOR_VALID_DELAY);
      std::error_code ec;
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
      LOG_ERROR("{}: Exception occurred: {}", manager.log_prefix(), rs_error_text(std::current_exception()));
    }
  }
}

}  // namespace kesta
