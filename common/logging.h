#pragma once
// The one logging core of the device library and the daemons: named loggers
// in a dotted hierarchy, integer levels, handlers for console, rotating file
// and syslog with their own levels and line formats, and an all-or-nothing
// configuration step every program's set-up is built on.
//
// Logging never throws to the caller: a failing handler drops the line.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace common::logging {

enum class Level : int {
  NotSet = 0,
  Debug = 10,
  Info = 20,
  Notice = 25,
  Warning = 30,
  Error = 40,
  Critical = 50,
  Alert = 51,
  Emerg = 52,
};

constexpr int to_int(Level l) { return static_cast<int>(l); }

// "DEBUG", ..., "EMERG", "NOTSET"; any other number as "Level <n>".
std::string level_name(int level);
// Upper-case names exactly, with the aliases WARN and FATAL; nullopt otherwise.
std::optional<int> level_from_name(std::string_view name);
// The same in any letter case.
std::optional<int> level_from_name_any_case(std::string_view name);

// Syslog severity for a level: EMERG 0 ... DEBUG 7.
int syslog_severity(int level);
// Facility number for a name ("user", "daemon", "local0" ... "local7", ...),
// or for a decimal number 0..23; nullopt otherwise.
std::optional<int> syslog_facility(std::string_view name);

// One log event. Immutable after construction.
struct Record {
  int level = 0;
  std::string_view logger;   // the name shown in lines
  std::string_view message;
  Clock::wall_time time{};
  // Reaches every handler whatever its level (per-message override).
  bool all_handlers = false;
};

// Line layout from a pattern in fmt syntax with the named fields {asctime}
// (YYYY-MM-DD HH:MM:SS), {msecs}, {levelname}, {levelno}, {name}, {message}.
// Immutable after construction.
class Formatter {
 public:
  // Throws std::invalid_argument for a pattern that fmt rejects.
  explicit Formatter(std::string pattern, bool utc = false);
  std::string format(const Record& r) const;
  const std::string& pattern() const { return pattern_; }
  bool utc() const { return utc_; }

 private:
  std::string pattern_;
  bool utc_;
};

// "with timestamp" and "without timestamp" lines.
inline constexpr std::string_view kFormatTimestamp = "{asctime}.{msecs:03} {levelname:<8} {name:<12} {message}";
inline constexpr std::string_view kFormatPlain = "{levelname:<8} {name:<12} {message}";

// A destination. Level and formatter change at run time. Any thread; each
// handler serialises its own output so every line is emitted whole.
class Handler {
 public:
  explicit Handler(std::string name, int level = 0);
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  const std::string& name() const { return name_; }
  int level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(int level) { level_.store(level, std::memory_order_relaxed); }
  void set_formatter(std::shared_ptr<const Formatter> f);
  std::shared_ptr<const Formatter> formatter() const;

  // Formats and writes when the record passes the level. Never throws.
  void handle(const Record& r) noexcept;
  virtual void flush() {}

 protected:
  // Called with the handler's lock held; `line` has no line end.
  virtual void emit(const Record& r, const std::string& line) = 0;

 private:
  std::string name_;
  std::atomic<int> level_;
  mutable std::mutex fmt_mutex_;
  std::shared_ptr<const Formatter> formatter_;  // shared: swapped while lines are formatted
  std::mutex emit_mutex_;
};

// Writes lines to a stdio stream (standard output by default); the stream is
// not owned. Any thread.
class StreamHandler final : public Handler {
 public:
  explicit StreamHandler(std::string name, std::FILE* stream = nullptr, int level = 0);
  void flush() override;

 protected:
  void emit(const Record& r, const std::string& line) override;

 private:
  std::FILE* stream_;
};

