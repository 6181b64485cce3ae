/*
 * Turns ONU alarm reports into alarm queue entries. Both entry points look up a severity and a
 * suppress flag for each alarm in the configuration, reject unsupported severities, drop
 * suppressed alarms and file the others under the upper-case severity. The GPON path folds all
 * alarms of one managed entity into a single entry, while the EPON path takes one event and queues
 * a history entry followed by a state entry.
 */
#include "veltrin/devices/onu_alarms.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "veltrin/devices/controller_attrs.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/alarms.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {

struct OaRule {
  std::string severity;
  bool suppress = false;
};

bool oa_true(const json& v) { return v.is_boolean() ? v.get<bool>() : (v.is_number() && v.get<double>() != 0); }

// The result refers into j or to the shared static null, so j must outlive it. Since null is not
// an object, nested calls pass a missing level through as null instead of throwing.
const json& oa_child(const json& j, const std::string& key) {
  static const json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

// An alarm with no configuration is still raised, as an unsuppressed 1-ALERT. A "Severity" that is
// not a string keeps that default too.
OaRule oa_rule(const json& cfg) {
  OaRule r{"1-ALERT", false};
  if (!cfg.is_object()) return r;
  auto s = cfg.find("Severity");
  if (s != cfg.end() && s->is_string()) r.severity = s->get<std::string>();
  auto p = cfg.find("Suppress");
  if (p != cfg.end()) r.suppress = oa_true(*p);
  return r;
}

// Severities are accepted in any case and stored in upper case.
std::string oa_upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

void hdl_gpon_alarms(const std::string& onu_id, const json& alarm_cfg, const std::string& me_name, int me_instance,
                     const std::vector<std::string>& alarm_types, ControllerAttrs& attrs) {
  const std::string object = fmt::format(" ({} {})", me_name, me_instance);
  json collected = json::object();
  for (const std::string& alarm : alarm_types) {
    const OaRule r = oa_rule(oa_child(oa_child(alarm_cfg, me_name), alarm));
    // A bad severity costs just this alarm; the loop goes on with the others.
    if (!is_valid_alarm_severity(r.severity)) {
      LOG_ERROR("ONU {} ME {} Alarm {}  Severity {} is not supported", onu_id, me_name, alarm, r.severity);
      continue;
    }
    if (r.suppress) continue;
    json& list = collected[oa_upper(r.severity)];
    if (!list.is_array()) list = json::array();
    // With me_name "ANI-G", instance 1 and alarm "LOS" this appends "GPON:LOS (ANI-G 1)".
    list.push_back("GPON:" + alarm + object);
  }
  // Queued even when every alarm was suppressed or rejected, because the empty map is what clears
  // the entity's earlier alarms.
  attrs.get_alarm_queue().put(alarm_entry_gpon_state(attrs.clock(), "ONU", onu_id, collected, object));
}

void hdl_dpoe_alarm(const json& event, const std::string& onu_id, const json& /*onu_state*/, const json& alarm_cfg,
                    ControllerAttrs& attrs) {
  const json& detail = oa_child(event, "detail");
  const json& type = oa_child(detail, "event_type");
  const json& raised = oa_child(detail, "raised");
  const json& object_type = oa_child(detail, "object_type_str");
  const json& instance = oa_child(detail, "object_instance");
  if (!type.is_string() || raised.is_null() || !object_type.is_string() || instance.is_null()) return;
  const std::string event_type = type.get<std::string>();
  const OaRule r = oa_rule(oa_child(alarm_cfg, event_type));
  if (!is_valid_alarm_severity(r.severity)) {
    LOG_ERROR("ONU {} Alarm {}  Severity {} is not supported", onu_id, event_type, r.severity);
    return;
  }
  if (r.suppress) return;
  const std::string severity = oa_upper(r.severity);
  const std::string instance_text = alarm_value_text(instance);
  const std::string alarm = "EPON:" + event_type + " (" + object_type.get<std::string>() + " " + instance_text + ")";
  // A nonzero number counts as raised; a string of any content counts as cleared.
  const bool on = oa_true(raised);
  // The history goes through the queue as well: the alarm worker alone
  // writes it.
  const json entry =
      alarm_create_hist_entry(event_type, object_type.get<std::string>(), instance_text, severity, std::nullopt, "EPON");
  attrs.get_alarm_queue().put(alarm_entry_update_history(attrs.clock(), "ONU", onu_id, entry, on));
  attrs.get_alarm_queue().put(alarm_entry_dpoe_state(attrs.clock(), "ONU", onu_id, alarm, severity, on));
}

}  // namespace veltrin
