/*
 * Runs the daemon from worker start to orderly exit as one coroutine on the main event loop. run()
 * starts the workers, then the subsystems in table order, and then stays in main_loop(), which
 * repeats rounds of polls and a pause until closed_ is set or a poll throws. Callbacks record
 * their outcome in shared state and then call wake(), which ends the timer wait the main task
 * sleeps on; state must be set before the wake. After a close, the shutdown functions run against
 * one common deadline, and workers, pool and database are stopped after them.
 */
#include "kesta/authenticator.h"

#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>

#include "common/mongo_uri.h"
#include "common/net/mac_address.h"
#include "common/secret_keys.h"
#include "common/version.h"
#include "kesta/runtime/signals.h"

namespace kesta {

using json = nlohmann::ordered_json;
using namespace common::daemon_log;
using D = common::Clock::duration;

namespace {

// Flushes after the line, so it shows at once even when the output is a file or pipe that stdio
// buffers.
void auth_print(std::FILE* out, const std::string& line) {
  std::FILE* f = out ? out : stdout;
  std::fprintf(f, "%s\n", line.c_str());
  std::fflush(f);
}

// A missing section, or one that is not an object, reads as an empty object, so callers can ask
// for defaults without checking first. The reference points into `config`, which must outlive it.
const json& auth_section(const json& config, const char* key) {
  static const json kEmpty = json::object();
  auto it = config.find(key);
  return it != config.end() && it->is_object() ? *it : kEmpty;
}

std::string auth_text(const json& obj, const char* key, const std::string& fallback = {}) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Falls back to the type name when the exception has no message, and keeps at most the first 30
// stack frames.
std::string auth_error_text(std::exception_ptr e) {
  const common::EscapedException x = common::describe_exception(e);
  std::string stack;
  for (size_t i = 0; i < x.frames.size() && i < 30; ++i) stack += (i ? "\n" : "") + x.frames[i];
  return fmt::format("{}: {}", x.message.empty() ? x.type : x.message, stack);
}

bool auth_is_password_key(const std::string& key) {
  std::string k;
  for (char c : key) k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k == "password" || k == "passwd" || k.find("secret") != std::string::npos;
}

// Masks in place, so callers pass a copy. The order of the tests matters: a secret key loses its
// whole value, even an object, while an object under a password-like key is descended into and
// masked field by field.
void auth_mask(json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (common::is_secret_key(it.key())) {
        it.value() = std::string(common::kSecretValueMask);
      } else if (auth_is_password_key(it.key()) && !it.value().is_object()) {
        it.value() = "*";
      } else if (it.value().is_string() && it.value().get<std::string>().find("://") != std::string::npos) {
        it.value() = common::mongo::mask_uri(it.value().get<std::string>());
      } else {
        auth_mask(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) auth_mask(e);
  }
}

}  // namespace

// ---- Controller id ----

bool valid_mac_address(const std::string& text) {
  // Single digits are accepted, so "0:1b:2:3:4:5" matches; five groups or a trailing ":" do not.
  static const std::regex re("^[0-9A-Fa-f]{1,2}(:[0-9A-Fa-f]{1,2}){5}$");
  return !text.empty() && std::regex_match(text, re);
}

// Gives an empty string on failure, after printing the reason, and does not throw for a lookup
// that raised a std::exception.
std::string get_cntl_device_id(const std::string& interface, const std::string& ns, std::FILE* out) {
  std::string error;
  try {
    // Cleared first so that an error left by an earlier call is not reported as the reason here;
    // still zero afterwards means the interface was not found.
    errno = 0;
    if (auto mac = common::net::interface_mac(interface, ns)) return mac->text();
    error = errno ? std::strerror(errno) : "no such interface";
  } catch (const std::exception& e) {
    error = e.what();  // the namespace could not be entered
  }
  auth_print(out, fmt::format("Automation: Failed to retrieve MAC Address for {}: {}", interface, error));
  return {};
}

std::string controller_device_id(const std::string& interface, const std::string& ns, std::FILE* out) {
  // A variable that is set but empty counts as unset and falls through to the MAC lookup.
  if (const char* env = std::getenv("DEVICE ID"); env && *env) return env;
  return get_cntl_device_id(interface, ns, out);
}

json masked_config(const json& config) {
  json copy = config;
  auth_mask(copy);
  return copy;
}

// ---- Tables ----

SubsystemTables::SubsystemTables(std::vector<std::string> start, std::vector<std::string> poll,
                                 std::vector<std::string> shutdown) {
  // A null function marks an entry nobody has registered yet; the start, poll and shutdown code
  // each test for it.
  for (auto& n : start) start_.push_back({std::move(n), nullptr});
  for (auto& n : poll) poll_.push_back({std::move(n), nullptr});
  for (auto& n : shutdown) shutdown_.push_back({std::move(n), nullptr});
}

namespace {
// The member pointer lets one search serve the three entry types. Setting a name again replaces
// its function and leaves its position alone.
template <class V, class F>
void auth_set_entry(V& entries, const std::string& name, F fn, F V::value_type::*member, const char* table) {
  for (auto& e : entries)
    if (e.name == name) {
      e.*member = std::move(fn);
      return;
    }
  throw std::logic_error(fmt::format("No {} table entry named {}", table, name));
}
}  // namespace

void SubsystemTables::set_start(const std::string& name, StartFunction fn) {
  auth_set_entry(start_, name, std::move(fn), &Entry::start, "start");
}
void SubsystemTables::set_poll(const std::string& name, PollFunction fn) {
  auth_set_entry(poll_, name, std::move(fn), &Poll::poll, "poll");
}
void SubsystemTables::set_shutdown(const std::string& name, ShutdownFunction fn) {
  auth_set_entry(shutdown_, name, std::move(fn), &Shutdown::shutdown, "shutdown");
}

// ---- Authenticator ----

Authenticator::Authenticator(json app_config, asio::io_context& main_loop, SubsystemTables tables,
                             AuthenticatorOptions opts)
    : config_(std::move(app_config)),
      main_loop_(main_loop),
      tables_(std::move(tables)),
      opts_(std::move(opts)),
      debug_(auth_section(config_, "Authenticator").value("Debug", false)),
      timed_(auth_section(config_, "Authenticator").value("Timed", false)),
      max_threads_(auth_section(config_, "Authenticator").value("Threading", 1)),
      bound_("Authenticator", main_loop, debug_) {
  const json& cntl = auth_section(config_, "CNTL");
  // Without the option and the setting the name becomes "orvikvirt" + "eap", that is
  // "orvikvirteap".
  client_interface_ = opts_.interface.empty() ? auth_text(cntl, "UMT interface", "orvikvirt") + "eap" : opts_.interface;
  device_id_ = controller_device_id(auth_text(config_, "interface"), auth_text(config_, "interface_namespace"), opts_.out);
  size_t db_threads = default_pool_threads();
  const json& a = auth_section(config_, "Authenticator");
  // Zero, negative and non-integer settings are ignored and the default pool size stays.
  if (auto it = a.find("Database Threading"); it != a.end() && it->is_number_integer() && it->get<int>() > 0)
    db_threads = it->get<size_t>();
  pool_ = make_named_pool("auth_worker", db_threads);
  wake_ = std::make_unique<Timer>(main_loop_.get_executor());
  // Every category starts on the main loop; start_workers later moves only "Server" and "Client"
  // to threads of their own.
  for (const char* c : kCategories) categories_[c] = {&main_loop_};
  // module() contains device_id_, so the sink can only be built after the id is known.
  stats_requests_ = std::make_shared<StatsRequestSink>(module());
  set_application_reference(this);
}

Authenticator::~Authenticator() {
  set_application_reference(nullptr);
  // Left here when the shutdown sequence did not run (a poll raised): the
  // listener thread ends while the database it reads is still whole.
  db_listener.reset();
  if (opts_.signals) opts_.signals->clear_dump();
  // The workers were given a pointer to the pool, so they have to end before it does.
  workers_.clear();  // stops and joins each
  pool_->stop();
  // Joining before the database is closed means no pool task is still running when close() is
  // called.
  pool_->join();
  if (database_) database_->close();
}

std::string Authenticator::module() const { return "Authenticator " + device_id_; }

void Authenticator::set_database(std::shared_ptr<TMongoAuth> db) { database_ = std::move(db); }
void Authenticator::set_logging(std::unique_ptr<common::AuthenticatorLogging> l) { logging_ = std::move(l); }

void StatsRequestSink::set(asio::any_io_executor loop, Handler handler) {
  // The executor is dropped together with the handler, so an empty sink holds no reference to the
  // monitor's loop.
  loop_ = handler ? std::move(loop) : asio::any_io_executor();
  handler_ = std::move(handler);
}

void StatsRequestSink::deliver(json request) const {
  if (!handler_) {
    const auto id = request.find("_id");
    LOG_NOTICE("{}: Database Listener: No statistics monitor, request {} dropped", module_,
               id != request.end() ? id->dump() : std::string("without _id"));
    return;
  }
  // Inline when the monitor runs on this loop, else queued on its own.
  asio::dispatch(loop_, [h = handler_, request = std::move(request)]() mutable { h(std::move(request)); });
}

void Authenticator::set_stats_request_handler(asio::any_io_executor loop, StatsRequestSink::Handler handler) {
  check_loop();
  stats_requests_->set(std::move(loop), std::move(handler));
}

void Authenticator::close() {
  // Nothing would run a handler posted to a stopped loop, so the call only reports that.
  if (main_loop_.stopped()) {
    auth_print(opts_.out, "Event loop has already closed");
    return;
  }
  // Setting the flag on the main loop's thread keeps it from falling between the main task's check
  // of closed() and its wait, where the wake would be lost.
  asio::post(main_loop_, [this] {
    closed_ = true;
    wake();
  });
}

// Cancelling ends a pending wait with an error code, which the waiting coroutine discards. With no
// wait pending it does nothing and is not remembered, hence the state the waiters check before
// sleeping.
void Authenticator::wake() { wake_->cancel(); }

// The "Threading" number includes the main loop's thread: 1 or less adds no worker, 2 adds one
// shared by both session categories, and 5 adds one server and three client workers.
void Authenticator::start_workers() {
  if (max_threads_ <= 1) return;
  // The returned loop belongs to the worker, so the pointers kept in categories_ are valid only as
  // long as workers_ holds it.
  auto add = [&](const std::string& name) {
    auto w = std::make_unique<EventLoopWorkerThread>(name, device_id_, pool_.get(), debug_, timed_);
    w->start();
    workers_.push_back(std::move(w));
    return &workers_.back()->event_loop();
  };
  std::lock_guard lk(lock_);
  if (max_threads_ == 2) {
    asio::io_context* both = add("RADIUS Server and Client Sessions");
    categories_["Server"] = {both};
    categories_["Client"] = {both};
    return;
  }
  categories_["Server"] = {add("RADIUS Server Sessions")};
  categories_["Client"].clear();
  for (int i = 0; i < max_threads_ - 2; ++i) categories_["Client"].push_back(add(fmt::format("Client Session {}", i)));
}

void Authenticator::stop_workers() {
  // All are asked to stop before the first wait, so they wind down side by side instead of one
  // after the other.
  for (auto& w : workers_) w->request_stop();
  for (auto& w : workers_) w->wait(std::chrono::milliseconds(50));
}

asio::io_context* Authenticator::get_thread(const std::string& category) {
  std::lock_guard lk(lock_);
  auto it = categories_.find(category);
  if (it == categories_.end() || it->second.empty()) {
    LOG_ERROR("{}: Invalid thread type requested: {}", module(), category);
    return nullptr;
  }
  auto& list = it->second;
  asio::io_context* first = list.front();
  // Moves the chosen loop to the back: with A, B, C the calls give A, B, C, A. The lock keeps two
  // callers from rotating the list at once.
  if (list.size() > 1) {
    list.pop_front();
    list.push_back(first);
  }
  return first;
}

std::vector<asio::io_context*> Authenticator::threads(const std::string& category) const {
  std::lock_guard lk(lock_);
  auto it = categories_.find(category);
  if (it == categories_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::string Authenticator::describe() const {
  return fmt::format("{}: config: {}", module(), masked_config(config_).dump());
}

// Workers come first so that subsystems asking get_thread while starting already get the final
// threads. main_loop is entered even after a failed start, since it leads to the shutdown
// sequence; shutdown functions must therefore cope with a subsystem that never started.
asio::awaitable<void> Authenticator::run() {
  check_loop();
  start_workers();
  co_await start_subsystems();
  co_await main_loop();
}

// Each start is awaited before the next begins, so a subsystem can rely on those above it in the
// table. The first failure ends the sequence.
asio::awaitable<bool> Authenticator::start_subsystems() {
  auth_print(opts_.out, fmt::format("Starting Authenticator version {}", common::VERSION));
  for (const auto& e : tables_.start()) {
    if (!e.start) {
      // Registered by the subsystem once it exists.
      LOG_NOTICE("{}: {} subsystem not available", module(), e.name);
      continue;
    }
    LOG_INFO("{}: {} subsystem starting", module(), e.name);
    const bool ok = co_await e.start(*this);
    if (!ok) {
      LOG_NOTICE("{}: {} subsystem failed to start", module(), e.name);
      // A start ended by a signal is an orderly stop; any other failure
      // tells the supervisor to restart us.
      if (is_running()) exit_status_ = 1;
      shutdown();
      co_return false;
    }
    LOG_INFO("{}: {} subsystem started", module(), e.name);
  }
  co_return true;
}

namespace {
// What the main task waits on besides the shutdown event; shared with the
// callbacks, which may run after the task has moved on.
struct AuthWaitSet {
  // Number of the current round. A callback carries the number it was created with and is ignored
  // once the two differ.
  uint64_t generation = 0;
  bool pause_done = false;
  std::vector<std::pair<bool, std::exception_ptr>> poll_results;
};
}  // namespace

// One round is a pause of loop_delay plus one call of each poll, all running side by side. The
// next round starts when the pause ends, not when the polls do, so results arriving after that are
// dropped as belonging to an old round.
asio::awaitable<void> Authenticator::main_loop() {
  LOG_INFO("{}: Main application loop. Thread ID: {}", module(), ::gettid());
  running_ = true;
  auto waits = std::make_shared<AuthWaitSet>();
  Timer pause(main_loop_.get_executor());
  bool pause_pending = false;
  std::exception_ptr poll_error;
  auto last_memory = common::default_clock().now();
  while (!closed()) {
    if (!pause_pending) {
      pause_pending = true;
      const uint64_t gen = ++waits->generation;
      waits->pause_done = false;
      waits->poll_results.clear();
      pause.expires_after(opts_.loop_delay);
      pause.async_wait([this, waits, gen](std::error_code ec) {
        if (ec || waits->generation != gen) return;
        waits->pause_done = true;
        wake();
      });
      for (const auto& p : tables_.poll()) {
        if (!p.poll) continue;
        asio::co_spawn(main_loop_, p.poll(*this), [this, waits, gen](std::exception_ptr e, bool result) {
          if (waits->generation != gen) return;
          waits->poll_results.emplace_back(result, e);
          wake();
        });
      }
    }
    // Results may have come in while the task was busy elsewhere, for example during a memory
    // report, and their wake found nobody waiting. Checking the state first avoids sleeping
    // through them.
    if (!closed() && !waits->pause_done && waits->poll_results.empty()) {
      // A deadline that never comes: only wake() ends this wait.
      wake_->expires_at(LoopClock::time_point::max());
      std::error_code ec;
      co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (closed()) break;
    for (auto& [result, error] : waits->poll_results) {
      if (error) {
        // The first exception wins, and is thrown again only after the round has been retired
        // below.
        poll_error = error;
        break;
      }
      if (!result) {
        LOG_NOTICE("{}: One or more polling tasks requested shutdown", module());
        closed_ = true;
      }
    }
    waits->poll_results.clear();
    if (poll_error) break;
    if (waits->pause_done) pause_pending = false;
    // The time counts from entry to the loop, so the first report comes one interval later; an
    // interval of 0 gives a report on each pass.
    if (opts_.memory && common::default_clock().now() - last_memory >= opts_.memory_interval) {
      last_memory = common::default_clock().now();
      // Runs on the pool so that making the report does not hold up the main loop.
      co_await run_blocking(*pool_, [m = opts_.memory] { m->report(); });
    }
  }
  ++waits->generation;  // late pause or poll results go nowhere
  pause.cancel();
  // A poll that threw skips the shutdown sequence; the destructor then does the cleaning up.
  if (poll_error) {
    running_ = false;
    std::rethrow_exception(poll_error);
  }
  LOG_NOTICE("{}: Shutdown signalled", module());
  running_ = false;
  // Workers, pool and database are still up here, so the shutdown functions can use them; they are
  // stopped only afterwards.
  co_await shutdown_sequence();
  stop_workers();
  LOG_DEBUG("{}: Shutting down thread pool", module());
  pool_->stop();
  LOG_DEBUG("{}: Shutting down database", module());
  if (database_) database_->close();
  LOG_DEBUG("{}: Main application object closed", module());
}

namespace {
// Held by shared pointer because a shutdown function may finish after the sequence has given up on
// it.
struct AuthShutdownState {
  std::map<std::string, bool> done;  // by entry name
  std::vector<ShutdownThread> threads;
};
}  // namespace

asio::awaitable<void> Authenticator::shutdown_sequence() {
  // One deadline covers both phases: with 15 seconds, functions that take 10 leave 5 for all
  // threads together.
  const auto deadline = common::default_clock().now() + opts_.shutdown_budget;
  if (tables_.shutdown().empty()) {
    Timer t(main_loop_.get_executor());
    t.expires_after(std::chrono::milliseconds(50));
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  auto state = std::make_shared<AuthShutdownState>();
  for (const auto& e : tables_.shutdown()) {
    LOG_NOTICE("{}: {} subsystem shutting down", module(), e.name);
    // An entry without a function gets no place in `done`, so nobody waits for it.
    if (!e.shutdown) continue;
    state->done[e.name] = false;
    asio::co_spawn(main_loop_, e.shutdown(*this),
                   [this, state, name = e.name](std::exception_ptr err, std::vector<ShutdownThread> threads) {
                     // A function that threw is logged and still counts as done; otherwise the
                     // wait would run to the deadline.
                     if (err)
                       LOG_ERROR("{}: During shutdown an exception occurred: {}", module(), auth_error_text(err));
                     for (auto& t : threads) state->threads.push_back(std::move(t));
                     state->done[name] = true;
                     wake();
                   });
  }
  // True for an empty map too, so a table with no functions set does not wait at all.
  auto all_done = [&] {
    return std::all_of(state->done.begin(), state->done.end(), [](const auto& kv) { return kv.second; });
  };
  // Each finishing function wakes the task, which then checks again whether others are
  // outstanding.
  while (!all_done() && common::default_clock().now() < deadline) {
    wake_->expires_at(deadline);
    std::error_code ec;
    co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  for (const auto& [name, done] : state->done)
    if (!done) LOG_NOTICE("{}: {} subsystem unable to fully shutdown", module(), name);
  for (auto& t : state->threads) {
    // Never negative: past the deadline each thread is still asked once with zero time, so one
    // that has already ended is not reported.
    const D left = std::max(D::zero(), deadline - common::default_clock().now());
    if (!t.join_for || !t.join_for(left)) LOG_NOTICE("{}: {} subsystem unable to fully shutdown", module(), t.name);
  }
}

}  // namespace kesta
