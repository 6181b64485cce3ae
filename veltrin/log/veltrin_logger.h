#pragma once
// The controller's logger "Veltrin": console, rotating file and local syslog
// handlers set up from the init file, with per-handler levels an operator
// changes through "CNTL-CFG" "Logging"."Veltrin". Set-up and level changes:
// the main loop thread only. The LOG_* operations: any thread.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <string>

#include "common/daemon_logging.h"
#include "common/logging.h"

namespace veltrin {

inline constexpr std::string_view kLoggerName = "Veltrin";

// Where the handlers write before the init file moves the log file. Tests
// point them at a temporary directory, stream and socket. A plain value:
// owner thread only.
struct VeltrinLogDestinations {
  std::string file_path = "/var/log/veltrin.log";
  std::string syslog_socket = "/dev/log";
  std::FILE* console = nullptr;           // null is standard output
  std::FILE* fallback_console = nullptr;  // console when built one by one; null is standard error
  std::FILE* print = nullptr;             // set-up messages; null is standard output
};

common::logging::Logger& veltrin_logger();
// True after cntl_log_init: the LOG_* operations do nothing before.
bool veltrin_logging_ready();

// The environment variable "K8S" is set (to anything): no log file.
bool is_k8s();

// Builds the logger from the init dictionary's "Logging" section. Called
// once by the entry; a second call replaces the first set-up.
void cntl_log_init(const nlohmann::ordered_json& init, const VeltrinLogDestinations& dest = {});

// Applies "CNTL-CFG" "Logging"."Veltrin" to the handlers and mirrors it into
// "CNTL-STATE" "Logging"."Veltrin". Does nothing before cntl_log_init.
void cntl_config_logging(const nlohmann::ordered_json& cntl_cfg, nlohmann::ordered_json& cntl_state);

// The set-up in force, null before cntl_log_init. Main loop thread only.
common::Logging* cntl_logging();

template <class... A>
void log_at(common::logging::Level level, fmt::format_string<A...> f, A&&... a) {
  if (veltrin_logging_ready()) veltrin_logger().logf(level, f, std::forward<A>(a)...);
}
template <class... A>
void LOG_DEBUG(fmt::format_string<A...> f, A&&... a) {
  log_at(common::logging::Level::Debug, f, std::forward<A>(a)...);
}
template <class... A>
void LOG_INFO(fmt::format_string<A...> f, A&&... a) {
  log_at(common::logging::Level::Info, f, std::forward<A>(a)...);
}
template <class... A>
void LOG_NOTICE(fmt::format_string<A...> f, A&&... a) {
  log_at(common::logging::Level::Notice, f, std::forward<A>(a)...);
}
template <class... A>
void LOG_WARN(fmt::format_string<A...> f, A&&... a) {
  log_at(common::logging::Level::Warning, f, std::forward<A>(a)...);
}
template <class... A>
void LOG_ERROR(fmt::format_string<A...> f, A&&... a) {
  log_at(common::logging::Level::Error, f, std::forward<A>(a)...);
}
template <class... A>
void LOG_CRIT(fmt::format_string<A...> f, A&&... a) {
  log_at(common::logging::Level::Critical, f, std::forward<A>(a)...);
}
template <class... A>
void LOG_ALERT(fmt::format_string<A...> f, A&&... a) {
  log_at(common::logging::Level::Alert, f, std::forward<A>(a)...);
}
template <class... A>
void LOG_EMERG(fmt::format_string<A...> f, A&&... a) {
  log_at(common::logging::Level::Emerg, f, std::forward<A>(a)...);
}

}  // namespace veltrin
