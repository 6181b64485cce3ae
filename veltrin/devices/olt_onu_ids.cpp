/*
 * Chooses the ids ONUs register with and turns changes in the OLT configuration into disable and
 * enable commands. A command is due when its count in `run.olt_cfg` differs from the one kept in
 * `run.olt_state`; the count is copied over after success, so a failed command comes up again on
 * the next pass. The "Disabled" list in the state ties the commands together: disabling adds to
 * it, enabling takes away, and _onu_has_been_disabled reads it. Running disable before enable lets
 * an ONU with both counts changed end up enabled. The OMCC check records the ids ONUs really use,
 * which the search for a free id then avoids.
 */
#include "veltrin/devices/olt_onu_ids.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "common/dict_utils.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/system_status.h"
#include "veltrin/devices/olt_state.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/network.h"
#include "wuro/wuro3/olt_onu.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {

// Both ends are inclusive, so the search in olt_get_omccId has 129 candidates.
constexpr int kFirstOmccId = 1;
constexpr int kLastOmccId = 129;

// Anything but a JSON integer counts as not set: the string "7" and the number 7.0 both give
// nullopt, so a mistyped entry acts like an absent one instead of throwing.
std::optional<std::int64_t> ids_int(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  return v.get<std::int64_t>();
}

const json& ids_cfg_onus(const json& olt_cfg) { return common::section_or_empty(olt_cfg, "ONUs"); }

// Every "ALLOC ID (OMCC)" of a document's "ONUs" entries but 0.
void ids_add_omcc(const json& doc, std::set<std::int64_t>& used) {
  for (const auto& [id, entry] : common::section_or_empty(doc, "ONUs").items()) {
    (void)id;
    // The 65535 that olt_check_omcc stores on a conflict gets in here too, but it lies above
    // kLastOmccId and so blocks no candidate.
    if (auto v = ids_int(common::member(entry, "ALLOC ID (OMCC)")); v && *v != 0) used.insert(*v);
  }
}

}  // namespace

std::optional<int> olt_config_omcc(const std::string& onu_id, const json& olt_cfg) {
  const auto v = ids_int(common::member(ids_cfg_onus(olt_cfg), onu_id, "ALLOC ID (OMCC)"));
  if (!v || *v == NO_UNICAST_ID) return std::nullopt;
  return static_cast<int>(*v);
}

// Both documents count as in use, so an id configured for an ONU that is offline stays reserved
// for it. With 1 and 2 in the state and 3 configured for another ONU, the result is 4. Nothing is
// recorded here: two calls on unchanged documents for ONUs without a configured id return the same
// number.
std::optional<int> olt_get_omccId(const json& olt_cfg, const json& olt_state, const std::string& onu_id) {
  if (auto configured = olt_config_omcc(onu_id, olt_cfg)) return configured;
  std::set<std::int64_t> used;
  ids_add_omcc(olt_state, used);
  ids_add_omcc(olt_cfg, used);
  for (int id = kFirstOmccId; id <= kLastOmccId; ++id)
    if (!used.count(id)) return id;
  // Handing out an id in use would make two ONUs share one management channel.
  LOG_ERROR("ONU {}  No free OMCC ID: {} to {} are all in use", onu_id, kFirstOmccId, kLastOmccId);
  return std::nullopt;
}

// Looks at "OLT-Service 0" up to service_count - 1 of each configured ONU, besides the state's own
// LLIDs. The set is what makes the result sorted, and the binary search in _olt_get_dpoe_base_llid
// depends on that.
std::vector<std::int64_t> _olt_get_current_dpoe_llids(const json& olt_cfg, const OltState& state,
                                                      int service_count) {
  std::set<std::int64_t> used;
  for (std::int64_t id : state.get_llids(service_count)) used.insert(id);
  for (const auto& [id, entry] : ids_cfg_onus(olt_cfg).items()) {
    (void)id;
    for (int k = 0; k < service_count; ++k)
      if (auto v = ids_int(common::member(entry, "OLT-Service " + std::to_string(k)))) used.insert(*v);
  }
  return {used.begin(), used.end()};
}

