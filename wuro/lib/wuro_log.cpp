/*
 * Turns built-in defaults, JSON options and level tables into logging configurations and installs
 * them through common::logging. The free functions forward to one of two ModuleLog objects, which
 * differ in logger name and default handler level. Init starts from the defaults and the
 * destinations set at that moment; later calls edit a copy of the last installed configuration and
 * keep it once it installs. Until a first init has succeeded that configuration is empty, so init
 * comes before level or timestamp changes.
 */
#include "wuro/lib/wuro_log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "common/text.h"

namespace wuro {

namespace lg = common::logging;
using json = nlohmann::ordered_json;

lg::Logger& wuro_logger() {
  static lg::Logger& l = lg::get_logger("WURO");
  return l;
}

lg::Logger& olt_logger() {
  static lg::Logger& l = lg::get_logger("OLT");
  return l;
}

namespace {

constexpr uint64_t kFileSize = 1024000;
constexpr int kFileCount = 3;

using common::lower;

// Guards destinations(), whose reference must not be used without it.
std::mutex g_dest_mutex;
LogDestinations& destinations() {
  static LogDestinations d;
  return d;
}

// Returns a copy, so the lock is released before the install starts.
LogDestinations current_destinations() {
  std::lock_guard g(g_dest_mutex);
  return destinations();
}

// The configuration of one of the two loggers; all access under m.
class ModuleLog {
 public:
  ModuleLog(std::string name, lg::Level handler_level, lg::Logger& (*logger)())
      : name_(std::move(name)), handler_level_(handler_level), logger_(logger) {}

  // Rebuilds from the defaults rather than from cfg_, so level and timestamp changes made since
  // the last init are lost. Options go in before levels. m_ is taken before g_dest_mutex; no code
  // here takes them in the other order.
  void init(const json* options, const json* levels) {
    std::lock_guard g(m_);
    const LogDestinations dest = current_destinations();
    lg::Config cfg = default_config(dest);
    if (options) apply_options(cfg, *options);
    // A levels table at start still gets the missing-destination fallback:
    // without it a host lacking /dev/log would have no library logging.
    if (levels && levels->is_object()) apply_levels(cfg, *levels);
    if (install_at_init(cfg, dest)) cfg_ = std::move(cfg);
  }

  void set_levels(const json& levels) {
    if (!levels.is_object()) return;
    std::lock_guard g(m_);
    // Work on a copy: if the install fails, cfg_ must still describe the handlers in use.
    lg::Config cfg = cfg_;
    apply_levels(cfg, levels);
    reinstall(std::move(cfg));
  }

  void console_use_timestamp(bool use) {
    std::lock_guard g(m_);
    lg::Config cfg = cfg_;
    lg::HandlerConfig* c = cfg.find_handler("console");
    // There is no console entry before the first successful init, and then nothing to reinstall.
    if (!c) return;
    c->format = std::string(use ? lg::kFormatTimestamp : lg::kFormatPlain);
    reinstall(std::move(cfg));
  }

 private:
  lg::Config default_config(const LogDestinations& dest) const {
    lg::Config cfg;
    const int level = lg::to_int(handler_level_);
    lg::HandlerConfig console;
    console.name = "console";
    console.level = level;
    console.stream = dest.console;
    lg::HandlerConfig file;
    file.name = "file";
    file.kind = lg::HandlerKind::File;
    file.level = level;
    file.path = dest.file_path;
    file.max_bytes = kFileSize;
    file.backup_count = kFileCount;
    lg::HandlerConfig syslog;
    syslog.name = "syslog";
    syslog.kind = lg::HandlerKind::Syslog;
    syslog.level = level;
    syslog.socket_path = dest.syslog_socket;
    // Syslog prefixes a line with facility * 8 + severity, so an INFO line starts with <14> here:
    // 1 * 8 + 6.
    syslog.facility = 1;
    cfg.handlers = {console, file, syslog};
    // Both loggers pass everything from DEBUG up and leave the filtering to the handler levels.
    // The named one does not propagate, or its lines would appear again on the root's console. The
    // unnamed entry is the root logger, which both modules therefore configure.
    cfg.loggers = {
        {name_, lg::to_int(lg::Level::Debug), false, {"console", "file", "syslog"}},
        {"", lg::to_int(lg::Level::Debug), true, {"console"}},
    };
    return cfg;
  }

  static std::optional<uint64_t> non_negative(const json& v) {
    // Unsigned goes first: is_number_integer() holds for it too, and 2^63 read as int64_t would
    // come out negative and be refused.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
  }

