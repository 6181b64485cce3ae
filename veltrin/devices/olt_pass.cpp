/*
 * Runs one pass over one OLT and supplies the helpers the pass is built from. olt_main gathers
 * state, configuration, alarm rules and history in an OltPassRun, which it hands to the
 * replaceable steps for reset, configuration, discovery, networks and service levels. The
 * discovered ONUs are then worked off either in batches through the shared work queue or one after
 * the other on the calling thread. An OLT can reset at any moment, so the pass checks for it
 * between its parts and drops ONU work that a reset has made stale. The state collected on the way
 * is written back through _end_olt_loop.
 */
#include "veltrin/devices/olt_pass.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "common/dict_utils.h"
#include "common/time_text.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/olt_readout.h"
#include "veltrin/devices/olt_state.h"
#include "veltrin/devices/olt_stats.h"
#include "veltrin/devices/system_status.h"
#include "veltrin/devices/work_queues.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/alarms.h"
#include "veltrin/utils/collections.h"

namespace veltrin {

using json = nlohmann::ordered_json;
using common::member;
using common::section;

namespace {

// Null, numbers and text count as false, so an absent flag reads as not set.
bool is_true(const json& v) { return v.is_boolean() && v.get<bool>(); }

// A counter of the configuration against the state's copy: a missing state
// value counts as different.
bool count_changed(const json& cfg_value, const json& state_section, const char* key) {
  if (!state_section.is_object() || !state_section.contains(key)) return true;
  // Any difference counts, not just an increase: lowering a counter from 3 to 2 triggers the
  // action as well.
  return state_section.at(key) != cfg_value;
}

// Replaces null alone. A configured false, 0 or empty string is kept.
json value_or(const json& v, json dflt) { return v.is_null() ? std::move(dflt) : v; }

// Null and other types become an empty string, so comparing with a mode name fails quietly where
// get() would throw.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

void log_loop_ending(const std::string& mac, common::Clock& clock, common::Clock::time_point started) {
  LOG_DEBUG(">>> OLT {}  Loop Ending ({})", mac, elapsed_text(clock.now() - started));
}

// After Refreshed the ONU objects from before the reset have been removed, so a caller must drop
// the ONUs it gathered. After Gone the pass has to end.
enum class ResetCheck { None, Refreshed, Gone };

// A reset the library noticed: the OLT is read again, which rebuilds its
// ports and object lists from what the OLT now holds. No clean-up first: the
// library's clean-up ends the object for good (it builds no transports
// after it), so the refresh could only fail. Gone: the refresh failed and
// the OLT left the library.
ResetCheck check_reset(OltPassRun& run) {
  DevOlt& olt = *run.olt;
  if (!olt.hasOltReset()) return ResetCheck::None;
  LOG_NOTICE("OLT {}  Has been reset", run.mac);
  if (olt.refresh(true)) {
    // Clears the reset mark too, so a later check reports a new reset and not this one again.
    _post_olt_reset_cleanup(olt, run.attrs);
    return ResetCheck::Refreshed;
  }
  LOG_ERROR("OLT {}  Refresh after reset failed - removing the OLT", run.mac);
  run.api.delete_device(run.olt, false);
  return ResetCheck::Gone;
}

// Clears the OLT-reported alarms after a reset; the history is written when
// that changed it and one was read.
void clear_olt_alarms(OltPassRun& run) {
  if (run.history.is_null()) {
    // A throwaway history. run.history must stay null, because that is how the rest of the pass
    // knows that none was read and that none may be written.
    json none;
    clear_alarms_on_reset(run.attrs.clock(), "OLT", run.mac, run.olt_state, none);
    return;
  }
  AlarmResetResult r = clear_alarms_on_reset(run.attrs.clock(), "OLT", run.mac, run.olt_state, run.history);
  if (r.history_changed) run.attrs.get_db().db_put_alarm_history("OLT", run.mac, run.history);
}

// Waits until every queued ONU of the OLT is done. False when the
// controller stopped first.
bool wait_for_batch(OltPassRun& run, const std::function<bool()>& stopping) {
  OnuWorkQueue& q = run.attrs.get_onu_work_queue();
  // Asks again after each kOnuBatchPoll, so a stop of the controller is noticed between polls.
  // Without a stopping function it waits until the ONUs are done.
  while (q.onus_remaining(run.mac, kOnuBatchPoll)) {
    if (stopping && stopping()) {
      LOG_WARN("OLT {}  Controller stopping - no longer waiting for {} ONU passes", run.mac,
               q.onus_pending(run.mac));
      return false;
    }
  }
  return true;
}

bool is_new_onu(const OltPassRun& run, const std::string& id) {
  return std::find(run.new_onu_ids.begin(), run.new_onu_ids.end(), id) != run.new_onu_ids.end();
}

OnuWorkRequest onu_request(const OltPassRun& run, const OnuPrepResult& prep, const std::string& onu_id) {
  OnuWorkRequest r;
  r.olt_cfg_info = run.olt_cfg;
  // The shared state object and not the run's JSON: the ONU passes work on it together, and
  // olt_main reads it back when they are done. It must be set before a request is built.
  r.olt_state = run.olt_state_obj;
  r.onu_cfg_info = prep.onu_cfg;
  r.onu_state_info = prep.onu_state;
  r.olt_active_mac = run.active_mac;
  r.olt_gather_stats_cycle = run.gather_stats_cycle;
  r.is_new_onu = is_new_onu(run, onu_id);
  return r;
}

// A preparation without state or configuration counts as not ready even when the ONU is
// registered. Such an ONU is skipped in this pass.
bool prep_ready(const OnuPrepResult& p) {
  return p.registered && p.onu_state.is_object() && !p.onu_state.empty() && p.onu_cfg.is_object() &&
         !p.onu_cfg.empty();
}

void log_prioritizing(const OltPassRun& run, const std::string& onu_id) {
  LOG_INFO("CNTL {} OLT {}  Prioritizing ONU {}", run.attrs.get_address(), run.mac, onu_id);
}

// The ONU passes through the ONU work queue, in batches that give every OLT
// its share of the ONU workers.
void queue_onus(OltPassRun& run, std::vector<PassOnu> remaining, const std::function<bool()>& stopping) {
  OnuWorkQueue& q = run.attrs.get_onu_work_queue();
  // Set once from the ONUs at hand: with 20 ONUs and a limit of 8 the batch is 8, with 3 ONUs it
  // is 3. A limit of 0 or less still gives 1, so the loop makes progress. ONUs added later by
  // priority do not enlarge it.
  const size_t batch =
      std::min(remaining.size(), static_cast<size_t>(std::max(1, run.attrs.get_max_num_onu_threads_per_olt())));
  size_t count = 0;
  while (!remaining.empty()) {
    PassOnu o = std::move(remaining.front());
    remaining.erase(remaining.begin());
    OnuPrepResult prep = run.steps.olt_onu_prep(run, o);
    if (prep_ready(prep)) {
      // Queued earlier in this pass (prioritised again): its entry must be
      // done before the ONU is queued again, or two passes of it would run.
      if (q.onu_outstanding(run.mac, o.id)) {
        if (!wait_for_batch(run, stopping)) return;
        count = 0;
        // Leaves the reset mark as it is. The remaining ONUs are dropped and olt_main deals with
        // the reset in its next check_reset.
        if (run.olt->hasOltReset()) return;
      }
      // Counts accepted entries alone, so a refused one does not fill the batch.
      if (q.add(run.mac, o.id, onu_request(run, prep, o.id))) ++count;
    }
    if (count >= batch) {
      if (!wait_for_batch(run, stopping)) return;
      count = 0;
      if (run.olt->hasOltReset()) return;
    }
    // Looked up after each ONU, so one prioritised while the pass is running need not wait for the
    // rest of the list.
    _add_prio_onus(run, remaining);
  }
  // The last batch may be partial: 20 ONUs in batches of 8 wait after 8 and 16 and here for the
  // last 4. olt_main reads the shared state next, so the ONU passes should be finished by then.
  if (count != 0) wait_for_batch(run, stopping);
}

// Step 14's statistics, levels and peer check; only without a reset in the
// configuration.
void after_config(OltPassRun& run) {
  ControllerAttrs& attrs = run.attrs;
  json& state = run.olt_state;
  const json& cfg = run.olt_cfg;
  chk_alarm_history_cfg(attrs.clock(), "OLT", run.mac, cfg, state, run.history);
  section(state, "ONU")["Realtime Stats"] = value_or(member(cfg, "ONU", "Realtime Stats"), false);

  // A changed count in the configuration asks for one extra record. With 5 configured and 4 in the
  // state, this pass writes statistics and stores 5, so the next pass finds no difference.
  const json write_count = value_or(member(cfg, "OLT", "Write Stats Count"), 0);
  const bool count_moved = count_changed(write_count, member(state, "OLT"), "Write Stats Count");
  const bool gather = run.gather_stats_cycle || count_moved;
  if (gather) {
    section(state, "OLT")["Write Stats Count"] = write_count;
    LOG_INFO("OLT {}  Writing statistics record", run.mac);
  }
  olt_stats(*run.olt, state, run.alarm_cfg, gather, run.history, attrs);

  // The receive levels and the peer check below apply to GPON alone.
  if (text_of(member(state, "OLT", "PON Mode")) != "GPON") return;
  const json clear_count = value_or(member(cfg, "GPON", "Clear ONU RX Levels Count"), 0);
  // A new OLT starts with cleared levels. Otherwise they are cleared once per change of the count,
  // which is stored along with them.
  if (run.new_olt || count_changed(clear_count, member(state, "GPON"), "Clear ONU RX Levels Count")) {
    json& g = section(state, "GPON");
    g["Min ONU RX Level"] = 0;
    g["Max ONU RX Level"] = 0;
    g["Clear ONU RX Levels Count"] = clear_count;
    LOG_DEBUG("OLT: {}  Min/Max ONU RX Levels cleared", run.mac);
  }
  const std::string peer = text_of(member(cfg, "Protection", "Peer"));
  if (peer.empty() || run.typeb) return;
  // The pair is configured but the OLT came alone: its peer is gone.
  json& prot = section(state, "Protection");
  if (std::shared_ptr<DevPonPort> pon = run.olt->getPonPort()) {
    common::ReadResult alarm = pon->getProtectionInactivityAlarm();
    // An alarm that could not be read is stored as empty text, so an old value does not stay in
    // the state.
    prot["Inactivity Alarm"] = alarm.has_value() ? alarm.value() : json("");
    common::ReadResult trigger = pon->getProtectionTrigger();
    // Disarms just a trigger that is armed, and logs it only when the OLT accepted the change, so
    // an already disarmed OLT adds no record.
    if (trigger.has_value() && trigger.value() == "Enabled" && pon->setProtectionTrigger("Disabled")) {
      LOG_WARN("OLT {}  Disarmed Protection because Peer is gone", run.mac);
      attrs.get_db().log_update("CNTL", "4-WARNING", attrs.get_address(),
                                "Disarmed Protection on OLT " + run.mac + " because Peer OLT " + peer + " is gone");
    }
  }
  // Set even when the OLT has no PON port object, since the peer is gone in either case.
  prot["Watch"] = "Disabled";
  prot["Auto Protect"] = "Failed";
}

// Discovery, repeated for a disallowed OLT that still has active ONUs; an
// ONU returned by several calls is kept once.
std::vector<PassOnu> discover_onus(OltPassRun& run) {
  common::Clock& clock = run.attrs.clock();
  const auto window = run.attrs.get_pass_waits().rediscovery_window;
  const auto first = clock.wall_now();
  std::vector<PassOnu> registered;
  std::unordered_set<std::string> seen;
  for (;;) {
    for (PassOnu& o : run.steps.olt_get_onus(run)) {
      // On a repeated id the object from the earliest call is kept.
      if (seen.insert(o.id).second) registered.push_back(std::move(o));
    }
    if (run.allowed || run.active.get_list().empty()) break;
    if (clock.wall_now() - first >= window) break;
  }
  return registered;
}

}  // namespace

// Hours are not wrapped into days and the fraction appears only when it is not zero: 3725 s gives
// 1:02:05, 1.5 s gives 0:00:01.500000 and 25 hours give 25:00:00. Negative times count as zero,
// and anything below a microsecond is cut off.
std::string elapsed_text(common::Clock::duration d) {
  using namespace std::chrono;
  if (d < common::Clock::duration::zero()) d = common::Clock::duration::zero();
  const auto us = duration_cast<microseconds>(d).count();
  const long long h = us / 3'600'000'000LL;
  const long long m = us / 60'000'000LL % 60;
  const long long s = us / 1'000'000LL % 60;
  const long long f = us % 1'000'000LL;
  if (f == 0) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{}:{:02}:{:02}.{:06}", h, m, s, f);
}

// Common end of a pass: publishes the active ONUs, writes the state and logs the duration. An
// empty list tells the active system that the OLT has no active ONUs. A failed write is logged and
// not repeated.
void _end_olt_loop(ControllerAttrs& attrs, const std::string& olt_mac, const json& olt_state,
                   common::Clock::time_point started, const std::vector<std::string>& active_onus) {
  if (auto as = attrs.get_active_system()) as->update_olt(olt_mac, json(active_onus));
  if (!attrs.update_olt_state(olt_mac, olt_state, true, "_end_olt_loop"))
    LOG_ERROR("OLT {}  OLT-STATE update failed", olt_mac);
  log_loop_ending(olt_mac, attrs.clock(), started);
}

// Brings the OLT object back in line after a reset: its ONU objects go, the reset mark is cleared
// so that later checks see only new resets, and the configured timeout is set again.
void _post_olt_reset_cleanup(DevOlt& olt, ControllerAttrs& attrs) {
  olt.removeAllOnus(false);
  olt.clearOltReset();
  olt.setManagementTimeout(attrs.get_olt_timeout());
}

// Moves prioritised ONUs to the front of the remaining work. Each id goes in front of those
// handled before it, so the last one ends up first: with priorities A, B and remaining C, B, A the
// result is B, A, C.
void _add_prio_onus(OltPassRun& run, std::vector<PassOnu>& remaining) {
  for (const std::string& id : run.attrs.get_pri_devices().get_prioritized_onus(run.mac)) {
    auto it = std::find_if(remaining.begin(), remaining.end(), [&](const PassOnu& o) { return o.id == id; });
    if (it != remaining.end()) {
      std::rotate(remaining.begin(), it, it + 1);
      log_prioritizing(run, id);
    } else if (std::shared_ptr<wuro::OltOnu> onu = run.steps.getOnuById(*run.olt, id)) {
      // Not among the remaining ONUs, perhaps because it was worked off earlier in this pass. It
      // goes to the end and may thus run a second time, which queue_onus has to allow for.
      remaining.push_back({id, std::move(onu)});
      log_prioritizing(run, id);
    }
  }
}

// The way without ONU threads: the passes run one after the other on the calling thread, so there
// are no batches and nothing to wait for. After a reset the remaining ONUs are dropped, as in
// queue_onus.
void process_onus(OltPassRun& run, std::vector<PassOnu> onus) {
  while (!onus.empty()) {
    PassOnu o = std::move(onus.front());
    onus.erase(onus.begin());
    OnuPrepResult prep = run.steps.olt_onu_prep(run, o);
    if (prep_ready(prep)) {
      OnuWorkItem item;
      item.request = onu_request(run, prep, o.id);
      item.onu_id = o.id;
      item.olt_addr = run.mac;
      // The item does not go through the queue, so it is marked here as being worked on.
      item.state = OnuWorkQueueState::Working;
      run.steps.onu_main(run.attrs, item, o.onu);
    }
    if (run.olt->hasOltReset()) return;
    _add_prio_onus(run, onus);
  }
}

// The order of the steps carries meaning: each relies on what earlier ones left in run. Until the
// state has been read, a failure just logs the end of the loop, since there is nothing to write.
// After that most failures go through end_pass, which stores what was collected and reports no
// active ONUs.
void olt_main(ControllerAttrs& attrs, const std::string& olt_mac, const std::string& active_mac,
              bool gather_stats_cycle, bool new_olt, bool typeb, const OltPassSteps& steps,
              const std::function<bool()>& stopping) {
  common::Clock& clock = attrs.clock();
  Collections& db = attrs.get_db();
  const std::string cntl_mac = attrs.get_address();
  const std::string cntl_version = attrs.get_version();
  const common::Clock::time_point started = clock.now();
  LOG_DEBUG(">>> OLT {}  Loop Starting", olt_mac);

  std::shared_ptr<DevApi> api = attrs.get_dev_api();
  std::shared_ptr<DevOlt> olt = api ? api->getOltByAddress(olt_mac) : nullptr;
  if (!olt) {
    LOG_ERROR("OLT {}  No OLT object found", olt_mac);
    log_loop_ending(olt_mac, clock, started);
    return;
  }
  OltPassRun run{attrs, *api, olt, steps, olt_mac, active_mac, gather_stats_cycle, new_olt, typeb};
  // An alias, so whatever a step changes in run.olt_state is what end_pass and the final write
  // store.
  json& state = run.olt_state;
  auto end_pass = [&] { _end_olt_loop(attrs, olt_mac, state, started, {}); };

  state = attrs.get_olt_state(olt_mac, "olt_main");
  if (!state.is_object() || state.empty()) {
    // Returns without writing. Going through end_pass would store an empty state for the OLT.
    LOG_ERROR("OLT {}  Get State Failed", olt_mac);
    log_loop_ending(olt_mac, clock, started);
    return;
  }

  if (check_reset(run) == ResetCheck::Gone) return end_pass();

  const std::string now_text = common::utc_now_text(clock, common::Fraction::IfNonZero);
  // The time is kept from pass to pass and set anew just for a new OLT or when the state has none.
  if (new_olt || !member(state, "OLT").contains("Online Time")) section(state, "OLT")["Online Time"] = now_text;

  run.olt_cfg = db.db_get_config("OLT", olt_mac, &state);
  // A configuration created from "Default" starts the state afresh.
  if (!member(state, "OLT").contains("Online Time")) section(state, "OLT")["Online Time"] = now_text;
  if (is_true(member(state, "OLT", "CFG Read Failed")) || run.olt_cfg.empty()) {
    LOG_ERROR("OLT {}  Get Config Failed", olt_mac);
    return end_pass();
  }

  run.alarm_cfg = alarm_get_config(db, "OLT", run.olt_cfg, state);
  // A missing rule document reads as the empty rule set: the recorded name
  // tells it apart.
  if (!run.alarm_cfg.is_object() || run.alarm_cfg.empty() ||
      text_of(member(state, "OLT", "OLT-ALARM-CFG")).find("Not Found") != std::string::npos) {
    LOG_ERROR("OLT {}  Get Alarm Config Failed", olt_mac);
    return end_pass();
  }

  // Taken off the shared list here and used after discovery to order the ONUs. Ids prioritised
  // from now on are picked up by _add_prio_onus while the ONU passes run.
  const std::vector<std::string> prio_onus = attrs.get_pri_devices().remove_prioritized_olt(olt_mac);

  if (auto h = db.db_get_alarm_history("OLT", olt_mac,
                                       cntl_version.empty() ? std::nullopt : std::optional<std::string>(cntl_version))) {
    run.history = std::move(*h);
  } else {
    LOG_WARN("OLT {}  Alarm History Read Failed", olt_mac);
  }
  // Only a history read here is written back in this pass.
  const bool history_read = !run.history.is_null();

  run.allowed = cfg_olt_allowed(run.olt_cfg, state);
  std::shared_ptr<SystemStatus> status = attrs.get_system_status();
  // A pass is skipped when the OLT was already marked disallowed, still is, and has a stored
  // state. The mark is set near the end of a pass, so the first pass after the change still runs
  // in full and the later ones stop here without writing.
  const bool was_disallowed = status && status->get_olt_state(olt_mac) == CntlOltState::Disallowed;
  if (was_disallowed && !run.allowed && db.db_exists("OLT", "STATE", olt_mac) == true) {
    LOG_DEBUG(">>> OLT {}  ({})", olt_mac, "Disallowed");
    log_loop_ending(olt_mac, clock, started);
    return;
  }

  if (olt_get_device(*olt, state, run.olt_cfg, attrs, cntl_mac, cntl_version)) {
    LOG_NOTICE("OLT {}  Get Device Failed", olt_mac);
    return end_pass();
  }

  OltStepResult reset = steps.olt_reset(run, false, false);
  // Tested before failed: a reset done by this step is no reason to stop, and the pass goes on
  // with a cleaned OLT and cleared alarms.
  if (reset.reset_hit) {
    _post_olt_reset_cleanup(*olt, attrs);
    clear_olt_alarms(run);
  } else if (reset.failed) {
    return end_pass();
  }

  const json casc_cfg = typeb ? json::object() : attrs.get_casc_config_olt(olt_mac);
  OltStepResult config = steps.olt_config(run, casc_cfg);
  if (config.failed) {
    LOG_NOTICE("OLT {}  Config Failed", olt_mac);
    return end_pass();
  }
  if (config.reset_hit) {
    run.reset_hit = true;
    clear_olt_alarms(run);
  } else {
    after_config(run);
  }

  // Discovery runs after a configuration reset too (it sees run.reset_hit);
  // only the ONU passes are skipped then.
  std::vector<PassOnu> registered = discover_onus(run);

  if (!registered.empty()) attrs.update_olt_state(olt_mac, state, true, "olt_main");

  // The state is carried over from the previous pass, so these lists are emptied here to keep old
  // entries from piling up.
  state["NNI Networks"] = json::array();
  state["PON Filters"] = json::array();
  state["DS-MAP-CFG"] = json::array();

  switch (check_reset(run)) {
    case ResetCheck::Gone:
      // The state is deleted after end_pass, because the write in end_pass would create the entry
      // again.
      end_pass();
      attrs.delete_olt_state(olt_mac, "olt_main");
      return;
    case ResetCheck::Refreshed:
      run.reset_hit = true;
      // The ONUs found before the reset are no longer valid. With reset_hit set, the ONU passes
      // and the network setup are skipped and the final write reports no active ONUs.
      run.active.clear();
      break;
    case ResetCheck::None:
      break;
  }

  if (!run.reset_hit) {
    // Has to come before the object is fetched, so that the ONU passes start from the state of
    // this pass.
    attrs.update_olt_state(olt_mac, state, false, "olt_main");
    run.olt_state_obj = attrs.get_olt_state_obj(olt_mac, "olt_main");
    if (!run.olt_state_obj) {
      LOG_ERROR("OLT {}  Unable to acquire OltState - aborting further processing", olt_mac);
      return;
    }
    // The ONU passes take ONUs off this shared list. It is compared with run.active afterwards.
    run.olt_state_obj->set_active_onus(run.active.get_list());
    if (!registered.empty()) {
      common::ReadResult tx = olt->getTransmitPower();
      // An unreadable or non-numeric power becomes 0.0.
      run.olt_state_obj->set_tx_level(tx.has_value() && tx.value().is_number() ? tx.value().get<double>() : 0.0);
      for (const std::string& id : prio_onus) {
        auto it = std::find_if(registered.begin(), registered.end(), [&](const PassOnu& o) { return o.id == id; });
        if (it == registered.end()) continue;
        // As in _add_prio_onus, the last id of the list ends up first. Ids that discovery did not
        // return are passed over.
        std::rotate(registered.begin(), it, it + 1);
        LOG_INFO("CNTL {} OLT {}  Prioritizing ONU {}", cntl_mac, olt_mac, id);
      }
    }
    if (attrs.get_num_onu_threads() != 0) {
      queue_onus(run, std::move(registered), stopping);
    } else {
      process_onus(run, registered);
    }

    switch (check_reset(run)) {
      case ResetCheck::Gone:
        end_pass();
        attrs.delete_olt_state(olt_mac, "olt_main");
        return;
      case ResetCheck::Refreshed:
        run.reset_hit = true;
        run.active.clear();
        // The final write below creates the entry again from this state.
        attrs.delete_olt_state(olt_mac, "olt_main");
        break;
      case ResetCheck::None:
        // Takes over what the ONU passes changed. This replaces the whole local state, so an edit
        // made to it between the write above and this line would be lost.
        state = run.olt_state_obj->get_dict();
        // The ONU passes took their reset or vanished ONUs off the shared list.
        for (const std::string& id : run.active.get_list()) {
          const std::vector<std::string> still = run.olt_state_obj->get_active_onus();
          if (std::find(still.begin(), still.end(), id) == still.end()) run.active.remove_onu(id);
        }
        break;
    }
  }

  // An absent setting counts as "Disabled", so keys are switched only for an EPON OLT that has
  // downstream encryption configured.
  if (text_of(member(state, "OLT", "PON Mode")) == "EPON" &&
      text_of(value_or(member(state, "EPON", "Encryption"), "Disabled")) == "Downstream")
    steps.performKeySwitches(*olt);

  olt_events(*olt, state, common::section_or_empty(run.alarm_cfg, "OLT"), run.history, attrs);

  if (!run.reset_hit) {
    if (!steps.olt_config_network(run)) {
      LOG_ERROR("OLT {}  Unable to configure networks - aborting further processing", olt_mac);
      return;
    }
    steps.olt_config_sla(run);
    if (olt->chkFwVersion("R3.1.0")) steps._cleanup_priority_maps(run);
  } else {
    // The steps since the reset may have put alarms into the state again.
    clear_olt_alarms(run);
  }

  // Checked first because operator[] would otherwise add an EPON section to the state of an OLT
  // that has none.
  if (state.contains("EPON") && state["EPON"].is_object())
    state["EPON"]["Encryption Key Time"] = value_or(member(run.olt_cfg, "EPON", "Encryption Key Time"), 900);

  {
    const AlarmEnv env{db, clock, cntl_version.empty() ? std::nullopt : std::optional<std::string>(cntl_version)};
    // Runs after the configuration and ONU steps, so the rules are applied to the state this pass
    // ends with and not to the one it began with.
    const json alarms = alarm_check("OLT", olt_mac, state, "STATE", member(run.alarm_cfg, "STATE"));
    alarm_update(env, "OLT", olt_mac, state, alarms, "STATE", run.history);
    if (history_read && !run.history.is_null()) db.db_put_alarm_history("OLT", olt_mac, run.history);
  }

  if (status) {
    const bool disallowed = status->get_olt_state(olt_mac) == CntlOltState::Disallowed;
    // Logs and records the changes alone: an OLT that stays disallowed or stays allowed adds no
    // entry. A re-allowed OLT goes back to Unspecified, which lets the next pass run in full.
    if (!disallowed && !run.allowed) {
      status->set_olt_state(olt_mac, CntlOltState::Disallowed);
      LOG_NOTICE("OLT {}  Administratively disallowed", olt_mac);
      db.log_update("OLT", "6-INFO", olt_mac, "OLT administratively disallowed");
    } else if (disallowed && run.allowed) {
      status->set_olt_state(olt_mac, CntlOltState::Unspecified);
      LOG_NOTICE("OLT {}  Administratively re-allowed", olt_mac);
      db.log_update("OLT", "6-INFO", olt_mac, "OLT administratively re-allowed");
    }
  }

  if (text_of(member(state, "OLT", "PON Mode")) == "GPON" && !typeb) {
    if (std::shared_ptr<DevPonPort> pon = olt->getPonPort()) {
      // The reading is stored just when it succeeded and the state already has a Protection
      // section. Otherwise the earlier status stays as it is.
      common::ReadResult mode = pon->getProtectionMode(true);
      if (mode.has_value() && !mode.value().is_null() && state.contains("Protection") &&
          state["Protection"].is_object())
        state["Protection"]["Status"] = mode.value();
    }
  }

  // The only end that hands over the ONUs still active. The early ends report an empty list.
  _end_olt_loop(attrs, olt_mac, state, started, run.active.get_list());
}

}  // namespace veltrin
