/*
 * Keeps one record per CPE, keyed by lower-case MAC, that frames, configuration documents and
 * timed passes change. A PON frame enters through update_from_pon_frame, which finds or creates
 * the entry, stores its location and, when something is new or unset, pulls ONU data in through
 * update_configuration and apply_onu_cfg_locked. on_onu_cfg feeds the same last step, then
 * compares counters to decide on resets and deletions. mu_ covers the table and the entry fields,
 * while write requests and the two hooks have mutexes of their own. Store calls and hooks run with
 * mu_ released.
 */
#include "zendrik/umtio/fdb.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/logging.h"
#include "common/time_text.h"
#include "zendrik/parser/layers.h"

namespace zendrik {

namespace {

using json = nlohmann::ordered_json;

common::logging::Logger& fdb_logger() {
  // A function-local static is initialised on first use, so the logger does not depend on the
  // order in which translation units initialise their globals.
  static common::logging::Logger& l = common::logging::get_logger("Zendrik");
  return l;
}

// Logging must not disturb a relay: the function is noexcept, so a formatting or sink exception
// has to be swallowed here or it would end the program.
template <class... A>
void fdb_log(common::logging::Level level, fmt::format_string<A...> f, A&&... a) noexcept {
  auto& l = fdb_logger();
  // Checked before formatting, so a disabled level costs no string building.
  if (!l.is_enabled_for(common::logging::to_int(level))) return;
  try {
    l.log(level, "FDB: " + fmt::format(f, std::forward<A>(a)...));
  } catch (...) {
  }
}

const char* const kCommonFields[] = {"olt_mac_address", "client_mac_addr", "onu_id",       "cntl_version",
                                     "cntl_mac_address", "ec_version",      "ec_tlv_length", "ec_rx_chan_info",
                                     "ec_tx_chan_info"};

// The protocol lists serve two purposes: new_entry_fields creates a null for each name, and
// reset_protocol goes through the DHCPv4, DHCPv6 and PPPoE lists to decide what to clear. A field
// missing from its list is neither created up front nor cleared by a reset.
const std::vector<std::string> kEapolFields = {
    "eapol_state",          "eapol_ec_chan_id",        "eapol_create_time",       "eapol_service_name",
    "eapol_start",          "eapol_last_success_time", "eapol_last_failure_time", "held_period_start_time",
    "quiet_period_start_time", "failure_count",        "user_name_override",      "nas_identifier",
    "default_nas_identifier", "nas_port_id",           "eapol_reset_count",       "eapol_pon_tag_list",
    "eapol_nni_tag_list",   "eapol_pon_tag_config",    "eapol_nni_tag_config"};

const std::vector<std::string> kDhcpv4Fields = {
    "dhcp_state",        "dhcp_ec_chan_id",   "dhcp_service_name", "dhcp_create_time",
    "dhcp_expire_time",  "dhcp_requested_addr", "dhcp_ip_addr",    "dhcp_last_success_time",
    "dhcp_lease_time",   "dhcp_circuit_id",   "dhcp_remote_id",    "dhcp_options",
    "dhcp_client_id",    "dhcp_server_id",    "dhcp_reset_count",  "dhcp_pon_tag_list",
    "dhcp_nni_tag_list", "dhcp_pon_tag_config", "dhcp_nni_tag_config", "dhcp_cos_treatment",
    "dhcp_cos_value"};

const std::vector<std::string> kDhcpv6Fields = {
    "dhcpv6_state",          "dhcpv6_ec_chan_id",         "dhcpv6_service_name",
    "dhcpv6_create_time",    "dhcpv6_requested_addr",     "dhcpv6_ipv6_addr",
    "dhcpv6_last_success_time", "dhcpv6_t1_time",         "dhcpv6_t2_time",
    "dhcpv6_valid_lifetime", "dhcpv6_preferred_lifetime", "dhcpv6_circuit_id",
    "dhcpv6_remote_id",      "dhcpv6_enterprise_number",  "dhcpv6_options",
    "dhcpv6_elapsed_time",   "dhcpv6_client_id",          "dhcpv6_client_id_decoded",
    "dhcpv6_client_msg_client_id", "dhcpv6_client_msg_server_id", "dhcpv6_server_id",
    "dhcpv6_server_id_decoded", "dhcpv6_server_msg_client_id", "dhcpv6_server_msg_server_id",
    "dhcpv6_oro",            "dhcpv6_reset_count",        "dhcpv6_pon_tag_list",
    "dhcpv6_nni_tag_list",   "dhcpv6_pon_tag_config",     "dhcpv6_nni_tag_config",
    "dhcpv6_option_code",    "dhcpv6_option_message",     "dhcpv6_cos_treatment",
    "dhcpv6_cos_value"};

const std::vector<std::string> kPppoeFields = {
    "pppoe_state",        "pppoe_ec_chan_id",   "pppoe_create_time",   "pppoe_last_time",
    "pppoe_remote_id",    "pppoe_circuit_id",   "pppoe_session_id",    "pppoe_service_name",
    "pppoe_reset_count",  "pppoe_pon_tag_list", "pppoe_nni_tag_list",  "pppoe_pon_tag_config",
    "pppoe_nni_tag_config", "pppoe_cos_treatment", "pppoe_cos_value"};

const std::vector<std::string>& protocol_fields(FdbProtocol p) {
  switch (p) {
    case FdbProtocol::eapol: return kEapolFields;
    case FdbProtocol::dhcpv4: return kDhcpv4Fields;
    case FdbProtocol::dhcpv6: return kDhcpv6Fields;
    case FdbProtocol::pppoe: return kPppoeFields;
  }
  return kEapolFields;
}

// Field names of protocol p start with its prefix: "eapol_ec_chan_id", "dhcp_ec_chan_id", ...
std::string pfield(FdbProtocol p, const char* suffix) {
  // Indexed by the numeric value of FdbProtocol, so the order must follow the enum: dhcpv6 is 2
  // and gives "dhcpv6_".
  static const char* const kPrefix[] = {"eapol_", "dhcp_", "dhcpv6_", "pppoe_"};
  return std::string(kPrefix[static_cast<int>(p)]) + suffix;
}

// The "CPEs".MAC section holding the reset count of p.
const char* reset_section(FdbProtocol p) {
  switch (p) {
    case FdbProtocol::eapol: return "AUTH";
    // Both DHCP versions read the same counter. One raised "DHCP" count therefore resets DHCPv4
    // and DHCPv6, each compared with its own stored reset_count.
    case FdbProtocol::dhcpv4:
    case FdbProtocol::dhcpv6: return "DHCP";
    case FdbProtocol::pppoe: return "PPPoE";
  }
  return "AUTH";
}

// Takes exactly the form "aa:bb:cc:dd:ee:ff": 17 characters, colons at indexes 2, 5, 8, 11 and 14,
// hex digits elsewhere. Upper-case digits pass too, so callers that need the table's key form
// lower the text first or compare it with its lower-case copy.
bool is_canonical_mac(const std::string& s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i % 3 == 2) {
      if (s[i] != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// j[k1][k2]... or nullptr when any step is missing or not an object.
const json* at_path(const json& j, std::initializer_list<const char*> keys) {
  // The result points into j, so it is valid only while j lives and is not changed.
  const json* cur = &j;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Returns a copy, with null treated like a missing key. A value of an unexpected type is passed
// through, which is why callers check the type or go through count_of and seconds_of.
json value_or(const json& j, std::initializer_list<const char*> keys, json def) {
  const json* v = at_path(j, keys);
  return (v && !v->is_null()) ? *v : def;
}

// One row of the configuration applied to an entry: field, keys below the
// service section, default.
struct CfgRow {
  const char* field_suffix;  // after the protocol prefix, or a full name when absolute
  bool absolute;
  // Walked one object level per key, so {"DHCP", "Remote ID"} means section["DHCP"]["Remote ID"].
  std::vector<const char*> keys;
  // Stored when the path is missing or null, so a setting removed from the document falls back to
  // this instead of keeping its old value.
  json def;
};

std::vector<CfgRow> cfg_rows(FdbProtocol p) {
  const json empty_list = json::array();
  std::vector<CfgRow> rows;
  switch (p) {
    case FdbProtocol::eapol:
      rows = {{"user_name_override", true, {"RADIUS", "User Name Override"}, ""},
              {"nas_identifier", true, {"RADIUS", "NAS Identifier"}, ""},
              {"default_nas_identifier", true, {"RADIUS", "Default NAS Identifier"}, true},
              {"nas_port_id", true, {"RADIUS", "NAS Port ID"}, ""},
              {"pon_tag_config", false, {"PON Network"}, empty_list},
              {"nni_tag_config", false, {"NNI Network"}, empty_list}};
      // EAPOL returns early because the rows appended after the switch include the CoS fields,
      // which its field list does not have. That is also why it lists its two tag rows itself.
      return rows;
    case FdbProtocol::dhcpv4:
    case FdbProtocol::dhcpv6:
      rows = {{"remote_id", false, {"DHCP", "Remote ID"}, ""},
              {"circuit_id", false, {"DHCP", "Circuit ID"}, ""},
              {"options", false, {"DHCP", "Sub Options"}, ""}};
      if (p == FdbProtocol::dhcpv6) rows.push_back({"enterprise_number", false, {"DHCP", "Enterprise Number"}, 0});
      break;
    case FdbProtocol::pppoe:
      rows = {{"remote_id", false, {"PPPoE", "Remote ID"}, ""}, {"circuit_id", false, {"PPPoE", "Circuit ID"}, ""}};
      break;
  }
  rows.push_back({"pon_tag_config", false, {"PON Network"}, empty_list});
  rows.push_back({"nni_tag_config", false, {"NNI Network"}, empty_list});
  rows.push_back({"cos_treatment", false, {"US CoS Treatment"}, "copy"});
  rows.push_back({"cos_value", false, {"US CoS Value"}, 0});
  return rows;
}

}  // namespace

bool FdbFlags::on(FdbProtocol p) const {
  switch (p) {
    case FdbProtocol::eapol: return auth;
    case FdbProtocol::dhcpv4: return dhcpv4;
    case FdbProtocol::dhcpv6: return dhcpv6;
    case FdbProtocol::pppoe: return pppoe;
  }
  return false;
}

// The store and the clock are held by reference and must outlive the table.
FDB::FDB(std::string controller_id, FdbStore& store, FdbFlags flags, common::Clock& clock)
    : controller_id_(std::move(controller_id)), store_(store), flags_(flags), clock_(clock) {}

// The writer thread uses the members, so it has to be stopped before they are destroyed.
FDB::~FDB() { stop(); }

json FDB::new_entry_fields() const {
  json f = json::object();
  for (const char* k : kCommonFields) f[k] = nullptr;
  for (auto p : kFdbProtocols) {
    if (!flags_.on(p)) continue;
    for (const auto& k : protocol_fields(p)) f[k] = nullptr;
  }
  // A counter, so it starts at 0 rather than at the null of an empty field.
  if (flags_.auth) f["failure_count"] = 0;
  return f;
}

// Calling it for a known MAC is harmless: the existing entry comes back with its fields untouched.
std::shared_ptr<FdbEntry> FDB::create_entry(const std::string& mac) {
  std::string key = lower(mac);
  if (!is_canonical_mac(key)) {
    fdb_log(common::logging::Level::Debug, "Refusing fdb entry for invalid MAC {}", mac);
    return nullptr;
  }
  std::lock_guard lk(mu_);
  // operator[] inserts a null pointer for a new key. It is filled under the same lock, so no other
  // thread can find an empty slot.
  auto& slot = entries_[key];
  if (!slot) {
    slot = std::make_shared<FdbEntry>(key);
    slot->fields = new_entry_fields();
  }
  return slot;
}

// The shared pointer keeps the entry alive even if it is removed from the table meanwhile; its
// fields still need mu_.
std::shared_ptr<FdbEntry> FDB::find_entry(const std::string& mac) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(lower(mac));
  return it == entries_.end() ? nullptr : it->second;
}

void FDB::del_entry(const std::string& mac) {
  if (mac.empty()) {
    fdb_log(common::logging::Level::Debug, "Cannot delete fdb entry from local fdb without a MAC");
    return;
  }
  bool erased = false;
  {
    // The lock ends with this block so that the hook below runs without mu_ and may call back into
    // methods that take it.
    std::lock_guard lk(mu_);
    erased = entries_.erase(lower(mac)) > 0;
  }
  if (!erased) {
    fdb_log(common::logging::Level::Debug, "{} not in local fdb, cannot delete", mac);
    return;
  }
  entry_deleted(lower(mac));
}

void FDB::set_entry_deleted_hook(EntryDeletedHook hook) {
  std::lock_guard lk(hook_mu_);
  deleted_hook_ = std::move(hook);
}

void FDB::entry_deleted(const std::string& mac) {
  // Held during the call, and std::mutex is not recursive, so the hook must not delete entries or
  // replace itself from inside.
  std::lock_guard lk(hook_mu_);
  if (deleted_hook_) deleted_hook_(mac);
}

size_t FDB::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void FDB::lock_and_update_fdb_field(FdbEntry& entry, const std::string& field, json value) {
  std::lock_guard lk(mu_);
  entry.fields[field] = std::move(value);
}

// Merges: keys not named in the argument keep their values. One lock spans the loop, so a reader
// sees the whole group changed or none of it.
void FDB::lock_and_update_fdb_fields(FdbEntry& entry, const json& fields) {
  std::lock_guard lk(mu_);
  for (const auto& [k, v] : fields.items()) entry.fields[k] = v;
}

json FDB::fields(const FdbEntry& entry) const {
  std::lock_guard lk(mu_);
  return entry.fields;
}

// No value means that no configuration of this ONU has been loaded yet, which is different from a
// count of 0. on_onu_cfg skips the delete request in that case.
std::optional<int64_t> FDB::delete_count(const std::string& onu_id) const {
  std::lock_guard lk(mu_);
  auto it = delete_counts_.find(onu_id);
  if (it == delete_counts_.end()) return std::nullopt;
  return it->second;
}

// Called with mu_ held, since f is the live field object. An empty array counts as unset but an
// empty string does not: a remote ID left at its default "" asks for no new look-up, while an
// empty tag list asks for one on each frame.
bool FDB::needs_refresh(const json& f, FdbProtocol p) const {
  auto unset = [&](const std::string& k) {
    auto it = f.find(k);
    return it == f.end() || it->is_null() || (it->is_array() && it->empty());
  };
  if (unset("onu_id") || unset(pfield(p, "service_name")) || unset(pfield(p, "pon_tag_config")) ||
      unset(pfield(p, "nni_tag_config")))
    return true;
  return p == FdbProtocol::dhcpv6 && (unset("dhcpv6_remote_id") || unset("dhcpv6_circuit_id"));
}

std::shared_ptr<FdbEntry> FDB::update_from_pon_frame(FdbProtocol p, const std::string& olt_mac,
                                                     const std::string& cpe_mac, const Umt& umt) {
  std::string mac = lower(cpe_mac);
  bool first_init = false;
  auto entry = find_entry(mac);
  if (!entry) {
    fdb_log(common::logging::Level::Debug,
            "CPE: {} A matching forwarding database entry could not be found, creating one", mac);
    entry = create_entry(mac);
    if (!entry) return nullptr;
    first_init = true;
  } else {
    fdb_log(common::logging::Level::Debug, "CPE: {} A matching forwarding database entry found", mac);
  }
  const std::string olt = lower(olt_mac);
  bool olt_changed = false;
  bool channel_changed = false;
  bool needed_missing = false;
  {
    std::lock_guard lk(mu_);
    auto& f = entry->fields;
    const std::string create = pfield(p, "create_time");
    // Stamped only while empty, so later frames keep the first time. A DHCP or PPPoE reset clears
    // it, and the next frame then starts a new one.
    if (f.value(create, json()).is_null()) f[create] = common::utc_now_text(clock_);
    // Both comparisons must come before the assignments below, which overwrite the old location.
    // The channel is kept per protocol, so the first DHCPv4 frame of a known CPE counts as a
    // channel change even if EAPOL already uses that channel.
    olt_changed = f.value("olt_mac_address", json()) != json(olt);
    const std::string chan = pfield(p, "ec_chan_id");
    channel_changed = f.value(chan, json()) != json(umt.channel_id);
    f["olt_mac_address"] = olt;
    f["client_mac_addr"] = mac;
    f["ec_tlv_length"] = umt.length;
    f["ec_version"] = umt.version;
    f["ec_rx_chan_info"] = umt.channel_info;
    f[chan] = umt.channel_id;
    f["ec_tx_chan_info"] = 0xFFFF;
    needed_missing = needs_refresh(f, p);
  }
  bool found = true;
  // The cause sets how much is loaded. A new entry gets all enabled protocols and the reset
  // counts, a new OLT all enabled protocols without the counts, and a new channel or an unset
  // field only p. mu_ is free by now because update_configuration locks it itself.
  if (first_init) {
    found = update_configuration(*entry, umt.channel_id, true, std::nullopt);
  } else if (olt_changed) {
    found = update_configuration(*entry, umt.channel_id, false, std::nullopt);
  } else if (channel_changed || needed_missing) {
    found = update_configuration(*entry, umt.channel_id, false, p);
  }
  if (found) return entry;
  if (first_init) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(mac);
    // The pointer comparison guards against another thread having deleted this entry and created a
    // fresh one under the same MAC in the meantime. The deletion hook is not called for this
    // rollback.
    if (it != entries_.end() && it->second == entry) entries_.erase(it);
  }
  return nullptr;
}

bool FDB::update_configuration(FdbEntry& entry, int channel_id, bool first_init, std::optional<FdbProtocol> p) {
  std::string olt;
  {
    // Only the OLT address is copied under the lock. The database look-up that follows runs
    // unlocked, so a slow answer does not hold up the other users of the table.
    std::lock_guard lk(mu_);
    olt = entry.fields.value("olt_mac_address", json()).is_string() ? entry.fields["olt_mac_address"].get<std::string>()
                                                                    : std::string();
  }
  auto found = store_.get_onu_and_service_fields(olt, channel_id);
  if (!found || found->onu_state.is_null() || found->onu_cfg.is_null()) {
    fdb_log(common::logging::Level::Debug, "CPE: {} No ONU found in mongo database", entry.mac);
    return false;
  }
  const json& state = found->onu_state;
  const json& cfg = found->onu_cfg;
  std::lock_guard lk(mu_);
  auto& f = entry.fields;
  json onu_id = value_or(state, {"_id"}, nullptr);
  f["onu_id"] = onu_id;
  f["cntl_version"] = value_or(state, {"CNTL", "Version"}, nullptr);
  f["cntl_mac_address"] = value_or(state, {"CNTL", "MAC Address"}, nullptr);
  // The first count seen for an ONU is only a baseline and deletes nothing. If it is 3, a later
  // document with 3 is ignored and one with 4 triggers a deletion. Overwriting it on each look-up
  // would hide a raised count from on_onu_cfg.
  if (onu_id.is_string() && !delete_counts_.contains(onu_id.get<std::string>())) {
    json dc = value_or(cfg, {"CPE", "Delete Count"}, 0);
    delete_counts_[onu_id.get<std::string>()] = dc.is_number_integer() ? dc.get<int64_t>() : 0;
  }
  if (!found->service_name.empty()) {
    for (auto q : kFdbProtocols) {
      // Without p, every enabled protocol is updated; with it, only that one.
      if (!flags_.on(q) || (p && *p != q)) continue;
      f[pfield(q, "service_name")] = found->service_name;
      // Taken over only for a new entry. On a refresh, a count raised from 2 to 3 would be stored
      // as already handled, and on_onu_cfg would no longer see 3 > 2 and would skip the reset.
      if (first_init) {
        const json* cpes = at_path(cfg, {"CPEs"});
        json rc = cpes ? value_or(*cpes, {entry.mac.c_str(), reset_section(q), "Reset Count"}, 0) : json(0);
        f[pfield(q, "reset_count")] = rc;
      }
    }
  }
  // Has to follow the service names, because it uses them to find the section of cfg to read.
  apply_onu_cfg_locked(entry, cfg, p);
  return true;
}

void FDB::apply_onu_cfg_locked(FdbEntry& entry, const json& cfg, std::optional<FdbProtocol> p) {
  auto& f = entry.fields;
  json changed = json::object();
  for (auto q : kFdbProtocols) {
    if (!flags_.on(q) || (p && *p != q)) continue;
    // A local copy, so the C string taken from it stays valid and does not depend on the live
    // fields.
    json service = f.value(pfield(q, "service_name"), json());
    const json* section = service.is_string() ? at_path(cfg, {service.get_ref<const std::string&>().c_str()}) : nullptr;
    static const json kNothing = json::object();
    // Without a matching section the rows are read from an empty object, so each field goes to its
    // default instead of keeping values from a former service.
    const json& s = section ? *section : kNothing;
    for (const auto& row : cfg_rows(q)) {
      // For DHCPv4, "remote_id" becomes "dhcp_remote_id", while an absolute row such as
      // "user_name_override" is used unchanged.
      std::string field = row.absolute ? std::string(row.field_suffix) : pfield(q, row.field_suffix);
      const json* cur = &s;
      for (const char* k : row.keys) {
        // A key that was not found leaves cur null, and the next round ends the walk here. A
        // scalar or array in the middle of the path is treated the same way, so both end in the
        // default.
        if (!cur || !cur->is_object()) {
          cur = nullptr;
          break;
        }
        auto it = cur->find(k);
        cur = it == cur->end() ? nullptr : &*it;
      }
      json value = (cur && !cur->is_null()) ? *cur : row.def;
      if (f.value(field, json()) != value) changed[field] = std::move(value);
    }
  }
  for (auto& [k, v] : changed.items()) f[k] = v;
}

void FDB::monitor(FdbProtocol p, const std::string& mac, const char* what) {
  {
    std::lock_guard lk(write_mu_);
    // A repeated call overwrites the time, so the monitoring age counts from the latest one.
    monitors_[static_cast<int>(p)][lower(mac)] = clock_.wall_now();
  }
  fdb_log(common::logging::Level::Debug, "Monitoring {} for CPE: {}", what, mac);
}

void FDB::monitor_cpe_auth(const std::string& mac) { monitor(FdbProtocol::eapol, mac, "Auth"); }
void FDB::monitor_cpe_dhcpv4(const std::string& mac) { monitor(FdbProtocol::dhcpv4, mac, "DHCPv4"); }
void FDB::monitor_cpe_dhcpv6(const std::string& mac) { monitor(FdbProtocol::dhcpv6, mac, "DHCPv6"); }
void FDB::monitor_cpe_pppoe(const std::string& mac) { monitor(FdbProtocol::pppoe, mac, "PPPoE"); }

void FDB::mark_fdb_entry_mongo_write(const std::string& mac) {
  std::lock_guard lk(write_mu_);
  // A count rather than a flag: two requests for the same MAC leave a difference of 2, so they
  // stay distinguishable from one.
  ++write_requests_[lower(mac)];
}

}  // namespace zendrik

namespace zendrik {

namespace {

// The fields each reset keeps.
bool kept_on_reset(FdbProtocol p, const std::string& field) {
  static const std::vector<std::string> kDhcpv4Kept = {"dhcp_expire_time", "dhcp_last_success_time"};
  static const std::vector<std::string> kDhcpv6Kept = {
      "dhcpv6_last_success_time",    "dhcpv6_client_msg_client_id", "dhcpv6_client_msg_server_id",
      "dhcpv6_server_msg_client_id", "dhcpv6_server_msg_server_id", "dhcpv6_option_code",
      "dhcpv6_option_message"};
  static const std::vector<std::string> kPppoeKept = {"pppoe_last_time"};
  // Anything but the two DHCP versions gets the PPPoE list. EAPOL does not get here, because
  // reset_protocol returns for it earlier.
  const auto& kept = p == FdbProtocol::dhcpv4 ? kDhcpv4Kept : p == FdbProtocol::dhcpv6 ? kDhcpv6Kept : kPppoeKept;
  return std::find(kept.begin(), kept.end(), field) != kept.end();
}

// Anything that is not a JSON integer counts as 0, including 2.5 and "3". A malformed count can
// therefore never exceed a stored one of 0 or more and trigger an action.
int64_t count_of(const json& v) { return v.is_number_integer() ? v.get<int64_t>() : 0; }

// Fractions are accepted; a missing or non-numeric setting gives a zero duration.
common::Clock::duration seconds_of(const json& v) {
  return v.is_number() ? common::Clock::seconds(v.get<double>()) : common::Clock::duration{};
}

}  // namespace

void FDB::reset_protocol(FdbEntry& entry, FdbProtocol p, const json& count) {
  if (p == FdbProtocol::eapol) {
    // The count is stored only if the replay was sent. Otherwise the old, lower count remains, and
    // the next ONU-CFG document asks for the reset again.
    if (re_auth(entry)) {
      lock_and_update_fdb_field(entry, "eapol_reset_count", count);
      fdb_log(common::logging::Level::Info, "CPE: {} AUTH Reset", entry.mac);
    }
    return;
  }
  {
    std::lock_guard lk(mu_);
    // This also clears the channel, the service name and the tag configuration, so the next frame
    // of this protocol finds them unset and update_from_pon_frame loads them again.
    for (const auto& k : protocol_fields(p))
      if (!kept_on_reset(p, k)) entry.fields[k] = nullptr;
    // State and count are written after the loop, which has just set both to null.
    entry.fields[pfield(p, "state")] = "Reset";
    entry.fields[pfield(p, "reset_count")] = count;
  }
  mark_fdb_entry_mongo_write(entry.mac);
  static const char* const kWhat[] = {"AUTH", "DHCP", "DHCPv6", "PPPoE"};
  fdb_log(common::logging::Level::Info, "CPE: {} {} Reset", entry.mac, kWhat[static_cast<int>(p)]);
}

// The order is configuration, then resets, then the delete request. Resets and deletions take mu_
// themselves, so the lock is released between the steps.
void FDB::on_onu_cfg(const json& doc) {
  const json* id = at_path(doc, {"_id"});
  if (!id || !id->is_string()) return;
  const std::string onu_id = id->get<std::string>();
  std::vector<std::shared_ptr<FdbEntry>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [mac, e] : entries_) all.push_back(e);
    for (auto& e : all)
      if (e->fields.value("onu_id", json()) == json(onu_id)) apply_onu_cfg_locked(*e, doc, std::nullopt);
  }
  if (const json* cpes = at_path(doc, {"CPEs"}); cpes && cpes->is_object()) {
    for (const auto& [mac, cpe] : cpes->items()) {
      std::shared_ptr<FdbEntry> e;
      {
        // Keys as written: an upper-case key matches no entry.
        std::lock_guard lk(mu_);
        auto it = entries_.find(mac);
        if (it != entries_.end()) e = it->second;
      }
      if (!e) continue;
      for (auto p : kFdbProtocols) {
        if (!flags_.on(p)) continue;
        const json* rc = at_path(cpe, {reset_section(p), "Reset Count"});
        // Missing, non-integer and zero counts ask for nothing.
        if (!rc || !rc->is_number_integer() || rc->get<int64_t>() == 0) continue;
        int64_t have = 0;
        {
          std::lock_guard lk(mu_);
          have = count_of(e->fields.value(pfield(p, "reset_count"), json()));
        }
        // Only a higher count acts. With 1 stored and 2 in the document the protocol is reset and
        // 2 is stored, so receiving the same document again does nothing.
        if (rc->get<int64_t>() > have) reset_protocol(*e, p, *rc);
      }
    }
  }
  std::optional<int64_t> have = delete_count(onu_id);
  const int64_t wanted = count_of(value_or(doc, {"CPE", "Delete Count"}, 0));
  // Without a baseline from update_configuration there is nothing to compare with, and the request
  // is left alone.
  if (have && wanted > *have) delete_cpes(onu_id, wanted, value_or(doc, {"CPE", "Delete Mac Addresses"}, json::array()));
}

