/*
 * Turns the fields of a CPE entry into the two documents kept in MongoDB, one per ONU and one per
 * CPE, and restores entries from the ONU documents. Both directions share the column tables, so a
 * field is written and read back under the same key. The FDB thread calls write_pass, which goes
 * through write_entry and build_docs to the store; populate_fdb takes the opposite path. mu_
 * guards the entry fields and delete counts, write_mu_ the write requests and the monitors, and
 * neither is held here during a store call.
 */
#include "zendrik/umtio/cpe_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stop_token>

#include "common/logging.h"
#include "common/time_text.h"
#include "common/daemon_logging.h"
#include "zendrik/umtio/fdb.h"

namespace zendrik {

namespace {

using json = nlohmann::ordered_json;

// Never throws: a failure while formatting or logging is swallowed, so a log line cannot break a
// write or a restore. The level is checked first to spare the formatting when the line would be
// dropped.
template <class... A>
void state_log(common::logging::Level level, fmt::format_string<A...> f, A&&... a) noexcept {
  static common::logging::Logger& l = common::logging::get_logger("Zendrik");
  if (!l.is_enabled_for(common::logging::to_int(level))) return;
  try {
    l.log(level, "FDB: " + fmt::format(f, std::forward<A>(a)...));
  } catch (...) {
  }
}

// The position of a character is its 6-bit value: 'A' is 0 and '/' is 63. The array also holds the
// closing NUL, so searches must stop at 64.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Compares ASCII text without regard to case. The sizes are compared first, which keeps std::equal
// from reading past the end of b. The casts are needed because std::tolower is undefined for
// negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// How an empty field is written.
enum class Kind { text, time, state, list, zero, base64, number_text, status_code };

// One row serves both section and restore_section. The key is part of the stored format: after a
// rename, values in documents already written are no longer found at restore. The field must match
// the name used in the entry.
struct Col {
  const char* key;
  const char* field;
  Kind kind;
};

// Section tables: document key, entry field, how it is written.
const Col kAuthCols[] = {
    {"State", "eapol_state", Kind::state},
    {"EAPOL Start", "eapol_start", Kind::base64},
    {"Stored PON Tag List", "eapol_pon_tag_list", Kind::list},
    {"Stored NNI Tag List", "eapol_nni_tag_list", Kind::list},
    {"PON Network Config", "eapol_pon_tag_config", Kind::list},
    {"NNI Network Config", "eapol_nni_tag_config", Kind::list},
    {"Create Time", "eapol_create_time", Kind::time},
    {"Last Success Time", "eapol_last_success_time", Kind::time},
    {"Last Failure Time", "eapol_last_failure_time", Kind::time},
    {"Held Period Start Time", "held_period_start_time", Kind::time},
    {"Quiet Period Start Time", "quiet_period_start_time", Kind::time},
    {"Failure Count", "failure_count", Kind::zero},
    {"OLT Service ID", "eapol_service_name", Kind::text},
    {"UNICAST ID", "eapol_ec_chan_id", Kind::zero},
    {"Reset Count", "eapol_reset_count", Kind::zero},
};

// Used for the "DHCP" section, which is DHCPv4. Key and field do not always correspond by name:
// "Remove Time" holds dhcp_expire_time.
const Col kDhcpCols[] = {
    {"State", "dhcp_state", Kind::state},
    {"Client IP Addr", "dhcp_ip_addr", Kind::text},
    {"Client Requested IP Addr", "dhcp_requested_addr", Kind::text},
    {"Client ID", "dhcp_client_id", Kind::text},
    {"Server ID", "dhcp_server_id", Kind::text},
    {"Lease Time", "dhcp_lease_time", Kind::zero},
    {"Circuit ID", "dhcp_circuit_id", Kind::text},
    {"Remote ID", "dhcp_remote_id", Kind::text},
    {"Sub Options", "dhcp_options", Kind::text},
    {"Stored PON Tag List", "dhcp_pon_tag_list", Kind::list},
    {"Stored NNI Tag List", "dhcp_nni_tag_list", Kind::list},
    {"PON Network Config", "dhcp_pon_tag_config", Kind::list},
    {"NNI Network Config", "dhcp_nni_tag_config", Kind::list},
    {"Create Time", "dhcp_create_time", Kind::time},
    {"Remove Time", "dhcp_expire_time", Kind::time},
    {"Last Success Time", "dhcp_last_success_time", Kind::time},
    {"OLT Service ID", "dhcp_service_name", Kind::text},
    {"UNICAST ID", "dhcp_ec_chan_id", Kind::zero},
    {"US CoS Treatment", "dhcp_cos_treatment", Kind::text},
    {"US CoS Value", "dhcp_cos_value", Kind::zero},
    {"Reset Count", "dhcp_reset_count", Kind::zero},
};

// The timers and lifetimes are text here, so an empty one is written as "", while the DHCPv4 lease
// time is written as 0. The elapsed time is turned into text: a number 100 is written as "100",
// comes back as that text and is then written unchanged.
const Col kDhcpv6Cols[] = {
    {"State", "dhcpv6_state", Kind::state},
    {"Client IP Addr", "dhcpv6_ipv6_addr", Kind::text},
    {"Client Requested IP Addr", "dhcpv6_requested_addr", Kind::text},
    {"Client ID", "dhcpv6_client_id", Kind::text},
    {"Client ID Decoded", "dhcpv6_client_id_decoded", Kind::text},
    {"Server ID", "dhcpv6_server_id", Kind::text},
    {"Server ID Decoded", "dhcpv6_server_id_decoded", Kind::text},
    {"T1 Time", "dhcpv6_t1_time", Kind::text},
    {"T2 Time", "dhcpv6_t2_time", Kind::text},
    {"Valid Lifetime", "dhcpv6_valid_lifetime", Kind::text},
    {"Preferred Lifetime", "dhcpv6_preferred_lifetime", Kind::text},
    {"Circuit ID", "dhcpv6_circuit_id", Kind::text},
    {"Remote ID", "dhcpv6_remote_id", Kind::text},
    {"Enterprise Number", "dhcpv6_enterprise_number", Kind::zero},
    {"Sub Options", "dhcpv6_options", Kind::text},
    {"Stored PON Tag List", "dhcpv6_pon_tag_list", Kind::list},
    {"Stored NNI Tag List", "dhcpv6_nni_tag_list", Kind::list},
    {"PON Network Config", "dhcpv6_pon_tag_config", Kind::list},
    {"NNI Network Config", "dhcpv6_nni_tag_config", Kind::list},
    {"Create Time", "dhcpv6_create_time", Kind::time},
    {"Last Success Time", "dhcpv6_last_success_time", Kind::time},
    {"Elapsed Time", "dhcpv6_elapsed_time", Kind::number_text},
    {"ORO", "dhcpv6_oro", Kind::text},
    {"OLT Service ID", "dhcpv6_service_name", Kind::text},
    {"UNICAST ID", "dhcpv6_ec_chan_id", Kind::zero},
    {"Server Status Code", "dhcpv6_option_code", Kind::status_code},
    {"Server Status Message", "dhcpv6_option_message", Kind::text},
    {"US CoS Treatment", "dhcpv6_cos_treatment", Kind::text},
    {"US CoS Value", "dhcpv6_cos_value", Kind::zero},
    {"Reset Count", "dhcpv6_reset_count", Kind::zero},
};

// "Last Success Time" is read from pppoe_last_time, which lacks the "success" of the other
// protocols' field names.
const Col kPppoeCols[] = {
    {"State", "pppoe_state", Kind::state},
    {"Circuit ID", "pppoe_circuit_id", Kind::text},
    {"Remote ID", "pppoe_remote_id", Kind::text},
    {"Session ID", "pppoe_session_id", Kind::zero},
    {"Stored PON Tag List", "pppoe_pon_tag_list", Kind::list},
    {"Stored NNI Tag List", "pppoe_nni_tag_list", Kind::list},
    {"PON Network Config", "pppoe_pon_tag_config", Kind::list},
    {"NNI Network Config", "pppoe_nni_tag_config", Kind::list},
    {"Create Time", "pppoe_create_time", Kind::time},
    {"Last Success Time", "pppoe_last_time", Kind::time},
    {"OLT Service ID", "pppoe_service_name", Kind::text},
    {"UNICAST ID", "pppoe_ec_chan_id", Kind::zero},
    {"US CoS Treatment", "pppoe_cos_treatment", Kind::text},
    {"US CoS Value", "pppoe_cos_value", Kind::zero},
    {"Reset Count", "pppoe_reset_count", Kind::zero},
};

// A missing field reads as null, the same as one that is present but null. The result refers into
// f or to a shared null, so f must outlive it and must not be changed while it is in use.
const json& field_of(const json& f, const char* name) {
  static const json kNull;
  auto it = f.find(name);
  return it == f.end() ? kNull : *it;
}

// Gives the document value of a field, replacing null by the empty form of its kind: "Unknown" for
// a state, "" for text, [] for a list, 0 for a number. Most other values pass through unchanged.
// restored is the counterpart and must be kept in step with it.
json cell(const json& v, Kind kind) {
  switch (kind) {
    case Kind::state: return v.is_null() ? json("Unknown") : v;
    case Kind::text:
    case Kind::time: return v.is_null() ? json("") : v;
    case Kind::list: return v.is_null() ? json::array() : v;
    case Kind::zero: return v.is_null() ? json(0) : v;
    // Only binary values are encoded. Anything else, including a missing field, is written as null
    // and not as "".
    case Kind::base64:
      if (v.is_binary()) return base64_encode(v.get_binary());
      return nullptr;
    case Kind::number_text:
      if (v.is_number()) return v.dump();
      return v.is_string() ? v : json("");
    // Zero counts as no code here: 0, "" and null are all written as "", while 2 stays 2.
    case Kind::status_code:
      if (v.is_null() || v == json(0) || v == json("")) return "";
      return v;
  }
  return nullptr;
}

// Writes every column, even when the entry lacks the field, so a section has the same keys in the
// same order for each CPE.
template <size_t N>
json section(const json& f, const Col (&cols)[N]) {
  json s = json::object();
  for (const auto& c : cols) s[c.key] = cell(field_of(f, c.field), c.kind);
  return s;
}

// For log lines: anything but a string, null included, shows as "Unknown".
std::string state_text(const json& f, const char* field) {
  const json& v = field_of(f, field);
  return v.is_string() ? v.get<std::string>() : std::string("Unknown");
}

// Final means that the exchange is over, so write_pass can end its watch on the CPE. Each protocol
// has its own set of state names.
bool is_final(FdbProtocol p, std::string_view s) {
  switch (p) {
    case FdbProtocol::eapol: return is_final_eapol_state(s);
    case FdbProtocol::dhcpv4: return is_final_dhcpv4_state(s);
    case FdbProtocol::dhcpv6: return is_final_dhcpv6_state(s);
    case FdbProtocol::pppoe: return is_final_pppoe_state(s);
  }
  return false;
}

// The names must agree with the "State" rows of the column tables, otherwise write_pass would look
// for the end of an exchange in the wrong field.
const char* state_field(FdbProtocol p) {
  switch (p) {
    case FdbProtocol::eapol: return "eapol_state";
    case FdbProtocol::dhcpv4: return "dhcp_state";
    case FdbProtocol::dhcpv6: return "dhcpv6_state";
    case FdbProtocol::pppoe: return "pppoe_state";
  }
  return "eapol_state";
}

// The entry field a document value restores to; null for an empty one.
json restored(const json& v, Kind kind, const std::string& mac) {
  switch (kind) {
    // Undoes cell: "Unknown" was written for a missing state and becomes null again, so it is not
    // mistaken for a real state.
    case Kind::state: return (v.is_string() && v != json("Unknown")) ? v : json();
    case Kind::time:
      // The text itself is kept, not the parsed time. Text that does not parse becomes null.
      return (v.is_string() && common::parse_utc_text(v.get<std::string>())) ? v : json();
    case Kind::base64: {
      if (!v.is_string()) return nullptr;
      auto bytes = base64_decode(v.get<std::string>());
      // A damaged value costs only this one field; the rest of the entry is still restored.
      if (!bytes) {
        state_log(common::logging::Level::Debug,
                  "Decode exception when converting eapol start string from mongodb for cpe: {}", mac);
        return nullptr;
      }
      return json::binary(std::move(*bytes));
    }
    case Kind::status_code: return (v.is_null() || v == json("")) ? json() : v;
    // Text, lists, numbers and number text are taken as stored. An empty text therefore stays ""
    // and does not return to null; cell writes both the same way.
    default: return v;
  }
}

// Overwrites only fields whose key is present in the stored section. With the section or a key
// missing, the field keeps what the caller put into f beforehand, so f must already hold its
// defaults.
template <size_t N>
void restore_section(json& f, const json& doc, const char* section, const Col (&cols)[N], const std::string& mac) {
  auto s = doc.find(section);
  if (s == doc.end() || !s->is_object()) return;
  for (const auto& c : cols) {
    auto it = s->find(c.key);
    if (it != s->end()) f[c.field] = restored(*it, c.kind, mac);
  }
}

// Reads doc[a][b] without throwing: null when either level is missing or when doc[a] is not an
// object. The result refers into doc, which must outlive it.
const json& at2(const json& doc, const char* a, const char* b) {
  static const json kNull;
  auto x = doc.find(a);
  if (x == doc.end() || !x->is_object()) return kNull;
  auto y = x->find(b);
  return y == x->end() ? kNull : *y;
}

}  // namespace

// Packs three bytes into 24 bits and emits them as four 6-bit characters, filling a short last
// group with '='. The single byte 1 gives n = 65536, the indices 0 and 16, and so "AQ==".
std::string base64_encode(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = uint32_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= uint32_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kB64[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kB64[n & 63] : '=';
  }
  return out;
}

// Strict decoder: the length must be a multiple of four, and a character outside the alphabet,
// such as a space or line break, gives nullopt. Empty text is valid and gives an empty vector.
// "AQ==" collects 0 and 16, is shifted twice for the padding to 65536, and yields the byte 1.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    const char* p = std::char_traits<char>::find(kB64, 64, c);
    return p ? int(p - kB64) : -1;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding is accepted only in the last two places of the last group. The shift still
      // happens, so that the data bits end up where the byte extraction below expects them.
      if (c == '=' && last && j >= 2) {
        ++pad;
        n <<= 6;
        continue;
      }
      int v = val(c);
      // Rejects a character that follows padding, as in "AB=C", as well as an unknown one.
      if (v < 0 || pad) return std::nullopt;
      n = (n << 6) | uint32_t(v);
    }
    out.push_back(uint8_t(n >> 16));
    // One '=' means two bytes in the group, two mean a single byte.
    if (pad < 2) out.push_back(uint8_t(n >> 8));
    if (pad < 1) out.push_back(uint8_t(n));
  }
  return out;
}

