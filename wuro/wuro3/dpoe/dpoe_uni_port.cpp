/*
 * Reads and writes the settings of one user port on a DPoE ONU by exchanging attribute messages
 * over the ONU's OAM transport. Most getters keep what they read in optional members and answer
 * from there until a refresh is forced; the matching setters check their input, write, and change
 * the cached value after the ONU has accepted it. Speed and duplex are two views of one advertised
 * capability word, so their setters start from the cached word and send a whole new one through
 * writeAutoNeg. The result code of an exchange is left in dev_rc, which getLastReturnCode turns
 * into text. The ONU is held weakly and looked up on each request, so a request made after it has
 * gone fails instead of keeping it alive.
 */
#include "wuro/wuro3/dpoe/dpoe_uni_port.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>

#include "wuro/lib/dpoe/dpoe_defs.h"
#include "wuro/lib/dpoe/dpoe_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

// The codes have gaps. getPhyType reports a code that is not listed here, such as 8, as
// "Undefined", the same text as code 0.
constexpr CodeName kUniPhyTypes[] = {
    {0, "Undefined"},   {1, "Other"},       {2, "Unknown"},      {3, "None"},       {7, "10Mbps"},
    {23, "100BASE-T4"}, {24, "100BASE-X"},  {32, "100BASE-T2"},  {36, "1000BASE-X"}, {40, "1000BASE-T"},
    {48, "10GBASE-X"},  {49, "10GBASE-R"},  {50, "10GBASE-W"},   {55, "10GBASE-T"},
};
constexpr CodeName kUniDuplexStatus[] = {{1, "Half"}, {2, "Full"}, {3, "Unknown"}};
// The one media code that getState reports as 1; other codes give 0.
constexpr int kUniMauAvailable = 3;
constexpr int kUniRcNoError = static_cast<int>(dpoe::DpoeRc::NoError);
constexpr int kUniRcUnsupported = static_cast<int>(dpoe::DpoeRc::Unsupported);
constexpr int kUniRcTimedOut = static_cast<int>(dpoe::DpoeRc::TimedOut);
// Mask used to withdraw the advertised speeds before a new list is applied. A speed in kDpoeSpeeds
// that was missing here could be added by setAdvertisedSpeedList but not withdrawn by it.
constexpr int kUniSpeedBits = dpoe_capab::k10G | dpoe_capab::k5G | dpoe_capab::k2_5G | dpoe_capab::k1G |
                           dpoe_capab::k100M | dpoe_capab::k10M;
constexpr int kUniDuplexBits = dpoe_capab::kFullDuplex | dpoe_capab::kHalfDuplex;
constexpr const char* kUniC30 = "Clause 30 Attributes";
constexpr const char* kUniD7 = "DPoE Attributes";
constexpr const char* kUniUserPort = "User Port";

// The name must match the table exactly. An unknown name gives nullopt, which the setters report
// as an unsupported speed.
std::optional<int> uni_speed_bit(const std::string& name) {
  for (const auto& s : kDpoeSpeeds)
    if (name == s.name) return s.bit;
  return std::nullopt;
}

// Names come out in the order of kDpoeSpeeds, and a word without speed bits gives an empty list,
// not a failure.
std::vector<std::string> uni_speeds_in(int word) {
  std::vector<std::string> out;
  for (const auto& s : kDpoeSpeeds)
    if (word & s.bit) out.emplace_back(s.name);
  return out;
}

std::vector<std::string> uni_duplexes_in(int word) {
  std::vector<std::string> out;
  if (word & dpoe_capab::kFullDuplex) out.emplace_back("Full");
  if (word & dpoe_capab::kHalfDuplex) out.emplace_back("Half");
  return out;
}

// Both bits together mean "Auto". With neither bit the result is empty, so a cached duplex set
// from it stays unset and the next getDuplex asks the ONU again.
std::optional<std::string> uni_duplex_of(int word) {
  const bool full = word & dpoe_capab::kFullDuplex, half = word & dpoe_capab::kHalfDuplex;
  if (full && half) return "Auto";
  if (full) return "Full";
  if (half) return "Half";
  return std::nullopt;
}

// Takes the first table entry whose bit is set, so the answer is the fastest speed as long as
// kDpoeSpeeds runs from fast to slow. setSpeed depends on the same order.
std::optional<std::string> uni_fastest(int word) {
  for (const auto& s : kDpoeSpeeds)
    if (word & s.bit) return s.name;
  return std::nullopt;
}

// The code a write leaves: the first refusal, else the first code, else
// "No Error" for an answer and "Timed Out" for none.
int uni_reply_rc(const DeviceReply& r) {
  if (!r.failed().empty()) return r.failed().front().code;
  if (!r.answered()) return r.code().value_or(kUniRcTimedOut);
  return r.code().value_or(kUniRcNoError);
}

