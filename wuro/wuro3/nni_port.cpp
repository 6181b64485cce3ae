/*
 * Manages the settings, LLDP information, Ethernet channels and counters of an OLT's network-side
 * port. Operations that need the device lock a weak reference to the OLT, take its OAM transport
 * and address object "ETH Port" 0. Getters mostly answer from a cached optional until a forced
 * update, and a failed read leaves the old cache in place. Setters compare the request with that
 * cache, write only a difference and store the new value after the write succeeds, apart from a
 * VID held back while no TPID is set. Counter reads either pass the port's figures through or add
 * them to an accumulator kept in the port.
 */
#include "wuro/wuro3/nni_port.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "wuro/lib/lldp.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/table_instances.h"
#include "wuro/wuro3/port_attribute.h"

namespace wuro {

using json = nlohmann::ordered_json;
namespace px = paxu;

namespace {

constexpr const char* kNniObject = "ETH Port";
// Gates only the link-MAC capture VLAN. The speed getters test the same release through their own
// literals, so a change here does not move them.
constexpr const char* kNniCaptureGate = "R4.0.0";
constexpr const char* kNniToggleName = "SFP RX LOS Toggle";

std::string nni_en_text(bool b) { return b ? "Enabled" : "Disabled"; }

// nlohmann::json keeps signed and unsigned integers as separate kinds, so a non-negative number
// stored as signed needs the second test. Negative numbers, floats, strings and null give nullopt.
std::optional<std::uint64_t> nni_unsigned(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The bound is the largest 32-bit signed value, checked before the cast so that a larger number
// becomes nullopt instead of wrapping to a negative one.
std::optional<int> nni_int(const json& v) {
  auto n = nni_unsigned(v);
  if (!n || *n > 0x7FFFFFFF) return std::nullopt;
  return static_cast<int>(*n);
}

std::string nni_hex_tpid(int tpid) { return fmt::format("0x{:04X}", tpid); }

// The bytes of an LLDP entry's value: the codec gives octets as Latin-1 text.
std::optional<Bytes> nni_value_bytes(const json& v) {
  // Binary values are taken byte for byte. Text is converted back from UTF-8 to Latin-1, so a
  // character such as U+00E9, two bytes in the JSON string, becomes the single octet 0xE9 again.
  if (v.is_binary()) return Bytes(v.get_binary().begin(), v.get_binary().end());
  if (v.is_string()) return utf8_to_latin1(v.get_ref<const std::string&>());
  return std::nullopt;
}

// Anything under the key that is not yet an array is replaced by an empty one first, so push_back
// always has an array to work on.
void nni_append(json& out, const std::string& key, json value) {
  auto it = out.find(key);
  if (it == out.end() || !it->is_array()) out[key] = json::array();
  out[key].push_back(std::move(value));
}

// Decodes one host switch entry into `out`; false when the entry is not a
// well-formed TLV (nothing is added then).
bool nni_decode_tlv(unsigned type, std::size_t len, Bytes value, json& out) {
  // TLV types have 7 bits; a length other than the bytes given is a cut
  // or padded entry whose fields would be read out of place.
  if (type > 127 || len != value.size()) return false;
  // The size test above must come first, because this line moves the bytes out of `value`.
  const LldpTlv tlv(type, len, std::move(value));
  json v = tlv.value();
  if (v.is_null() || (v.is_object() && v.empty())) return false;
  // Decoded extras wait here until every check has passed. The early returns below then leave
  // `out` untouched, which is what lets the caller treat false as "nothing added".
  json extra = json::object();
  if (type == lldp_type::ORG_SPECIFIC) {
    const std::string oui = v.value("oui", std::string());
    const auto subtype = nni_unsigned(v.value("subtype", json()));
    const Bytes& raw = tlv.raw();
    // Skips the three OUI bytes and the subtype byte, so `data` starts at the organisation's own
    // fields.
    const ByteView data = ByteView(raw).subspan(4);
    // `subtype` is an optional, and an empty one compares unequal to any number, so a TLV without
    // a usable subtype matches neither branch and is stored with its general value only.
    if (oui == IEEE_8023_OUI && subtype == Lldp8023OrgSpecificSubtype.at("Maximum Frame Size")) {
      if (data.size() < 2) return false;
      // Big-endian 16-bit value: bytes 0x05 0xF2 give 5 * 256 + 242 = 1522.
      extra["Maximum Frame Size"] = (static_cast<unsigned>(data[0]) << 8) | data[1];
    } else if (oui == IEEE_8021_OUI && subtype == Lldp8021OrgSpecificSubtype.at("VLAN Name")) {
      if (data.size() < 3) return false;
      // The name is as long as its length byte says, and never longer than
      // what the TLV holds.
      const std::size_t name_len = std::min<std::size_t>(data[2], data.size() - 3);
      // The layout is two bytes of VID, one length byte, then the name. For 00 64 04 followed by
      // "Mgmt", the VID is 100 and the name is the four bytes from offset 3. With a length byte of
      // 9 and the same four bytes, min(9, 7 - 3) still takes four.
      extra["VLAN Name"] = json{{"VID", (static_cast<unsigned>(data[0]) << 8) | data[1]},
                                {"Name", latin1_to_utf8(data.subspan(3, name_len))}};
    }
  }
  // A type without a known name is filed under its number as text, so it still reaches the caller.
  const std::string name = tlv.name().empty() ? std::to_string(type) : tlv.name();
  // A TLV allowed once is stored as a plain value, and a repeated one overwrites the earlier. The
  // others are collected in an array even when only one arrives, so the shape under a name does
  // not depend on how many the switch sent.
  if (tlv.max_instances() == std::optional<std::size_t>(1))
    out[name] = std::move(v);
  else
    nni_append(out, name, std::move(v));
  // The extras get keys of their own beside the general TLV entry. The frame size is a single
  // value where the last one wins, while VLAN names gather in a list.
  if (extra.contains("Maximum Frame Size")) out["Maximum Frame Size"] = extra["Maximum Frame Size"];
  if (extra.contains("VLAN Name")) nni_append(out, "VLAN Names", extra["VLAN Name"]);
  return true;
}

// The transport statistics: counts grow until a clearing read; the times
// are the transport's own averages and extremes.
bool nni_is_paxu_count(const std::string& n) {
  return n == "PAXU Requests" || n == "PAXU Responses" || n == "PAXU Timeouts";
}
// Picks the six time values: names with the "PAXU " prefix that are not among the three counts.
// getAllCounters reports these as they stand, since adding averages or extremes over several reads
// would mean nothing.
bool nni_is_paxu_gauge(const std::string& n) { return n.rfind("PAXU ", 0) == 0 && !nni_is_paxu_count(n); }

const std::vector<std::string>& nni_size_counters() {
  // Takes indexes 2 to 15 of the full list, the fourteen frame-size counters from "TX Frames 64"
  // to "TX Frames 1519-Plus". The two Green names before them are left out. Inserting or moving a
  // name within the first sixteen entries of initNniPortCtrs shifts this slice.
  static const std::vector<std::string> names(initNniPortCtrs().begin() + 2, initNniPortCtrs().begin() + 16);
  return names;
}

}  // namespace

// The order matters beyond display: nni_size_counters slices the list by position and
// getAllCounters splits it in the middle. The static vector is built on the first call and lives
// to the end of the program, so references and iterators into it stay valid.
const std::vector<std::string>& initNniPortCtrs() {
  static const std::vector<std::string> names{
      "TX Frames Green", "RX Frames Green", "TX Frames 64", "RX Frames 64", "TX Frames 65-127", "RX Frames 65-127",
      "TX Frames 128-255", "RX Frames 128-255", "TX Frames 256-511", "RX Frames 256-511", "TX Frames 512-1023",
      "RX Frames 512-1023", "TX Frames 1024-1518", "RX Frames 1024-1518", "RX Frames 1519-Plus",
      "TX Frames 1519-Plus", "TX Unicast Octets", "TX Multicast Octets", "TX Broadcast Octets",
      "TX Non-Control Octets", "TX OAM Octets", "TX Frames Unicast", "TX Frames Multicast", "TX Frames Broadcast",
      "RX Frames Unicast", "RX Frames Multicast", "RX Frames Broadcast", "TX Cascading Packets", "TX OAM",
      "TX Cascading Bytes", "RX Unicast Octets", "RX Broadcast Octets", "RX Multicast Octets", "RX Overflow Octets",
      "RX OAM Octets", "RX Mine Cascading Bytes", "RX Other Cascading Bytes", "RX Filtered Frames",
      "RX MAC Control Frames", "RX OAM", "RX Mine Cascading Packets", "RX Other Cascading Packets",
      "RX Overflow Drops", "RX Too Short Drops", "RX Too Long Drops", "RX CRC32 Drops", "PAXU Requests",
      "PAXU Responses", "PAXU Resp Time Avg", "PAXU Resp Time Max", "PAXU Resp Time Min", "PAXU Time to Send Avg",
      "PAXU Time to Send Max", "PAXU Time to Send Min", "PAXU Timeouts", "TX Encrypted Frames",
      "RX Encrypted Frames", "TX Plain Frames", "RX Plain Frames", "RX Encrypted Octets", "RX Plain Octets",
      "RX Security Drops", "RX Security Drop Octets", "RX Security Miss Octets", "TX MKA Frames", "RX MKA Frames",
      "RX MKA Parse Failures", "RX MKA Underruns", "RX MKA CKN Mismatches",
  };
  return names;
}

NniPort::NniPort(Olt& olt, int number)
    : number_(number),
      olt_address_(olt.address),
      log_ctxt_(fmt::format("OLT {} NNI Port ", olt.address)),
      olt_(olt.weak_from_this()),
      ctrs_(initNniPortCtrs()) {}

NniPort::~NniPort() = default;

// Also false when the OLT object is gone, so the gated getters then answer as they would for an
// older release.
bool NniPort::fw(const char* release) const {
  auto o = olt_.lock();
  return o && o->chkFwVersion(release);
}

bool NniPort::is_gpon() const {
  auto o = olt_.lock();
  return o && o->getPonMode() == PonMode::GPON;
}

// The result keeps three cases apart that callers rely on: a value, an empty answer, and no
// answer. A missing OLT or transport is reported as no answer. `get` captures locals by reference,
// which works because it is only called before this method returns.
common::ReadResult NniPort::read(const char* branch, const char* leaf, const CodeToName* e, bool retry) const {
  auto o = olt_.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return common::ReadResult::no_answer();
  }
  auto get = [&] { return m->get_attribute(branch, leaf, kNniObject, 0, px::PaxuStore::ram, e); };
  if (!retry) return get().value();
  return o->paxu().paxu_get(leaf, get);
}

// Sends a single Set without the paxu_get style of retry. A failure that carries no codes returns
// false without a log line here. Callers update their cache only on true.
bool NniPort::write_once(const char* branch, const char* leaf, const json& value, px::PaxuStore config,
                         const std::string& failed_what) {
  auto o = olt_.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return false;
  }
  const DeviceReply r = m->set_attribute(branch, leaf, value, kNniObject, 0, config, PortAttribute::kSetTimeout);
  if (r.ok()) return true;
  if (!r.codes().empty())
    ERROR("{} Failed to set {} - {}", log_ctxt_, failed_what, first_code_name(r));
  return false;
}

