/*
 * Writes authentication packet counters for the controller, OLTs, ONUs and CPEs, to a sidecar when
 * one is given and otherwise to capped database collections. The OLT and ONU writers first ask the
 * database about the device's state, then sort the snapshot's keys into written and removed. A key
 * whose write failed lands in neither list, so the caller can tell it from both. The snapshots are
 * read, not changed.
 */
#include "kesta/db/auth_packet_stats.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kesta/db/tmongo_auth.h"

namespace kesta {

using json = nlohmann::ordered_json;

namespace {

// ordered_json keeps the fields in the order written here. ONU and CPE entries pass through as
// well, for the four counters they share with the others.
json counters_body(const AuthPacketStatsEntry& e) {
  return json{{"Authenticator",
               {{"RADIUS RX Packets", e.radius_rx},
                {"RADIUS TX Packets", e.radius_tx},
                {"EAPOL RX Packets", e.eapol_rx},
                {"EAPOL TX Packets", e.eapol_tx}}}};
}

// No value from the database counts as a failed write, the same as an explicit false.
bool put_record(const TMongoAuth& db, const char* coll, const std::string& device, json body) {
  return db.put_capped_collection(coll, device, std::move(body)).value_or(false);
}

}  // namespace

bool db_write_auth_packet_count_cntl_stats(const TMongoAuth& db, StatsSidecar* sidecar,
                                           const AuthPacketStatsEntry& entry) {
  const std::string& id = db.controller_id();
  bool ok = sidecar ? sidecar->send_cntl_stats(id, entry) : put_record(db, "STATS-CNTL", id, counters_body(entry));
  if (!ok)
    db.log_debug(fmt::format(
        "db_write_auth_packet_count_cntl_stats - Failed to write Authenticator RX/TX Packet Stats for Controller: {}",
        id));
  return ok;
}

StatsWriteOutcome db_write_auth_packet_count_olt_stats(const TMongoAuth& db, StatsSidecar* sidecar,
                                                       const std::map<std::string, AuthPacketStatsEntry>& snapshot) {
  StatsWriteOutcome out;
  for (const auto& [mac, e] : snapshot) {
    // The two paths use different checks: with a sidecar the OLT's state has to be present,
    // without one the controller's state must show the OLT as active.
    const bool active =
        sidecar ? db._db_get_olt_state_present(mac) : db._db_get_cntl_state_is_olt_status_active(mac);
    // Built before the check because an inactive OLT and a failed write log the same text.
    const std::string failed = fmt::format(
        "db_write_auth_packet_count_olt_stats - Failed to report OLT Auth RX/TX Packet Stats for OLT: {} for "
        "controller: {}",
        mac, db.controller_id());
    if (!active) {
      db.log_debug(failed);
      out.removed.push_back(mac);
      continue;
    }
    bool ok = sidecar ? sidecar->send_olt_stats(mac, e) : put_record(db, "STATS-OLT", mac, counters_body(e));
    if (ok)
      out.written.push_back(mac);
    else
      db.log_debug(failed);
  }
  return out;
}

StatsWriteOutcome db_write_auth_packet_count_onu_stats(const TMongoAuth& db, StatsSidecar* sidecar,
                                                       const std::map<std::string, AuthOnuPacketStatsEntry>& snapshot) {
  StatsWriteOutcome out;
  // Take three ONUs, one inactive and one whose write fails: removed and written get one key each,
  // and the failed one is only logged.
  for (const auto& [onu, e] : snapshot) {
    const bool active =
        sidecar ? db._db_get_onu_state_present(onu) : db._db_get_cntl_state_is_onu_status_active(onu, e.olt_mac);
    if (!active) {
      db.log_debug(fmt::format(
          "db_write_auth_packet_count_onu_stats - ONU: {} no longer active removed from stats reporting on "
          "controller: {}",
          onu, db.controller_id()));
      out.removed.push_back(onu);
      continue;
    }
    bool ok = sidecar ? sidecar->send_onu_stats(onu, e) : put_record(db, "STATS-ONU", onu, counters_body(e));
    if (ok)
      out.written.push_back(onu);
    else
      db.log_debug(fmt::format("db_write_auth_onu_stats - Failed to report Auth RX/TX Packet Stats for ONU: {}", onu));
  }
  return out;
}

StatsWriteOutcome db_write_auth_packet_count_cpe_stats(const TMongoAuth& db, StatsSidecar* sidecar,
                                                       const std::map<std::string, AuthCpePacketStatsEntry>& snapshot) {
  StatsWriteOutcome out;
  // There is no state check for CPEs, so removed stays empty and each entry is tried.
  for (const auto& [mac, e] : snapshot) {
    bool ok = false;
    if (sidecar) {
      ok = sidecar->send_cpe_stats(mac, e);
    } else {
      // The database record needs the ONU and service name added to the counters; the sidecar is
      // handed the entry itself.
      json body = counters_body(e);
      body["ONU ID"] = e.onu_id;
      body["OLT-Service Name"] = e.service_name;
      ok = put_record(db, "STATS-CPE", mac, std::move(body));
    }
    if (ok)
      out.written.push_back(mac);
    else
      // The same text as for ONUs.
      db.log_debug(fmt::format("db_write_auth_onu_stats - Failed to report Auth RX/TX Packet Stats for ONU: {}", mac));
  }
  return out;
}

}  // namespace kesta
