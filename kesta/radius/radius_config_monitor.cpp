/*
 * Keeps the running RADIUS configuration in step with the controller's database. The periodic task
 * only raises a flag; a single check task on the loop consumes it and runs one pass at a time,
 * each beginning with a database read on the pool. Passes run start-up validation until it
 * succeeds once, and from then on they refresh the logging keys and apply the "RADIUS" section
 * through the session manager. Flags and timers belong to the loop, while the manager and database
 * references sit under a mutex, since close() may drop them from another thread. Because close()
 * can come during a wait, closed() is tested again before the manager is used.
 */
#include "kesta/radius/radius_config_monitor.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/version.hpp>
#include <bson/bson.h>
#include <fmt/format.h>
#include <mongoc/mongoc.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/daemon_logging.h"
#include "common/net/mac_address.h"
#include "common/time_text.h"
#include "common/version.h"
#include "kesta/db/tmongo_auth.h"
#include "kesta/radius/radius_config_update.h"
#include "kesta/radius/radius_server_selection.h"
#include "kesta/radius/radius_session_manager.h"

namespace kesta {

using json = nlohmann::ordered_json;
using namespace common::daemon_log;

namespace {

constexpr const char* kCmEngineState = "CNTL-ENGINE-STATE";

// Returns a shared null for a missing key or a non-object, so look-ups can be nested without
// checks between them. The result refers into `doc`, which must outlive it.
const json& cm_member(const json& doc, const char* key) {
  static const json kNull;
  if (!doc.is_object()) return kNull;
  const auto it = doc.find(key);
  return it == doc.end() ? kNull : *it;
}

// The fallback also covers a value of another type, such as a number. An empty string counts as
// present and is returned as it is.
std::string cm_text(const json& doc, const char* key, const std::string& fallback = {}) {
  const json& v = cm_member(doc, key);
  return v.is_string() ? v.get<std::string>() : fallback;
}

// Uses the exception's type when it carries no message, and at most 30 stack frames, which bounds
// the length of the log entry.
std::string cm_error_text(std::exception_ptr e) {
  const common::EscapedException x = common::describe_exception(e);
  std::string stack;
  for (size_t i = 0; i < x.frames.size() && i < 30; ++i) stack += (i ? "\n" : "") + x.frames[i];
  return fmt::format("{}: {}", x.message.empty() ? x.type : x.message, stack);
}

std::string cm_now_text() { return common::utc_now_text(common::default_clock(), common::Fraction::IfNonZero); }

// The "Logging"."Auth" keys of an engine-state write: the handlers' levels
// as "CNTL-CFG" has them, null where it has none.
void set_log_keys(json& set, const json& cfg) {
  const json& auth = cm_member(cm_member(cfg, "Logging"), "Auth");
  // The dotted names are paths to "$set", so other keys below "Logging" stay. A handler without a
  // level is written as null rather than left out, which overwrites a level stored earlier.
  set["Logging.Auth.MongoDB"] = DEFAULT_MONGO_LOG_LEVEL;
  for (const char* h : {"Console", "File", "Syslog"}) set[std::string("Logging.Auth.") + h] = cm_member(auth, h);
}

struct EngineKeys {
  std::string version;
  bool cfg_read_failed = false;
  std::string interface;
  std::string eap_interface;
};

// The start-up write of every key. Needs the document, which the relay
// writes at each of its starts. The database pool.
bool db_init_cntl_engine_state(TMongoAuth& db, const json& cfg, const EngineKeys& k) {
  const std::string& id = db.controller_id();
  // Without a "CNTL-CFG" document validation ends here, before the engine state is even read.
  if (!cfg.is_object() || cfg.empty()) {
    LOG_DEBUG("db_init_cntl_engine_state called with an invalid controller configuration");
    return false;
  }
  const EngineStateRead read = db.db_find_cntl_engine_state();
  if (!read.collection) return false;
  if (read.doc.is_null()) {
    LOG_WARN("db_init_cntl_engine_state - Collection CNTL-ENGINE-STATE not found for controller: {}", id);
    return false;
  }
  const std::string now = cm_now_text();
  // Only the named paths are set: the relay keeps its own keys in the same document, and replacing
  // it whole would lose them.
  json set;
  set["Auth.Version"] = k.version;
  set["Auth.Start Time"] = now;
  set["Auth.CFG Read Failed"] = k.cfg_read_failed;
  set["Auth.Interface"] = k.interface;
  set["Auth.UMT Interface"] = k.eap_interface;
  set_log_keys(set, cfg);
  set["Time"] = now;
  if (!db.update(kCmEngineState, json{{"_id", id}}, json{{"$set", std::move(set)}})) {
    LOG_WARN("db_init_cntl_engine_state - MongoDB failure updating CNTL-ENGINE-STATE Auth failed for controller: {}", id);
    return false;
  }
  return true;
}

// The per-pass write of the logging keys and "Time". The database pool.
bool db_update_cntl_engine_state_auth_logs(TMongoAuth& db, const json& cfg) {
  const std::string& id = db.controller_id();
  const EngineStateRead read = db.db_find_cntl_engine_state();
  if (!read.collection) return false;
  if (read.doc.is_null()) {
    LOG_WARN("db_update_cntl_engine_state_auth_logs - Collection CNTL-ENGINE-STATE not found for controller: {}", id);
    return false;
  }
  json set;
  set_log_keys(set, cfg);
  set["Time"] = cm_now_text();
  if (!db.update(kCmEngineState, json{{"_id", id}}, json{{"$set", std::move(set)}})) {
    LOG_WARN("db_update_cntl_engine_state_auth_logs - MongoDB failure updating CNTL-ENGINE-STATE for controller: {}",
             id);
    return false;
  }
  return true;
}

std::string installed_packages() {
  // ASIO_VERSION packs major * 100000 + minor * 100 + patch, so 103002 prints as 1.30.2.
  // FMT_VERSION packs major * 10000 + minor * 100 + patch, so 100201 prints as 10.2.1.
  return fmt::format("libmongoc {}, libbson {}, {}, asio {}.{}.{}, fmt {}.{}.{}, nlohmann_json {}.{}.{}",
                     mongoc_get_version(), bson_get_version(), OpenSSL_version(OPENSSL_VERSION),
                     ASIO_VERSION / 100000, ASIO_VERSION / 100 % 1000, ASIO_VERSION % 100, FMT_VERSION / 10000,
                     FMT_VERSION / 100 % 100, FMT_VERSION % 100, NLOHMANN_JSON_VERSION_MAJOR,
                     NLOHMANN_JSON_VERSION_MINOR, NLOHMANN_JSON_VERSION_PATCH);
}

std::string eap_interface_of(const json& app_config) {
  // "vethX" gives "vethXeap"; without a configured name the result is "orvikvirteap".
  return cm_text(cm_member(app_config, "CNTL"), "UMT interface", "orvikvirt") + "eap";
}

}  // namespace

// The constructor is private, which rules out make_shared. Shared ownership is required, because
// the check task and the handlers call shared_from_this() or weak_from_this().
std::shared_ptr<RadiusConfigMonitor> RadiusConfigMonitor::create(RadiusConfigMonitorOptions opts,
                                                                 std::shared_ptr<RadiusServerConfig> config) {
  return std::shared_ptr<RadiusConfigMonitor>(new RadiusConfigMonitor(std::move(opts), std::move(config)));
}

// Members are initialised in the order the class declares them, with opts_ first, so the later
// ones must read opts_ and not the moved-from parameter. The loop is dereferenced here and must
// not be null. Both interface names are set already at this point, so port_id() has a name to look
// up before validation has run.
RadiusConfigMonitor::RadiusConfigMonitor(RadiusConfigMonitorOptions opts, std::shared_ptr<RadiusServerConfig> config)
    : opts_(std::move(opts)),
      version_(opts_.version.empty() ? std::string(common::VERSION) : opts_.version),
      prefix_(fmt::format("Authenticator {}: RadiusConfigMonitor: ", opts_.device_id)),
      bound_("RadiusConfigMonitor", *opts_.loop, opts_.debug),
      config_(config ? std::move(config) : std::make_shared<RadiusServerConfig>()),
      database_(opts_.database),
      interface_(cm_text(opts_.app_config, "interface")),
      eap_interface_(eap_interface_of(opts_.app_config)) {
  event_timer_ = std::make_unique<Timer>(opts_.loop->get_executor());
  initial_timer_ = std::make_unique<Timer>(opts_.loop->get_executor());
  // The periodic run only raises the event: the passes run in the check
  // task, so a pass never overlaps another however long it takes.
  auto run = [this]() -> asio::awaitable<void> {
    run_check_config_task();
    co_return;
  };
  // With a delay of 10 s and a skew of 0.05, a period lasts between 9.5 and 10.5 s.
  task_ = std::make_unique<PeriodicTask>(run, DEFAULT_MONITOR_CONFIG_LOOP_DELAY, *opts_.loop, "RadiusConfigMonitor",
                                         DEFAULT_MONITOR_LOOP_SKEW, true, opts_.debug);
}

RadiusConfigMonitor::~RadiusConfigMonitor() {
  // Does nothing if close() already ran. Otherwise the weak pointer it posts is already expired,
  // so the posted handler finds no monitor and the timers simply go with the object.
  close();
  // The last reference may be the check task's, on the task's own loop.
  PeriodicTask::retire(std::move(task_));
}

void RadiusConfigMonitor::attach(std::weak_ptr<RadiusServerSessionManager> manager) {
  std::lock_guard lk(m_);
  manager_ = std::move(manager);
}

void RadiusConfigMonitor::start() {
  if (closed()) return;
  task_->start();
}

void RadiusConfigMonitor::close() {
  // The exchange lets one caller through, so concurrent or repeated calls do the work once.
  if (closed_.exchange(true)) return;
  task_->close();
  {
    std::lock_guard lk(m_);
    manager_.reset();
    database_ = nullptr;
  }
  // The timers belong to the loop; the check task sees closed() on waking.
  asio::post(*opts_.loop, [weak = weak_from_this()] {
    // The post does not keep the monitor alive; if it is gone by now, there is no timer left to
    // cancel.
    if (auto self = weak.lock()) {
      self->event_timer_->cancel();
      self->initial_timer_->cancel();
    }
  });
}

std::shared_ptr<RadiusServerSessionManager> RadiusConfigMonitor::manager() const {
  std::lock_guard lk(m_);
  return manager_.lock();
}

TMongoAuth* RadiusConfigMonitor::database() const {
  std::lock_guard lk(m_);
  return database_;
}

json RadiusConfigMonitor::server_list() const {
  // The monitor's mutex comes first and the configuration's lock second, as in
  // startup_validation(). Taking them the other way round elsewhere could deadlock.
  std::lock_guard lk(m_);
  std::lock_guard cl(config_->lock());
  return config_->server_list();
}

std::optional<std::string> RadiusConfigMonitor::port_id() {
  std::lock_guard lk(m_);
  if (port_id_) return port_id_;
  // Cleared so that the message below cannot report an error left by an earlier call. Only a found
  // address is kept; a failure is looked up again on the next call.
  errno = 0;
  if (auto mac = common::net::interface_mac(eap_interface_)) {
    port_id_ = mac->text();
    return port_id_;
  }
  LOG_INFO("{}Failed to get PORT ID: {}: {}", prefix_, eap_interface_, errno ? std::strerror(errno) : "no MAC address");
  return std::nullopt;
}

RadiusConfigOrigin RadiusConfigMonitor::origin() const {
  // The mutex is not recursive, so callers must not hold it. startup_validation() therefore closes
  // its locked block before it asks for the origin.
  std::lock_guard lk(m_);
  return RadiusConfigOrigin{opts_.device_id, version_, interface_, eap_interface_, cfg_read_failed_.load()};
}

void RadiusConfigMonitor::print(const std::string& line) const {
  std::FILE* f = opts_.out ? opts_.out : stdout;
  std::fprintf(f, "%s\n", line.c_str());
  std::fflush(f);
}

void RadiusConfigMonitor::run_check_config_task() {
  bound_.check_loop();
  if (closed()) return;
  // Set before the check for a running task. A task in the middle of a pass finds the flag when it
  // returns to its loop, however many requests came meanwhile, and makes one more pass.
  check_event_ = true;
  if (check_task_) {
    // Wakes the task if it is waiting. During a pass no wait is pending and the flag alone carries
    // the request.
    event_timer_->cancel();
    return;
  }
  check_task_ = true;
  // The handler holds the monitor until the task has ended, also when it ended by an exception.
  // Clearing check_task_ is what lets the next request start a new task.
  asio::co_spawn(*opts_.loop, check_task(), [self = shared_from_this()](std::exception_ptr e) {
    self->check_task_ = false;
    if (e) LOG_ERROR("{}Periodic config task failed due to an exception: {}", self->prefix_, cm_error_text(e));
  });
}

asio::awaitable<void> RadiusConfigMonitor::check_task() {
  auto self = shared_from_this();
  while (!closed()) {
    while (!check_event_ && !closed()) {
      try {
        // Expiry and cancellation are treated alike: the error code is ignored and the loop
        // condition looks at the flag and closed() again.
        event_timer_->expires_after(kCheckEventWaitStep);
        std::error_code ec;
        co_await event_timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      } catch (...) {
        LOG_INFO("{}Exception occurred: {}", prefix_, cm_error_text(std::current_exception()));
      }
    }
    if (closed()) break;
    // Cleared before the pass, not after it, or a request arriving during the pass would be lost.
    check_event_ = false;
    co_await pass();
  }
  LOG_INFO("{}Shutdown requested", prefix_);
}

asio::awaitable<void> RadiusConfigMonitor::pass() {
  TMongoAuth* db = database();
  CntlConfAndState read;
  if (db && opts_.pool) {
    auto get = [db] { return db->db_get_cntl_logger_conf_and_state(); };
    read = co_await run_blocking(*opts_.pool, std::move(get));
  }
  if (closed()) co_return;
  // valid_ is never reset, so a failed validation is repeated by each later pass and a successful
  // one is not run again.
  if (!valid_.load()) {
    const bool ok = co_await startup_validation(read.cfg);
    if (!ok || closed()) co_return;
    co_await write_engine_logs(read.cfg);
    LOG_NOTICE("{}Configuration is valid", prefix_);
    valid_ = true;
    // A first pass soon after, without waiting a whole period.
    initial_timer_->expires_after(INITIAL_DELAY);
    // Validation itself does not apply the section against the manager; this follow-up pass does.
    // The weak pointer keeps the timer from extending the monitor's life, and a cancelled wait
    // arrives with an error and asks for nothing.
    initial_timer_->async_wait([weak = weak_from_this()](std::error_code ec) {
      auto self = weak.lock();
      if (!ec && self && !self->closed()) self->run_check_config_task();
    });
    co_return;
  }
  // Ends the whole check task, not just this pass. The completion handler logs it, the running
  // configuration stays as it was, and the next periodic run starts another task.
  if (!read.cfg.is_object()) throw std::runtime_error("CNTL-CFG could not be read");
  co_await write_engine_logs(read.cfg);
  if (opts_.statistics) opts_.statistics->set_stats_sample_rate(cm_member(cm_member(read.cfg, "CNTL"), "Statistic Sample"));
  const json& radius = cm_member(read.cfg, "RADIUS");
  // A configuration without the section leaves the running servers unchanged.
  if (radius.is_null()) co_return;
  LOG_INFO("{}Checking RADIUS configuration", prefix_);
  auto m = manager();
  if (!m || closed()) co_return;
  apply_radius_section(*m, *config_, origin(), radius);
}

asio::awaitable<void> RadiusConfigMonitor::write_engine_logs(const json& cfg) {
  TMongoAuth* db = database();
  if (!db || !opts_.pool) co_return;
  // The lambda runs on a pool thread and takes its own copy of the configuration. Its result is
  // dropped, so a failed write does not stop the pass.
  auto write = [db, cfg] { return db_update_cntl_engine_state_auth_logs(*db, cfg); };
  co_await run_blocking(*opts_.pool, std::move(write));
}

// Returns false at the first step that fails, and the next pass begins again from the top. The
// running configuration is not touched before the merge near the end, so the steps ahead of it can
// fail without changing the servers.
asio::awaitable<bool> RadiusConfigMonitor::startup_validation(const json& cfg) {
  TMongoAuth* db = database();
  if (!db || !opts_.pool) {
    LOG_NOTICE("{}Database not currently available", prefix_);
    co_return false;
  }
  print(fmt::format("Authenticator version {}", version_));
  LOG_NOTICE("{}Authenticator version {}", prefix_, version_);
  LOG_INFO("{}Installed packages: {}", prefix_, installed_packages());

  const json& init = opts_.app_config;
  if (cm_member(init, "interface").is_null()) {
    const std::string name = cm_text(init, "JSON File", "PON Controller init");
    print(fmt::format("Interface is not configured in file: {}", name));
    LOG_ERROR("{}Interface is not configured in file: {}", prefix_, name);
    // Reported and stored, but not a reason to fail: validation goes on without the interface
    // name.
    cfg_read_failed_ = true;
  } else {
    cfg_read_failed_ = false;
  }
  {
    std::lock_guard lk(m_);
    interface_ = cm_text(init, "interface");
    eap_interface_ = eap_interface_of(init);
  }
  const json& rfc = cm_member(cm_member(init, "CTRL"), "RFC3580 Mode");
  // Only a JSON true switches the mode on; a missing key, a string or a number leaves it off.
  rfc3580_ = rfc.is_boolean() && rfc.get<bool>();
  const json& pb = cm_member(cm_member(init, "Protobuf"), "enable");
  if (opts_.set_protobuf_enabled) opts_.set_protobuf_enabled(pb.is_boolean() && pb.get<bool>());

  // Taken after the names and the flag above are set, so the engine state and the new
  // configuration are built from the same values.
  const RadiusConfigOrigin from = origin();
  const EngineKeys keys{version_, from.cfg_read_failed, from.interface, from.eap_interface};
  auto init_engine = [db, cfg, keys] { return db_init_cntl_engine_state(*db, cfg, keys); };
  const bool engine = co_await run_blocking(*opts_.pool, std::move(init_engine));
  if (!engine || closed()) {
    LOG_NOTICE("{}Failed to get initial CNTL-ENGINE-STATE or shutdown signaled", prefix_);
    co_return false;
  }

  auto find_radius = [db] { return db->db_find_radius_conf(); };
  const json section = co_await run_blocking(*opts_.pool, std::move(find_radius));
  if (section.is_null()) LOG_WARN("{}Radius configuration not found for controller {}", prefix_, opts_.device_id);
  std::unique_ptr<RadiusServerConfig> fresh;
  if (!section.is_null()) fresh = std::make_unique<RadiusServerConfig>(from, section);
  if (!fresh || !fresh->valid()) {
    LOG_ERROR("{}MongoDB RADIUS configuration could not be retrieved from CTRL-CFG", prefix_);
    co_return false;
  }

  auto find_state = [db] { return db->db_find_auth_state(); };
  const json stored = co_await run_blocking(*opts_.pool, std::move(find_state));
  // The stored document knows three positions only.
  json previous = json::array();
  const json& servers = cm_member(stored, "Servers");
  if (servers.is_array())
    for (size_t i = 0; i < servers.size() && i < static_cast<size_t>(kMaxRadiusServers); ++i)
      previous.push_back(servers[i]);
  {
    std::lock_guard lk(fresh->lock());
    carry_over_server_state(fresh->server_ref_list(), previous, cm_now_text());
  }
  // The stored index belongs to the order of the old list. It is cleared before the merge, and the
  // first applied section chooses the active server.
  fresh->set_active_index(std::nullopt);

  auto m = manager();
  if (!m || closed()) co_return false;
  json list;
  {
    std::lock_guard lk(m_);
    // Without a manager the values are only taken over: nothing to reconcile yet.
    config_->merge_config(nullptr, *fresh);
    std::lock_guard cl(config_->lock());
    // A copy, so that the sessions below are created with both locks released.
    list = config_->server_list();
  }
  for (const auto& e : list) m->create_new_session(e);
  const bool written = config_->db_update_cntl_auth_state(m.get(), true);
  co_return written && !closed();
}

}  // namespace kesta