// --- initialisation, information, channels ---

bool NniPort::initAttributes() {
  // A missing answer and an MTU of zero both end the initialisation. The read is forced, so a
  // cached value cannot hide an OLT that no longer answers.
  if (getMtu(true).value_or(0) == 0) return false;
  if (fw("R2.1.0")) updateEthChanList();
  return true;
}

json NniPort::getInfo() const {
  // The MTU comes from the cache alone and is null until getMtu has succeeded. dumpText prints
  // that null as "None".
  return json{{"Number", number_}, {"OLT", olt_address_}, {"MTU", mtu_ ? json(*mtu_) : json()}};
}

std::string NniPort::dumpText() const {
  std::string out;
  const json info = getInfo();
  for (const auto& [k, v] : info.items())
    out += fmt::format("{:<26}: {}\n", k, v.is_null() ? std::string("None") : v.is_string() ? v.get<std::string>() : v.dump());
  return out + "\n";
}

void NniPort::dump() const { std::fputs(dumpText().c_str(), stdout); }

void NniPort::updateEthChanList() {
  auto o = olt_.lock();
  if (!o || !o->getOamTransport()) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return;
  }
  const auto ids = table_instances(read(kNniObject, "ETH Chan Table", nullptr));
  // Without a readable table the previous channel list stays in use.
  if (!ids) return;
  std::vector<std::shared_ptr<EthChan>> list;
  for (std::uint32_t id : *ids) {
    auto chan = std::make_shared<EthChan>(*o, id);
    if (!chan->initAttributes()) {
      ERROR("{} Unable to gather all required attributes for ETH Channel {}", log_ctxt_, id);
      continue;
    }
    list.push_back(std::move(chan));
  }
  // The list is swapped in only once complete. Channels a caller already holds live on through
  // their shared_ptr, but they are no longer the objects in this list.
  ethChanList_ = std::move(list);
}

