/*
 * Reads one OLT through its device object into a JSON state document, writes configured values to
 * the device where they differ, and answers questions from the result. The main pass works in
 * fixed steps, identity first, and ends early with true when a read it depends on fails, so the
 * state then holds what the earlier steps wrote. State is updated in place: the dump counter and
 * the upgrade list depend on what it held before. The admission check and the 25G check only look
 * at that state, so it has to be filled before they are asked. The ro_ helpers turn missing or
 * mistyped JSON into null, empty or zero values.
 */
#include "veltrin/devices/olt_readout.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "common/net/mac_address.h"
#include "common/time_text.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/switch_cfg.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"
#include "wuro/wuro3/upgrade_manager.h"

namespace veltrin {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* k25gModel = "618-4207-35";
// Despite the name, this release gates the writing of PON speeds as well as the link capture
// settings.
constexpr const char* kLinkCaptureRelease = "R4.0.0";

// The section `key` of `doc`, made an object when missing or of another type.
json& ro_section(json& doc, const char* key) {
  if (!doc.is_object()) doc = json::object();
  // ordered_json keeps its members in a vector, so adding a new key to doc can move the existing
  // sections. A returned reference is good only until the next section is added, which is why
  // callers fetch the section again instead of holding on to it.
  json& s = doc[key];
  if (!s.is_object()) s = json::object();
  return s;
}

// doc[sec][key] when both levels are there; else null.
json ro_lookup(const json& doc, const char* sec, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto s = doc.find(sec);
  if (s == doc.end() || !s->is_object()) return nullptr;
  auto k = s->find(key);
  return k == s->end() ? json() : *k;
}

// Accepts JSON integers only: 1500 gives 1500, while 1500.0, "1500", true and null give no value,
// which callers treat as not configured.
std::optional<int> ro_as_int(const json& v) {
  if (v.is_number_integer()) return v.get<int>();
  return std::nullopt;
}

// Device booleans may come as 0/1.
bool ro_as_bool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return false;
}

