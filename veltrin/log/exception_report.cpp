/*
 * Puts the controller's program name, report file and logger into the common exception report.
 * cntl_setup_exception_report reads the init dictionary and calls log_exceptions, which fills the
 * options and hands them to the common installer. An optional value of the wrong type gives way to
 * its default instead of failing the set-up.
 */
#include "veltrin/log/exception_report.h"

#include <algorithm>

#include "common/logging.h"
#include "veltrin/log/veltrin_logger.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {
constexpr int kMaxReportCount = 1000;
constexpr std::string_view kProgram = "Controller";
}  // namespace

std::string build_exception_report(const common::EscapedException& x, std::string_view version,
                                   common::Clock::wall_time when, long pid, const std::optional<SystemUsage>& usage) {
  return common::build_exception_report(kProgram, x, version, when, pid, usage);
}

void log_exceptions(const std::string& directory, std::string_view version, uint64_t file_size, int file_count) {
  common::ExceptionReportOptions o;
  o.program = std::string(kProgram);
  o.file_name = std::string(kExceptionReportFile);
  o.version = std::string(version);
  o.file_size = file_size;
  o.file_count = file_count;
  // The controller's own logger, once its logging is set up.
  o.log = [](common::logging::Level level, const std::string& m) { log_at(level, "{}", m); };
  common::log_exceptions(directory, std::move(o));
}

bool cntl_setup_exception_report(const json& init, std::string_view version) {
  if (!init.is_object() || !init.contains("Logging") || !init["Logging"].is_object()) return false;
  const json& section = init["Logging"];
  auto tb = section.find("Tracebacks");
  // Only a boolean true installs the report; a missing key or the string "true" returns false.
  if (tb == section.end() || !tb->is_boolean() || !tb->get<bool>()) return false;
  std::string dir = "/var/log/orvik";
  if (auto d = section.find("Directory"); d != section.end() && d->is_string()) dir = d->get<std::string>();
  uint64_t size = kExceptionReportSize;
  if (auto s = section.find("FileSize"); s != section.end() && s->is_number_integer() && s->get<int64_t>() > 0)
    size = s->get<uint64_t>();
  int count = kExceptionReportCount;
  // Zero is a valid count here, unlike for FileSize. The cap applies before the value is narrowed
  // to int: 5000 becomes 1000, while -1 leaves the default.
  if (auto c = section.find("FileCount"); c != section.end() && c->is_number_integer() && c->get<int64_t>() >= 0)
    count = static_cast<int>(std::min<int64_t>(c->get<int64_t>(), kMaxReportCount));
  log_exceptions(dir, version, size, count);
  return true;
}

}  // namespace veltrin
