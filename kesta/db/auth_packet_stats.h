#pragma once
// The authenticator's packet counters and their periodic statistics
// records. The statistics monitor owns the counter maps and changes them
// only on its loop: a write works on a copy on the database pool and hands
// back what the monitor then applies to the live map.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kesta {

class TMongoAuth;

// Plain value types.
struct AuthPacketStatsEntry {
  uint64_t radius_rx = 0;
  uint64_t radius_tx = 0;
  uint64_t eapol_rx = 0;
  uint64_t eapol_tx = 0;
  void reset_counters() { radius_rx = radius_tx = eapol_rx = eapol_tx = 0; }
  void subtract_counters(const AuthPacketStatsEntry& done) {
    auto less = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
    radius_rx = less(radius_rx, done.radius_rx);
    radius_tx = less(radius_tx, done.radius_tx);
    eapol_rx = less(eapol_rx, done.eapol_rx);
    eapol_tx = less(eapol_tx, done.eapol_tx);
  }
  bool operator==(const AuthPacketStatsEntry&) const = default;
};
struct AuthOnuPacketStatsEntry : AuthPacketStatsEntry {
  std::string olt_mac;
};
struct AuthCpePacketStatsEntry : AuthPacketStatsEntry {
  std::string olt_mac;
  std::string onu_id;
  std::string service_name;
};

// The sidecar's statistics messages (the sender is the sidecar's); each
// true when sent. Called on the database pool.
class StatsSidecar {
 public:
  virtual ~StatsSidecar() = default;
  virtual bool send_cntl_stats(const std::string& controller_id, const AuthPacketStatsEntry& e) = 0;
  virtual bool send_olt_stats(const std::string& olt_mac, const AuthPacketStatsEntry& e) = 0;
  virtual bool send_onu_stats(const std::string& onu_id, const AuthOnuPacketStatsEntry& e) = 0;
  virtual bool send_cpe_stats(const std::string& cpe_mac, const AuthCpePacketStatsEntry& e) = 0;
  // `servers`: the list of the "STATS-CNTL" "RADIUS" record ("IP Address",
  // "Port", "Priority", "Total Auth Complete", "Total Auth Timeout" each).
  virtual bool send_server_stats(const std::string& controller_id, const nlohmann::ordered_json& servers) = 0;
};

// What a write of a map did, by key: `written` have their counters set to 0,
// `removed` (no longer present or active) leave the map. Plain value type.
struct StatsWriteOutcome {
  std::vector<std::string> written;
  std::vector<std::string> removed;
};

// Blocking, on the database pool; `sidecar` null: database records.
bool db_write_auth_packet_count_cntl_stats(const TMongoAuth& db, StatsSidecar* sidecar,
                                           const AuthPacketStatsEntry& entry);
StatsWriteOutcome db_write_auth_packet_count_olt_stats(const TMongoAuth& db, StatsSidecar* sidecar,
                                                       const std::map<std::string, AuthPacketStatsEntry>& snapshot);
StatsWriteOutcome db_write_auth_packet_count_onu_stats(const TMongoAuth& db, StatsSidecar* sidecar,
                                                       const std::map<std::string, AuthOnuPacketStatsEntry>& snapshot);
// Every subscriber is written; none is removed.
StatsWriteOutcome db_write_auth_packet_count_cpe_stats(const TMongoAuth& db, StatsSidecar* sidecar,
                                                       const std::map<std::string, AuthCpePacketStatsEntry>& snapshot);

// On the monitor's loop: the outcome onto the live map. A written entry
// loses what `snapshot` held of it, so the counts made on the loop while
// the write ran stay for the next period.
template <class Entry>
void apply_stats_write(const StatsWriteOutcome& outcome, const std::map<std::string, Entry>& snapshot,
                       std::map<std::string, Entry>& live) {
  for (const auto& k : outcome.written) {
    auto it = live.find(k);
    auto done = snapshot.find(k);
    if (it != live.end() && done != snapshot.end()) it->second.subtract_counters(done->second);
  }
  for (const auto& k : outcome.removed) live.erase(k);
}

}  // namespace kesta
