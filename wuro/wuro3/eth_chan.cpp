/*
 * Reads and writes the security settings of one Ethernet channel on an OLT, and collects its
 * counters. Getters of the mode, MKA state, channel ids and keys answer from a cached value unless
 * forced; packet numbers and the association state are not cached. Setters check their input, fill
 * an empty cache from the device, skip the write when the value is already there, and update the
 * cache only once the device has accepted the change. Device access locks the weak pointer to the
 * OLT and takes the transport from it.
 */
#include "wuro/wuro3/eth_chan.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>

#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/tracecall.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/port_attribute.h"

namespace wuro {

using json = nlohmann::ordered_json;
namespace px = paxu;

namespace {

// These numbers are the channel's own and not what the OLT is sent: "Encrypted" is 2 here but goes
// out as 1, and "Integrity" is 1 here but goes out as 4. chan_paxu_mode does the translation.
constexpr CodeName kChanSecurityModeEntries[] = {{0, "Disabled"}, {1, "Integrity"}, {2, "Encrypted"}};

constexpr const char* kChanObject = "ETH Channel";
// Release given to the firmware check before an MKA attribute is read or written. When the check
// fails, the getters give fixed answers and the setter refuses.
constexpr const char* kChanMkaGate = "R3.2.0";
// The largest value that fits in 32 bits, 4294967295; set_key refuses a first packet number above
// it.
constexpr std::uint64_t kChanMaxFirstPktNum = 0xFFFFFFFFull;

// The OLT's encryption mode for each offered mode, and back. The OLT's
// "Broadcast" and "Downstream" are no channel modes.
std::optional<std::uint32_t> chan_paxu_mode(const std::string& name) {
  if (name == "Disabled") return 0;
  if (name == "Encrypted") return 1;  // "Bidirectional"
  if (name == "Integrity") return 4;
  return std::nullopt;
}

// Not only for messages: setMkaAdminState looks up the wire code with this text, so both words
// must stay names that PaxuEnabledDisabled knows.
std::string chan_en_text(bool b) { return b ? "Enabled" : "Disabled"; }

// Two lower-case digits per byte, so a key read from the device compares equal to one that set_key
// has put through chan_lower.
std::string chan_hex(ByteView b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (std::uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Runs from the highest byte to the lowest and keeps leading zeroes, so 0x0200000000010001 becomes
// "02:00:00:00:00:01:00:01".
std::string chan_sci_text(std::uint64_t v) {
  std::string out;
  for (int i = 7; i >= 0; --i) {
    if (!out.empty()) out += ':';
    out += fmt::format("{:02x}", static_cast<unsigned>((v >> (8 * i)) & 0xFF));
  }
  return out;
}

// Reverse of chan_sci_text. Colons are dropped wherever they stand, so the form without them is
// accepted too; what remains must be exactly 16 hex digits, which fill the 64 bits without
// overflow.
std::optional<std::uint64_t> chan_sci_number(const std::string& sci) {
  std::string digits;
  for (char c : sci)
    if (c != ':') digits += c;
  if (digits.size() != 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Each digit moves the value up by four bits: after "2" v is 2, and a following "a" makes it
    // 0x2a. The isxdigit check above ensures that a non-digit here is a letter from a to f.
    v = (v << 4) | static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                                  ? c - '0'
                                                  : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
  }
  return v;
}

// Exactly 32 hex digits: a shorter key would be accepted by the OLT as a
// weaker one.
std::optional<Bytes> chan_key_bytes(const std::string& hex) {
  if (hex.size() != 32) return std::nullopt;
  for (char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return HexToByte(hex);
}

// The cast to unsigned char is needed because tolower is undefined for negative char values other
// than EOF.
std::string chan_lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes non-negative integers, whether json holds them as signed or unsigned; a negative number, a
// float or text gives nothing. The sign is tested before the cast, since -1 would otherwise turn
// into a huge number.
std::optional<std::uint64_t> chan_number(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Indexed by the numeric value of a KeySlot, so the order of the leaves must follow that enum.
// There is no bounds check.
const char* chan_key_leaf(int slot) {
  static const char* const leaves[] = {"Transmit Key", "Receive Key A", "Receive Key B"};
  return leaves[slot];
}

}  // namespace

constinit const CodeToName SecurityModeEnum{kChanSecurityModeEntries};
constinit const NameToCode SecurityModes{kChanSecurityModeEntries};

// Built once, on first use, and shared by reference. The order matters: getAllCounters seeds a
// passthru reading in it.
const std::vector<std::string>& initEthChanCtrs() {
  static const std::vector<std::string> names{
      "TX Encrypted Frames",    "RX Encrypted Frames",     "TX Plain Frames",
      "RX Plain Frames",        "RX Encrypted Octets",     "RX Plain Octets",
      "RX Security Drops",      "RX Security Drop Octets", "RX Security Miss Octets",
      "TX MKA Frames",          "RX MKA Frames",           "TX MKA Failures",
      "TX MKA Overflows",       "RX MKA Expirations",      "RX MKA Parse Successes",
      "RX MKA Parse Failures",  "RX MKA Duplicate MIs",    "RX MKA Unknown Peers",
      "RX MKA Invalid MNs",     "RX MKA Election Failures", "RX MKA Invalid ICVs",
  };
  return names;
}

// weak_from_this gives an empty pointer unless a shared_ptr already owns the OLT, so a channel
// must not be built inside the OLT's constructor: its device access would then find no OLT. Being
// weak, the pointer does not keep the OLT alive.
EthChan::EthChan(Olt& olt, std::uint32_t cid)
    : chanId_(cid),
      olt_address_(olt.address),
      log_ctxt_(fmt::format("OLT {} ETH Channel {} ", olt.address, cid)),
      olt_(olt.weak_from_this()),
      ctrs_(initEthChanCtrs()) {
  WURO_TRACECALL("EthChan", "__init__", olt.address, cid);
}

// Also false when the OLT is gone, so callers treat that like a release that fails the check.
bool EthChan::fw(const char* release) const {
  auto o = olt_.lock();
  return o && o->chkFwVersion(release);
}

bool EthChan::transport_or_log() const {
  auto o = olt_.lock();
  if (o && o->getOamTransport()) return true;
  ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
  return false;
}

// Common path of the getters. The local shared pointer keeps the OLT alive for the whole request,
// and the transport call is handed to paxu_get as a lambda together with the leaf name. e is
// passed on for attributes whose reply is expected as a name.
common::ReadResult EthChan::read(const char* branch, const char* leaf, const CodeToName* e) const {
  auto o = olt_.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return common::ReadResult::no_answer();
  }
  return o->paxu().paxu_get(leaf, [&] { return m->get_attribute(branch, leaf, kChanObject, chanId_, px::PaxuStore::ram, e); });
}

// --- initialisation ---

bool EthChan::initAttributes() {
  // Forces a device read of each cached attribute and stops at the first one without an answer,
  // leaving those after it unread. The transport is checked first, so its absence ends the run
  // before a read is tried.
  WURO_TRACECALL("EthChan", "initAttributes");
  if (!transport_or_log()) return false;
  if (!getSecurityMode(true)) {
    ERROR("{} No Security Mode retrieved", log_ctxt_);
    return false;
  }
  if (!getTxSci(true)) {
    ERROR("{} No TX SCI retrieved", log_ctxt_);
    return false;
  }
  if (!getTxKey(true)) {
    ERROR("{} No TX Keying information retrieved", log_ctxt_);
    return false;
  }
  if (!getRxSci(true)) {
    ERROR("{} No RX SCI retrieved", log_ctxt_);
    return false;
  }
  // k is the keyId of getRxKey: 0 reads key A and 1 reads key B.
  for (int k = 0; k < 2; ++k)
    if (!getRxKey(true, k)) {
      ERROR("{} No RX Keying information retrieved for RX Key {}", log_ctxt_, k);
      return false;
    }
  // Tests whether there is an answer, not what it is: a disabled MKA passes, and so does a release
  // that fails the firmware check, for which the getter returns false.
  if (!getMkaAdminState(true)) {
    ERROR("{} No MKA Admin State retrieved", log_ctxt_);
    return false;
  }
  return true;
}

// --- security mode ---

std::optional<std::string> EthChan::getSecurityMode(bool forceUpdate) {
  WURO_TRACECALL("EthChan", "getSecurityMode", forceUpdate);
  if (secMode_ && !forceUpdate) return secMode_;
  const common::ReadResult r = read("Security", "Encryption Mode");
  if (!r.has_value()) return std::nullopt;
  std::optional<std::uint32_t> code;
  // The range check comes before the narrowing cast; without it 0x100000001 would be cut to 1 and
  // taken for "Encrypted".
  if (auto n = chan_number(r.value()); n && *n <= 0xFFFFFFFFull) code = static_cast<std::uint32_t>(*n);
  else if (r.value().is_string()) code = px::PaxuEncryptionModes.find(r.value().get<std::string>());
  // A value outside the OLT's enumeration leaves the cache as it was.
  if (!code || !px::PaxuEncryptionModeEnum.contains(*code)) return std::nullopt;
  switch (*code) {
    case 0: secMode_ = "Disabled"; break;
    case 1: secMode_ = "Encrypted"; break;
    case 4: secMode_ = "Integrity"; break;
    // A mode the OLT knows but a channel cannot express, such as "Downstream", empties the cache
    // and returns nothing. A later setSecurityMode then cannot be skipped because of an older
    // cached mode.
    default: secMode_.reset(); break;
  }
  return secMode_;
}

bool EthChan::setSecurityMode(const std::string& secMode) {
  WURO_TRACECALL("EthChan", "setSecurityMode", secMode);
  const std::optional<std::uint32_t> wire = SecurityModes.contains(secMode) ? chan_paxu_mode(secMode) : std::nullopt;
  if (!wire) {
    ERROR("{} Invalid Security Mode '{}'.  Must be one of 'Disabled', 'Integrity', 'Encrypted'", log_ctxt_, secMode);
    return false;
  }
  auto o = olt_.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return false;
  }
  // Gives the comparison below something to work with. If the read yields nothing the cache stays
  // empty, an empty optional equals no string, and the write goes ahead.
  if (!secMode_) getSecurityMode();
  if (secMode_ == secMode) {
    INFO("{} Skipping change of Security Mode ({}) - value is the same", log_ctxt_, secMode);
    return true;
  }
  const DeviceReply r = o->paxu().paxu_set_w_rc_list("setSecurityMode", [&] {
    return m->set_attribute("Security", "Encryption Mode", *wire, kChanObject, chanId_, px::PaxuStore::ram);
  });
  if (!r.ok()) {
    // A failure that carries no device codes returns false without a message from here.
    if (!r.codes().empty())
      ERROR("{} Failed to set Security Mode to '{}' - {}", log_ctxt_, secMode, first_code_name(r));
    return false;
  }
  secMode_ = secMode;
  return true;
}

// --- MKA ---

std::optional<bool> EthChan::getMkaAdminState(bool forceUpdate) {
  WURO_TRACECALL("EthChan", "getMkaAdminState", forceUpdate);
  // Decided before the cache is consulted and without an error, so callers see MKA as off and not
  // as unknown.
  if (!fw(kChanMkaGate)) return false;
  if (mkaAdminState_ && !forceUpdate) return mkaAdminState_;
  const common::ReadResult r = read("MKA", "Admin State", &px::PaxuEnabledDisabledEnum);
  if (!r.has_value() || !r.value().is_string()) {
    ERROR("{} Unable to get MKA Admin State", log_ctxt_);
    return std::nullopt;
  }
  // A name other than "Enabled" counts as off.
  mkaAdminState_ = r.value().get<std::string>() == "Enabled";
  return mkaAdminState_;
}

bool EthChan::setMkaAdminState(bool state) {
  WURO_TRACECALL("EthChan", "setMkaAdminState", state);
  // Unlike in the getter, a release that fails the check is an error here, even when the wanted
  // state is off.
  if (!fw(kChanMkaGate)) {
    ERROR("{} Setting of MKA Admin State is not supported on this OLT version", log_ctxt_);
    return false;
  }
  auto o = olt_.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return false;
  }
  if (!mkaAdminState_) getMkaAdminState();
  // Compares the cached value, not its presence: true only if a state is known and equals the
  // wanted one. Testing the optional alone would mix up "off" with "unknown".
  if (mkaAdminState_ == state) {
    INFO("{} Skipping change of MKA Admin State ({}) - value is the same", log_ctxt_, chan_en_text(state));
    return true;
  }
  const DeviceReply r = m->set_attribute("MKA", "Admin State", px::PaxuEnabledDisabled.at(chan_en_text(state)), kChanObject,
                                         chanId_, px::PaxuStore::ram);
  if (!r.ok()) {
    if (!r.codes().empty())
      ERROR("{} Failed to set MKA Admin State to {} - {}", log_ctxt_, chan_en_text(state), first_code_name(r));
    return false;
  }
  mkaAdminState_ = state;
  return true;
}

std::optional<std::string> EthChan::getConnectivityAssociationState() {
  WURO_TRACECALL("EthChan", "getConnectivityAssociationState");
  if (!fw(kChanMkaGate)) return "Unsecured";
  const common::ReadResult r = read("MKA", "Connectivity Association State");
  // Can be a view into r, so r must stay alive until the name is copied into a std::string at the
  // end.
  std::optional<std::string_view> name;
  if (r.has_value()) {
    // The state may come as a code or as a name, and either counts only if the OLT's table knows
    // it; otherwise the error below is logged.
    if (auto n = chan_number(r.value()); n && *n <= 0xFFFFFFFFull)
      name = px::PaxuConnectivityAssociationStateEnum.find(static_cast<std::uint32_t>(*n));
    else if (r.value().is_string() && px::PaxuConnectivityAssociationState.contains(r.value().get<std::string>()))
      name = r.value().get_ref<const std::string&>();
  }
  if (!name) {
    ERROR("{} Unable to get Connectivity Association State", log_ctxt_);
    return std::nullopt;
  }
  return std::string(*name);
}

// --- secure channel ids and packet numbers ---

std::optional<std::string> EthChan::get_sci(const char* leaf, std::optional<std::string>& cache, bool forceUpdate) {
  // cache is the caller's member, tx_sci_ or rx_sci_, and is written in place. A failed read
  // leaves it untouched but returns nothing, so a forced call never passes off the old id as a new
  // one.
  if (cache && !forceUpdate) return cache;
  const common::ReadResult r = read("Security", leaf);
  const auto n = r.has_value() ? chan_number(r.value()) : std::nullopt;
  if (!n) return std::nullopt;
  cache = chan_sci_text(*n);
  return cache;
}

// Shared by both setters: leaf is the device attribute, what is the name used in messages, and
// cache is the matching member. The parsed number is what gets sent, while the comparison and the
// cache work on the text as passed.
bool EthChan::set_sci(const char* leaf, const char* what, const std::string& sci, std::optional<std::string>& cache) {
  const std::optional<std::uint64_t> n = chan_sci_number(sci);
  if (!n) {
    ERROR("{} Invalid format {} for {} parameter", log_ctxt_, sci, what);
    return false;
  }
  auto o = olt_.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return false;
  }
  if (!cache) get_sci(leaf, cache, false);
  if (cache == sci) {
    INFO("{} Skipping change of {} ({}) - value is the same", log_ctxt_, what, sci);
    return true;
  }
  const DeviceReply r = o->paxu().paxu_set_w_rc_list(
      leaf, [&] { return m->set_attribute("Security", leaf, *n, kChanObject, chanId_, px::PaxuStore::ram); });
  if (!r.ok()) {
    if (!r.codes().empty())
      ERROR("{} Failed to set {} to '{}' - {}", log_ctxt_, what, sci, first_code_name(r));
    return false;
  }
  cache = sci;
  return true;
}

std::optional<std::string> EthChan::getTxSci(bool forceUpdate) {
  WURO_TRACECALL("EthChan", "getTxSci", forceUpdate);
  return get_sci("TX Secure Channel ID", tx_sci_, forceUpdate);
}

bool EthChan::setTxSci(const std::string& sci) {
  WURO_TRACECALL("EthChan", "setTxSci", sci);
  return set_sci("TX Secure Channel ID", "TX SCI", sci, tx_sci_);
}

std::optional<std::string> EthChan::getRxSci(bool forceUpdate) {
  WURO_TRACECALL("EthChan", "getRxSci", forceUpdate);
  return get_sci("RX Secure Channel ID", rx_sci_, forceUpdate);
}

bool EthChan::setRxSci(const std::string& sci) {
  WURO_TRACECALL("EthChan", "setRxSci", sci);
  return set_sci("RX Secure Channel ID", "RX SCI", sci, rx_sci_);
}

std::optional<std::uint64_t> EthChan::getTxPktNum() {
  WURO_TRACECALL("EthChan", "getTxPktNum");
  // Asks the device on each call. A failed read, or a reply that is not a non-negative integer,
  // gives nothing.
  const common::ReadResult r = read("Security", "TX Secure Channel Packet Number");
  return r.has_value() ? chan_number(r.value()) : std::nullopt;
}

std::optional<std::uint64_t> EthChan::getRxPktNum(int keyId) {
  WURO_TRACECALL("EthChan", "getRxPktNum", keyId);
  // Checked first because the choice of leaf below would take any id other than 0 for key B.
  if (keyId != 0 && keyId != 1) {
    ERROR("{} Invalid RX Key Id parameter {}.  Must be 0 or 1", log_ctxt_, keyId);
    return std::nullopt;
  }
  const common::ReadResult r =
      read("Security", keyId == 0 ? "RX Secure Channel Packet Number Key A" : "RX Secure Channel Packet Number Key B");
  return r.has_value() ? chan_number(r.value()) : std::nullopt;
}

// --- keys ---

std::optional<EthChanKey>& EthChan::key_cache(KeySlot slot) {
  // Returns the member itself by reference, so get_key and set_key update the slot in place. rx_b
  // leaves the switch for the final return, which gives every path a value.
  switch (slot) {
    case KeySlot::tx: return tx_key_;
    case KeySlot::rx_a: return rx_key_a_;
    case KeySlot::rx_b: break;
  }
  return rx_key_b_;
}

// An empty or non-object reply counts as no answer and leaves the cache as it was. Otherwise a
// fresh EthChanKey is filled field by field and replaces the cached one as a whole. A Key Select
// that is missing or above 3 keeps its default, and an unusable packet number becomes 0.
std::optional<EthChanKey> EthChan::get_key(KeySlot slot, bool forceUpdate) {
  std::optional<EthChanKey>& cache = key_cache(slot);
  if (cache && !forceUpdate) return cache;
  const common::ReadResult r = read("Security", chan_key_leaf(static_cast<int>(slot)));
  if (!r.has_value() || !r.value().is_object() || r.value().empty()) return std::nullopt;
  const json& rec = r.value();
  EthChanKey k;
  if (auto it = rec.find("Key Select"); it != rec.end())
    if (auto n = chan_number(*it); n && *n <= 3) k.keySelect = static_cast<int>(*n);
  if (auto it = rec.find("Key Value"); it != rec.end()) {
    if (it->is_binary()) {
      k.keyValue = chan_hex(it->get_binary());
    } else if (it->is_string()) {
      // The text form carries one key byte per character, so it must go back to Latin-1 before it
      // is printed as hex: byte 0xE9 takes two bytes in UTF-8 but has to give "e9".
      if (auto b = utf8_to_latin1(it->get_ref<const std::string&>())) k.keyValue = chan_hex(*b);
    }
  }
  if (auto it = rec.find("First Packet Num"); it != rec.end()) k.firstPktNum = chan_number(*it).value_or(0);
  cache = std::move(k);
  return cache;
}

// Common write for the three slots. The 32 digits of keyValue become 16 bytes, which are sent as
// binary, while the cache holds them as lower-case text.
bool EthChan::set_key(KeySlot slot, int keySelect, const std::string& keyValue, std::uint64_t firstPktNum) {
  const std::string what = slot == KeySlot::tx ? std::string("TX Key")
                                               : fmt::format("RX Key {}", slot == KeySlot::rx_a ? 0 : 1);
  auto o = olt_.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return false;
  }
  const std::optional<Bytes> bytes = chan_key_bytes(keyValue);
  if (keySelect < 0 || keySelect > 3 || !bytes || firstPktNum > kChanMaxFirstPktNum) {
    // Never the key itself: only whether it had the right form.
    ERROR("{} Invalid {} information - Key Select: {}, First Packet Num: {}, Key Value: {}", log_ctxt_, what,
          keySelect, firstPktNum, bytes ? "valid" : "not 32 hexadecimal digits");
    return false;
  }
  std::optional<EthChanKey>& cache = key_cache(slot);
  if (!cache) get_key(slot, false);
  // Lowered because get_key caches lower-case digits; otherwise the same key given in capitals
  // would look like a change and be written again.
  const EthChanKey wanted{keySelect, chan_lower(keyValue), firstPktNum};
  if (cache && *cache == wanted) {
    INFO("{} Skipping change of {} - values are the same", log_ctxt_, what);
    return true;
  }
  // One record holds all three fields, so the select, the key and its first packet number reach
  // the device in a single request.
  const json record{{"Key Select", keySelect}, {"Key Value", json::binary(*bytes)}, {"First Packet Num", firstPktNum}};
  const char* leaf = chan_key_leaf(static_cast<int>(slot));
  const DeviceReply r = o->paxu().paxu_set_w_rc_list(
      leaf, [&] { return m->set_attribute("Security", leaf, record, kChanObject, chanId_, px::PaxuStore::ram); });
  if (!r.ok()) {
    if (!r.codes().empty())
      ERROR("{} Failed to set {} - {}", log_ctxt_, what, first_code_name(r));
    if (slot != KeySlot::tx) INFO("{} {} is unchanged", log_ctxt_, what);
    return false;
  }
  // Reached only after the device accepted the record; a failed write leaves the cached key as it
  // was.
  cache = wanted;
  return true;
}

