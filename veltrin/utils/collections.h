#pragma once
// The controller's collections and document operations: the only place that
// names a MongoDB collection. Configuration documents are merged over the
// application defaults and checked against their schemas (a failing value
// is repaired at its own path from the state, else from the application
// default; what still fails is logged with its path); missing base documents
// are created; state, statistics, debug
// and event-log records, alarm histories, MIB copies and firmware files go
// through the one DbMongo this object owns.
//
// Reads that can fail give nullopt for a failed database and an empty
// document for a missing one; writes give false. Nothing here throws on a
// database failure.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/mongo_db.h"
#include "common/time_text.h"
#include "veltrin/utils/collections_rules.h"

namespace veltrin {

class JsonSchemaValidator;

// A named template (SLA, cascading group). document is null when the read
// failed. Plain value type.
struct TemplateLookup {
  bool missing = false;
  bool valid = false;
  nlohmann::ordered_json document;
};

// A downstream priority map. document: empty when missing, null when the read
// failed. Plain value type.
struct DsMapLookup {
  bool valid = false;
  nlohmann::ordered_json document;
};

// An ONU service template. document: empty when missing, null when the read
// failed. Plain value type.
struct SrvCfgLookup {
  nlohmann::ordered_json document;
  std::string id;
};

// A firmware file copied from GridFS. Plain value type.
struct FwFileLookup {
  bool ok = false;
  std::string local_name;
  std::string error;
};

// Settings (version, validator, local copy, directory) are set on the
// start-up thread before the controller's threads exist; the two sizes may
// be replaced by the main loop at any time. Every operation: any thread.
class Collections {
 public:
  // clock: the time texts written to documents; null is the process default.
  // Not owned.
  explicit Collections(common::mongo::DbMongoOptions opts = {});
  Collections(const Collections&) = delete;
  Collections& operator=(const Collections&) = delete;

  // The database step of start-up: stores the version, the validator (may be
  // null: nothing is validated) and the local-copy settings, connects, and
  // prepares the local-copy directory. The handle, or null.
  const common::mongo::Connection* db_start(const std::string& program_dir, const nlohmann::ordered_json& init,
                                            const std::string& controller_version,
                                            const JsonSchemaValidator* validator);

  common::mongo::DbMongo& db() { return db_; }

  // ---- Configuration ----
  // The stored document merged over the application default, created from
  // "Default" when missing (ONUs only with use_default), its failing values
  // repaired. Empty when it cannot be read; then the state's section `type`
  // gets "CFG Read Failed" true.
  nlohmann::ordered_json db_get_config(std::string_view type = "CNTL", std::string_view id = "00:00:00:00:00:00",
                                       nlohmann::ordered_json* state = nullptr, bool use_default = true);
  // Inserts a new configuration document; a duplicate is not reported.
  void db_put_config(std::string_view type, std::string_view id, nlohmann::ordered_json cfg);
  // True when every base document exists or was created.
  bool db_create_defaults();
  SrvCfgLookup db_get_srv_cfg(std::string_view onu_id, std::string_view reference);
  TemplateLookup db_get_sla(std::string_view name);
  TemplateLookup db_get_casc_cfg(std::string_view name);
  DsMapLookup db_get_ds_map(std::string_view name);
  // The T-ALARM-CFG document (empty when missing, null when unreadable);
  // records its name, or "Document Not Found", in state[type][T-ALARM-CFG].
  nlohmann::ordered_json db_get_alarm_cfg(std::string_view type, std::string_view name,
                                          nlohmann::ordered_json& state);

  // ---- State ----
  // The type's skeleton with the stored document merged over it.
  std::optional<nlohmann::ordered_json> db_get_state(std::string_view type, std::string_view id);
  // Stamps "Time", replaces the whole document and writes the local copy.
  bool db_put_state(std::string_view type, std::string_view id, nlohmann::ordered_json state);
  // Field update with upsert (keys may be dotted paths); the local copy is
  // written from complete_state when given.
  bool db_update_state(std::string_view type, std::string_view id, nlohmann::ordered_json fields,
                       const nlohmann::ordered_json* complete_state = nullptr);
  // nullopt when the database failed: a failed read is no answer, never
  // "absent".
  std::optional<bool> db_exists(std::string_view type, std::string_view kind, std::string_view id);