// --- MTU ---

std::optional<int> NniPort::getMtu(bool forceUpdate) {
  // A failed read further down returns nullopt yet keeps the cached MTU, so a later unforced call
  // can still return the earlier value.
  if (mtu_ && !forceUpdate) return mtu_;
  const common::ReadResult r = read(kNniObject, "MTU", nullptr);
  const auto v = r.has_value() ? nni_int(r.value()) : std::nullopt;
  if (!v) return std::nullopt;
  mtu_ = v;
  return mtu_;
}

bool NniPort::setMtu(int mtu) {
  // Fills the cache so that the comparison has something to work with. If the read fails, the
  // empty optional equals no number and the write is attempted anyway.
  if (!mtu_) getMtu();
  if (mtu_ == mtu) {
    INFO("{} Skipping change of MTU ({}) - value is the same", log_ctxt_, mtu);
    return true;
  }
  // The upper limit depends on the PON mode: 10000 is accepted on EPON, where the limit is 12500,
  // and refused on GPON, where it is 9600.
  const int hi = is_gpon() ? MAX_MTU_ETH_GPON : MAX_MTU_ETH_EPON;
  if (mtu < MIN_MTU || mtu > hi) {
    ERROR("{} MTU value of ({}) out of range.  Valid range is ({} - {})", log_ctxt_, mtu, MIN_MTU, hi);
    return false;
  }
  if (!write_once(kNniObject, "MTU", mtu, px::PaxuStore::ram, fmt::format("MTU to {}", mtu))) return false;
  mtu_ = mtu;
  return true;
}

