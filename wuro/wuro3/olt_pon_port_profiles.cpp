// GPON burst overhead profiles, port speeds, the XGS-PON PON tag and the
// unprovisioned MAC and serial-number tables of the PON port.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "wuro/lib/paxu/paxu_ec.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/options.h"

namespace wuro {

using json = nlohmann::ordered_json;
namespace px = paxu;

namespace {

// Two hex characters stand for one byte, so this has to stay twice kPatternBytes. Both the burst
// patterns and the PON tag are checked against it.
constexpr std::size_t kPatternChars = 16;
constexpr std::size_t kPatternBytes = 8;
// Limits the length of a list to be written and also drives the read loop, which asks for profiles
// 0 to 3.
constexpr int kMaxProfiles = 4;
// Both preamble bounds are inclusive: 24 and 127 pass, 23 and 128 are refused.
constexpr int kMinPreamble = 24;
constexpr int kMaxPreamble = 127;

// An empty string counts as all hex, so callers deal with emptiness and length before they call
// this. The cast is needed because isxdigit is undefined for negative char values.
bool all_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Pads each byte to two digits, so the bytes 0x0a and 0xff give "0aff" and the text is always
// twice as long as the input.
std::string lower_hex(ByteView b) {
  std::string out;
  for (auto x : b) out += fmt::format("{:02x}", x);
  return out;
}

// The bytes an OA value was decoded from (Latin-1 text).
Bytes oa_bytes(const json& v) {
  // A missing field arrives here as null and gives no bytes, as does text that cannot be turned
  // back into octets. Callers then show an empty hex string instead of failing.
  if (!v.is_string()) return {};
  return px::text_to_octets(v.get<std::string>()).value_or(Bytes{});
}

// 16 hex digits to the OA text of their 8 bytes.
std::string oa_of_hex(const std::string& hex) { return px::octets_to_text(HexToByte(hex).value_or(Bytes{})); }

// Builds the bracketed list of known names for the error messages of setSpeeds.
std::string joined_names(const NameToCode& e) {
  std::vector<std::string> names;
  for (const auto& c : e.entries()) names.emplace_back(c.name);
  return fmt::format("[{}]", fmt::join(names, ", "));
}

}  // namespace

// --- burst overhead profiles ---

std::vector<BurstOverheadProfile> OltPonPort::getBurstOverheadProfiles(bool) {
  // Reads the profiles one by one and skips those that fail, so the result may hold fewer than
  // four entries. If profile 1 cannot be read, index 1 holds profile 2: go by profNum, not by
  // position.
  std::vector<BurstOverheadProfile> out;
  if (is_epon()) {
    ERROR("{} Burst Overhead Profiles are not supported in EPON Mode", log_ctxt());
    return out;
  }
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
    return out;
  }
  for (int n = 0; n < kMaxProfiles; ++n) {
    const std::string leaf = fmt::format("Burst Overhead Profile - {}", n);
    const common::ReadResult r =
        o->paxu().paxu_get("getBurstOverheadProfiles", [&] { return m->get_attribute("PLOAM", leaf, "PON Port"); });
    if (!r.has_value() || !r.value().is_object() || r.value().empty()) {
      WARNING("{} Unable to get Burst Profile {}", log_ctxt(), n);
      continue;
    }
    const json& rec = r.value();
    BurstOverheadProfile p;
    p.profNum = n;
    // The OLT codes on as 1 and off as 2, as the setter writes them. A missing field is null,
    // compares unequal to 1 and so reads as off.
    p.state = rec.value("Admin State", json()) == 1;
    const json len = rec.value("Preamble Length", json());
    // An absent or non-integer length stays unset rather than becoming 0. The setter refuses a
    // profile without a length, so such a profile cannot be written back by mistake.
    p.preambleLen = len.is_number_integer() ? std::optional<int>(len.get<int>()) : std::nullopt;
    p.usFec = rec.value("Up FEC Mode", json()) == 1;
    p.preamble = lower_hex(oa_bytes(rec.value("Preamble", json())));
    p.delim = lower_hex(oa_bytes(rec.value("Delimiter", json())));
    if (options().verbose) p.dump();
    out.push_back(std::move(p));
  }
  return out;
}