// Tries the configured LLID, then the one the state already holds for this ONU, then the lowest
// free one. Keeping the state's value gives an ONU the same LLID again. The blocked and in-use
// tests apply to the last step alone.
BaseLlidChoice _olt_get_dpoe_base_llid(const json& olt_cfg, const OltState& state, const std::string& onu_id,
                                       int service_count) {
  BaseLlidChoice out;
  // 65535 stands for "none" (state: provisioning failed), never an LLID to use.
  if (auto v = ids_int(common::member(ids_cfg_onus(olt_cfg), onu_id, "OLT-Service 0")); v && *v != NO_UNICAST_ID) {
    out.llid = *v;
    out.configured = true;
  } else if (auto s = state.get_service_llid(onu_id, "OLT-Service 0"); s && *s != NO_UNICAST_ID) {
    out.llid = *s;
  } else {
    const std::vector<std::int64_t> used = _olt_get_current_dpoe_llids(olt_cfg, state, service_count);
    for (std::int64_t id = MIN_EPON_UNICAST_ID; id <= MAX_EPON_UNICAST_ID; ++id) {
      if (blocked_unicast_id(static_cast<int>(id)) || std::binary_search(used.begin(), used.end(), id)) continue;
      out.llid = id;
      break;
    }
    if (!out.llid) {
      LOG_ERROR("ONU {}  No free Base Link LLID: {} to {} are all in use or blocked", onu_id, MIN_EPON_UNICAST_ID,
                MAX_EPON_UNICAST_ID);
      // Must return before the debug line below, which dereferences `out.llid`.
      return out;
    }
  }
  LOG_DEBUG("Chose Base Link LLID {} for ONU {}, configured={}", *out.llid, onu_id, out.configured);
  return out;
}

// Either source is enough: the list of commands already carried out, or the "Disable" flag in the
// configuration, which counts before any command has run. A flag that is not a JSON boolean is
// ignored.
bool _onu_has_been_disabled(const json& olt_cfg, const json& olt_state, const std::string& onu_id) {
  const json& disabled = common::member(olt_state, "ONU States", "Disabled");
  if (disabled.is_array() && std::find(disabled.begin(), disabled.end(), json(onu_id)) != disabled.end())
    return true;
  const json& flag = common::member(ids_cfg_onus(olt_cfg), onu_id, "Disable");
  return flag.is_boolean() && flag.get<bool>();
}

namespace {

// Any other mode, a missing one included, takes the EPON path in the callers.
bool ids_is_gpon(const OltPassRun& run) { return common::member(run.olt_state, "OLT", "PON Mode") == "GPON"; }

// A serial number has no colon, an EPON MAC has; each loop skips the other kind.
bool ids_of_mode(const std::string& onu_id, bool gpon) { return (onu_id.find(':') == std::string::npos) == gpon; }

// A missing count reads as 0, so an ONU with no count in either document gets no command.
std::int64_t ids_count(const json& entry, std::string_view key) {
  return ids_int(common::member(entry, key)).value_or(0);
}

json& ids_state_entry(OltPassRun& run, const std::string& onu_id) {
  return common::section(common::section(run.olt_state, "ONUs"), onu_id);
}

// Replaces a missing or wrongly typed list with an empty array, so callers can search and append
// without checking. The reference points into the state; writing through it changes the document.
json& ids_disabled_list(OltPassRun& run) {
  json& list = common::section(run.olt_state, "ONU States")["Disabled"];
  if (!list.is_array()) list = json::array();
  return list;
}

// Keeps each id in the list once, however often the disable command is repeated.
void ids_add_disabled(OltPassRun& run, const std::string& onu_id) {
  json& list = ids_disabled_list(run);
  if (std::find(list.begin(), list.end(), json(onu_id)) == list.end()) list.push_back(onu_id);
}

void ids_remove_disabled(OltPassRun& run, const std::string& onu_id) {
  json& list = ids_disabled_list(run);
  list.erase(std::remove(list.begin(), list.end(), json(onu_id)), list.end());
}

// The 4 vendor characters and the 32-bit VSSN of a serial number such as
// "ABCD0000001f"; nullopt for any other text.
std::optional<std::pair<std::string, std::int64_t>> ids_serial(const std::string& onu_id) {
  if (onu_id.size() != 12) return std::nullopt;
  const std::string hex = onu_id.substr(4);
  // The digit check comes first because std::stoll would accept a sign, leading blanks or a "0x"
  // prefix, and would stop silently at the first bad character. Eight checked digits cannot
  // overflow: "0000001f" gives 31 and "ffffffff" gives 4294967295.
  if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
  return std::make_pair(onu_id.substr(0, 4), static_cast<std::int64_t>(std::stoll(hex, nullptr, 16)));
}

std::shared_ptr<wuro::OltOnu> ids_onu_object(OltPassRun& run, const std::string& onu_id) {
  // The step may be left unset; the null result then makes the EPON laser command fail, while the
  // GPON one works from the serial number alone.
  return run.steps.getOnuById ? run.steps.getOnuById(*run.olt, onu_id) : nullptr;
}

void ids_erase_registered(std::vector<PassOnu>& registered, const std::string& onu_id) {
  std::erase_if(registered, [&](const PassOnu& o) { return o.id == onu_id; });
}

// The records of one command on the ONU: both the OLT's and the ONU's log.
void ids_command_records(OltPassRun& run, const std::string& onu_id, const std::string& action, bool ok) {
  Collections& db = run.attrs.get_db();
  const std::string text = "ONU " + onu_id + " " + action + (ok ? " succeeded" : " failed");
  const char* severity = ok ? "6-INFO" : "1-ALERT";
  db.log_update("OLT", severity, run.mac, text);
  db.log_update("ONU", severity, onu_id, text);
  if (ok)
    LOG_NOTICE("OLT {} ONU {}  {} succeeded", run.mac, onu_id, action);
  else
    LOG_ERROR("OLT {} ONU {}  {} failed", run.mac, onu_id, action);
}

}  // namespace

