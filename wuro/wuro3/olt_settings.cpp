// OLT-wide settings and readings, the laser-shutdown reasons, the PON port
// delegations, cascading, raw hardware access and the debug information.

#include <fmt/format.h>

#include <cmath>
#include <string_view>

#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/paxu_remote_cli.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_cascading.h"
#include "wuro/wuro3/olt_events.h"
#include "wuro/wuro3/paxu_response_name.h"

namespace wuro {

using json = nlohmann::ordered_json;
namespace px = paxu;

namespace {

// Feeds both look-up directions below. The codes have gaps, from 13 to 100 and from 105 to 112, so
// an entry is found by its code and not by its position. Each reason named in kHwToLaser must also
// be here, because hWFailureToLaserShutdownCode uses the look-up result without a test.
constexpr CodeName kLaserShutReasonEntries[] = {
    {0, "Invalid"},
    {1, "No Previous Shutdown"},
    {2, "Temp Adj Params Init Fail"},
    {3, "APD Init Fail"},
    {4, "VAPD Low"},
    {5, "VAPD Not In Range"},
    {6, "Init TEC Params Fail"},
    {7, "TEC Temp Out Of Range"},
    {8, "Unknown Config"},
    {9, "Power Mgmt Fail"},
    {10, "Bridge ASIC Over Temp"},
    {11, "Laser Driver IC Over Temp"},
    {12, "Config Incomplete"},
    {13, "Test Report Value Out Of Range"},
    {100, "TX Disabled"},
    {101, "Admin Disabled"},
    {102, "RX Overload"},
    {103, "Low ASIC Temp"},
    {104, "Missing Cal Params"},
    {105, "DCX0 Init Fail"},
    {112, "VCC Low"},
    {113, "VCC High"},
};

struct HwToLaser {
  std::string_view failure;
  std::string_view reason;
};

// Several failures can share one reason: "TEC Operation" and "TEC Temperature Out Of Range" both
// give "TEC Temp Out Of Range". The mapping therefore cannot be turned round. The names on the
// left must match those of PaxuHwFailureEnum exactly.
constexpr HwToLaser kHwToLaser[] = {
    {"Invalid", "Invalid"},
    {"No Failure", "No Previous Shutdown"},
    {"Hardware Not Supported", "Unknown Config"},
    {"APD Initialization", "APD Init Fail"},
    {"APD Voltage Out Of Range", "VAPD Not In Range"},
    {"TEC Initialization", "Init TEC Params Fail"},
    {"TEC Operation", "TEC Temp Out Of Range"},
    {"Power Management", "Power Mgmt Fail"},
    {"ASIC Over Temperature", "Bridge ASIC Over Temp"},
    {"TEC Temperature Out Of Range", "TEC Temp Out Of Range"},
    {"Receiver Overload", "RX Overload"},
    {"ASIC Under Temperature", "Low ASIC Temp"},
    {"Missing Calibration Parameters", "Missing Cal Params"},
    {"DCX0 Initialization Failure", "DCX0 Init Fail"},
    {"VCC Low Alarm", "VCC Low"},
    {"VCC High Alarm", "VCC High"},
    {"Transceiver Temperature Out Of Range", "Invalid"},
    {"Laser Driver Over Temperature", "Laser Driver IC Over Temp"},
};

struct SealRename {
  std::string_view from;
  std::string_view to;
};

// Keys of the warranty record and the names shown to callers. A key not listed here is passed on
// unchanged.
constexpr SealRename kSealRenames[] = {
    {"status", "Status"},
    {"power_up_cnt", "Num OLT Power-ups"},
    {"soft_reset_cnt", "Num OLT Resets"},
    {"uptime", "Uptime"},
    {"details", "Details"},
};

// Both learning age limits are allowed values, in seconds.
constexpr int kMinLearningAge = 60;
constexpr int kMaxLearningAge = 3600;
constexpr int kMaxMgmtVlan = 4094;
// Alert bits 0 and 1 are never turned into text.
constexpr std::size_t kFirstAlertBit = 2;

// The failing code's name, or its number as text when it has no name.
std::string settings_code_text(const std::vector<int>& codes) {
  const std::string name = paxu_response_name(codes);
  // An empty name is reported as "no answer", so a log line always has a cause.
  return name.empty() ? std::string("no answer") : name;
}

// Floating-point numbers and booleans do not pass, so the get calls behind this test receive a
// true integer.
bool settings_is_int(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

}  // namespace

// constinit has both tables ready before any code runs, so other static objects may use them
// during their own start-up.
constinit const CodeToName LaserShutReasonCodeEnum{kLaserShutReasonEntries};
constinit const NameToCode LaserShutReasonCodes{kLaserShutReasonEntries};

// --- readings ---

double Olt::convertPower(const json& record) {
  // decidBm is preferred and just scaled: -235 gives -23.5 dBm. The nW100 field is used when
  // decidBm is missing or not a number.
  if (record.is_object()) {
    auto d = record.find("decidBm");
    if (d != record.end() && d->is_number()) return d->get<double>() / 10.0;
  }
  double nw100 = 0;
  if (record.is_object()) {
    auto n = record.find("nW100");
    if (n != record.end() && n->is_number()) nw100 = n->get<double>();
  }
  // nW100 counts steps of 100 nW, so 5 is 0.5 microwatts, or 0.0005 mW, which gives about -33.0103
  // dBm.
  const double microwatts = nw100 / 10.0;
  // The logarithm of zero is not finite, so no power is reported as -40 dBm. A record with neither
  // field ends here too.
  if (microwatts <= 0) return -40.0;
  const double dbm = 10.0 * std::log10(microwatts / 1000.0);
  // Cuts towards zero after three decimals and does not round: -33.0103 becomes -33.01.
  return std::trunc(dbm * 1000.0) / 1000.0;
}

// nullopt means there was no usable reading, which differs from -40.0, the value for a record
// without power.
std::optional<double> Olt::readPower(const char* what, const char* leaf, const char* object, std::uint32_t instance) {
  auto m = getOamTransport();
  if (!m) return std::nullopt;
  const common::ReadResult r =
      paxu_.paxu_get(what, [&] { return m->get_attribute("Environment and Sensors", leaf, object, instance); });
  if (!r.has_value() || !r.value().is_object()) return std::nullopt;
  return convertPower(r.value());
}

std::optional<double> Olt::getReceivePowerIdle() {
  return readPower("getReceivePowerIdle", "Receive Power", "PON Port", 0);
}

std::optional<double> Olt::getReceivePowerOnu(const std::shared_ptr<OltOnu>& onu) {
  if (!onu) return std::nullopt;
  bool listed = false;
  // The ONU must be the very object in this OLT's list. One from elsewhere could carry a link id
  // that means a different ONU here.
  for (const auto& o : getOnus()) listed = listed || o == onu;
  if (!listed) return std::nullopt;
  // The power is read per PON link, so an ONU without a management link has no reading.
  const auto link = onu->mgmtLinkId();
  if (!link) return std::nullopt;
  return readPower("getReceivePowerOnu", "Receive Power", "PON Link", *link);
}

std::optional<double> Olt::getTransmitPower() { return readPower("getTransmitPower", "Transmit Power", "PON Port", 0); }

std::optional<json> Olt::getPowerLevels() {
  auto m = getOamTransport();
  if (!m) return std::nullopt;
  const json levels = m->get_olt_power_levels();
  if (!levels.is_object() || levels.empty()) return std::nullopt;
  json out = json::object();
  // Each level keeps its name, and its record is replaced by the dBm value from convertPower.
  for (const auto& [name, record] : levels.items()) out[name] = convertPower(record);
  return out;
}

// Returns the integer as the OLT reports it, without scaling. The named sensor methods below
// differ just in the leaf they pass.
std::optional<std::int64_t> Olt::readSensor(const char* what, const char* leaf) {
  auto m = getOamTransport();
  if (!m) return std::nullopt;
  const common::ReadResult r =
      paxu_.paxu_get(what, [&] { return m->get_attribute("Environment and Sensors", leaf, "Device"); });
  if (!r.has_value() || !settings_is_int(r.value())) return std::nullopt;
  return r.value().get<std::int64_t>();
}

std::optional<std::int64_t> Olt::getVcc() { return readSensor("getVcc", "VCC"); }
std::optional<std::int64_t> Olt::getTransmitBias() { return readSensor("getTransmitBias", "Transmit Bias"); }
std::optional<std::int64_t> Olt::getTecCurrent() { return readSensor("getTecCurrent", "TEC Current"); }
std::optional<std::int64_t> Olt::getAsicTemperature() { return readSensor("getAsicTemperature", "ASIC Temperature"); }
std::optional<std::int64_t> Olt::getTransceiverTemperature() {
  return readSensor("getTransceiverTemperature", "Transceiver Temperature");
}
std::optional<std::int64_t> Olt::getLaserTemperature() {
  return readSensor("getLaserTemperature", "Laser Temperature");
}

std::optional<json> Olt::getTemperatures() {
  auto m = getOamTransport();
  if (!m) return std::nullopt;
  // An empty record counts as no reading, so a caller that gets a value has at least one
  // temperature.
  json t = m->get_temp_data();
  if (!t.is_object() || t.empty()) return std::nullopt;
  return t;
}

std::optional<std::int64_t> Olt::getUptime() {
  auto m = getOamTransport();
  if (!m) return std::nullopt;
  const common::ReadResult r = paxu_.paxu_get("getUptime", [&] { return m->get_attribute("Device", "Up Time", "Device"); });
  if (!r.has_value() || !settings_is_int(r.value())) return std::nullopt;
  return r.value().get<std::int64_t>();
}

std::optional<json> Olt::getPersonalityData() {
  auto m = getOamTransport();
  if (!m) return std::nullopt;
  return m->get_flash_fields().values;
}

std::optional<json> Olt::getThresholdData() {
  auto m = getOamTransport();
  if (!m) return std::nullopt;
  return m->get_threshold_data();
}

// --- timing ---

json Olt::getTimingOperState() {
  if (!chkFwVersion("R3.0.0")) return false;
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OLT OAM Transport", address);
    return nullptr;
  }
  const common::ReadResult r = paxu_.paxu_get("getTimingOperState", [&] {
    return m->get_attribute("Timing", "Operational State", "Device", 0, px::PaxuStore::ram, &px::PaxuTimingStateEnum);
  });
  if (!r.has_value() || r.value().is_null()) {
    ERROR("OLT {}  Unable to get Timing Operational State", address);
    return nullptr;
  }
  return r.value();
}

// Firmware before R3.0.0 is reported as "Disabled" without asking the OLT.
std::optional<std::string> Olt::getTimingAdminState(bool forceUpdate) {
  if (!chkFwVersion("R3.0.0")) return "Disabled";
  if (!forceUpdate) {
    const json cached = inventory().timing;
    // The cache holds a string only after a successful read or set, so any other type leads to a
    // read.
    if (cached.is_string()) return cached.get<std::string>();
  }
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OLT OAM Transport", address);
    return std::nullopt;
  }
  const common::ReadResult r = paxu_.paxu_get("getTimingAdminState", [&] {
    return m->get_attribute("Timing", "Admin State", "Device", 0, px::PaxuStore::ram, &px::PaxuTimingStateEnum);
  });
  if (!r.has_value() || !r.value().is_string()) {
    ERROR("OLT {}  Unable to get Timing Administrative State", address);
    return std::nullopt;
  }
  const std::string state = r.value().get<std::string>();
  editOltInventory([&](OltInventory& i) { i.timing = state; });
  return state;
}

