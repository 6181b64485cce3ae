/*
 * Reads the controller's settings, resolves an OLT and channel to an ONU and service, and writes
 * engine state, client state and statistics responses. Settings pass through small converters that
 * turn a missing or non-numeric value into nullopt or zero, so callers need no error path. Writes
 * build a document or a $set map and hand it to the base class. The controller id selects the
 * controller's own documents and clock_ supplies the time texts. Engine-state updates do nothing
 * until insert_cntl_engine_state has created the document, so that call comes first.
 */
#include "zendrik/db/umt_mongo.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "common/time_text.h"

namespace zendrik {

using json = nlohmann::ordered_json;
using common::Clock;
using common::mongo::TMongoOptions;

namespace {

constexpr const char* kCntlCfg = "CNTL-CFG";
constexpr const char* kEngineState = "CNTL-ENGINE-STATE";
constexpr const char* kLoggingKeys[] = {"MongoDB", "Console", "File", "Syslog"};

TMongoOptions relay_options(TMongoOptions o) {
  o.relay = true;
  return o;
}

// A number of the section, or nullopt when missing or not a number.
std::optional<double> number_at(const json& section, const char* key) {
  if (!section.is_object()) return std::nullopt;
  auto it = section.find(key);
  if (it == section.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Truncates toward zero, so 3.9 becomes 3. The caller cannot tell a missing value from a
// configured 0.
int64_t int_or_zero(const json& section, const char* key) {
  auto v = number_at(section, key);
  return v ? static_cast<int64_t>(*v) : 0;
}

// Keeps fractions: 1.5 becomes 1500 ms.
Clock::duration seconds_or_zero(const json& section, const char* key) {
  auto v = number_at(section, key);
  return v ? Clock::seconds(*v) : Clock::duration{};
}

// A key usable as one step of a field path: no dot, no leading "$", not empty.
bool plain_field_name(const std::string& k) {
  // The empty test runs first because front() needs at least one character. A NUL is refused too,
  // since BSON field names end at the first NUL.
  return !k.empty() && k.find('.') == std::string::npos && k.front() != '$' && k.find('\0') == std::string::npos;
}

// Nested object at a.b, or null.
json nested(const json& doc, const char* a, const char* b) {
  // A missing step and a stored null both come back as null, so callers test only for null.
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(a);
  if (it == doc.end() || !it->is_object()) return nullptr;
  auto jt = it->find(b);
  return jt == it->end() ? json(nullptr) : *jt;
}

}  // namespace

// The base gets a copy of opts, so opts.clock can still be read afterwards. clock_ is a reference,
// so a clock passed in must outlive this object.
UmtMongo::UmtMongo(std::string controller_id, TMongoOptions opts)
    : TMongo(10, "UmtMongo", false, relay_options(opts)),
      controller_id_(std::move(controller_id)),
      clock_(opts.clock ? *opts.clock : common::default_clock()) {
  // Tests the member, because the parameter has already been moved from.
  if (controller_id_.empty()) throw std::invalid_argument("No Controller Device ID provided");
}

std::string UmtMongo::time_text(Clock::wall_time t) const { return common::utc_text(t, common::Fraction::Always); }

// With a limit of 1 the result is handled as the document itself, not as an array. The section may
// be of any JSON type; number_at copes with one that is not an object.
std::optional<json> UmtMongo::cntl_cfg_section(const std::string& section) const {
  json doc = query(kCntlCfg, {{"_id", controller_id_}}, {{section, 1}}, 1);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(section);
  if (it == doc.end()) return std::nullopt;
  return *it;
}

void UmtMongo::update_capped_collection_sizes() {
  auto cntl = cntl_cfg_section("CNTL");
  if (!cntl) return;
  auto stats = number_at(*cntl, "Max STATS Size");
  auto syslog = number_at(*cntl, "Max SYSLOG Size");
  set_max_stats_size(stats ? std::optional<int64_t>(static_cast<int64_t>(*stats)) : std::nullopt);
  set_max_syslog_size(syslog ? std::optional<int64_t>(static_cast<int64_t>(*syslog)) : std::nullopt);
}

// Queries directly instead of using cntl_cfg_section, because id may name a controller other than
// this one. Returning nullopt keeps a missing rate distinct from a rate of 0.
std::optional<Clock::duration> UmtMongo::get_cntl_stats_sample_rate(const std::string& id) const {
  json doc = query(kCntlCfg, {{"_id", id}}, {{"CNTL", 1}}, 1);
  if (!doc.is_object() || !doc.contains("CNTL")) return std::nullopt;
  auto v = number_at(doc["CNTL"], "Statistic Sample");
  if (!v) return std::nullopt;
  return Clock::seconds(*v);
}

AuthFailureCfg UmtMongo::get_auth_failure_cfg() const {
  AuthFailureCfg c;
  // A missing section becomes null, which number_at rejects, so all five settings fall to zero
  // without a branch of their own.
  json r = cntl_cfg_section("RADIUS").value_or(json(nullptr));
  c.max_retry = int_or_zero(r, "Max Retry");
  c.held_period = seconds_or_zero(r, "Held Period");
  c.quiet_period = seconds_or_zero(r, "Quiet Period");
  c.failure_period = seconds_or_zero(r, "Failure Period");
  c.reauthentication_period = seconds_or_zero(r, "Reauthentication Period");
  return c;
}

RateLimitingParams UmtMongo::get_rate_limiting_params() const {
  RateLimitingParams p;
  json z = cntl_cfg_section("Zendrik").value_or(json(nullptr));
  p.max_cpes_allowed = int_or_zero(z, "Maximum CPEs Allowed");
  p.max_cpe_time = seconds_or_zero(z, "Maximum CPE Time");
  return p;
}

std::optional<OnuServiceFields> UmtMongo::get_onu_and_service_fields(const std::string& olt_mac, int channel) const {
  // The MAC and channel only ever appear as values compared against, never
  // in a field path.
  json any_service = json::array();
  json state_keep = {{"_id", 1}, {"CNTL", 1}};
  json cfg_keep = {{"_id", 1}, {"CPEs", 1}, {"CPE", 1}};
  // Each $or branch needs both the channel and an explicit Disable of false in the same ONU entry.
  // For channel 1025 and n = 2 it asks for "ONUs.v.OLT-Service 2" equal to 1025. An entry without
  // Disable matches no branch.
  for (int n = 0; n < kMaxServices; ++n) {
    std::string svc = fmt::format("OLT-Service {}", n);
    any_service.push_back({{"ONUs.v." + svc, channel}, {"ONUs.v.Disable", false}});
    state_keep[svc] = 1;
    cfg_keep[svc] = 1;
  }
  // $objectToArray turns the ONU map into k/v pairs, so the ONU id becomes a value that the joins
  // can use. Matching before the two lookups joins only the ONUs serving the channel. If a join
  // finds nothing, $arrayElemAt leaves its field out, and the loop below turns that into null.
  json pipeline = json::array({
      {{"$match", {{"_id", olt_mac}}}},
      {{"$project", {{"_id", 0}, {"ONUs", {{"$objectToArray", "$ONUs"}}}}}},
      {{"$unwind", "$ONUs"}},
      {{"$match", {{"$or", any_service}}}},
      {{"$lookup",
        {{"from", "ONU-STATE"},
         {"localField", "ONUs.k"},
         {"foreignField", "_id"},
         {"pipeline", json::array({{{"$project", state_keep}}})},
         {"as", "ONU-STATE"}}}},
      {{"$lookup",
        {{"from", "ONU-CFG"},
         {"localField", "ONUs.k"},
         {"foreignField", "_id"},
         {"pipeline", json::array({{{"$project", cfg_keep}}})},
         {"as", "ONU-CFG"}}}},
      {{"$project",
        {{"onu_id", "$ONUs.k"},
         {"ONU-STATE", {{"$arrayElemAt", json::array({"$ONU-STATE", 0})}}},
         {"ONU-CFG", {{"$arrayElemAt", json::array({"$ONU-CFG", 0})}}}}}},
  });
  auto docs = aggregate("OLT-STATE", pipeline);
  if (!docs || docs->empty()) return std::nullopt;
  OnuServiceFields f;
  for (const json& d : *docs) {
    if (auto it = d.find("onu_id"); it != d.end() && it->is_string()) f.onu_id = it->get<std::string>();
    f.onu_state = d.contains("ONU-STATE") ? d["ONU-STATE"] : json(nullptr);
    f.onu_cfg = d.contains("ONU-CFG") ? d["ONU-CFG"] : json(nullptr);
    if (!f.service_name.empty() || !f.onu_state.is_object()) continue;
    // The lowest-numbered service wins: if services 2 and 3 both hold 1025, the name is
    // "OLT-Service 2". With no match the name stays empty and the result is still returned.
    for (int n = 0; n < kMaxServices; ++n) {
      std::string svc = fmt::format("OLT-Service {}", n);
      json id = nested(f.onu_state, svc.c_str(), "UNICAST ID");
      if (id.is_number() && id.get<double>() == channel) {
        f.service_name = svc;
        break;
      }
    }
  }
  return f;
}

void UmtMongo::insert_cntl_engine_state(const std::string& version, const std::string& interface,
                                        const std::string& umt_interface) const {
  json cfg = query(kCntlCfg, {{"_id", controller_id_}}, {{"Zendrik", 1}, {"Logging", 1}}, 1);
  // Without a configuration document the engine state is still written, with both limits 0 and no
  // Logging section.
  if (!cfg.is_object()) cfg = json::object();
  json zcfg = cfg.contains("Zendrik") ? cfg["Zendrik"] : json(nullptr);
  std::string now = time_text(clock_.wall_now());
  json doc = {{"_id", controller_id_},
              {"Zendrik",
               {{"Version", version},
                {"Start Time", now},
                {"CFG Read Failed", false},
                {"Interface", interface},
                {"UMT Interface", umt_interface},
                {"Maximum CPEs Allowed", int_or_zero(zcfg, "Maximum CPEs Allowed")},
                {"Maximum CPE Time", int_or_zero(zcfg, "Maximum CPE Time")}}}};
  json logging = nested(cfg, "Logging", "Zendrik");
  if (logging.is_null()) {
    log_debug("Inserting CNTL-ENGINE-STATE document without logging configuration (not provided)");
  } else {
    json handlers = json::object();
    // All four handler keys are written, with null for those not configured, so readers find the
    // same keys each time.
    for (const char* k : kLoggingKeys) handlers[k] = logging.is_object() && logging.contains(k) ? logging[k] : json(nullptr);
    doc["Logging"] = {{"Zendrik", handlers}};
  }
  doc["Time"] = now;
  // The final true makes the insert overwrite a document left from an earlier start, including
  // fields put there by others.
  insert(kEngineState, controller_id_, doc, true);
}

void UmtMongo::update_cntl_engine_state_logging(const json& logging) const {
  if (!logging.is_object() || logging.empty()) {
    log_debug("Cannot update CNTL-ENGINE-STATE no logging configuration provided");
    return;
  }
  // A nullopt from exists() also ends here. The check is needed because update() creates a missing
  // document, which would then hold only the few fields set below.
  if (exists(kEngineState, controller_id_) != std::optional<bool>(true)) return;
  json z = logging.contains("Zendrik") ? logging["Zendrik"] : json(nullptr);
  json handlers = json::object();
  // A handler missing from the new section is set to null, not left at its earlier value.
  for (const char* k : kLoggingKeys) handlers[k] = z.is_object() && z.contains(k) ? z[k] : json(nullptr);
  json set = {{"Logging.Zendrik", handlers}, {"Time", time_text(clock_.wall_now())}};
  if (!update(kEngineState, {{"_id", controller_id_}}, {{"$set", set}}))
    log_warn(fmt::format("Collection update for CNTL-ENGINE-STATE failed for controller: {}", controller_id_));
}

void UmtMongo::update_cntl_engine_state_rate_limiting_params(const RateLimitingParams& p) const {
  if (exists(kEngineState, controller_id_) != std::optional<bool>(true)) return;
  // Dotted paths change only these fields, so Version and Start Time survive. The time is cut to
  // whole seconds: 1.5 s is stored as 1.
  json set = {{"Zendrik.Maximum CPEs Allowed", p.max_cpes_allowed},
              {"Zendrik.Maximum CPE Time", std::chrono::duration_cast<std::chrono::seconds>(p.max_cpe_time).count()},
              {"Time", time_text(clock_.wall_now())}};
  if (!update(kEngineState, {{"_id", controller_id_}}, {{"$set", set}}))
    log_warn(fmt::format("Collection update for CNTL-ENGINE-STATE failed for controller: {}", controller_id_));
}

bool UmtMongo::write_client_state(const std::string& onu_id, const std::string& cpe_mac, const json& onu_cpe_state,
                                  const json& cpe_state) {
  // The MAC becomes part of a field path below, so it is checked before anything is built from it.
  if (!plain_field_name(cpe_mac) || !onu_cpe_state.is_object() || !cpe_state.is_object()) return false;
  json onu_set = json::object();
  for (const auto& [k, v] : onu_cpe_state.items()) {
    // The id is already in the update's filter, and MongoDB refuses to change _id through $set.
    if (k == "_id") continue;
    if (!plain_field_name(k)) return false;
    if (k == "CPEs") {
      // Only this CPE's entry: the ONU's other CPEs stay as they are.
      if (v.is_object() && v.contains(cpe_mac)) onu_set["CPEs." + cpe_mac] = v[cpe_mac];
    } else if (k == "CPE" && v.is_object()) {
      for (const auto& [sk, sv] : v.items()) {
        if (!plain_field_name(sk)) return false;
        onu_set["CPE." + sk] = sv;
      }
    } else {
      // A "CPE" value that is not an object also lands here and replaces the stored one whole.
      onu_set[k] = v;
    }
  }
  // The second document is checked in full before the first is written, so a bad key in either
  // leaves both untouched.
  json cpe_set = json::object();
  for (const auto& [k, v] : cpe_state.items()) {
    if (k == "_id") continue;
    if (!plain_field_name(k)) return false;
    cpe_set[k] = v;
  }
  // The two updates are separate: if the second fails, the result is false although the ONU
  // document has already changed.
  if (!update_default_concern("ONU-CPE-STATE", {{"_id", onu_id}}, {{"$set", onu_set}})) return false;
  return update_default_concern("CPE-STATE", {{"_id", cpe_mac}}, {{"$set", cpe_set}});
}

// The request id becomes the _id, so a second response to one request replaces the first. A failed
// write is only logged.
void UmtMongo::write_umt_stats_response(const std::string& request_id, const json& response) const {
  json doc = response;
  doc["_id"] = request_id;
  if (!insert("UMT-STATS-RSP", request_id, doc, true))
    log_debug(fmt::format("Failed to create UMT-STATS-RSP Document: {}", common::mongo::dump_for_log(doc)));
}

}  // namespace zendrik
