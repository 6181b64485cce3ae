/*
 * Brings one OLT in line with its stored configuration, in a fixed order of steps. A typical step
 * reads the device, writes only where the value differs, records the outcome in run.olt_state and
 * logs it for the operator. olt_config drives the sequence and ends the pass at the first step
 * that fails or reports a reset hit, leaving the remaining steps undone. The PON mode step must
 * come before encryption and the downstream policer, which choose their branch by the mode it
 * stored in the state. Firmware, PHY, cascading and reset are reached through run.steps.
 */
#include "veltrin/devices/olt_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <string>
#include <string_view>

#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/olt_readout.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {

// The key of a section of the configuration, or null.
const json* cfg_key(const json& cfg, std::string_view section, std::string_view key) {
  // A section that is not an object counts as missing. A key that holds JSON null still gives a
  // pointer, so callers have to handle null themselves. The pointer refers into cfg and is valid
  // only while cfg is unchanged.
  auto s = cfg.find(section);
  if (s == cfg.end() || !s->is_object()) return nullptr;
  auto k = s->find(key);
  return k == s->end() ? nullptr : &*k;
}

// Falls back to dflt when the key is missing, null or of a type that does not convert, so a caller
// cannot tell an unset value from a mistyped one. A "PON ID" given as text, for instance, reads as
// 0.
template <class T>
T cfg_value(const json& cfg, std::string_view section, std::string_view key, T dflt) {
  const json* v = cfg_key(cfg, section, key);
  if (!v || v->is_null()) return dflt;
  try {
    return v->get<T>();
  } catch (const json::exception&) {
    return dflt;
  }
}

// Looked up at each write: an ordered_json member moves when a key is
// added beside it, so no reference to a section is kept across writes.
json& state_section(json& state, const std::string& section) {
  json& s = state[section];
  // operator[] has just added a missing section as null; that, or a value of another type, becomes
  // an empty object so that callers can index it by key.
  if (!s.is_object()) s = json::object();
  return s;
}

json& state_of(OltPassRun& run, const std::string& section) { return state_section(run.olt_state, section); }

// Writes to the database log under this OLT's address, apart from the LOG_ macros, which write to
// the program's log.
void cfg_record(OltPassRun& run, std::string_view severity, const std::string& message) {
  run.attrs.get_db().log_update("OLT", severity, run.mac, message);
}