bool Olt::setTimingAdminState(const std::string& state) {
  if (!chkFwVersion("R3.0.0")) {
    ERROR("OLT {}  Setting Timing Admin State not supported on this OLT version via setTimingAdminState()", address);
    return false;
  }
  // The state must match a name in the table. An unknown one is refused before anything is sent.
  const auto code = px::PaxuTimingStates.find(state);
  if (!code) {
    ERROR("OLT {}  Illegal OLT Timing Administrative State value - {}", address, state);
    return false;
  }
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OLT OAM Transport", address);
    return false;
  }
  // This comparison may be answered from the cache. A failed read gives nullopt, which equals no
  // state, so the write still goes ahead.
  if (getTimingAdminState() == state) {
    INFO("OLT {}  Skipping changing of OLT Timing Administrative State - already in the desired state", address);
    return true;
  }
  const DeviceReply r = m->set_attribute("Timing", "Admin State", json(*code), "Device");
  if (!r.ok()) {
    ERROR("OLT {}  Failed to change OLT Timing Administrative State - {}", address, settings_code_text(r.codes()));
    return false;
  }
  // The cache follows only after the OLT has accepted the change.
  editOltInventory([&](OltInventory& i) { i.timing = state; });
  return true;
}

// --- MAC move, failed-boot log, campus mode, warranty ---