// Each ONU in the table also gets its discovered id written to the state. With A configured for 5
// and B for 7, A found on 7 conflicts with its own configuration, an unconfigured C found on 5
// conflicts with A's, and C on 9 is kept.
void olt_check_omcc(OltPassRun& run, json& onu_states, std::vector<PassOnu>& registered) {
  if (!ids_is_gpon(run) || !onu_states.is_object()) return;
  const json& cfg = ids_cfg_onus(run.olt_cfg);
  std::map<std::int64_t, std::string> owner;  // configured OMCC id -> ONU id; a later ONU wins
  for (const auto& [id, entry] : cfg.items())
    if (auto v = ids_int(common::member(entry, "ALLOC ID (OMCC)")); v && *v != NO_UNICAST_ID) owner[*v] = id;
  for (auto& [id, row] : onu_states.items()) {
    json& entry = ids_state_entry(run, id);
    const std::int64_t discovered = ids_int(common::member(row, "onu_id")).value_or(NO_UNICAST_ID);
    const std::int64_t configured = olt_config_omcc(id, run.olt_cfg).value_or(NO_UNICAST_ID);
    bool conflict = false;
    if (discovered != NO_UNICAST_ID) {
      const auto named = owner.find(discovered);
      conflict = (configured != NO_UNICAST_ID && configured != discovered) ||
                 (named != owner.end() && named->second != id);
    }
    // On a conflict the state holds 65535 rather than the discovered id, so this entry does not
    // keep that id occupied.
    entry["ALLOC ID (OMCC)"] = conflict ? NO_UNICAST_ID : discovered;
    if (!conflict) continue;
    LOG_WARN("OLT {} ONU {}  OMCC ID Conflict Deregister", run.mac, id);
    ids_erase_registered(registered, id);
    // The row is altered, not erased, because the loop is still iterating over the table.
    row["state_str"] = "Deregistered";
    // Deleted, it shows up unprovisioned again and gets its configured id.
    run.olt->deleteOnuById(id);
  }
}

