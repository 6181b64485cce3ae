#pragma once
// The exception report of the controller and the relay: every exception
// that escapes a thread is written, whole, to a rotating file in the log
// directory, then handed on to the hook that was in place before.
//
// Threads run their bodies through common::with_exception_hook, and loops
// that catch at their top hand what they catch to the same hook; an
// exception escaping any other thread still reaches the report through
// std::terminate, just before the process ends.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/daemon_logging.h"
#include "common/logging.h"

namespace common {

inline constexpr uint64_t kExceptionReportSize = 10000000;
inline constexpr int kExceptionReportCount = 3;

// Immutable after construction.
struct SystemUsage {
  double cpu_percent = 0;            // all CPUs, since the previous sample
  double avail_memory_percent = 0;   // available memory of the total
};

// The system's CPU use and available memory from the proc file system.
// Owner thread only.
class SystemUsageSampler {
 public:
  explicit SystemUsageSampler(std::string proc_root = "/proc");
  // nullopt when the figures cannot be read. The first CPU figure covers
  // the time since boot.
  std::optional<SystemUsage> sample();

 private:
  std::string proc_root_;
  uint64_t last_busy_ = 0;
  uint64_t last_total_ = 0;
};

// The report's text without its final line end; its heading is
// "{program} Exception Report".
std::string build_exception_report(std::string_view program, const EscapedException& x, std::string_view version,
                                   Clock::wall_time when, long pid, const std::optional<SystemUsage>& usage);

// Read once by log_exceptions. Plain value type.
struct ExceptionReportOptions {
  std::string program;    // "Controller", "Zendrik"
  std::string file_name;  // base name in the directory, e.g. "zendrik_exception.log"
  std::string version;
  uint64_t file_size = kExceptionReportSize;
  int file_count = kExceptionReportCount;
  // Where "Traceback logged to {file}" (ALERT) and a failed write (ERROR)
  // go; null: the root logger.
  std::function<void(logging::Level, const std::string&)> log;
  // Lays the report's text out instead of build_exception_report (the
  // relay's report has lines of its own). Runs on the failing thread.
  std::function<std::string(const EscapedException& x, Clock::wall_time when, long pid,
                            const std::optional<SystemUsage>& usage)>
      layout;
  // After the report and the previous hook, end the process with status 1
  // at once, without clean-up (the relay: no thread may go on half-done).
  bool exit_after = false;
};

// From now on every thread hands an escaping exception, with the stack of
// its throw site, to the process hook. Call once before any thread starts.
void setup_thread_excepthook();

// Call inside a catch: hands the exception being handled, with the stack of
// its throw site, to the process hook and returns the text for the caller's
// log line: its message, else its type. Any thread.
std::string report_caught_exception();

// Installs the report in front of the current process hook. Any thread.
void log_exceptions(const std::string& directory, ExceptionReportOptions opts);

}  // namespace common
