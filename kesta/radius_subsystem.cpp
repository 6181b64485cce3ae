/*
 * Fills the "RADIUS" slots of the subsystem tables and gives typed access to what they create. The
 * start function gathers options from the application and the seams, stores the resulting side in
 * app.server_manager and spawns its main task on the main loop. The shutdown function and the
 * retransmission lookup reach that side again through the same pointer, so both cope with it being
 * null.
 */
#include "kesta/radius_subsystem.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/daemon_logging.h"

namespace kesta {

using namespace common::daemon_log;

void set_radius_subsystem(SubsystemTables& tables, RadiusSubsystemSeams seams) {
  tables.set_start("RADIUS", [seams](Authenticator& app) -> asio::awaitable<bool> {
    if (!app.server_manager) {
      RadiusSideOptions o;
      o.device_id = app.device_id();
      o.app_config = app.app_config();
      o.loop = &app.event_loop();
      o.pool = &app.thread_pool();
      // Looks the thread up when called, not while the options are being filled in.
      o.server_loop = [&app] { return app.get_thread("Server"); };
      o.database = app.database();
      o.statistics = seams.statistics;
      o.counts = seams.counts;
      o.counts_loop = seams.counts_loop;
      o.out = app.options().out;
      o.debug = app.debug();
      app.server_manager = std::make_shared<RadiusSide>(make_radius_side(std::move(o)));
    }
    auto side = radius_side_of(app);
    // The completion handler's copy of side keeps the object alive until the task ends, since the
    // task is handed only *side. An exception from the task reaches the log, not the start's
    // result, which is already true by then.
    asio::co_spawn(app.event_loop(), radius_manager_main_task(*side), [side](std::exception_ptr e) {
      if (e) LOG_ERROR("{}: Exception occurred: {}", side->manager->log_prefix(), common::describe_exception(e).message);
    });
    co_return true;
  });
  tables.set_shutdown("RADIUS", [](Authenticator& app) -> asio::awaitable<std::vector<ShutdownThread>> {
    if (auto m = radius_manager_of(app)) {
      LOG_NOTICE("{}: Shutdown initiated", m->log_prefix());
      m->close();
    }
    co_return std::vector<ShutdownThread>{};
  });
}

std::shared_ptr<RadiusSide> radius_side_of(const Authenticator& app) {
  // The cast is unchecked: server_manager must hold a RadiusSide or be null.
  return std::static_pointer_cast<RadiusSide>(app.server_manager);
}

std::shared_ptr<RadiusServerSessionManager> radius_manager_of(const Authenticator& app) {
  auto side = radius_side_of(app);
  return side ? side->manager : nullptr;
}

RetransmitSettings radius_retransmit_settings(const Authenticator& app) {
  RetransmitSettings s;
  auto side = radius_side_of(app);
  if (!side || !side->monitor->valid_config()) return s;
  const RadiusValues v = side->monitor->current_config()->values();
  s.count = static_cast<uint32_t>(v.retransmit_num);
  s.timeout = std::chrono::seconds(v.retransmit_timeout);
  s.backoff = std::chrono::seconds(v.retransmit_backoff);
  return s;
}

}  // namespace kesta
