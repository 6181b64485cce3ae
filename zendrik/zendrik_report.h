#pragma once
// The relay's exception report and its thread exception hook: an exception
// that escapes any relay thread is reported (when "Logging"."Tracebacks" is
// true, to "zendrik_exception.log") and ends the process at once with
// status 1, without clean-up.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "common/clock.h"
#include "common/daemon_logging.h"
#include "common/exception_report.h"

namespace zendrik {

inline constexpr const char* kExceptionReportFile = "zendrik_exception.log";

// The process hook of the relay: prints the exception on standard error and,
// on any thread but the main one, ends the process with status 1. The main
// thread's start-up failure goes on to its own clean-up. Then every thread
// hands what escapes it, with the stack of its throw site, to the hook. Once,
// before any thread starts.
void setup_thread_excepthook();

// Puts the report in front of the hook, with the init "Logging" section's
// "Directory" ("/var/log/orvik"), "FileSize" and "FileCount".
void log_exceptions(const nlohmann::ordered_json& init_logging, const std::string& version);

// The report's text (the figures from /proc; the caller's thread is the failing one).
std::string zendrik_exception_report(const common::EscapedException& x, const std::string& version,
                                     common::Clock::wall_time when, long pid,
                                     const std::optional<common::SystemUsage>& usage);

}  // namespace zendrik
