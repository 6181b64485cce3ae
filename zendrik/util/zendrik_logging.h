#pragma once
// The relay's logging: the shared daemon set-up under the module "Zendrik"
// with a 15-wide name column, plus one child logger per protocol relay
// ("feature") that an operator can switch on or off from CNTL-CFG without
// touching the handlers' levels.

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>

#include "common/daemon_logging.h"
#include "common/logging.h"

namespace zendrik {

inline constexpr std::string_view kZendrikModule = "Zendrik";
inline constexpr std::string_view kZendrikLogFile = "/var/log/orvik/zendrik.log";
inline constexpr int kZendrikNameWidth = 15;

inline constexpr std::string_view kFeatureEapol = "EapolSidecar";
inline constexpr std::string_view kFeatureDhcpv4 = "Dhcpv4Sidecar";
inline constexpr std::string_view kFeatureDhcpv6 = "Dhcpv6Sidecar";
inline constexpr std::string_view kFeaturePppoe = "PppoeSidecar";
inline constexpr std::array<std::string_view, 4> kFeatures = {kFeatureEapol, kFeatureDhcpv4, kFeatureDhcpv6,
                                                              kFeaturePppoe};

// "Zendrik." + feature: the child logger of a feature (created on first use).
common::logging::Logger& feature_logger(std::string_view feature);

// Same thread rules as common::Logging: configuration on the owner thread
// (the set-up, then the log poll thread); logging from any thread.
class ZendrikLogging : public common::Logging {
 public:
  // The name width is always 15, whatever opts says. Tests give their own
  // file path; the init file's "Logging"."Directory" moves it at set-up.
  explicit ZendrikLogging(common::LoggingOptions opts = {}, std::string file_path = std::string(kZendrikLogFile));

  // The handler steps of the base class, then the features: with a
  // non-empty "Features" list a feature logger is on when its name
  // contains a listed name (any case), otherwise every one is on.
  void log_config(const nlohmann::ordered_json& cntl_cfg_logging) override;

 protected:
  // Feature loggers at DEBUG, passing records on to "Zendrik", showing only
  // the feature in the name column.
  void after_build() override;

 private:
  void apply_features(const nlohmann::ordered_json& entry);
};

// The level operations: through the feature's child logger, or "Zendrik"
// when no feature is named; dropped before the logging is set up and while
// that logger is disabled. With override_levels the record reaches every
// handler whatever its level, for this record only. Any thread.
void zendrik_log(common::logging::Level level, std::string_view message, std::string_view feature = {},
                 bool override_levels = false) noexcept;

namespace zlog {
inline void LOG_DEBUG(std::string_view m, std::string_view feature = {}, bool override_levels = false) {
  zendrik_log(common::logging::Level::Debug, m, feature, override_levels);
}
inline void LOG_INFO(std::string_view m, std::string_view feature = {}, bool override_levels = false) {
  zendrik_log(common::logging::Level::Info, m, feature, override_levels);
}
inline void LOG_NOTICE(std::string_view m, std::string_view feature = {}, bool override_levels = false) {
  zendrik_log(common::logging::Level::Notice, m, feature, override_levels);
}
inline void LOG_WARN(std::string_view m, std::string_view feature = {}, bool override_levels = false) {
  zendrik_log(common::logging::Level::Warning, m, feature, override_levels);
}
inline void LOG_ERROR(std::string_view m, std::string_view feature = {}, bool override_levels = false) {
  zendrik_log(common::logging::Level::Error, m, feature, override_levels);
}
inline void LOG_CRIT(std::string_view m, std::string_view feature = {}, bool override_levels = false) {
  zendrik_log(common::logging::Level::Critical, m, feature, override_levels);
}
inline void LOG_ALERT(std::string_view m, std::string_view feature = {}, bool override_levels = false) {
  zendrik_log(common::logging::Level::Alert, m, feature, override_levels);
}
inline void LOG_EMERG(std::string_view m, std::string_view feature = {}, bool override_levels = false) {
  zendrik_log(common::logging::Level::Emerg, m, feature, override_levels);
}
}  // namespace zlog

}  // namespace zendrik
