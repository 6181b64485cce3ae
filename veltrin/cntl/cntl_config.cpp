#include "veltrin/cntl/cntl_config.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/dict_utils.h"
#include "veltrin/cntl/cntl_stats.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"
#include "wuro/wuro3/orvik_api.h"
#include "wuro/wuro3/upgrade_manager.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* kLoggers[] = {"WURO", "OLT"};

using common::member;
using common::section;

// The configured value, or `dflt` when the key is absent or null.
json cfg_value(const json& cfg, const char* sect, const char* key, json dflt) {
  const json& v = member(member(cfg, sect), key);
  return v.is_null() ? dflt : v;
}

// Whole seconds of a numeric setting; `dflt` for anything else.
int as_int(const json& v, int dflt) {
  if (v.is_number_integer()) return static_cast<int>(v.get<int64_t>());
  if (v.is_number_float()) return static_cast<int>(v.get<double>());
  return dflt;
}

bool as_bool(const json& v, bool dflt) { return v.is_boolean() ? v.get<bool>() : dflt; }

// Every destination level the wanted table names is already in force. The
// device library merges a table into its own, so a partial wanted table
// never equals the whole current one.
bool destinations_in_force(const json& wanted, const json& current) {
  for (const auto& [logger, levels] : wanted.items())
    for (const auto& [dest, level] : levels.items())
      if (member(member(current, logger.c_str()), dest.c_str()) != level) return false;
  return true;
}

void apply_log_destinations(wuro::OrvikApi& api, const json& cfg, const std::string& mac, json& state) {
  json wanted = json::object();
  for (const char* name : kLoggers) {
    const json& t = member(member(cfg, "Logging"), name);
    if (t.is_object()) wanted[name] = t;
  }
  json current = api.getLogDestinations();
  if (!current.is_object()) {
    LOG_ERROR("CNTL {}  Logging state is not available", mac);
  } else if (!destinations_in_force(wanted, current)) {
    const bool set = api.setLogDestinations(wanted);
    current = api.getLogDestinations();
    // The library ignores levels it does not know and still says yes: only
    // the table it then reports shows whether the change took.
    if (set && current.is_object() && destinations_in_force(wanted, current))
      LOG_NOTICE("CNTL {}  Logging changed to {}", mac, wanted.dump());
    else
      LOG_ERROR("CNTL {}  Logging change to {} failed", mac, wanted.dump());
  }
  if (!current.is_object()) return;
  json& logging = section(state, "Logging");
  for (const char* name : kLoggers) {
    const json& t = member(current, name);
    logging[name] = t.is_object() ? t : json::object();
  }
}

// A collection size: applied when the state has none yet or the
// configuration differs from the state or from the size in force.
void apply_collection_size(const json& cfg, json& state_cntl, const char* key, int64_t in_force,
                           void (Collections::*set)(int64_t), Collections& db, const std::string& mac) {
  const json v = cfg_value(cfg, "CNTL", key, DFLT_MAX_COLLECTION_SIZE);
  if (!v.is_number()) return;
  const int64_t size = v.is_number_float() ? static_cast<int64_t>(v.get<double>()) : v.get<int64_t>();
  const json& held = member(state_cntl, key);
  if (!held.is_null() && held == v && size == in_force) return;
  if (size >= MIN_MAX_COLLECTION_SIZE) {
    (db.*set)(size);
    state_cntl[key] = v;
  } else {
    LOG_ERROR("CNTL {}  {} must be larger than {} bytes ({})", mac, key, MIN_MAX_COLLECTION_SIZE, v.dump());
  }
}

// A ranged setting of the attributes, mirrored into the state only when the
// setter accepts it (a refused value keeps the last accepted one there).
struct RangedSetting {
  const char* section;
  const char* key;
  json dflt;
  std::function<json(const ControllerAttrs&)> get;
  std::function<bool(ControllerAttrs&, const json&)> set;
};

