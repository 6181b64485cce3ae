/*
 * Builds a small logger tree on the shared daemon logging and switches records on or off by
 * feature. The after_build hook leaves the feature children without handlers and propagating, so
 * their records go out through the handlers of "Zendrik". A config then changes only each child's
 * disabled flag. Callers log through zendrik_log, which drops records until the module logger
 * exists.
 */
#include "zendrik/util/zendrik_logging.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace zendrik {

namespace lg = common::logging;
using json = nlohmann::ordered_json;

namespace {

common::LoggingOptions with_width(common::LoggingOptions o) {
  o.name_width = kZendrikNameWidth;
  o.console_follower.clear();  // the relay has no state-machine logger
  return o;
}

std::string lower_text(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

lg::Logger& feature_logger(std::string_view feature) {
  // Made once, at DEBUG, each showing only its feature in the name column.
  static const std::array<lg::Logger*, kFeatures.size()> known = [] {
    std::array<lg::Logger*, kFeatures.size()> a{};
    for (size_t i = 0; i < kFeatures.size(); ++i) {
      a[i] = &lg::get_logger(std::string(kZendrikModule) + "." + std::string(kFeatures[i]));
      a[i]->set_display_name(std::string(kFeatures[i]));
      a[i]->set_level(lg::to_int(lg::Level::Debug));
    }
    return a;
  }();
  // An unlisted name falls through to a fresh lookup on each call and gets neither the display
  // name nor the DEBUG level.
  for (size_t i = 0; i < kFeatures.size(); ++i)
    if (kFeatures[i] == feature) return *known[i];
  return lg::get_logger(std::string(kZendrikModule) + "." + std::string(feature));
}

ZendrikLogging::ZendrikLogging(common::LoggingOptions opts, std::string file_path)
    : common::Logging(std::string(kZendrikModule), std::move(file_path), with_width(std::move(opts))) {}

void ZendrikLogging::after_build() {
  for (std::string_view f : kFeatures) {
    lg::Logger& l = feature_logger(f);
    l.set_level(lg::to_int(lg::Level::Debug));
    l.set_propagate(true);
    l.set_handlers({});
    l.set_disabled(false);
  }
}

void ZendrikLogging::log_config(const json& cntl_cfg_logging) {
  common::Logging::log_config(cntl_cfg_logging);
  // A missing, non-object or empty module entry leaves the feature switches as they were.
  if (!cntl_cfg_logging.is_object()) return;
  auto entry = cntl_cfg_logging.find(module());
  if (entry == cntl_cfg_logging.end() || !entry->is_object() || entry->empty()) return;
  apply_features(*entry);
}

void ZendrikLogging::apply_features(const json& entry) {
  std::vector<std::string> listed;
  if (auto it = entry.find("Features"); it != entry.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) listed.push_back(lower_text(v.get<std::string>()));
  for (std::string_view f : kFeatures) {
    // With ["dhcp"] both DHCP names contain the text and stay on, while the EAPOL and PPPoE
    // loggers are disabled. A list with no strings in it counts as empty, so everything is on.
    bool on = listed.empty();
    const std::string name = lower_text(f);
    for (const auto& l : listed)
      if (name.find(l) != std::string::npos) on = true;
    feature_logger(f).set_disabled(!on);
  }
}

void zendrik_log(lg::Level level, std::string_view message, std::string_view feature, bool override_levels) noexcept {
  // An exception leaving a noexcept function would end the process, so a failure here costs the
  // record only.
  try {
    if (!common::daemon_log::module_logger()) return;
    lg::Logger& l = feature.empty() ? lg::get_logger(kZendrikModule) : feature_logger(feature);
    if (override_levels)
      l.log_all_handlers(lg::to_int(level), message);
    else
      l.log(level, message);
  } catch (...) {
  }
}

}  // namespace zendrik