void FDB::delete_cpes(const std::string& onu_id, int64_t count, const json& listed) {
  // The list may end up empty, for instance when "Delete Mac Addresses" is missing. The store is
  // still called and the count still advances, so the request counts as done.
  std::vector<std::string> macs;
  if (listed.is_array()) {
    for (const auto& m : listed) {
      // These become field paths of the update: only canonical MACs.
      if (m.is_string() && is_canonical_mac(m.get<std::string>()) && m.get<std::string>() == lower(m.get<std::string>()))
        macs.push_back(m.get<std::string>());
      else
        fdb_log(common::logging::Level::Debug, "Ignoring delete of invalid MAC {}", m.dump());
    }
  }
  const std::string text = json(macs).dump();
  // The database goes first. If it fails, neither the table nor the stored count changes, so the
  // next document with the same count tries again.
  if (!store_.delete_cpes(onu_id, count, macs)) {
    fdb_log(common::logging::Level::Error, "Could not delete CPEs: {}", text);
    return;
  }
  std::vector<std::string> removed;
  {
    std::lock_guard lk(mu_);
    delete_counts_[onu_id] = count;
    for (const auto& mac : macs) {
      auto it = entries_.find(mac);
      // A CPE that has since moved to another ONU keeps its entry; this request concerns only the
      // ONU that was named.
      if (it != entries_.end() && it->second->fields.value("onu_id", json()) == json(onu_id)) {
        entries_.erase(it);
        removed.push_back(mac);
      }
    }
  }
  // The hook runs only for entries really taken out of the table, and after mu_ is released. The
  // state documents below are handled for every accepted MAC, because a document can exist without
  // an entry.
  for (const auto& mac : removed) entry_deleted(mac);
  for (const auto& mac : macs) store_.delete_cpe_state(mac, onu_id);
  fdb_log(common::logging::Level::Info, "Deleted CPEs: {}", text);
}

