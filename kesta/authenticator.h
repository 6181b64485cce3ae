#pragma once
// The application object of the authenticator: the worker threads, the
// database pool, the subsystems started in a fixed order, the main loop
// with its 10-second polls and the shutdown within its budget.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/daemon_logging.h"
#include "kesta/db/tmongo_auth.h"
#include "kesta/runtime/event_loop.h"
#include "kesta/runtime/exit_flag.h"
#include "kesta/runtime/kesta_time.h"
#include "kesta/runtime/memory_report.h"

namespace kesta {

class Authenticator;
class SignalHandlers;

// A thread a subsystem's shutdown hands back: joined for the rest of the
// budget. join_for returns true once the thread has ended.
struct ShutdownThread {
  std::string name;
  std::function<bool(common::Clock::duration)> join_for;
};

using StartFunction = std::function<asio::awaitable<bool>(Authenticator&)>;
using PollFunction = std::function<asio::awaitable<bool>(Authenticator&)>;
using ShutdownFunction = std::function<asio::awaitable<std::vector<ShutdownThread>>(Authenticator&)>;

// The start, poll and shutdown tables, in their fixed order. Subsystems
// register their functions by name; a name outside the table is refused
// (std::logic_error), so the order cannot drift. Owner thread only, filled
// before the Authenticator is built.
class SubsystemTables {
 public:
  struct Entry {
    std::string name;
    StartFunction start;
  };
  struct Poll {
    std::string name;
    PollFunction poll;
  };
  struct Shutdown {
    std::string name;
    ShutdownFunction shutdown;
  };

  // The daemon's tables: start CoreDump, Logging, Database, Statistics,
  // RADIUS, Client, DBListener; poll Logging; shutdown RADIUS, Client,
  // Statistics, DBListener. With every function set.
  static SubsystemTables standard();
  // Tables of the given names, no functions set (tests).
  SubsystemTables(std::vector<std::string> start, std::vector<std::string> poll, std::vector<std::string> shutdown);

  void set_start(const std::string& name, StartFunction fn);
  void set_poll(const std::string& name, PollFunction fn);
  void set_shutdown(const std::string& name, ShutdownFunction fn);

  const std::vector<Entry>& start() const { return start_; }
  const std::vector<Poll>& poll() const { return poll_; }
  const std::vector<Shutdown>& shutdown() const { return shutdown_; }

 private:
  std::vector<Entry> start_;
  std::vector<Poll> poll_;
  std::vector<Shutdown> shutdown_;
};

// Where the statistics requests the database listener reads go: the
// statistics monitor's handler and the loop it runs on. Main loop only.
class StatsRequestSink {
 public:
  using Handler = std::function<void(nlohmann::ordered_json request)>;

  explicit StatsRequestSink(std::string module) : module_(std::move(module)) {}
  // An empty handler takes the monitor away again.
  void set(asio::any_io_executor loop, Handler handler);
  // Hands the request to the handler on its loop without waiting for it;
  // with no handler set, logs NOTICE and drops it.
  void deliver(nlohmann::ordered_json request) const;

 private:
  std::string module_;
  asio::any_io_executor loop_;
  Handler handler_;
};

// Settings the entry point hands over, besides the configuration.
struct AuthenticatorOptions {
  std::string interface;  // "-i"; empty: "CNTL"."UMT interface" + "eap"
  common::Clock::duration loop_delay = std::chrono::seconds(10);
  common::Clock::duration shutdown_budget = std::chrono::seconds(15);
  // Where the dump file goes ("kesta-coredump.txt" in it).
  std::string dump_directory = "/var/log/orvik";
  // Signal handlers of the entry point; the CoreDump start installs the
  // dump signals on them. Null: no dump signals.
  SignalHandlers* signals = nullptr;
  // Where the program's own prints go (null: standard output).
  std::FILE* out = nullptr;
  // "-l": the reports, taken at most every interval by the main loop.
  MemoryReport* memory = nullptr;
  common::Clock::duration memory_interval{0};
};

// close: any thread. Everything else: the main event loop's thread, and in
// debug mode the loop-bound operations check it.
class Authenticator final : public Application {
 public:
  static constexpr const char* kCategories[] = {"Database", "Manager", "Server", "Client"};

  Authenticator(nlohmann::ordered_json app_config, asio::io_context& main_loop, SubsystemTables tables,
                AuthenticatorOptions opts = {});
  ~Authenticator() override;
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Starts the worker threads, then the subsystems; the main loop follows.
  // The entry point runs it to completion on the main loop.
  asio::awaitable<void> run();