// Works in two passes: the first checks every profile and builds its record, the second sends the
// records. A bad entry therefore stops the call before anything reaches the OLT. An empty list
// sends nothing and returns false.
bool OltPonPort::setBurstOverheadProfiles(const std::vector<BurstOverheadProfile>& profiles) {
  if (is_epon()) {
    ERROR("{} Burst Overhead Profiles are not supported in EPON Mode", log_ctxt());
    return false;
  }
  if (profiles.size() > kMaxProfiles) {
    ERROR("{} No more than four Burst Profiles are supported", log_ctxt());
    return false;
  }
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
    return false;
  }
  // Preamble and delimiter patterns exist from R4.1.0 on. For older releases they are neither
  // checked nor put in the record.
  const bool patterns = fw("R4.1.0");
  // Logs its own error and returns the verdict. An empty pattern is accepted as it stands; any
  // other must be exactly 16 hex characters.
  auto pattern_ok = [&](const BurstOverheadProfile& p, const char* what, const std::string& v) {
    if (v.empty()) return true;
    if (v.size() != kPatternChars) {
      ERROR("{} Burst Overhead Profile {} {} value of ({}) is not valid.  Must be {} chars ({} bytes) long",
            log_ctxt(), p.profNum, what, v, kPatternChars, kPatternBytes);
      return false;
    }
    if (!all_hex(v)) {
      ERROR("{} Burst Overhead Profile {} {} value ({}) is not valid.  Must only contain hex characters", log_ctxt(),
            p.profNum, what, v);
      return false;
    }
    return true;
  };
  // Every profile is checked first: a caller told true resets the OLT to
  // apply the change, so a partly written set must not report success.
  std::vector<json> records;
  // Collects the verdict over the whole list instead of returning at the first bad profile, so one
  // call logs the errors of all of them.
  bool valid = true;
  for (const auto& p : profiles) {
    bool ok = true;
    if (!p.preambleLen || *p.preambleLen < kMinPreamble || *p.preambleLen > kMaxPreamble) {
      ERROR("{} Burst Overhead Profile {} Preamble Length value of ({}) out of range.  Valid range is ({} - {})",
            log_ctxt(), p.profNum, p.preambleLen ? std::to_string(*p.preambleLen) : "None", kMinPreamble,
            kMaxPreamble);
      ok = false;
    }
    json rec = json::object();
    rec["Admin State"] = p.state ? 1 : 2;
    // The fallback of 0 is never sent: a profile without a length has already set ok to false, and
    // that stops the call before the second pass.
    rec["Preamble Length"] = p.preambleLen.value_or(0);
    rec["Up FEC Mode"] = p.usFec ? 1 : 2;
    if (patterns) {
      // The check stands to the left of && so that it runs, and logs, even when ok is already
      // false. Swapping the operands would hide the later errors of a profile.
      ok = pattern_ok(p, "Preamble", p.preamble) && ok;
      ok = pattern_ok(p, "Delimiter", p.delim) && ok;
      rec["Preamble"] = oa_of_hex(p.preamble);
      rec["Delimiter"] = oa_of_hex(p.delim);
    }
    valid = valid && ok;
    // Pushed for invalid profiles as well, which keeps records[i] in step with profiles[i] for the
    // sending loop.
    records.push_back(std::move(rec));
  }
  if (!valid) return false;
  bool result = false;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const int n = profiles[i].profNum;
    const DeviceReply r = m->set_attribute("PLOAM", fmt::format("Burst Overhead Profile - {}", n), records[i],
                                           "PON Port", 0, px::PaxuStore::pers, PortAttribute::kSetTimeout);
    // Holds the outcome of the latest write. Since the loop ends at the first failure, true at the
    // end means that each profile was accepted. With three profiles and the second refused, the
    // third is not sent and the result is false.
    result = r.ok();
    if (result) {
      INFO("{} Burst Overhead Profile {} has been updated", log_ctxt(), n);
      continue;
    }
    const std::string code = first_code_name(r);
    if (code == "Unsupported")
      ERROR("{} Changing Burst Overhead Profiles is not supported on this OLT version", log_ctxt());
    else
      ERROR("{} Failed to set Burst Overhead Profile {} - {}", log_ctxt(), n, code);
    break;
  }
  return result;
}

// --- speeds ---

