// The PON port's attribute table, construction, initialisation, the link
// heartbeat, information and administrative state.

#include "wuro/wuro3/olt_pon_port.h"

#include <fmt/format.h>

#include <cstdio>

#include "wuro/lib/oam_discovery.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/options.h"

namespace wuro {

using json = nlohmann::ordered_json;
namespace px = paxu;

namespace {

// Gives the PON port its table of named settings, its set-up sequence, a printable summary and the
// switching of its administrative state. The constructor makes one PortAttribute per table row,
// and the read and write helpers find it again through modeAttribute, which picks the EPON or GPON
// entry from the cached mode. initAttributes therefore sets the mode before it reads the settings,
// and starts the EPON heartbeat only once the MAC address is cached. The administrative state is
// kept outside the table, in state_, which getState and write_admin keep up to date.
struct AttrRow {
  const char* key;
  const char* branch;
  const char* leaf;
  const CodeToName* get_enum;
  // Null where the row has no name-to-code map. operState and protectionAlarm have a map for
  // reading but none for setting.
  const NameToCode* set_enum;
};

constexpr const CodeToName* kEnDis = &px::PaxuEnabledDisabledEnum;
constexpr const NameToCode* kEnDisSet = &px::PaxuEnabledDisabled;

// A key ending in _epon or _gpon is one half of a pair that shares a public name: "dsFec" stands
// for dsFec_epon or dsFec_gpon. Keys without a suffix are found in either mode, even when their
// branch belongs to one of them, as with usFec. Keys must be unique, because the constructor's
// try_emplace keeps the first row and silently drops a later one with the same key.
const AttrRow kAttrRows[] = {
    {"autoBase", "PON Port", "Link Auto Provisioning", kEnDis, kEnDisSet},
    {"autoAlloc", "PON Port", "Data Link Auto Provisioning", kEnDis, kEnDisSet},
    {"ponMacAddr", "PON Port", "MAC Address", nullptr, nullptr},
    {"maxRtt", "PON Port", "Max Round Trip Time", nullptr, nullptr},
    {"mtu", "PON Port", "MTU", nullptr, nullptr},
    {"operState", "PON Port", "Operational State", kEnDis, nullptr},
    {"sfpTxDisableIgnore", "PON Port", "SFP Tx Disable Ignore", kEnDis, kEnDisSet},
    {"linkLearningLimit", "L2 Switching Domain", "Learning Limit", nullptr, nullptr},
    {"discoveryPeriod_epon", "MPCP", "Discovery Period", nullptr, nullptr},
    {"discoveryState_epon", "MPCP", "Discovery State", kEnDis, kEnDisSet},
    {"dsFec_epon", "MPCP", "Downstream FEC Mode", kEnDis, kEnDisSet},
    {"grantSpacing_epon", "MPCP", "Grant Spacing", nullptr, nullptr},
    {"speeds_epon", "MPCP", "Speed Selection", nullptr, nullptr},
    {"supported_speeds_epon", "MPCP", "Speed Capability", nullptr, nullptr},
    {"eponLaserOffTime", "MPCP", "Laser OFF time", nullptr, nullptr},
    {"eponLaserOnTime", "MPCP", "Laser ON time", nullptr, nullptr},
    {"eponSyncTime", "MPCP", "Sync Time", nullptr, nullptr},
    {"unprovMacTable", "MPCP", "Unprovisioned MAC Table", nullptr, nullptr},
    {"usFec", "MPCP", "Upstream FEC Mode", kEnDis, kEnDisSet},
    {"zeroOverhead", "MPCP", "Zero Overhead Admin State", kEnDis, kEnDisSet},
    {"degThresh", "PLOAM", "Degraded ONU Threshold", nullptr, nullptr},
    {"discoveryPeriod_gpon", "PLOAM", "Discovery Period", nullptr, nullptr},
    {"discoveryState_gpon", "PLOAM", "Discovery State", kEnDis, kEnDisSet},
    {"dsFec_gpon", "PLOAM", "DS FEC Mode", kEnDis, kEnDisSet},
    {"encMode", "PLOAM", "Encryption Mode", &px::PaxuEncryptionModeEnum, &px::PaxuEncryptionModes},
    {"grantSpacing_gpon", "PLOAM", "Grant Spacing", nullptr, nullptr},
    {"speeds_gpon", "PLOAM", "Speed Selection", nullptr, nullptr},
    {"supported_speeds_gpon", "PLOAM", "Speed Capability", nullptr, nullptr},
    {"keyLifetime", "PLOAM", "Key Exchange Period", nullptr, nullptr},
    {"ponId", "PLOAM", "PON ID", nullptr, nullptr},
    {"superframe", "PLOAM", "Superframe counter", nullptr, nullptr},
    {"unprovOsnTable", "PLOAM", "Unprovisioned OSN Table", nullptr, nullptr},
    {"ponTag", "PLOAM", "PON Tag", nullptr, nullptr},
    {"protectionState", "Protection Switching", "Admin State", &px::PaxuProtectionStateEnum,
     &px::PaxuProtectionStates},
    {"protectionAlarm", "Protection Switching", "Alarm Inactivity", &px::PaxuAlarmStateEnum, nullptr},
    {"protectionMode", "Protection Switching", "Mode", &px::PaxuProtectionModeEnum, &px::PaxuProtectionModes},
    {"protectTrigger", "Protection Switching", "Trigger State", kEnDis, kEnDisSet},
    {"protectLogicState", "Protection Switching", "Detection Logic State", kEnDis, kEnDisSet},
    {"protectLogicPeriods", "Protection Switching", "Detection Logic Period", nullptr, nullptr},
    {"clusterFail", "Protection Switching", "Cluster Fail", nullptr, nullptr},
    {"protectionHoldover", "Protection Switching", "Holdover State", kEnDis, kEnDisSet},
    {"sharedPolicer", "Priority Map", "Shared Policer", kEnDis, kEnDisSet},
};

// The order is relied on elsewhere: the frame-size counters are taken by position, entries 2 to 15
// counting from 0 ("TX Frames 64" to "TX Frames 1519-Plus"). A name inserted or moved within the
// first 16 entries changes which counters getPktCounters asks for.
const char* const kCounterNames[] = {
    "TX Frames Green", "RX Frames Green", "TX Frames 64", "RX Frames 64", "TX Frames 65-127", "RX Frames 65-127",
    "TX Frames 128-255", "RX Frames 128-255", "TX Frames 256-511", "RX Frames 256-511", "TX Frames 512-1023",
    "RX Frames 512-1023", "TX Frames 1024-1518", "RX Frames 1024-1518", "RX Frames 1519-Plus",
    "TX Frames 1519-Plus", "TX Unicast Octets", "TX Multi/Broadcast Octets", "TX Idle Octets", "TX Control Octets",
    "TX Plain Octets", "TX Encrypted Octets", "TX MPCP Octets", "TX Frames Unicast", "TX Frames Multicast",
    "TX Frames Broadcast", "TX MPCP/PLOAM", "TX OAM", "TX Grant UPS Tq", "TX Bandwidth Reqs", "TX Upstream Slots",
    "TX Plain Frames", "TX Encrypted Frames", "RX Control Octets", "RX Security Drop Octets", "RX Unicast Octets",
    "RX Multi/Broadcast Octets", "RX Plain Octets", "RX MPCP Octets", "RX Encrypted Octets", "RX Overflow Octets",
    "RX Idle Octets", "RX Key Mismatch Octets", "RX Unmatched Drops", "RX Overflow Drops", "RX Too Short Drops",
    "RX Too Long Drops", "RX Bad ICV Drops", "RX CRC8 Errors", "RX CRC32 Drops", "RX HEC Errors",
    "RX Errored BIP Bits", "RX OMCI MIC Errors", "RX PLOAM MIC Errors", "RX MPCP/PLOAM", "RX OAM", "RX OMCI",
    "RX Empty Slots", "RX All Bandwidth Reqs", "RX Bandwidth Reqs", "RX Good BIP Blocks", "RX Errored BIP Blocks",
    "RX FEC Good Blocks", "RX FEC Corrected Blocks", "RX FEC Uncorrectable Blocks", "RX FEC Corrections",
    "PON FEC Seconds", "RX Plain Frames", "RX Encrypted Frames", "RX Filtered Frames",
};

// Strings are returned without the quotes that dump() would put round them, null reads "None", and
// anything else is its JSON text, so true gives "true".
std::string pon_display(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  return v.dump();
}

}  // namespace

// The list is built on the first call and the same vector is returned afterwards. Callers may
// therefore combine iterators from separate calls.
const std::vector<std::string>& initPonPortCtrs() {
  static const std::vector<std::string> names(std::begin(kCounterNames), std::end(kCounterNames));
  return names;
}

const std::vector<std::string>& OltPonPort::propertyNames() {
  static const std::vector<std::string> names{
      "autoAlloc",   "autoBase",       "discoveryPeriod",    "discoveryState",  "dsFec",           "encMode",
      "eponLaserOffTime", "eponLaserOnTime", "eponSyncTime", "grantSpacing",    "keyLifetime",     "linkLearningLimit",
      "maxRtt",      "mtu",            "ponId",              "ponMacAddr",      "protectionMode",  "protectionState",
      "protectionHoldover", "usFec",   "zeroOverhead"};
  return names;
}

OltPonPort::OltPonPort(Olt& olt, int number)
    : number_(number),
      olt_address_(olt.address),
      options_(olt.getOptions()),
      owner_(fmt::format("OLT {} PON Port ", olt.address), olt.weak_from_this(), "PON Port", &olt.clock()),
      ctrs_(initPonPortCtrs()) {
  // try_emplace builds each attribute in place inside the map, so no PortAttribute has to be
  // copied or moved.
  for (const auto& r : kAttrRows) attrs_.try_emplace(r.key, owner_, r.branch, r.leaf, r.get_enum, r.set_enum);
}

OltPonPort::~OltPonPort() = default;

// Null once the OLT object is gone. A caller that keeps the returned pointer in a local keeps the
// OLT alive until its own call ends.
std::shared_ptr<Olt> OltPonPort::olt() const { return owner_.olt.lock(); }

const Options& OltPonPort::options() const {
  // Static, so that the returned reference stays valid when the port holds no options.
  static const Options dflt;
  return options_ ? *options_ : dflt;
}

std::optional<std::string> OltPonPort::mode() const { return mode_; }

// An unset mode equals neither text, so it gives "" and modeAttribute then finds only keys without
// a suffix.
std::string OltPonPort::mode_suffix() const {
  if (mode_ == "EPON") return "epon";
  if (mode_ == "GPON") return "gpon";
  return "";
}

bool OltPonPort::is_epon() const { return mode_ == "EPON"; }
bool OltPonPort::is_gpon() const { return mode_ == "GPON"; }

// Also false when the OLT is gone, so a check for a release then counts as not met.
bool OltPonPort::fw(const char* release) const {
  auto o = olt();
  return o && o->chkFwVersion(release);
}

PortAttribute* OltPonPort::attribute(std::string_view key) {
  auto it = attrs_.find(key);
  return it == attrs_.end() ? nullptr : &it->second;
}

// The exact key is tried first, then the key with the mode suffix. In GPON mode "mtu" matches at
// once, while "dsFec" misses and is retried as "dsFec_gpon". A full key such as "dsFec_epon"
// resolves in either mode, and "dsFec" gives null until the mode is known.
PortAttribute* OltPonPort::modeAttribute(std::string_view name) {
  if (auto* a = attribute(name)) return a;
  const std::string sfx = mode_suffix();
  if (sfx.empty()) return nullptr;
  return attribute(std::string(name) + "_" + sfx);
}

json OltPonPort::cachedValue(std::string_view name) {
  DEBUG("{} Getting {}", log_ctxt(), name);
  auto* a = modeAttribute(name);
  return a ? a->cached() : json();
}

bool OltPonPort::setCachedValue(std::string_view name, json value) {
  DEBUG("{} Setting {} to {}", log_ctxt(), name, pon_display(value));
  auto* a = modeAttribute(name);
  if (!a) return false;
  a->set_cached(std::move(value));
  return true;
}

// Only tests for the transport and does not hand it over, so write_admin fetches it again and
// repeats the check.
bool OltPonPort::transport_or_log() {
  auto o = olt();
  if (o && o->getOamTransport()) return true;
  ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
  return false;
}

// An unknown key gives a null JSON value. The typed readers below turn that into nullopt through
// their type checks, just as they do for a value of the wrong type.
json OltPonPort::read(std::string_view key, bool forceUpdate) {
  auto* a = modeAttribute(key);
  return a ? a->get_attr_val(forceUpdate) : json();
}

std::optional<int> OltPonPort::read_int(std::string_view key, bool forceUpdate) {
  const json v = read(key, forceUpdate);
  if (!v.is_number_integer()) return std::nullopt;
  // get<int> makes no range check, so this helper suits only settings whose values fit an int.
  return v.get<int>();
}

std::optional<bool> OltPonPort::read_bool(std::string_view key, bool forceUpdate) {
  const json v = read(key, forceUpdate);
  // Only a JSON boolean is accepted: a numeric 0 or 1 gives nullopt, not false or true.
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<std::string> OltPonPort::read_text(std::string_view key, bool forceUpdate) {
  const json v = read(key, forceUpdate);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

bool OltPonPort::write(std::string_view key, const json& value, px::PaxuStore config,
                       common::Clock::duration timeout) {
  auto* a = modeAttribute(key);
  // False covers both a name that resolves to no entry and a set that failed.
  return a && a->set_attr_val(value, config, timeout);
}

std::string OltPonPort::getPortMacAddress() const {
  auto it = attrs_.find("ponMacAddr");
  // The iterator is used without an end check because the constructor always inserts ponMacAddr.
  // Removing that table row would make this undefined behaviour.
  const json v = it->second.cached();
  return v.is_string() ? v.get<std::string>() : std::string();
}

Bytes OltPonPort::hbtxTemplate() const { return hbtx_template_; }

// --- initialisation ---

bool OltPonPort::initAttributes() {
  auto o = olt();
  if (o) {
    // A mode the OLT does not give leaves the earlier mode_ in place. This has to come first,
    // since entries such as downstream FEC and grant spacing exist only under suffixed keys.
    if (auto m = o->getPonMode()) mode_ = std::string(pon_mode_text(*m));
  }
  if (!transport_or_log()) return false;
  const json mac = read("ponMacAddr", true);
  if (!mac.is_string() || mac.get<std::string>().empty()) {
    ERROR("{} Unable to retrieve Address", log_ctxt());
    return false;
  }
  // Tests whether a state was obtained, not what it is: a disabled port returns 0 inside the
  // optional and passes.
  if (!getState(true)) return false;
  // A missing MTU and an MTU of 0 both end the initialisation; grant spacing is treated the same
  // way below.
  if (getMtu(true).value_or(0) == 0) return false;
  if (!getDsFec(true)) return false;
  if (getGrantSpacing(true).value_or(0) == 0) return false;
  if (is_epon()) {
    if (!getUsFec(true) || !getEponSyncTime(true) || !getEponLaserOnTime(true) || !getEponLaserOffTime(true))
      return false;
    // Must follow the MAC read above, because the heartbeat template is built from the cached
    // address.
    if (!init_hbtx()) return false;
  } else if (is_gpon()) {
    if (!getGponEncryptionMode(true) || !getKeyLifetime(true) || !getProtectionHoldoverState(true)) return false;
  }
  // The result is ignored on purpose of the flow here: an unreadable discovery state does not fail
  // the initialisation, while a missing discovery period does.
  getDiscoveryState();
  return getDiscoveryPeriod().has_value();
}

bool OltPonPort::init_hbtx() {
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) return false;
  // A failed period is logged but does not stop the template from being written. If the template
  // then succeeds, the method still returns true.
  const DeviceReply p = m->set_attribute("OAM", "HBTx Period", HBTX_PERIOD, "PON Port", 0, px::PaxuStore::ram,
                                         PortAttribute::kSetTimeout);
  if (!p.ok())
    ERROR("{} Failed to set Heartbeat TX Period to {} - {}", log_ctxt(), HBTX_PERIOD, first_code_name(p));
  const std::string mac = getPortMacAddress();
  // Without a MAC no template can be built, so hbtx_template_ and hbtx_sent_ keep their earlier
  // values.
  if (mac.empty()) return p.ok();
  const Bytes tlvs = build_info_tlvs(
      json{{"Local Information", {{"oui", std::string(ORVIK_OUI_STR)}, {"vendor_specific_info", WURO_DPOE_OAM_VERSION}}}});
  // Stored before the write, so hbtxTemplate() returns these bytes even if the OLT refuses them.
  // hbtx_sent_ is what tells whether they were accepted.
  hbtx_template_ = px::info_template(mac, tlvs);
  const DeviceReply t = m->set_attribute("OAM", "HBTx Template", json::binary(hbtx_template_), "PON Port", 0,
                                         px::PaxuStore::ram, PortAttribute::kSetTimeout);
  if (!t.ok()) ERROR("{} Failed to set Heartbeat TX Template - {}", log_ctxt(), first_code_name(t));
  hbtx_sent_ = t.ok();
  return t.ok();
}

// --- information ---

json OltPonPort::getInfo() {
  // The JSON type keeps insertion order, so the order of the assignments below is the order of the
  // lines in dumpText.
  json i = json::object();
  i["Number"] = number_;
  i["OLT"] = olt_address_;
  i["PON MacAddr"] = cachedValue("ponMacAddr");
  i["State"] = state_ ? json(*state_) : json();
  i["Mode"] = mode_ ? json(*mode_) : json();
  i["DS FEC"] = cachedValue("dsFec");
  i["US FEC"] = cachedValue("usFec");
  i["MTU"] = cachedValue("mtu");
  i["Grant Spacing"] = cachedValue("grantSpacing");
  i["Disc State"] = cachedValue("discoveryState");
  i["Disc Period"] = cachedValue("discoveryPeriod");
  i["Max RTT"] = cachedValue("maxRtt");
  if (is_epon()) {
    i["Sync Time"] = cachedValue("eponSyncTime");
    i["Laser On Time"] = cachedValue("eponLaserOnTime");
    i["Laser Off Time"] = cachedValue("eponLaserOffTime");
  }
  // Wraps an optional of whatever type the getter returns, with nullopt becoming JSON null, which
  // dumpText shows as "None".
  auto opt = [](const auto& v) { return v ? json(*v) : json(); };
  i["Protection State"] = opt(getProtectionState());
  i["Protection Mode"] = opt(getProtectionMode());
  i["Protection Trigger"] = opt(getProtectionTrigger());
  i["Protection Logic Periods"] = opt(getProtectionLogicPeriods());
  i["Protection Logic State"] = opt(getProtectionLogicState());
  i["Protection Holdover"] = opt(getProtectionHoldoverState());
  return i;
}

std::string OltPonPort::dumpText() {
  std::string out;
  // Held in a local because items() refers to the object it is called on, which must outlive the
  // loop.
  const json info = getInfo();
  // Keys are padded to 26 characters so that the values line up; the longest, "Protection Logic
  // Periods", has 24.
  for (const auto& [k, v] : info.items()) out += fmt::format("{:<26}: {}\n", k, pon_display(v));
  return out + "\n";
}

void OltPonPort::dump() { std::fputs(dumpText().c_str(), stdout); }

// --- administrative state ---

std::optional<int> OltPonPort::getState(bool forceUpdate) {
  // A cached 0 counts as known, since the test is for a value in the optional and not for a
  // non-zero one.
  if (state_ && !forceUpdate) return state_;
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  // A missing transport leaves the cached state_ untouched, unlike a failed read, which resets it.
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
    return std::nullopt;
  }
  const common::ReadResult r = o->paxu().paxu_get("getState", [&] {
    return m->get_attribute("PON Port", "Admin State", "PON Port", 0, px::PaxuStore::ram,
                            &px::PaxuEnabledDisabledEnum);
  });
  // Only a state the OLT gave is kept: without one the state is unknown
  // again, so the settings that need a disabled port read it first.
  if (!r.has_value() || !r.value().is_string()) {
    state_.reset();
    return std::nullopt;
  }
  // Any text other than "Disabled" counts as enabled.
  state_ = r.value().get<std::string>() == "Disabled" ? 0 : 1;
  return state_;
}

std::optional<bool> OltPonPort::getOperState() { return read_bool("operState", true); }

bool OltPonPort::write_admin(bool enable, common::Clock::duration timeout) {
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
    return false;
  }
  const DeviceReply r = m->set_attribute("PON Port", "Admin State",
                                         px::PaxuEnabledDisabled.at(enable ? "Enabled" : "Disabled"), "PON Port", 0,
                                         px::PaxuStore::ram, timeout);
  if (r.ok()) {
    INFO("{} {}", log_ctxt(), enable ? "Enabled" : "Disabled");
    // Updated only after the OLT has accepted the change, so a failed write leaves the earlier
    // state in place.
    state_ = enable ? 1 : 0;
    return true;
  }
  ERROR("{} Failed to {} - {}", log_ctxt(), enable ? "enable" : "disable", first_code_name(r));
  return false;
}

bool OltPonPort::disablePort() {
  // Comes before the skip below, so the result is false without a transport even if the port is
  // known to be disabled.
  if (!transport_or_log()) return false;
  // An unknown state is nullopt, which does not equal 0, so the write is then attempted instead of
  // skipped.
  if (getState() == 0) {
    INFO("{} Skipping disabling of PON Port - port is already disabled", log_ctxt());
    return true;
  }
  return write_admin(false, PortAttribute::kSetTimeout);
}

bool OltPonPort::enablePort(std::optional<common::Clock::duration> timeout) {
  if (!transport_or_log()) return false;
  if (getState() == 1) {
    INFO("{} Skipping enabling of PON Port - port is already enabled", log_ctxt());
    return true;
  }
  // A caller's time-out is used as it stands, while the option is a number of seconds.
  const common::Clock::duration t = timeout ? *timeout : std::chrono::seconds(options().enableTimeout);
  INFO("{} Enabling", log_ctxt());
  return write_admin(true, t);
}

}  // namespace wuro