void FDB::on_cntl_cfg(const json& doc) {
  // A document without "_id" yields null, which differs from the controller's string, so it is
  // ignored like another controller's.
  if (value_or(doc, {"_id"}, nullptr) != json(controller_id_)) return;
  // Built from zeros each time, so a setting that disappears from the document returns to 0. A
  // "Reauthentication Period" of 60 ends up as 60 * 60 = 3600 seconds.
  FdbAuthFailureCfg c;
  c.max_retry = count_of(value_or(doc, {"RADIUS", "Max Retry"}, 0));
  c.held_period = seconds_of(value_or(doc, {"RADIUS", "Held Period"}, 0));
  c.quiet_period = seconds_of(value_or(doc, {"RADIUS", "Quiet Period"}, 0));
  c.failure_period = seconds_of(value_or(doc, {"RADIUS", "Failure Period"}, 0));
  // Minutes in the document.
  c.reauthentication_period = seconds_of(value_or(doc, {"RADIUS", "Reauthentication Period"}, 0)) * 60;
  set_auth_failure_cfg(c);
  store_.update_capped_collection_sizes();
}

void FDB::set_auth_failure_cfg(const FdbAuthFailureCfg& c) {
  // The struct is replaced as a whole under the lock, so auth_failure_cfg cannot return a mix of
  // old and new settings.
  std::lock_guard lk(mu_);
  auth_failure_ = c;
}

