/*
 * Reads and updates the authenticator's controller, OLT, ONU and CPE documents in MongoDB. Single
 * documents go through read_one, which keeps a failed read apart from a missing document; most
 * callers then log the case and return null, false or an empty optional instead of throwing. The
 * RADIUS settings of subscribers come from a chain of three batch queries, CPE to OLT to ONU
 * configuration. The service limit used in that chain is shared state, refreshed by
 * db_get_cntl_logger_conf_and_state. Server state changes are written as partial updates of
 * CNTL-AUTH-STATE, and its totals are copied out as statistics.
 */
#include "kesta/db/tmongo_auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/time_text.h"
#include "kesta/db/auth_packet_stats.h"

namespace kesta {

using json = nlohmann::ordered_json;
using common::mongo::TMongo;
using common::mongo::TMongoOptions;

namespace {

constexpr const char* kCntlCfg = "CNTL-CFG";
constexpr const char* kCntlState = "CNTL-STATE";
constexpr const char* kAuthState = "CNTL-AUTH-STATE";
constexpr const char* kEngineState = "CNTL-ENGINE-STATE";
constexpr const char* kCpeState = "CPE-STATE";
constexpr const char* kOltState = "OLT-STATE";
constexpr const char* kOnuCfg = "ONU-CFG";

// Gives a shared null for a missing key or a non-object, so lookups can be chained without checks.
// The reference otherwise points into `j`, which must outlive it.
const json& auth_member(const json& j, const char* key) {
  static const json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

// Null becomes an empty string and other non-strings their JSON text, so the number 5 gives "5".
std::string auth_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

std::string upper_text(std::string s) {
  // toupper is undefined for negative values, hence the unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}

// The match is exact and case-sensitive. "Unspecified" counts as active for OLTs and ONUs alike.
bool olt_state_is_active(const std::string& s) { return s == "Unspecified" || s == "Primary" || s == "Secondary"; }
bool onu_state_is_active(const std::string& s) {
  return s == "Unspecified" || s == "Registered" || s == "Disallowed Admin";
}

// The service name of the ONU's OLT-STATE entry that maps to the unicast
// id, or empty. A disabled ONU carries nothing.
std::string service_for_unicast_id(const json& onu_entry, const json& unicast_id, int max_services) {
  if (!onu_entry.is_object() || unicast_id.is_null()) return {};
  // Only a JSON true disables the ONU; a missing "Disable" reads as null and does not.
  if (auth_member(onu_entry, "Disable") == json(true)) return {};
  // Names count from 0, so a limit of 4 tries "OLT-Service 0" to "OLT-Service 3". The first match
  // wins.
  for (int n = 0; n < max_services; ++n) {
    std::string name = fmt::format("OLT-Service {}", n);
    const json& v = auth_member(onu_entry, name.c_str());
    // JSON values are compared with their type: the number 1025 does not match the string "1025".
    if (!v.is_null() && v == unicast_id) return name;
  }
  return {};
}

// The settings of the service's "RADIUS" section of ONU-CFG; nullopt when
// the service is not there.
std::optional<CpeRadiusConfig> radius_from_onu_cfg(const json& onu_cfg, const std::string& service) {
  const json& svc = auth_member(onu_cfg, service.c_str());
  if (!svc.is_object()) return std::nullopt;
  // A service without a "RADIUS" section still gives a configuration, with empty texts and the
  // default NAS identifier switched on.
  const json& r = auth_member(svc, "RADIUS");
  CpeRadiusConfig c;
  c.service_name = service;
  c.user_name_override = upper_text(auth_text(auth_member(r, "User Name Override")));
  c.nas_identifier = auth_text(auth_member(r, "NAS Identifier"));
  c.nas_port_id = auth_text(auth_member(r, "NAS Port ID"));
  const json& d = auth_member(r, "Default NAS Identifier");
  // Anything but a boolean, a missing value included, counts as true.
  c.default_nas_identifier = d.is_boolean() ? d.get<bool>() : true;
  return c;
}

}  // namespace

// The base is built first, while `controller_id` still holds its text; the move into the member
// comes after that. The check in the body therefore has to look at the member.
TMongoAuth::TMongoAuth(std::string controller_id, TMongoOptions opts)
    : TMongo(10, "Authenticator " + controller_id, false, opts),
      controller_id_(std::move(controller_id)),
      clock_(opts.clock ? *opts.clock : common::default_clock()) {
  if (controller_id_.empty()) throw std::invalid_argument("No Controller Device ID provided");
  set_max_stats_size(common::mongo::kDefaultCappedSize);
  set_max_syslog_size(common::mongo::kDefaultCappedSize);
}

std::string TMongoAuth::now_text() const { return common::utc_now_text(clock_); }

// Three results: `failed` set, a null `doc` when nothing matched, or the document itself. Callers
// must test `failed` before they take a null `doc` as missing.
TMongoAuth::ReadOne TMongoAuth::read_one(const std::string& coll, const json& id, const json& projection) const {
  // A list query tells a failure (null) from no match (an empty list).
  json r = query(coll, json{{"_id", id}}, projection, 0, std::nullopt);
  ReadOne out;
  if (!r.is_array()) {
    out.failed = true;
    return out;
  }
  if (!r.empty()) out.doc = std::move(r.front());
  return out;
}

// The two reads are independent: if one fails or finds nothing, its half of the result stays unset
// and the other is still tried. The state read also refreshes max_services_, which
// get_cpe_state_radius_configs uses.
CntlConfAndState TMongoAuth::db_get_cntl_logger_conf_and_state() {
  CntlConfAndState out;
  ReadOne cfg = read_one(kCntlCfg, controller_id_);
  if (cfg.failed)
    log_warn("Could not lookup Controller configuration - could not find CNTL-CFG Collection, Error: database read "
             "failed");
  else if (cfg.doc.is_null())
    log_warn(fmt::format("Could not lookup Controller configuration - could not find entry for controller: {}",
                         controller_id_));
  else
    out.cfg = std::move(cfg.doc);

  ReadOne st = read_one(kCntlState, controller_id_);
  if (st.failed) {
    log_warn("Could not lookup Controller State - could not find CNTL-STATE Collection: database read failed");
  } else if (st.doc.is_null()) {
    log_warn(fmt::format("Could not lookup Controller State - could not find entry for controller: {}",
                         controller_id_));
  } else {
    // `ms` refers into st.doc, so it has to be used before the document is moved out below.
    const json& ms = auth_member(auth_member(st.doc, "CNTL"), "Max Services");
    // A missing, non-integer, zero or negative value leaves the limit as it was, and a larger one
    // is cut to kDefaultMaxServices. The minimum is taken in 64 bits, before the narrowing to int.
    if (ms.is_number_integer() && ms.get<int64_t>() > 0)
      max_services_.store(static_cast<int>(std::min<int64_t>(ms.get<int64_t>(), kDefaultMaxServices)));
    out.state = std::move(st.doc);
  }
  return out;
}

// Null stands for a failed read as well as for a missing document; just the failure is logged.
json TMongoAuth::db_find_auth_state() const {
  ReadOne r = read_one(kAuthState, controller_id_);
  if (r.failed) {
    log_debug("Could not retrieve Auth State from MongoDB: database read failed");
    return json();
  }
  return r.doc;
}

// Fetches only the "RADIUS" section. A failed read, a missing controller entry and an entry
// without that section all give null.
json TMongoAuth::db_find_radius_conf() const {
  ReadOne r = read_one(kCntlCfg, controller_id_, json{{"RADIUS", 1}});
  if (r.failed) {
    log_debug("Could not retrieve RADIUS configuration from MongoDB");
    return json();
  }
  const json& radius = auth_member(r.doc, "RADIUS");
  if (r.doc.is_null() || radius.is_null()) {
    log_debug(fmt::format("Could not determine RADIUS configuration - could not find entry for controller: {}",
                          controller_id_));
    return json();
  }
  return radius;
}

EngineStateRead TMongoAuth::db_find_cntl_engine_state() const {
  ReadOne r = read_one(kEngineState, controller_id_);
  EngineStateRead out;
  if (r.failed) {
    log_warn("Could not determine Engine State - could not find CNTL-ENGINE-STATE Collection");
    return out;
  }
  // Set even when `doc` is null, so the caller can tell a controller without an engine state from
  // a read that failed.
  out.collection = true;
  out.doc = std::move(r.doc);
  return out;
}

// A lookup that gives no answer counts as not present.
bool TMongoAuth::_db_get_olt_state_present(const std::string& olt_mac) const {
  return exists(kOltState, olt_mac).value_or(false);
}

// An ONU missing from ONU-STATE still counts as present while ONU-CPE-STATE has a document for it.
// The second lookup is skipped when the first one succeeds.
bool TMongoAuth::_db_get_onu_state_present(const std::string& onu_id) const {
  if (exists("ONU-STATE", onu_id).value_or(false)) return true;
  return exists("ONU-CPE-STATE", onu_id).value_or(false);
}

// Null means that there is no usable status, whether the read failed or the section is missing or
// not an object. Nothing is cached: both activity checks read the database again on each call.
json TMongoAuth::read_system_status() const {
  ReadOne r = read_one(kCntlState, controller_id_, json{{"System Status", 1}});
  if (r.failed) {
    log_debug(fmt::format("Could not read CNTL-STATE System Status for controller: {}", controller_id_));
    return json();
  }
  const json& ss = auth_member(r.doc, "System Status");
  if (!ss.is_object()) {
    log_debug(fmt::format("CNTL-STATE System Status not found for controller: {}", controller_id_));
    return json();
  }
  return ss;
}

// Whatever is missing on the way, from the status itself to the OLT's entry or its "OLT State",
// makes the OLT inactive. Each case has its own debug line.
bool TMongoAuth::_db_get_cntl_state_is_olt_status_active(const std::string& olt_mac) const {
  json ss = read_system_status();
  if (ss.is_null()) return false;
  const json& olt = auth_member(ss, olt_mac.c_str());
  if (!olt.is_object()) {
    log_debug(fmt::format("OLT {} not found in CNTL-STATE System Status", olt_mac));
    return false;
  }
  const json& st = auth_member(olt, "OLT State");
  if (!st.is_string()) {
    log_debug(fmt::format("OLT {} has no OLT State in CNTL-STATE System Status", olt_mac));
    return false;
  }
  if (!olt_state_is_active(st.get<std::string>())) {
    log_debug(fmt::format("OLT {} is not active, OLT State: {}", olt_mac, st.get<std::string>()));
    return false;
  }
  return true;
}

// Looks for the ONU only under the given OLT, and goes by the ONU's own state: the "OLT State" is
// not checked here.
bool TMongoAuth::_db_get_cntl_state_is_onu_status_active(const std::string& onu_id,
                                                         const std::string& olt_mac) const {
  json ss = read_system_status();
  if (ss.is_null()) return false;
  const json& olt = auth_member(ss, olt_mac.c_str());
  if (!olt.is_object()) {
    log_debug(fmt::format("OLT {} not found in CNTL-STATE System Status", olt_mac));
    return false;
  }
  // An OLT without an "ONUs" section yields null here and ends in the same "not found" answer as
  // an unknown ONU.
  const json& st = auth_member(auth_member(olt, "ONUs"), onu_id.c_str());
  if (!st.is_string()) {
    log_debug(fmt::format("ONU {} not found under OLT {} in CNTL-STATE System Status", onu_id, olt_mac));
    return false;
  }
  if (!onu_state_is_active(st.get<std::string>())) {
    log_debug(fmt::format("ONU {} is not active, ONU State: {}", onu_id, st.get<std::string>()));
    return false;
  }
  return true;
}

bool TMongoAuth::db_cntl_auth_state_change_server_state(int server, const std::string& state,
                                                        const std::string& time_text) const {
  // "Servers.3.Status" would append a fourth, partial entry to a full list.
  if (server < 0 || server >= kMaxRadiusServers) {
    log_debug("db_cntl_auth_state_change_server_state called with an invalid server");
    return false;
  }
  // The caller may use either case: "Up" is accepted and stored as "UP".
  const std::string up = upper_text(state);
  if (up != "UP" && up != "DOWN") {
    log_debug(fmt::format("Invalid State specified, Controller: {}, State: {}, must be Up or Down", controller_id_,
                          state));
    return false;
  }
  // Asks for the id alone, since this read merely settles that the controller has a document to
  // update.
  ReadOne r = read_one(kAuthState, controller_id_, json{{"_id", 1}});
  if (r.failed || r.doc.is_null()) {
    log_debug(fmt::format("db_cntl_auth_state_change_server_state() - CNTL-AUTH-STATE not found for controller: {}",
                          controller_id_));
    return false;
  }
  // A dotted path changes single fields of one list entry: for server 1, "Servers.1.Status" leaves
  // the other servers and the rest of entry 1 alone.
  const std::string p = fmt::format("Servers.{}.", server);
  json set = json::object();
  set[p + "Status"] = up;
  // A server that comes up starts with fresh monitoring and current counters. Going down keeps
  // them, and neither change touches the "Total ..." fields.
  if (up == "UP") {
    for (const char* k : {"Monitoring Auth Complete", "Monitoring Auth Timeout", "Current Auth Complete",
                          "Current Auth Timeout"})
      set[p + k] = 0;
  }
  set["Time"] = now_text();
  // Without a time text the previous "Last State Change" stays as it is.
  if (!time_text.empty()) set[p + "Last State Change"] = time_text;
  // All fields go in one $set on one document, so a reader does not see the new status with the
  // old counters.
  if (!update(kAuthState, json{{"_id", controller_id_}}, json{{"$set", set}})) {
    log_debug(fmt::format("db_cntl_auth_state_change_server_state() - MongoDB failure updating CNTL-AUTH-STATE "
                          "server status for controller: {}",
                          controller_id_));
    return false;
  }
  return true;
}

// An empty `server` means that no server is active. The document is not looked up first; the
// result is that of the update.
bool TMongoAuth::db_cntl_auth_state_change_active_server(std::optional<int> server) const {
  json set = json::object();
  if (server) {
    if (*server < 0 || *server >= kMaxRadiusServers) {
      log_debug("db_cntl_auth_state_change_active_server called with an invalid server");
      return false;
    }
    const std::string p = fmt::format("Servers.{}.", *server);
    // Only the current counters restart for the newly active server; its monitoring counters and
    // totals stay.
    set[p + "Current Auth Complete"] = 0;
    set[p + "Current Auth Timeout"] = 0;
    set["Active Server"] = *server;
  } else {
    // Stores an explicit null, so the field remains in the document.
    set["Active Server"] = nullptr;
  }
  set["Time"] = now_text();
  return update(kAuthState, json{{"_id", controller_id_}}, json{{"$set", set}});
}

// An empty optional means that the document is missing or could not be read. If just the OLT or
// ONU field is missing, the pair is returned with an empty string in its place.
std::optional<std::pair<std::string, std::string>> TMongoAuth::get_cpe_state_olt_and_onu(
    const std::string& cpe_mac) const {
  ReadOne r = read_one(kCpeState, cpe_mac, json{{"OLT", 1}, {"ONU", 1}});
  if (r.failed || r.doc.is_null()) return std::nullopt;
  return std::make_pair(auth_text(auth_member(auth_member(r.doc, "OLT"), "MAC Address")),
                        auth_text(auth_member(auth_member(r.doc, "ONU"), "ID")));
}

// Uses the batch lookup with a single address, so one CPE and many follow the same rules.
std::optional<CpeRadiusConfig> TMongoAuth::get_cpe_state_radius_config(const std::string& cpe_mac) const {
  std::map<std::string, CpeRadiusConfig> m = get_cpe_state_radius_configs({cpe_mac});
  auto it = m.find(cpe_mac);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// Resolves all addresses with at most three queries, however many there are. Example: a CPE with
// unicast id 1025 on an OLT whose ONU entry has "OLT-Service 2": 1025 gets the "RADIUS" section of
// "OLT-Service 2" in that ONU's configuration. A failed query or a set `exit` flag gives an empty
// map, because results are filled in only by the last loop; CPEs that can't be resolved are left
// out.
std::map<std::string, CpeRadiusConfig> TMongoAuth::get_cpe_state_radius_configs(const std::set<std::string>& cpe_macs,
                                                                                const std::atomic<bool>* exit) const {
  std::map<std::string, CpeRadiusConfig> out;
  auto exiting = [exit] { return exit && exit->load(); };
  if (cpe_macs.empty()) return out;
  const json macs(std::vector<std::string>(cpe_macs.begin(), cpe_macs.end()));

  json cpes = query(kCpeState, json{{"_id", {{"$in", macs}}}}, json{{"802-1X", 1}, {"OLT", 1}}, 0, std::nullopt);
  if (!cpes.is_array() || cpes.empty() || exiting()) return out;
  struct Wanted {
    std::string mac;
    json unicast_id;
    std::string olt_mac;
  };
  std::vector<Wanted> wanted;
  std::set<std::string> olts;
  for (const json& c : cpes) {
    Wanted w{auth_text(auth_member(c, "_id")), auth_member(auth_member(c, "802-1X"), "UNICAST ID"),
             auth_text(auth_member(auth_member(c, "OLT"), "MAC Address"))};
    // Without an OLT or a unicast id there is nothing to search by, so the CPE is dropped without
    // a log line.
    if (w.mac.empty() || w.olt_mac.empty() || w.unicast_id.is_null()) continue;
    // A set, so an OLT shared by many CPEs is asked for once.
    olts.insert(w.olt_mac);
    wanted.push_back(std::move(w));
  }
  if (wanted.empty()) return out;

  json olt_docs = query(kOltState, json{{"_id", {{"$in", json(std::vector<std::string>(olts.begin(), olts.end()))}}}},
                        json{{"ONUs", 1}}, 0, std::nullopt);
  if (!olt_docs.is_array() || olt_docs.empty() || exiting()) return out;
  std::map<std::string, json> onus_by_olt;
  for (const json& o : olt_docs) onus_by_olt[auth_text(auth_member(o, "_id"))] = auth_member(o, "ONUs");

  // Read once, so the whole pass uses one limit even if another thread refreshes it meanwhile.
  const int services = max_services();
  // `w` points into `wanted`, which must not grow or be reordered from here on.
  struct Found {
    const Wanted* w;
    std::string onu_id;
    std::string service;
  };
  std::vector<Found> found;
  std::set<std::string> onu_ids;
  for (const Wanted& w : wanted) {
    auto o = onus_by_olt.find(w.olt_mac);
    if (o == onus_by_olt.end() || !o->second.is_object()) continue;
    for (const auto& [onu_id, entry] : o->second.items()) {
      std::string svc = service_for_unicast_id(entry, w.unicast_id, services);
      if (svc.empty()) continue;
      found.push_back({&w, onu_id, svc});
      onu_ids.insert(onu_id);
      // The first ONU with a matching service is taken, so a CPE gets at most one entry in
      // `found`.
      break;
    }
  }
  if (found.empty()) return out;

  json cfgs = query(kOnuCfg, json{{"_id", {{"$in", json(std::vector<std::string>(onu_ids.begin(), onu_ids.end()))}}}},
                    json(), 0, std::nullopt);
  if (!cfgs.is_array() || cfgs.empty() || exiting()) return out;
  std::map<std::string, const json*> cfg_by_onu;
  // Pointers into `cfgs`, which has to stay unchanged until the last loop is done.
  for (const json& c : cfgs) cfg_by_onu[auth_text(auth_member(c, "_id"))] = &c;

  for (const Found& f : found) {
    auto c = cfg_by_onu.find(f.onu_id);
    std::optional<CpeRadiusConfig> r;
    // `r` stays empty when the ONU has no configuration document or that document lacks the
    // service; both end in the warning below.
    if (c != cfg_by_onu.end()) r = radius_from_onu_cfg(*c->second, f.service);
    if (!r) {
      log_warn(fmt::format("Could not lookup RADIUS Configuration for CPE: {}", f.w->mac));
      continue;
    }
    r->unicast_id = auth_text(f.w->unicast_id);
    r->olt_mac = f.w->olt_mac;
    r->onu_id = f.onu_id;
    out.emplace(f.w->mac, std::move(*r));
  }
  return out;
}

// Builds the complete server list first and hands it over in one piece, either to the sidecar or,
// when that is null, to the capped STATS-CNTL collection.
bool TMongoAuth::db_cntl_auth_state_write_stats(StatsSidecar* sidecar) const {
  ReadOne r = read_one(kAuthState, controller_id_);
  if (r.failed || r.doc.is_null()) {
    log_debug(fmt::format("db_cntl_auth_state_write_stats - Collection CNTL-AUTH-STATE, not found for controller: {}",
                          controller_id_));
    return false;
  }
  const int n = get_server_count(r.doc);
  // No servers means nothing to report, which counts as success.
  if (n == 0) {
    log_debug(fmt::format("db_cntl_auth_state_write_stats - Called, but no servers currently configured for "
                          "controller: {}",
                          controller_id_));
    return true;
  }
  json servers = json::array();
  for (int i = 0; i < n; ++i) {
    json s = json::object();
    for (const char* k : {"IP Address", "Port", "Priority", "Total Auth Complete", "Total Auth Timeout"}) {
      json v = lookup_radius_server_value(r.doc, i, k);
      // "Priority" may be missing; the other four are needed.
      if (v.is_null() && std::string_view(k) != "Priority") {
        log_debug("db_cntl_auth_state_write_stats - CNTL-AUTH-STATE could not be updated - Server configuration "
                  "fields could not be found");
        // One missing field on one server gives up the whole write, so no partial list goes out.
        return false;
      }
      // A missing "Priority" is kept as an explicit null in the record.
      s[k] = std::move(v);
    }
    servers.push_back(std::move(s));
  }
  if (sidecar) return sidecar->send_server_stats(controller_id_, servers);
  return put_capped_collection("STATS-CNTL", controller_id_, json{{"RADIUS", {{"Servers", servers}}}})
      .value_or(false);
}

// Returns a copy, or null when the index, the entry or the field is not there. The check against
// get_server_count also ensures that "Servers" is an array long enough for the at() calls.
json lookup_radius_server_value(const json& auth_state, int server, const std::string& field) {
  if (!auth_state.is_object() || server < 0 || server >= get_server_count(auth_state)) return json();
  return auth_member(auth_state.at("Servers").at(static_cast<size_t>(server)), field.c_str());
}

// Anything but an array counts as 0, and entries beyond kMaxRadiusServers are ignored. The index
// checks of the update methods use the same limit.
int get_server_count(const json& auth_state) {
  const json& s = auth_member(auth_state, "Servers");
  if (!s.is_array()) return 0;
  return static_cast<int>(std::min<size_t>(s.size(), kMaxRadiusServers));
}

}  // namespace kesta