// The EAPOL and DHCPv6 names match in any case; the PPPoE and DHCPv4 ones must match exactly, so
// "ack" is not final.
bool is_final_eapol_state(std::string_view s) { return iequals(s, "success") || iequals(s, "failure"); }
bool is_final_pppoe_state(std::string_view s) { return s == "PADS" || s == "PADT"; }
bool is_final_dhcpv4_state(std::string_view s) { return s == "ACK" || s == "NAK" || s == "Release" || s == "Decline"; }
bool is_final_dhcpv6_state(std::string_view s) {
  return iequals(s, "bound") || iequals(s, "released") || iequals(s, "declined");
}

// Builds both documents from one copy of the fields, so they agree with each other even if the
// entry changes meanwhile. Returns nullopt when the entry has no ONU ID, since the ONU document is
// keyed by it.
std::optional<FDB::Docs> FDB::build_docs(const FdbEntry& entry) const {
  json f;
  std::optional<int64_t> dc;
  {
    // The fields and the delete count are copied under one lock; all the formatting below then
    // works on the copy without holding up other users of the entries.
    std::lock_guard lk(mu_);
    f = entry.fields;
    const json& id = field_of(f, "onu_id");
    if (id.is_string()) {
      auto it = delete_counts_.find(id.get<std::string>());
      if (it != delete_counts_.end()) dc = it->second;
    }
  }
  const json& onu_id = field_of(f, "onu_id");
  if (!onu_id.is_string() || onu_id.get_ref<const std::string&>().empty()) return std::nullopt;
  // Taken once, so both documents carry the same time. populate_fdb later compares this text to
  // choose between documents.
  const std::string time = common::utc_now_text(clock_);
  const json cntl = {{"Version", field_of(f, "cntl_version")}, {"MAC Address", field_of(f, "cntl_mac_address")}};
  const json olt = {{"MAC Address", field_of(f, "olt_mac_address")},
                    {"Header Length", field_of(f, "ec_tlv_length")},
                    {"Version", field_of(f, "ec_version")},
                    {"UMT RX Channel Info", field_of(f, "ec_rx_chan_info")},
                    {"UMT TX Channel Info", field_of(f, "ec_tx_chan_info")}};
  json auth = section(f, kAuthCols);
  json dhcp = section(f, kDhcpCols);
  json dhcpv6 = section(f, kDhcpv6Cols);
  json pppoe = section(f, kPppoeCols);

  Docs d;
  d.onu_id = onu_id.get<std::string>();
  json radius_onu;
  // With authentication off, the ONU document gets fixed blanks whatever the entry holds. With it
  // on, missing values stay null here, unlike in the CPE document below.
  if (flags_.auth) {
    radius_onu = {{"User Name Override", field_of(f, "user_name_override")},
                  {"NAS Identifier", field_of(f, "nas_identifier")},
                  {"Default NAS Identifier", field_of(f, "default_nas_identifier")},
                  {"NAS Port ID", field_of(f, "nas_port_id")}};
  } else {
    radius_onu = {{"User Name Override", ""}, {"NAS Identifier", ""}, {"Default NAS Identifier", true}, {"NAS Port ID", ""}};
  }
  // The writer sets only "CPEs".<mac> of it (replaced whole; the ONU's other CPEs stay).
  json cpes = json::object();
  // The sections are copied here, before "Client MAC" is added to them below; moving this later
  // would put that key into the ONU document too.
  cpes[entry.mac] = {{"RADIUS", radius_onu}, {"AUTH", auth}, {"DHCP", dhcp}, {"DHCPV6", dhcpv6}, {"PPPoE", pppoe}};
  d.onu_cpe_state = {{"CNTL", cntl},
                     {"OLT", olt},
                     {"CPEs", std::move(cpes)},
                     {"CPE", {{"Delete Count", dc ? json(*dc) : json(nullptr)}}},
                     {"_id", d.onu_id},
                     {"Time", time}};

  // For the CPE document, where a missing RADIUS text is written as "" and not as null.
  auto text_or_empty = [&](const char* k) { return cell(field_of(f, k), Kind::text); };
  const json& dni = field_of(f, "default_nas_identifier");
  json radius = {{"User Name Override", text_or_empty("user_name_override")},
                 {"NAS Identifier", text_or_empty("nas_identifier")},
                 {"Default NAS Identifier", dni.is_null() ? json(true) : dni},
                 {"NAS Port ID", text_or_empty("nas_port_id")}};
  // The MAC appears only in the sections of protocols that are switched on; the others get "" but
  // keep all their columns.
  auth["Client MAC"] = flags_.auth ? entry.mac : "";
  dhcp["Client MAC"] = flags_.dhcpv4 ? entry.mac : "";
  dhcpv6["Client MAC"] = flags_.dhcpv6 ? entry.mac : "";
  pppoe["Client MAC"] = flags_.pppoe ? entry.mac : "";
  d.cpe_state = {{"CNTL", cntl},  {"OLT", olt},       {"ONU", {{"ID", d.onu_id}}},
                 {"RADIUS", radius}, {"802-1X", auth}, {"DHCP", dhcp},
                 {"DHCPV6", dhcpv6}, {"PPPoE", pppoe}, {"_id", entry.mac},
                 {"Time", time}};
  return d;
}