std::optional<EthChanKey> EthChan::getTxKey(bool forceUpdate) {
  WURO_TRACECALL("EthChan", "getTxKey", forceUpdate);
  return get_key(KeySlot::tx, forceUpdate);
}

std::optional<EthChanKey> EthChan::getRxKey(bool forceUpdate, int keyId) {
  WURO_TRACECALL("EthChan", "getRxKey", forceUpdate, keyId);
  if (keyId != 0 && keyId != 1) {
    ERROR("{} Invalid RX Key Id parameter {}.  Must be 0 or 1", log_ctxt_, keyId);
    return std::nullopt;
  }
  return get_key(keyId == 0 ? KeySlot::rx_a : KeySlot::rx_b, forceUpdate);
}

bool EthChan::setTxKey(int keySelect, const std::string& keyValue, std::uint64_t firstPktNum) {
  // The key goes to the trace wrapped in wuro::secret; keep the wrapper when the traced arguments
  // change.
  WURO_TRACECALL("EthChan", "setTxKey", keySelect, wuro::secret(keyValue), firstPktNum);
  return set_key(KeySlot::tx, keySelect, keyValue, firstPktNum);
}

bool EthChan::setRxKey(int keySelect, const std::string& keyValue, std::uint64_t firstPktNum, int keyId) {
  WURO_TRACECALL("EthChan", "setRxKey", keySelect, wuro::secret(keyValue), firstPktNum, keyId);
  if (keyId != 0 && keyId != 1) {
    ERROR("{} Invalid RX Key Id parameter {}.  Must be 0 or 1", log_ctxt_, keyId);
    return false;
  }
  return set_key(keyId == 0 ? KeySlot::rx_a : KeySlot::rx_b, keySelect, keyValue, firstPktNum);
}