// --- LLDP ---

std::optional<bool> NniPort::lldp_state(const char* leaf, const char* gate, bool fallback, const char* what,
                                        std::optional<bool>& cache, bool forceUpdate) {
  if (!fw(gate)) return fallback;
  if (cache && !forceUpdate) return cache;
  const common::ReadResult r = read("LLDP", leaf, &px::PaxuEnabledDisabledEnum);
  if (!r.has_value() || !r.value().is_string()) {
    ERROR("{} Unable to get {}", log_ctxt_, what);
    return std::nullopt;
  }
  // Any other string than "Enabled" counts as disabled. `cache` refers to the member of the
  // calling getter, so this assignment updates the port.
  cache = r.value().get<std::string>() == "Enabled";
  return cache;
}

// The unsupported release is refused before the cache is consulted, then an empty cache is filled
// through lldp_state. Should that read fail, `cache` stays empty, differs from both states, and
// the Set goes out.
bool NniPort::set_lldp_state(const char* leaf, const char* gate, bool state, px::PaxuStore config, const char* what,
                             std::optional<bool>& cache) {
  if (!fw(gate)) {
    ERROR("{} Setting of {} is not supported on this OLT version", log_ctxt_, what);
    return false;
  }
  if (!cache) lldp_state(leaf, gate, false, what, cache, false);
  if (cache == state) {
    INFO("{} Skipping change of {} ({}) - value is the same", log_ctxt_, what, nni_en_text(state));
    return true;
  }
  if (!write_once("LLDP", leaf, px::PaxuEnabledDisabled.at(nni_en_text(state)), config,
                  fmt::format("{} to {}", what, nni_en_text(state))))
    return false;
  cache = state;
  return true;
}

std::optional<bool> NniPort::getLldpCaptureState(bool forceUpdate) {
  // On releases before the gate capture is reported as on, whereas the notification getter reports
  // off.
  return lldp_state("Capture State", "R1.2.1", true, "LLDP Capture State", lldp_capture_, forceUpdate);
}