// A count that is missing or not a number counts as 0.
int64_t ro_count_of(const json& doc) {
  const json v = ro_lookup(doc, "OLT", "Debug Dump Count");
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

// For fields that must be text in the state: a missing key and a value of another type both become
// "", whereas ro_value_or_null passes on whatever type the device sent.
json ro_text_or_empty(const json& info, const char* key) {
  auto it = info.find(key);
  return it != info.end() && it->is_string() ? *it : json("");
}

json ro_value_or_null(const json& info, const char* key) {
  auto it = info.find(key);
  return it != info.end() ? *it : json();
}

// A TLV field as text; values the switch sent as raw bytes are not names.
std::string ro_tlv_text(const json& tlvs, const char* tlv, const char* field) {
  auto t = tlvs.find(tlv);
  if (t == tlvs.end()) return "";
  // With a null field the TLV itself is the text. Otherwise the TLV has to be an object and the
  // text is the member named by field. Failing any of this gives "", so callers can store the
  // result unchecked.
  const json* v = &*t;
  if (field) {
    if (!t->is_object()) return "";
    auto f = t->find(field);
    if (f == t->end()) return "";
    v = &*f;
  }
  return v->is_string() ? v->get<std::string>() : "";
}

// Builds the state's Switch section from the received TLVs. The text keys and both address keys
// are present even when the switch did not send them, then as "", while the frame size and VLAN
// keys appear only when received. A rule in cfg_olt_allowed thus sees "" for a missing name but no
// key at all for a missing frame size.
json ro_switch_section(const json& tlvs) {
  json s = json::object();
  s["Chassis ID"] = ro_tlv_text(tlvs, "Chassis ID", "Chassis ID");
  s["Port ID"] = ro_tlv_text(tlvs, "Port ID", "Port ID");
  s["Port Description"] = ro_tlv_text(tlvs, "Port Description", nullptr);
  s["System Name"] = ro_tlv_text(tlvs, "System Name", nullptr);
  s["System Description"] = ro_tlv_text(tlvs, "System Description", nullptr);
  std::string v4, v6;
  if (auto m = tlvs.find("Management Address"); m != tlvs.end()) {
    // One address may come as a bare object and several as an array, so a single one is wrapped to
    // share the loop. When two entries have the same subtype, the later one wins.
    const json list = m->is_array() ? *m : json::array({*m});
    for (const json& e : list) {
      if (!e.is_object()) continue;
      const json sub = e.value("Address Subtype", json());
      const json addr = e.value("Management Address", json());
      if (!addr.is_string()) continue;
      if (sub == "IPv4") v4 = addr.get<std::string>();
      if (sub == "IPv6") v6 = addr.get<std::string>();
    }
  }
  s["IPv4 Address"] = v4;
  s["IPv6 Address"] = v6;
  if (auto f = tlvs.find("Maximum Frame Size"); f != tlvs.end()) s["Maximum Frame Size"] = *f;
  if (auto v = tlvs.find("VLAN Names"); v != tlvs.end()) s["VLANs"] = v->is_array() ? *v : json::array({*v});
  return s;
}

// Sets a port's frame size when the configured one differs; a refused set
// leaves the device value, which the next pass tries again.
template <class Port>
int ro_apply_frame_size(Port& port, const std::string& olt_id, const char* what, int device, const json& wanted) {
  const auto want = ro_as_int(wanted);
  // No integer in the configuration means leave the port alone. With a device value of 1500 and
  // 2000 wanted, an accepted set returns 2000 and a refused one 1500, so the caller stores what
  // the port is taken to use and not what was merely asked for.
  if (!want || *want == device) return device;
  if (port.setMtu(*want)) {
    LOG_NOTICE("OLT {}  {} Max Frame Size changed from {} to {}", olt_id, what, device, *want);
    return *want;
  }
  LOG_ERROR("OLT {}  Unable to set {} Max Frame Size to {}", olt_id, what, *want);
  return device;
}

// Entries that are not strings are dropped, so ["a", 3, "b"] gives a and b. Anything but an array
// gives an empty list, which callers read as nothing configured.
std::vector<std::string> ro_string_list(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const json& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Plain values for the debug record: keys sorted, raw bytes as hex text.
json ro_plain(const json& v) {
  if (v.is_object()) {
    // The map holds pointers into v, which stays alive for the whole call, so only the converted
    // values are copied. Filling an ordered object from the sorted map is what fixes the key order
    // in the record.
    std::map<std::string, const json*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted.emplace(it.key(), &it.value());
    json out = json::object();
    for (const auto& [k, e] : sorted) out[k] = ro_plain(*e);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const json& e : v) out.push_back(ro_plain(e));
    return out;
  }
  if (v.is_binary()) {
    std::string hex;
    // Two digits per byte keep leading zeros: the bytes 10 and 255 become "0aff".
    for (uint8_t b : v.get_binary()) hex += fmt::format("{:02x}", b);
    return hex;
  }
  return v;
}

// Whether a dump read anything: the library lists the objects it asked
// even when none of them answered.
bool ro_has_values(const json& v) {
  if (v.is_object()) {
    // Searches nested objects for one value that is not null: {"A": {"B": null}} counts as nothing
    // read, {"A": {"B": 0}} as something. An empty object has no values, but an array counts even
    // when it is empty.
    for (const auto& e : v)
      if (ro_has_values(e)) return true;
    return false;
  }
  return !v.is_null();
}

// A secure channel id as 16 lower-case hex digits of its 8 big-endian bytes.
std::string ro_sci_text(const json& v) {
  // Anything that is not an integer stays 0 and prints as sixteen zeros. A negative integer keeps
  // its 64-bit pattern, so -1 prints as sixteen f digits, and 258 prints as 0000000000000102.
  uint64_t n = 0;
  if (v.is_number_unsigned())
    n = v.get<uint64_t>();
  else if (v.is_number_integer())
    n = static_cast<uint64_t>(v.get<int64_t>());
  return fmt::format("{:016x}", n);
}

// The file that may hold the OLT's debug commands; only a checked MAC names it.
std::optional<std::filesystem::path> ro_debug_file(const std::string& working_dir, const std::string& olt_mac) {
  const auto mac = common::net::MacAddress::parse(olt_mac);
  // An id that does not parse as a MAC gives no path, and the dump then runs without a file. For a
  // MAC text of 0a:1b:2c:3d:4e:5f the name is DBG-OLT-0A1B2C3D4E5F.json.
  if (!mac) return std::nullopt;
  std::string name = "DBG-OLT-";
  for (char c : mac->text())
    if (c != ':') name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  name += ".json";
  return std::filesystem::path(working_dir.empty() ? "." : working_dir) / name;
}

}  // namespace