  // Needs a cfg fresh from default_config, because the three handler pointers are used unchecked.
  // A value of the wrong type or out of range leaves the default in place. Option keys are
  // case-sensitive, unlike handler names.
  static void apply_options(lg::Config& cfg, const json& given) {
    const json* opts = &given;
    // An object under "logging" replaces the outer table, whose other keys are then not read.
    if (given.is_object() && given.contains("logging") && given["logging"].is_object()) opts = &given["logging"];
    if (!opts->is_object()) return;
    lg::HandlerConfig* file = cfg.find_handler("file");
    lg::HandlerConfig* console = cfg.find_handler("console");
    lg::HandlerConfig* syslog = cfg.find_handler("syslog");
    if (auto it = opts->find("FileSize"); it != opts->end())
      if (auto n = non_negative(*it)) file->max_bytes = *n;
    // The upper bound keeps the cast to int in range; 1001 is ignored and the count stays 3.
    if (auto it = opts->find("FileCount"); it != opts->end())
      if (auto n = non_negative(*it); n && *n <= 1000) file->backup_count = static_cast<int>(*n);
    if (auto it = opts->find("Directory"); it != opts->end() && it->is_string() && !it->get<std::string>().empty()) {
      std::string dir = it->get<std::string>();
      // back() needs the non-empty string checked above. With the default path, "/tmp/x" and
      // "/tmp/x/" both give "/tmp/x/wuro.log".
      if (dir.back() != '/') dir.push_back('/');
      file->path = dir + std::filesystem::path(file->path).filename().string();
    }
    if (auto it = opts->find("Timestamp"); it != opts->end() && it->is_boolean())
      console->format = std::string(it->get<bool>() ? lg::kFormatTimestamp : lg::kFormatPlain);
    if (auto it = opts->find("Facility"); it != opts->end()) {
      std::optional<int> f;
      if (it->is_string()) f = lg::syslog_facility(it->get<std::string>());
      if (auto n = non_negative(*it); n && *n <= 23) f = static_cast<int>(*n);
      if (f) syslog->facility = *f;
    }
  }

  // Disabling detaches the handler from this logger but leaves its entry in cfg, so a later level
  // name can attach it again: {console, file, syslog} becomes {file, syslog} after "disabled",
  // then {file, syslog, console} after "debug". The root logger keeps its console throughout. If
  // two keys differ only in case, the later one wins.
  void apply_levels(lg::Config& cfg, const json& levels) {
    for (const auto& [key, value] : levels.items()) {
      const std::string handler = lower(key);
      lg::HandlerConfig* hc = cfg.find_handler(handler);
      if (!hc) {
        logger_().logf(lg::Level::Info, "Skipping {} logging setup for {} handler because config is not available.",
                       name_, handler);
        continue;
      }
      if (!value.is_string()) continue;
      const std::string v = lower(value.get<std::string>());
      // The lookup is unchecked because a configuration with handlers comes from default_config,
      // which also adds this logger.
      auto& attached = cfg.find_logger(name_)->handlers;
      if (v == "disable" || v == "disabled") {
        attached.erase(std::remove(attached.begin(), attached.end(), handler), attached.end());
      } else if (auto level = orvik_logger_args_to_log_level(v)) {
        if (std::find(attached.begin(), attached.end(), handler) == attached.end()) attached.push_back(handler);
        hc->level = *level;
      }
    }
  }

  // Bypasses the loggers, since at a first init their handlers are not installed yet.
  static void print(const LogDestinations& dest, const std::string& line) {
    std::FILE* out = dest.console ? dest.console : stdout;
    std::string l = line + "\n";
    std::fwrite(l.data(), 1, l.size(), out);
    std::fflush(out);
  }

  void drop_handler(lg::Config& cfg, const std::string& handler) {
    auto& hs = cfg.handlers;
    // The handler argument must not refer to a name inside cfg, as erasing moves those strings.
    // The loggers' lists lose the name too, so that none refers to a handler without an entry.
    hs.erase(std::remove_if(hs.begin(), hs.end(), [&](const auto& h) { return h.name == handler; }), hs.end());
    for (auto& l : cfg.loggers) l.handlers.erase(std::remove(l.handlers.begin(), l.handlers.end(), handler), l.handlers.end());
    // Also detaches a handler that an earlier init left on the live logger.
    logger_().remove_handler(handler);
  }

