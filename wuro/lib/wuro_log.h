#pragma once
// The device library's two loggers: "WURO" for the library's own messages
// and "OLT" for the log messages OLTs report. Both have a console, a rotating
// file and a syslog handler; the API root object configures them from the
// controller's options. Configuration calls and logging: any thread.

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/logging.h"

namespace wuro {

common::logging::Logger& wuro_logger();
common::logging::Logger& olt_logger();

template <class... A>
void EMERG(fmt::format_string<A...> f, A&&... a) {
  wuro_logger().logf(common::logging::Level::Emerg, f, std::forward<A>(a)...);
}
template <class... A>
void ALERT(fmt::format_string<A...> f, A&&... a) {
  wuro_logger().logf(common::logging::Level::Alert, f, std::forward<A>(a)...);
}
template <class... A>
void CRITICAL(fmt::format_string<A...> f, A&&... a) {
  wuro_logger().logf(common::logging::Level::Critical, f, std::forward<A>(a)...);
}
template <class... A>
void ERROR(fmt::format_string<A...> f, A&&... a) {
  wuro_logger().logf(common::logging::Level::Error, f, std::forward<A>(a)...);
}
template <class... A>
void WARNING(fmt::format_string<A...> f, A&&... a) {
  wuro_logger().logf(common::logging::Level::Warning, f, std::forward<A>(a)...);
}
template <class... A>
void NOTICE(fmt::format_string<A...> f, A&&... a) {
  wuro_logger().logf(common::logging::Level::Notice, f, std::forward<A>(a)...);
}
template <class... A>
void INFO(fmt::format_string<A...> f, A&&... a) {
  wuro_logger().logf(common::logging::Level::Info, f, std::forward<A>(a)...);
}
template <class... A>
void DEBUG(fmt::format_string<A...> f, A&&... a) {
  wuro_logger().logf(common::logging::Level::Debug, f, std::forward<A>(a)...);
}

// Where the default configuration writes; read at each init. Tests point
// them at a temporary directory and socket.
struct LogDestinations {
  std::string file_path = "/var/log/wuro.log";
  std::string syslog_socket = "/dev/log";
  std::FILE* console = nullptr;  // not owned; null is standard output
};
void set_log_destinations(LogDestinations d);

// options: the controller's logFileOptions (keys "FileSize", "FileCount",
// "Directory", "Timestamp", "Facility", optionally under "logging");
// levels: handler name ("Console", "File", "Syslog", any case) to a level
// name or "disable". A null json means not given. Throws std::runtime_error
// when the configuration cannot be installed even after dropping one
// missing destination.
void orvik_logger_init();
void orvik_logger_init(const nlohmann::ordered_json& options);
void orvik_logger_init(const nlohmann::ordered_json& options, const nlohmann::ordered_json& levels);
void orvik_logger_set_levels(const nlohmann::ordered_json& levels);
void orvik_logger_console_use_timestamp(bool use = true);
std::optional<int> orvik_logger_args_to_log_level(std::string_view name);

void olt_logger_init();
void olt_logger_init(const nlohmann::ordered_json& options);
void olt_logger_init(const nlohmann::ordered_json& options, const nlohmann::ordered_json& levels);
void olt_logger_set_levels(const nlohmann::ordered_json& levels);
void olt_logger_console_use_timestamp(bool use = true);
std::optional<int> olt_logger_args_to_log_level(std::string_view name);

// One OLT log message on "OLT": severity is the syslog one (0 EMERG ...
// 7 DEBUG; anything else is not logged), timestamp_ms the OLT's clock.
void olt_logger_print(std::string_view olt_addr, int level, uint64_t timestamp_ms, std::string_view comp = "",
                      std::string_view text = "");

}  // namespace wuro