// Null when the entry has no ONU. Each call builds both documents afresh, so results of separate
// calls can differ in "Time".
json FDB::fdb_entry_to_cpe_state_doc(const FdbEntry& entry) const {
  auto d = build_docs(entry);
  return d ? d->cpe_state : json();
}

json FDB::fdb_entry_to_onu_cpe_state_doc(const FdbEntry& entry) const {
  auto d = build_docs(entry);
  return d ? d->onu_cpe_state : json();
}

// False means either that there is no ONU ID or that the store reported failure; write_pass checks
// onu_id to tell the two apart.
bool FDB::write_entry(const FdbEntry& entry) {
  auto d = build_docs(entry);
  if (!d) {
    state_log(common::logging::Level::Debug, "CPE: {} has no ONU, state not written", entry.mac);
    return false;
  }
  return store_.write_client_state(d->onu_id, entry.mac, d->onu_cpe_state, d->cpe_state);
}

// One round of the writer: first the requested writes, then the watched exchanges that ended or
// have lasted too long, then re-authentication. Requests and watches are copied under write_mu_
// and worked through without it, so other threads can add new ones during a slow write. Each is
// removed only if it is still the one that was copied.
void FDB::write_pass() {
  std::map<std::string, uint64_t> requests;
  {
    std::lock_guard lk(write_mu_);
    requests = write_requests_;
  }
  for (const auto& [mac, count] : requests) {
    auto entry = find_entry(mac);
    bool done = false;
    if (!entry) {
      // The entry is gone, so there is nothing left to write and the request is dropped.
      done = true;
    } else {
      json f = fields(*entry);
      state_log(common::logging::Level::Debug,
                "Writing state to MongoDB for CPE: {} eapol_state: {}, dhcp_state: {}, dhcpv6_state: {}, pppoe_state: {}",
                mac, state_text(f, "eapol_state"), state_text(f, "dhcp_state"), state_text(f, "dhcpv6_state"),
                state_text(f, "pppoe_state"));
      done = write_entry(*entry);
      if (!done && field_of(f, "onu_id").is_null()) done = true;  // nothing to write it under
    }
    // After a failed write the request stays in the map and is tried again in the next pass.
    if (!done) continue;
    std::lock_guard lk(write_mu_);
    auto it = write_requests_.find(mac);
    // A request that came in during the write stays for the next pass.
    if (it != write_requests_.end() && it->second == count) write_requests_.erase(it);
  }

  // Only the order of the protocols within a pass; each has its own map of watches.
  static constexpr FdbProtocol kForcedOrder[] = {FdbProtocol::eapol, FdbProtocol::pppoe, FdbProtocol::dhcpv4,
                                                 FdbProtocol::dhcpv6};
  for (auto p : kForcedOrder) {
    std::map<std::string, common::Clock::wall_time> watched;
    {
      std::lock_guard lk(write_mu_);
      watched = monitors_[static_cast<int>(p)];
    }
    const auto now = clock_.wall_now();
    for (const auto& [mac, start] : watched) {
      auto entry = find_entry(mac);
      bool end = false;
      if (!entry) {
        end = true;
      } else {
        json f = fields(*entry);
        const json& st = field_of(f, state_field(p));
        // A final state ends the watch without a write from this loop. An exchange still
        // unfinished after kForceStateWriteTime is written as it stands, and the watch ends only
        // if that write succeeds.
        if (st.is_string() && is_final(p, st.get_ref<const std::string&>())) {
          end = true;
        } else if (now - start >= kForceStateWriteTime) {
          end = write_entry(*entry);
        }
      }
      if (!end) continue;
      std::lock_guard lk(write_mu_);
      auto it = monitors_[static_cast<int>(p)].find(mac);
      // A new exchange begun meanwhile keeps its own watch.
      if (it != monitors_[static_cast<int>(p)].end() && it->second == start) monitors_[static_cast<int>(p)].erase(it);
    }
  }
  // Comes last, so an exception from the work above skips it for this pass.
  if (flags_.auth) re_auth_pass();
}