bool NniPort::setLldpCaptureState(bool state) {
  // The setting goes to the save store from R2.3.0 and to the ram store on earlier releases.
  const px::PaxuStore config = fw("R2.3.0") ? px::PaxuStore::save : px::PaxuStore::ram;
  return set_lldp_state("Capture State", "R1.2.1", state, config, "LLDP Capture State", lldp_capture_);
}

std::optional<bool> NniPort::getLldpNotificationState(bool forceUpdate) {
  return lldp_state("Notification State", "R2.2.0", false, "LLDP Notification State", lldp_notify_, forceUpdate);
}

bool NniPort::setLldpNotificationState(bool state) {
  return set_lldp_state("Notification State", "R2.2.0", state, px::PaxuStore::save, "LLDP Notification State",
                        lldp_notify_);
}

std::optional<std::string> NniPort::getLldpDestinationAddress() {
  if (!fw("R2.2.0")) return "00:00:00:00:00:00";
  const common::ReadResult r = read("LLDP", "Destination Address", nullptr);
  if (!r.has_value() || !r.value().is_string()) {
    ERROR("{} Unable to get LLDP Notification Destination Address", log_ctxt_);
    return std::nullopt;
  }
  return r.value().get<std::string>();
}

// --- link-MAC capture VLAN ---

bool NniPort::read_link_capture(bool tpid) {
  // One answer carries both TPID and VID, so a single read fills both caches and keeps them a
  // matching pair. It passes retry = false and asks only once. `tpid` merely chooses the word in
  // the log message.
  const common::ReadResult r = read("Control Frame Redirect", "Link Capture VLAN", nullptr, false);
  if (r.has_value() && r.value().is_object() && !r.value().empty()) {
    link_capture_tpid_ = nni_int(r.value().value("TPID", json(0))).value_or(0);
    link_capture_vid_ = nni_int(r.value().value("VID", json(0))).value_or(0);
    return true;
  }
  INFO("{} Unable to get Link Mac Capture {}", log_ctxt_, tpid ? "TPID" : "VID");
  if (r.is_empty() || r.has_value()) {
    // The OLT holds no capture VLAN.
    link_capture_tpid_ = 0;
    link_capture_vid_ = 0;
    return true;
  }
  // No answer: the values stay unknown.
  return false;
}

std::optional<int> NniPort::getLinkMacCaptureTpid(bool forceUpdate) {
  if (!fw(kNniCaptureGate)) {
    link_capture_tpid_ = 0;
    return 0;
  }
  // When the read gets no answer, the cache is returned as it was: nullopt if nothing was ever
  // read, or the earlier value after a forced update.
  if (!link_capture_tpid_ || forceUpdate) read_link_capture(true);
  return link_capture_tpid_;
}

std::optional<int> NniPort::getLinkMacCaptureVid(bool forceUpdate) {
  if (!fw(kNniCaptureGate)) {
    link_capture_vid_ = 0;
    return 0;
  }
  if (!link_capture_vid_ || forceUpdate) read_link_capture(false);
  return link_capture_vid_;
}

bool NniPort::write_link_capture(int tpid, int vid, const char* what) {
  auto o = olt_.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return false;
  }
  // An empty value removes the capture VLAN.
  const json value = tpid == 0 ? json() : json{{"TPID", tpid}, {"VID", vid}};
  const DeviceReply r = o->paxu().paxu_set_w_rc_list("setLinkMacCapture", [&] {
    return m->set_attribute("Control Frame Redirect", "Link Capture VLAN", value, kNniObject, 0, px::PaxuStore::ram);
  });
  if (r.ok()) return true;
  if (!r.codes().empty())
    ERROR("{} Failed to set Link Mac Capture {} - {}", log_ctxt_, what, first_code_name(r));
  return false;
}

