/*
 * Runs the per-ONU part of an OLT pass. olt_onu_prep loads state and configuration and settles
 * whether the ONU is registered, and onu_main works through one registered ONU. Its gates come in
 * a fixed order: admission, a running firmware upgrade, a commanded reset, then configuration,
 * statistics, events and alarms. The helpers share one OnuPass, whose onu_state is changed in
 * memory and written back at the end or before some of the early returns. Alarm changes travel
 * through the alarm queue and real-time statistics through the scheduler, not through that write.
 */
#include "veltrin/devices/onu_pass.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "common/dict_utils.h"
#include "common/time_text.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/dev_api.h"
#include "veltrin/devices/olt_pass.h"
#include "veltrin/devices/olt_state.h"
#include "veltrin/devices/onu_stats_scheduler.h"
#include "veltrin/devices/onu_util.h"
#include "veltrin/devices/system_status.h"
#include "veltrin/devices/work_queues.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/alarms.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/collections_rules.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/gpon/gpon_onu.h"
#include "wuro/wuro3/upgrade_manager.h"

namespace veltrin {

using json = nlohmann::ordered_json;
using common::member;
using common::section;

namespace {

constexpr int kNewOnuTransCorrId = 32766;

std::string onu_text(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
// Strict on purpose of type: a number such as 1 counts as false here.
bool onu_true(const json& v) { return v.is_boolean() && v.get<bool>(); }
json onu_value_or(const json& v, json dflt) { return v.is_null() ? std::move(dflt) : v; }
std::string onu_json_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string onu_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void log_end(const OnuPass& p, std::string_view word) {
  LOG_DEBUG("<<<<<< OLT {} ONU {} ({}) Loop Ending ({})", p.olt_mac, p.onu_id, word,
            elapsed_text(p.attrs.clock().now() - p.started));
}

void onu_set_status(ControllerAttrs& attrs, const std::string& olt_mac, const std::string& onu_id, std::string_view s) {
  if (auto status = attrs.get_system_status()) status->set_onu_state(olt_mac, onu_id, s);
}

// Does nothing for an ONU that is not GPON. It has to run before write_onu_state, or the written
// document carries the previous id.
void store_trans_corr_id(OnuPass& p) {
  if (auto* g = dynamic_cast<wuro::GponOnu*>(p.onu.get()))
    section(p.onu_state, "GPON")["OMCI Trans Corr ID"] = g->getTransCorrelationId();
}

// The sections the alarm worker and the statistics own stay out of the
// pass's write whenever the document may exist: a failed existence check
// counts as existing, or the pass's stale copy would overwrite theirs.
void write_onu_state(OnuPass& p) {
  json& st = p.onu_state;
  const std::optional<bool> exists = p.attrs.get_db().db_exists("ONU", "STATE", p.onu_id);
  // An empty optional compares unequal to false, so a failed check takes this branch. The sections
  // stay in the write just when the database clearly answered that there is no document.
  if (exists != false) {
    st.erase("Alarm");
    st.erase("Alarm History");
    st.erase("STATS");
    st["Time"] = common::utc_now_text(p.attrs.clock(), common::Fraction::IfNonZero);
  }
  if (!p.attrs.update_onu_state(p.onu_id, st, "onu_main")) LOG_ERROR("OLT {} ONU {}  ONU-STATE update failed", p.olt_mac, p.onu_id);
}

AlarmEnqueue alarm_enqueue(ControllerAttrs& attrs) {
  // The callback keeps a reference to attrs, so it must not outlive the controller attributes.
  return [&attrs](json e) { attrs.get_alarm_queue().put(std::move(e)); };
}

bool onu_starts_with_any(const std::string& s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes)
    if (s.rfind(p, 0) == 0) return true;
  return false;
}

void onu_log_three(ControllerAttrs& attrs, const OnuPass& p, std::string_view severity, const std::string& text) {
  Collections& db = attrs.get_db();
  db.log_update("CNTL", severity, attrs.get_address(), text);
  db.log_update("OLT", severity, p.olt_mac, text);
  db.log_update("ONU", severity, p.onu_id, text);
}

// The firmware-upgrade skip. True when the pass ends here.
bool upgrade_skip(OnuPass& p) {
  std::shared_ptr<wuro::UpgradeManager> mgr = p.attrs.get_upg_mgr();
  if (!mgr) return false;
  std::optional<std::vector<std::string>> inprogress = mgr->try_get_inprogress(p.olt_mac);
  if (!inprogress) {
    // Busy may mean "upgrading": configuring over a download is worse than
    // waiting one pass.
    LOG_DEBUG("OLT {} ONU {}  Upgrade manager busy [Skipping Config]", p.olt_mac, p.onu_id);
    _onu_config_update_olt_state(p);
    return true;
  }
  // The OLT state receives the whole list of upgrading ONUs, also when this ONU is not among them
  // and its pass goes on.
  if (p.olt_state) p.olt_state->update_fw_upgrades(json(*inprogress));
  if (std::find(inprogress->begin(), inprogress->end(), p.onu_id) == inprogress->end()) return false;
  json status = mgr->get_status(p.olt_mac, p.onu_id);
  // Without a status there is nothing new to store, but the pass is still skipped below.
  if (status.is_object() && !status.empty()) {
    if (status.contains("File") && status["File"].is_string()) {
      std::string bare = p.onu_id;
      // The file name lookup takes the id without colons, so "aa:bb:cc" is passed as "aabbcc".
      std::erase(bare, ':');
      status["File"] = db_get_real_fw_filename(bare, status["File"].get<std::string>());
    }
    section(p.onu_state, "ONU")["FW Upgrade Status"] = status;
    store_trans_corr_id(p);
    write_onu_state(p);
  }
  LOG_INFO("OLT {} ONU {}  Firmware upgrade is in-progress ({}%) [Skipping Config]", p.olt_mac, p.onu_id,
           status.is_object() && status.contains("Progress") ? onu_json_text(status["Progress"]) : std::string());
  onu_set_status(p.attrs, p.olt_mac, p.onu_id, "FW Upgrade");
  _onu_config_update_olt_state(p);
  return true;
}

// Step 13.1: the statistics record and real-time statistics.
void onu_statistics(OnuPass& p, const json& alarm_cfg) {
  json& onu = section(p.onu_state, "ONU");
  const json count = onu_value_or(member(p.onu_cfg, "ONU", "Write Stats Count"), 0);
  bool gather = p.gather_stats_cycle;
  // A changed count is a one-time request for a record. With 2 in the state and 3 in the
  // configuration this pass gathers and stores 3; the next pass finds them equal and falls back to
  // the OLT's statistics cycle. A state without the key gathers as well.
  if (!onu.contains("Write Stats Count") || onu["Write Stats Count"] != count) {
    gather = true;
    onu["Write Stats Count"] = count;
    LOG_INFO("OLT {} ONU {}  Writing statistics record", p.olt_mac, p.onu_id);
  }
  const bool rt_cfg = onu_true(member(p.onu_cfg, "ONU", "Realtime Stats"));
  std::shared_ptr<OnuStatsScheduler> sched = p.attrs.get_onu_stats_scheduler();
  // Without a scheduler real-time statistics are neither started nor stopped.
  const bool running = sched && sched->is_rt_stats_gathering(p.onu_id);
  // Configured and running states give four cases: start, stop, ordinary statistics, or just keep
  // the flag true. The ordinary step runs solely when real-time gathering is neither wanted nor
  // running, so the two do not gather for the same ONU from here. A start without a scheduler is
  // recorded as false and tried again in the next pass.
  if (rt_cfg && !running) {
    onu["Realtime Stats"] = sched ? sched->start_rt_stats_gathering(p.olt_mac, p.onu_id) : false;
  } else if (!rt_cfg && running) {
    sched->stop_rt_stats_gathering(p.olt_mac, p.onu_id);
    onu["Realtime Stats"] = false;
  } else if (!rt_cfg) {
    p.steps.onu_stats(p, alarm_cfg, gather);
    onu["Realtime Stats"] = false;
  } else {
    onu["Realtime Stats"] = true;
  }
}

}  // namespace

void onu_update_basic_onu_state(ControllerAttrs& attrs, DevOlt& olt, const std::string& olt_active_mac,
                                json& onu_state) {
  json& cntl = section(onu_state, "CNTL");
  cntl["MAC Address"] = attrs.get_address();
  cntl["Version"] = attrs.get_version();
  json& onu = section(onu_state, "ONU");
  common::ReadResult mode = olt.getPonMode();
  // When the mode cannot be read the value already in the state stays and decides below; a state
  // without one is treated as GPON.
  if (mode.has_value() && mode.value().is_string()) onu["PON Mode"] = mode.value();
  section(onu_state, "OLT")["MAC Address"] = olt_active_mac;
  if (onu_text(onu_value_or(onu["PON Mode"], "GPON")) == "EPON") {
    for (const char* k : {"Logical Id", "Logical Password", "MIB Reset Count", "MIB Reset on Reg", "OMCI Trans Corr ID",
                          "Registration ID", "Expected Registration ID", "ALLOC ID (OMCC)"})
      onu.erase(k);
    onu_state.erase("GPON");
  } else {
    for (const char* k : {"MAC Address", "DPoE Version", "Boot Version", "Boot CRC", "FW CRC", "Learning Age",
                          "Laser TX Disable Time", "Laser TX Disable Count", "EPON FW Upgrade",
                          "Clear Learning Count"})
      onu.erase(k);
  }
}

bool onu_admit(OnuPass& p) {
  // A missing setting admits the ONU on any OLT, and a single string is treated as a list of one.
  // An empty list, or a value of another type, admits it nowhere. MAC addresses are compared
  // without regard to case, but "ANY" must be written in upper case.
  json macs = onu_value_or(member(p.onu_cfg, "OLT", "MAC Address"), json::array({"ANY"}));
  if (macs.is_string()) macs = json::array({macs});
  bool admitted = false;
  if (macs.is_array()) {
    for (const json& m : macs)
      if (m.is_string() && (m == "ANY" || onu_lower(m.get<std::string>()) == onu_lower(p.olt_mac))) admitted = true;
  }
  if (admitted) {
    section(p.onu_state, "OLT")["Reg Disallowed"] = false;
    return true;
  }
  bool ok = false;
  if (auto* g = dynamic_cast<wuro::GponOnu*>(p.onu.get())) {
    std::optional<int> id = g->getOnuId();
    // A GPON ONU without an id cannot be deactivated, which counts as a failed refusal.
    ok = id && p.olt->deactivateOnuId(*id);
  } else {
    ok = p.onu->reset(true);
  }
  // The ONU is deleted from the OLT just when the deactivation or reset before it succeeded.
  ok = ok && p.olt->deleteOnuById(p.onu_id);
  Collections& db = p.attrs.get_db();
  if (ok) {
    section(p.onu_state, "OLT")["Reg Disallowed"] = true;
    LOG_ALERT("OLT {} ONU {}  Registration Administratively Disallowed", p.olt_mac, p.onu_id);
    const std::string text = "ONU " + p.onu_id + " Registration Administratively Disallowed";
    db.log_update("OLT", "6-INFO", p.olt_mac, text);
    db.log_update("ONU", "6-INFO", p.onu_id, text);
  } else {
    LOG_ERROR("OLT {} ONU {}  Registration Disallow failed", p.olt_mac, p.onu_id);
    const std::string text = "ONU " + p.onu_id + " Registration Disallow Failed";
    db.log_update("OLT", "1-ALERT", p.olt_mac, text);
    db.log_update("ONU", "1-ALERT", p.onu_id, text);
  }
  return false;
}

bool onu_config_reset(OnuPass& p) {
  const json& want = member(p.onu_cfg, "ONU", "Reset Count");
  // The configured count works as a trigger, compared for inequality and not for order. With 4 in
  // the state and 5 in the configuration the ONU is reset and 5 is stored, so the next pass sees
  // no difference. No configured count means no reset.
  if (want.is_null() || member(p.onu_state, "ONU", "Reset Count") == want) return false;
  LOG_NOTICE("OLT {} ONU {}  Config File Reset", p.olt_mac, p.onu_id);
  std::shared_ptr<OnuStatsScheduler> sched = p.attrs.get_onu_stats_scheduler();
  if (!p.inventoried && sched)
    sched->flush_onu(p.onu, p.onu_id, p.onu_cfg, p.onu_state, p.olt_cfg, *p.olt, p.attrs.get_max_services(), true);
  // Ids with one of these prefixes are reset without disabling traffic: "NOKA12345678" gives
  // false, "ABCD12345678" gives true.
  const bool disable_traffic = !onu_starts_with_any(p.onu_id, {"NOKA", "ALCL", "HUMA"});
  const bool ok = onu_reset(p.api, p.onu, p.inventoried, disable_traffic);
  // Copied whatever the outcome: a reset is tried once per change.
  section(p.onu_state, "ONU")["Reset Count"] = want;
  if (ok) {
    onu_log_three(p.attrs, p, "6-INFO", "ONU " + p.onu_id + " Config File Reset");
  } else {
    LOG_WARN("OLT {} ONU {}  Config File Reset Failed", p.olt_mac, p.onu_id);
    onu_log_three(p.attrs, p, "1-ALERT", "ERROR-ONU " + p.onu_id + " Config File Reset Failed");
  }
  return true;
}

void _onu_config_update_olt_state(OnuPass& p) {
  p.steps.load_protocol_filters(p);
  p.steps.load_ds_mappings(p);
}

// Takes plain ids instead of an OnuPass. A missing scheduler or a null olt_state skips that part
// alone; the alarm clearing is queued in any case.
void _onu_common_reset(const std::string& olt_mac, const std::string& onu_id, ControllerAttrs& attrs,
                       OltState* olt_state) {
  if (auto sched = attrs.get_onu_stats_scheduler()) sched->pause_stats_gathering(olt_mac, onu_id);
  attrs.get_alarm_queue().put(alarm_entry_clear_on_reset(attrs.clock(), "ONU", onu_id));
  onu_set_status(attrs, olt_mac, onu_id, "Reset");
  if (olt_state) olt_state->remove_active_onu(onu_id);
}

void onu_main(ControllerAttrs& attrs, const OnuWorkItem& item, const std::shared_ptr<wuro::OltOnu>& onu,
              const OnuConfigSteps& steps) {
  common::Clock& clock = attrs.clock();
  std::shared_ptr<DevApi> api = attrs.get_dev_api();
  // A missing device API leaves olt null, so the check below covers both.
  std::shared_ptr<DevOlt> olt = api ? api->getOltByAddress(item.olt_addr) : nullptr;
  if (!onu || !olt) {
    LOG_ERROR("OLT {} ONU {}  No {} object for the ONU pass", item.olt_addr, item.onu_id, olt ? "ONU" : "OLT");
    return;
  }
  const OnuWorkRequest& req = item.request;
  const json olt_cfg = req.olt_cfg_info.value_or(json::object());
  json onu_state = req.onu_state_info;
  const std::string pon_mode = req.olt_state ? req.olt_state->get_pon_mode() : std::string("GPON");
  std::string onu_id = onu_id_of(*onu, pon_mode);
  // The id derived from the ONU object wins; the work item's id is the fallback when that is
  // empty.
  if (onu_id.empty()) onu_id = item.onu_id;

  // p holds references to olt_cfg, onu_state, the item's ONU configuration and steps. The two
  // locals must therefore be declared before it, and item and steps must stay alive until the pass
  // returns.
  OnuPass p(attrs, *api, olt, req.olt_state, onu, steps, olt_cfg, req.onu_cfg_info, onu_state, onu_id,
            item.olt_addr, req.olt_active_mac.value_or(item.olt_addr));
  p.gather_stats_cycle = req.olt_gather_stats_cycle.value_or(false);
  p.is_new = req.is_new_onu.value_or(false);
  // The is_object test must come first: olt_cfg is const, and operator[] on a const object
  // requires the key to exist.
  p.inventoried = member(olt_cfg, "ONUs").is_object() && olt_cfg["ONUs"].contains(onu_id);
  LOG_DEBUG(">>>>>> OLT {} ONU {} ({})", p.olt_mac, onu_id, "Active");
  // Has to be set before the first call of end(), which logs the time elapsed since this point.
  p.started = clock.now();
  auto end = [&] { log_end(p, "Active"); };

  // A known ONU keeps its first time; it is renewed when the ONU is new to the OLT or the state
  // has none.
  if (p.is_new || !member(onu_state, "ONU").contains("Online Time"))
    section(onu_state, "ONU")["Online Time"] = common::utc_now_text(clock, common::Fraction::IfNonZero);

  // A refused ONU is never configured, also when the refusal on the OLT
  // failed: the next pass tries the refusal again.
  if (!onu_admit(p)) {
    write_onu_state(p);
    return end();
  }

  // Placed ahead of the commanded reset, so that a reset does not break into a download. The reset
  // is not lost: "Reset Count" is still unequal once the upgrade is over, and a later pass acts on
  // it.
  if (upgrade_skip(p)) return end();

  auto* gpon = dynamic_cast<wuro::GponOnu*>(onu.get());
  auto* dpoe = dynamic_cast<wuro::DpoeOnu*>(onu.get());
  if (gpon && p.is_new) {
    LOG_INFO("OLT {} ONU {}  Resetting the OMCI Transact Correlation ID", p.olt_mac, onu_id);
    gpon->setTransCorrelationId(kNewOnuTransCorrId);
  }

  if (onu_config_reset(p)) {
    if (p.inventoried) _onu_config_update_olt_state(p);
    _onu_common_reset(p.olt_mac, onu_id, attrs, p.olt_state.get());
    store_trans_corr_id(p);
    // This write also stores the new "Reset Count"; without it the next pass would compare against
    // the old one and reset the ONU again.
    write_onu_state(p);
    return end();
  }

  if (auto* o = dynamic_cast<wuro::Onu*>(onu.get())) {
    if (std::optional<int> regs = o->getRegistrationCount(true)) {
      json& c = section(onu_state, "ONU")["Registration Count"];
      // Adds the registrations just read to the stored total: 7 stored and 2 read give 9, with
      // new_reg_count 2. A stored value that is not an integer counts as 0. A nonzero
      // new_reg_count later makes the pass read the software images and clear alarms in
      // onu_events.
      c = (c.is_number_integer() ? c.get<long long>() : 0LL) + *regs;
      p.new_reg_count = *regs;
    }
  }

  onu_update_basic_onu_state(attrs, *olt, p.active_mac, onu_state);

  const AlarmEnqueue enqueue = alarm_enqueue(attrs);
  {
    json no_history;
    chk_alarm_history_cfg(clock, "ONU", onu_id, p.onu_cfg, onu_state, no_history, enqueue);
  }

  OnuStepResult cfg;
  if (gpon) {
    if (p.is_new || p.new_reg_count != 0) p.sw_images = gpon->getSoftwareImageInfo();
    // Each stage runs only if the one before neither hit a reset nor failed, so cfg ends up as the
    // result of the last stage that ran. A failed MIB check therefore keeps the GPON sequence from
    // starting.
    cfg = steps.gpon_onu_chk_rst_mib_state(p);
    if (!cfg.reset_hit && !cfg.failed) cfg = steps.gpon_onu_get_cur_mib_state(p);
    if (!cfg.reset_hit && !cfg.failed) cfg = onu_config_gpon(p);
  } else if (dpoe) {
    cfg = onu_config_epon(p);
  }

  if (cfg.upgrade_started) {
    onu_set_status(attrs, p.olt_mac, onu_id, "FW Upgrade");
    return end();
  }

  if (!cfg.reset_hit) {
    const json alarm_cfg = alarm_get_config(attrs.get_db(), "ONU", p.onu_cfg, onu_state);
    // The text in the state is tested besides the returned object, so a configuration marked "Not
    // Found" counts as failed even if an object came back.
    if (!alarm_cfg.is_object() || alarm_cfg.empty() ||
        onu_text(member(onu_state, "ONU", "ONU-ALARM-CFG")).find("Not Found") != std::string::npos) {
      LOG_ERROR("ONU {}  Get Alarm Config Failed", onu_id);
      return end();
    }
    // Statistics wait for a configuration that went through; events and
    // STATE alarms run after a failed one too, or a broken configuration
    // would hide loss of signal and overflow the event table.
    if (!cfg.failed) {
      onu_statistics(p, alarm_cfg);
      if (dpoe) steps.dpoe_onu_laser_off_check(p);
    }
    // A new or re-registered ONU asks for its alarms to be cleared. The section follows the
    // object's type, and whatever is not GPON uses "EPON".
    onu_events(p, common::section_or_empty(alarm_cfg, gpon ? "GPON" : "EPON"), p.is_new || p.new_reg_count != 0);
    // Comes after configuration, statistics and events because it judges onu_state as those steps
    // left it.
    const json alarms = alarm_check("ONU", onu_id, onu_state, "STATE", member(alarm_cfg, "STATE"));
    alarm_update_enq(clock, "ONU", onu_id, alarms, "STATE", enqueue);
  } else {
    // After a reset hit the ONU gets neither statistics nor alarm checks, just the reset
    // bookkeeping; the state is still written below.
    _onu_common_reset(p.olt_mac, onu_id, attrs, p.olt_state.get());
  }

  store_trans_corr_id(p);
  write_onu_state(p);
  end();
}

std::function<void(ControllerAttrs&, const OnuWorkItem&, const std::shared_ptr<wuro::OltOnu>&)> onu_main_with(
    OnuConfigSteps steps) {
  // The closure owns the steps, so the reference each OnuPass holds to them stays valid as long as
  // the returned function exists.
  return [steps = std::move(steps)](ControllerAttrs& attrs, const OnuWorkItem& item,
                                    const std::shared_ptr<wuro::OltOnu>& onu) { onu_main(attrs, item, onu, steps); };
}

// Ends in one of several ways: an empty result when the state cannot be read, a result without
// configuration when that is missing or failed, an early return for a registered ONU, or the full
// removal from the pass at the bottom. In the middle cases r.registered is not set here, and the
// ONU is not removed either.
OnuPrepResult olt_onu_prep(OltPassRun& run, const PassOnu& o) {
  ControllerAttrs& attrs = run.attrs;
  common::Clock& clock = attrs.clock();
  const auto started = clock.now();
  const std::string pon_mode = onu_text(member(run.olt_state, "OLT", "PON Mode"));
  std::string id = o.onu ? onu_id_of(*o.onu, pon_mode) : std::string();
  if (id.empty()) id = o.id;

  OnuPrepResult r;
  r.onu_state = attrs.get_onu_state(id, "olt_onu_prep");
  if (!r.onu_state.is_object() || r.onu_state.empty()) {
    LOG_ERROR("ONU {}  Get State Failed", id);
    return OnuPrepResult{};
  }
  r.onu_cfg = attrs.get_db().db_get_config("ONU", id, &r.onu_state, attrs.get_allow_unprov_onus());
  // The flag is looked up in the state after the read, which was handed that state. It is stored,
  // and the configuration is emptied so that a caller cannot work with a partial one.
  if (onu_true(member(r.onu_state, "ONU", "CFG Read Failed"))) {
    attrs.update_onu_state(id, r.onu_state, "olt_onu_prep");
    r.onu_cfg = json::object();
    return r;
  }
  if (!r.onu_cfg.is_object() || r.onu_cfg.empty()) return r;

  auto* base = dynamic_cast<wuro::Onu*>(o.onu.get());
  // The live OLT state object is preferred; the state document is consulted only if there is none.
  const bool pon_enabled = run.olt_state_obj ? run.olt_state_obj->get_olt_pon_enable()
                                             : onu_true(member(run.olt_state, "OLT", "PON Enable"));
  if (pon_enabled && base) {
    std::shared_ptr<DevPonPort> pon = run.olt->getPonPort();
    common::ReadResult prot = pon ? pon->getProtectionState() : common::ReadResult::no_answer();
    // On a managed protection pair the ONU counts as registered just on the port whose mode reads
    // "Active". If the mode cannot be read it counts as unregistered, whatever the ONU itself
    // reports. Without an answer on the protection state the plain registration check applies.
    if (prot.has_value() && prot.value() == "Managed") {
      common::ReadResult mode = pon->getProtectionMode();
      r.registered = mode.has_value() && mode.value() == "Active" && base->isRegistered();
    } else {
      r.registered = base->isRegistered();
    }
  }
  if (r.registered) return r;

  LOG_DEBUG(">>>>>> OLT {} ONU {} ({})", run.mac, id, "Inactive");
  const json& listed = member(member(run.olt_cfg, "ONUs"), id);
  // The inactive configuration is for an ONU listed with an "ALLOC ID (OMCC)" key or on an EPON
  // port. Other ONUs go straight to the removal below.
  if ((listed.is_object() && listed.contains("ALLOC ID (OMCC)")) || pon_mode == "EPON") {
    onu_update_basic_onu_state(attrs, *run.olt, run.active_mac, r.onu_state);
    run.steps.olt_onu_config_inactive(run, o, r.onu_cfg, r.onu_state);
  }
  run.active.remove_onu(id);
  // Repeats the removal in the shared OLT state, since run.active covers this pass alone.
  if (run.olt_state_obj) run.olt_state_obj->remove_active_onu(id);
  attrs.delete_onu_state(id, "olt_onu_prep");
  LOG_DEBUG("<<<<<< OLT {} ONU {} ({}) Loop Ending ({})", run.mac, id, "Inactive", elapsed_text(clock.now() - started));
  return r;
}

}  // namespace veltrin