// A CPE can appear under several ONUs; the document with the latest "Time" wins, whatever the
// order of docs. Sections of protocols that are switched off are not restored.
void FDB::populate_fdb(const std::vector<json>& docs) {
  std::map<std::string, std::string> restored_time;  // CPE MAC -> "Time" of its document
  for (const auto& doc : docs) {
    if (!doc.is_object() || !doc.contains("_id") || !doc["_id"].is_string()) continue;
    const std::string onu_id = doc["_id"].get<std::string>();
    const json& t = field_of(doc, "Time");
    const std::string time = t.is_string() ? t.get<std::string>() : std::string();
    const json& dc = at2(doc, "CPE", "Delete Count");
    {
      std::lock_guard lk(mu_);
      // A missing or non-integer count becomes 0, so an ONU that was read always has one. This
      // happens even when the document has no usable "CPEs".
      delete_counts_[onu_id] = dc.is_number_integer() ? dc.get<int64_t>() : 0;
    }
    const json& cpes = field_of(doc, "CPEs");
    if (!cpes.is_object()) continue;
    for (const auto& [mac, cpe] : cpes.items()) {
      if (!cpe.is_object()) continue;
      auto seen = restored_time.find(mac);
      // The times are compared as text. A document without one counts as "", so it loses to a
      // dated one, and with equal times the later in docs wins.
      if (seen != restored_time.end() && seen->second > time) continue;
      // Keys are lower-case MACs as written; anything else restores nothing.
      if (std::any_of(mac.begin(), mac.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); }))
        continue;
      auto e = create_entry(mac);
      if (!e) continue;
      // Built apart from the shared entry and moved in under the lock at the end, so no reader
      // that takes mu_ sees a half-restored CPE.
      json f = new_entry_fields();
      f["onu_id"] = onu_id;
      f["client_mac_addr"] = mac;
      f["cntl_version"] = at2(doc, "CNTL", "Version");
      f["cntl_mac_address"] = at2(doc, "CNTL", "MAC Address");
      f["olt_mac_address"] = at2(doc, "OLT", "MAC Address");
      f["ec_version"] = at2(doc, "OLT", "Version");
      f["ec_tlv_length"] = at2(doc, "OLT", "Header Length");
      f["ec_rx_chan_info"] = at2(doc, "OLT", "UMT RX Channel Info");
      f["ec_tx_chan_info"] = at2(doc, "OLT", "UMT TX Channel Info");
      if (flags_.auth) {
        restore_section(f, cpe, "AUTH", kAuthCols, mac);
        // A stored null passes through restored unchanged, and a missing key may leave the
        // default, so the counter is made a number here.
        if (f["failure_count"].is_null()) f["failure_count"] = 0;
        const json& dni = at2(cpe, "RADIUS", "Default NAS Identifier");
        f["default_nas_identifier"] = dni.is_null() ? json(true) : dni;
        f["user_name_override"] = at2(cpe, "RADIUS", "User Name Override");
        f["nas_identifier"] = at2(cpe, "RADIUS", "NAS Identifier");
        f["nas_port_id"] = at2(cpe, "RADIUS", "NAS Port ID");
      }
      if (flags_.dhcpv4) restore_section(f, cpe, "DHCP", kDhcpCols, mac);
      if (flags_.dhcpv6) restore_section(f, cpe, "DHCPV6", kDhcpv6Cols, mac);
      if (flags_.pppoe) restore_section(f, cpe, "PPPoE", kPppoeCols, mac);
      {
        std::lock_guard lk(mu_);
        e->fields = std::move(f);
      }
      // Noted only after a successful restore, so a skipped document does not block another for
      // the same CPE.
      restored_time[mac] = time;
    }
  }
}

