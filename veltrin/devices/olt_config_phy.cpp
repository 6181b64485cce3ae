/*
 * Brings the PON port's physical settings in line with the configuration and copies what the OLT
 * holds into its state. The entry point first reads the values the step depends on, then branches
 * into a GPON or an EPON sequence. Settings that differ are mostly written with the port forced
 * off; those that need a reset are collected, so that one reset near the end serves them together.
 * That reset ends the step, so discovery, which comes last, is configured in a pass that owes
 * none. The state document carries the owed reset and the port's on/off value between the helpers.
 */
#include "veltrin/devices/olt_config_phy.h"

#include <algorithm>
#include <cctype>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/dict_utils.h"
#include "common/time_text.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/default_docs.h"

namespace veltrin {

using json = nlohmann::ordered_json;
using common::ReadResult;

namespace {

// How long a non-standby OLT of a pair keeps its discovery period after a
// switch-over, so the new Active OLT's ONUs range at the rate they had.
constexpr auto kSwitchoverHold = std::chrono::seconds(10);

void phy_record(OltPassRun& run, std::string_view severity, const std::string& message) {
  run.attrs.get_db().log_update("OLT", severity, run.mac, message);
}

// A value as messages show it: text without quotes, anything else as JSON.
std::string phy_shown(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A value of the wrong type counts as missing: a period written as the text "500" yields dflt, not
// 500.
int cfg_int(const OltPassRun& run, std::string_view section, std::string_view key, int dflt) {
  const json& v = common::member(run.olt_cfg, section, key);
  return v.is_number_integer() ? v.get<int>() : dflt;
}

// Tells whether the read produced a boolean, not which one: a value of false passes. Callers check
// this before get<bool>, which throws on other types.
bool read_bool(const ReadResult& r) { return r.has_value() && r.value().is_boolean(); }

// Changes the state document only, so it belongs after a forced disable that succeeded.
// config_burst_profiles reads "PON Enable" back to decide whether the port still has to be
// switched off.
void port_switched_off(OltPassRun& run) {
  common::section(run.olt_state, "OLT")["PON Enable"] = false;
  common::section(run.olt_state, "OLT")["Laser Shutdown"] = "Laser OFF";
}

// Values that take effect only after a reset: the flag keeps the reset owed
// across passes, so a step that ends early cannot lose it.
void mark_reset_pending(OltPassRun& run) { common::section(run.olt_state, "_internal")["PHY Reset Pending"] = true; }
// A missing flag or one that is not a boolean compares unequal to true and counts as no reset
// owed.
bool reset_pending(const OltPassRun& run) {
  return common::member(run.olt_state, "_internal", "PHY Reset Pending") == json(true);
}

// The two flags are independent: a setter that succeeds followed by a read that fails gives both
// true, and the caller must then still count the value as written.
struct PhySet {
  bool failed = false;
  bool written = false;  // the setter succeeded
};

// Compares, writes and reads back one attribute. A null configured value skips the write but the
// device is still read, so an unreadable value fails the step even when nothing is configured. The
// setter gets the configured JSON value as it is and has to check its type itself.
PhySet set_phy_attr(OltPassRun& run, const std::string& section, const std::string& attribute,
                    const std::function<bool(const json&)>& setter, const std::function<ReadResult()>& getter,
                    bool update_state) {
  PhySet out;
  const json& want = common::member(run.olt_cfg, section, attribute);
  ReadResult dev = getter();
  // A device value that cannot be read is treated as different, so a configured value is written
  // rather than skipped. The comparison is between JSON values: 5 equals 5, but the text "5" does
  // not.
  if (!want.is_null() && (!dev.has_value() || dev.value() != want)) {
    // The port is forced off before the write. If that fails, the setter is not called and the
    // device keeps its value.
    if (run.steps.olt_reset(run, false, true).failed) {
      out.failed = true;
      return out;
    }
    port_switched_off(run);
    const std::string v = phy_shown(want);
    if (setter(want)) {
      out.written = true;
      LOG_NOTICE("OLT {}  Changing {} {} to {}", run.mac, section, attribute, v);
      phy_record(run, "6-INFO", "OLT " + section + " " + attribute + " set to " + v);
    } else {
      LOG_ERROR("OLT {}  Changing {} {} to {} failed", run.mac, section, attribute, v);
      phy_record(run, "1-ALERT", "OLT " + section + " " + attribute + " failed to set to " + v);
      out.failed = true;
    }
    // Read back after a refused write too, so that with update_state the state shows the value the
    // OLT really holds while the result still reports the failure.
    dev = getter();
  }
  if (!dev.has_value()) {
    out.failed = true;
    return out;
  }
  if (update_state) common::section(run.olt_state, section)[attribute] = dev.value();
  return out;
}

// A reset-bound setting: on success the state holds the configured value
// and a reset is owed. True on failure.
bool set_reset_bound(OltPassRun& run, const std::string& section, const std::string& attribute,
                     const std::function<bool(const json&)>& setter, const std::function<ReadResult()>& getter,
                     bool& need_reset, const std::string& state_key = "") {
  // update_state is false because the value takes effect only after the reset; the state is filled
  // from the configuration below instead.
  const PhySet s = set_phy_attr(run, section, attribute, setter, getter, false);
  // Written and read back badly is still written: the reset stays owed.
  if (s.written) mark_reset_pending(run);
  if (s.failed) return true;
  // state_key covers names that differ between the two documents: "Downstream Fec" in the
  // configuration is kept as "Downstream FEC" in the state.
  common::section(run.olt_state, section)[state_key.empty() ? attribute : state_key] =
      common::member(run.olt_cfg, section, attribute);
  // need_reset triggers the reset in this pass; the flag in the state does so in a later one if
  // this pass ends before phy_reset.
  need_reset = true;
  return false;
}

// Both conditions must hold: a "Standby" status without a named peer does not count, so an OLT
// outside a pair follows its own configured discovery period.
bool is_standby(const json& state) {
  const json& peer = common::member(state, "Protection", "Peer");
  return peer.is_string() && !peer.get<std::string>().empty() &&
         common::member(state, "Protection", "Status") == json("Standby");
}

// Within the hold time after the last switch-over; a time in the future or
// one that does not parse counts as long ago.
bool in_switchover_hold(const OltPassRun& run) {
  const json& last = common::member(run.olt_state, "Protection", "Last Switchover");
  const json& t = common::member(last, "Time");
  if (!t.is_string()) return false;
  const std::optional<common::Clock::wall_time> at = common::parse_utc_text(t.get<std::string>());
  if (!at) return false;
  const common::Clock::wall_time now = run.attrs.clock().wall_now();
  // The start is included and the end is not: a switch-over 9 seconds ago still holds, one exactly
  // 10 seconds ago no longer does.
  return *at <= now && now - *at < kSwitchoverHold;
}

// The reset the step's reset-bound changes (or an earlier pass's) owe.
// Nullopt when none is owed.
std::optional<OltStepResult> phy_reset(OltPassRun& run, bool need_reset) {
  // Callers return whatever result comes back, so a reset, done or failed, ends the step before
  // discovery. Only nullopt lets them go on.
  if (!need_reset && !reset_pending(run)) return std::nullopt;
  const OltStepResult r = run.steps.olt_reset(run, true, false);
  if (r.failed) {
    LOG_ERROR("OLT {}  PHY Config Change Reset Failed", run.mac);
    phy_record(run, "4-WARNING", "PHY Config Change Reset Failed");
    // The pending flag stays set here, so the next pass tries the reset again even if it finds no
    // setting to change.
    return OltStepResult{false, true};
  }
  LOG_NOTICE("OLT {}  PHY Config Change Reset", run.mac);
  phy_record(run, "6-INFO", "PHY Config Change Reset");
  // Cleared only when the reset step reports that the OLT was really reset. A call that succeeds
  // without one leaves the reset owed, and the step still ends here without failure.
  if (r.reset_hit) common::section(run.olt_state, "_internal")["PHY Reset Pending"] = false;
  return OltStepResult{r.reset_hit, false};
}

// Discovery on or off and its period; stores the period (0 while off) and
// drops the other mode's section. True on failure.
bool config_discovery(OltPassRun& run, DevPonPort& pon, const std::string& mode, const json& dev_period,
                      bool standby) {
  const bool gpon = mode == "GPON";
  // 0 is a valid setting and means discovery off; a missing period means 1000.
  const int want = cfg_int(run, mode, "Discovery Period", 1000);
  // Read again: a forced disable earlier in the step switched discovery off.
  ReadResult st = pon.getDiscoveryState(true);
  if (!st.has_value()) {
    LOG_ERROR("OLT {}  Not able to get Discovery Enable", run.mac);
    return true;
  }
  bool on = st.value() == json("Enabled");
  bool failed = false;
  bool changed = false;
  if (want == 0) {
    if (on) {
      changed = true;
      if (run.olt->setDiscoveryState(false)) {
        LOG_INFO("OLT {}  {} discovery disabled", run.mac, mode);
        phy_record(run, "6-INFO", mode + " discovery disabled");
      } else {
        LOG_ERROR("OLT {}  {} discovery disable failed", run.mac, mode);
        phy_record(run, "1-ALERT", mode + " discovery disable failed");
        failed = true;
      }
    }
  } else {
    if (!on) {
      changed = true;
      if (run.olt->setDiscoveryState(true)) {
        LOG_INFO("OLT {}  {} discovery enable", run.mac, mode);
        phy_record(run, "6-INFO", mode + " discovery enabled");
      } else {
        LOG_ERROR("OLT {}  {} discovery enable failed", run.mac, mode);
        phy_record(run, "1-ALERT", mode + " discovery enable failed");
        failed = true;
      }
    }
    std::optional<int> target;
    // The period is not touched when enabling discovery failed. target also stays empty when the
    // OLT already has the right period or the switch-over hold applies.
    if (!failed) {
      if (gpon && standby) {
        // A standby OLT ignores the configured period unless it is 0. With 3000 configured it gets
        // 100 from R2.3.0 on and 1000 on older firmware.
        const int smallest = run.olt->chkFwVersion("R2.3.0") ? 100 : 1000;
        if (dev_period != json(smallest)) target = smallest;
      } else if (dev_period != json(want)) {
        // Example: the OLT has 100, the configuration wants 1000 and the switch-over was 4 seconds
        // ago, so 100 stays. A pass after the hold has run out finds the same difference and
        // writes 1000.
        const bool hold = gpon && common::member(run.olt_state, "Protection").is_object() && in_switchover_hold(run);
        if (!hold) target = want;
      }
    }
    if (target) {
      changed = true;
      const std::string p = std::to_string(*target);
      if (pon.setDiscoveryPeriod(*target)) {
        if (gpon)
          LOG_INFO("OLT {}  GPON discovery period changed to {}ms", run.mac, p);
        else
          LOG_NOTICE("OLT {}  EPON discovery period changed to {}ms ", run.mac, p);
        phy_record(run, "6-INFO", mode + " discovery period changed to " + p);
      } else {
        LOG_ERROR("OLT {}  {} discovery period setting of {} failed", run.mac, mode, p);
        phy_record(run, "1-ALERT", mode + " discovery period failed to set to " + p);
        failed = true;
      }
    }
  }
  // Without a change, the period read at the start of the step still stands. After an attempted
  // change, successful or not, state and period are read back, so the document follows the OLT; a
  // period that cannot be read is stored as null while discovery is on.
  json period = dev_period;
  if (changed) {
    st = pon.getDiscoveryState(failed);
    const ReadResult pr = pon.getDiscoveryPeriod(failed);
    on = st.has_value() && st.value() == json("Enabled");
    period = pr.has_value() ? pr.value() : json();
  }
  common::section(run.olt_state, mode)["Discovery Period"] = on ? period : json(0);
  run.olt_state.erase(gpon ? "EPON" : "GPON");
  return failed;
}

// ---- GPON ----

bool config_thresholds(OltPassRun& run, DevPonPort& pon) {
  // Both keys must be present, because cur is const and operator[] on a const JSON object does not
  // allow a missing key. The HEC values are not checked here and are therefore fetched through
  // common::member.
  auto has_bip = [](const ReadResult& r) {
    return r.has_value() && r.value().is_object() && r.value().contains("min_bip_sample") &&
           r.value().contains("bip_error_ratio");
  };
  ReadResult th = pon.getDegradedOnuThresholdValues();
  if (!has_bip(th)) {
    LOG_ERROR("OLT {}  Not able to get Degraded ONU Thresholds", run.mac);
    return true;
  }
  const json cur = th.value();
  const int min_bip = cfg_int(run, "GPON", "Error Det Min Sample", 100);
  const int bip_ratio = cfg_int(run, "GPON", "Error Det Max Ratio", 20);
  // A refused threshold is logged only: it does not hold back the other settings.
  if (cur["min_bip_sample"] != json(min_bip)) {
    if (pon.setDegradedOnuMinSamples(min_bip))
      LOG_NOTICE("OLT {}  Changing error detect Minimum BIP Samples to {}", run.mac, min_bip);
    else
      LOG_ERROR("OLT {}  Changing error detect Minimum BIP Samples to {} failed", run.mac, min_bip);
  }
  if (cur["bip_error_ratio"] != json(bip_ratio)) {
    if (pon.setDegradedOnuErrorRatio(bip_ratio))
      LOG_NOTICE("OLT {}  Changing error detect Maximum BIP Ratio to {} percent", run.mac, bip_ratio);
    else
      LOG_ERROR("OLT {}  Changing error detect Maximum BIP Ratio to {} percent failed", run.mac, bip_ratio);
  }
  json shown = cur;
  // The HEC thresholds are compared and set from R3.2.0 on. A value missing from the reading is
  // null, differs from the wanted number and is therefore written.
  if (run.olt->chkFwVersion("R3.2.0")) {
    const int min_hec = cfg_int(run, "GPON", "Error Det Min HEC Sample", 100);
    const int hec_ratio = cfg_int(run, "GPON", "Error Det Max HEC Ratio", 20);
    if (common::member(cur, "min_hec_sample") != json(min_hec)) {
      if (pon.setDegradedOnuMinHecSamples(min_hec))
        LOG_NOTICE("OLT {}  Changing error detect Minimum HEC Samples to {}", run.mac, min_hec);
      else
        LOG_ERROR("OLT {}  Changing error detect Minimum HEC Samples to {} failed", run.mac, min_hec);
    }
    if (common::member(cur, "hec_error_ratio") != json(hec_ratio)) {
      if (pon.setDegradedOnuHecErrorRatio(hec_ratio))
        LOG_NOTICE("OLT {}  Changing error detect Maximum HEC Ratio to {} percent", run.mac, hec_ratio);
      else
        LOG_ERROR("OLT {}  Changing error detect Maximum HEC Ratio to {} percent failed", run.mac, hec_ratio);
    }
    // Read again so the state shows the thresholds after the writes, including any the OLT
    // refused. If this read fails, the empty object makes stored() give 65535 for all four.
    th = pon.getDegradedOnuThresholdValues();
    shown = th.has_value() && th.value().is_object() ? th.value() : json::object();
  }
  auto stored = [&](const char* key) {
    const json& v = common::member(shown, key);
    return v.is_number() ? v : json(65535);
  };
  json& g = common::section(run.olt_state, "GPON");
  g["Error Det Min Sample"] = stored("min_bip_sample");
  g["Error Det Max Ratio"] = stored("bip_error_ratio");
  g["Error Det Min HEC Sample"] = stored("min_hec_sample");
  g["Error Det Max HEC Ratio"] = stored("hec_error_ratio");
  return false;
}

// The controller assigns ONU ids and Alloc ids itself.
bool config_gpon_auto_assign(OltPassRun& run, DevPonPort& pon) {
  // Below R2.3.0 Alloc id assignment is read and switched off separately. From R2.3.0 on a fixed
  // false takes the place of that reading, which passes the check below and leads to no write.
  const bool separate_alloc = !run.olt->chkFwVersion("R2.3.0");
  const ReadResult onu = pon.getAutoOnuIdAssignment(true);
  const ReadResult alloc = separate_alloc ? pon.getAutoAllocIdAssignment(true) : ReadResult::of(false);
  if (!read_bool(onu) || !read_bool(alloc)) {
    LOG_ERROR("OLT {}  Not able to get the Auto Assign State", run.mac);
    return true;
  }
  bool ok = true;
  if (onu.value().get<bool>()) ok = pon.setAutoOnuIdAssignment(false);
  // Skipped when the ONU id switch failed, so ok keeps the first failure.
  if (ok && alloc.value().get<bool>()) ok = pon.setAutoAllocIdAssignment(false);
  if (!ok) {
    LOG_ERROR("OLT {}  Not able to set Auto Assignment values", run.mac);
    return true;
  }
  return false;
}

// An empty configured pattern asks for the OLT's default, which the OLT
// reports either as empty or as the pattern itself.
// Hex texts: the OLT reports lower case, an operator may write upper case;
// comparing them exactly would rewrite (and reset) on every pass.
bool same_hex(const json& dev, std::string_view want) {
  // A value that is not text matches nothing. The lengths are compared first because std::equal
  // walks want as far as d reaches. "AB01" matches "ab01", but "ab1" does not match "ab01".
  if (!dev.is_string()) return false;
  const std::string& d = dev.get_ref<const std::string&>();
  return d.size() == want.size() && std::equal(d.begin(), d.end(), want.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// Edits the profile in place and returns true if it did. A pattern that is not configured as text
// leaves the profile alone, which differs from an empty text: that one puts "" into the profile
// when the OLT holds a pattern other than the default.
bool pattern_change(json& profile, const char* field, const json& want, std::string_view dflt) {
  if (!want.is_string()) return false;
  const std::string w = want.get<std::string>();
  const json dev = profile.value(field, json(""));
  if (!w.empty()) {
    if (same_hex(dev, w)) return false;
    profile[field] = w;
    return true;
  }
  if (same_hex(dev, "") || same_hex(dev, dflt)) return false;
  profile[field] = "";
  return true;
}

bool config_burst_profiles(OltPassRun& run, DevPonPort& pon, bool& need_reset) {
  const ReadResult r = pon.getBurstOverheadProfiles();
  if (!r.has_value() || !r.value().is_array() || r.value().empty()) {
    LOG_ALERT("OLT {}  Burst Overhead Profile is empty", run.mac);
    phy_record(run, "1-ALERT", "OLT unable to get burst overhead profiles");
    return true;
  }
  // The changes are made in a copy of the whole list, which is then written in one call. Profiles
  // without a difference go back as they were read.
  json profiles = r.value();
  const bool patterns = run.olt->chkFwVersion("R4.1.0");
  const json& cfg = common::section_or_empty(run.olt_cfg, "GPON");
  bool changed = false;
  for (json& p : profiles) {
    if (!p.is_object()) continue;
    // The profile number selects the configuration keys: profNum 2 is governed by "Upstream
    // Preamble 2", "Upstream FEC 2" and so on.
    const std::string n = std::to_string(p.value("profNum", 0));
    auto take = [&](const std::string& key, const char* field) {
      const json& want = common::member(cfg, key);
      if (!want.is_null() && want != p.value(field, json())) {
        p[field] = want;
        changed = true;
      }
    };
    take("Upstream Preamble " + n, "preambleLen");
    take("Upstream FEC " + n, "usFec");
    if (patterns) {
      // pattern_change stands to the left of || so that it always runs. With changed first, an
      // earlier difference would short-circuit the call and the pattern would not reach the
      // profile.
      changed = pattern_change(p, "preamble", common::member(cfg, "Upstream Preamble Pattern " + n),
                               DFLT_10G_BURST_PREAMBLE) ||
                changed;
      changed = pattern_change(p, "delim", common::member(cfg, "Upstream Delimiter " + n),
                               DFLT_10G_BURST_DELIMITER) ||
                changed;
    }
    json& g = common::section(run.olt_state, "GPON");
    g["Upstream Preamble " + n] = p.value("preambleLen", json());
    g["Upstream FEC " + n] = p.value("usFec", json());
    if (patterns) {
      g["Upstream Preamble Pattern " + n] = p.value("preamble", json(""));
      g["Upstream Delimiter " + n] = p.value("delim", json(""));
    }
  }
  if (!changed) return false;
  // An earlier setting in this step may already have switched the port off and recorded that in
  // the state; a second forced disable is then left out.
  if (common::member(run.olt_state, "OLT", "PON Enable") == json(true)) {
    if (run.steps.olt_reset(run, false, true).failed) {
      LOG_WARN("OLT {}  Disable PON Port Failed", run.mac);
      return true;
    }
    port_switched_off(run);
  }
  if (!pon.setBurstOverheadProfiles(profiles)) {
    LOG_WARN("OLT {}  Upstream Burst Profile Change Failed", run.mac);
    phy_record(run, "4-WARNING", "Upstream Burst Profile Change Failed");
    return true;
  }
  // Set after the write succeeded, since max round-trip time, PON-TAG and Campus Mode come before
  // the reset and can still end the step.
  mark_reset_pending(run);
  LOG_NOTICE("OLT {}  Upstream Burst Profile Change", run.mac);
  phy_record(run, "6-INFO", "Upstream Burst Profile Change, resetting OLT");
  need_reset = true;
  return false;
}

// Wraps a typed setter for set_phy_attr. A configured value that is not an integer returns false
// without calling the setter, and is logged and recorded like a refusal by the OLT.
std::function<bool(const json&)> int_setter(std::function<bool(int)> set) {
  return [set = std::move(set)](const json& v) { return v.is_number_integer() && set(v.get<int>()); };
}
// The same check for booleans: 1 or "true" is not taken for true.
std::function<bool(const json&)> bool_setter(std::function<bool(bool)> set) {
  return [set = std::move(set)](const json& v) { return v.is_boolean() && set(v.get<bool>()); };
}

// The maximum round-trip time; nullopt to go on, else the step's result.
// With stop_on_zero a device value of 0 ends the step too.
std::optional<OltStepResult> config_max_rtt(OltPassRun& run, DevPonPort& pon, bool stop_on_zero, bool& need_reset) {
  const ReadResult rtt = pon.getMaxRoundTripTime(true);
  // An unreadable round-trip time ends the step early but not as a failure. If FEC or a burst
  // profile was already written, the pending flag makes the next pass that reaches phy_reset carry
  // out the reset.
  if (!rtt.has_value()) return OltStepResult{};
  common::section(run.olt_state, "OLT")["Max Round Trip Time"] = rtt.value();
  if (stop_on_zero && rtt.value() == json(0)) return OltStepResult{};
  // The configured 0 means "leave the device's value".
  const json& want = common::member(run.olt_cfg, "OLT", "Max Round Trip Time");
  if (want.is_null() || want == json(0) || want == rtt.value()) return std::nullopt;
  if (set_reset_bound(run, "OLT", "Max Round Trip Time", int_setter([&](int v) { return pon.setMaxRoundTripTime(v); }),
                      [&] { return pon.getMaxRoundTripTime(true); }, need_reset))
    return OltStepResult{false, true};
  return std::nullopt;
}

// The order matters: reset-bound settings only raise need_reset, phy_reset then acts once for
// them, and discovery follows last because the forced disables before it switch discovery off.
OltStepResult config_gpon(OltPassRun& run, DevPonPort& pon, const ReadResult& fec, const json& dev_period,
                          bool standby) {
  const OltStepResult fail{false, true};
  bool need_reset = false;
  if (config_thresholds(run, pon)) return fail;
  if (config_gpon_auto_assign(run, pon)) return fail;

  const json& want_fec = common::member(run.olt_cfg, "GPON", "Downstream Fec");
  if (!want_fec.is_null() && want_fec != fec.value()) {
    if (set_reset_bound(run, "GPON", "Downstream Fec", bool_setter([&](bool v) { return pon.setDsFec(v); }),
                        [&] { return run.olt->getDsFec(true); }, need_reset, "Downstream FEC"))
      return fail;
  } else {
    common::section(run.olt_state, "GPON")["Downstream FEC"] = fec.value();
  }

  // The configured "Guard Time" is the port's grant spacing. A change forces the port off like the
  // others but owes no reset, so need_reset is not passed.
  if (set_phy_attr(run, "GPON", "Guard Time", int_setter([&](int v) { return pon.setGrantSpacing(v); }),
                   [&] { return pon.getGrantSpacing(true); }, true)
          .failed)
    return fail;

  if (config_burst_profiles(run, pon, need_reset)) return fail;

  if (auto end = config_max_rtt(run, pon, false, need_reset)) return *end;

  if (run.olt->chkFwVersion("R4.1.0")) {
    const ReadResult tag = pon.getPonTag(true);
    if (!tag.has_value()) return {};
    common::section(run.olt_state, "GPON")["PON-TAG"] = tag.value();
    const json& want = common::member(run.olt_cfg, "GPON", "PON-TAG");
    const std::string w = want.is_string() ? want.get<std::string>() : "";
    // An empty configured tag is compared with the default tag, so an OLT that reports the default
    // is not rewritten and reset on each pass. A tag that is not text also gives w == "", but the
    // is_string check below keeps it from being written.
    const bool differs = !same_hex(tag.value(), w.empty() ? std::string_view(DFLT_10G_XGS_PON_TAG) : w);
    if (want.is_string() && differs &&
        set_reset_bound(
            run, "GPON", "PON-TAG",
            [&](const json& v) { return v.is_string() && pon.setPonTag(v.get<std::string>()); },
            [&] { return pon.getPonTag(true); }, need_reset))
      return fail;

    const ReadResult campus = run.olt->getCampusMode(true);
    if (!campus.has_value()) return {};
    common::section(run.olt_state, "OLT")["Campus Mode"] = campus.value();
    const json& want_campus = common::member(run.olt_cfg, "OLT", "Campus Mode");
    if (!want_campus.is_null() && want_campus != campus.value() &&
        set_reset_bound(run, "OLT", "Campus Mode", bool_setter([&](bool v) { return run.olt->setCampusMode(v); }),
                        [&] { return run.olt->getCampusMode(true); }, need_reset))
      return fail;
  }

  // Serves FEC, burst profiles, round-trip time, PON-TAG and Campus Mode with one reset, and also
  // a reset left over from an earlier pass.
  if (auto r = phy_reset(run, need_reset)) return *r;
  if (config_discovery(run, pon, "GPON", dev_period, standby)) return fail;
  return {};
}

// ---- EPON ----

OltStepResult config_epon(OltPassRun& run, DevPonPort& pon, const ReadResult& fec, const json& dev_period) {
  const OltStepResult fail{false, true};
  bool need_reset = false;
  const json& want_fec = common::member(run.olt_cfg, "EPON", "FEC");
  if (!want_fec.is_null() && want_fec != fec.value()) {
    if (set_reset_bound(run, "EPON", "FEC", bool_setter([&](bool v) { return pon.setDsFec(v); }),
                        [&] { return run.olt->getDsFec(true); }, need_reset))
      return fail;
  } else {
    common::section(run.olt_state, "EPON")["FEC"] = fec.value();
  }

  if (auto end = config_max_rtt(run, pon, true, need_reset)) return *end;

  // The controller assigns LLIDs itself from R2.2.0; older firmware needs
  // the OLT's own assignment.
  const ReadResult autollid = pon.getAutoLlidAssignment(true);
  // The check also protects get<bool> below. Unlike the round-trip time, an unreadable value here
  // fails the step.
  if (!read_bool(autollid)) {
    LOG_ERROR("OLT {}  Not able to get the Auto Assign State", run.mac);
    return fail;
  }
  // R2.1.0 gives true, R2.2.0 and later give false. The switch is written directly when it
  // differs, without forcing the port off and without owing a reset.
  const bool want_auto = !run.olt->chkFwVersion("R2.2.0");
  if (autollid.value().get<bool>() != want_auto && !pon.setAutoLlidAssignment(want_auto)) {
    LOG_ERROR("OLT {}  Not able to set Auto Assignment values", run.mac);
    return fail;
  }

  // The entries differ only in name, setter and getter. The lambdas capture pon by reference, so
  // the table must not outlive this call.
  const struct {
    const char* attr;
    std::function<bool(int)> set;
    std::function<ReadResult()> get;
  } timings[] = {
      {"Grant Spacing", [&](int v) { return pon.setGrantSpacing(v); }, [&] { return pon.getGrantSpacing(true); }},
      {"Sync Time", [&](int v) { return pon.setEponSyncTime(v); }, [&] { return pon.getEponSyncTime(true); }},
      {"Laser OFF", [&](int v) { return pon.setEponLaserOffTime(v); }, [&] { return pon.getEponLaserOffTime(true); }},
      {"Laser ON", [&](int v) { return pon.setEponLaserOnTime(v); }, [&] { return pon.getEponLaserOnTime(true); }},
  };
  // Handled in table order, and the first failure ends the step, so later timings wait for the
  // next pass. A changed timing forces the port off but owes no reset by itself.
  for (const auto& t : timings)
    if (set_phy_attr(run, "EPON", t.attr, int_setter(t.set), t.get, true).failed) return fail;

  if (auto r = phy_reset(run, need_reset)) return *r;
  // standby is passed as false because the shortened period for a standby OLT applies to GPON
  // only.
  if (config_discovery(run, pon, "EPON", dev_period, false)) return fail;
  return {};
}

}  // namespace

// Makes the helper callable from outside this unit. Only failed is passed on: a caller cannot tell
// a refused write from one that succeeded but could not be read back, and no reset is marked as
// owed.
bool _set_phy_attr(OltPassRun& run, const std::string& section, const std::string& attribute,
                   const std::function<bool(const json&)>& setter, const std::function<ReadResult()>& getter,
                   bool update_state) {
  return set_phy_attr(run, section, attribute, setter, getter, update_state).failed;
}

// The basic readings come before the first write, so an OLT that does not answer one of them fails
// the step with its settings untouched.
OltStepResult olt_config_phy(OltPassRun& run) {
  const OltStepResult fail{false, true};
  const bool standby = is_standby(run.olt_state);
  DevOlt& olt = *run.olt;

  const ReadResult fec = olt.getDsFec(true);
  if (!read_bool(fec)) {
    LOG_ERROR("OLT {}  Not able to get the FEC Mode", run.mac);
    return fail;
  }
  const std::shared_ptr<DevPonPort> pon = olt.getPonPort();
  if (!pon) {
    LOG_ERROR("OLT {}  Not able to get the PON Port", run.mac);
    return fail;
  }
  // Only checks that the value can be read; the GPON and EPON sequences read it again when they
  // compare it.
  if (!pon->getGrantSpacing(true).has_value()) {
    LOG_ERROR("OLT {}  Not able to get Grant Spacing", run.mac);
    return fail;
  }
  if (!pon->getDiscoveryState(true).has_value()) {
    LOG_ERROR("OLT {}  Not able to get Discovery Enable", run.mac);
    return fail;
  }
  // Kept for config_discovery at the end of the step, which compares this value with the wanted
  // period.
  const ReadResult period = pon->getDiscoveryPeriod(true);
  if (!period.has_value()) {
    LOG_ERROR("OLT {}  Not able to get Discovery Period", run.mac);
    return fail;
  }
  const ReadResult port = pon->getState(true);
  if (!port.has_value()) {
    LOG_ERROR("OLT {}  Not able to get the PON Port State", run.mac);
    return fail;
  }
  // Any port state other than 0 counts as on. Recording it now gives the burst profile change a
  // current "PON Enable" to test.
  const bool on = port.value() != json(0);
  common::section(run.olt_state, "OLT")["PON Enable"] = on;
  if (!on) common::section(run.olt_state, "OLT")["Laser Shutdown"] = "Laser OFF";

  // As the PON mode step reads it: GPON unless another mode is configured.
  const json& mode = common::member(run.olt_cfg, "OLT", "PON Mode");
  if (mode.is_null() || mode == json("GPON"))
    return config_gpon(run, *pon, fec, period.value(), standby);
  // Any configured mode other than "GPON" ends up here. The standby role is not passed on, since
  // the EPON sequence makes no use of it.
  return config_epon(run, *pon, fec, period.value());
}

}  // namespace veltrin
