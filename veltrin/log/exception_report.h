#pragma once
// The controller's exception report: every exception that escapes a thread
// is written, whole, to the rotating file "veltrin_exception.log" in the log
// directory, then handed on to the hook that was in place before.
//
// The controller's threads run their bodies through
// common::with_exception_hook, and the loops that catch at their top (the
// workers, the main loop, the heartbeat) hand what they catch to the same
// hook; an exception escaping any other thread still reaches the report
// through std::terminate, just before the process ends.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/daemon_logging.h"

namespace veltrin {

inline constexpr std::string_view kExceptionReportFile = "veltrin_exception.log";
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

// The report's text without its final line end.
std::string build_exception_report(const common::EscapedException& x, std::string_view version,
                                   common::Clock::wall_time when, long pid, const std::optional<SystemUsage>& usage);

// From now on every thread hands an escaping exception, with the stack of
// its throw site, to the process hook. Call once before any thread starts.
void setup_thread_excepthook();

// Call inside a catch: hands the exception being handled, with the stack of
// its throw site, to the process hook (the report when it is installed, then
// standard error) and returns the text for the caller's log line: its
// message, else its type. Any thread.
std::string report_caught_exception();

// Installs the report in front of the current process hook. Any thread.
void log_exceptions(const std::string& directory, std::string_view version,
                    uint64_t file_size = kExceptionReportSize, int file_count = kExceptionReportCount);

// log_exceptions from the init dictionary when "Logging"."Tracebacks" is
// true ("Directory", "FileSize", "FileCount", with their defaults when
// absent); true when installed.
bool cntl_setup_exception_report(const nlohmann::ordered_json& init, std::string_view version);

}  // namespace veltrin