std::vector<RangedSetting> ranged_settings() {
  auto int_setting = [](const char* sect, const char* key, int dflt, int (ControllerAttrs::*get)() const,
                        bool (ControllerAttrs::*set)(int)) {
    return RangedSetting{sect, key, dflt, [get](const ControllerAttrs& a) { return json((a.*get)()); },
                         [set, dflt](ControllerAttrs& a, const json& v) {
                           return v.is_number() && (a.*set)(as_int(v, dflt));
                         }};
  };
  return {
      int_setting("CNTL", "Max Services", 8, &ControllerAttrs::get_max_services, &ControllerAttrs::set_max_services),
      int_setting("CNTL", "Alarm History Duration", 90, &ControllerAttrs::get_alarm_history_duration,
                  &ControllerAttrs::set_alarm_history_duration),
      int_setting("ONU", "Max FW Upgrades", 4, &ControllerAttrs::get_max_fw_upgrades,
                  &ControllerAttrs::set_max_fw_upgrades),
      RangedSetting{"ONU", "Service Config Policy", "Disabled",
                    [](const ControllerAttrs& a) { return json(a.get_srv_cfg_policy()); },
                    [](ControllerAttrs& a, const json& v) {
                      return a.set_srv_cfg_policy(v.is_string() ? v.get<std::string>() : v.dump());
                    }},
      int_setting("ONU", "Realtime Stats Sample", 1, &ControllerAttrs::get_rt_stats_sample,
                  &ControllerAttrs::set_rt_stats_sample),
      int_setting("Protection", "Toggle Wait Time", 65535, &ControllerAttrs::get_toggle_wait_time,
                  &ControllerAttrs::set_toggle_wait_time),
  };
}

double monotonic_seconds(const common::Clock& clock) {
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

}  // namespace

