#pragma once
// TMongoAuth: the authenticator's database object, a TMongo bound to one
// controller id, with the reads and writes the authenticator needs on the
// controller's documents. Every operation is blocking: the program runs
// them on its database pool.

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/mongo_tmongo.h"

namespace kesta {

class StatsSidecar;

inline constexpr int kDefaultMaxServices = 8;
// At most this many RADIUS servers, at positions 0 to 2 of "Servers".
inline constexpr int kMaxRadiusServers = 3;

// The controller's CNTL-CFG and CNTL-STATE; each null when it was not read.
// Plain value type.
struct CntlConfAndState {
  nlohmann::ordered_json cfg;
  nlohmann::ordered_json state;
};

// A CNTL-ENGINE-STATE read: whether the collection could be read, and the
// controller's document (null when absent). Plain value type.
struct EngineStateRead {
  bool collection = false;
  nlohmann::ordered_json doc;
};

// The RADIUS settings of the ONU service that carries a CPE. Plain value type.
struct CpeRadiusConfig {
  std::string unicast_id;  // "802-1X"."UNICAST ID" of CPE-STATE, as text
  std::string olt_mac;
  std::string onu_id;
  std::string service_name;        // "OLT-Service n"
  std::string user_name_override;  // upper case
  std::string nas_identifier;
  std::string nas_port_id;
  bool default_nas_identifier = true;
  bool operator==(const CpeRadiusConfig&) const = default;
};

// Construct and start on the owner thread; the operations from any thread.
class TMongoAuth : public common::mongo::TMongo {
 public:
  // Throws std::invalid_argument "No Controller Device ID provided" for an empty id.
  explicit TMongoAuth(std::string controller_id, common::mongo::TMongoOptions opts = {});

  const std::string& controller_id() const { return controller_id_; }
  // Services per ONU: 8 until CNTL-STATE gives "CNTL"."Max Services".
  int max_services() const { return max_services_.load(); }

  // ---- Reads; each empty (null) on failure, with its log record ----
  // Also takes "Max Services" from the state's "CNTL" section.
  CntlConfAndState db_get_cntl_logger_conf_and_state();
  nlohmann::ordered_json db_find_auth_state() const;
  // The "RADIUS" section of the controller's CNTL-CFG.
  nlohmann::ordered_json db_find_radius_conf() const;
  EngineStateRead db_find_cntl_engine_state() const;

  // ---- Activity checks before statistics are written ----
  bool _db_get_olt_state_present(const std::string& olt_mac) const;
  // In ONU-STATE, or else in ONU-CPE-STATE.
  bool _db_get_onu_state_present(const std::string& onu_id) const;
  // "System Status" is read afresh from CNTL-STATE by each call.
  bool _db_get_cntl_state_is_olt_status_active(const std::string& olt_mac) const;
  bool _db_get_cntl_state_is_onu_status_active(const std::string& onu_id, const std::string& olt_mac) const;

  // ---- CNTL-AUTH-STATE writes ----
  // `state` "UP" or "DOWN" in any case; `time_text` empty: "Last State
  // Change" is left alone. Server numbers are positions 0 to 2.
  bool db_cntl_auth_state_change_server_state(int server, const std::string& state,
                                              const std::string& time_text = {}) const;
  // nullopt: no server is active ("Active Server" null).
  bool db_cntl_auth_state_change_active_server(std::optional<int> server) const;

  // ---- CPE look-ups ----
  std::optional<CpeRadiusConfig> get_cpe_state_radius_config(const std::string& cpe_mac) const;
  // ("OLT"."MAC Address", "ONU"."ID") of the CPE's CPE-STATE.
  std::optional<std::pair<std::string, std::string>> get_cpe_state_olt_and_onu(const std::string& cpe_mac) const;
  // The same look-up for many CPEs in three queries. `exit` (may be null)
  // is looked at between the queries; set, the result is empty.
  std::map<std::string, CpeRadiusConfig> get_cpe_state_radius_configs(const std::set<std::string>& cpe_macs,
                                                                      const std::atomic<bool>* exit = nullptr) const;

  // ---- Statistics writes (the counters and their period belong to the
  // statistics monitor, which calls these) ----
  // The servers of CNTL-AUTH-STATE as one "STATS-CNTL" record, or, with
  // `sidecar`, as its server statistics message.
  bool db_cntl_auth_state_write_stats(StatsSidecar* sidecar = nullptr) const;

 private:
  struct ReadOne {
    bool failed = false;
    nlohmann::ordered_json doc;  // null when none matched
  };
  // One document by _id, with a failure told apart from a missing document.
  ReadOne read_one(const std::string& coll, const nlohmann::ordered_json& id,
                   const nlohmann::ordered_json& projection = {}) const;
  // The "System Status" of CNTL-STATE; null after a DEBUG record.
  nlohmann::ordered_json read_system_status() const;
  std::string now_text() const;

  const std::string controller_id_;
  common::Clock& clock_;
  std::atomic<int> max_services_{kDefaultMaxServices};
};

// The field of server `server` of a CNTL-AUTH-STATE document; null when the
// document is not a document or the number is not below the server count.
nlohmann::ordered_json lookup_radius_server_value(const nlohmann::ordered_json& auth_state, int server,
                                                  const std::string& field);
// The length of "Servers", at most 3; 0 without a document or a list.
int get_server_count(const nlohmann::ordered_json& auth_state);

}  // namespace kesta