// Decides whether the configured switch rule admits this OLT, by comparing it with the Switch
// section that olt_get_device fills. Every named key has to match exactly, unless its wanted value
// is "ANY". The MAC address is read only for the log line.
bool cfg_olt_allowed(const json& olt_cfg, const json& olt_state) {
  // A configuration with no rule admits any OLT, but a rule that is present and empty, or not an
  // object, admits none.
  const json rule = olt_cfg.is_object() && olt_cfg.contains("Switch") ? olt_cfg["Switch"] : json{{"ANY", "ANY"}};
  if (!rule.is_object() || rule.empty()) return false;
  const json sw = olt_state.is_object() && olt_state.contains("Switch") && olt_state["Switch"].is_object()
                      ? olt_state["Switch"]
                      : json::object();
  const json mac = ro_lookup(olt_state, "NNI", "MAC Address");
  const std::string olt_id = mac.is_string() ? mac.get<std::string>() : "";
  for (auto it = rule.begin(); it != rule.end(); ++it) {
    const std::string& key = it.key();
    const json& want = it.value();
    if (key == "ANY") {
      // The key "ANY" opens the rule only when it stands alone. Next to other keys it is skipped,
      // and those keys decide.
      if (rule.size() == 1) return true;
      continue;
    }
    auto have = sw.find(key);
    if (have == sw.end()) {
      // A rule that names a switch admits only an OLT that heard it.
      if (want == "ANY") continue;
      LOG_WARN("OLT {}  Switch rule names {} but no LLDP data from the host switch", olt_id, key);
      return false;
    }
    if (want != "ANY" && want != *have) return false;
  }
  return true;
}

