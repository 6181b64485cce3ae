/*
 * Builds MongoDB documents from a WorldSpec and stores them through the C driver. The builders,
 * except the one for the engine state, take a default document from veltrin, overlay the spec's
 * values and put "_id" in front. Writing goes through one shared upsert keyed by "_id", and
 * reading uses the same key. Each write or read call opens its own client, and no transaction
 * spans the documents, so a throw part way leaves the earlier ones stored.
 */
#include "testing/subscriber_world.h"

#include <mongoc/mongoc.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "common/bson_json.h"
#include "common/time_text.h"
#include "veltrin/utils/default_docs.h"
#include "veltrin/version.h"

namespace testkit::world {
namespace {

using json = nlohmann::ordered_json;

// Index 3 gives "OLT-Service 3". The OLT state, ONU state and ONU configuration share this key, so
// a service found in one can be looked up in the others.
std::string service_key(int index) { return fmt::format("OLT-Service {}", index); }

json levels(const WorldLogLevels& l) {
  json o = json::object();
  for (const auto& [handler, level] : l) o[handler] = level;
  return o;
}

json filter(const WorldFilter& f) {
  return {{"DHCPv4", f.dhcpv4}, {"DHCPv6", f.dhcpv6}, {"EAPOL", f.eapol}, {"PPPoE", f.pppoe}};
}

struct ClientDel {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
struct CollDel {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};

// Creating a client does not contact the server, so an unreachable one shows up only at the first
// read or write.
std::unique_ptr<mongoc_client_t, ClientDel> connect(const std::string& uri) {
  mongoc_init();
  bson_error_t err;
  mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
  // The message would show the URI, and with it the password.
  if (!u) throw std::runtime_error("world: the database URI does not parse");
  std::unique_ptr<mongoc_client_t, ClientDel> c(mongoc_client_new_from_uri_with_error(u, &err));
  // The client keeps its own copy of the URI. Freeing it before the check covers the failure path
  // too.
  mongoc_uri_destroy(u);
  if (!c) throw std::runtime_error(std::string("world: no client: ") + err.message);
  return c;
}

void replace(mongoc_client_t* client, const std::string& db, const std::string& collection, const json& doc) {
  // contains must come first: operator[] on a const json requires the key. The error message below
  // reads "_id" as a string, so it has to be text.
  if (!doc.contains("_id") || !doc["_id"].is_string()) throw std::runtime_error("world: a document needs a text _id");
  std::unique_ptr<mongoc_collection_t, CollDel> coll(mongoc_client_get_collection(client, db.c_str(), collection.c_str()));
  auto body = common::bson_json::to_bson(doc);
  // Matching on "_id" touches at most one document, and with upsert a missing one is inserted. The
  // body must carry the same "_id", as the server refuses a replacement that changes it.
  auto selector = common::bson_json::to_bson(json{{"_id", doc["_id"]}});
  auto opts = common::bson_json::to_bson(json{{"upsert", true}});
  if (!body || !selector || !opts) throw std::runtime_error("world: cannot encode " + collection);
  bson_error_t err;
  if (!mongoc_collection_replace_one(coll.get(), selector->get(), body->get(), opts->get(), nullptr, &err))
    throw std::runtime_error(fmt::format("world: writing {} {} failed: {}", collection, doc["_id"].get<std::string>(),
                                         err.message));
}

}  // namespace

json cntl_cfg(const WorldSpec& w) {
  json d = veltrin::get_default_config("CNTL-Default-CFG", veltrin::VERSION, "");
  if (d.empty()) throw std::runtime_error("world: no compiled-in CNTL-Default-CFG");
  json servers = json::array();
  for (const auto& s : w.radius_servers) {
    json e = {{"IP Address", s.ip}, {"Port", s.port}, {"Priority", s.priority}};
    if (!s.netns.empty()) e["Namespace"] = s.netns;
    servers.push_back(std::move(e));
  }
  // ordered_json holds its members in a vector, so adding a key to d may move them. r must not be
  // used after the "Zendrik" assignment below.
  json& r = d["RADIUS"];
  r["Shared Secret"] = w.radius_secret;
  // The server list and the "Zendrik" and "Logging" sections replace the defaults whole, while the
  // other keys of "RADIUS" and "CNTL" keep theirs.
  r["Servers"] = std::move(servers);
  r["User Access Monitoring"]["Enable"] = w.user_access_monitoring;
  r["User Access Monitoring"]["Check Interval"] = w.check_interval;
  d["Zendrik"] = {{"Maximum CPEs Allowed", w.max_cpes_allowed}, {"Maximum CPE Time", w.max_cpe_time}};
  json logging = json::object();
  for (const auto& [program, l] : w.logging) logging[program] = levels(l);
  d["Logging"] = std::move(logging);
  d["CNTL"]["Max Services"] = w.max_services;
  // Insertion order is kept, so "_id" comes first. update overwrites equal keys, so an "_id" in d
  // would win over this one.
  json out = {{"_id", w.controller_id}};
  out.update(d);
  return out;
}

json cntl_state(const WorldSpec& w) {
  json d = veltrin::get_dflt_cntl_state();
  d["CNTL"]["MAC Address"] = w.controller_id;
  d["CNTL"]["Version"] = std::string(veltrin::VERSION);
  d["CNTL"]["Max Services"] = w.max_services;
  json status = json::object();
  for (const auto& olt : w.olts) {
    json onus = json::object();
    int64_t active = 0;
    for (const auto& onu : olt.onus) {
      onus[onu.id] = onu.state;
      // Counts by the exact state text and ignores the ONU's disabled flag: one "Registered" and
      // one "Deregistered" ONU give 1.
      if (onu.state == "Registered") ++active;
    }
    status[olt.mac] = {{"OLT State", olt.state}, {"ONUs", std::move(onus)}, {"ONU Active Count", active}};
  }
  d["System Status"] = std::move(status);
  json out = {{"_id", w.controller_id}};
  out.update(d);
  return out;
}

// olt.state does not go in here; cntl_state stores it under "System Status".
json olt_state(const WorldSpec& w, const WorldOlt& olt) {
  json d = veltrin::get_dflt_olt_state();
  d["CNTL"]["MAC Address"] = w.controller_id;
  d["CNTL"]["Version"] = std::string(veltrin::VERSION);
  json onus = json::object();
  for (const auto& onu : olt.onus) {
    // The entry as the controller's OLT state keeps it.
    json e = {{"Disable", onu.disabled}, {"Enable Count", 0}, {"Disable Count", 0}};
    // A service is a plain number beside the counters, such as 1026 under "OLT-Service 3", not a
    // section as in the ONU documents.
    for (const auto& s : onu.services) e[service_key(s.index)] = s.unicast_id;
    onus[onu.id] = std::move(e);
  }
  d["ONUs"] = std::move(onus);
  json out = {{"_id", olt.mac}};
  out.update(d);
  return out;
}

json onu_state(const WorldSpec& w, const WorldOlt& olt, const WorldOnu& onu) {
  json d = veltrin::get_dflt_onu_state();
  d["CNTL"]["MAC Address"] = w.controller_id;
  d["CNTL"]["Version"] = std::string(veltrin::VERSION);
  d["OLT"]["MAC Address"] = olt.mac;
  for (const auto& s : onu.services) {
    // Services the spec does not list keep their defaults. The reference is taken anew each round
    // because adding a key to d can move its members.
    json& svc = d[service_key(s.index)];
    svc["Enable"] = true;
    svc["UNICAST ID"] = s.unicast_id;
    svc["PON Network"] = s.pon_network;
    svc["NNI Network"] = s.nni_network;
    svc["US CoS Treatment"] = s.us_cos_treatment;
    svc["US CoS Value"] = s.us_cos_value;
    svc["Filter"] = filter(s.filter);
  }
  json out = {{"_id", onu.id}};
  out.update(d);
  return out;
}

json onu_cfg(const WorldSpec&, const WorldOlt& olt, const WorldOnu& onu) {
  json d = veltrin::get_default_config("ONU-Default-CFG", veltrin::VERSION, "");
  if (d.empty()) throw std::runtime_error("world: no compiled-in ONU-Default-CFG");
  // A list here, though onu_state stores the same address as plain text.
  d["OLT"]["MAC Address"] = json::array({olt.mac});
  for (const auto& s : onu.services) {
    json& svc = d[service_key(s.index)];
    svc["Enable"] = true;
    svc["PON Network"] = s.pon_network;
    svc["NNI Network"] = s.nni_network;
    svc["US CoS Treatment"] = s.us_cos_treatment;
    svc["US CoS Value"] = s.us_cos_value;
    svc["Filter"] = filter(s.filter);
    // "DHCP", "PPPoE" and "RADIUS" are assigned as whole objects, so default keys not named here
    // are dropped.
    svc["DHCP"] = {{"Remote ID", s.dhcp_remote_id},
                   {"Circuit ID", s.dhcp_circuit_id},
                   {"Enterprise Number", s.dhcp_enterprise_number}};
    svc["PPPoE"] = {{"Remote ID", s.pppoe_remote_id}, {"Circuit ID", s.pppoe_circuit_id}};
    svc["RADIUS"] = {{"User Name Override", s.user_name_override},
                     {"NAS Identifier", s.nas_identifier},
                     {"Default NAS Identifier", s.default_nas_identifier},
                     {"NAS Port ID", s.nas_port_id}};
  }
  // Starting from an object makes an ONU without CPEs store {} and not null.
  json cpes = json::object();
  for (const auto& [mac, r] : onu.cpes) {
    cpes[mac] = {{"AUTH", {{"Reset Count", r.auth}}}, {"DHCP", {{"Reset Count", r.dhcp}}}, {"PPPoE", {{"Reset Count", r.pppoe}}}};
  }
  d["CPEs"] = std::move(cpes);
  d["CPE"] = {{"Delete Count", onu.cpe_delete_count}, {"Delete Mac Addresses", onu.cpe_delete_macs}};
  json out = {{"_id", onu.id}};
  out.update(d);
  return out;
}

json cntl_engine_state(const WorldSpec& w) {
  const std::string now = common::utc_now_text();
  json logging = json::object();
  auto z = w.logging.find("Zendrik");
  json zl = json::object();
  for (const char* h : {"MongoDB", "Console", "File", "Syslog"}) {
    // Stays null when the spec has no "Zendrik" entry or that entry lacks the handler, so the four
    // keys are present in either case.
    json v = nullptr;
    if (z != w.logging.end()) {
      auto it = z->second.find(h);
      if (it != z->second.end()) v = it->second;
    }
    zl[h] = v;
  }
  logging["Zendrik"] = std::move(zl);
  return {{"_id", w.controller_id},
          {"Zendrik",
           {{"Version", std::string(veltrin::VERSION)},
            {"Start Time", now},
            {"CFG Read Failed", false},
            {"Interface", w.engine_interface},
            {"UMT Interface", w.engine_umt_interface},
            {"Maximum CPEs Allowed", w.max_cpes_allowed},
            {"Maximum CPE Time", w.max_cpe_time}}},
          {"Logging", std::move(logging)},
          {"Time", now}};
}

// Goes controller first, then each OLT followed by its ONUs; the default world gives five
// documents. Documents whose ids are not in w stay in the database.
void write_world(const std::string& uri, const std::string& db, const WorldSpec& w) {
  auto client = connect(uri);
  replace(client.get(), db, "CNTL-CFG", cntl_cfg(w));
  replace(client.get(), db, "CNTL-STATE", cntl_state(w));
  for (const auto& olt : w.olts) {
    replace(client.get(), db, "OLT-STATE", olt_state(w, olt));
    for (const auto& onu : olt.onus) {
      replace(client.get(), db, "ONU-STATE", onu_state(w, olt, onu));
      replace(client.get(), db, "ONU-CFG", onu_cfg(w, olt, onu));
    }
  }
}

void write_document(const std::string& uri, const std::string& db, const std::string& collection, const json& doc) {
  auto client = connect(uri);
  replace(client.get(), db, collection, doc);
}

json read_document(const std::string& uri, const std::string& db, const std::string& collection, const std::string& id) {
  auto client = connect(uri);
  std::unique_ptr<mongoc_collection_t, CollDel> coll(mongoc_client_get_collection(client.get(), db.c_str(), collection.c_str()));
  auto filter_doc = common::bson_json::to_bson(json{{"_id", id}});
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll.get(), filter_doc->get(), nullptr, nullptr);
  const bson_t* doc = nullptr;
  json out = json::object();
  // mongoc_cursor_next returns false both for no match and for an error, so the cursor error is
  // checked afterwards to tell them apart. The document belongs to the cursor and has to be
  // converted before that is destroyed.
  if (mongoc_cursor_next(cur, &doc)) out = common::bson_json::to_json(doc);
  bson_error_t err;
  const bool failed = mongoc_cursor_error(cur, &err);
  mongoc_cursor_destroy(cur);
  if (failed) throw std::runtime_error(fmt::format("world: reading {} {} failed: {}", collection, id, err.message));
  return out;
}

}  // namespace testkit::world