// False only when the store gives no result; an empty list counts as success and restores nothing.
bool FDB::populate_fdb() {
  auto docs = store_.read_onu_cpe_states();
  if (!docs) return false;
  populate_fdb(*docs);
  return true;
}

// Does nothing if the thread already runs. The loop waits before its first pass, so the first
// write comes kStateWriteTime after the start, not at once.
void FDB::start() {
  if (thread_.running()) return;
  started_at_ = clock_.now();
  // An exception that escapes the body goes to the program's hook.
  thread_ = common::OwnedThread("FDB", common::with_exception_hook([this](std::stop_token st) {
    std::stop_callback wake(st, [this] {
      // The lock keeps the wake-up from falling between the waiter's check of the stop request and
      // its sleep, where it would be lost until the interval ran out.
      std::lock_guard lk(thread_mu_);
      thread_cv_.notify_all();
    });
    while (!st.stop_requested()) {
      {
        std::unique_lock lk(thread_mu_);
        clock_.wait_for(thread_cv_, lk, kStateWriteTime, [&] { return st.stop_requested(); });
      }
      // A stop ends the loop at once, without a last pass over waiting requests.
      if (st.stop_requested()) break;
      // Stands outside the try, so an exception from the hook is not logged as a failed pass but
      // leaves the loop and ends the thread.
      if (pass_hook_) pass_hook_();
      try {
        write_pass();
      } catch (const std::exception& e) {
        // The thread goes on after a failed pass. Requests not yet removed are still in the map
        // and are taken up by the next one.
        state_log(common::logging::Level::Error, "state writer pass failed: {}", e.what());
      }
      // Failed passes count too.
      passes_.fetch_add(1);
    }
  }));
}

void FDB::stop() { thread_.join(); }

}  // namespace zendrik