// Runs one readout pass. Returns true when the pass stopped early and false when it reached the
// end, so true must not be read as success. Parts of the state that a stopped pass did not reach
// keep their former content.
bool olt_get_device(DevOlt& olt, json& olt_state, const json& olt_cfg, ControllerAttrs& attrs,
                    const std::string& cntl_mac, const std::string& cntl_version) {
  const std::string id = olt.address();
  if (!olt_state.is_object()) olt_state = json::object();

  // 1. Identity.
  const json info = olt.getInfo();
  if (!info.is_object() || info.empty()) return true;
  json& cntl = ro_section(olt_state, "CNTL");
  cntl["MAC Address"] = cntl_mac;
  cntl["Version"] = cntl_version;
  {
    json& o = ro_section(olt_state, "OLT");
    o["Model"] = ro_value_or_null(info, "Model Number");
    o["Vendor"] = ro_value_or_null(info, "Vendor");
    o["Manufacturer"] = ro_value_or_null(info, "Manufacturer");
    o["ASIC"] = ro_value_or_null(info, "HW Version");
    o["Manufacturer Serial Number"] = ro_value_or_null(info, "Manu Serial Num");
    o["Serial Number"] = ro_value_or_null(info, "Serial Num");
    o["Manufacturer Model"] = ro_text_or_empty(info, "System Model Number");
    o["Production Code"] = ro_text_or_empty(info, "Production Code");
    o["Vendor Hardware Revision"] = ro_text_or_empty(info, "Vendor HW Version");
  }

  // 2. Uptime.
  const common::ReadResult uptime = olt.getUptime();
  if (!uptime) return true;
  ro_section(olt_state, "OLT")["Uptime"] = uptime.value();

  // 3. PON port and mode.
  const std::shared_ptr<DevPonPort> pon = olt.getPonPort();
  if (!pon) return true;
  const json pinfo = pon->getInfo();
  if (!pinfo.is_object() || pinfo.empty()) return true;
  const json mode_v = ro_value_or_null(pinfo, "Mode");
  const std::string mode = mode_v.is_string() ? mode_v.get<std::string>() : "";
  // The mode doubles as the section name in both the state and the configuration, so an unknown
  // text must not get past this point.
  if (mode != "GPON" && mode != "EPON") {
    LOG_ERROR("OLT {}  Unrecognized PON Mode: {}", id, mode_v.is_string() ? mode : mode_v.dump());
    return true;
  }
  ro_section(olt_state, "OLT")["PON Mode"] = mode;
  {
    json& m = ro_section(olt_state, mode.c_str());
    // A first value from the port info. Step 4 replaces it once the MTU itself has been read and
    // compared with the configuration.
    m["Max Frame Size"] = ro_value_or_null(pinfo, "MTU");
    m["MAC Address"] = ro_value_or_null(pinfo, "PON MacAddr");
  }

  // 4. PON frame size.
  const common::ReadResult pon_mtu = pon->getMtu(false);
  if (!pon_mtu || !pon_mtu.value().is_number_integer()) return true;
  // The configuration needs a section named after the PON mode. Without one the pass ends here,
  // before any speed, NNI or LLDP step.
  if (!olt_cfg.is_object() || !olt_cfg.contains(mode) || !olt_cfg[mode].is_object()) return true;
  ro_section(olt_state, mode.c_str())["Max Frame Size"] =
      ro_apply_frame_size(*pon, id, "PON", pon_mtu.value().get<int>(), ro_lookup(olt_cfg, mode.c_str(), "Max Frame Size"));

  // 5. PON speeds.
  const bool r4 = olt.chkFwVersion(kLinkCaptureRelease);
  common::ReadResult speeds = pon->getSpeeds(false);
  if (!speeds) return true;
  const std::vector<std::string> want_speeds = ro_string_list(ro_lookup(olt_cfg, "OLT", "PON Speeds"));
  // The lists are compared as JSON arrays, so order matters: the same speeds in another order
  // count as a change. An empty wanted list leaves the device as it is.
  if (r4 && !want_speeds.empty() && json(want_speeds) != speeds.value()) {
    if (!pon->setSpeeds(want_speeds)) {
      LOG_ERROR("OLT {}  Unable to set PON Speeds to {}", id, json(want_speeds).dump());
      // A refused speed change ends the pass, unlike a refused frame size or LLDP setting, which
      // is logged while the pass goes on.
      return true;
    }
    LOG_NOTICE("OLT {}  PON Speeds changed from {} to {}", id, speeds.value().dump(), json(want_speeds).dump());
    // Read back after the set so that the state records what the device reports, not the list that
    // was sent.
    speeds = pon->getSpeeds(true);
    if (!speeds) return true;
  }
  ro_section(olt_state, "OLT")["PON Speeds"] = speeds.value();
  const common::ReadResult supported = pon->getSupportedSpeeds(false);
  if (!supported) return true;
  ro_section(olt_state, mode.c_str())["Supported PON Speeds"] = supported.value();

  // 6. NNI.
  const std::shared_ptr<DevNniPort> nni = olt.getNniPort();
  if (!nni) return true;
  {
    json& n = ro_section(olt_state, "NNI");
    n["Mgmt Tpid"] = olt.getMgmtTpid();
    n["Mgmt VLAN"] = olt.getMgmtVlan();
    n["MAC Address"] = id;
  }
  const common::ReadResult nni_speed = nni->getSpeed(false);
  if (!nni_speed) return true;
  ro_section(olt_state, "NNI")["Speed"] = nni_speed.value();
  const common::ReadResult nni_supported = nni->getSupportedSpeeds(false);
  if (!nni_supported) return true;
  ro_section(olt_state, "NNI")["Supported Speeds"] = nni_supported.value();
  const common::ReadResult nni_mtu = nni->getMtu(false);
  if (!nni_mtu || !nni_mtu.value().is_number_integer()) return true;
  ro_section(olt_state, "NNI")["Max Frame Size"] =
      ro_apply_frame_size(*nni, id, "NNI", nni_mtu.value().get<int>(), ro_lookup(olt_cfg, "NNI", "Max Frame Size"));

  // 7. Link-MAC capture VLAN.
  if (r4) {
    const common::ReadResult tpid_r = nni->getLinkMacCaptureTpid(false);
    if (!tpid_r || !tpid_r.value().is_number_integer()) return true;
    int tpid = tpid_r.value().get<int>();
    // Here a missing setting means 0, not "leave alone" as with frame sizes. If the device has
    // 0x88a8 and the configuration names no Tpid, the device is set to 0 and the VLAN entry leaves
    // the state.
    const int want_tpid = ro_as_int(ro_lookup(olt_cfg, "NNI", "Link Capture Tpid")).value_or(0);
    if (want_tpid != tpid) {
      if (!nni->setLinkMacCaptureTpid(want_tpid)) {
        LOG_ERROR("OLT {}  Unable to set Link Capture Tpid to {:#x}", id, want_tpid);
        return true;
      }
      LOG_NOTICE("OLT {}  Link Capture Tpid changed from {:#x} to {:#x}", id, tpid, want_tpid);
      tpid = want_tpid;
    }
    json& n = ro_section(olt_state, "NNI");
    n["Link Capture Tpid"] = tpid;
    // The VLAN is read and set only while the Tpid is not 0. The Tpid therefore has to be settled
    // first, since its final value picks the branch.
    if (tpid != 0) {
      const common::ReadResult vid_r = nni->getLinkMacCaptureVid(false);
      if (!vid_r || !vid_r.value().is_number_integer()) return true;
      int vid = vid_r.value().get<int>();
      const int want_vid = ro_as_int(ro_lookup(olt_cfg, "NNI", "Link Capture VLAN")).value_or(0);
      if (want_vid != vid) {
        if (!nni->setLinkMacCaptureVid(want_vid)) {
          LOG_ERROR("OLT {}  Unable to set Link Capture VLAN to {}", id, want_vid);
          return true;
        }
        LOG_NOTICE("OLT {}  Link Capture VLAN changed from {} to {}", id, vid, want_vid);
        vid = want_vid;
      }
      ro_section(olt_state, "NNI")["Link Capture VLAN"] = vid;
    } else {
      n.erase("Link Capture VLAN");
    }
  } else {
    json& n = ro_section(olt_state, "NNI");
    // The state may still hold these keys from an earlier pass, so they are removed when the
    // release check fails.
    n.erase("Link Capture Tpid");
    n.erase("Link Capture VLAN");
  }

  // 8. LLDP capture and transmission.
  const bool lldp_cfg = olt_cfg.is_object() && olt_cfg.contains("LLDP") && olt_cfg["LLDP"].is_object();
  common::ReadResult cap = nni->getLldpCaptureState(false);
  if (!cap) return true;
  if (lldp_cfg) {
    const json want = olt_cfg["LLDP"].value("Receive", json());
    // Only a real boolean in the configuration causes a write; a 0 or 1 there is ignored. The
    // device side goes through ro_as_bool, so a reported 1 equals a configured true and causes no
    // needless set.
    if (want.is_boolean() && want.get<bool>() != ro_as_bool(cap.value())) {
      if (nni->setLldpCaptureState(want.get<bool>())) {
        LOG_NOTICE("OLT {}  LLDP Receive changed to {}", id, want.get<bool>());
        cap = nni->getLldpCaptureState(true);
        if (!cap) return true;
      } else {
        LOG_ERROR("OLT {}  Unable to set LLDP Receive to {}", id, want.get<bool>());
      }
    }
  }
  common::ReadResult notif = nni->getLldpNotificationState(false);
  if (!notif) return true;
  if (lldp_cfg) {
    const json want = olt_cfg["LLDP"].value("Transmit", json());
    if (want.is_boolean() && want.get<bool>() != ro_as_bool(notif.value())) {
      if (nni->setLldpNotificationState(want.get<bool>())) {
        LOG_NOTICE("OLT {}  LLDP Transmit changed to {}", id, want.get<bool>());
        notif = nni->getLldpNotificationState(true);
        if (!notif) return true;
      } else {
        LOG_ERROR("OLT {}  Unable to set LLDP Transmit to {}", id, want.get<bool>());
      }
    }
  }
  {
    json& l = ro_section(olt_state, "LLDP");
    l["Receive"] = ro_as_bool(cap.value());
    l["Transmit"] = ro_as_bool(notif.value());
  }

  // 9. Host switch.
  olt_state["Switch"] = json::object();
  const common::ReadResult tlvs = nni->getHostSwitchInfo(true);
  if (!tlvs) return true;
  if (tlvs.value().is_object() && !tlvs.value().empty()) {
    olt_state["Switch"] = ro_switch_section(tlvs.value());
    // ro_switch_section stores a string here in all cases, so get cannot throw. It is "" when the
    // switch sent no readable id, and the lookup is then skipped.
    const std::string chassis = olt_state["Switch"]["Chassis ID"].get<std::string>();
    if (!chassis.empty()) {
      if (auto swi = attrs.get_swi_cfg())
        swi->get(chassis);
    }
  }

  // 10. Warranty seal.
  const common::ReadResult seal = olt.getWarrantySeal();
  if (!seal) return true;
  ro_section(olt_state, "OLT")["Warranty"] = seal.value();

  // 11. Hardware failure and laser shutdown.
  const common::ReadResult hw = olt.getHardwareFailure();
  if (!hw) return true;
  json failures = json::object();
  if (hw.value().is_object()) {
    for (auto it = hw.value().begin(); it != hw.value().end(); ++it) {
      // Three known keys are renamed to the spelling used in the state, and other keys pass
      // unchanged. The laser check below relies on "Current" being spelled this way.
      std::string k = it.key();
      if (k == "current") k = "Current";
      else if (k == "previous") k = "Previous";
      else if (k == "current_details") k = "Details";
      failures[k] = it.value();
    }
  }
  json laser = "Laser ON";
  if (failures.contains("Current") && failures["Current"] != "No Failure")
    laser = olt.hWFailureToLaserShutdownCode(failures["Current"]);
  {
    json& o = ro_section(olt_state, "OLT");
    o["HW Failures"] = failures;
    const json pon_enable = ro_lookup(olt_state, "OLT", "PON Enable");
    // A disabled PON turns only "Laser ON" into "Laser OFF". A shutdown code derived from a
    // hardware failure is kept, so the cause stays visible. PON Enable comes from the state as it
    // stands; this pass does not write it.
    o["Laser Shutdown"] = pon_enable.is_boolean() && !pon_enable.get<bool>() && laser == "Laser ON" ? json("Laser OFF")
                                                                                                     : laser;
  }

  // 12. Debug dump on request.
  const int64_t want_count = ro_count_of(olt_cfg);
  // Any difference asks for a dump, a lower count included. With 3 configured and 2 in the state,
  // a successful dump stores 3 and later passes stay quiet; a failed one leaves 2, so the next
  // pass tries again.
  if (want_count != ro_count_of(olt_state))
    if (_olt_dump_debug_information(olt, olt_cfg, attrs)) ro_section(olt_state, "OLT")["Debug Dump Count"] = want_count;

  // 13. ONU firmware upgrades in progress.
  {
    json& u = ro_section(olt_state, "ONU");
    u["Max FW Upgrades"] = ro_lookup(olt_cfg, "ONU", "Max FW Upgrades");
    std::vector<std::string> upgrades;
    bool known = true;
    if (auto upg = attrs.get_upg_mgr()) {
      wuro::UpgradeList l = upg->get_inprogress(id);
      // A busy manager answers with an empty list that says nothing.
      known = !l.busy;
      upgrades = std::move(l.onus);
    }
    // While the manager is busy the list from an earlier pass stays. An empty list is written in
    // that case only if there is none yet, so the key exists either way. With no manager at all
    // the list is simply empty.
    if (known || !u.contains("FW Upgrades")) u["FW Upgrades"] = upgrades;
    if (!upgrades.empty()) LOG_INFO("OLT {}  ONU FW Upgrades In-progress {}", id, json(upgrades).dump());
  }
  return false;
}

