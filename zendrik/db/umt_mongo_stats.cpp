/*
 * Turns the counters in StatsMaps into statistics records and zeroes an entry once its record has
 * landed. Controller records are inserted one by one; the other levels go through
 * write_stats_batch, which traces each stored id back to its entry. CNTL-STATE decides which OLTs
 * and ONUs are still active, and the rest are erased before their batch is built. Counts whose
 * write failed stay in the map and are included in the next call.
 */
#include <fmt/format.h>

#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include "common/time_text.h"
#include "zendrik/db/umt_mongo.h"

namespace zendrik {

using json = nlohmann::ordered_json;
using common::Clock;

namespace {

const common::mongo::IndexMap kStatsIndexes = {{"device ID", false}};

// An OLT that is absent from the status, or has no text state, counts as inactive.
bool olt_active(const json& status, const std::string& olt_mac) {
  static const std::set<std::string> kActive = {"Unspecified", "Primary", "Secondary"};
  auto it = status.find(olt_mac);
  if (it == status.end() || !it->is_object()) return false;
  auto st = it->find("OLT State");
  return st != it->end() && st->is_string() && kActive.count(st->get<std::string>());
}

// Looks only under the OLT stored in the ONU's entry, so an ONU now listed under another OLT
// counts as inactive.
bool onu_active(const json& status, const std::string& olt_mac, const std::string& onu_id) {
  static const std::set<std::string> kActive = {"Unspecified", "Registered", "Disallowed Admin"};
  auto it = status.find(olt_mac);
  if (it == status.end() || !it->is_object()) return false;
  auto onus = it->find("ONUs");
  if (onus == it->end() || !onus->is_object()) return false;
  auto st = onus->find(onu_id);
  return st != onus->end() && st->is_string() && kActive.count(st->get<std::string>());
}

json stats_record(const PacketStatsEntry& e, const std::string& device_id, const std::string& time) {
  return {{"_id", time}, {"Zendrik", e.to_json()}, {"device ID", device_id}, {"Time", time}, {"valid", true}};
}

}  // namespace

// One batch of records, the i-th timed now + i µs; the entries whose
// records landed are zeroed. `record` adds level fields to a record.
template <class Map, class Extra>
static void write_stats_batch(const UmtMongo& db, const std::string& coll, Map& entries,
                              const std::vector<std::string>& keys, const char* level, Extra&& extra) {
  if (keys.empty()) return;
  const Clock::wall_time now = db.clock().wall_now();
  std::vector<json> records;
  std::vector<std::string> ids;
  std::map<std::string, std::string> device_of;  // record _id -> map key
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string t = common::utc_text(now + std::chrono::microseconds(i));
    json r = stats_record(entries.at(keys[i]), keys[i], t);
    extra(entries.at(keys[i]), r);
    records.push_back(std::move(r));
    ids.push_back(t);
    device_of[t] = keys[i];
  }
  // A collision with an older record's _id: a fresh time after the batch.
  auto make_id = [&](size_t i) {
    // Adding keys.size() steps past the batch's own range: with three keys and an unmoved clock,
    // entry 1 moves from now + 1 µs to now + 4 µs. Recording the new id lets the loop below find
    // the entry again.
    std::string t = common::utc_text(db.clock().wall_now() + std::chrono::microseconds(keys.size() + i));
    device_of[t] = keys[i];
    return t;
  };
  std::set<std::string> written;
  // batch_insert is read as returning the ids that were stored, retried ones included, so only
  // those entries are reset.
  for (const std::string& id : db.batch_insert(coll, records, ids, false, kStatsIndexes, make_id))
    if (auto it = device_of.find(id); it != device_of.end()) written.insert(it->second);
  for (const std::string& k : keys) {
    if (written.count(k))
      entries.at(k).reset();
    else
      db.log_debug(fmt::format("Failed to report Zendrik RX/TX Packet Stats for {}: {}", level, k));
  }
}

void UmtMongo::insert_zendrik_stats(StatsMaps& maps) const {
  for (auto& [id, e] : maps.cntl) {
    std::string t = time_text(clock_.wall_now());
    if (insert("STATS-CNTL", t, stats_record(e, id, t), false, kStatsIndexes))
      e.reset();
    else
      log_debug(fmt::format("Failed to report Zendrik RX/TX Packet Stats for Controller: {}", id));
  }

  auto state = find("CNTL-STATE", controller_id_);
  // Without the controller's state nothing is known active or inactive.
  if (state && state->is_object()) {
    // A state document without a usable "System Status" gives an empty status, so every OLT and
    // ONU is treated as inactive and erased. This differs from a missing document, which leaves
    // both maps alone.
    json status = state->contains("System Status") ? (*state)["System Status"] : json::object();
    if (!status.is_object()) status = json::object();

    std::vector<std::string> olts;
    for (auto it = maps.olt.begin(); it != maps.olt.end();) {
      if (olt_active(status, it->first)) {
        olts.push_back(it->first);
        ++it;
      } else {
        log_debug(fmt::format("OLT: {} no longer active, removed from stats reporting", it->first));
        // erase returns the next iterator, so only the other branch advances.
        it = maps.olt.erase(it);
      }
    }
    write_stats_batch(*this, "STATS-OLT", maps.olt, olts, "OLT", [](const OltPacketStatsEntry&, json&) {});

    std::vector<std::string> onus;
    for (auto it = maps.onu.begin(); it != maps.onu.end();) {
      if (onu_active(status, it->second.olt_mac, it->first)) {
        onus.push_back(it->first);
        ++it;
      } else {
        log_debug(fmt::format("ONU: {} no longer active, removed from stats reporting", it->first));
        it = maps.onu.erase(it);
      }
    }
    write_stats_batch(*this, "STATS-ONU", maps.onu, onus, "ONU", [](const OnuPacketStatsEntry&, json&) {});
  }

  std::vector<std::string> cpes;
  // CPEs have no activity check: they are reported even without controller state, and their
  // entries stay in the map.
  for (const auto& [k, e] : maps.cpe) cpes.push_back(k);
  write_stats_batch(*this, "STATS-CPE", maps.cpe, cpes, "CPE", [](const CpePacketStatsEntry& e, json& r) {
    r["ONU ID"] = e.onu_id;
    r["OLT-Service Name"] = e.service_name;
  });
}

}  // namespace zendrik