// The single writer of one log file path, shared by every handler that names
// it so that rotation happens once and lines never interleave. Any thread.
class FileWriter {
 public:
  // Opens (creates) the file for appending; throws std::system_error with
  // the path and the reason when that fails. Prefer shared().
  FileWriter(std::string path, uint64_t max_bytes, int backup_count);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // The writer in use for this path (by absolute, normalised name), or a new
  // one. An existing writer takes the given size and backup count.
  static std::shared_ptr<FileWriter> shared(const std::string& path, uint64_t max_bytes, int backup_count);

  // Appends one line and its line end, rotating first when it would pass the
  // size limit. False when the write failed.
  bool write_line(std::string_view line);
  void set_limits(uint64_t max_bytes, int backup_count);
  const std::string& path() const { return path_; }
  uint64_t max_bytes() const;
  int backup_count() const;

 private:
  void rotate_locked();
  void open_locked();

  const std::string path_;
  mutable std::mutex m_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t max_bytes_;
  int backup_count_;
};

// Rotating file: at most max_bytes per file (a longer line gets a file of its
// own), files path, path.1 ... path.<backup_count>. No rotation when either
// limit is 0. Any thread.
class RotatingFileHandler final : public Handler {
 public:
  // Throws std::system_error when the file cannot be opened.
  RotatingFileHandler(std::string name, const std::string& path, uint64_t max_bytes, int backup_count,
                      int level = 0);
  const std::string& path() const { return writer_->path(); }
  const FileWriter& writer() const { return *writer_; }

 protected:
  void emit(const Record& r, const std::string& line) override;

 private:
  std::shared_ptr<FileWriter> writer_;  // shared with other handlers of this path
};

// Datagrams "<PRI>line" to a local Unix datagram socket. A syslog daemon
// that stops reading must not stall every logging thread: a send waits at
// most send_timeout, and after one such time-out lines are dropped without
// waiting until a send gets through again. Any thread.
class SyslogHandler final : public Handler {
 public:
  // Throws std::system_error when the socket cannot be reached.
  SyslogHandler(std::string name, std::string socket_path = "/dev/log", int facility = 1, int level = 0,
                std::chrono::milliseconds send_timeout = std::chrono::seconds(1));
  ~SyslogHandler() override;
  const std::string& socket_path() const { return socket_path_; }
  int facility() const { return facility_; }

 protected:
  void emit(const Record& r, const std::string& line) override;

 private:
  int connect_socket();

  std::string socket_path_;
  int facility_;
  std::chrono::milliseconds send_timeout_;
  int fd_ = -1;
  bool stalled_ = false;
  std::atomic<uint64_t> dropped_{0};

 public:
  // Lines lost to a full or absent daemon.
  uint64_t dropped() const { return dropped_.load(); }
};

// Sees every record of a logger while attached, whatever the handler levels
// and the logger's own level (the tests' log capture). Called on the logging
// thread with the logger's capture lock held.
class RecordSink {
 public:
  virtual void add(int level, std::string logger, std::string message) = 0;

 protected:
  ~RecordSink() = default;
};

// A named logger. Records pass the logger's effective level, go to its
// handlers and, while it propagates, to those of its ancestors. A logger
// lives as long as the process. Any thread.
class Logger {
 public:
  void log(int level, std::string_view message) noexcept;
  void log(Level level, std::string_view message) noexcept { log(to_int(level), message); }
  // The record reaches every handler on the way whatever its level.
  void log_all_handlers(int level, std::string_view message) noexcept;
  bool is_enabled_for(int level) const;

  template <class... A>
  void logf(int level, fmt::format_string<A...> f, A&&... a) noexcept {
    if (!is_enabled_for(level)) return;
    try {
      log(level, fmt::format(f, std::forward<A>(a)...));
    } catch (...) {
    }
  }
  template <class... A>
  void logf(Level level, fmt::format_string<A...> f, A&&... a) noexcept {
    logf(to_int(level), f, std::forward<A>(a)...);
  }

  const std::string& name() const { return name_; }
  Logger* parent() const { return parent_; }

