#pragma once
// UmtMongo: every read and write of the relay on its database, and the
// listener that hands configuration changes and statistics requests to the
// relay's threads.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/mongo_change_listener.h"
#include "common/mongo_tmongo.h"
#include "zendrik/db/packet_stats.h"

namespace zendrik {

// What the ONU look-up found for an (OLT, channel). Plain value type.
struct OnuServiceFields {
  std::string onu_id;
  std::string service_name;             // "OLT-Service n"; empty when no state service matched
  nlohmann::ordered_json onu_state;     // the ONU-STATE document (services and "CNTL"); null when none
  nlohmann::ordered_json onu_cfg;       // the ONU-CFG document (services, "CPEs", "CPE"); null when none
};

// The RADIUS failure settings of CNTL-CFG; each 0 when missing. Plain value type.
struct AuthFailureCfg {
  int64_t max_retry = 0;
  common::Clock::duration held_period{};
  common::Clock::duration quiet_period{};
  common::Clock::duration failure_period{};
  common::Clock::duration reauthentication_period{};
};

// Plain value type; each 0 when missing.
struct RateLimitingParams {
  int64_t max_cpes_allowed = 0;
  common::Clock::duration max_cpe_time{};
};

// The counters insert_zendrik_stats writes, by controller id, OLT MAC, ONU
// id and CPE MAC.
struct StatsMaps {
  std::map<std::string, PacketStatsEntry> cntl;
  std::map<std::string, OltPacketStatsEntry> olt;
  std::map<std::string, OnuPacketStatsEntry> onu;
  std::map<std::string, CpePacketStatsEntry> cpe;
};

// Construct and start on the owner thread; the operations from any thread.
class UmtMongo : public common::mongo::TMongo {
 public:
  static constexpr int kMaxServices = 8;

  // Throws std::invalid_argument "No Controller Device ID provided" for an empty id.
  explicit UmtMongo(std::string controller_id, common::mongo::TMongoOptions opts = {});

  const std::string& controller_id() const { return controller_id_; }

  // The statistics and syslog sizes from CNTL-CFG; a missing one keeps the current.
  void update_capped_collection_sizes();
  // "CNTL"."Statistic Sample" of that CNTL-CFG; nullopt when it or the key is missing.
  std::optional<common::Clock::duration> get_cntl_stats_sample_rate(const std::string& id) const;
  AuthFailureCfg get_auth_failure_cfg() const;
  RateLimitingParams get_rate_limiting_params() const;

  // The ONU whose enabled entry in OLT-STATE of that OLT serves the channel,
  // with its state, configuration and service name; nullopt when none.
  std::optional<OnuServiceFields> get_onu_and_service_fields(const std::string& olt_mac, int channel) const;

  // Writes every counter record and resets the counters written; drops the
  // OLTs and ONUs no longer active in CNTL-STATE.
  void insert_zendrik_stats(StatsMaps& maps) const;

  // CNTL-ENGINE-STATE written whole at the relay's start.
  void insert_cntl_engine_state(const std::string& version, const std::string& interface,
                                const std::string& umt_interface) const;
  // `logging`: a CNTL-CFG "Logging" section.
  void update_cntl_engine_state_logging(const nlohmann::ordered_json& logging) const;
  void update_cntl_engine_state_rate_limiting_params(const RateLimitingParams& p) const;

  // ONU-CPE-STATE, then CPE-STATE, each a field-level $set with upsert of
  // the document's keys. Both are given in document form: of
  // onu_cpe_state only "CPEs".<cpe_mac> is set (replaced whole, the other
  // CPEs stay), and "CPE" key by key. False (nothing written) for a key or
  // MAC that is not a plain field name. True when both landed.
  bool write_client_state(const std::string& onu_id, const std::string& cpe_mac,
                          const nlohmann::ordered_json& onu_cpe_state, const nlohmann::ordered_json& cpe_state);
  void write_umt_stats_response(const std::string& request_id, const nlohmann::ordered_json& response) const;

  // The clock the time texts come from.
  common::Clock& clock() const { return clock_; }

 private:
  std::optional<nlohmann::ordered_json> cntl_cfg_section(const std::string& section) const;
  std::string time_text(common::Clock::wall_time t) const;

  const std::string controller_id_;
  common::Clock& clock_;
};

// The relay's change listener: thread "MongoDBLsnr" on the whole database,
// replace/update/insert on CNTL-CFG, ONU-CFG and UMT-STATS-REQ.
class MongoChangeListener {
 public:
  enum class CallbackNames { STATS = 1, FDB_ONU_CFG = 2, FDB_CNTL_CFG = 3, UMT_RX_CNTL_CFG = 4 };
  using Callback = std::function<void(const std::string& collection, const nlohmann::ordered_json& document)>;

  // The database must outlive the listener.
  explicit MongoChangeListener(const UmtMongo& db, common::Clock* clock = nullptr);
  ~MongoChangeListener();
  MongoChangeListener(const MongoChangeListener&) = delete;
  MongoChangeListener& operator=(const MongoChangeListener&) = delete;

  // A second registration under the same name is ignored. Any thread.
  void add_callback(CallbackNames name, Callback cb);
  void start();
  void stop();
  bool running() const;
  // See common::mongo::ChangeListener::wait_first_open.
  bool wait_first_open(common::Clock::duration timeout);

 private:
  void on_change(const common::mongo::ChangeEvent& ev);
  // The callback under that name, or an empty one.
  Callback callback(CallbackNames name) const;

  mutable std::mutex m_;  // guards callbacks_
  std::map<CallbackNames, Callback> callbacks_;
  std::unique_ptr<common::mongo::ChangeListener> listener_;
};

}  // namespace zendrik