json Olt::getMacMoveState() {
  if (!chkFwVersion("R1.3.0")) return false;
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to get Mac Move state", address);
    return false;
  }
  const common::ReadResult r = paxu_.paxu_get("getMacMoveState", [&] {
    return m->get_attribute("L2 Switching Domain", "Mac Move State", "Device", 0, px::PaxuStore::ram,
                            &px::PaxuEnabledDisabledEnum);
  });
  if (!r.has_value() || r.value().is_null()) return nullptr;
  const json& v = r.value();
  if (v == "Enabled") return true;
  if (v == "Disabled") return false;
  // A value that is neither name is handed on as it came.
  return v;
}

bool Olt::setMacMoveState(bool macMvOn) {
  if (!chkFwVersion("R1.3.0")) {
    ERROR("OLT {}  Changing Mac Move state is not supported on this OLT version", address);
    return false;
  }
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to set Mac Move state", address);
    return false;
  }
  // Both names must exist in the table, because the look-up is used without a test. The state is
  // written on each call, without comparing it with the current one first.
  const std::uint32_t state = *px::PaxuEnabledDisabled.find(macMvOn ? "Enabled" : "Disabled");
  const DeviceReply r = m->set_attribute("L2 Switching Domain", "Mac Move State", json(state), "Device");
  if (!r.ok()) {
    ERROR("OLT {}  Failed to set Mac Move state {} - {}", address, state, settings_code_text(r.codes()));
    return false;
  }
  return true;
}

// An empty string means there is no log, also where the firmware does not support one; nullopt
// means that the log could not be read.
std::optional<std::string> Olt::getFailedBootLog() {
  if (!chkFwVersion("R1.3.0")) return "";
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OLT OAM Transport", address);
    return std::nullopt;
  }
  // One request: the log is long and a code is an answer too.
  const DeviceReply r = m->get_attribute("Device", "Failed Boot Log", "Device", 0, px::PaxuStore::save);
  // "Not Found" and "Unsupported" are normal answers from an OLT without a log. Any other code is
  // a failure.
  if (const auto rc = px::error_rc(r)) {
    const auto name = px::PaxuVariableResponseEnum.find(static_cast<std::uint32_t>(*rc));
    if (name && (*name == "Not Found" || *name == "Unsupported")) return "";
    return std::nullopt;
  }
  // Must come before the has_value() test, so that an empty answer counts as no log and not as a
  // failed read.
  if (r.value().is_empty()) return "";
  if (!r.value().has_value()) return std::nullopt;
  const json& v = r.value().value();
  if (v.is_null()) return "";
  // A log that is not text is returned as its JSON text.
  return v.is_string() ? v.get<std::string>() : v.dump();
}

