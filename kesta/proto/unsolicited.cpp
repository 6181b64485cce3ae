/*
 * Builds sidecar messages from two sources: a JSON document read from the database, and packet
 * counters the caller already holds. The JSON path reads every key through small helpers that take
 * a missing or null value as zero and throw on a wrong type, and the build step turns such a throw
 * into a response code and a null result. The statistics path starts from one shared envelope and
 * adds the device ids and counters. The coroutine at the end moves the blocking document build to
 * a thread pool and gives up when the application is closing.
 */
#include "kesta/proto/unsolicited.h"

#include <fmt/format.h>

#include <stdexcept>

#include "common/daemon_logging.h"
#include "kesta/db/tmongo_auth.h"
#include "kesta/runtime/event_loop.h"

namespace kesta {

using json = nlohmann::ordered_json;
using namespace common::daemon_log;

namespace {

// Returns a reference into `doc`, or to one shared null when the key is absent or `doc` is not an
// object. Lookups can therefore be chained: a missing section gives null, and each key read from
// that null is null again. The reference must not outlive `doc`.
const json& us_member(const json& doc, const char* key) {
  static const json kNull;
  if (!doc.is_object()) return kNull;
  const auto it = doc.find(key);
  return it == doc.end() ? kNull : *it;
}

// Missing or null: the type's zero value; another type throws.
template <class T>
T us_value(const json& doc, const char* key) {
  // The null test comes before get, because get would throw on null. A port stored as the text
  // "1812" still throws here when a number is asked for.
  const json& v = us_member(doc, key);
  return v.is_null() ? T{} : v.get<T>();
}

// The comparison is exact, so "up" throws while a missing status counts as DOWN. A status that is
// not a string throws from get.
AuthServerStatus us_status(const json& entry) {
  const json& v = us_member(entry, "Status");
  if (v.is_null()) return DOWN;
  const std::string s = v.get<std::string>();
  if (s == "UP") return UP;
  if (s == "DOWN") return DOWN;
  throw std::invalid_argument(fmt::format("Invalid server status: {}", s));
}

// Common start of the statistics messages; the callers differ in record type, ids and payload. The
// sequence number is a constant 1, not a running count.
SideCarMessage stats_message(RecordType type) {
  SideCarMessage m;
  SideCarHeader* h = m.mutable_header();
  h->set_recordtype(type);
  h->set_recordsubtype(ALL);
  h->set_messagetype(UNSOLICITED);
  h->set_messageprocessingtype(UNSOLICITED_STATS);
  h->set_sequencenumber(1);
  m.mutable_sidecarstatsgetresponse()->set_rspcode(SUCCESS);
  return m;
}

// Sets all four fields even when a counter is 0, so the receiver sees an explicit zero and not an
// absent field.
void set_counters(AuthStats* s, const AuthPacketStatsEntry& c) {
  s->set_radiusrxpkts(c.radius_rx);
  s->set_radiustxpkts(c.radius_tx);
  s->set_eapolrxpkts(c.eapol_rx);
  s->set_eapoltxpkts(c.eapol_tx);
}

}  // namespace

// Fills `rsp` in place as it reads, so a throw halfway leaves it partly filled; the caller must
// then discard it or mark it failed.
void ZoveroProtoBufGet::fill_cntl_auth_state(const json& doc, CntlAuthStateGetResponse& rsp) {
  const json& cntl = us_member(doc, "CNTL");
  CntlAuthState* st = rsp.mutable_cntlstate();
  st->set_version(us_value<std::string>(cntl, "Version"));
  st->set_starttime(us_value<std::string>(cntl, "Start Time"));
  st->set_cfgreadfailed(us_value<bool>(cntl, "CFG Read Failed"));
  st->set_interface(us_value<std::string>(cntl, "Interface"));
  // This value sits at the top level of the document, not under "CNTL", though it goes into the
  // controller state.
  st->set_activeserver(us_value<uint32_t>(doc, "Active Server"));
  const json& servers = us_member(doc, "Servers");
  // Without a server list the response ends here: no RADIUS state, no access monitoring state and
  // no update time. An empty list is different, since it passes the loop and the rest is filled.
  if (servers.is_null()) return;
  if (!servers.is_array()) throw std::invalid_argument("Servers is not a list");
  for (const json& e : servers) {
    CntlAuthServerState* s = rsp.add_serversstate();
    s->set_ipaddress(us_value<std::string>(e, "IP Address"));
    s->set_port(us_value<uint32_t>(e, "Port"));
    s->set_priority(us_value<uint32_t>(e, "Priority"));
    s->set_status(us_status(e));
    s->set_totalauthcomplete(us_value<uint64_t>(e, "Total Auth Complete"));
    s->set_totalauthtimeout(us_value<uint64_t>(e, "Total Auth Timeout"));
    s->set_monitorauthcomplete(us_value<uint64_t>(e, "Monitoring Auth Complete"));
    s->set_monitorauthtimeout(us_value<uint64_t>(e, "Monitoring Auth Timeout"));
    s->set_currentauthcomplete(us_value<uint64_t>(e, "Current Auth Complete"));
    s->set_currentauthtimeout(us_value<uint64_t>(e, "Current Auth Timeout"));
    s->set_revivenum(us_value<uint32_t>(e, "Revive Num"));
    // "Last State Change" and "Namespace" stay out of the message.
  }
  // The shared secret is never part of the message.
  const json& radius = us_member(doc, "RADIUS");
  // Created even when "RADIUS" is missing, and its fields are then set to zero.
  CntlAuthRadiusState* r = rsp.mutable_radiusstate();
  r->set_failurethreshold(us_value<uint32_t>(radius, "Failure Threshold"));
  r->set_revivethreshold(us_value<uint32_t>(radius, "Revive Interval"));
  r->set_radiusmaxretry(us_value<uint32_t>(radius, "Max Retry"));
  r->set_radiusheldperiod(us_value<uint32_t>(radius, "Held Period"));
  r->set_radiusquietperiod(us_value<uint32_t>(radius, "Quiet Period"));
  r->set_radiusfailureperiod(us_value<uint32_t>(radius, "Failure Period"));
  const json& uam = us_member(doc, "User Access Monitoring");
  CntlAuthUamState* u = rsp.mutable_uamstate();
  u->set_enabled(us_value<bool>(uam, "Enable"));
  u->set_username(us_value<std::string>(uam, "Username"));
  u->set_checkinterval(us_value<uint32_t>(uam, "Check Interval"));
  u->set_recoverthreshold(us_value<uint32_t>(uam, "Recover Threshold"));
  rsp.set_lastupdatetime(us_value<std::string>(doc, "Time"));
}

// Makes a request envelope first, copies its header and id into the response, then looks up the
// document. The request is local and is never returned.
std::unique_ptr<SideCarMessage> UnsolicitedCntlAuthState::build(const TMongoAuth& db, const std::string& controller_id) {
  SideCarMessage request;
  SideCarHeader* rh = request.mutable_header();
  rh->set_recordtype(CNTL_AUTH_STATE);
  rh->set_recordsubtype(CNTL_RADIUS_CFG);
  rh->set_messagetype(UNSOLICITED);
  rh->set_messageprocessingtype(UNKNOWN_MESSAGE_PROCESSING_TYPE);
  rh->set_sequencenumber(1);
  request.mutable_cntlauthstategetrequest()->set_controllermacaddress(controller_id);

  auto response = std::make_unique<SideCarMessage>();
  SideCarHeader* h = response->mutable_header();
  h->set_recordtype(rh->recordtype());
  h->set_recordsubtype(rh->recordsubtype());
  h->set_messageprocessingtype(rh->messageprocessingtype());
  h->set_sequencenumber(rh->sequencenumber());
  h->set_messagetype(RESPONSE);
  CntlAuthStateGetResponse* rsp = response->mutable_cntlauthstategetresponse();
  // Refers to the string inside `request`, which lives until the method returns, so the log calls
  // below can still use it.
  const std::string& id = request.cntlauthstategetrequest().controllermacaddress();
  rsp->set_controllermacaddress(id);

  if (id.empty()) {
    LOG_DEBUG("No CNTL MAC Address");
    rsp->set_rspcode(INVALID_ID);
  } else {
    const std::optional<json> doc = db.find("CNTL-AUTH-STATE", id);
    // An absent document and a stored JSON null are handled alike.
    if (!doc || doc->is_null()) {
      LOG_DEBUG("The document could not be found for CNTL: {}", id);
      rsp->set_rspcode(MONGO_FAILURE);
    } else {
      try {
        ZoveroProtoBufGet::fill_cntl_auth_state(*doc, *rsp);
        // Set only once the fill has returned, so a partly filled response never carries SUCCESS.
        rsp->set_rspcode(SUCCESS);
      } catch (const std::exception& e) {
        LOG_ERROR("Error while processing mongodb entries from document: {}", e.what());
        rsp->set_rspcode(MONGO_FAILURE);
      }
    }
  }
  // Replaces the RESPONSE type set above, as nobody asked for this message.
  h->set_messagetype(UNSOLICITED);
  if (rsp->rspcode() != SUCCESS) {
    LOG_ERROR("Unsolicited protobuf message creation error for CNTL: {}  Error Response Code: {}", id,
              ResponseCode_Name(rsp->rspcode()));
    return nullptr;
  }
  return response;
}

SideCarMessage UnsolicitedStats::cntl(const std::string& controller_id, const AuthPacketStatsEntry& c) {
  SideCarMessage m = stats_message(STATS_CNTL);
  m.mutable_sidecarstatsgetresponse()->set_controllermacaddress(controller_id);
  set_counters(m.mutable_sidecarstatsgetresponse()->mutable_authstats(), c);
  return m;
}

// Shares the record type STATS_CNTL with cntl() but carries one entry per server in place of the
// packet counters. Null is refused here along with every other type that is not an array, while an
// empty array gives a message without entries.
SideCarMessage UnsolicitedStats::servers(const std::string& controller_id, const json& servers) {
  SideCarMessage m = stats_message(STATS_CNTL);
  SidecarStatsGetResponse* rsp = m.mutable_sidecarstatsgetresponse();
  rsp->set_controllermacaddress(controller_id);
  if (!servers.is_array()) throw std::invalid_argument("Servers is not a list");
  for (const json& e : servers) {
    RadiusServerStats* s = rsp->add_radiusserverstats();
    s->set_ipaddress(us_value<std::string>(e, "IP Address"));
    s->set_port(us_value<uint32_t>(e, "Port"));
    s->set_totalauthcomplete(us_value<uint64_t>(e, "Total Auth Complete"));
    s->set_totalauthtimeout(us_value<uint64_t>(e, "Total Auth Timeout"));
  }
  return m;
}

SideCarMessage UnsolicitedStats::olt(const std::string& olt_mac, const AuthPacketStatsEntry& c) {
  SideCarMessage m = stats_message(STATS_OLT);
  m.mutable_sidecarstatsgetresponse()->set_oltmacaddress(olt_mac);
  set_counters(m.mutable_sidecarstatsgetresponse()->mutable_authstats(), c);
  return m;
}

SideCarMessage UnsolicitedStats::onu(const std::string& onu_id, const AuthPacketStatsEntry& c) {
  SideCarMessage m = stats_message(STATS_ONU);
  m.mutable_sidecarstatsgetresponse()->set_onuserialnumber(onu_id);
  set_counters(m.mutable_sidecarstatsgetresponse()->mutable_authstats(), c);
  return m;
}

// Carries two ids: the CPE's own and that of the ONU passed with it.
SideCarMessage UnsolicitedStats::cpe(const std::string& cpe_mac, const std::string& onu_id,
                                     const AuthPacketStatsEntry& c) {
  SideCarMessage m = stats_message(STATS_CPE);
  m.mutable_sidecarstatsgetresponse()->set_cpemacaddress(cpe_mac);
  m.mutable_sidecarstatsgetresponse()->set_onuserialnumber(onu_id);
  set_counters(m.mutable_sidecarstatsgetresponse()->mutable_authstats(), c);
  return m;
}

// Both parameters are taken by value so that the coroutine frame owns them across the suspension;
// the `closing` lambda refers to that copy of `app`.
asio::awaitable<std::unique_ptr<SideCarMessage>> build_unsolicited(SidecarSource app, std::string controller_id) {
  auto closing = [&app] { return app.closing && app.closing(); };
  if (closing() || !app.database || !app.pool) co_return nullptr;
  TMongoAuth* db = app.database;
  // Named before the co_await: GCC 12 destroys a lambda made inside the
  // awaited expression twice.
  auto call = [db, id = controller_id]() -> std::shared_ptr<SideCarMessage> {
    // The unique_ptr from build converts to the shared_ptr result; a failed build becomes an empty
    // one.
    return UnsolicitedCntlAuthState::build(*db, id);
  };
  std::shared_ptr<SideCarMessage> built = co_await run_blocking(*app.pool, std::move(call));
  // Closing is asked again because it may have begun while the pool was reading.
  if (!built || closing()) co_return nullptr;
  // A shared_ptr cannot give up its object, so the content is moved into a new message.
  co_return std::make_unique<SideCarMessage>(std::move(*built));
}

}  // namespace kesta
