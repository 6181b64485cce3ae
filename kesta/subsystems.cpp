// The standard tables and the subsystems this folder starts itself:
// CoreDump, Logging, Database, and the Logging poll.

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/mongo_log_source.h"
#include "kesta/authenticator.h"
#include "kesta/core_dump.h"
#include "kesta/runtime/signals.h"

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

}  // namespace

SubsystemTables SubsystemTables::standard() {
  SubsystemTables t({"CoreDump", "Logging", "Database", "Statistics", "RADIUS", "Client", "DBListener"}, {"Logging"},
                    {"RADIUS", "Client", "Statistics", "DBListener"});
  t.set_start("CoreDump", start_core_dump);
  t.set_start("Logging", start_logging);
  t.set_start("Database", start_database);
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