  void close() override;
  // The process's exit status once the main task has ended: 1 after a
  // subsystem failed to start (not stopped by a signal) or after
  // close_with_failure, else 0.
  int exit_status() const { return exit_status_.load(); }
  // For a subsystem that cannot go on (the EAPOL interface is gone): close
  // with exit status 1, so the supervisor restarts the daemon. Any thread.
  void close_with_failure() {
    exit_status_ = 1;
    shutdown();
  }
  bool closed() const { return closed_.load(); }
  bool running() const { return running_.load(); }
  // "Authenticator {controller id}".
  std::string module() const;

  // The thread the next component of the category runs on; round-robin
  // over the category's threads. Null (after an ERROR) for an unknown name.
  asio::io_context* get_thread(const std::string& category);
  // The loops of a category, in their current order (the dump, tests).
  std::vector<asio::io_context*> threads(const std::string& category) const;
  const std::vector<std::unique_ptr<EventLoopWorkerThread>>& workers() const { return workers_; }

  asio::io_context& event_loop() const { return main_loop_; }
  asio::thread_pool& thread_pool() const { return *pool_; }
  TMongoAuth* database() const { return database_.get(); }
  void set_database(std::shared_ptr<TMongoAuth> db);
  const std::string& device_id() const { return device_id_; }
  const std::string& client_interface() const { return client_interface_; }
  common::AuthenticatorLogging* logging() const { return logging_.get(); }
  void set_logging(std::unique_ptr<common::AuthenticatorLogging> l);
  const nlohmann::ordered_json& app_config() const { return config_; }
  bool debug() const { return debug_; }
  bool timed() const { return timed_; }
  std::mutex& lock() const { return lock_; }
  const AuthenticatorOptions& options() const { return opts_; }
  // Throws std::runtime_error in debug mode off the main loop.
  void check_loop() const { bound_.check_loop(); }

  // The subsystems later parts hang here; opaque to this object.
  std::shared_ptr<void> server_manager, client_manager, statistics_monitor, db_listener;

  // The statistics monitor's handler of the listener's requests, run on
  // `loop`. Main loop only (the monitor's start).
  void set_stats_request_handler(asio::any_io_executor loop, StatsRequestSink::Handler handler);
  // Shared with the listener's posts to the main loop, which may still be
  // queued when this object goes.
  std::shared_ptr<StatsRequestSink> stats_requests() const { return stats_requests_; }

  // Text form for the dump: "Authenticator {id}: config: {configuration}"
  // with every secret masked.
  std::string describe() const;

 private:
  asio::awaitable<bool> start_subsystems();
  asio::awaitable<void> main_loop();
  asio::awaitable<void> shutdown_sequence();
  void start_workers();
  void stop_workers();
  void wake();

  nlohmann::ordered_json config_;
  asio::io_context& main_loop_;
  SubsystemTables tables_;
  AuthenticatorOptions opts_;
  bool debug_ = false;
  bool timed_ = false;
  int max_threads_ = 1;
  LoopBound bound_;
  std::string client_interface_;
  std::string device_id_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::unique_ptr<common::AuthenticatorLogging> logging_;
  // Shared with the exit callback and the pool call of its start.
  std::shared_ptr<TMongoAuth> database_;
  std::vector<std::unique_ptr<EventLoopWorkerThread>> workers_;
  mutable std::mutex lock_;  // the application lock: get_thread's rotation
  std::map<std::string, std::deque<asio::io_context*>> categories_;
  std::shared_ptr<StatsRequestSink> stats_requests_;

  std::atomic<int> exit_status_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> running_{false};
  // Main loop only: what woke the main task.
  std::unique_ptr<Timer> wake_;
};

// The controller id: "DEVICE ID" when set and not empty, else the MAC of
// `interface` inside `ns`; empty after the printed failure.
std::string controller_device_id(const std::string& interface, const std::string& ns, std::FILE* out = nullptr);
std::string get_cntl_device_id(const std::string& interface, const std::string& ns, std::FILE* out = nullptr);
// Six groups of one or two hex digits joined by ":", nothing after.
bool valid_mac_address(const std::string& text);

// The configuration as the dump shows it: the database password, the
// credentials of a URI and every secret key masked.
nlohmann::ordered_json masked_config(const nlohmann::ordered_json& config);

}  // namespace kesta