// --- counters ---

json EthChan::getAllCounters(bool suppress_zeroes, bool clear_on_read, bool passthru) {
  WURO_TRACECALL("EthChan", "getAllCounters", suppress_zeroes, clear_on_read, passthru);
  auto o = olt_.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  json read = json::object();
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    // With passthru the answer is simply empty. Without it the call goes on with an empty reading,
    // so the accumulator still builds the result.
    if (passthru) return json::object();
  } else {
    // True only for a passthru read that did not ask for clearing, on a release that passes the
    // check. In the other cases the last argument below is true.
    const bool keep = passthru && !clear_on_read && fw("R2.3.0");
    read = m->get_eth_chan_stats(chanId_, initEthChanCtrs(), !keep);
  }
  json input = std::move(read);
  if (passthru) {
    // Seeds each known name with 0 and lays the reading over it. If the device reports only "RX
    // MKA Frames" as 5, input holds that 5 and 0 for the other names, in list order; a name
    // outside the list is appended.
    json all = json::object();
    for (const auto& n : initEthChanCtrs()) all[n] = 0;
    for (const auto& [k, v] : input.items()) all[k] = v;
    input = std::move(all);
  }
  CounterAccumulator::ReadOptions ro;
  ro.passthru = passthru;
  ro.clear_on_read = clear_on_read;
  ro.suppress_zeroes = suppress_zeroes;
  return ctrs_.collect(std::move(input), ro, [](json&) {});
}