std::string lower_text(std::string s) {
  // The unsigned char parameter is needed because tolower is undefined for negative values, which
  // a plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A value as messages show it: text without quotes, anything else as JSON.
std::string shown(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Prefers the mode that olt_config_ponmode stored from the device, and uses the configuration,
// then "GPON", only when the state has none. Steps that call this therefore have to run after the
// PON mode step.
std::string current_mode(const OltPassRun& run) {
  auto o = run.olt_state.find("OLT");
  if (o != run.olt_state.end() && o->is_object()) {
    auto m = o->find("PON Mode");
    if (m != o->end() && m->is_string()) return m->get<std::string>();
  }
  return cfg_value<std::string>(run.olt_cfg, "OLT", "PON Mode", "GPON");
}

// ---- log events ----

bool config_log_events(OltPassRun& run) {
  // Returns true only when the device cannot be read, which ends the pass. Refused writes do not,
  // since the state afterwards shows what the OLT really holds.
  DevOlt& olt = *run.olt;
  const common::ReadResult events = olt.getLogEvents();
  const common::ReadResult level = olt.getLogLevel();
  if (!events.has_value() || !level.has_value() || !events.value().is_boolean() || !level.value().is_string()) {
    LOG_WARN("OLT {}  Log Event Enable or Log Level not readable", run.mac);
    return true;
  }
  const std::string want = cfg_value<std::string>(run.olt_cfg, "OLT", "Debug Log Level", "NONE");
  // "NONE" is not sent as a level; it means that events are switched off. The state takes it only
  // once they are off, so a refusal leaves the earlier entry.
  if (want == "NONE") {
    bool off = !events.value().get<bool>();
    if (!off) {
      LOG_NOTICE("OLT {}  Disabling Log Events", run.mac);
      off = olt.enableLogEvents(false);
    }
    if (off) state_of(run, "OLT")["Debug Log Level"] = "NONE";
    return false;
  }
  if (!events.value().get<bool>()) {
    LOG_NOTICE("OLT {}  Enabling Log Events", run.mac);
    olt.enableLogEvents(true);
  }
  if (level.value().get<std::string>() != want) {
    LOG_NOTICE("OLT {}  Changing Log Level to {}", run.mac, want);
    olt.setLogLevel(want);
  }
  // Read back rather than assumed, so a refused level does not show as set; an unanswered read is
  // stored as null.
  const common::ReadResult after = olt.getLogLevel();
  state_of(run, "OLT")["Debug Log Level"] = after.has_value() ? after.value() : json();
  return false;
}

// ---- leaving a Type-B pair ----

std::string read_text(const common::ReadResult& r) {
  // Gives an empty text for a missing or non-text answer, so comparing the result with a named
  // mode simply fails.
  return r.has_value() && r.value().is_string() ? r.value().get<std::string>() : std::string();
}

// Acts only when no peer is configured but the port still shows signs of a pairing. False means
// nothing to do or done; true means the OLT could not be taken out, which ends the pass.
bool config_leave_pair(OltPassRun& run) {
  if (!cfg_value<std::string>(run.olt_cfg, "Protection", "Peer", "").empty()) return false;
  std::shared_ptr<DevPonPort> pon = run.olt->getPonPort();
  if (!pon) return false;
  const common::ReadResult mode_r = pon->getProtectionMode(true);
  const common::ReadResult state_r = pon->getProtectionState(true);
  const std::string mode = read_text(mode_r);
  // An unanswered read counts as off. An answer that is not text counts as on, because read_text
  // makes it empty and so different from "Disabled".
  const bool state_on = state_r.has_value() && read_text(state_r) != "Disabled";
  if (mode != "Active" && !state_on) return false;

  bool ok = true;
  // A standby port is reset first, and a failed reset skips all the writes below. An active one
  // goes straight to them.
  if (mode == "Standby") ok = !run.steps.olt_reset(run, false, true).failed;
  if (ok && read_text(pon->getProtectionTrigger()) == "Enabled") ok = pon->setProtectionTrigger("Disabled");
  // Each write depends on the one before: trigger, then state, then mode. The first refusal leaves
  // the later ones unsent.
  if (ok) ok = pon->setProtectionState("Disabled") && pon->setProtectionMode("Standby");
  if (!ok) {
    LOG_ERROR("OLT {}  Failed to remove OLT from Type-B pairing", run.mac);
    cfg_record(run, "1-ALERT", "ERROR-Failed to remove OLT from Type-B pairing");
    return true;
  }
  // Describes the port as off for now; olt_config_enable_pon stores the real port state if the
  // pass gets that far.
  state_of(run, "OLT")["PON Enable"] = false;
  state_of(run, "Protection")["Peer"] = "";
  const common::ReadResult status = pon->getProtectionMode(true);
  state_of(run, "Protection")["Status"] = status.has_value() ? status.value() : json();
  state_of(run, "Protection")["Switchover Count"] = cfg_value<int>(run.olt_cfg, "Protection", "Switchover Count", 0);
  state_of(run, "Protection")["Watch Count"] = 0;
  LOG_NOTICE("OLT {}  Removed OLT from Type-B pairing", run.mac);
  cfg_record(run, "6-INFO", "Removed OLT from Type-B pairing");
  return false;
}

// "aa:bb:cc:dd:ee:ff" -> 0xccddeeff; 0 for a MAC too short or not hex.
long long pon_id_from_mac(const std::string& mac) {
  std::string hex;
  for (char c : mac)
    if (c != ':') hex.push_back(c);
  // Fewer than five digits would leave nothing after the first four are dropped.
  if (hex.size() < 5) return 0;
  try {
    // Dropping four digits removes the first two octets: "aabbccddeeff" becomes "ccddeeff", which
    // is 3437096703. That does not fit a signed 32-bit integer, hence long long.
    return std::stoll(hex.substr(4), nullptr, 16);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// ---- PON mode and PON ID ----

OltStepResult olt_config_ponmode(OltPassRun& run) {
  OltStepResult res;
  DevOlt& olt = *run.olt;
  const common::ReadResult cur_r = olt.getPonMode();
  if (!cur_r.has_value() || !cur_r.value().is_string()) {
    // Without the current mode a set could reset the OLT for nothing.
    LOG_ERROR("OLT {}  Unable to get PON Mode", run.mac);
    res.failed = true;
    return res;
  }
  const std::string cur = cur_r.value().get<std::string>();
  // Stored before the comparison, because current_mode() reads it in later steps and must see the
  // device's mode even when it already matches.
  state_of(run, "OLT")["PON Mode"] = cur;
  const std::string want = cfg_value<std::string>(run.olt_cfg, "OLT", "PON Mode", "GPON") == "GPON" ? "GPON" : "EPON";
  if (cur != want) {
    LOG_NOTICE("OLT {}  Setting PON Mode to {}", run.mac, want);
    if (olt.setPonMode(want)) {
      // A changed mode counts as a reset, so olt_config ends the pass here and leaves the PON ID
      // and the later steps undone.
      res.reset_hit = true;
      state_of(run, "OLT")["PON Mode"] = want;
      cfg_record(run, "6-INFO", "OLT PON Mode changed to " + want);
      cfg_record(run, "6-INFO", "PON Mode changed to " + want);
    } else {
      res.failed = true;
      cfg_record(run, "1-ALERT", "ERROR-PON Mode change to " + want + " failed");
    }
    return res;
  }
  if (cur == "EPON") {
    // Called for its side effect: it makes sure the state has an "EPON" section. The PON ID below
    // applies to GPON alone.
    state_of(run, "EPON");
    return res;
  }
  std::shared_ptr<DevPonPort> pon = olt.getPonPort();
  // A missing PON port is treated like an unanswered read, so both take the same failure path.
  const common::ReadResult id_r = pon ? pon->getPonId(true) : common::ReadResult::no_answer();
  if (!id_r.has_value() || !id_r.value().is_number_integer()) {
    LOG_ERROR("OLT {}  Unable to get PON ID", run.mac);
    state_of(run, "GPON")["PON ID"] = 0;
    res.failed = true;
    return res;
  }
  long long id = id_r.value().get<long long>();
  long long want_id = cfg_value<long long>(run.olt_cfg, "GPON", "PON ID", 0);
  // Zero stands for "not configured", and the ID is then derived from the OLT's own address.
  if (want_id == 0) want_id = pon_id_from_mac(run.mac);
  if (id != want_id) {
    if (pon->setPonId(want_id)) {
      LOG_NOTICE("OLT {}  Set GPON PON ID to {}", run.mac, want_id);
      id = want_id;
    } else {
      LOG_ERROR("OLT {}  Set GPON PON ID to {} failed", run.mac, want_id);
      res.failed = true;
    }
  }
  // id changes only after an accepted write, so a refused one leaves the device's old ID in the
  // state.
  state_of(run, "GPON")["PON ID"] = id;
  return res;
}

// ---- encryption ----

OltStepResult olt_config_encr(OltPassRun& run) {
  OltStepResult res;
  const std::string mode = current_mode(run);
  std::shared_ptr<DevPonPort> pon = run.olt->getPonPort();
  // Without a port there is nothing to encrypt, so this is stored as "Disabled" and the pass goes
  // on.
  if (!pon) {
    state_of(run, mode)["Encryption"] = "Disabled";
    return res;
  }
  if (mode == "GPON") {
    const std::string text = cfg_value<std::string>(run.olt_cfg, "GPON", "Encryption", "Disabled");
    // Case is ignored, so "ENABLED" and "enabled" both give "Bidirectional". The text as
    // configured is kept for the records.
    const std::string key = lower_text(text);
    std::string want;
    if (key == "enabled" || key == "bidirectional")
      want = "Bidirectional";
    else if (key == "downstream")
      want = "Downstream";
    else if (key == "disabled")
      want = "Disabled";
    const common::ReadResult dev = pon->getGponEncryptionMode(true);
    bool after_failure = false;
    if (want.empty()) {
      // A typo must never weaken the encryption: keep the OLT's mode.
      LOG_ALERT("OLT {}  Unknown GPON Encryption mode of {}", run.mac, text);
      cfg_record(run, "1-ALERT", "ERROR-Unknown GPON Encryption mode of " + text);
    } else if (read_text(dev) != want) {
      // The reset comes before the mode is written. Its reset_hit is passed on, which ends this
      // step before the key time and then ends the pass in olt_config.
      const OltStepResult off = run.steps.olt_reset(run, false, true);
      res.reset_hit = off.reset_hit;
      if (!off.failed) {
        state_of(run, "OLT")["PON Enable"] = false;
        state_of(run, "OLT")["Laser Shutdown"] = "Laser OFF";
      }
      if (pon->setGponEncryptionMode(want)) {
        LOG_NOTICE("OLT {}  GPON Encryption set to {}", run.mac, want);
        cfg_record(run, "6-INFO", "GPON Encryption set to " + text);
      } else {
        LOG_ERROR("OLT {}  GPON Encryption can't be set to {}", run.mac, want);
        cfg_record(run, "1-ALERT", "ERROR GPON Encryption set to " + text + " failed");
        res.failed = true;
        after_failure = true;
      }
    }
    // With an unknown setting nothing was written, so the value read above still holds; otherwise
    // the mode is read again. An unreadable mode is stored as an empty text.
    state_of(run, "GPON")["Encryption"] = read_text(want.empty() ? dev : pon->getGponEncryptionMode(after_failure));
    if (res.failed || res.reset_hit) return res;

    const int want_time = cfg_value<int>(run.olt_cfg, "GPON", "Encryption Key Time", 600);
    const common::ReadResult time_r = pon->getKeyLifetime(true);
    after_failure = false;
    // An unreadable lifetime counts as different and is written, so that the configured value is
    // in place either way.
    if (!time_r.has_value() || time_r.value() != json(want_time)) {
      const std::string v = std::to_string(want_time);
      if (pon->setKeyLifetime(want_time)) {
        LOG_NOTICE("OLT {}  GPON Encryption Key Lifetime set to {}", run.mac, v);
        cfg_record(run, "6-INFO", "GPON Encryption Key Lifetime set to " + v);
      } else {
        LOG_ERROR("OLT {}  GPON Encryption Key Lifetime can't be set to {}", run.mac, v);
        cfg_record(run, "1-ALERT", "ERROR GPON Encryption Key Lifetime set to " + v + " failed");
        res.failed = true;
        after_failure = true;
      }
    }
    const common::ReadResult t = pon->getKeyLifetime(after_failure);
    state_of(run, "GPON")["Encryption Key Time"] = t.has_value() ? t.value() : json("");
    return res;
  }
  const std::string text = cfg_value<std::string>(run.olt_cfg, "EPON", "Encryption", "Disabled");
  // Only "Downstream" switches it on, as the device has a plain on/off flag here. An unanswered
  // read counts as different below and leads to a write.
  const bool want = text == "Downstream";
  const common::ReadResult dev = pon->getEponZeroOverheadEncryption(true);
  if (!dev.has_value() || dev.value() != json(want)) {
    if (!pon->setEponZeroOverheadEncryption(want)) {
      LOG_ERROR("OLT {}  EPON Encryption can't be set to {}", run.mac, text);
      cfg_record(run, "1-ALERT", fmt::format("ERROR-EPON Encryption set to {} failed", text));
      const common::ReadResult now = pon->getEponZeroOverheadEncryption(true);
      // Turns the device's flag back into the words the state uses, or an empty text if it cannot
      // be read.
      state_of(run, "EPON")["Encryption"] = now.has_value() && now.value().is_boolean()
                               ? json(now.value().get<bool>() ? "Downstream" : "Disabled")
                               : json("");
      return res;
    }
  }
  state_of(run, "EPON")["Encryption"] = text;
  return res;
}

// ---- MAC learning ----

bool olt_config_mac_learning(OltPassRun& run) {
  DevOlt& olt = *run.olt;
  // One setting with its device calls. name serves as configuration key, state key and message
  // text at once, so changing it changes all three. set checks the type first, so a mistyped value
  // counts as a refusal and never reaches the device.
  struct Attr {
    const char* name;
    std::function<common::ReadResult()> get;
    std::function<bool(const json&)> set;
  };
  const std::array<Attr, 2> attrs = {{
      {"Age Limit", [&] { return olt.getMacLearningAge(true); },
       [&](const json& v) { return v.is_number_integer() && olt.setMacLearningAge(v.get<int>()); }},
      {"Allow CPEs To Move", [&] { return olt.getMacMoveState(); },
       [&](const json& v) { return v.is_boolean() && olt.setMacMoveState(v.get<bool>()); }},
  }};
  for (const Attr& a : attrs) {
    const common::ReadResult dev = a.get();
    // The first unreadable setting ends the step, and the one after it is neither read nor
    // written.
    if (!dev.has_value()) {
      LOG_ERROR("OLT {}  Unable to get value for {}", run.mac, a.name);
      return true;
    }
    const json* want = cfg_key(run.olt_cfg, "MAC Learning", a.name);
    json stored = dev.value();
    // A setting missing from the configuration is left as the device has it, and the state then
    // takes the device's value. A text "300" for "Age Limit" differs from the number, is refused
    // by set and ends the step with an alert.
    if (want && *want != dev.value()) {
      const std::string v = shown(*want);
      if (a.set(*want)) {
        LOG_NOTICE("OLT {}  Changed {} to {}", run.mac, a.name, v);
        cfg_record(run, "6-INFO", fmt::format("Changed {} to {}", a.name, v));
      } else {
        LOG_ERROR("OLT {}  Changing {} to {} failed", run.mac, a.name, v);
        cfg_record(run, "1-ALERT", fmt::format("OLT {} failed to set to {}", a.name, v));
        // Returns before the state is written, so the state keeps its earlier value for this
        // setting.
        return true;
      }
    }
    if (want) stored = *want;
    state_of(run, "MAC Learning")[a.name] = stored;
  }
  return false;
}

// ---- shared downstream policer ----

bool olt_config_ds_policer(OltPassRun& run) {
  static constexpr const char* kAttr = "Shared Downstream Policer";
  if (current_mode(run) == "EPON") {
    // The setting has no place in EPON mode, so a value left from GPON is removed instead of being
    // shown as off.
    state_of(run, "OLT").erase(kAttr);
    return false;
  }
  // When this check fails the device is not asked for the policer at all; the state shows it as
  // off and the pass goes on.
  if (!run.olt->chkFwVersion("R3.1.0")) {
    state_of(run, "OLT")[kAttr] = false;
    return false;
  }
  std::shared_ptr<DevPonPort> pon = run.olt->getPonPort();
  if (!pon) return true;
  const common::ReadResult dev = pon->getSharedDownstreamPolicer(true);
  if (!dev.has_value() || !dev.value().is_string()) {
    LOG_ERROR("OLT {}  Unable to get value for {}", run.mac, kAttr);
    state_of(run, "OLT")[kAttr] = nullptr;
    return true;
  }
  const bool cur = dev.value().get<std::string>() == "Enabled";
  const bool want = cfg_value<bool>(run.olt_cfg, "OLT", kAttr, true);
  bool failed = false;
  // Holds what the device has: the current value, replaced by the wanted one only after an
  // accepted write. A refusal thus stores the old value and still reports failure.
  bool result = cur;
  if (cur != want) {
    // The records say "True" or "False" as in the configuration, while the device takes "Enabled"
    // or "Disabled".
    const char* word = want ? "True" : "False";
    LOG_NOTICE("OLT {}  Setting {} to {}", run.mac, kAttr, word);
    if (pon->setSharedDownstreamPolicer(want ? "Enabled" : "Disabled")) {
      cfg_record(run, "6-INFO", fmt::format("{} changed to {}", kAttr, word));
      result = want;
    } else {
      cfg_record(run, "1-ALERT", fmt::format("ERROR-{} change to {} failed", kAttr, word));
      failed = true;
    }
  }
  state_of(run, "OLT")[kAttr] = result;
  return failed;
}

// ---- PON enable ----

OltStepResult olt_config_enable_pon(OltPassRun& run) {
  OltStepResult res;
  std::shared_ptr<DevPonPort> pon = run.olt->getPonPort();
  if (!pon) {
    LOG_ERROR("OLT {}  Unable to Enable PON Port, No PON Port", run.mac);
    state_of(run, "OLT")["PON Enable"] = false;
    res.failed = true;
    return res;
  }
  // Only the answer 1 counts as on. An unreadable port counts as off, so it is enabled if it
  // should be on and left alone if it should not.
  auto port_on = [&] {
    const common::ReadResult s = pon->getState(true);
    return s.has_value() && s.value() == json(1);
  };
  bool on = port_on();
  // Permission for this pass outranks the configuration: without it the port is never enabled
  // here, whatever "PON Enable" says. A missing setting means on.
  const bool should = run.allowed && cfg_value<bool>(run.olt_cfg, "OLT", "PON Enable", true);
  if (should && !on) {
    if (!pon->enablePort()) {
      LOG_ERROR("OLT {}  Unable to Enable PON Port", run.mac);
      cfg_record(run, "1-ALERT", "ERROR-OLT PON Port Enable Failed");
      res.failed = true;
    } else {
      on = true;
      state_of(run, "OLT")["Laser Shutdown"] = "Laser ON";
      LOG_NOTICE("OLT {}  Enabled PON Port", run.mac);
      cfg_record(run, "6-INFO", "OLT PON Port Enabled");
    }
  } else if (!should && on) {
    // The port is switched off through a reset, whose result becomes the step's result. The port
    // is then read again, so the state shows whether it really went off.
    res = run.steps.olt_reset(run, false, true);
    on = port_on();
    state_of(run, "OLT")["Laser Shutdown"] = "Laser OFF";
  }
  state_of(run, "OLT")["PON Enable"] = on;
  return res;
}

// ---- the sequence ----

OltStepResult olt_config(OltPassRun& run, const json& casc_cfg) {
  // A reset hit ends the pass just as a failure does, so the later steps are not applied to an OLT
  // that was reset under them.
  auto stops = [](const OltStepResult& r) { return r.failed || r.reset_hit; };
  if (config_log_events(run)) return {false, true};
  // An OLT that may not run its PON has the port switched off before other settings are touched.
  // The port cannot be enabled here, since the step needs run.allowed for that.
  if (!run.allowed) {
    OltStepResult r = olt_config_enable_pon(run);
    if (stops(r)) return r;
  }
  if (config_leave_pair(run)) return {false, true};
  OltStepResult r = run.steps.olt_config_firmware(run);
  if (stops(r)) return r;
  r = olt_config_ponmode(run);
  if (stops(r)) return r;
  r = run.steps.olt_config_phy(run);
  if (stops(r)) return r;
  r = olt_config_encr(run);
  if (stops(r)) return r;
  // The cascading step gets its configuration separately from run.olt_cfg and reports failure as a
  // plain bool.
  if (run.steps.olt_config_cascading(run, casc_cfg)) return {false, true};
  if (olt_config_mac_learning(run)) return {false, true};
  if (olt_config_ds_policer(run)) return {false, true};
  // Enabling comes last, so the port opens only after the steps above have gone through without a
  // stop.
  return olt_config_enable_pon(run);
}

}  // namespace veltrin