bool NniPort::setLinkMacCaptureTpid(int tpid) {
  if (!fw(kNniCaptureGate)) {
    ERROR("{} Setting of Link Mac Capture TPID is not supported on this OLT version", log_ctxt_);
    return false;
  }
  if (tpid != 0 && tpid != static_cast<int>(px::STAG_TPID) && tpid != static_cast<int>(px::CTAG_TPID)) {
    ERROR("{} Invalid Link Mac Capture TPID information - {}", log_ctxt_, nni_hex_tpid(tpid));
    return false;
  }
  // Loads both halves of the pair, since the VID is needed for the write as well as the TPID for
  // the comparison.
  if (!link_capture_tpid_ || !link_capture_vid_) read_link_capture(true);
  if (link_capture_tpid_ == tpid) {
    INFO("{} Skipping change of Link Mac Capture TPID - values are the same ({})", log_ctxt_, nni_hex_tpid(tpid));
    return true;
  }
  // The VID goes out with the TPID: one never read would be a guess.
  if (tpid != 0 && !link_capture_vid_) {
    ERROR("{} Unable to set Link Mac Capture TPID to {} - the VID is unknown", log_ctxt_, nni_hex_tpid(tpid));
    return false;
  }
  if (!write_link_capture(tpid, link_capture_vid_.value_or(0), "TPID")) return false;
  // Only the TPID changes here. After a removal the cached VID remains and is sent with the next
  // non-zero TPID, unless a read replaces it first.
  link_capture_tpid_ = tpid;
  return true;
}

bool NniPort::setLinkMacCaptureVid(int vid) {
  if (!fw(kNniCaptureGate)) {
    ERROR("{} Setting of Link Mac Capture VID is not supported on this OLT version", log_ctxt_);
    return false;
  }
  if (vid < 1 || vid > 4094) {
    ERROR("{} Invalid Link Mac Capture VID information - {}", log_ctxt_, vid);
    return false;
  }
  if (!link_capture_tpid_ || !link_capture_vid_) read_link_capture(false);
  if (!link_capture_tpid_) {
    ERROR("{} Unable to set Link Mac Capture VID to {} - the TPID is unknown", log_ctxt_, vid);
    return false;
  }
  // Nothing can be written without a TPID, so the VID waits in the cache. For example,
  // setLinkMacCaptureVid(100) followed by setLinkMacCaptureTpid(0x8100) sends TPID 0x8100 with VID
  // 100. An answered forced read in between overwrites the waiting VID with what the OLT reports.
  if (*link_capture_tpid_ == 0) {
    // Goes out with the next TPID.
    link_capture_vid_ = vid;
    return true;
  }
  if (link_capture_vid_ == vid) {
    INFO("{} Skipping change of Link Mac Capture VID - values are the same ({})", log_ctxt_, vid);
    return true;
  }
  if (!write_link_capture(*link_capture_tpid_, vid, "VID")) return false;
  link_capture_vid_ = vid;
  return true;
}

// --- host switch information ---

json NniPort::getHostSwitchInfo(bool forceUpdate) {
  if (lldp_tlvs_ && !forceUpdate) return *lldp_tlvs_;
  auto o = olt_.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return json::object();
  }
  const common::ReadResult r = read("LLDP", "Host Switch TLV Table", nullptr);
  // No answer returns an empty object without caching it, so the next call tries again. An empty
  // table continues below and is cached as an empty object, which later unforced calls return.
  if (!r.has_value() && !r.is_empty()) return json::object();
  json out = json::object();
  const json rows = r.has_value() ? r.value() : json::array();
  // A single entry may arrive as a bare object instead of a list, so it is wrapped to go through
  // the same loop.
  for (const json& e : rows.is_array() ? rows : json::array({rows})) {
    if (!e.is_object() || !e.contains("Type") || !e.contains("Value")) continue;
    const auto type = nni_unsigned(e["Type"]);
    std::optional<Bytes> value = nni_value_bytes(e["Value"]);
    if (!value || value->empty()) continue;
    // The declared length, when the OLT reports one; else the bytes given.
    std::optional<std::uint64_t> len =
        e.contains("Length") ? nni_unsigned(e["Length"]) : std::optional<std::uint64_t>(value->size());
    if (!type || !len || !nni_decode_tlv(static_cast<unsigned>(*type), static_cast<std::size_t>(*len), std::move(*value), out)) {
      ERROR("{} Invalid LLDP TLV type {}", log_ctxt_, type ? std::to_string(*type) : e["Type"].dump());
      // One malformed entry is logged and skipped, and the remaining entries are still decoded
      // into the result.
      continue;
    }
  }
  lldp_tlvs_ = out;
  return out;
}

// --- speeds ---

