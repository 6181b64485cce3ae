#pragma once
// A program's logging set-up on the logging core: one module logger with the
// handlers "Console", "File" and "Syslog", file settings from the init
// file's "Logging" section, and handler levels changed at run time from the
// program's entry of "CNTL-CFG" "Logging". The authenticator and the relay
// use it directly; the controller's logger is built on it.
//
// Also here: how an exception that escapes a thread's body reaches the
// process's exception hook, with the stack of the place it was thrown.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/logging.h"
#include "common/thread.h"

#if defined(LOG_DEBUG) || defined(LOG_INFO) || defined(LOG_EMERG)
#error "<syslog.h> macros clash with the LOG_* functions: include <syslog.h> in no file that uses them"
#endif

namespace common {

// A plain value read at construction of a Logging. Owner thread only.
struct LoggingOptions {
  std::string syslog_socket = "/dev/log";
  int syslog_facility = 1;  // user
  std::FILE* console = nullptr;           // "Console" stream; null is standard output
  std::FILE* fallback_console = nullptr;  // "Console" when handlers are built one by one; null: as console
  std::FILE* print = nullptr;             // set-up messages (no logger yet); null is standard output
  int name_width = 12;                    // width of the logger-name column
  // Run-time level names NOTSET, WARN and FATAL besides the eight levels.
  bool level_aliases = true;
  // The controller's wording of two set-up and level-change lines.
  bool controller_texts = false;
  // A logger whose level follows the "Console" entry (the state-machine
  // facility's own logger); empty for none.
  std::string console_follower;
};

// The valid run-time level names are upper case exactly; "DISABLE" detaches.
// Configuration: owner thread only (the thread that sets it up, or the level
// poll once handed over). Logging through logger(): any thread.
class Logging {
 public:
  // Throws std::logic_error when a Logging of the same module is alive: a
  // process has one module logger.
  Logging(std::string module, std::string file_path, LoggingOptions opts = {});
  virtual ~Logging();
  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;

  // Builds the logger and its handlers, then applies the init file's
  // "Logging" section (Directory, FileSize, FileCount, Timestamp). Problems
  // are printed or logged and leave the affected handler out; returns true.
  bool module_init(const nlohmann::ordered_json& init_logging);

  // Applies `cntl_cfg_logging`[module] (handler name -> level name or
  // "DISABLE") when it is a non-empty object. An invalid level is reported
  // once per handler and value, and leaves the handler as it is.
  virtual void log_config(const nlohmann::ordered_json& cntl_cfg_logging);

  const std::string& module() const { return module_; }
  logging::Logger& logger() const { return logger_; }
  // A handler the program was built with, attached or not; null when none.
  std::shared_ptr<logging::Handler> handler(std::string_view name) const;
  bool attached(std::string_view name) const;
  // The "File" handler's current path; empty without one.
  std::string file_path() const;

 protected:
  // Runs once the handlers exist, before the init file's settings apply.
  virtual void after_build() {}
  void print(std::string_view line) const;
  const LoggingOptions& options() const { return opts_; }

 private:
  logging::Config base_config() const;
  void build_one_by_one(const logging::Config& cfg);
  void initial_file_settings(const nlohmann::ordered_json& init_logging);
  void apply_handler_entry(const std::string& name, const nlohmann::ordered_json& value);
  void follow_console(const nlohmann::ordered_json& value);
  std::optional<int> run_time_level(std::string_view name) const;
  void invalid_once(const std::string& handler, const std::string& value, const std::string& message);
  std::string plain_format() const;
  std::string timestamp_format() const;

  std::string module_;
  std::string default_file_path_;
  LoggingOptions opts_;
  logging::Logger& logger_;
  std::map<std::string, std::shared_ptr<logging::Handler>, std::less<>> handlers_;
  std::map<std::string, std::string, std::less<>> reported_invalid_;
};

inline constexpr std::string_view kAuthModule = "Auth";
inline constexpr std::string_view kAuthLogFile = "/var/log/orvik/Auth.log";

// The authenticator's logging. Same thread rules as Logging.
class AuthenticatorLogging : public Logging {
 public:
  explicit AuthenticatorLogging(LoggingOptions opts = {})
      : Logging(std::string(kAuthModule), std::string(kAuthLogFile), std::move(opts)) {}
};

// Where the level poll reads the controller's "CNTL-CFG" "Logging" section.
// Called on the poll thread only.
class LogConfigSource {
 public:
  virtual ~LogConfigSource() = default;
  // nullopt when the document cannot be read or does not exist.
  virtual std::optional<nlohmann::ordered_json> logging_section() = 0;
};

// Applies the source's section to a Logging at once and then every interval
// on its own thread, which becomes the owner of the Logging's configuration.
// Both the Logging and the source outlive the poll. Owner thread only.
class LogLevelPoll {
 public:
  static constexpr Clock::duration kInterval = std::chrono::seconds(10);