bool Olt::clearFailedBootLog() {
  if (!chkFwVersion("R1.3.0")) return false;
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OLT OAM Transport", address);
    return false;
  }
  // Clearing is done by writing an empty text to the save store, the one getFailedBootLog reads.
  const DeviceReply r = m->set_attribute("Device", "Failed Boot Log", json(""), "Device", 0, px::PaxuStore::save);
  if (!r.ok()) {
    ERROR("OLT {}  Failed to clear Device Failed Boot Log - {}", address, settings_code_text(r.codes()));
    return false;
  }
  return true;
}

// Firmware before R4.1.0 answers false without a read; nullopt means the mode is not known.
std::optional<bool> Olt::getCampusMode(bool forceUpdate) {
  if (!chkFwVersion("R4.1.0")) return false;
  if (!forceUpdate) {
    const json cached = inventory().campus_mode;
    if (cached.is_boolean()) return cached.get<bool>();
  }
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OLT OAM Transport", address);
    return std::nullopt;
  }
  const common::ReadResult r = paxu_.paxu_get("getCampusMode", [&] {
    return m->get_attribute("L2 Switching Domain", "Campus Switching Mode Enable", "Device", 0, px::PaxuStore::ram,
                            &px::PaxuEnabledDisabledEnum);
  });
  json value = nullptr;
  if (r.has_value() && r.value().is_string()) value = r.value() == "Enabled";
  // A failed read stores null over an earlier value. As null is not a boolean, the next call goes
  // to the OLT again and does not return an outdated mode.
  editOltInventory([&](OltInventory& i) { i.campus_mode = value; });
  if (value.is_null()) return std::nullopt;
  return value.get<bool>();
}

bool Olt::setCampusMode(bool mode) {
  if (!chkFwVersion("R4.1.0")) {
    ERROR("OLT {} Setting of {} is not supported on this OLT version", address, "Campus Switching Mode");
    return false;
  }
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OLT OAM Transport", address);
    return false;
  }
  const auto current = getCampusMode();
  // An unknown mode is nullopt, which equals neither true nor false, so the write is made in that
  // case.
  if (current == mode) {
    INFO("OLT {}  Skipping change of {} ({}) - value is the same", address, "Campus Switching Mode", mode);
    return true;
  }
  const std::uint32_t code = *px::PaxuEnabledDisabled.find(mode ? "Enabled" : "Disabled");
  const DeviceReply r = m->set_attribute("L2 Switching Domain", "Campus Switching Mode Enable", json(code), "Device", 0,
                                         px::PaxuStore::pers);
  if (!r.ok()) {
    // Logged only when the OLT returned codes; without any, the method just returns false.
    if (!r.codes().empty())
      ERROR("OLT {}  Failed to set {} to {} - {}", address, "Campus Switching Mode", mode, paxu_response_name(r.codes()));
    return false;
  }
  editOltInventory([&](OltInventory& i) { i.campus_mode = mode; });
  return true;
}

std::optional<json> Olt::getWarrantySeal() {
  if (!chkFwVersion("R3.0.0")) return json{{"status", "Unknown"}};
  auto m = getOamTransport();
  if (!m) return std::nullopt;
  const common::ReadResult r =
      paxu_.paxu_get("getWarrantySeal", [&] { return m->get_attribute("Device", "Warranty Seal", "Device"); });
  if (!r.has_value() || !r.value().is_object() || r.value().empty()) return std::nullopt;
  json rec = r.value();
  // A numeric status becomes its name, or the number as text when the table has no name for it, so
  // that it is text in both cases.
  if (auto s = rec.find("status"); s != rec.end() && settings_is_int(*s)) {
    const auto name = px::PaxuWarrSealEnum.find(s->get<std::uint32_t>());
    *s = name ? json(std::string(*name)) : json(std::to_string(s->get<std::uint64_t>()));
  }
  json out = json::object();
  // Fields that are null are left out and known keys renamed: {"power_up_cnt": 4, "uptime": null}
  // becomes {"Num OLT Power-ups": 4}.
  for (const auto& [key, value] : rec.items()) {
    if (value.is_null()) continue;
    std::string name = key;
    for (const auto& rn : kSealRenames)
      if (key == rn.from) name = std::string(rn.to);
    out[name] = value;
  }
  return out;
}

// --- learning age, remote CLI, management TPID and VLAN ---

bool Olt::setMacLearningAge(int age) {
  // 60 and 3600 are accepted, 59 and 3601 refused before the OLT is contacted.
  if (age < kMinLearningAge || age > kMaxLearningAge) {
    ERROR("OLT {}  Learning Age ({}) must be in the range of {}-{} seconds", address, age, kMinLearningAge,
          kMaxLearningAge);
    return false;
  }
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OLT OAM Transport", address);
    return false;
  }
  // The age may come from the cache. If it cannot be read, the result is nullopt and the new age
  // is written anyway.
  if (getMacLearningAge() == age) {
    INFO("OLT {}  Skipping change of Learning Age ({}) - value is the same", address, age);
    return true;
  }
  const DeviceReply r = m->set_attribute("L2 Switching Domain", "Aging Limit", json(age), "Device");
  if (!r.ok()) {
    ERROR("OLT {}  Failed to set Learning Age to {} - {}", address, age, settings_code_text(r.codes()));
    return false;
  }
  editOltInventory([&](OltInventory& i) { i.learningAge = age; });
  return true;
}