std::optional<std::vector<std::string>> OltPonPort::speed_list(std::string_view key, bool forceUpdate) {
  // Older releases get the one fixed speed pair without a read. From R4.0.0 on, the list comes
  // from the OLT and nullopt means that it could not be obtained.
  if (!fw("R4.0.0")) return std::vector<std::string>{"10Gbps/10Gbps"};
  const json v = read(key, forceUpdate);
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& rec : v) {
    if (!rec.is_object()) continue;
    const json down = rec.value("down", json()), up = rec.value("up", json());
    // Accepts unsigned numbers only. Anything else, null included, has no name and is reported by
    // the warnings below in its raw form.
    auto name = [](const json& x) -> std::optional<std::string_view> {
      if (!x.is_number_unsigned()) return std::nullopt;
      return px::PaxuSpeedEnum.find(x.get<std::uint32_t>());
    };
    const auto dn = name(down), un = name(up);
    if (!dn) {
      WARNING("{} Unsupported downstream speed value ({}) reported by OLT", log_ctxt(), down.dump());
      continue;
    }
    if (!un) {
      WARNING("{} Unsupported upstream speed value ({}) reported by OLT", log_ctxt(), up.dump());
      continue;
    }
    // Downstream comes first, the same order in which setSpeeds takes a pair apart.
    out.push_back(fmt::format("{}/{}", *dn, *un));
  }
  // If each record was skipped, the answer is the same as for a failed read, so callers never get
  // an empty list.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> OltPonPort::getSupportedSpeeds(bool forceUpdate) {
  return speed_list("supported_speeds", forceUpdate);
}

std::optional<std::vector<std::string>> OltPonPort::getSpeeds(bool forceUpdate) {
  return speed_list("speeds", forceUpdate);
}

bool OltPonPort::setSpeeds(const std::vector<std::string>& speeds) {
  if (!fw("R4.0.0")) {
    ERROR("{} Setting of Speeds is not supported on this OLT version", log_ctxt());
    return false;
  }
  // The selected list serves to skip a needless write and the supported list to check each pair.
  // Without both, the call fails and sends nothing.
  const auto selected = getSpeeds();
  const auto supported = getSupportedSpeeds();
  if (!selected || !supported) return false;
  // The comparison depends on order: the same pairs in a different order count as a change and are
  // written.
  if (speeds == *selected) {
    INFO("{} Skipping change of Speeds ({}) - values are the same", log_ctxt(), fmt::join(speeds, ", "));
    return true;
  }
  // The records are collected for a single write at the end, so one bad pair leaves the OLT's
  // setting untouched.
  json records = json::array();
  for (const auto& pair : speeds) {
    const auto slash = pair.find('/');
    // Exactly one slash is required. "10Gbps/10Gbps" splits into two names, while "10Gbps" alone
    // or a text with two slashes is refused.
    if (slash == std::string::npos || pair.find('/', slash + 1) != std::string::npos) {
      ERROR("{} Illegal Speed value ({})", log_ctxt(), pair);
      return false;
    }
    const std::string down = pair.substr(0, slash), up = pair.substr(slash + 1);
    const auto dv = px::PaxuSpeeds.find(down), uv = px::PaxuSpeeds.find(up);
    if (!dv) {
      ERROR("{} Downstream Speed ({}) is not one of the supported speed values: {}", log_ctxt(), down,
            joined_names(px::PaxuSpeeds));
      return false;
    }
    if (!uv) {
      ERROR("{} Upstream Speed ({}) is not one of the supported speed values: {}", log_ctxt(), up,
            joined_names(px::PaxuSpeeds));
      return false;
    }
    // Knowing both names is not enough: the OLT supports particular combinations, so the pair is
    // looked up as a whole.
    if (std::find(supported->begin(), supported->end(), pair) == supported->end()) {
      ERROR("{} Speed ({}) is not supported by the OLT. OLT supports these speeds: {}", log_ctxt(), pair,
            fmt::join(*supported, ", "));
      return false;
    }
    records.push_back(json{{"down", *dv}, {"up", *uv}});
  }
  return write("speeds", records);
}

// --- PON tag ---

std::optional<std::string> OltPonPort::getPonTag(bool forceUpdate) {
  // An empty string is the answer for releases without a PON tag; nullopt means that the read gave
  // no usable value.
  if (!fw("R4.1.0")) return "";
  const json v = read("ponTag", forceUpdate);
  if (!v.is_string()) return std::nullopt;
  return lower_hex(oa_bytes(v));
}