// Collects the debug commands, reads the dump and stores it under the OLT's address. Returns false
// when nothing was read, which keeps olt_get_device from advancing the dump count.
bool _olt_dump_debug_information(DevOlt& olt, const json& olt_cfg, ControllerAttrs& attrs) {
  const std::string id = olt.address();
  std::vector<std::string> cmds = ro_string_list(ro_lookup(olt_cfg, "OLT", "Debug Commands"));
  const json only_v = ro_lookup(olt_cfg, "OLT", "Only Debug Commands");
  bool only = only_v.is_boolean() && only_v.get<bool>();
  // Commands in the configuration take precedence; the file is looked at only when there are none.
  if (cmds.empty()) {
    if (auto path = ro_debug_file(attrs.get_working_dir(), id)) {
      std::error_code ec;
      if (std::filesystem::exists(*path, ec)) {
        std::ifstream in(*path);
        // Parsing with exceptions turned off gives a discarded value on bad input. That is logged,
        // and the dump still goes ahead with no commands and the configured flag.
        json file = json::parse(in, nullptr, false);
        if (!in || file.is_discarded()) {
          LOG_ERROR("OLT {}  Unable to open OLT Debug commands filename ({})", id, path->filename().string());
        } else if (file.is_object() && !file.empty()) {
          cmds = ro_string_list(file.value("Debug Commands", json::array()));
          // The file's flag replaces the configured one only when it is a boolean. If the file
          // leaves it out, the configured flag is the default and stays in force.
          const json f_only = file.value("Only Debug Commands", json(only));
          if (f_only.is_boolean()) only = f_only.get<bool>();
        }
      }
    }
  }

  LOG_NOTICE("OLT {}  Dump of debug information", id);
  json info = olt.getOltDebugInformation(cmds, only);
  if (!info.is_object() || !ro_has_values(info)) return false;

  if (auto ch = info.find("ETH Channel"); ch != info.end() && ch->is_object()) {
    for (auto& entry : *ch) {
      if (!entry.is_object()) continue;
      for (const char* k : {"TX Secure Channel ID", "RX Secure Channel ID"})
        entry[k] = ro_sci_text(entry.value(k, json(0)));
    }
  }
  json doc = ro_plain(info);
  // Added after ro_plain has sorted the keys, so a new Time key lands at the end of the record
  // instead of in sorted order.
  doc["Time"] = common::utc_now_text(attrs.clock());
  attrs.get_db().db_put_debug("OLT", id, std::move(doc));
  return true;
}

// True when either model field equals the 25G model number in full. A missing section or field
// looks up as null, which equals no text, so a state not yet filled gives false.
bool is_25g_olt(const json& olt_state) {
  return ro_lookup(olt_state, "OLT", "Model") == k25gModel || ro_lookup(olt_state, "OLT", "Manufacturer Model") == k25gModel;
}

}  // namespace veltrin