  LogLevelPoll(Logging& logging, LogConfigSource& source, Clock& clock = default_clock(),
               std::string thread_name = "LogCfgPoll", Clock::duration interval = kInterval);
  ~LogLevelPoll() { stop(); }
  LogLevelPoll(const LogLevelPoll&) = delete;
  LogLevelPoll& operator=(const LogLevelPoll&) = delete;

  // Returns once the thread has ended (within one pass).
  void stop();
  // Passes completed so far; wait_passes blocks (real time, bounded) until
  // at least n are done and says whether they were.
  uint64_t passes() const;
  bool wait_passes(uint64_t n, std::chrono::milliseconds real_limit) const;

 private:
  void run(std::stop_token st);

  Logging& logging_;
  LogConfigSource& source_;
  Clock& clock_;
  const Clock::duration interval_;
  std::mutex m_;
  std::condition_variable cv_;
  mutable std::mutex passes_m_;
  mutable std::condition_variable passes_cv_;
  uint64_t passes_ = 0;
  OwnedThread thread_;  // last: starts once everything it uses exists
};

// The module-level level operations of the authenticator and the relay: they
// write to the module logger of the live Logging and drop the message
// before one exists. Any thread.
namespace daemon_log {

logging::Logger* module_logger();

template <class... A>
void log_at(logging::Level level, fmt::format_string<A...> f, A&&... a) {
  if (logging::Logger* l = module_logger()) l->logf(level, f, std::forward<A>(a)...);
}
template <class... A>
void LOG_DEBUG(fmt::format_string<A...> f, A&&... a) {
  log_at(logging::Level::Debug, f, std::forward<A>(a)...);
}
template <class... A>
void LOG_INFO(fmt::format_string<A...> f, A&&... a) {
  log_at(logging::Level::Info, f, std::forward<A>(a)...);
}
template <class... A>
void LOG_NOTICE(fmt::format_string<A...> f, A&&... a) {
  log_at(logging::Level::Notice, f, std::forward<A>(a)...);
}
template <class... A>
void LOG_WARN(fmt::format_string<A...> f, A&&... a) {
  log_at(logging::Level::Warning, f, std::forward<A>(a)...);
}
template <class... A>
void LOG_ERROR(fmt::format_string<A...> f, A&&... a) {
  log_at(logging::Level::Error, f, std::forward<A>(a)...);
}
template <class... A>
void LOG_CRIT(fmt::format_string<A...> f, A&&... a) {
  log_at(logging::Level::Critical, f, std::forward<A>(a)...);
}
template <class... A>
void LOG_ALERT(fmt::format_string<A...> f, A&&... a) {
  log_at(logging::Level::Alert, f, std::forward<A>(a)...);
}
template <class... A>
void LOG_EMERG(fmt::format_string<A...> f, A&&... a) {
  log_at(logging::Level::Emerg, f, std::forward<A>(a)...);
}

}  // namespace daemon_log

// True when the environment variable "K8S" is set, to any value.
bool k8s_set();

// ---- Exceptions that escape a thread ----

// Immutable after construction.
struct EscapedException {
  std::string thread_name;
  pid_t thread_id = 0;  // kernel thread id
  std::string type;     // demangled
  std::string message;  // what(), empty for a type that has none
  // Symbolised frames, innermost first: where it was thrown when that was
  // recorded (throw traces on, same thread), else where it was handled.
  std::vector<std::string> frames;
  bool thrown_here = false;  // frames are those of the throw site
};

// Call from the thread that handles the exception, ideally inside the catch.
EscapedException describe_exception(std::exception_ptr e);

// The heading line of the trace and its lines: one per frame, then
// "<type>: <message>".
inline constexpr std::string_view kTraceHeading = "Traceback (most recent call first):";
std::vector<std::string> exception_trace_lines(const EscapedException& x);

// Records the stack at every throw from now on, on every thread (a few
// microseconds per throw), for describe_exception. Any thread.
void enable_throw_traces(bool on = true);

// The process hook; the default prints the exception to standard error. A
// null hook restores the default. Returns the previous one. Any thread.
using ExceptionHook = std::function<void(const EscapedException&)>;
ExceptionHook set_exception_hook(ExceptionHook hook);
// Runs the hook; whatever it throws is swallowed. Any thread.
void call_exception_hook(const EscapedException& x) noexcept;
void print_exception(const EscapedException& x, std::FILE* out = nullptr);

// A thread body whose escaping exception goes to the process hook; the
// thread then ends and the process goes on.
std::function<void(std::stop_token)> with_exception_hook(std::function<void(std::stop_token)> body);

// Exceptions that reach std::terminate (a thread not started through
// with_exception_hook) go to the hook before the process aborts.
void install_terminate_hook();

}  // namespace common