bool OltPonPort::setPonTag(const std::string& tag) {
  if (!fw("R4.1.0")) {
    ERROR("{} Setting the {} is not supported on this OLT version", log_ctxt(), "PON Tag");
    return false;
  }
  // An empty tag skips the format checks and goes on to the write.
  if (!tag.empty()) {
    if (tag.size() != kPatternChars) {
      ERROR("{} PON Tag value of ({}) is not valid.  Must be {} chars ({} bytes) long", log_ctxt(), tag,
            kPatternChars, kPatternBytes);
      return false;
    }
    if (!all_hex(tag)) {
      ERROR("{} PON Tag value ({}) is not valid.  Must only contain hex characters", log_ctxt(), tag);
      return false;
    }
  }
  PortAttribute* a = attribute("ponTag");
  // Must be fetched before the write, because it is put back into the cache afterwards. Read
  // later, it could be the new tag, which is not in use until the reset.
  const json running = a->get_attr_val();
  if (!a->set_attr_val(oa_of_hex(tag), px::PaxuStore::pers)) return false;
  // Applied at the next OLT reset: the cache keeps the running tag.
  a->set_cached(running);
  return true;
}

// --- unprovisioned tables ---

std::vector<std::string> OltPonPort::getUnprovisionedMacTable() {
  std::vector<std::string> out;
  if (!is_epon()) {
    ERROR("{} Unprovisioned MAC Table is only supported for EPON", log_ctxt());
    return out;
  }
  // Reads from the OLT each time instead of using the cache, since clear_table changes the table
  // without updating the cached copy. An unreadable table gives an empty list.
  const json v = read("unprovMacTable", true);
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::vector<std::string> OltPonPort::getUnprovisionedOsnTable() {
  std::vector<std::string> out;
  if (!is_gpon()) return out;
  const json v = read("unprovOsnTable", true);
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    const Bytes b = oa_bytes(e);
    // A serial number is four vendor characters followed by four binary bytes. "ABCD" with the
    // bytes 12 34 ab cd becomes "ABCD1234abcd". Entries of any other length are left out, so each
    // result has 12 characters.
    if (b.size() != 8) continue;
    out.push_back(std::string(b.begin(), b.begin() + 4) + lower_hex(ByteView(b).subspan(4)));
  }
  return out;
}

// Clears by writing: remainder becomes the new content of the table, and an empty array removes
// everything. The write goes to the RAM store and past the attribute object, whose cached value is
// not changed.
bool OltPonPort::clear_table(const char* key, const char* what, json remainder) {
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
    return false;
  }
  PortAttribute* a = attribute(key);
  const DeviceReply r =
      m->set_attribute(a->branch(), a->leaf(), remainder, "PON Port", 0, px::PaxuStore::ram, PortAttribute::kSetTimeout);
  if (!r.ok()) {
    ERROR("{} Unable to clear {} - {}", log_ctxt(), what, first_code_name(r));
    return false;
  }
  return true;
}

// Without a list the whole table is cleared. With one, the table is read and the entries not named
// are written back: from A, B and C with B listed, A and C remain. The match is on exact text, so
// the list has to use the spelling that getUnprovisionedMacTable returns.
bool OltPonPort::clearUnprovisionedMacTable(const std::optional<std::vector<std::string>>& mac_list) {
  if (!is_epon() || !fw("R1.3.0")) return false;
  json rest = json::array();
  if (mac_list) {
    for (const auto& mac : getUnprovisionedMacTable())
      if (std::find(mac_list->begin(), mac_list->end(), mac) == mac_list->end()) rest.push_back(mac);
  }
  return clear_table("unprovMacTable", "Unprovisioned MAC Table", std::move(rest));
}

bool OltPonPort::clearUnprovisionedOsnTable(const std::optional<std::vector<std::string>>& osn_list) {
  if (!is_gpon() || !fw("R1.3.0")) return false;
  json rest = json::array();
  if (osn_list) {
    for (const auto& osn : getUnprovisionedOsnTable()) {
      if (std::find(osn_list->begin(), osn_list->end(), osn) != osn_list->end()) continue;
      // Reverses the text form of getUnprovisionedOsnTable: the first four characters are taken as
      // bytes, the other eight are hex for the last four bytes. The getter returns only
      // 12-character entries, so both cuts stay in range.
      Bytes b(osn.begin(), osn.begin() + 4);
      const Bytes tail = HexToByte(osn.substr(4)).value_or(Bytes{});
      b.insert(b.end(), tail.begin(), tail.end());
      rest.push_back(px::octets_to_text(b));
    }
  }
  return clear_table("unprovOsnTable", "Unprovisioned OSN Table", std::move(rest));
}

}  // namespace wuro