// Never cached: each call asks the OLT. Any answer other than "Enabled" counts as off.
std::optional<bool> Olt::getRemoteCliState() {
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OLT OAM Transport", address);
    return std::nullopt;
  }
  const common::ReadResult r = paxu_.paxu_get("getRemoteCliState", [&] {
    return m->get_attribute("Device", "Remote CLI State", "Device", 0, px::PaxuStore::ram, &px::PaxuEnabledDisabledEnum);
  });
  if (!r.has_value() || r.value().is_null()) {
    ERROR("OLT {}  Unable to get Remote CLI State", address);
    return std::nullopt;
  }
  return r.value() == "Enabled";
}

// The caller chooses the store that is written through config. The current state is read from the
// ram store, whatever config says.
bool Olt::setRemoteCliState(bool state, px::PaxuStore config) {
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OLT OAM Transport", address);
    return false;
  }
  const char* name = state ? "Enabled" : "Disabled";
  const auto current = getRemoteCliState();
  // A state that cannot be read is not the same state: nothing is known.
  if (!current) return false;
  if (*current == state) {
    INFO("OLT {}  Skipping change of Remote CLI State ({}) - value is the same", address, name);
    return true;
  }
  const std::uint32_t code = *px::PaxuEnabledDisabled.find(name);
  const DeviceReply r = m->set_attribute("Device", "Remote CLI State", json(code), "Device", 0, config);
  if (!r.ok()) {
    ERROR("OLT {}  Failed to set Remote CLI State to {} - {}", address, name, settings_code_text(r.codes()));
    return false;
  }
  return true;
}

// Accepts the S-tag or C-tag TPID, or 0 for no tag. A non-zero TPID leaves the VLAN alone, while 0
// takes a second write for the VID and a way back if that one fails.
bool Olt::setMgmtTpid(int tpid) {
  constexpr int allowed[] = {static_cast<int>(px::STAG_TPID), static_cast<int>(px::CTAG_TPID), 0};
  if (tpid != allowed[0] && tpid != allowed[1] && tpid != allowed[2]) {
    ERROR("OLT {}  Illegal Mgmt TPID value : {:#x} - must be either {:#x}, {:#x} or {}", address, tpid, allowed[0],
          allowed[1], allowed[2]);
    return false;
  }
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OLT OAM Transport", address);
    return false;
  }
  // readMgmtTpid and not getMgmtTpid: the latter would answer the S-tag TPID after a failed read,
  // and a request for that value would then be skipped. The result is also what gets restored
  // below.
  const auto previous = readMgmtTpid(false);
  if (previous == tpid) {
    INFO("OLT {}  Skipping change of Mgmt TPID ({:#x}) - value is the same", address, tpid);
    return true;
  }
  const DeviceReply r = m->set_attribute("Device", "Management TPID", json(tpid), "Device", 0, px::PaxuStore::pers);
  if (!r.ok()) {
    ERROR("OLT {}  Failed to set Mgmt TPID to {:#x} - {}", address, tpid, settings_code_text(r.codes()));
    return false;
  }
  if (tpid != 0) {
    editOltInventory([&](OltInventory& i) { i.mgmtTpid = tpid; });
    return true;
  }
  // Without a tag there is no VLAN: the VID goes to 0 as well, and the two
  // stay consistent or the TPID goes back.
  const DeviceReply v = m->set_attribute("Device", "Management VID", json(0), "Device", 0, px::PaxuStore::pers);
  if (v.ok()) {
    // Both cached values change together, once both writes have been accepted.
    editOltInventory([&](OltInventory& i) {
      i.mgmtTpid = 0;
      i.mgmtVlan = 0;
    });
    return true;
  }
  ERROR("OLT {}  Failed to set Mgmt VLAN to {} - {}", address, 0, settings_code_text(v.codes()));
  // With no previous value there is nothing to restore. The cached TPID is cleared so that the
  // next read asks the OLT.
  if (!previous) {
    ERROR("OLT {}  Failed to set Mgmt TPID back - its previous value is not known", address);
    editOltInventory([&](OltInventory& i) { i.mgmtTpid.reset(); });
    return false;
  }
  // If this write succeeds, the cache needs no change, since it still holds the previous TPID.
  const DeviceReply back =
      m->set_attribute("Device", "Management TPID", json(*previous), "Device", 0, px::PaxuStore::pers);
  if (!back.ok()) {
    ERROR("OLT {}  Failed to set Mgmt TPID back to {:#x} - {}", address, *previous, settings_code_text(back.codes()));
    // What the OLT holds is not known now.
    editOltInventory([&](OltInventory& i) { i.mgmtTpid.reset(); });
  }
  return false;
}

