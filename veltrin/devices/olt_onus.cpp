/*
 * Finds out once per pass which ONUs an OLT has, sorts them into state lists, and admits,
 * provisions or deletes them. olt_get_onus stops discovery, saves the last pass's lists in a
 * Discovery, reads the OLT's table and applies the OMCC check and the commands. classify then
 * sends the reported rows to a handler by state, and configured ONUs left over go to on_absent.
 * The handlers share the Discovery and write to run.olt_state, the system status and the event
 * logs, using the saved lists to tell news from repetition. "Reg Allow Count" is stored last
 * because olt_allow_onu compares it throughout the pass.
 */
#include "veltrin/devices/olt_onus.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/dict_utils.h"
#include "common/time_text.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/olt_onu_ids.h"
#include "veltrin/devices/olt_reset.h"
#include "veltrin/devices/olt_state.h"
#include "veltrin/devices/onu_alarms.h"
#include "veltrin/devices/system_status.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/alarms.h"
#include "veltrin/utils/collections.h"
#include "wuro/wuro3/olt_onu.h"

namespace veltrin {

using json = nlohmann::ordered_json;
using common::member;
using common::section;

namespace {

// Written to an ONU's entry when provisioning failed, in place of an OMCC id or an LLID.
constexpr int64_t kNoId = 65535;

// The lists every pass rebuilds from what it saw last time.
constexpr const char* kRebuiltLists[] = {"Disallowed Admin", "Disallowed Reg ID", "Deregistered",
                                         "Dying Gasp",       "Registered",        "Unspecified"};

// A missing, null or non-string value becomes an empty string, so callers test for one case only.
std::string oo_text(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string oo_lower(std::string s) {
  // The character goes through unsigned char because std::tolower is undefined for negative
  // values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Something that is not an array holds nothing, so a missing list needs no check by the caller.
bool oo_listed(const json& list, const std::string& id) {
  return list.is_array() && std::find(list.begin(), list.end(), json(id)) != list.end();
}

// Creates the list, or replaces a value that is not an array. Use the reference before another key
// is added to states, since that may move the list.
json& oo_list(json& states, const char* name) {
  json& l = states[name];
  if (!l.is_array()) l = json::array();
  return l;
}

// Keeps a list free of duplicates, so a handler may add an ONU that an earlier step has already
// listed.
void oo_add(json& states, const char* name, const std::string& id) {
  json& l = oo_list(states, name);
  if (!oo_listed(l, id)) l.push_back(id);
}

void oo_remove(json& list, const std::string& id) {
  if (!list.is_array()) return;
  // Runs from the back so that an erase does not shift entries still to be looked at. Repeated ids
  // go as well.
  for (size_t i = list.size(); i-- > 0;)
    if (list[i] == id) list.erase(i);
}

// Both the OLT's and the ONU's event log get the record.
void oo_record(OltPassRun& run, const std::string& onu_id, const char* severity, const std::string& text) {
  Collections& db = run.attrs.get_db();
  db.log_update("OLT", severity, run.mac, text);
  db.log_update("ONU", severity, onu_id, text);
}

void oo_set_status(OltPassRun& run, const std::string& onu_id, std::string_view state) {
  if (auto status = run.attrs.get_system_status()) status->set_onu_state(run.mac, onu_id, state);
}

// The reference may go stale when a key is added or erased beside the entry or above it in
// olt_state, because ordered_json keeps its members in a vector.
json& oo_onu_entry(json& olt_state, const std::string& onu_id) {
  json& entry = section(section(olt_state, "ONUs"), onu_id);
  // The command counts start at 0, so a configured count is a command.
  if (!entry.contains("Disable")) entry["Disable"] = false;
  if (!entry.contains("Disable Count")) entry["Disable Count"] = 0;
  if (!entry.contains("Enable Count")) entry["Enable Count"] = 0;
  return entry;
}

// An EPON ONU is named by its MAC address, which has colons. A GPON serial number such as
// "ABCD00000007" has none.
bool oo_is_serial(const std::string& onu_id) { return onu_id.find(':') == std::string::npos; }

// An empty or missing id becomes "ANY", the value for which classify does not report a mismatch.
std::string oo_expected_reg_id(const json& onu_cfg) {
  const std::string id = oo_text(member(onu_cfg, "ONU", "Expected Registration ID"));
  return id.empty() ? "ANY" : id;
}

// The EPON wait list: ONU id -> the time its LLID was provisioned.
// Looked up on every use: no reference into the state outlives a change of
// it.
struct WaitList {
  OltPassRun& run;
  common::Clock::duration limit;

  explicit WaitList(OltPassRun& r) : run(r), limit(r.attrs.get_pass_waits().epon_wait_list) {}

  // Creates the sections on the way. has() and expired() read through member() instead and leave
  // the state as it is.
  json& list() { return section(section(run.olt_state, "_internal"), "ONU Wait List"); }
  bool has(const std::string& id) const { return member(member(run.olt_state, "_internal"), "ONU Wait List").contains(id); }
  // Adding an ONU again restarts its time.
  void add(const std::string& id) { list()[id] = onu_wait_time_text(run.attrs.clock().wall_now()); }
  void drop(const std::string& id) {
    // The check keeps a drop from creating an empty wait list.
    if (has(id)) list().erase(id);
  }
  // An unreadable time counts as expired: the entry must not hold the ONU
  // for ever.
  bool expired(const std::string& id) const {
    const json& at_text = member(member(member(run.olt_state, "_internal"), "ONU Wait List"), id);
    // An ONU that is not on the list also counts as expired. on_deregistered relies on this after
    // it has dropped one.
    if (at_text.is_null()) return true;
    const auto at = parse_onu_wait_time_text(oo_text(at_text));
    // An age equal to the limit is already expired.
    return !at || run.attrs.clock().wall_now() - *at >= limit;
  }
};

// One pass's discovery state, shared by the per-ONU steps.
struct Discovery {
  OltPassRun& run;
  // Any mode other than "GPON" is handled as EPON.
  bool gpon = false;
  bool r220 = false;
  // Set when another OLT is the active one. classify then treats unprovisioned and registered ONUs
  // as deregistered.
  bool standby = false;
  // Starts from loss_of_signal() and is cleared as soon as a row handled as unprovisioned or
  // registered shows that an ONU is heard.
  bool los = false;
  bool ranging = false;
  bool allow_unprov = false;
  json prev;  // last pass's "ONU States"
  WaitList wait;
  // The result of the pass. Deleting an ONU from the OLT also takes it out of here.
  std::vector<PassOnu> registered;

  explicit Discovery(OltPassRun& r) : run(r), wait(r) {}

  json& states() { return section(run.olt_state, "ONU States"); }

  // An entry is enough, even an empty one. on_registered is stricter and asks for a non-empty
  // entry.
  bool listed(const std::string& id) const {
    const json& onus = member(run.olt_cfg, "ONUs");
    return onus.is_object() && onus.contains(id);
  }
  // Answers only for the lists in kRebuiltLists, as prev holds no others. Asking for "Disabled" or
  // "Unprovisioned" would give false.
  bool was(const char* list, const std::string& id) const { return oo_listed(member(prev, list), id); }

  // GPON ONUs the configuration lists stay pre-provisioned from R2.2.0.
  bool keeps_on_olt(const std::string& id) const { return gpon && r220 && listed(id); }

  void remove_from_olt(const std::string& id) { _olt_delete_onu(run, id, registered); }
};

// A configured OMCC id comes first, and a free one is searched only when unprovisioned ONUs are
// allowed. Without an id nothing is sent and the entry stays unchanged, so the ONU is tried again
// when it is next reported.
void provision_gpon(Discovery& d, const std::string& id, const OnuAdmission& adm, json& entry) {
  OltPassRun& run = d.run;
  std::optional<int> omcc = olt_config_omcc(id, run.olt_cfg);
  if (omcc) {
    LOG_INFO("OLT {} ONU {}  Provision to omccId {} from Config File", run.mac, id, *omcc);
  } else if (d.allow_unprov) {
    omcc = olt_get_omccId(run.olt_cfg, run.olt_state, id);
    if (omcc) LOG_INFO("OLT {} ONU {}  Provision to omccId {} from auto assignment", run.mac, id, *omcc);
  }
  if (!omcc) return;
  if (run.olt->provisionXgsPonOnt(id, *omcc, adm.exp_reg_id)) {
    entry["ALLOC ID (OMCC)"] = *omcc;
    run.attrs.get_pri_devices().prioritize_onu(run.mac, id);
  } else {
    entry["ALLOC ID (OMCC)"] = kNoId;
    LOG_ERROR("OLT {} ONU {}  Provision to omccId {} failed", run.mac, id, *omcc);
  }
}

// A missing port or a failed read counts as no, which leaves the choice of LLIDs to the
// controller.
bool olt_assigns_llids(DevOlt& olt) {
  std::shared_ptr<DevPonPort> pon = olt.getPonPort();
  if (!pon) return false;
  const common::ReadResult r = pon->getAutoLlidAssignment(false);
  return r.has_value() && r.value() == true;
}

void provision_epon(Discovery& d, const std::string& id, const OnuAdmission& adm, json& entry) {
  OltPassRun& run = d.run;
  // An ONU on the wait list already got its LLID and still came back unprovisioned. It is only
  // dropped from the list in this pass, and the next report provisions it anew.
  if (olt_assigns_llids(*run.olt) || d.wait.has(id)) {
    LOG_WARN("OLT {} ONU {}  Reported again as being Unprovisioned", run.mac, id);
    d.wait.drop(id);
    return;
  }
  // An unknown ONU gets no LLID unless unprovisioned ONUs are allowed.
  if (!d.allow_unprov && !d.listed(id) && !adm.own_cfg) return;
  // The view is built for each ONU from the current state, so LLIDs handed out earlier in the same
  // pass count as used.
  const OltState view(run.mac, run.olt_state, true, &run.attrs.clock());
  const BaseLlidChoice choice = _olt_get_dpoe_base_llid(run.olt_cfg, view, id, run.attrs.get_max_services());
  if (!choice.llid) return;
  const int64_t llid = *choice.llid;
  LOG_INFO("OLT {} ONU {}  Provision to LLID {} from {}", run.mac, id, llid,
           choice.configured ? "Config File" : "auto assignment");
  if (run.olt->provisionEponOnu(id, static_cast<std::uint32_t>(llid))) {
    // The entry is written before the wait list, because adding there may create sections in
    // olt_state and move the entry.
    entry["OLT-Service 0"] = llid;
    d.wait.add(id);
    run.attrs.get_pri_devices().prioritize_onu(run.mac, id);
  } else {
    entry["OLT-Service 0"] = kNoId;
    LOG_ERROR("OLT {} ONU {}  Provision to LLID {} failed", run.mac, id, llid);
  }
}

void on_unprovisioned(Discovery& d, const std::string& id) {
  OltPassRun& run = d.run;
  d.los = false;
  // An ONU that was listed for a wrong registration id stays on that list, so the mismatch does
  // not vanish while it registers again.
  oo_add(d.states(), d.was("Disallowed Reg ID", id) ? "Disallowed Reg ID" : "Unprovisioned", id);
  json& entry = oo_onu_entry(run.olt_state, id);
  const OnuAdmission adm = olt_allow_onu(run, id, d.prev);
  // A refused ONU has already been listed or given its status by olt_allow_onu where that applies.
  if (!adm.allowed) return;
  if (d.gpon)
    provision_gpon(d, id, adm, entry);
  else
    provision_epon(d, id, adm, entry);
}

void on_registered(Discovery& d, const std::string& id, const json& row) {
  OltPassRun& run = d.run;
  d.los = false;
  // A refused ONU goes on neither list and is not made active here. Its wait still ends below.
  if (olt_allow_onu(run, id, d.prev).allowed) {
    const json& cfg_entry = member(member(run.olt_cfg, "ONUs"), id);
    const bool configured = cfg_entry.is_object() && !cfg_entry.empty();
    const char* list = configured ? "Registered" : "Unspecified";
    oo_add(d.states(), list, id);
    run.active.add_onu(id);
    oo_set_status(run, id, list);
    // Compares with the same list only, so an ONU that moves from "Unspecified" to "Registered"
    // after being configured is announced again. The delay is also taken only at this point.
    if (!d.was(list, id)) {
      LOG_NOTICE("OLT {}  Added {} ONU {}", run.mac, list, id);
      oo_record(run, id, "6-INFO", std::string(list) + " ONU " + id + " added on OLT " + run.mac);
      run.new_onu_ids.push_back(id);
      json& entry = oo_onu_entry(run.olt_state, id);
      if (d.gpon) {
        const json& eq = member(row, "eq_delay");
        entry["Equalization Delay"] = eq.is_number() ? eq : json(0);
        // The other mode's key goes, so a change of PON mode leaves no outdated delay behind.
        entry.erase("Round Trip Time");
      } else {
        const json& rtt = member(row, "rtt");
        entry["Round Trip Time"] = rtt.is_number() ? rtt : json(0);
        entry.erase("Equalization Delay");
      }
      run.attrs.get_pri_devices().prioritize_onu(run.mac, id);
    }
    // Unlike the delay above, this runs in each pass, since olt_get_onus deletes the ranging data
    // beforehand.
    if (d.ranging) {
      const json& eq = member(row, "eq_delay");
      run.attrs.set_onu_ranging(run.mac, id, eq.is_number_integer() ? eq.get<int64_t>() : 0,
                                oo_text(member(row, "reg_id_hex")));
    }
  }
  d.wait.drop(id);
}

// The dying-gasp alarm under the severity rules of the ONU's alarm
// configuration for its PON mode.
void raise_dying_gasp(Discovery& d, const std::string& id, const OnuFlushResult& read) {
  OltPassRun& run = d.run;
  // Without both documents, or with a state marked as failed to read, there is nothing reliable to
  // judge the severity by.
  if (read.onu_state.empty() || read.onu_cfg.empty() || member(read.onu_state, "ONU", "CFG Read Failed") == true)
    return;
  // A copy goes to the lookup, so the state in read stays as it was for the EPON handler below.
  json state = read.onu_state;
  const json alarm_cfg = run.attrs.get_db().db_get_alarm_cfg("ONU", alarm_cfg_name("ONU", read.onu_cfg), state);
  if (!alarm_cfg.is_object() || alarm_cfg.empty()) return;
  if (d.gpon) {
    hdl_gpon_alarms(id, common::section_or_empty(alarm_cfg, "GPON"), "OnuG", 0, {"Dying gasp"}, run.attrs);
  } else {
    // The EPON handler takes an event, so one is put together here for the power failure.
    const json event = {{"detail",
                         {{"event_type", "Power Failure"},
                          {"raised", true},
                          {"object_type_str", "D-ONU"},
                          {"object_instance", 0}}}};
    hdl_dpoe_alarm(event, id, read.onu_state, common::section_or_empty(alarm_cfg, "EPON"), run.attrs);
  }
}

void on_dying_gasp(Discovery& d, const std::string& id, bool mismatch) {
  OltPassRun& run = d.run;
  const char* list = mismatch ? "Disallowed Reg ID" : "Dying Gasp";
  oo_add(d.states(), list, id);
  oo_set_status(run, id, list);
  // Both lists are checked because the ONU may have been on either, depending on the mismatch.
  // Only the first report is recorded and raises the alarm.
  if (!d.was("Dying Gasp", id) && !d.was("Disallowed Reg ID", id)) {
    LOG_NOTICE("OLT {} ONU {}  Deregistered with dying gasp", run.mac, id);
    oo_record(run, id, "5-NOTICE", "ONU " + id + " Deregistered with dying gasp on OLT " + run.mac);
    // Runs before the ONU is removed from the OLT and its state deleted further down.
    raise_dying_gasp(d, id, _olt_flush_onu_stats(id, run));
  }
  if (!d.keeps_on_olt(id)) d.remove_from_olt(id);
  d.wait.drop(id);
  run.attrs.delete_onu_state(id, "olt_get_onus");
}

void on_disallowed(Discovery& d, const std::string& id) {
  OltPassRun& run = d.run;
  // This list is not rebuilt between passes. The ONU stays on it until olt_allow_onu clears it by
  // a change of "Reg Allow Count".
  oo_add(d.states(), "Disallowed Error", id);
  oo_set_status(run, id, "Disallowed Error");
  LOG_ALERT("OLT {} ONU {}  Disallowed-Excessive Errors to register", run.mac, id);
  oo_record(run, id, "5-NOTICE", "ONU " + id + " Disallowed due to excessive errors on OLT " + run.mac);
  // A configured GPON ONU is removed as well, as keeps_on_olt is not asked here.
  d.remove_from_olt(id);
  d.wait.drop(id);
  run.attrs.delete_onu_state(id, "olt_get_onus");
}

// Also takes states that classify does not know by name, and on a standby OLT the unprovisioned
// and registered ONUs.
void on_deregistered(Discovery& d, const std::string& id, bool mismatch) {
  OltPassRun& run = d.run;
  // Read first, because the drops below would otherwise hide that the ONU was waiting.
  const bool waiting = d.wait.has(id);
  if (_onu_has_been_disabled(run.olt_cfg, run.olt_state, id)) {
    oo_add(d.states(), "Disabled", id);
    oo_set_status(run, id, "Disabled");
    d.wait.drop(id);
  } else {
    const char* list = mismatch ? "Disallowed Reg ID" : "Deregistered";
    if (mismatch) d.wait.drop(id);
    oo_add(d.states(), list, id);
    oo_set_status(run, id, list);
    // A waiting ONU is expected to be still down, so it is neither recorded nor flushed as newly
    // lost.
    if (!d.was("Deregistered", id) && !d.was("Disallowed Reg ID", id) && !d.wait.has(id)) {
      LOG_NOTICE("OLT {} ONU {}  Deregistered", run.mac, id);
      oo_record(run, id, "5-NOTICE", "ONU " + id + " Deregistered on OLT " + run.mac);
      _olt_flush_onu_stats(id, run);
      run.attrs.delete_onu_state(id, "olt_get_onus");
    }
  }
  if (d.keeps_on_olt(id)) return;
  // An EPON ONU gets its time to register after its LLID was provisioned.
  if (!d.gpon && waiting && !d.wait.expired(id)) return;
  d.remove_from_olt(id);
}

// A configured ONU the OLT did not report.
void on_absent(Discovery& d, const std::string& id) {
  OltPassRun& run = d.run;
  json& entry = oo_onu_entry(run.olt_state, id);
  // An unreported ONU keeps its dying gasp from pass to pass until a row with another state
  // arrives.
  if (d.was("Dying Gasp", id)) {
    oo_add(d.states(), "Dying Gasp", id);
    oo_set_status(run, id, "Dying Gasp");
  } else if (_onu_has_been_disabled(run.olt_cfg, run.olt_state, id)) {
    oo_add(d.states(), "Disabled", id);
    oo_set_status(run, id, "Disabled");
  } else if (olt_allow_onu(run, id, d.prev).allowed) {
    oo_add(d.states(), "Deregistered", id);
    oo_set_status(run, id, "Deregistered");
  }
  if (!d.r220 || !d.gpon || !oo_is_serial(id)) return;
  for (const char* list : {"Disabled", "Disallowed Admin", "Disallowed Error"})
    if (oo_listed(member(d.states(), list), id)) return;
  // Already on the OLT, so there is nothing to provision in advance.
  if (run.steps.getOnuById(*run.olt, id)) return;
  const std::optional<int> omcc = olt_config_omcc(id, run.olt_cfg);
  if (!omcc) {
    LOG_WARN("OLT {} ONU {}  Unable to pre-provision, as {} not configured", run.mac, id, "omccId");
    return;
  }
  const json onu_cfg = run.attrs.get_db().db_get_config("ONU", id, nullptr, d.allow_unprov);
  if (run.olt->preProvisionXgsPonOnt(id, *omcc, oo_expected_reg_id(onu_cfg))) {
    LOG_INFO("OLT {} ONU {}  Pre-provisioning to {} {} succeeded", run.mac, id, "omccId", *omcc);
    const json eq = entry.value("Equalization Delay", json(0));
    // The entry is replaced, not extended: these five values remain, and keys left from an earlier
    // registration go.
    json fresh = {{"ALLOC ID (OMCC)", *omcc},
                  {"Equalization Delay", eq},
                  {"Disable", entry.value("Disable", json(false))},
                  {"Disable Count", entry.value("Disable Count", json(0))},
                  {"Enable Count", entry.value("Enable Count", json(0))}};
    entry = std::move(fresh);
  } else {
    LOG_ERROR("OLT {} ONU {}  Pre-provisioning to {} {} failed", run.mac, id, "omccId", *omcc);
  }
}

void classify(Discovery& d, const std::string& id, const json& row, std::vector<std::string>& configured) {
  OltPassRun& run = d.run;
  // Taken off first, so an ONU with an unreadable state is not handled as absent either.
  std::erase(configured, id);
  const json& exp = member(row, "exp_reg_id");
  // A registration id "A" against an expected "B" is a mismatch. With "ANY" expected, or with both
  // values missing, it is not.
  const bool mismatch = member(row, "reg_id") != exp && exp != "ANY";
  const json& state_v = member(row, "state_str");
  if (!state_v.is_string()) {
    LOG_ERROR("OLT {} ONU {}  Unable to get state", run.mac, id);
    return;
  }
  json& onus = section(run.olt_state, "ONUs");
  // Only an existing entry gets the reason. Creating one here would add ONUs before they are
  // admitted.
  if (onus.contains(id)) {
    const std::string reason = oo_text(member(row, "dereg_str"));
    onus[id]["Last Dereg Reason"] = reason == "Not Applicable" ? "" : reason;
  }
  std::string state = state_v.get<std::string>();
  if (d.standby && (state == "Unprovisioned" || state == "Registered")) state = "Deregistered";
  if (state == "Unprovisioned")
    on_unprovisioned(d, id);
  else if (state == "Registered")
    on_registered(d, id, row);
  else if (state == "Deregistered - Dying Gasp")
    on_dying_gasp(d, id, mismatch);
  else if (state == "Disallowed")
    on_disallowed(d, id);
  else
    on_deregistered(d, id, mismatch);
}

// EPON ONUs that failed OAM discovery register again from scratch.
void flap_undiscovered(OltPassRun& run) {
  for (const std::string& mac : run.olt->getUndiscoveredOnus()) {
    LOG_WARN("OLT {} ONU {}  Flapping to force re-registration", run.mac, mac);
    if (!run.olt->setAdmissionControl(mac, true)) LOG_ERROR("OLT {} ONU {}  Unable to disallow registration", run.mac, mac);
    // Sent even if the first call failed, so that the ONU is not left locked out.
    if (!run.olt->setAdmissionControl(mac, false))
      LOG_ERROR("OLT {} ONU {}  Unable to allow re-registration", run.mac, mac);
  }
}

// Gives only the starting value. A PON that is not enabled counts as lost, while a missing port or
// a failed alarm read does not.
bool loss_of_signal(OltPassRun& run) {
  if (member(run.olt_state, "OLT", "PON Enable") != true) return true;
  std::shared_ptr<DevPonPort> pon = run.olt->getPonPort();
  if (!pon) return false;
  const common::ReadResult alarm = pon->getProtectionInactivityAlarm();
  return alarm.has_value() && alarm.value() == "Raised";
}

}  // namespace

// The document time text "YYYY-MM-DD HH:MM:SS.ffffff", rearranged.
std::string onu_wait_time_text(common::Clock::wall_time t) {
  // The fraction must be present, since the line below cuts the text at fixed positions.
  const std::string u = common::utc_text(t, common::Fraction::Always);
  // "YYYY-MM-DD HH:MM:SS.ffffff" becomes "MM/DD/YYYY, HH:MM:SS:ffffff", which is 27 characters
  // long.
  return u.substr(5, 2) + "/" + u.substr(8, 2) + "/" + u.substr(0, 4) + ", " + u.substr(11, 8) + ":" + u.substr(20, 6);
}

std::optional<common::Clock::wall_time> parse_onu_wait_time_text(const std::string& text) {
  // Length and separators are checked first so that the cuts below fall in the right places. The
  // digits are left to parse_utc_text.
  if (text.size() != 27 || text[2] != '/' || text[5] != '/' || text.compare(10, 2, ", ") != 0 || text[20] != ':')
    return std::nullopt;
  return common::parse_utc_text(text.substr(6, 4) + "-" + text.substr(0, 2) + "-" + text.substr(3, 2) + " " +
                                text.substr(12, 8) + "." + text.substr(21, 6));
}

// The order counts: a changed allow count first clears errors, an ONU still listed for errors is
// then refused, and only after that do its configuration and its OLT list decide.
OnuAdmission olt_allow_onu(OltPassRun& run, const std::string& onu_id, const json& prev_states) {
  OnuAdmission out;
  json& states = section(run.olt_state, "ONU States");
  const json& cfg_count = member(run.olt_cfg, "OLT", "Reg Allow Count");
  const json& state_count = member(run.olt_state, "OLT", "Reg Allow Count");
  // Both counts must exist. With 1 configured and 0 stored the clearing runs for ONUs asked about
  // in this pass, and olt_get_onus stores the 1 at the end.
  if (!cfg_count.is_null() && !state_count.is_null() && cfg_count != state_count) {
    const std::string which = oo_text(member(run.olt_cfg, "OLT", "Reg Allow ONU"));
    json& errors = oo_list(states, "Disallowed Error");
    // Walks a copy, because oo_remove erases from the list itself.
    for (const json& e : json(errors)) {
      const std::string id = oo_text(e);
      // With "ALL", the first ONU asked about clears the whole list. Otherwise only the named ONU
      // is cleared, and only when it is the one asked about.
      if (which != "ALL" && which != onu_id) continue;
      if (which != "ALL" && id != onu_id) continue;
      LOG_INFO("OLT {} ONU {}  Disallowed Error ONU cleared from OLT", run.mac, id);
      oo_record(run, id, "6-INFO", "Register Disallowed Error ONU " + id + " cleared from OLT " + run.mac);
      oo_remove(errors, id);
    }
  }
  if (oo_listed(member(states, "Disallowed Error"), onu_id)) {
    oo_set_status(run, onu_id, "Disallowed Error");
    return out;
  }
  const bool allow_unprov = run.attrs.get_allow_unprov_onus();
  const json onu_cfg = run.attrs.get_db().db_get_config("ONU", onu_id, nullptr, allow_unprov);
  if (!onu_cfg.is_object() || onu_cfg.empty()) {
    // Without the default an unconfigured ONU is not restricted; with it, a
    // configuration that cannot be read refuses the ONU.
    out.allowed = !allow_unprov;
    return out;
  }
  // With the default allowed, a configuration found may not be the ONU's own, so it does not count
  // as such.
  out.own_cfg = !allow_unprov;
  const json& macs = member(onu_cfg, "OLT", "MAC Address");
  // A missing value admits the ONU on every OLT, but an empty array or a value of another type
  // refuses it.
  bool on_list = macs.is_null();  // default ["ANY"]
  if (macs.is_array()) {
    for (const json& m : macs) {
      const std::string t = oo_lower(oo_text(m));
      if (t == "any" || t == oo_lower(run.mac)) on_list = true;
    }
  } else if (macs.is_string()) {
    const std::string t = oo_lower(macs.get<std::string>());
    on_list = t == "any" || t == oo_lower(run.mac);
  }
  if (!on_list) {
    oo_add(states, "Disallowed Admin", onu_id);
    oo_set_status(run, onu_id, "Disallowed Admin");
    LOG_NOTICE("OLT {} ONU {}  Disallowed Admin", run.mac, onu_id);
    // The log line comes in each pass, the record only when the ONU was not refused in the last
    // one.
    if (!oo_listed(member(prev_states, "Disallowed Admin"), onu_id))
      oo_record(run, onu_id, "1-ALERT", "Register Disallowed Admin ONU " + onu_id + " on OLT " + run.mac);
    return out;
  }
  // A provisional status, which the handlers for registered and absent ONUs overwrite afterwards.
  oo_set_status(run, onu_id, "Unprovisioned");
  out.allowed = true;
  if (oo_text(member(run.olt_state, "OLT", "PON Mode")) == "GPON") out.exp_reg_id = oo_expected_reg_id(onu_cfg);
  return out;
}

bool _olt_delete_onu(OltPassRun& run, const std::string& onu_id, std::vector<PassOnu>& registered) {
  // On failure the ONU stays in registered, in line with the OLT still having it.
  if (!run.olt->deleteOnuById(onu_id)) {
    LOG_ERROR("OLT {}  Can't delete ONU {}", run.mac, onu_id);
    return false;
  }
  std::erase_if(registered, [&](const PassOnu& o) { return o.id == onu_id; });
  return true;
}

std::vector<PassOnu> olt_get_onus(OltPassRun& run) {
  if (run.reset_hit) return {};
  ControllerAttrs& attrs = run.attrs;
  DevOlt& olt = *run.olt;

  // No ONU may arrive while the lists are rebuilt.
  olt.setDiscoveryState(false);
  attrs.clock().sleep_for(attrs.get_pass_waits().discovery_off);
  const std::vector<std::shared_ptr<wuro::OltOnu>> objects = olt.getRegisteredOnus(false);

  Discovery d(run);
  const std::string mode = oo_text(member(run.olt_state, "OLT", "PON Mode"));
  d.gpon = mode == "GPON";
  d.r220 = olt.chkFwVersion("R2.2.0");
  // An empty active_mac does not make this OLT a standby one.
  d.standby = !run.active_mac.empty() && run.active_mac != run.mac;
  d.allow_unprov = attrs.get_allow_unprov_onus();
  if (!d.gpon) flap_undiscovered(run);

  d.prev = json::object();
  for (const char* name : kRebuiltLists) {
    // The old list is saved before it is emptied, and it becomes empty if it was not an array.
    d.prev[name] = member(d.states(), name).is_array() ? d.states()[name] : json::array();
    d.states()[name] = json::array();
  }
  d.states()["Unprovisioned"] = json::array();
  // These two lists carry over between passes, so here they are only made sure to be arrays.
  oo_list(d.states(), "Disallowed Error");
  oo_list(d.states(), "Disabled");

  const common::ReadResult read = olt.getOnuStates();
  // A failed read is handled as an empty table.
  json onu_states = read.has_value() && read.value().is_object() ? read.value() : json::object();
  if (!read.has_value()) LOG_ERROR("OLT {}  Unable to get ONU states", run.mac);
  // A row without a matching object does not enter registered, but it is still classified below.
  for (const auto& [id, row] : onu_states.items())
    for (const auto& o : objects)
      if (o && o->matchesOnuId(id)) {
        d.registered.push_back({id, o});
        break;
      }

  // These steps change onu_states before it is classified: ids in conflict turn into
  // "Deregistered" and disabled ONUs lose their row. Enabling all comes before the single
  // disables, so those still hold, and the single enables come last.
  olt_check_omcc(run, onu_states, d.registered);
  olt_enable_all_onus(run);
  olt_disable_onu(run, onu_states, d.registered);
  olt_enable_onu(run);

  d.los = loss_of_signal(run);
  const bool peer = !oo_text(member(run.olt_cfg, "Protection", "Peer")).empty();
  d.ranging = d.gpon && peer && attrs.get_fast_failover();
  // Cleared first, so that only ONUs registered in this pass have ranging data.
  if (d.ranging) attrs.del_onu_ranging(run.mac);

  std::vector<std::string> configured;
  if (const json& onus = member(run.olt_cfg, "ONUs"); onus.is_object())
    for (const auto& [id, e] : onus.items()) configured.push_back(id);

  for (const auto& [id, row] : onu_states.items()) classify(d, id, row, configured);
  for (const std::string& id : configured) on_absent(d, id);

  if (!d.gpon) {
    std::vector<std::string> old;
    // Collected first and dropped afterwards, because erasing would disturb the loop over the same
    // object.
    for (const auto& [id, at] : d.wait.list().items())
      if (d.wait.expired(id)) old.push_back(id);
    for (const auto& id : old) d.wait.drop(id);
  }

  std::vector<std::string> stale;
  // An ONU's entry survives while the ONU is active, configured or waiting to register. An
  // unconfigured one that has gone loses it.
  for (const auto& [id, e] : section(run.olt_state, "ONUs").items())
    if (!run.active.is_onu_active(id) && !d.listed(id) && !d.wait.has(id)) stale.push_back(id);
  for (const auto& id : stale) {
    section(run.olt_state, "ONUs").erase(id);
    if (member(member(run.olt_state, "_internal"), "ONUs").is_object()) run.olt_state["_internal"]["ONUs"].erase(id);
  }

  // Covers disabled ONUs that the status does not know yet, such as one that is neither reported
  // nor configured.
  if (auto status = attrs.get_system_status())
    for (const json& e : d.states()["Disabled"])
      if (e.is_string() && !status->is_onu_present(run.mac, e.get<std::string>()))
        status->set_onu_state(run.mac, e.get<std::string>(), "Disabled");

  // The tables are cleared after their rows have been handled. For EPON this is done only if the
  // controller assigns the LLIDs.
  if (d.gpon && olt.chkFwVersion("R1.3.0"))
    olt.clearUnprovisionedOsnTable();
  else if (!d.gpon && d.r220 && !olt_assigns_llids(olt))
    olt.clearUnprovisionedMacTable();

  // Only a configured 0 leaves discovery off. A missing period is null, which differs from 0.
  if (member(run.olt_cfg, mode, "Discovery Period") != 0) olt.setDiscoveryState(true);

  section(run.olt_state, "OLT")["Loss of Signal"] = d.los;
  const json cfg_count = member(run.olt_cfg, "OLT", "Reg Allow Count").is_null()
                             ? json(0)
                             : member(run.olt_cfg, "OLT", "Reg Allow Count");
  // Stored at the end, since an earlier write would hide the change from olt_allow_onu. A missing
  // configured count is stored as 0, which gives later changes something to differ from.
  if (member(run.olt_state, "OLT", "Reg Allow Count") != cfg_count) {
    json& s = section(run.olt_state, "OLT");
    s["Reg Allow Count"] = cfg_count;
    const json& which = member(run.olt_cfg, "OLT", "Reg Allow ONU");
    s["Reg Allow ONU"] = which.is_null() ? json("None") : which;
  }
  // A member of a local object is not moved on its own, so without std::move the vector would be
  // copied.
  return std::move(d.registered);
}

}  // namespace veltrin
