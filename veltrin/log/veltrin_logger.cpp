/*
 * Owns the controller's logging: one process-wide module logger, built from the init dictionary
 * and later adjusted from the controller configuration. cntl_log_init replaces the logger and then
 * raises the ready flag; cntl_config_logging does nothing before that. The pointer has no lock, so
 * building and configuring belong on the main loop thread, while the atomic flag can be read from
 * other threads.
 */
#include "veltrin/log/veltrin_logger.h"

#include <cstdlib>
#include <memory>

namespace veltrin {

namespace lg = common::logging;
using json = nlohmann::ordered_json;

namespace {

// The "Db" handler of the configuration would write records to the
// database; it is taken out at start and "CNTL-CFG" cannot bring it back,
// so it is never built: only its removal is logged.
class VeltrinLogging final : public common::Logging {
 public:
  using common::Logging::Logging;

 protected:
  void after_build() override { logger().log(lg::Level::Info, "Logger disabled Database handler"); }
};

std::atomic<bool> g_ready{false};
std::unique_ptr<VeltrinLogging> g_logging;  // main loop thread only

}  // namespace

lg::Logger& veltrin_logger() {
  static lg::Logger& l = lg::get_logger(kLoggerName);
  return l;
}

bool veltrin_logging_ready() { return g_ready.load(std::memory_order_acquire); }

bool is_k8s() { return common::k8s_set(); }

common::Logging* cntl_logging() { return g_logging.get(); }

void cntl_log_init(const json& init, const VeltrinLogDestinations& dest) {
  common::LoggingOptions o;
  o.syslog_socket = dest.syslog_socket;
  o.console = dest.console;
  o.fallback_console = dest.fallback_console ? dest.fallback_console : stderr;
  o.print = dest.print;
  o.level_aliases = false;
  o.controller_texts = true;
  const json logging_section =
      init.is_object() && init.contains("Logging") && init["Logging"].is_object() ? init["Logging"] : json::object();
  if (auto f = logging_section.find("Facility"); f != logging_section.end() && f->is_string() && !f->empty()) {
    // An unknown name does not stop the set-up: the option keeps its default, and the notice is
    // printed directly because the logger is not built yet.
    if (auto n = lg::syslog_facility(f->get<std::string>())) {
      o.syslog_facility = *n;
    } else {
      std::FILE* out = dest.print ? dest.print : stdout;
      std::fprintf(out, "Veltrin Syslog facility %s is unknown, using user\n", f->get<std::string>().c_str());
      std::fflush(out);
    }
  }
  g_logging.reset();  // one module logger at a time
  g_logging = std::make_unique<VeltrinLogging>(std::string(kLoggerName), dest.file_path, o);
  g_logging->module_init(logging_section);
  // Set last, with release order: a thread that reads true through the acquire load also sees the
  // finished set-up.
  g_ready.store(true, std::memory_order_release);
}

void cntl_config_logging(const json& cntl_cfg, json& cntl_state) {
  if (!g_logging || !cntl_cfg.is_object()) return;
  auto section = cntl_cfg.find("Logging");
  if (section == cntl_cfg.end() || !section->is_object()) return;
  auto entry = section->find(kLoggerName);
  if (entry == section->end()) return;
  // Applied before the state is touched, so an exception from here leaves cntl_state as it was.
  g_logging->log_config(*section);
  if (!cntl_state.is_object()) cntl_state = json::object();
  json& state_logging = cntl_state["Logging"];
  if (!state_logging.is_object()) state_logging = json::object();
  state_logging[std::string(kLoggerName)] = *entry;
}

}  // namespace veltrin