std::optional<std::vector<std::string>> NniPort::getSupportedSpeeds(bool forceUpdate) {
  if (!fw("R4.0.0")) return std::vector<std::string>{"10Gbps"};
  // An empty list stands for "not read yet", so an OLT that reports no usable speed is asked again
  // on each call.
  if (!supported_speeds_.empty() && !forceUpdate) return supported_speeds_;
  const common::ReadResult r = read(kNniObject, "Speed Capability", nullptr);
  if (!r.has_value() && !r.is_empty()) {
    ERROR("{} Unable to get Speed Capability", log_ctxt_);
    return std::nullopt;
  }
  std::vector<std::string> out;
  const json list = r.has_value() ? r.value() : json::array();
  for (const json& v : list.is_array() ? list : json::array({list})) {
    const auto n = nni_unsigned(v);
    // The 32-bit bound comes before the cast, since a larger value would otherwise wrap and could
    // match an unrelated speed code.
    const auto name = n && *n <= 0xFFFFFFFFull ? px::PaxuSpeedEnum.find(static_cast<std::uint32_t>(*n)) : std::nullopt;
    if (!name) {
      WARNING("{} Unsupported speed value ({}) reported by OLT", log_ctxt_, v.dump());
      continue;
    }
    out.emplace_back(*name);
  }
  supported_speeds_ = out;
  return out;
}

std::optional<std::string> NniPort::getSpeed(bool forceUpdate) {
  if (!fw("R4.0.0")) return std::string("10Gbps");
  if (!speed_.empty() && !forceUpdate) return speed_;
  const common::ReadResult r = read(kNniObject, "Speed", nullptr);
  // An empty answer counts as a failure here, unlike in getSupportedSpeeds, where it gives an
  // empty list.
  if (!r.has_value()) {
    ERROR("{} Unable to get Speed", log_ctxt_);
    return std::nullopt;
  }
  const auto n = nni_unsigned(r.value());
  const auto name = n && *n <= 0xFFFFFFFFull ? px::PaxuSpeedEnum.find(static_cast<std::uint32_t>(*n)) : std::nullopt;
  if (!name) {
    WARNING("{} Unsupported speed value ({}) reported by OLT", log_ctxt_, r.value().dump());
    // An unknown code yields an empty string, not nullopt, so the caller can tell it from a failed
    // read. As an empty speed_ also means "not read", the next call asks the OLT again.
    speed_.clear();
    return speed_;
  }
  speed_ = std::string(*name);
  return speed_;
}

// --- SFP RX LOS toggle ---

std::optional<int> NniPort::getSfpRxLosToggle(bool forceUpdate) {
  if (!fw("R5.0.0")) return 0;
  if (toggle_ && !forceUpdate) return toggle_;
  const common::ReadResult r = read("Protection Switching", "SFP RX LOS toggle", nullptr);
  const auto v = r.has_value() ? nni_int(r.value()) : std::nullopt;
  if (!v) return std::nullopt;
  toggle_ = v;
  return toggle_;
}

bool NniPort::setSfpRxLosToggle(int toggle) {
  if (!fw("R5.0.0")) {
    ERROR("{} Setting of {} is not supported on this OLT version", log_ctxt_, kNniToggleName);
    return false;
  }
  // Zero turns the toggle off and is the one value allowed below 10, so 5 is refused while 0 and
  // 10 pass. The range is checked before the cache is filled, so a bad value causes no traffic.
  if (toggle != 0 && (toggle < 10 || toggle > 1000)) {
    ERROR("{} {} value of ({}) out of range.  Valid range is ({} - {})", log_ctxt_, kNniToggleName, toggle, 10, 1000);
    return false;
  }
  if (!toggle_) getSfpRxLosToggle();
  if (toggle_ == toggle) {
    INFO("{} Skipping change of {} ({}) - value is the same", log_ctxt_, kNniToggleName, toggle);
    return true;
  }
  if (!write_once("Protection Switching", "SFP RX LOS toggle", toggle, px::PaxuStore::ram,
                  fmt::format("{} to {}", kNniToggleName, toggle)))
    return false;
  toggle_ = toggle;
  return true;
}

// --- counters ---

