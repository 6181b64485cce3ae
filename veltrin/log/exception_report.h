#pragma once
// The controller's exception report: common's report under the heading
// "Controller" in the file "veltrin_exception.log" of the log directory.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/daemon_logging.h"
#include "common/exception_report.h"

namespace veltrin {

inline constexpr std::string_view kExceptionReportFile = "veltrin_exception.log";
using common::kExceptionReportCount;
using common::kExceptionReportSize;
using common::SystemUsage;
using common::SystemUsageSampler;
using common::report_caught_exception;
using common::setup_thread_excepthook;

// The report's text without its final line end.
std::string build_exception_report(const common::EscapedException& x, std::string_view version,
                                   common::Clock::wall_time when, long pid, const std::optional<SystemUsage>& usage);

// Installs the report in front of the current process hook. Any thread.
void log_exceptions(const std::string& directory, std::string_view version,
                    uint64_t file_size = kExceptionReportSize, int file_count = kExceptionReportCount);

// log_exceptions from the init dictionary when "Logging"."Tracebacks" is
// true ("Directory", "FileSize", "FileCount", with their defaults when
// absent); true when installed.
bool cntl_setup_exception_report(const nlohmann::ordered_json& init, std::string_view version);

}  // namespace veltrin
