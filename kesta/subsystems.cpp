// The standard tables and the subsystems this folder starts itself:
// CoreDump, Logging, Database, DBListener, and the Logging poll; the
// Statistics, RADIUS and Client entries come from their own files.

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <utility>

#include "common/mongo_log_source.h"
#include "kesta/authenticator.h"
#include "kesta/client_subsystem.h"
#include "kesta/core_dump.h"
#include "kesta/db/mongo_change_listener.h"
#include "kesta/proto/stats_sidecar.h"
#include "kesta/radius_subsystem.h"
#include "kesta/runtime/signals.h"
#include "kesta/stats_subsystem.h"

namespace kesta {

using json = nlohmann::ordered_json;
using namespace common::daemon_log;

namespace {

asio::awaitable<bool> start_core_dump(Authenticator& app) {
  if (SignalHandlers* s = app.options().signals)
    s->install_dump([&app] { write_core_dump(app); }, [&app] { print_thread_stacks(app.options().out); });
  co_return true;
}

asio::awaitable<bool> start_logging(Authenticator& app) {
  common::LoggingOptions lo;
  lo.print = app.options().out;
  lo.console = app.options().out;
  auto logging = std::make_unique<common::AuthenticatorLogging>(lo);
  auto it = app.app_config().find("Logging");
  logging->module_init(it != app.app_config().end() && it->is_object() ? *it : json::object());
  app.set_logging(std::move(logging));
  LOG_INFO("{}: Logging initialized", app.module());
  co_return true;
}

asio::awaitable<bool> start_database(Authenticator& app) {
  if (app.device_id().empty()) {
    LOG_ERROR("{}: Unable to determine controller device ID", app.module());
    co_return false;
  }
  LOG_INFO("{}: Starting database", app.module());
  common::mongo::TMongoOptions o;
  o.pool_size = 8;
  auto db = std::make_shared<TMongoAuth>(app.device_id(), o);
  // The start retries every 10 s on the pool; the exit flag ends it.
  ExitCallback stop = on_exit([db] { db->close(); });
  const json& config = app.app_config();
  auto connect = [db, &config] { return db->start(config); };  // named: see run_blocking
  const common::mongo::Connection* c = co_await run_blocking(app.thread_pool(), std::move(connect));
  if (!c) {
    LOG_ERROR("{}: Database startup failed", app.module());
    co_return false;
  }
  app.set_database(db);
  LOG_INFO("{}: Database started", app.module());
  co_return true;
}

// Runs after Database: the listener follows the started database. Its
// requests go through the main loop to whatever handler the statistics
// monitor has set by then.
asio::awaitable<bool> start_db_listener(Authenticator& app) {
  if (!app.database()) {
    LOG_ERROR("{}: Database Listener: no database", app.module());
    co_return false;
  }
  MongoChangeListenerOptions o;
  o.module = app.module();
  o.logger = module_logger();
  auto listener = std::make_shared<MongoChangeListener>(
      *app.database(), app.event_loop().get_executor(),
      [sink = app.stats_requests()](json request) { sink->deliver(std::move(request)); }, o);
  const bool ok = listener->startup();
  app.db_listener = std::move(listener);
  co_return ok;
}

// Detaches the listener and only asks it to stop: the sequence joins its
// thread for the rest of the budget, while the other shutdowns run.
asio::awaitable<std::vector<ShutdownThread>> shutdown_db_listener(Authenticator& app) {
  auto listener = std::static_pointer_cast<MongoChangeListener>(std::exchange(app.db_listener, nullptr));
  if (!listener) co_return std::vector<ShutdownThread>{};
  listener->stop();
  // Held by the join: should the thread outlast the budget, dropping this
  // joins it there, before the database is closed.
  co_return std::vector<ShutdownThread>{
      {"MongoChangeListener", [listener](common::Clock::duration d) { return listener->join_for(d); }}};
}

}  // namespace

SubsystemTables SubsystemTables::standard() {
  SubsystemTables t({"CoreDump", "Logging", "Database", "Statistics", "RADIUS", "Client", "DBListener"}, {"Logging"},
                    {"RADIUS", "Client", "Statistics", "DBListener"});
  t.set_start("CoreDump", start_core_dump);
  t.set_start("Logging", start_logging);
  t.set_start("Database", start_database);
  t.set_start("DBListener", start_db_listener);
  std::shared_ptr<StatisticsSeams> stats = set_statistics_subsystem(t, make_stats_sidecar);
  RadiusSubsystemSeams radius;
  radius.statistics = stats.get();
  radius.counts = stats.get();
  set_radius_subsystem(t, radius);
  ClientSubsystemSeams client;
  client.statistics = stats.get();
  client.radius_of = [](const Authenticator& app) -> RadiusProxySource* { return radius_manager_of(app).get(); };
  client.retransmit_of = radius_retransmit_settings;
  set_client_subsystem(t, std::move(client));
  t.set_shutdown("DBListener", shutdown_db_listener);
  t.set_poll("Logging", [](Authenticator& app) -> asio::awaitable<bool> {
    if (app.database() && app.logging() && app.database()->authenticated()) {
      common::mongo::MongoLogConfigSource source(*app.database(), app.device_id());
      auto section = co_await run_blocking(app.thread_pool(), [&source] { return source.logging_section(); });
      if (section) app.logging()->log_config(*section);
    }
    co_return true;
  });
  return t;
}

}  // namespace kesta