std::string uni_list_text(const json& l) { return l.dump(); }

}  // namespace

const CodeToName PhyTypeEnum{kUniPhyTypes};

// The base class has taken over the pointer by the time the body runs, so the ONU is reached
// through the onu member. Its log prefix is copied once here, and is left empty if the ONU is
// already gone.
DpoeUniPort::DpoeUniPort(int n, std::weak_ptr<Onu> o, int idx) : UniPort(n, std::move(o)), index(idx) {
  auto u = onu.lock();
  log_ctxt = fmt::format("{}UNI Port {} ", u ? u->log_ctxt : std::string(), number);
}

// Null both when the ONU no longer exists and when it is not a DpoeOnu, so callers must test the
// result.
std::shared_ptr<DpoeOnu> DpoeUniPort::getDpoeOnu() const { return std::dynamic_pointer_cast<DpoeOnu>(onu.lock()); }

// Makes the next cached getter ask the ONU again. dev_rc is left alone, so the last result code
// can still be read afterwards.
void DpoeUniPort::clear_cache() {
  adminState.reset();
  speed.reset();
  duplex.reset();
  auto_neg.reset();
  max_frame_size.reset();
  max_allowed.reset();
  min_guaranteed.reset();
  bcast_rate_limit.reset();
  enc_mode.reset();
  local_switching.reset();
  rules = nullptr;
}

// State, speed and duplex come from the cache and cause no read of their own here; null means the
// value has not been read or set since the cache was last cleared.
json DpoeUniPort::getInfo() {
  json i = UniPort::getInfo();
  i["State"] = adminState ? json(*adminState) : json(nullptr);
  i["Speed"] = speed ? json(*speed) : json(nullptr);
  i["Duplex"] = duplex ? json(*duplex) : json(nullptr);
  return i;
}

void DpoeUniPort::dump() {
  UniPort::dump();
  auto text = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("None"); };
  std::fputs(fmt::format("State:   {}\nSpeed:   {}\nDuplex:  {}\n\n", text(adminState), text(speed), text(duplex)).c_str(),
             stdout);
}

// ---- requests ----

std::shared_ptr<dpoe::Wuro_Dpoe_Messages> DpoeUniPort::transport(const char* fail_text) {
  // Logs the failure itself, so callers can simply return when they get null. The shared pointer
  // keeps the transport alive for the exchange that follows.
  auto u = getDpoeOnu();
  auto t = u ? u->getOamTransport() : nullptr;
  if (!t) ERROR("{} {}", log_ctxt, fail_text);
  return t;
}

// Common path for attribute reads. Without a transport it returns before touching dev_rc, which
// then still holds the code of an earlier exchange.
std::optional<json> DpoeUniPort::read(const char* branch, const char* leaf, bool multi) {
  auto t = transport();
  if (!t) return std::nullopt;
  auto r = t->get_attribute(branch, leaf, kUniUserPort, static_cast<std::uint32_t>(number), nullptr, multi);
  // A value answered is "No Error".
  dev_rc = r.rc == 0 ? kUniRcNoError : r.rc;
  if (!r.value.has_value()) {
    // An attribute the ONU does not support is not logged as an error; the caller can still tell
    // it apart through dev_rc.
    if (r.rc != kUniRcUnsupported) ERROR("{} Unable to get {}", log_ctxt, leaf);
    return std::nullopt;
  }
  return r.value.value();
}

// An answer that is not an integer is treated like no answer, although dev_rc then reflects the
// exchange and may say "No Error".
std::optional<std::int64_t> DpoeUniPort::readInt(const char* branch, const char* leaf) {
  auto v = read(branch, leaf);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<std::int64_t>();
}

// dev_rc is set whether the ONU accepts or refuses the value. Cached members are left to the
// caller, which updates them when this returns true.
bool DpoeUniPort::write(const char* branch, const char* leaf, const json& value) {
  auto t = transport();
  if (!t) return false;
  auto r = t->set_attribute(branch, leaf, value, kUniUserPort, static_cast<std::uint32_t>(number));
  dev_rc = uni_reply_rc(r);
  return r.ok();
}

// Sends the action up to tries times and stops at the first one accepted. dev_rc ends up with the
// code of the last attempt, so an earlier refusal is overwritten by a later success.
bool DpoeUniPort::portAction(const char* leaf, const json& value, int tries) {
  auto t = transport();
  if (!t) return false;
  for (int i = 0; i < tries; ++i) {
    auto r = t->set_attribute("DPoE Actions", leaf, value, kUniUserPort, static_cast<std::uint32_t>(number));
    dev_rc = uni_reply_rc(r);
    if (r.ok()) return true;
  }
  return false;
}

