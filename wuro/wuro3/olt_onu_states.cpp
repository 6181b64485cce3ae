// The ONU states of an OLT's PON, read straight from the OLT: one row per
// base link, and the ONUs the OLT has seen but nobody provisioned.

#include <fmt/format.h>

#include <algorithm>

#include "wuro/lib/paxu/paxu_ec.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/coroner.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/onu.h"
#include "wuro/wuro3/table_instances.h"

namespace wuro {

namespace {

using json = nlohmann::ordered_json;

// Builds one JSON object holding the state of the ONUs on an OLT's PON. getOnuStates gets a
// transport, the PON mode and the base link ids, then hands over to the EPON or the GPON builder.
// Each builder reads one link at a time, derives a state from the registration status and the
// reasons for its loss, and keys the row by MAC or serial number. Afterwards it adds the
// unprovisioned ONUs that the PON port lists. A link that cannot be read or keyed is skipped,
// while a failure before the links are known gives no object.
constexpr CodeName kOnuStateEntries[] = {
    {1, "Registered"}, {2, "Deregistered"}, {3, "Deregistered - Dying Gasp"}, {4, "Unprovisioned"}, {5, "Disallowed"},
};

// These must stay in step with the codes in kOnuStateEntries: rows carry the number, and
// states_state_name looks the same number up for its text.
constexpr std::uint32_t kStateRegistered = 1, kStateDeregistered = 2, kStateDyingGasp = 3, kStateUnprovisioned = 4,
                        kStateDisallowed = 5;
// Compared with "Registration Status" as the OLT reports it. Zero makes the builders skip the
// link, 1 is registered, and other values they accept start out as deregistered.
constexpr std::uint64_t kStatesLinkRegistered = 1;
constexpr std::uint64_t kStatesEnabled = 1, kStatesDisabled = 2;

// Yields a value only when the key is present and the codec stored an unsigned integer. Null, text
// and signed numbers all come back as nullopt, so callers need one check for both absent and
// unusable.
std::optional<std::uint64_t> states_uint(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Falls back to "Unknown" both when the reason is not an unsigned number and when the enum does
// not list its code, so a row always has text here.
std::string states_reason(const json& v) {
  const auto code = states_uint(v, "Deregistration Reason");
  const auto name = code ? paxu::PaxuDeregistrationReasonEnum.find(static_cast<std::uint32_t>(*code)) : std::nullopt;
  return name ? std::string(*name) : std::string("Unknown");
}

std::string states_state_name(std::uint32_t state) { return std::string(OnuStateEnum.at(state)); }

// Two lowercase digits per byte, with leading zeros kept: the bytes ff 01 become "ff01".
std::string states_hex(ByteView b) {
  std::string out;
  for (std::uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// A vendor id is four printable ASCII characters; anything else cannot make
// the row's key text.
bool states_vendor_ok(std::string_view vendor) {
  // The range test holds whether char is signed or not: byte 0xFF is either negative and below
  // 0x20, or 255 and above 0x7E.
  return vendor.size() == 4 &&
         std::all_of(vendor.begin(), vendor.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// The registration id as text: up to its first byte that is not ASCII or is
// NUL, whichever comes first.
std::string states_reg_id_text(ByteView id) {
  std::string out;
  for (std::uint8_t c : id) {
    // The bytes 'a' 'b' 0xFF 'c' give "ab". The rest is not lost to the caller, because the GPON
    // row also carries the full id in hex.
    if (c == 0 || c > 0x7F) break;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// An octet string as the codec gives it (Latin-1 text); null stays null.
std::optional<Bytes> states_octets(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return paxu::text_to_octets(v.get_ref<const std::string&>());
}

}  // namespace

// Both lookups are built on the one entry array, so a new state needs adding only there. With
// constinit they are ready before any dynamic initialisation runs.
constinit const CodeToName OnuStateEnum{kOnuStateEntries};
constinit const NameToCode OnuStates{kOnuStateEntries};

// nullopt means the states could not be determined; an empty object means the PON was read and had
// nothing to report. Callers have to keep the two apart.
std::optional<json> Olt::getOnuStates() {
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OLT OAM Transport", address);
    return std::nullopt;
  }
  const PonMode pon_mode = mode();
  // The mode decides which attributes are asked for and how rows are keyed, so without it there is
  // no usable default.
  if (pon_mode == PonMode::Unknown) {
    ERROR("OLT {}  Unable to get ONU states - unknown PON mode", address);
    return std::nullopt;
  }
  const auto ids = table_instances(
      paxu().paxu_get("getOnuStates", [&] { return m->get_attribute("PON Port", "Base Link Table", "PON Port"); }));
  // No table is not an empty PON: a caller would take every ONU for gone.
  if (!ids) {
    ERROR("OLT {}  Unable to read the Base Link Table", address);
    return std::nullopt;
  }
  return pon_mode == PonMode::EPON ? eponOnuStates(*m, *ids) : gponOnuStates(*m, *ids);
}

// Rows are keyed by MAC text. Links go in first, because the second pass checks those keys before
// adding an unprovisioned MAC.
json Olt::eponOnuStates(paxu::Wuro_Paxu_Messages& m, const std::vector<std::uint32_t>& base_links) {
  json rows = json::object();
  const auto coroner = getCoroner();
  const std::vector<std::string> names{"MAC Address",           "LLID",                  "Registration Status",
                                       "Deregistration Reason", "Registration Allowed", "Round Trip Time"};
  for (std::uint32_t id : base_links) {
    const json v = m.get_base_link_mpcp_vals(id, names);
    if (!v.is_object() || v.empty()) {
      ERROR("OLT {} Link {}  Unable to retrieve MPCP Link attributes", address, id);
      // One unreadable link costs only its own row; the remaining links are still reported.
      continue;
    }
    std::uint64_t mac = 0;  // zero: none
    if (const auto it = v.find("MAC Address"); it != v.end() && it->is_string())
      mac = mac_key(it->get<std::string>()).value_or(0);
    const auto llid = states_uint(v, "LLID");
    const auto status = states_uint(v, "Registration Status");
    // A zero MAC, LLID or status leaves the link without a row, and no error is logged. The two
    // contains checks also guard the later reads: v is const, and operator[] on a const object
    // requires the key to exist.
    if (mac == 0 || !llid || *llid == 0 || !status || *status == 0 || !v.contains("Deregistration Reason") ||
        !v.contains("Round Trip Time"))
      continue;
    const auto status_name = paxu::PaxuPonLinkRegistrationStatusEnum.find(static_cast<std::uint32_t>(*status));
    if (!status_name) {
      ERROR("OLT {} Link {}  Unknown Registration Status {}", address, id, *status);
      continue;
    }
    // Going through the numeric key gives every MAC one spelling, so the lookups by key below do
    // not depend on how the OLT wrote it.
    const std::string key = mac_from_key(mac);
    std::uint32_t state = *status == kStatesLinkRegistered ? kStateRegistered : kStateDeregistered;
    if (state == kStateDeregistered) {
      // Disallowed is tested before the gasp, so a link that is both shows as Disallowed. An
      // absent "Registration Allowed" is nullopt, which never equals Disabled, and the Coroner is
      // then asked.
      if (states_uint(v, "Registration Allowed") == kStatesDisabled)
        state = kStateDisallowed;
      else if (coroner && coroner->is_onu_dead(key))
        state = kStateDyingGasp;
    }
    json row = json::object();
    row["llid"] = *llid;
    row["link_id"] = id;
    row["state"] = state;
    row["state_str"] = states_state_name(state);
    row["dereg_str"] = states_reason(v);
    row["rtt"] = v["Round Trip Time"];
    rows[key] = std::move(row);
  }
  auto port = ponPort();
  // Without a PON port there is no unprovisioned list, yet the link rows already gathered are
  // still returned.
  if (!port) return rows;
  const auto onus = getOnus();
  for (const auto& text : port->getUnprovisionedMacTable()) {
    const auto mac = mac_key(text);
    if (!mac) continue;
    const std::string key = mac_from_key(*mac);
    // A MAC that already has a link row keeps it, since that row holds the LLID and the real
    // state.
    if (rows.contains(key)) continue;
    // A secondary link of a known ONU shows up here while its ONU is
    // provisioned; the ONU's own MAC ends the search.
    bool secondary = false;
    for (const auto& onu : onus) {
      // The cast is needed to reach the address. Entries that are not an Onu can still claim the
      // MAC through isLinkSecondary.
      const auto as_onu = std::dynamic_pointer_cast<Onu>(onu);
      if (as_onu && mac_key(as_onu->address) == mac) break;
      if (onu->isLinkSecondary(key)) {
        secondary = true;
        break;
      }
    }
    if (secondary) continue;
    json row = json::object();
    row["llid"] = nullptr;
    row["link_id"] = nullptr;
    row["state"] = kStateUnprovisioned;
    row["state_str"] = states_state_name(kStateUnprovisioned);
    row["dereg_str"] = "Not Applicable";
    row["rtt"] = nullptr;
    rows[key] = std::move(row);
  }
  return rows;
}

// Works like the EPON builder with two differences: the gasp comes from the link's own attribute
// instead of the Coroner, and it takes precedence over Disallowed.
json Olt::gponOnuStates(paxu::Wuro_Paxu_Messages& m, const std::vector<std::uint32_t>& base_links) {
  json rows = json::object();
  const bool expected_ids = chkFwVersion("R2.3.0");
  std::vector<std::string> names{"ONU Serial Number", "Alloc ID",          "Registration Status",   "Registration Allowed",
                                 "Dying Gasp",        "Registration ID",   "Deregistration Reason", "Equalization Delay"};
  if (expected_ids) names.push_back("Expected Registration ID");
  for (std::uint32_t id : base_links) {
    const json v = m.get_base_link_ploam_vals(id, names).values;
    if (!v.is_object() || v.empty()) {
      ERROR("OLT {} Link {}  Unable to retrieve PLOAM Link attributes", address, id);
      continue;
    }
    const auto serial = states_uint(v, "ONU Serial Number");
    const auto alloc = states_uint(v, "Alloc ID");
    const auto status = states_uint(v, "Registration Status");
    const auto gasp = states_uint(v, "Dying Gasp");
    if (!serial || !alloc || !status || !gasp || !v.contains("Registration ID") || !v.contains("Deregistration Reason"))
      continue;
    std::string vendor;
    // The top four bytes of the 64-bit serial are the vendor id, highest byte first.
    // 0x414243440102030a gives "ABCD", and the low 32 bits then complete the key as
    // "ABCD0102030a".
    for (int s = 56; s >= 32; s -= 8) vendor.push_back(static_cast<char>((*serial >> s) & 0xFF));
    if (!states_vendor_ok(vendor)) {
      ERROR("OLT {}  Dropping OLT Link {} - Invalid ONU OSN ({:016x})", address, id, *serial);
      continue;
    }
    const std::string key = vendor + fmt::format("{:08x}", static_cast<std::uint32_t>(*serial & 0xFFFFFFFFu));
    std::uint32_t state = *status == kStatesLinkRegistered ? kStateRegistered : kStateDeregistered;
    if (state == kStateDeregistered) {
      // The indication is Enabled or Disabled: Disabled (2) is no gasp.
      if (*gasp == kStatesEnabled)
        state = kStateDyingGasp;
      else if (states_uint(v, "Registration Allowed") == kStatesDisabled)
        state = kStateDisallowed;
    }
    json row = json::object();
    row["onu_id"] = *alloc;
    row["link_id"] = id;
    row["state"] = state;
    row["state_str"] = states_state_name(state);
    row["dereg_str"] = states_reason(v);
    const auto reg_id = states_octets(v["Registration ID"]);
    // Text and hex come from the same octets, and both are null when the codec gave no string.
    row["reg_id"] = reg_id ? json(states_reg_id_text(*reg_id)) : json(nullptr);
    row["reg_id_hex"] = reg_id ? json(states_hex(*reg_id)) : json(nullptr);
    std::string expected = "ANY";
    if (auto e = v.find("Expected Registration ID"); e != v.end() && e->is_string()) {
      const std::string& t = e->get_ref<const std::string&>();
      // Cuts the NUL fill, so "pw-1" followed by two NULs becomes "pw-1". With no NUL, find
      // returns npos and substr keeps the whole text. "ANY" stays only when the attribute was not
      // asked for or is not a string.
      expected = t.substr(0, t.find('\0'));
    }
    row["exp_reg_id"] = expected;
    auto eq = v.find("Equalization Delay");
    row["eq_delay"] = eq != v.end() ? *eq : json(nullptr);
    rows[key] = std::move(row);
  }
  auto port = ponPort();
  if (!port) return rows;
  for (const auto& osn : port->getUnprovisionedOsnTable()) {
    if (!states_vendor_ok(std::string_view(osn).substr(0, 4))) {
      // The first four bytes are logged in hex because they may be unprintable; the min calls keep
      // a shorter serial within bounds.
      ERROR("OLT {}  Dropping Unprovisioned ONU - Invalid ONU OSN ({})", address,
            states_hex(ByteView(reinterpret_cast<const std::uint8_t*>(osn.data()), std::min<std::size_t>(osn.size(), 4))) +
                osn.substr(std::min<std::size_t>(osn.size(), 4)));
      continue;
    }
    json row = json::object();
    row["onu_id"] = nullptr;
    row["link_id"] = nullptr;
    row["state"] = kStateUnprovisioned;
    row["state_str"] = states_state_name(kStateUnprovisioned);
    row["dereg_str"] = "Not Applicable";
    row["reg_id"] = nullptr;
    row["exp_reg_id"] = nullptr;
    row["eq_delay"] = nullptr;
    rows[osn] = std::move(row);
  }
  return rows;
}

}  // namespace wuro