CntlConfigResult cntl_config(wuro::OrvikApi* api, const json& cfg, const json& alarm_rules, json& state,
                             double last_stats_time, wuro::UpgradeManager* upg_mgr, ControllerAttrs& attrs,
                             Collections& db, json& alarm_history, const CntlConfigHooks& hooks) {
  const std::string& mac = attrs.get_address();
  CntlConfigResult result{false, last_stats_time};
  // Sections are created up front: ordered_json keeps members in a vector,
  // so adding one later would move the sections referenced below.
  for (const char* name : {"CNTL", "ONU", "Protection", "Logging", "Networks"}) section(state, name);

  // 1. Device-library call tracing.
  const json trace = cfg_value(cfg, "CNTL", "WURO Trace", json::array());
  if (api) wuro::OrvikApi::traceCalls(trace);
  section(state, "CNTL")["WURO Trace"] = trace;

  // 2, 3. Controller log levels, then the device library's destinations.
  cntl_config_logging(cfg, state);
  if (api) apply_log_destinations(*api, cfg, mac, state);
  json& logging = section(state, "Logging");
  for (const char* name : kLoggers)
    if (!member(logging, name).is_object()) logging[name] = json::object();

  // 4. Shutdown.
  if (as_bool(cfg_value(cfg, "CNTL", "Shutdown", false), false)) {
    LOG_NOTICE("CNTL {}  Config File Shutdown", mac);
    db.log_update("CNTL", "6-INFO", mac, "Controller Shutdown by Config File");
    section(state, "CNTL")["Shutdown"] = true;
    if (hooks.alarm_eval && alarm_rules.is_structured() && !alarm_rules.empty())
      hooks.alarm_eval("STATE", alarm_rules, state, state, alarm_history);
    // A history that could not be read is not replaced by nothing.
    if (!alarm_history.is_null()) db.db_put_alarm_history("CNTL", mac, alarm_history);
    db.db_put_state("CNTL", mac, state);
    // Nothing else of the pass runs; the caller stops the threads first and
    // then ends the process.
    return {false, last_stats_time, true};
  }
  section(state, "CNTL")["Shutdown"] = false;

  // 5. Host interfaces.
  state["Networks"] = cntl_get_networks();

  // 6. Intervals and the unprovisioned-ONU switch.
  json& cntl = section(state, "CNTL");
  json& onu = section(state, "ONU");
  cntl["Loop Delay"] = cfg_value(cfg, "CNTL", "Loop Delay", 0);
  const int stats_sample = as_int(cfg_value(cfg, "CNTL", "Statistic Sample", 300), 300);
  attrs.set_stats_sample(stats_sample);
  cntl["Statistic Sample"] = stats_sample;
  const int olt_timeout = as_int(cfg_value(cfg, "CNTL", "OLT Timeout", 300), 300);
  attrs.set_olt_timeout(olt_timeout);
  cntl["OLT Timeout"] = olt_timeout;
  const int upload = as_int(cfg_value(cfg, "ONU", "MIB Upload Refresh Interval", 60), 60);
  attrs.set_upload_interval(upload);
  onu["MIB Upload Refresh Interval"] = upload;
  const bool unprov = as_bool(cfg_value(cfg, "CNTL", "Allow Unprov ONUs", true), true);
  attrs.set_allow_unprov_onus(unprov);
  cntl["Allow Unprov ONUs"] = unprov;

  // 7. Pause: one syslog record per change, not one per pass.
  const bool pause = as_bool(cfg_value(cfg, "CNTL", "Pause", false), false);
  attrs.set_paused(pause);
  const bool state_paused = as_bool(member(cntl, "Pause"), false);
  if (pause && !state_paused) {
    cntl["Pause"] = true;
    LOG_INFO("CNTL {}  Pause Started by Config file", mac);
    db.log_update("CNTL", "6-INFO", mac, "Controller Pause Started by Config File");
  } else if (!pause && state_paused) {
    cntl["Pause"] = false;
    LOG_INFO("CNTL {}  Pause Ended by Config file", mac);
    db.log_update("CNTL", "6-INFO", mac, "Controller Pause Ended by Config File");
  }

  // 8. Capped collection sizes.
  apply_collection_size(cfg, cntl, "Max STATS Size", db.db_get_max_stats_size(), &Collections::db_set_max_stats_size,
                        db, mac);
  apply_collection_size(cfg, cntl, "Max SYSLOG Size", db.db_get_max_syslog_size(),
                        &Collections::db_set_max_syslog_size, db, mac);

  // 9. Ranged limits.
  for (const RangedSetting& s : ranged_settings()) {
    const json v = cfg_value(cfg, s.section, s.key, s.dflt);
    json& st = section(state, s.section);
    const json& held = member(st, s.key);
    if (!held.is_null() && held == v && s.get(attrs) == v) continue;
    if (s.set(attrs, v)) st[s.key] = v;
  }

  // 10. Thread counts: the attributes only.
  const int onu_threads = as_int(cfg_value(cfg, "CNTL", "ONU Threads", 0), 0);
  if (onu_threads != attrs.get_num_onu_threads()) attrs.set_num_onu_threads(onu_threads);
  const int olt_threads = as_int(cfg_value(cfg, "CNTL", "OLT Threads", DFLT_NUM_OLT_THREADS), DFLT_NUM_OLT_THREADS);
  if (olt_threads != attrs.get_num_olt_threads()) attrs.set_num_olt_threads(olt_threads);

  // 11. Fast failover: each change is counted; the main loop mirrors it.
  const bool ff = as_bool(cfg_value(cfg, "Protection", "Fast Failover", false), false);
  const json& held_ff = member(section(state, "Protection"), "Fast Failover");
  if (held_ff.is_null() || held_ff != json(ff) || attrs.get_fast_failover() != ff) {
    attrs.set_fast_failover(ff);
    attrs.incr_fast_failover_changes_local();
  }

  // 12. Statistics cycle. 0 means none yet, whatever the monotonic clock
  // reads, so the first pass is always one.
  if (!as_bool(member(section(state, "CNTL"), "Pause"), false)) {
    const double sample = as_int(cfg_value(cfg, "CNTL", "Statistic Sample", 300), 300);
    const double now = monotonic_seconds(attrs.clock());
    if (last_stats_time == 0 || now - last_stats_time >= sample) {
      LOG_DEBUG("CNTL {}  Statistic Gathering Cycle", mac);
      result.gather_stats_cycle = true;
      result.last_stats_time = now;
    }
  }

  // 13. ONU firmware upgrades in progress.
  if (upg_mgr) {
    const wuro::UpgradeList inprogress = upg_mgr->get_inprogress();
    if (inprogress.busy) {
      // Unknown this pass, not "none": the last list stays.
      LOG_DEBUG("CNTL {}  ONU FW Upgrades not read: upgrade manager busy", mac);
    } else {
      section(state, "ONU")["FW Upgrades"] = inprogress.onus;
      if (!inprogress.onus.empty())
        LOG_DEBUG("CNTL {}  ONU FW Upgrades In-progress {}", mac, json(inprogress.onus).dump());
    }
  }
  return result;
}

}  // namespace veltrin