bool Olt::setMgmtVlan(int vlan) {
  // A VID is never negative.
  if (vlan < 0 || vlan > kMaxMgmtVlan) {
    ERROR("OLT {}  Illegal Mgmt VLAN value : {} - valid VLAN range is ({} - {})", address, vlan, 0, kMaxMgmtVlan);
    return false;
  }
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OLT OAM Transport", address);
    return false;
  }
  // A TPID of 0 means untagged management traffic, or no transport, and then a VLAN cannot be set.
  // A failed read answers the S-tag TPID, so the change still goes ahead.
  const int tpid = getMgmtTpid();
  if (tpid == 0) {
    ERROR("Can't change Mgmt VLAN while Mgmt TPID is set to {}", tpid);
    return false;
  }
  // The plain read is used because getMgmtVlan answers 4090 after a failure, and a request for
  // 4090 would then be skipped.
  if (readMgmtVlan(false) == vlan) {
    INFO("OLT {}  Skipping change of Mgmt VLAN ({}) - value is the same", address, vlan);
    return true;
  }
  const DeviceReply r = m->set_attribute("Device", "Management VID", json(vlan), "Device", 0, px::PaxuStore::pers);
  if (!r.ok()) {
    ERROR("OLT {}  Failed to set Mgmt VLAN to {:#x} - {}", address, vlan, settings_code_text(r.codes()));
    return false;
  }
  editOltInventory([&](OltInventory& i) { i.mgmtVlan = vlan; });
  return true;
}

// --- hardware failure, laser shutdown, alerts ---

std::optional<json> Olt::readHardwareFailure() {
  auto m = getOamTransport();
  if (!m) return std::nullopt;
  const common::ReadResult r =
      paxu_.paxu_get("getHardwareFailure", [&] { return m->get_attribute("Device", "Hardware Failure", "Device"); });
  if (!r.has_value()) return std::nullopt;
  return r.value();
}

// nullopt means the OLT gave no record. A record without a current failure counts as not shut
// down.
std::optional<bool> Olt::isLaserShutdown() {
  const auto v = readHardwareFailure();
  if (!v) return std::nullopt;
  if (!v->is_object() || !v->contains("current") || (*v)["current"].is_null()) return false;
  const json& cur = (*v)["current"];
  if (settings_is_int(cur)) {
    const auto name = px::PaxuHwFailureEnum.find(cur.get<std::uint32_t>());
    // A code without a name is still a failure, so it counts as a shutdown.
    return !name || *name != "No Failure";
  }
  return cur != "No Failure";
}

// First brings the failure, given as code or name, to a table name, then maps that to a laser
// reason. "TEC Operation" gives "TEC Temp Out Of Range", or 7 when raw is set.
json Olt::hWFailureToLaserShutdownCode(const json& failure, bool raw) {
  std::optional<std::string_view> name;
  if (settings_is_int(failure)) {
    name = px::PaxuHwFailureEnum.find(failure.get<std::uint32_t>());
  } else if (failure.is_string() && px::PaxuHwFailure.contains(failure.get<std::string>())) {
    // Going from name to code and back to name makes the view point into the table and not into
    // the temporary string, which is gone after this statement.
    name = px::PaxuHwFailureEnum.find(*px::PaxuHwFailure.find(failure.get<std::string>()));
  }
  // Stays in place for a failure that is missing, unknown or not in kHwToLaser.
  std::string_view reason = "No Previous Shutdown";
  if (name)
    for (const auto& e : kHwToLaser)
      if (e.failure == *name) reason = e.reason;
  // With no failure to blame, a PON port in state 0 explains the dark laser. A real failure reason
  // is never replaced by this one.
  if (reason == "No Previous Shutdown")
    if (auto pon = ponPort(); pon && pon->getState() == 0) reason = "Admin Disabled";
  if (raw) return *LaserShutReasonCodes.find(reason);
  return std::string(reason);
}

// null means there was no reading or no current failure field. Otherwise it is a number when raw
// is set, and a text when not.
json Olt::lastShutReason(bool raw) {
  const auto v = readHardwareFailure();
  if (!v || !v->is_object() || !v->contains("current")) return nullptr;
  return hWFailureToLaserShutdownCode((*v)["current"], raw);
}

std::optional<json> Olt::getHardwareFailure(bool raw) {
  auto v = readHardwareFailure();
  if (!v) return std::nullopt;
  json rec = *v;
  if (!rec.is_object() || rec.empty()) return rec;
  if (!raw) {
    // A current code without a name keeps its number, so the failure does not disappear from the
    // record.
    if (auto c = rec.find("current"); c != rec.end() && settings_is_int(*c))
      if (auto name = px::PaxuHwFailureEnum.find(c->get<std::uint32_t>())) *c = std::string(*name);
    if (auto p = rec.find("previous"); p != rec.end() && p->is_array()) {
      // Only codes that have a name go into the new array, so it can be shorter than the one the
      // OLT sent.
      json names = json::array();
      for (const auto& code : *p)
        if (settings_is_int(code))
          if (auto name = px::PaxuHwFailureEnum.find(code.get<std::uint32_t>())) names.push_back(std::string(*name));
      *p = std::move(names);
    }
  }
  // previous_details is removed in raw mode as well, current_details only when it is null.
  rec.erase("previous_details");
  if (auto d = rec.find("current_details"); d != rec.end() && d->is_null()) rec.erase(d);
  return rec;
}