  // ---- Records ----
  void db_put_stats(std::string_view type, std::string_view id, nlohmann::ordered_json stats);
  void db_put_debug(std::string_view type, std::string_view id, nlohmann::ordered_json debug);
  bool log_update(std::string_view type = "CNTL", std::string_view severity = "7-DEBUG",
                  std::string_view id = "00:00:00:00:00:00", std::string_view message = "EMPTY");

  // ---- Alarm history ----
  // cntl_version: the controller version of the controller attributes, or
  // nullopt for an empty "Version".
  std::optional<nlohmann::ordered_json> db_get_alarm_history(std::string_view type, std::string_view id,
                                                             const std::optional<std::string>& cntl_version);
  bool db_put_alarm_history(std::string_view type, std::string_view id, nlohmann::ordered_json history);
  std::optional<std::vector<nlohmann::ordered_json>> db_get_old_historical_alarms(const std::string& collection,
                                                                                  const std::string& time_text);

  // ---- MIB copies ----
  std::optional<nlohmann::ordered_json> db_get_onu_mib_state(std::string_view onu_id, bool reset);
  bool db_put_onu_mib_state(std::string_view onu_id, nlohmann::ordered_json mib, bool reset);
  bool db_update_onu_mib_state(std::string_view onu_id, const nlohmann::ordered_json& fields, bool reset);

  // ---- Firmware ----
  // Copies the file from T-FIRMWARE into the working directory as the id
  // without colons, "_" and the file's base name.
  FwFileLookup db_get_fw_filename(std::string_view type, std::string_view id, std::string_view file_name);

  // ---- Settings ----
  const std::string& db_get_dir() const { return local_copy_dir_; }
  const std::string& db_get_version() const { return version_; }
  int64_t db_get_max_stats_size() const { return stats_size_.load(); }
  int64_t db_get_max_syslog_size() const { return syslog_size_.load(); }
  int64_t db_get_max_debug_size() const { return DFLT_MAX_COLLECTION_SIZE; }
  void db_set_max_stats_size(int64_t size) { stats_size_.store(size); }
  void db_set_max_syslog_size(int64_t size) { syslog_size_.store(size); }
  const nlohmann::ordered_json& db_get_local_copy() const { return local_copy_; }
  void db_set_local_copy(nlohmann::ordered_json settings) { local_copy_ = std::move(settings); }
  common::mongo::MsgTimings& db_get_mongo_timings() { return db_.msg_timings(); }
  std::optional<std::map<std::string, double>> db_get_mongo_dbg_timings() const { return db_.dbg_timings(); }
  std::optional<std::map<std::string, double>> db_debug(bool enable) { return db_.dbg_msgs(enable); }

  // Start-up settings set directly (tests, and start-up paths that connect
  // on their own).
  void set_version(std::string v) { version_ = std::move(v); }
  void set_validator(const JsonSchemaValidator* v) { validator_ = v; }
  void set_local_copy_dir(std::string dir) { local_copy_dir_ = std::move(dir); }

 private:
  nlohmann::ordered_json app_default(std::string_view name) const;
  // The settings every new configuration document gets from its id.
  static void prepare_new_config(std::string_view type, std::string_view id, nlohmann::ordered_json& cfg);
  std::string now_text(common::Fraction f) const;
  // Repairs the failing values and logs each repair and what still fails.
  void check_config(std::string_view type, std::string_view id, const std::string& coll,
                    nlohmann::ordered_json& cfg, const nlohmann::ordered_json* state) const;
  // (valid, details) of a found template; logs `what` when invalid.
  bool validate_template(const std::string& coll, std::string_view what_prefix, std::string_view name,
                         const nlohmann::ordered_json& doc) const;
  bool local_copy_on(std::string_view type) const;
  void write_local_copy(std::string_view type, std::string_view id, const nlohmann::ordered_json& state) const;
  // Drops keys MongoDB refuses, logging each with the document it was in.
  void drop_refused_keys(const std::string& coll, std::string_view id, nlohmann::ordered_json& doc) const;

  common::Clock& clock_;
  common::mongo::DbMongo db_;
  common::mongo::DbStartState start_;
  std::string version_;
  const JsonSchemaValidator* validator_ = nullptr;  // not owned; outlives this object
  nlohmann::ordered_json local_copy_;
  std::string local_copy_dir_;
  std::atomic<int64_t> stats_size_{DFLT_MAX_COLLECTION_SIZE};
  std::atomic<int64_t> syslog_size_{DFLT_MAX_COLLECTION_SIZE};
};

}  // namespace veltrin