bool EthChan::clearCounters() {
  WURO_TRACECALL("EthChan", "clearCounters");
  // The read comes before the clear, so whatever it adds to the accumulator is dropped as well.
  // Its result is not used.
  getAllCounters();
  ctrs_.clear();
  return true;
}

// --- dump ---

std::string EthChan::dumpText() const {
  // Prints cached values and asks the device nothing, so an attribute not yet read shows as None.
  // Of each key only the select and the first packet number appear, not the key value.
  auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("None"); };
  std::string out;
  out += fmt::format("{:<26}: 0x{:X}\n", "Channel ID", chanId_);
  out += fmt::format("{:<26}: {}\n", "Security Mode", opt(secMode_));
  out += fmt::format("{:<26}: {}\n", "MKA Admin State", mkaAdminState_ ? chan_en_text(*mkaAdminState_) : "None");
  out += fmt::format("{:<26}: {}\n", "TX SCI", opt(tx_sci_));
  out += fmt::format("{:<26}: {}\n", "RX SCI", opt(rx_sci_));
  const std::pair<const char*, const std::optional<EthChanKey>*> keys[] = {
      {"TX Key", &tx_key_}, {"RX Key A", &rx_key_a_}, {"RX Key B", &rx_key_b_}};
  // k points to a cached optional: *k tells whether a key is known, and (*k)-> reaches its fields.
  for (const auto& [name, k] : keys) {
    out += fmt::format("{:<26}: {}\n", fmt::format("{} Select", name), *k ? std::to_string((*k)->keySelect) : "None");
    out += fmt::format("{:<26}: {}\n", fmt::format("{} First Packet Num", name),
                       *k ? std::to_string((*k)->firstPktNum) : "None");
  }
  return out + "\n";
}

void EthChan::dump() const { std::fputs(dumpText().c_str(), stdout); }

}  // namespace wuro