json Olt::getAlertData() {
  // The result has these four keys in each case, so a caller need not test for them; a failed read
  // looks the same as no alerts.
  json out{{"AlarmFlags", 0}, {"AlarmStrings", json::array()}, {"WarningFlags", 0}, {"WarningStrings", json::array()}};
  auto m = getOamTransport();
  if (!m) return out;
  const common::ReadResult r = paxu_.paxu_get(
      "getAlertData", [&] { return m->get_attribute("Environment and Sensors", "Alert Flags", "Device"); });
  if (!r.has_value() || !r.value().is_object()) return out;
  const auto strings = [](std::uint64_t flags) {
    json names = json::array();
    // Flags of 13 have bits 0, 2 and 3 set: bits 2 and 3 are named, while bit 0 shows only in the
    // number. The loop ends with the name list, so higher bits have no text either.
    for (std::size_t bit = kFirstAlertBit; bit < AlertFlagStringList.size(); ++bit)
      if (flags & (std::uint64_t{1} << bit)) names.push_back(std::string(AlertFlagStringList[bit]));
    return names;
  };
  const json& rec = r.value();
  const auto flags = [&](const char* key) {
    auto it = rec.find(key);
    // A missing or non-integer field counts as no flags set.
    return it != rec.end() && settings_is_int(*it) ? it->get<std::uint64_t>() : std::uint64_t{0};
  };
  const std::uint64_t alarms = flags("Alarm Flags"), warnings = flags("Warning Flags");
  out["AlarmFlags"] = alarms;
  out["AlarmStrings"] = strings(alarms);
  out["WarningFlags"] = warnings;
  out["WarningStrings"] = strings(warnings);
  return out;
}

// --- PON port delegations ---

std::shared_ptr<OltPonPort> Olt::ponPortOrLog() const {
  auto pon = ponPort();
  if (!pon) ERROR("OLT {}  PON Port has not been instantiated", address);
  return pon;
}

std::optional<bool> Olt::getDsFec(bool forceUpdate) {
  auto pon = ponPortOrLog();
  if (!pon) return std::nullopt;
  return pon->getDsFec(forceUpdate);
}

bool Olt::setDsFec(const json& dsFec) {
  auto pon = ponPortOrLog();
  return pon && pon->setDsFec(dsFec);
}

std::optional<std::vector<BurstOverheadProfile>> Olt::getBurstOverheadProfiles() {
  auto pon = ponPortOrLog();
  if (!pon) return std::nullopt;
  return pon->getBurstOverheadProfiles();
}

bool Olt::setBurstOverheadProfiles(const std::vector<BurstOverheadProfile>& profiles) {
  auto pon = ponPortOrLog();
  return pon && pon->setBurstOverheadProfiles(profiles);
}

std::optional<std::string> Olt::getGponEncryptionMode() {
  // Uses ponPort() directly, so a missing port gives nullopt here without an error in the log.
  auto pon = ponPort();
  if (!pon) return std::nullopt;
  return pon->getGponEncryptionMode();
}

json Olt::getDegradedOnuThresholdValues() {
  WARNING("The getDegradedOnuThresholdValues() method on the Olt has been deprecated and will be removed in the "
          "next release. Use the same method on OltPonPort instead");
  auto pon = ponPortOrLog();
  // A missing port is answered with false, not null.
  if (!pon) return false;
  return pon->getDegradedOnuThresholdValues();
}

bool Olt::setDegradedOnuErrorRatio(int ratio) {
  WARNING("The setDegradedOnuErrorRatio() method on the Olt has been deprecated and will be removed in the next "
          "release. Use the same method on OltPonPort instead");
  auto pon = ponPortOrLog();
  return pon && pon->setDegradedOnuErrorRatio(ratio);
}

bool Olt::setDegradedOnuMinSamples(int samples) {
  WARNING("The setDegradedOnuMinSamples() method on the Olt has been deprecated and will be removed in the next "
          "release. Use the same method on OltPonPort instead");
  auto pon = ponPortOrLog();
  return pon && pon->setDegradedOnuMinSamples(samples);
}

// --- cascading ---

std::shared_ptr<OltCascading> Olt::getCascading() {
  if (!chkFwVersion("R3.0.0")) return nullptr;
  if (!my_lock_.tryLock()) return nullptr;
  std::shared_ptr<OltCascading> c = cascading_;
  my_lock_.unlock();
  if (c) return c;
  // Built outside the lock: construction reads the OLT.
  auto made = std::make_shared<OltCascading>(*this);
  if (!my_lock_.tryLock()) return nullptr;
  // Two threads may both have built an object while the lock was free. The first one stored is
  // kept, and the other thread returns that one.
  if (!cascading_) cascading_ = made;
  c = cascading_;
  my_lock_.unlock();
  // Only the thread whose object was stored goes on to read the attributes.
  if (c != made) return c;
  if (!c->initAttributes()) {
    ERROR("OLT {}  Unable to gather all required Cascading attributes", address);
    // Not kept: a later call would hand out an object whose values were
    // never read. The next call tries again.
    if (my_lock_.tryLock()) {
      // The lock was free during the read, so reset() or another thread may have changed the
      // pointer. It is cleared only if it still refers to this object.
      if (cascading_ == made) cascading_.reset();
      my_lock_.unlock();
    }
    return nullptr;
  }
  return c;
}

// --- hardware access ---

