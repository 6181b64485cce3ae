/*
 * Registers the coroutines that start and shut down the client session manager. The start fills
 * the manager's options from the application and the seams, starts the manager and stores it on
 * the application. The shutdown and client_manager_of find it there. The callbacks hold the
 * application by reference, so it must outlive them.
 */
#include "kesta/client_subsystem.h"

#include "common/daemon_logging.h"

namespace kesta {

void set_client_subsystem(SubsystemTables& tables, ClientSubsystemSeams seams) {
  tables.set_start("Client", [seams](Authenticator& app) -> asio::awaitable<bool> {
    ClientManagerOptions o;
    o.log_prefix = app.module() + ": Client Manager";
    o.controller_id = app.device_id();
    o.interface = app.client_interface();
    o.manager_loop = &app.event_loop();
    o.client_loop = [&app] { return app.get_thread("Client"); };
    o.radius = seams.radius ? seams.radius : (seams.radius_of ? seams.radius_of(app) : nullptr);
    o.statistics_monitor = seams.statistics;
    o.retransmit_settings = seams.retransmit;
    // The callback is copied into the lambda, so it stays valid after this start has returned.
    if (!o.retransmit_settings && seams.retransmit_of)
      o.retransmit_settings = [&app, of = seams.retransmit_of] { return of(app); };
    o.debug = app.debug();
    o.timed = app.timed();
    // The veth end is how subscribers reach us: without it the daemon
    // cannot serve, and the supervisor is to start it again.
    o.on_interface_down = [&app] { app.close_with_failure(); };
    auto manager = ClientSessionManager::create(std::move(o));
    manager->startup();
    app.client_manager = manager;
    co_return true;
  });
  tables.set_shutdown("Client", [](Authenticator& app) -> asio::awaitable<std::vector<ShutdownThread>> {
    // Null when the start never ran; there is nothing to release then.
    if (auto m = client_manager_of(app)) m->shutdown();
    co_return std::vector<ShutdownThread>{};
  });
}

std::shared_ptr<ClientSessionManager> client_manager_of(const Authenticator& app) {
  // The cast is unchecked: app.client_manager must hold a ClientSessionManager or nothing.
  return std::static_pointer_cast<ClientSessionManager>(app.client_manager);
}

}  // namespace kesta