  // True when the configuration (perhaps less one missing destination) is
  // in place; false when the previous one stays.
  bool install_at_init(lg::Config& cfg, const LogDestinations& dest) {
    auto err = lg::install(cfg);
    if (!err) return true;
    if (err->missing_destination && cfg.find_handler(err->handler)) {
      print(dest, fmt::format("Skipping {} logging setup for {} handler because config is not available.", name_,
                              err->handler));
      // cfg belongs to init, which stores the reduced configuration, so later changes do not try
      // the dropped handler again.
      drop_handler(cfg, err->handler);
      // There is one fallback: a second failure of whatever kind reaches init's caller, with cfg_
      // unchanged.
      if (auto again = lg::install(cfg)) throw std::runtime_error(again->message);
      return true;
    }
    print(dest, fmt::format("INFO - Unable to set {} logging setup - {}", name_, err->message));
    return false;
  }

  // The configuration is kept only once installed, so a failure leaves the
  // one in place.
  void reinstall(lg::Config cfg) {
    // Unlike at init, no handler is dropped, so a level change fails as a whole when a destination
    // has gone.
    if (auto err = lg::install(cfg)) {
      logger_().logf(lg::Level::Error, "Unable to update {} logging configuration - {}", name_, err->message);
      return;
    }
    cfg_ = std::move(cfg);
  }

  const std::string name_;
  const lg::Level handler_level_;
  lg::Logger& (*logger_)();
  std::mutex m_;
  lg::Config cfg_;  // the installed configuration
};

ModuleLog& wuro_module() {
  static ModuleLog m("WURO", lg::Level::Info, &wuro_logger);
  return m;
}

ModuleLog& olt_module() {
  static ModuleLog m("OLT", lg::Level::Debug, &olt_logger);
  return m;
}

}  // namespace

// Takes effect at the next init; level and timestamp changes reuse the paths already stored in
// cfg_.
void set_log_destinations(LogDestinations d) {
  std::lock_guard g(g_dest_mutex);
  destinations() = std::move(d);
}

// The core knows NOTICE, ALERT and EMERG from the start, so registering them
// at init has nothing left to do.
void orvik_logger_init() { wuro_module().init(nullptr, nullptr); }
void orvik_logger_init(const json& options) { wuro_module().init(options.is_null() ? nullptr : &options, nullptr); }
void orvik_logger_init(const json& options, const json& levels) {
  wuro_module().init(options.is_null() ? nullptr : &options, levels.is_null() ? nullptr : &levels);
}
void orvik_logger_set_levels(const json& levels) { wuro_module().set_levels(levels); }
void orvik_logger_console_use_timestamp(bool use) { wuro_module().console_use_timestamp(use); }

// Case is ignored. The numbers rise with severity, the reverse of the syslog scale that
// olt_logger_print takes.
std::optional<int> orvik_logger_args_to_log_level(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"emerg", 52}, {"alert", 51}, {"critical", 50}, {"error", 40},
      {"warning", 30}, {"notice", 25}, {"info", 20}, {"debug", 10},
  };
  const std::string l = lower(name);
  for (const auto& [n, v] : kNames)
    if (n == l) return v;
  return std::nullopt;
}

void olt_logger_init() { olt_module().init(nullptr, nullptr); }
void olt_logger_init(const json& options) { olt_module().init(options.is_null() ? nullptr : &options, nullptr); }
void olt_logger_init(const json& options, const json& levels) {
  olt_module().init(options.is_null() ? nullptr : &options, levels.is_null() ? nullptr : &levels);
}
void olt_logger_set_levels(const json& levels) { olt_module().set_levels(levels); }
void olt_logger_console_use_timestamp(bool use) { olt_module().console_use_timestamp(use); }
std::optional<int> olt_logger_args_to_log_level(std::string_view name) { return orvik_logger_args_to_log_level(name); }

void olt_logger_print(std::string_view olt_addr, int level, uint64_t timestamp_ms, std::string_view comp,
                      std::string_view text) {
  // Indexed by syslog severity, so the order of the entries matters.
  static constexpr lg::Level kBySeverity[] = {lg::Level::Emerg,   lg::Level::Alert,  lg::Level::Critical,
                                              lg::Level::Error,   lg::Level::Warning, lg::Level::Notice,
                                              lg::Level::Info,    lg::Level::Debug};
  if (level < 0 || level > 7) return;
  // 1234567 ms prints as (1234.567) and 5 ms as (0.005). comp is padded to nine characters; a
  // longer one is not cut.
  olt_logger().logf(kBySeverity[level], "OLT {}  ({}.{:03}) {:<9} {}", olt_addr, timestamp_ms / 1000,
                    timestamp_ms % 1000, comp, text);
}

}  // namespace wuro