FdbAuthFailureCfg FDB::auth_failure_cfg() const {
  std::lock_guard lk(mu_);
  return auth_failure_;
}

}  // namespace zendrik

namespace zendrik {

void FDB::set_re_auth(ReAuth f) {
  std::lock_guard lk(re_auth_mu_);
  re_auth_ = std::move(f);
}

bool FDB::re_auth(FdbEntry& entry) {
  // The mutex is held during the replay, so a reset and the timed pass cannot replay at once, and
  // the callback must not call re_auth or set_re_auth. mu_ must be free here, so that the callback
  // can read and update fields.
  std::lock_guard lk(re_auth_mu_);
  return re_auth_ ? re_auth_(entry) : false;
}

void FDB::re_auth_pass() {
  if (!started_at_ || clock_.now() - *started_at_ < kReAuthStartDelay) return;
  const auto period = auth_failure_cfg().reauthentication_period;
  // A period of 0, which is also the default, turns timed re-authentication off.
  if (period <= common::Clock::duration::zero()) return;
  std::vector<std::shared_ptr<FdbEntry>> all;
  {
    // The pass works on a snapshot. The callback can then run without mu_, and entries deleted
    // during the loop stay alive through their shared pointers.
    std::lock_guard lk(mu_);
    for (auto& [mac, e] : entries_) all.push_back(e);
  }
  // Wall time, unlike the start delay above, because it is compared with a success time stored as
  // UTC text.
  const auto now = clock_.wall_now();
  for (auto& e : all) {
    std::optional<common::Clock::wall_time> success;
    {
      std::lock_guard lk(mu_);
      const json st = e->fields.value("eapol_state", json());
      if (!st.is_string() || lower(st.get<std::string>()) != "success") continue;
      const json t = e->fields.value("eapol_last_success_time", json());
      if (t.is_string()) success = common::parse_utc_text(t.get<std::string>());
    }
    // With a period of 3600 seconds, a success at 12:00:00 is due from 13:00:00 on. The attempt is
    // not recorded here, so the CPE stays due on each pass until its state or success time
    // changes. Without a success time it is skipped.
    if (success && now - *success >= period) re_auth(*e);
  }
}

}  // namespace zendrik