// An ONU whose version is not known counts as new enough, so the request is still tried. A known
// version of 0x10 gives false, and 0x20 gives true.
bool DpoeUniPort::oam2() const {
  auto u = getDpoeOnu();
  const auto v = u ? u->getDpoeVersion() : std::nullopt;
  return !v || *v >= 0x20;
}

// ---- state and auto-negotiation ----

std::optional<int> DpoeUniPort::getMauMediaAvailable() {
  auto v = readInt(kUniC30, "MAU Media Available");
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

// Derived from the media status and not from the admin state: code 3 gives 1, any other code gives
// 0, and a failed read gives nullopt. Nothing is cached, so each call asks the ONU.
std::optional<int> DpoeUniPort::getState() {
  auto v = getMauMediaAvailable();
  if (!v) return std::nullopt;
  return *v == kUniMauAvailable ? 1 : 0;
}

// Any code other than zero becomes 1, so the cache holds just 0 or 1 and can be compared with the
// argument of setAdminState. A failed forced refresh returns nullopt but keeps the older cached
// value.
std::optional<int> DpoeUniPort::getMacEnableStatus(bool forceRefresh) {
  if (adminState && !forceRefresh) return adminState;
  auto v = readInt(kUniC30, "MAC Enable Status");
  if (!v) return std::nullopt;
  adminState = *v ? 1 : 0;
  return adminState;
}

bool DpoeUniPort::setAdminState(int state) {
  if (state != 0 && state != 1) {
    ERROR("{} Admin State ({}) must be zero or one", log_ctxt, state);
    return false;
  }
  // Fills the cache so the comparison below has something to compare with. If the read fails, the
  // empty optional equals neither 0 nor 1 and the write goes ahead.
  if (!adminState) getMacEnableStatus();
  if (adminState == state) {
    INFO("{} Skipping change of State ({}) - value is the same", log_ctxt, state);
    return true;
  }
  if (!write(kUniC30, "MAC Enable Status", state)) {
    ERROR("{} Unable to set Admin State ({})", log_ctxt, state);
    return false;
  }
  adminState = state;
  INFO("{} {}", log_ctxt, state ? "Enabled" : "Disabled");
  return true;
}

// auto_neg is replaced by a complete answer and by nothing less. After a failed refresh the caller
// gets an empty object while the older words stay cached.
json DpoeUniPort::getPortAutoNegotiation(bool forceUpdate) {
  if (!auto_neg || forceUpdate) {
    auto v = read(kUniD7, "Interface Port Auto Negotiation");
    // Indexing a missing key on this mutable object inserts null, which then fails the integer
    // test, so an incomplete answer is rejected here too.
    if (!v || !v->is_object() || !(*v)["max_capab"].is_number_integer() || !(*v)["curr_capab"].is_number_integer())
      return json::object();
    auto_neg = DpoeAutoNeg{(*v)["max_capab"].get<int>(), (*v)["curr_capab"].get<int>()};
  }
  return json{{"max_capab", auto_neg->max_capab}, {"curr_capab", auto_neg->curr_capab}};
}

// Fetches the words on first use. The pointer refers to the cached member itself: writeAutoNeg
// changes the value seen through it, and clear_cache ends its validity, so do not keep it beyond
// the current operation.
const DpoeAutoNeg* DpoeUniPort::autoNeg() {
  if (!auto_neg) getPortAutoNegotiation(true);
  return auto_neg ? &*auto_neg : nullptr;
}

// The supported lists decode max_capab and the advertised lists decode curr_capab. All four use
// the cached words when there are any and do not force a refresh.
std::optional<std::vector<std::string>> DpoeUniPort::getSupportedSpeedList() {
  const auto* a = autoNeg();
  if (!a) return std::nullopt;
  return uni_speeds_in(a->max_capab);
}

std::optional<std::vector<std::string>> DpoeUniPort::getAdvertisedSpeedList() {
  const auto* a = autoNeg();
  if (!a) return std::nullopt;
  return uni_speeds_in(a->curr_capab);
}

std::optional<std::vector<std::string>> DpoeUniPort::getSupportedDuplexList() {
  const auto* a = autoNeg();
  if (!a) return std::nullopt;
  return uni_duplexes_in(a->max_capab);
}

std::optional<std::vector<std::string>> DpoeUniPort::getAdvertisedDuplexList() {
  const auto* a = autoNeg();
  if (!a) return std::nullopt;
  return uni_duplexes_in(a->curr_capab);
}

// The word replaces everything the port advertises, speed and duplex alike, so callers must carry
// over the bits they do not mean to change. On failure the cached words stay as they were.
bool DpoeUniPort::writeAutoNeg(int curr_capab) {
  auto t = transport("Failed to acquire ONU OAM Transport");
  if (!t) return false;
  // The port's capability is its own; a write only changes what it advertises.
  auto r = t->set_attribute(kUniD7, "Interface Port Auto Negotiation", json{{"max_capab", 0}, {"curr_capab", curr_capab}},
                            kUniUserPort, static_cast<std::uint32_t>(number));
  dev_rc = uni_reply_rc(r);
  if (!r.ok()) return false;
  // Later setters start from this word, never from the one it replaced.
  if (auto_neg) auto_neg->curr_capab = curr_capab;
  return true;
}

// Replaces the whole set of advertised speeds. Every name is checked before anything is sent, so
// one unsupported entry leaves the port unchanged.
bool DpoeUniPort::setAdvertisedSpeedList(const json& speed_list) {
  if (!speed_list.is_array()) {
    ERROR("{} speed_list is not a list", log_ctxt);
    return false;
  }
  // Checked up front because autoNeg can answer from the cache without needing a transport.
  if (!transport("Failed to acquire ONU OAM Transport")) return false;
  const auto* a = autoNeg();
  if (!a) {
    ERROR("{} Failed to set port speeds ({})", log_ctxt, uni_list_text(speed_list));
    return false;
  }
  // Clears the speed bits and keeps the rest. If 1G, 100M and full duplex are advertised and the
  // list holds just 10G, the new word has 10G and full duplex. An empty list sends a word with no
  // speed at all.
  int word = a->curr_capab & ~kUniSpeedBits;
  for (const auto& s : speed_list) {
    // An entry that is not a string is turned into its JSON text, so it goes through the same
    // lookup and can be named in the error.
    const std::string name = s.is_string() ? s.get<std::string>() : s.dump();
    auto bit = uni_speed_bit(name);
    if (!bit || !(a->max_capab & *bit)) {
      ERROR("{} Unsupported port speed ({})", log_ctxt, name);
      return false;
    }
    word |= *bit;
  }
  if (!writeAutoNeg(word)) {
    ERROR("{} Failed to set port speeds ({})", log_ctxt, uni_list_text(speed_list));
    return false;
  }
  // Reads the word back so that the cached speed follows what the ONU now reports. If this read
  // fails, auto_neg still holds the word just written.
  getPortAutoNegotiation(true);
  if (auto_neg) speed = uni_fastest(auto_neg->curr_capab);
  return true;
}

// The answer is the fastest speed advertised, not a measured link rate. Should the refresh fail,
// the result is worked out from older cached words if there are any.
std::optional<std::string> DpoeUniPort::getSpeed(bool forceUpdate) {
  if (speed && !forceUpdate) return speed;
  getPortAutoNegotiation(true);
  if (!auto_neg) return std::nullopt;
  speed = uni_fastest(auto_neg->curr_capab);
  return speed;
}

// Makes the given speed the upper limit of what is advertised, where setAdvertisedSpeedList
// replaces the set. The speed must be within max_capab.
bool DpoeUniPort::setSpeed(const std::string& s) {
  if (!transport("Failed to acquire ONU OAM Transport")) return false;
  if (!speed) getSpeed();
  if (speed == s) {
    INFO("{} Skipping change of Speed ({}) - value is the same", log_ctxt, s);
    return true;
  }
  const auto* a = autoNeg();
  auto bit = uni_speed_bit(s);
  if (!a || !bit || !(a->max_capab & *bit)) {
    ERROR("{} Unsupported port speed ({})", log_ctxt, s);
    return false;
  }
  // With 10G, 1G and 100M advertised and 1G requested, the loop clears the entries ahead of 1G in
  // the table and stops there, leaving 1G and 100M. Duplex bits are not touched.
  int word = a->curr_capab | *bit;
  // Faster speeds go; slower ones stay as they were.
  for (const auto& sp : kDpoeSpeeds) {
    if (sp.bit == *bit) break;
    word &= ~sp.bit;
  }
  if (!writeAutoNeg(word)) {
    ERROR("{} Failed to set port speed ({})", log_ctxt, s);
    return false;
  }
  // Caches the requested name, so a repeated call with the same speed is skipped without a write.
  speed = s;
  getPortAutoNegotiation(true);
  return true;
}

bool DpoeUniPort::setAdvertisedDuplexList(const json& duplex_list) {
  if (!duplex_list.is_array()) {
    ERROR("duplex_list is not a list");
    return false;
  }
  if (!transport("Failed to acquire ONU OAM Transport")) return false;
  const auto* a = autoNeg();
  if (!a) {
    ERROR("{} Failed to set port duplex ({})", log_ctxt, uni_list_text(duplex_list));
    return false;
  }
  int word = a->curr_capab & ~kUniDuplexBits;
  for (const auto& d : duplex_list) {
    const std::string name = d.is_string() ? d.get<std::string>() : d.dump();
    // Unknown names become 0 and are refused below. "Auto" is not accepted in a list; naming both
    // "Full" and "Half" gives the same bits.
    const int bit = name == "Full" ? dpoe_capab::kFullDuplex : name == "Half" ? dpoe_capab::kHalfDuplex : 0;
    if (!bit || !(a->max_capab & bit)) {
      ERROR("{} Unsupported port duplex ({})", log_ctxt, name);
      return false;
    }
    word |= bit;
  }
  if (!writeAutoNeg(word)) {
    ERROR("{} Failed to set port duplex ({})", log_ctxt, uni_list_text(duplex_list));
    return false;
  }
  // Taken from the word just written: both entries cache "Auto", and an empty list leaves the
  // cache unset.
  duplex = uni_duplex_of(word);
  return true;
}

// Describes what the port advertises. getCurrentDuplex reads the separate duplex status attribute
// instead.
std::optional<std::string> DpoeUniPort::getDuplex(bool forceUpdate) {
  if (duplex && !forceUpdate) return duplex;
  getPortAutoNegotiation(true);
  if (!auto_neg) return std::nullopt;
  duplex = uni_duplex_of(auto_neg->curr_capab);
  return duplex;
}

bool DpoeUniPort::setDuplex(const std::string& d) {
  if (!duplex) getDuplex();
  if (duplex == d) {
    INFO("{} Skipping change of duplex ({}) - value is the same", log_ctxt, d);
    return true;
  }
  const auto* a = autoNeg();
  int want = 0;
  if (d == "Full") want = dpoe_capab::kFullDuplex;
  else if (d == "Half") want = dpoe_capab::kHalfDuplex;
  else if (d == "Auto") want = kUniDuplexBits;
  // All wanted bits must be supported, so "Auto" is refused on a port that can do just full
  // duplex. The test for zero is needed because an unknown name would otherwise pass as 0 == 0.
  if (!a || !want || (a->max_capab & want) != want) {
    ERROR("{} Unsupported port duplex ({})", log_ctxt, d);
    return false;
  }
  if (!writeAutoNeg((a->curr_capab & ~kUniDuplexBits) | want)) {
    ERROR("{} Failed to set port duplex ({})", log_ctxt, d);
    return false;
  }
  duplex = d;
  return true;
}

// Not cached, so each call asks the ONU. A code missing from the table is reported as "Unknown",
// like code 3.
std::optional<std::string> DpoeUniPort::getCurrentDuplex() {
  auto v = readInt(kUniC30, "Duplex Status");
  if (!v) return std::nullopt;
  static const CodeToName names{kUniDuplexStatus};
  return std::string(names.find(static_cast<std::uint32_t>(*v)).value_or("Unknown"));
}

// Keeps the number for callers that need to tell apart the codes getPhyType folds into
// "Undefined".
std::optional<int> DpoeUniPort::getPhyTypeRaw() {
  auto v = readInt(kUniC30, "PHY Type");
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

std::optional<std::string> DpoeUniPort::getPhyType() {
  auto v = getPhyTypeRaw();
  if (!v) return std::nullopt;
  return std::string(PhyTypeEnum.find(static_cast<std::uint32_t>(*v)).value_or("Undefined"));
}

// ---- MAC tables and learning ----

bool DpoeUniPort::macList(const char* leaf, const std::vector<std::string>& macAddresses) {
  // An empty list is refused before any message is sent, so dev_rc does not change. Otherwise the
  // whole list travels as one action value and succeeds or fails as one.
  if (macAddresses.empty()) {
    ERROR("{} No MAC addresses were specified", log_ctxt);
    return false;
  }
  if (!portAction(leaf, macAddresses)) {
    ERROR("{} Unable to {}", log_ctxt, leaf);
    return false;
  }
  return true;
}

std::optional<std::vector<std::string>> DpoeUniPort::macTable(bool dynamic) {
  auto t = transport();
  if (!t) return std::nullopt;
  auto r = t->get_uni_port_mac_table(static_cast<std::uint32_t>(number), dynamic);
  dev_rc = r.rc == 0 ? kUniRcNoError : r.rc;
  // An empty table answers as no list; the ONU answered, so it is empty.
  if (!r.list.is_array()) {
    // Reached when no list came back: an error code gives nullopt, so callers can tell a failed
    // read from an empty table. A list that did arrive is returned whatever the code says.
    if (r.rc != 0 && r.rc != kUniRcNoError) return std::nullopt;
    return std::vector<std::string>{};
  }
  return r.list.get<std::vector<std::string>>();
}

bool DpoeUniPort::clearDynamicMacAddrTable() {
  // The null pointer becomes a JSON null, as this action carries no value.
  if (portAction("Clear Dynamic MAC Table", nullptr)) return true;
  ERROR("{} Unable to Clear Dynamic MAC Table", log_ctxt);
  return false;
}
// The leaf name passed to macList is both the action that is sent and the text of the error
// message.
bool DpoeUniPort::addDynamicMacAddresses(const std::vector<std::string>& m) { return macList("Add Dynamic MAC Address", m); }
bool DpoeUniPort::removeDynamicMacAddresses(const std::vector<std::string>& m) {
  return macList("Delete Dynamic MAC Address", m);
}
std::optional<std::vector<std::string>> DpoeUniPort::getDynamicMacAddressTable() { return macTable(true); }
bool DpoeUniPort::clearStaticMacAddrTable() {
  if (portAction("Clear Static MAC Table", nullptr)) return true;
  ERROR("{} Unable to Clear Static MAC Table", log_ctxt);
  return false;
}
bool DpoeUniPort::addStaticMacAddresses(const std::vector<std::string>& m) { return macList("Add Static MAC Address", m); }
bool DpoeUniPort::removeStaticMacAddresses(const std::vector<std::string>& m) {
  return macList("Delete Static MAC Address", m);
}
std::optional<std::vector<std::string>> DpoeUniPort::getStaticMacAddressTable() { return macTable(false); }

std::optional<int> DpoeUniPort::getMacLearningMaxAllowed(bool forceUpdate) {
  if (max_allowed && !forceUpdate) return max_allowed;
  auto v = readInt(kUniD7, "MAC Learning Max Allowed");
  if (!v) return std::nullopt;
  max_allowed = static_cast<int>(*v);
  return max_allowed;
}

// The wide parameter lets an oversized value be seen and refused here; after the range check,
// narrowing it to int for the cache loses nothing.
bool DpoeUniPort::setMacLearningMaxAllowed(std::int64_t v) {
  if (v < 0 || v > 65535) {
    ERROR("{} Value for MAC Learning Max Allowed ({}) must be between {}-{}", log_ctxt, v, 0, 65535);
    return false;
  }
  if (!write(kUniD7, "MAC Learning Max Allowed", v)) {
    ERROR("{} Unable to set MAC Learning Max Allowed ({})", log_ctxt, v);
    return false;
  }
  max_allowed = static_cast<int>(v);
  return true;
}

std::optional<int> DpoeUniPort::getMacLearningMinGuaranteed(bool forceUpdate) {
  if (min_guaranteed && !forceUpdate) return min_guaranteed;
  auto v = readInt(kUniD7, "MAC Learning Min Guarantee");
  if (!v) return std::nullopt;
  min_guaranteed = static_cast<int>(*v);
  return min_guaranteed;
}

bool DpoeUniPort::setMacLearningMinGuaranteed(std::int64_t v) {
  // Up to 65535 although the DPoE limit is 40: some ONUs default to 64.
  if (v < 0 || v > 65535) {
    ERROR("{} Value for MAC Learning Min Guaranteed ({}) must be between {}-{}", log_ctxt, v, 0, 65535);
    return false;
  }
  if (!write(kUniD7, "MAC Learning Min Guarantee", v)) {
    ERROR("{} Unable to set MAC Learning Min Guaranteed ({})", log_ctxt, v);
    return false;
  }
  min_guaranteed = static_cast<int>(v);
  return true;
}

// Not cached, unlike the learning limits above, so the setter below has no member to update.
std::optional<bool> DpoeUniPort::getSourceAddressAdmissionControl() {
  auto v = readInt(kUniD7, "Source Address Admission Control");
  if (!v) return std::nullopt;
  return *v != 0;
}

bool DpoeUniPort::setSourceAddressAdmissionControl(bool admin_control) {
  if (write(kUniD7, "Source Address Admission Control", admin_control ? 1 : 0)) return true;
  ERROR("{} Unable to set Source Address Admission Control ({})", log_ctxt, admin_control);
  return false;
}

std::optional<std::string> DpoeUniPort::getMacAddress() {
  auto v = read(kUniC30, "MAC Address");
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// ---- port settings ----

std::optional<int> DpoeUniPort::getMaxFrameSizeLimit(bool forceUpdate) {
  if (max_frame_size && !forceUpdate) return max_frame_size;
  auto v = readInt(kUniD7, "UNI Max Frame Size Limit");
  if (!v) return std::nullopt;
  max_frame_size = static_cast<int>(*v);
  return max_frame_size;
}

bool DpoeUniPort::setMaxFrameSizeLimit(std::int64_t v) {
  // Both ends are allowed: 64 and 65535 are sent, 63 and 65536 are refused without a message.
  if (v < 64 || v > 65535) {
    ERROR("{} Value for Max Frame Size Limit ({}) must be between {}-{}", log_ctxt, v, 64, 65535);
    return false;
  }
  if (!write(kUniD7, "UNI Max Frame Size Limit", v)) {
    ERROR("{} Unable to set Max Frame Size Limit ({})", log_ctxt, v);
    return false;
  }
  max_frame_size = static_cast<int>(v);
  return true;
}

std::optional<std::int64_t> DpoeUniPort::getBroadcastRateLimit(bool forceUpdate) {
  if (bcast_rate_limit && !forceUpdate) return bcast_rate_limit;
  auto v = readInt(kUniD7, "Broadcast Rate Limit");
  if (!v) return std::nullopt;
  bcast_rate_limit = *v;
  return bcast_rate_limit;
}

// The limit may go up to 4294967295, which does not fit a 32-bit int, so this value is cached as a
// 64-bit integer.
bool DpoeUniPort::setBroadcastRateLimit(std::int64_t v) {
  if (v < 0 || v > 0xFFFFFFFFLL) {
    ERROR("{} Value for Broadcast Rate Limit ({}) must be between {}-{}", log_ctxt, v, 0, 0xFFFFFFFFLL);
    return false;
  }
  if (!write(kUniD7, "Broadcast Rate Limit", v)) {
    ERROR("{} Unable to set Broadcast Rate Limit ({})", log_ctxt, v);
    return false;
  }
  bcast_rate_limit = v;
  return true;
}

std::optional<std::variant<int, std::string>> DpoeUniPort::getEncryptionMode(bool forceUpdate) {
  // Tested before the cache. No message is sent on this path, so dev_rc is set by hand to tell the
  // caller why there is no value.
  if (!oam2()) {
    dev_rc = kUniRcUnsupported;
    return std::nullopt;
  }
  if (!enc_mode || forceUpdate) {
    auto v = readInt(kUniD7, "S Interface Encryption Mode");
    if (!v) return std::nullopt;
    enc_mode = static_cast<int>(*v);
  }
  if (*enc_mode == 0) return std::string("Off");
  if (*enc_mode == 1) return std::string("802.1ae");
  // A code without a name here, such as 2, is handed back as the number, which is why the result
  // is a variant.
  return *enc_mode;
}

bool DpoeUniPort::setEncryptionMode(const std::string& mode) {
  if (!oam2()) {
    dev_rc = kUniRcUnsupported;
    return false;
  }
  if (mode != "Off" && mode != "802.1ae") {
    ERROR("{} Value for Encryption Mode ({}) must be either 'Off' or '802.1ae'", log_ctxt, mode);
    return false;
  }
  const int code = mode == "Off" ? 0 : 1;
  // Compares with the cached code and does not read first. With an empty cache the write is sent
  // even if the ONU already uses this mode.
  if (enc_mode == code) return true;
  if (!write(kUniD7, "S Interface Encryption Mode", code)) {
    ERROR("{} Unable to set Encryption Mode ({})", log_ctxt, mode);
    return false;
  }
  enc_mode = code;
  return true;
}

std::optional<bool> DpoeUniPort::getLocalSwitching(bool forceUpdate) {
  if (local_switching && !forceUpdate) return local_switching;
  auto v = readInt(kUniD7, "Local Switching");
  if (!v) return std::nullopt;
  local_switching = *v != 0;
  return local_switching;
}

// Writes even when the cached value is already the same, unlike setAdminState and setSpeed.
bool DpoeUniPort::setLocalSwitching(bool enable) {
  if (!write(kUniD7, "Local Switching", enable ? 1 : 0)) {
    ERROR("{} Unable to set Local Switching ({})", log_ctxt, enable);
    return false;
  }
  local_switching = enable;
  return true;
}

// Failure gives an empty object and not null, so callers need the last return code to learn why
// there are no counters.
json DpoeUniPort::getPktCounters() {
  auto t = transport();
  if (!t) return json::object();
  auto r = t->get_uni_pkt_counters(static_cast<std::uint32_t>(number));
  dev_rc = r.rc == 0 ? kUniRcNoError : r.rc;
  return r.counters.is_object() ? r.counters : json::object();
}

json DpoeUniPort::getXcastCounters() {
  auto t = transport();
  if (!t) return json::object();
  auto r = t->get_uni_xcast_counters(static_cast<std::uint32_t>(number));
  dev_rc = r.rc == 0 ? kUniRcNoError : r.rc;
  return r.counters.is_object() ? r.counters : json::object();
}

// Loopback actions are tried up to three times; if all fail, dev_rc tells why the last one did.
bool DpoeUniPort::enableLoopback(int loopback_type) {
  if (portAction("Loopback Enable", loopback_type, 3)) return true;
  ERROR("{} Unable to Enable Loopback", log_ctxt);
  return false;
}

bool DpoeUniPort::disableLoopback(int loopback_type) {
  if (portAction("Loopback Disable", loopback_type, 3)) return true;
  ERROR("{} Unable to Disable Loopback", log_ctxt);
  return false;
}

// The raw form is the number, or null before any code was recorded. The text form gives "Unknown"
// in that case, and a code without a name comes back as its decimal digits.
json DpoeUniPort::getLastReturnCode(bool raw) const {
  if (raw) return dev_rc ? json(*dev_rc) : json(nullptr);
  if (!dev_rc) return "Unknown";
  if (auto n = dpoe::DPoEVariableResponseEnum.find(static_cast<std::uint32_t>(*dev_rc))) return std::string(*n);
  return std::to_string(*dev_rc);
}

// ---- queues ----

std::optional<DpoeLlidQueueConfig::Queues> DpoeUniPort::getQueues(bool forceUpdate) {
  auto u = getDpoeOnu();
  auto cfg = u ? u->getLlidQueueConfig(forceUpdate) : std::nullopt;
  // Port numbers count from zero here, so with two ports 0 and 1 pass. The check must come before
  // getPortQueues is asked for this port.
  if (!cfg || number < 0 || number >= cfg->getNumPorts()) {
    ERROR("{} Unable to get current Port Queue configuration", log_ctxt);
    return std::nullopt;
  }
  return cfg->getPortQueues(number).second;
}

// Starts from the ONU's current queue configuration, puts in the queues for this port and sends
// the configuration back as a whole.
bool DpoeUniPort::setQueues(const DpoeLlidQueueConfig::Queues& queues) {
  auto u = getDpoeOnu();
  auto cfg = u ? u->getLlidQueueConfig() : std::nullopt;
  if (!cfg) {
    ERROR("{} Unable to get current Port Queue configuration - Unable to change Port queues", log_ctxt);
    return false;
  }
  if (!cfg->setPortQueues(number, queues)) {
    ERROR("{} Unable to modify Port queues", log_ctxt);
    return false;
  }
  // The ONU's write puts back the rules the configuration write clears.
  if (!u->setLlidQueueConfig(*cfg)) {
    ERROR("{} Unable to modify Port Queue configuration - Unable to change Port queues", log_ctxt);
    return false;
  }
  return true;
}

bool DpoeUniPort::validQueue(int q_num) {
  auto u = getDpoeOnu();
  auto cfg = u ? u->getLlidQueueConfig() : std::nullopt;
  if (!cfg || number < 0 || number >= cfg->getNumPorts()) {
    ERROR("{} Unable to get Port Queue configuration", log_ctxt);
    return false;
  }
  // The first half of the pair is the queue count, so a port with four queues accepts 0 to 3.
  if (q_num < 0 || q_num >= cfg->getPortQueues(number).first) {
    ERROR("{} Invalid queue ({})", log_ctxt, q_num);
    return false;
  }
  return true;
}

// Builds a fresh queue object for each operation, after checking the number against the
// configuration. It is tied to this port by OWNER_PORT and the port number.
std::optional<DpoeQueue> DpoeUniPort::queue(int q_num) {
  if (!validQueue(q_num)) return std::nullopt;
  auto t = transport();
  if (!t) return std::nullopt;
  return DpoeQueue::make(std::move(t), getDpoeOnu()->log_ctxt, DpoeQueue::OWNER_PORT, number, q_num);
}

std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> DpoeUniPort::getQueueCIR(int q_num) {
  auto q = queue(q_num);
  // An invalid queue or missing transport gives a pair of two empty values and leaves dev_rc as it
  // was.
  if (!q) return {};
  auto r = q->getCIR();
  dev_rc = q->getDevRc();
  return r;
}

bool DpoeUniPort::setQueueCIR(int q_num, std::int64_t burst_size, std::int64_t cir) {
  auto q = queue(q_num);
  if (!q) return false;
  const bool ok = q->setCIR(burst_size, cir);
  // The queue object keeps its own result code and is gone when this method returns, so the code
  // is copied after the call, for success and failure alike.
  dev_rc = q->getDevRc();
  return ok;
}

std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> DpoeUniPort::getQueueEIR(int q_num) {
  auto q = queue(q_num);
  if (!q) return {};
  auto r = q->getEIR();
  dev_rc = q->getDevRc();
  return r;
}

bool DpoeUniPort::setQueueEIR(int q_num, std::int64_t burst_size, std::int64_t eir) {
  auto q = queue(q_num);
  if (!q) return false;
  const bool ok = q->setEIR(burst_size, eir);
  dev_rc = q->getDevRc();
  return ok;
}

}  // namespace wuro