json NniPort::getPktCounters(bool clear_on_read, bool passthru) {
  auto o = olt_.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return json::object();
  }
  // The accumulator adds every reading to its totals, so accumulating mode always passes true as
  // the last argument below. False goes out only for a passthru read without clear_on_read, from
  // R2.3.0.
  const bool keep = passthru && !clear_on_read && fw("R2.3.0");
  json read = m->get_nni_port_stats(nni_size_counters(), !keep);
  json out;
  if (passthru) {
    out = std::move(read);
  } else {
    ctrs_.add(read);
    out = ctrs_.values_of(nni_size_counters());
  }
  CounterAccumulator::add_green_sums(out);
  // Clearing comes after `out` has been filled, so the caller still receives the totals up to this
  // point. Only the frame-size counters are cleared, and the others keep accumulating.
  if (clear_on_read) ctrs_.clear(nni_size_counters());
  return out;
}

json NniPort::getAllCounters(bool suppress_zeroes, bool clear_on_read, bool passthru) {
  auto o = olt_.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return json::object();
  }
  const std::vector<std::string>& names = initNniPortCtrs();
  const bool keep = passthru && !clear_on_read && fw("R2.3.0");
  // The 69 names go out as two requests, of 34 and 35 names, and the second answer is merged into
  // the first.
  const std::size_t half = names.size() / 2;
  json read = m->get_nni_port_stats(std::vector<std::string>(names.begin(), names.begin() + half), !keep);
  const json rest = m->get_nni_port_stats(std::vector<std::string>(names.begin() + half, names.end()), !keep);
  for (const auto& [k, v] : rest.items()) read[k] = v;

  // The transport restarts its statistics only on a clearing read.
  const json stats = o->getPaxuStats(clear_on_read);
  // A statistic that is missing or not a non-negative integer reads as 0.
  auto stat = [&stats](const std::string& n) {
    auto it = stats.find(n);
    return it == stats.end() ? std::uint64_t{0} : nni_unsigned(*it).value_or(0);
  };

  json out = json::object();
  if (passthru) {
    // Every name starts at 0, so counters the port did not report still appear and the display
    // order is fixed before the values arrive.
    for (const auto& n : names) out[n] = 0;
    for (const auto& [k, v] : read.items()) out[k] = v;
    CounterAccumulator::add_green_sums(out);
    // Runs last so that the transport's own statistics replace whatever the port read left under
    // the "PAXU " names.
    for (const auto& n : names)
      if (n.rfind("PAXU ", 0) == 0) out[n] = stat(n);
  } else {
    json deltas = std::move(read);
    const std::pair<const char*, std::uint64_t*> counts[] = {{"PAXU Requests", &paxu_requests_seen_},
                                                             {"PAXU Responses", &paxu_responses_seen_},
                                                             {"PAXU Timeouts", &paxu_timeouts_seen_}};
    for (const auto& [n, seen] : counts) {
      const std::uint64_t now = stat(n);
      // A smaller count means the transport restarted its statistics.
      deltas[n] = now >= *seen ? now - *seen : now;
    }
    ctrs_.add(deltas);
    // The green sums are added to this copy and not to ctrs_, so derived totals are not
    // accumulated again on the next read.
    json acc = ctrs_.values();
    CounterAccumulator::add_green_sums(acc);
    for (const auto& n : names) out[n] = nni_is_paxu_gauge(n) ? json(stat(n)) : acc[n];
  }
  if (clear_on_read) {
    // The clearing read restarted the transport's counts, so the next growth is measured from
    // zero.
    paxu_requests_seen_ = paxu_responses_seen_ = paxu_timeouts_seen_ = 0;
  } else if (!passthru) {
    paxu_requests_seen_ = stat("PAXU Requests");
    paxu_responses_seen_ = stat("PAXU Responses");
    paxu_timeouts_seen_ = stat("PAXU Timeouts");
  }
  // Affects only the reply: the accumulator keeps its zero entries. It runs after the green sums
  // and PAXU values are in place, so those are dropped too when zero.
  if (suppress_zeroes) CounterAccumulator::drop_zeroes(out);
  if (clear_on_read) ctrs_.clear();
  return out;
}

bool NniPort::clearCounters() {
  // The accumulating read takes in what the port has counted so far and moves the seen PAXU counts
  // up to the present, and the totals are then dropped. Clearing ctrs_ alone would let the growth
  // since the last read show up again in the next one.
  getAllCounters();
  ctrs_.clear();
  return true;
}

}  // namespace wuro
