/*
 * Fills the main loop's alarm hooks with the real alarm functions and binds them to the
 * controller's attributes for database, clock, version and address. Evaluating a rule list takes
 * two steps: the check turns rules and subject into alarms, then the update applies these to the
 * state and history. The timed purge is wired twice: the loop's hook passes no callback, while the
 * purge check set on the attributes passes one that puts each entry on a queue. Both of them and
 * the Alarm Worker take the same scope, so they agree on which histories may be touched.
 */
#include "veltrin/cntl/cntl_services.h"

#include <string>

#include "veltrin/devices/controller_attrs.h"
#include "veltrin/utils/alarms.h"
#include "veltrin/utils/collections.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_onu.h"
#include "wuro/wuro3/orvik_api.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {

AlarmEnv services_alarm_env(ControllerAttrs& attrs) {
  return AlarmEnv{attrs.get_db(), attrs.clock(), attrs.get_version()};
}

}  // namespace

AlarmPurgeScope cntl_alarm_purge_scope(ControllerAttrs& attrs) {
  AlarmPurgeScope scope;
  scope.olt_on_controller = [&attrs](const std::string& olt) { return attrs.is_olt_on_controller(olt); };
  // Searches the ONUs of every OLT on each call and returns the address of the first OLT with a
  // match. Without a device library or with an empty id there is no answer.
  scope.onu_olt = [&attrs](const std::string& onu_id) -> std::optional<std::string> {
    std::shared_ptr<wuro::OrvikApi> api = attrs.get_wuro();
    if (!api || onu_id.empty()) return std::nullopt;
    for (const auto& olt : api->getOlts()) {
      if (!olt) continue;
      for (const auto& onu : olt->getOnus())
        if (onu && onu->matchesOnuId(onu_id)) return olt->address;
    }
    return std::nullopt;
  };
  return scope;
}

std::unique_ptr<AlarmWorker> make_alarm_worker(ControllerAttrs& attrs) {
  return std::make_unique<AlarmWorker>(1, attrs.get_alarm_queue(), attrs, cntl_alarm_purge_scope(attrs));
}

CntlMainServices cntl_real_services(ControllerAttrs& attrs) {
  attrs.set_purge_check([](ControllerAttrs& a, std::string_view type, int days, WorkFifo<json>& queue) {
    chk_alarm_history_timed_purge(services_alarm_env(a), cntl_alarm_purge_scope(a), type, days,
                                  [&queue](json entry) { queue.put(std::move(entry)); });
  });

  CntlMainServices s;
  s.make_alarm_worker = [](ControllerAttrs& a) -> std::unique_ptr<SupervisedThread> { return make_alarm_worker(a); };
  s.alarm_get_config = [](ControllerAttrs& a, const json& cfg, json& state) {
    return alarm_get_config(a.get_db(), "CNTL", cfg, state);
  };
  s.alarm_eval = [&attrs](std::string_view rule_type, const json& rules, const json& subject, json& state,
                          json& history) {
    const json none = json::array();
    const std::string key(rule_type);
    // A rule type missing from the rules counts as an empty list. alarm_update still runs then,
    // with whatever alarm_check makes of no rules, so alarms raised by earlier rules can be
    // cleared.
    const json& list = rules.is_object() && rules.contains(key) ? rules[key] : none;
    const json alarms = alarm_check("CNTL", attrs.get_address(), subject, rule_type, list);
    alarm_update(services_alarm_env(attrs), "CNTL", attrs.get_address(), state, alarms, rule_type, history);
  };
  s.chk_alarm_history_cfg = [](ControllerAttrs& a, const json& cfg, json& state, json& history) {
    chk_alarm_history_cfg(a.clock(), "CNTL", a.get_address(), cfg, state, history);
  };
  s.hdl_purge_old_alarms = [&attrs](const std::string& cntl_mac, json& history, int days) {
    return hdl_purge_old_alarms(attrs.clock(), "CNTL", cntl_mac, history, days);
  };
  s.chk_alarm_history_timed_purge = [](ControllerAttrs& a, std::string_view type, int days) {
    chk_alarm_history_timed_purge(services_alarm_env(a), cntl_alarm_purge_scope(a), type, days);
  };
  return s;
}

}  // namespace veltrin
