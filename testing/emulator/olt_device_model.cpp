/*
 * Fills an emulated OLT's attribute stores with device-wide readings and decides which management,
 * logging and aging Sets it accepts. The constructor preloads values according to the firmware
 * release and hooks four attributes; the setters encode a reading by hand and write it straight
 * into the personality, where a later Get finds it. No reading is cached in the model, so the
 * getters decode what the store holds at that moment, including a value a host has written. The
 * hooks are plain functions that use no model state.
 */
#include "testing/emulator/olt_device_model.h"

#include "testing/emulator/paxu_ec_reader.h"

namespace testkit::emu {

namespace {

namespace dl = dev_leaf;
namespace dm_ot = paxu::obj;

PaxuAttrKey dm_dev(uint16_t leaf) { return PaxuAttrKey{dm_ot::kDevice, 0, paxu::kBranchDevice, leaf}; }
// Type and instance are parameters because receive power can sit on the PON port or on a numbered
// PON link, while the other sensors here use instance 0.
PaxuAttrKey dm_env(uint16_t type, uint32_t inst, uint16_t leaf) { return PaxuAttrKey{type, inst, dl::kBranchEnv, leaf}; }

// Accepts exactly one unsigned EC: an absent value, a first EC that does not read as unsigned, or
// bytes left after it give nullopt. The Set hooks answer that with bad parameters, and the getters
// hand it on to the test.
std::optional<uint64_t> dm_uint(const std::optional<Bytes>& v) {
  if (!v) return std::nullopt;
  paxu::EcReader r(*v);
  auto n = r.next_uint();
  if (!n || !r.finish()) return std::nullopt;
  return n;
}

// "nW100-{UI}, decidBm-{SI}"
Bytes dm_power_nw100(uint64_t nw100) { return paxu::ec::record({paxu::ec::ui(nw100)}); }
// assumption: an OLT reporting in 0.1 dBm sends "nW100" as an empty EC
// before it, as the record's fields pair up in order.
Bytes dm_power_decidbm(int64_t d) { return paxu::ec::record({paxu::ec::empty(), paxu::ec::si(d)}); }

// A list field of a record: a sequence of its items, or the empty EC.
Bytes dm_list(const std::vector<Bytes>& items) { return items.empty() ? paxu::ec::empty() : paxu::ec::sequence(items); }

// assumption: the OLT checks what it is given as a real one does: the
// management TPID is one of 0, 0x8100 and 0x88A8, the VID at most 4094.
uint8_t dm_tpid_set(PaxuHookStores&, PaxuSetCall& c) {
  auto v = dm_uint(c.value);
  if (!v || (*v != 0 && *v != 0x8100 && *v != 0x88A8)) return paxu::rc::kBadParameters;
  return paxu::rc::kNoError;
}

uint8_t dm_vid_set(PaxuHookStores&, PaxuSetCall& c) {
  auto v = dm_uint(c.value);
  // 0 and 4094 pass; 4095, which IEEE 802.1Q reserves, is refused.
  if (!v || *v > 4094) return paxu::rc::kBadParameters;
  return paxu::rc::kNoError;
}

// ---- configuration sequence ----

PaxuAttrKey dm_log_events() { return PaxuAttrKey{dm_ot::kDevice, 0, paxu::kBranchLogging, dl::kLogEventsState}; }

// reading: the Enabled/Disabled enumeration codes the switch as 1/2, as it
// does the MAC move state.
uint8_t dm_log_events_set(PaxuHookStores&, PaxuSetCall& c) {
  auto v = dm_uint(c.value);
  // The test of v comes first, so *v is not read when the value is missing; 3 is refused.
  return v && (*v == 1 || *v == 2) ? paxu::rc::kNoError : paxu::rc::kBadParameters;
}

// reading: the OLT takes the age limits the controller documents, 60 to
// 3600 seconds.
uint8_t dm_aging_set(PaxuHookStores&, PaxuSetCall& c) {
  auto v = dm_uint(c.value);
  // Both ends count as valid: 60 and 3600 pass, 59 and 3601 do not.
  return v && *v >= 60 && *v <= 3600 ? paxu::rc::kNoError : paxu::rc::kBadParameters;
}

}  // namespace

// The release is copied once, so a firmware change made after construction does not alter which
// attributes were preloaded.
OltDeviceModel::OltDeviceModel(PaxuPersonality& p, DeviceModelOptions o)
    : p_(p), release_(p.running_firmware().release) {
  using paxu::ec::ui;
  // RAM and PERS start out equal, so a test can tell from a later difference which store a Set
  // reached.
  for (PaxuStore s : {PaxuStore::Ram, PaxuStore::Pers}) {
    p_.set(s, dm_dev(dl::kMgmtTpid), ui(o.mgmt_tpid));
    p_.set(s, dm_dev(dl::kMgmtVid), ui(o.mgmt_vid));
  }
  // 10000 units of 100 nW are 1 mW, or 0 dBm. Only the PON port gets a value here; a PON link has
  // no receive power from this model until a test names it.
  set_receive_power_nw100(10000);
  set_transmit_power_nw100(10000);
  set_hardware_failure(1);  // "No Failure"
  set_warranty_seal(1);     // "Valid"
  set_alert_flags(0, 0);
  p_.set(dm_env(dm_ot::kDevice, 0, dl::kVcc), ui(3300));
  p_.set(dm_env(dm_ot::kDevice, 0, dl::kTransmitBias), ui(12000));
  p_.set(dm_env(dm_ot::kDevice, 0, dl::kTecCurrent), paxu::ec::si(-150));
  p_.set(dm_env(dm_ot::kDevice, 0, dl::kAsicTemp), paxu::ec::si(61));
  p_.set(dm_env(dm_ot::kDevice, 0, dl::kTransceiverTemp), paxu::ec::si(42));
  p_.set(dm_env(dm_ot::kDevice, 0, dl::kLaserTemp), paxu::ec::si(38));
  // The release checks add up: R1.3.0 gets the boot log and the MAC move state, R3.0.0 also the
  // timing states, and R4.1.0 also campus mode.
  if (release_at_least(release_, "R3.0.0")) set_timing(TimingState::Disabled, TimingState::Disabled);
  if (release_at_least(release_, "R1.3.0")) {
    set_failed_boot_log("");
    p_.set(PaxuAttrKey{dm_ot::kDevice, 0, dl::kBranchL2, dl::kMacMoveState}, ui(2));
  }
  if (release_at_least(release_, "R4.1.0")) {
    p_.set(PaxuAttrKey{dm_ot::kDevice, 0, dl::kBranchL2, dl::kCampusMode}, ui(2));
    // Campus mode is written to PERS as well, unlike the MAC move state above.
    p_.set(PaxuStore::Pers, PaxuAttrKey{dm_ot::kDevice, 0, dl::kBranchL2, dl::kCampusMode}, ui(2));
  }
  p_.on_set(dm_ot::kDevice, paxu::kBranchDevice, dl::kMgmtTpid, dm_tpid_set);
  p_.on_set(dm_ot::kDevice, paxu::kBranchDevice, dl::kMgmtVid, dm_vid_set);
  // ---- configuration sequence ----
  p_.set(dm_log_events(), ui(2));
  p_.on_set(dm_ot::kDevice, paxu::kBranchLogging, dl::kLogEventsState, dm_log_events_set);
  p_.on_set(dm_ot::kDevice, dl::kBranchL2, dl::kAgingLimit, dm_aging_set);
}

// Passing nullptr takes a hook off. The preloaded values and any attribute fault a test has set
// are left in the personality.
OltDeviceModel::~OltDeviceModel() {
  p_.on_set(dm_ot::kDevice, paxu::kBranchDevice, dl::kMgmtTpid, nullptr);
  p_.on_set(dm_ot::kDevice, paxu::kBranchDevice, dl::kMgmtVid, nullptr);
  p_.on_set(dm_ot::kDevice, paxu::kBranchLogging, dl::kLogEventsState, nullptr);
  p_.on_set(dm_ot::kDevice, dl::kBranchL2, dl::kAgingLimit, nullptr);
}

// Both power forms write the same key, so the form set last replaces the other. With a link given,
// the PON port's own reading stays as it was.
void OltDeviceModel::set_receive_power_nw100(uint64_t nw100, std::optional<uint32_t> link) {
  p_.set(link ? dm_env(dm_ot::kPonLink, *link, dl::kReceivePower) : dm_env(dm_ot::kPonPort, 0, dl::kReceivePower),
         dm_power_nw100(nw100));
}

// -12.3 dBm is passed as -123 and goes out as 80 01 85: the empty first field, then one byte in
// two's complement (256 - 123 = 0x85).
void OltDeviceModel::set_receive_power_decidbm(int64_t decidbm, std::optional<uint32_t> link) {
  p_.set(link ? dm_env(dm_ot::kPonLink, *link, dl::kReceivePower) : dm_env(dm_ot::kPonPort, 0, dl::kReceivePower),
         dm_power_decidbm(decidbm));
}

void OltDeviceModel::set_transmit_power_nw100(uint64_t nw100) {
  p_.set(dm_env(dm_ot::kPonPort, 0, dl::kTransmitPower), dm_power_nw100(nw100));
}

void OltDeviceModel::set_transmit_power_decidbm(int64_t decidbm) {
  p_.set(dm_env(dm_ot::kPonPort, 0, dl::kTransmitPower), dm_power_decidbm(decidbm));
}

// The fields have no tags, so their order gives them their meaning and an empty list must still
// take its place as an empty EC. The two lists are encoded independently and their lengths are not
// compared.
void OltDeviceModel::set_hardware_failure(uint64_t current, const std::vector<uint64_t>& previous,
                                          const std::string& current_details,
                                          const std::vector<std::string>& previous_details) {
  // "current-{EN},previous-{-{EN}+},current_details-{CA},previous_details-{-{CA}+}"
  std::vector<Bytes> prev, prev_details;
  for (uint64_t c : previous) prev.push_back(paxu::ec::ui(c));
  for (const auto& d : previous_details) prev_details.push_back(paxu::ec::text(d));
  p_.set(dm_dev(dl::kHardwareFailure), paxu::ec::record({paxu::ec::ui(current), dm_list(prev),
                                                         paxu::ec::text(current_details), dm_list(prev_details)}));
}

void OltDeviceModel::set_warranty_seal(uint64_t status, const std::string& details, uint64_t power_up_cnt,
                                       uint64_t uptime, uint64_t soft_reset_cnt) {
  using paxu::ec::ui;
  // "status-{EN},details-{CA},power_up_cnt-{UI},uptime-{UI},soft_reset_cnt-{UI}"
  p_.set(dm_dev(dl::kWarrantySeal),
         paxu::ec::record({ui(status), paxu::ec::text(details), ui(power_up_cnt), ui(uptime), ui(soft_reset_cnt)}));
}

void OltDeviceModel::set_alert_flags(uint64_t alarms, uint64_t warnings) {
  p_.set(dm_env(dm_ot::kDevice, 0, dl::kAlertFlags), paxu::ec::record({paxu::ec::ui(alarms), paxu::ec::ui(warnings)}));
}

// Admin and oper state are separate attributes and may differ. The release is not checked here, so
// a test can give timing states to an older release too.
void OltDeviceModel::set_timing(TimingState admin, TimingState oper) {
  p_.set(PaxuAttrKey{dm_ot::kDevice, 0, dl::kBranchTiming, dl::kTimingAdmin}, paxu::ec::ui(static_cast<uint8_t>(admin)));
  p_.set(PaxuAttrKey{dm_ot::kDevice, 0, dl::kBranchTiming, dl::kTimingOper}, paxu::ec::ui(static_cast<uint8_t>(oper)));
}

// Written to SAVE alone, which is why an ordinary Get of this leaf finds nothing in RAM.
void OltDeviceModel::set_failed_boot_log(const std::string& text) {
  p_.set(PaxuStore::Save, dm_dev(dl::kFailedBootLog), paxu::ec::text(text));
}

// An empty string means a log is present but empty; nullopt means that there is no log or that it
// does not decode as a single text.
std::optional<std::string> OltDeviceModel::failed_boot_log() const {
  auto v = p_.get(PaxuStore::Save, dm_dev(dl::kFailedBootLog));
  if (!v) return std::nullopt;
  if (v->empty()) return std::string();  // an empty VC
  paxu::EcReader r(*v);
  auto t = r.next_text();
  if (!t || !r.finish()) return std::nullopt;
  return t;
}

// The two flags pick Gets and leave Sets alone, and -1 keeps the fault until it is cleared. The
// stored text is not touched.
void OltDeviceModel::set_failed_boot_log_unsupported(bool on) {
  if (on)
    p_.set_attr_fault(dm_dev(dl::kFailedBootLog), PaxuAttrFault{paxu::rc::kUnsupported, true, false, -1, ""});
  else
    p_.clear_attr_fault(dm_dev(dl::kFailedBootLog));
}

// The flags are the reverse of the boot log's: Sets fail and Gets work. This is separate from
// dm_vid_set, so even a valid VID is refused.
void OltDeviceModel::refuse_vid_write(uint8_t code, int times) {
  p_.set_attr_fault(dm_dev(dl::kMgmtVid), PaxuAttrFault{code, false, true, times, ""});
}

void OltDeviceModel::clear_vid_refusal() { p_.clear_attr_fault(dm_dev(dl::kMgmtVid)); }

std::optional<uint64_t> OltDeviceModel::mgmt_tpid(PaxuStore s) const { return dm_uint(p_.get(s, dm_dev(dl::kMgmtTpid))); }

std::optional<uint64_t> OltDeviceModel::mgmt_vid(PaxuStore s) const { return dm_uint(p_.get(s, dm_dev(dl::kMgmtVid))); }

std::optional<bool> OltDeviceModel::log_events_enabled() const {
  auto v = dm_uint(p_.get(dm_log_events()));
  if (!v) return std::nullopt;
  // Any readable number other than 1 counts as off; only a missing or undecodable value gives
  // nullopt.
  return *v == 1;
}

}  // namespace testkit::emu