std::vector<std::uint32_t> Olt::readReg(std::uint32_t addr, std::uint32_t num) {
  auto m = getOamTransport();
  // Without a transport the result is an empty vector. The other raw read methods below do the
  // same, and the write methods return false.
  return m ? m->send_reg_read_req(addr, num) : std::vector<std::uint32_t>{};
}

bool Olt::writeReg(std::uint32_t addr, std::uint32_t val) {
  auto m = getOamTransport();
  return m && m->send_reg_write_req(addr, val);
}

std::vector<std::uint32_t> Olt::readMem(std::uint32_t addr, std::uint32_t num) {
  auto m = getOamTransport();
  // The memory calls go out as SerDes requests, unlike readReg and writeReg, which use register
  // requests.
  return m ? m->send_serdes_read_req(addr, num) : std::vector<std::uint32_t>{};
}

bool Olt::writeMem(std::uint32_t addr, std::uint32_t val) {
  auto m = getOamTransport();
  return m && m->send_serdes_write_req(addr, val);
}

// Here the caller gives the control register, select value and width as numbers; readDpramSelect
// takes the DPRAM and the select by name instead.
std::vector<std::vector<std::uint32_t>> Olt::readDpram(std::uint32_t ctrl_reg, std::uint32_t slct, std::uint32_t addr,
                                                       std::uint32_t width, std::uint32_t num) {
  auto m = getOamTransport();
  return m ? m->send_dpram_read_req(ctrl_reg, slct, addr, width, num) : std::vector<std::vector<std::uint32_t>>{};
}

std::vector<std::vector<std::uint32_t>> Olt::readDpramSelect(std::string_view dpram, std::string_view slct,
                                                             std::uint32_t addr, std::uint32_t num) {
  auto m = getOamTransport();
  return m ? m->dpram_read_req(dpram, slct, addr, num) : std::vector<std::vector<std::uint32_t>>{};
}

bool Olt::writeDpram(std::uint32_t ctrl_reg, std::uint32_t slct, std::uint32_t addr,
                     const std::vector<std::uint32_t>& values) {
  auto m = getOamTransport();
  return m && m->send_dpram_write_req(ctrl_reg, slct, addr, values);
}

// --- debug information ---

std::optional<json> Olt::runDebugCommands(px::Wuro_Paxu_Messages& m, const std::vector<std::string>& cmds) {
  // The commands reach the OLT's own command line: only as data on the
  // PAXU data stream, only when the application allowed that, and only as
  // plain, bounded lines.
  if (!options->allowDataStream) {
    ERROR("OLT {}  Debug commands not run - the data stream is not allowed (allowDataStream)", address);
    return std::nullopt;
  }
  // Too many commands refuse the whole batch, whereas a single bad command below is left out and
  // the rest still run.
  if (cmds.size() > kMaxDebugCommands) {
    ERROR("OLT {}  Debug commands not run - {} given, at most {} allowed", address, cmds.size(), kMaxDebugCommands);
    return std::nullopt;
  }
  std::vector<std::string> accepted;
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    const std::string& cmd = cmds[i];
    bool control = false;
    // unsigned char matters: with a signed char, bytes from 0x80 up would be negative and count as
    // control characters.
    for (unsigned char ch : cmd) control = control || ch < 0x20 || ch == 0x7F;
    if (cmd.empty() || control || cmd.size() > kMaxDebugCommandLength) {
      // A refused command is logged by its position only, so its control characters do not reach
      // the log.
      ERROR("OLT {}  Refusing debug command {} of {} - it must be one line of 1 to {} printable characters", address,
            i + 1, cmds.size(), kMaxDebugCommandLength);
      continue;
    }
    INFO("OLT {}  Running debug command {} of {}: {}", address, i + 1, cmds.size(), cmd);
    accepted.push_back(cmd);
  }
  if (accepted.empty()) return std::nullopt;
  px::DbgCmdsOptions o;
  // The command run uses the OLT's clock, the same one that times the rest of its waits.
  o.clock = clock_;
  const px::DbgCmdsResult r =
      px::exec_dbg_cmds(mgmt_interface, address, options->verbose ? 1 : 0, &m, accepted, false, o);
  if (!r.ok) ERROR("OLT {}  Debug commands incomplete - {}", address, r.error);
  // The outputs gathered so far are returned even when the run did not complete.
  return r.outputs;
}

json Olt::getOltDebugInformation(bool useStringForKeys, bool dump, const std::vector<std::string>& debug_commands,
                                 bool cmds_only) {
  // Instance keys are text in a JSON table already.
  (void)useStringForKeys;
  json info = json::object();
  auto m = getOamTransport();
  if (!m) return info;
  // cmds_only leaves out the bulk read. If that read fails, the commands are still run and the
  // result holds just their output.
  if (!cmds_only) {
    json bulk = m->bulkInfoGet();
    if (!bulk.is_object() || bulk.empty())
      ERROR("OLT {}  Unable to retrieve debugging information", address);
    else
      info = std::move(bulk);
  }
  // The key is added only when runDebugCommands returned something; with the data stream not
  // allowed, it is missing.
  if (!debug_commands.empty())
    if (auto out = runDebugCommands(*m, debug_commands)) info["Debug Commands"] = std::move(*out);
  if (dump && !info.empty()) INFO("OLT {} \n{}", address, info.dump(4));
  return info;
}

}  // namespace wuro