  int level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(int level) { level_.store(level, std::memory_order_relaxed); }
  int effective_level() const;
  bool propagate() const { return propagate_.load(std::memory_order_relaxed); }
  void set_propagate(bool p) { propagate_.store(p, std::memory_order_relaxed); }
  bool disabled() const { return disabled_.load(std::memory_order_relaxed); }
  void set_disabled(bool d) { disabled_.store(d, std::memory_order_relaxed); }
  // Name written in lines instead of the full dotted name.
  void set_display_name(std::string name);
  std::string display_name() const;

  void add_handler(std::shared_ptr<Handler> h);
  // False when no handler of that name is attached.
  bool remove_handler(std::string_view name);
  void set_handlers(std::vector<std::shared_ptr<Handler>> hs);
  std::shared_ptr<Handler> handler(std::string_view name) const;
  std::vector<std::shared_ptr<Handler>> handlers() const;

  // The sink also sees the records of descendants that propagate here.
  // Detaching waits until a delivery to the sink has returned.
  void attach_sink(RecordSink* sink);
  void detach_sink(RecordSink* sink);

 private:
  friend class Registry;
  Logger(std::string name, Logger* parent, int level);
  using HandlerList = std::vector<std::shared_ptr<Handler>>;

  void dispatch(int level, std::string_view message, bool all_handlers) noexcept;
  std::shared_ptr<const HandlerList> snapshot() const;
  std::shared_ptr<const std::string> display_snapshot() const;
  void deliver_to_captures(const Record& r) const;

  const std::string name_;
  Logger* const parent_;
  std::atomic<int> level_;
  std::atomic<bool> propagate_{true};
  std::atomic<bool> disabled_{false};
  mutable std::mutex m_;
  // Shared with lines being written while the list is replaced.
  std::shared_ptr<const HandlerList> handlers_;
  std::shared_ptr<const std::string> display_;  // same reason
  std::atomic<int> capture_count_{0};
  mutable std::mutex capture_mutex_;
  std::vector<RecordSink*> captures_;
};

// The logger of that dotted name, created on first use together with its
// ancestors; "" or "root" is the root logger (level WARNING at start).
Logger& get_logger(std::string_view name);
Logger& root_logger();

// Lines reaching no handler at all (nothing configured yet): WARNING and up,
// message only, to standard error unless redirected here (not owned; null
// restores standard error).
void set_last_resort_stream(std::FILE* stream);

// ---- Configuration ----
// Plain values, copied by whoever builds them (owner thread only).

enum class HandlerKind { Console, File, Syslog };

struct HandlerConfig {
  std::string name;
  HandlerKind kind = HandlerKind::Console;
  int level = 0;
  std::string format{kFormatTimestamp};
  bool utc = false;
  std::FILE* stream = nullptr;  // Console; null is standard output
  std::string path;             // File
  uint64_t max_bytes = 0;
  int backup_count = 0;
  std::string socket_path = "/dev/log";  // Syslog
  int facility = 1;                      // user
};

struct LoggerConfig {
  std::string name;  // "" or "root" for the root logger
  int level = 0;
  bool propagate = true;
  std::vector<std::string> handlers;
};

struct Config {
  std::vector<HandlerConfig> handlers;
  std::vector<LoggerConfig> loggers;

  HandlerConfig* find_handler(std::string_view name);
  LoggerConfig* find_logger(std::string_view name);
};

struct InstallError {
  std::string handler;  // empty when the fault is not one handler's
  std::string message;
  // True when a destination does not exist (missing file directory or socket).
  bool missing_destination = false;
};

// Builds every handler of the configuration, then gives each listed logger
// its level, propagation and exactly the listed handlers. When any handler
// cannot be built nothing changes and the error is returned. Loggers not
// listed are left alone. Any thread.
std::optional<InstallError> install(const Config& cfg);
// One handler from its configuration; throws std::system_error or
// std::invalid_argument when it cannot be built.
std::shared_ptr<Handler> make_handler(const HandlerConfig& hc);

}  // namespace common::logging