void olt_enable_all_onus(OltPassRun& run) {
  if (!ids_is_gpon(run)) return;
  const json& wanted = common::member(run.olt_cfg, "ONU", "Enable All Serial Numbers Count");
  const std::int64_t want = ids_int(wanted).value_or(0);
  // Compares for inequality, so lowering the count triggers the command just as raising it does.
  if (want == ids_count(common::section_or_empty(run.olt_state, "ONU"), "Enable All Serial Numbers Count")) return;
  Collections& db = run.attrs.get_db();
  // Without a vendor and VSSN the command addresses all ONUs, which is why the whole "Disabled"
  // list is emptied on success.
  if (run.olt->disableSerialNumber(false)) {
    common::section(run.olt_state, "ONU")["Enable All Serial Numbers Count"] = want;
    ids_disabled_list(run) = json::array();
    LOG_NOTICE("OLT {}  Enable All ONUs succeeded", run.mac);
    db.log_update("OLT", "6-INFO", run.mac, "Enable All ONUs succeeded");
  } else {
    // The count stays behind, so the next pass tries again.
    LOG_ERROR("OLT {}  Enable All ONUs failed", run.mac);
    db.log_update("OLT", "1-ALERT", run.mac, "Enable All ONUs failed");
  }
}

void olt_disable_onu(OltPassRun& run, json& onu_states, std::vector<PassOnu>& registered) {
  const bool gpon = ids_is_gpon(run);
  const std::string action = gpon ? "Disable Serial Number" : "Laser TX Power Off";
  const std::string count_key = gpon ? "Disable Count" : "Disable Laser Count";
  // A copy: the loop writes into the state, never into the configuration,
  // but the command may drop entries of onu_states.
  const json cfg = ids_cfg_onus(run.olt_cfg);
  for (const auto& [id, entry] : cfg.items()) {
    if (!ids_of_mode(id, gpon)) continue;
    const std::int64_t want = ids_count(entry, count_key);
    bool act = want != ids_count(common::member(run.olt_state, "ONUs", id), count_key);
    // A GPON ONU flagged "Disable" that still appears in the OLT's table is disabled again even
    // with equal counts, for example 2 and 2.
    if (gpon && !act) {
      const json& flag = common::member(entry, "Disable");
      act = onu_states.is_object() && onu_states.contains(id) && flag.is_boolean() && flag.get<bool>();
    }
    if (!act) continue;
    std::shared_ptr<wuro::OltOnu> onu = ids_onu_object(run, id);
    bool ok = false;
    if (gpon) {
      // An id that does not parse as a serial number leaves `ok` false: no command goes out, and a
      // failure is recorded.
      if (const auto serial = ids_serial(id)) ok = run.olt->disableSerialNumber(true, serial->first, serial->second);
    } else {
      // The laser command goes through the ONU object, so it has to precede the removal below;
      // with no object it fails.
      ok = onu && run.olt->disableLaser(onu, true);
    }
    ids_command_records(run, id, action, ok);
    if (!ok) continue;
    json& st = ids_state_entry(run, id);
    if (gpon) st["Disable"] = true;
    st[count_key] = want;
    ids_add_disabled(run, id);
    if (auto status = run.attrs.get_system_status()) status->set_onu_state(run.mac, id, "Disabled");
    // A GPON serial number can be disabled while the ONU is absent; then there is no object to
    // drop. Otherwise the ONU leaves `registered`, the OLT and the table together, so the rest of
    // discovery does not treat it as present.
    if (onu) {
      ids_erase_registered(registered, id);
      run.olt->removeOnu(onu, true);
      if (onu_states.is_object()) onu_states.erase(id);
    }
  }
}

void olt_enable_onu(OltPassRun& run) {
  const bool gpon = ids_is_gpon(run);
  const std::string action = gpon ? "Enable Serial Number" : "Laser TX Power On";
  const json cfg = ids_cfg_onus(run.olt_cfg);
  for (const auto& [id, entry] : cfg.items()) {
    if (!ids_of_mode(id, gpon)) continue;
    const std::int64_t want = ids_count(entry, "Enable Count");
    if (want == ids_count(common::member(run.olt_state, "ONUs", id), "Enable Count")) continue;
    bool ok = false;
    if (gpon) {
      if (const auto serial = ids_serial(id)) ok = run.olt->disableSerialNumber(false, serial->first, serial->second);
    } else {
      // Addressed by id through the OLT, since olt_disable_onu has removed the ONU object by then.
      ok = run.olt->enableEponOnuLaser(id);
    }
    ids_command_records(run, id, action, ok);
    if (!ok) continue;
    ids_state_entry(run, id)["Enable Count"] = want;
    ids_remove_disabled(run, id);
    run.attrs.get_pri_devices().prioritize_onu(run.mac, id);
  }
}

}  // namespace veltrin
