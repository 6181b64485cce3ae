#pragma once
// TMongo: the MongoDB wrapper of the authenticator and the relay on the
// shared layer. Blocking operations whose failures come back as a return
// value (false or empty) beside a log record "{module}: {message}".

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/logging.h"
#include "common/mongo_db.h"
#include "common/mongo_layer.h"

namespace common::mongo {

inline constexpr int64_t kDefaultCappedSize = 10'000'000;

// Read once at construction. Plain value type.
struct TMongoOptions {
  // Null: the daemon's module logger, or the root logger before there is one. Not owned.
  logging::Logger* logger = nullptr;
  Clock* clock = nullptr;  // retry waits; null: the process default. Not owned.
  uint32_t pool_size = 8;  // the program's database pool threads
  UriTimeouts timeouts = kDefaultUriTimeouts;
  int32_t server_selection_timeout_ms = 0;
  // The relay's additions: snappy compression from "compression", the write
  // concern from "write_concern", and collection creation by existence check.
  bool relay = false;
};

// start: once, before the other operations. The operations: any thread
// (the program's database pool). close: once the operations have ended;
// it also ends a start that is still retrying.
class TMongo {
 public:
  TMongo(int retry_delay = 10, std::string module = {}, bool create_if_missing = false, TMongoOptions opts = {});
  virtual ~TMongo();
  TMongo(const TMongo&) = delete;
  TMongo& operator=(const TMongo&) = delete;

  // The database, or null (not mongodb, given up, closed). Throws
  // std::runtime_error when no client could be made (no URI, or the driver
  // refused it).
  const Connection* start(const nlohmann::ordered_json& config);
  void close();

  const Connection* mongo_client() const;
  const Connection* mongo_db() const { return mongo_client(); }
  bool authenticated() const;
  int64_t max_stats_size() const { return max_stats_size_.load(); }
  int64_t max_syslog_size() const { return max_syslog_size_.load(); }
  // An empty value keeps the current size.
  void set_max_stats_size(std::optional<int64_t> v);
  void set_max_syslog_size(std::optional<int64_t> v);

  void log_emergency(const std::string& m) const { log(logging::Level::Emerg, m); }
  void log_error(const std::string& m) const { log(logging::Level::Error, m); }
  void log_warn(const std::string& m) const { log(logging::Level::Warning, m); }
  void log_notice(const std::string& m) const { log(logging::Level::Notice, m); }
  void log_info(const std::string& m) const { log(logging::Level::Info, m); }
  void log_debug(const std::string& m) const { log(logging::Level::Debug, m); }
  void process_mongodb_exception(const Error& e) const;

  // ---- Documents (by _id unless stated) ----
  // The document whose _id is (negated: is not) the id; nullopt when none or on failure.
  std::optional<nlohmann::ordered_json> find(const std::string& coll, const nlohmann::ordered_json& id,
                                             bool negate = false) const;
  // Sorted by _id (ascending true/false; nullopt: unsorted). max_count 1:
  // one document or null; otherwise an array (0: no limit). Null on failure.
  nlohmann::ordered_json query(const std::string& coll, const nlohmann::ordered_json& filter = {},
                               const nlohmann::ordered_json& projection = {}, int64_t max_count = 1,
                               std::optional<bool> ascending = true) const;
  std::optional<bool> exists(const std::string& coll, const nlohmann::ordered_json& id) const;
  bool collection_exists(const std::string& name) const;
  bool replace(const std::string& coll, const nlohmann::ordered_json& id, const nlohmann::ordered_json& doc) const;
  // Creates a capped "STATS-"/"SYSLOG-" collection (or one with indexes)
  // first when it is missing. A duplicate _id: replaced with `overwrite`,
  // else refused.
  bool insert(const std::string& coll, const std::optional<std::string>& id, const nlohmann::ordered_json& doc,
              bool overwrite = false, const IndexMap& indexes = {}) const;
  // One matching document updated, or one inserted when none matches. By
  // collection name: with the configured write concern (w 0: success
  // without looking at the result).
  bool update(const std::string& coll, const nlohmann::ordered_json& filter, const nlohmann::ordered_json& update) const;
  // The same with the server's default write concern (the subscriber state writes).
  bool update_default_concern(const std::string& coll, const nlohmann::ordered_json& filter,
                              const nlohmann::ordered_json& update) const;
  // Time-keyed statistics record; nullopt for an empty record.
  std::optional<bool> put_capped_collection(const std::string& coll, const std::string& device_id,
                                            nlohmann::ordered_json record) const;
  // id "": the oldest document (natural order); a list: those ids; negate:
  // every document but that id. True when something was deleted.
  bool remove(const std::string& coll, const nlohmann::ordered_json& id = "", bool error_if_absent = true,
              bool negate = false) const;
  bool delete_oldest(const std::string& coll) const { return remove(coll, "", true); }
  bool drop(const std::string& coll) const;
  bool create(const std::string& name, int64_t size = 0) const;
  // Data size in bytes; -1 when absent or on failure.
  int64_t size(const std::string& coll) const;
  std::optional<int64_t> count(const std::string& coll, const nlohmann::ordered_json& filter = {}) const;
  std::optional<std::vector<nlohmann::ordered_json>> get_ids(const std::string& coll) const;
  std::optional<nlohmann::ordered_json> get_field(const std::string& coll, const std::string& field,
                                                  bool with_time = false) const;
  std::optional<nlohmann::ordered_json> get_field2(const std::string& coll, const std::string& field,
                                                   const std::string& sub_field, bool with_time = false) const;
  // Moves matching documents to the collection of the same name behind
  // `dest`, `batch` at a time. (moved, all moved).
  std::pair<int64_t, bool> move_documents(const std::string& coll, const TMongo& dest,
                                          const nlohmann::ordered_json& filter = {}, int batch = 200,
                                          bool skip_validation = false) const;
  bool batch_delete(const std::string& coll, const std::vector<nlohmann::ordered_json>& docs) const;
  // A fresh _id for the request at that index of a batch_insert.
  using IdMaker = std::function<std::string(size_t index)>;
  // Relay: collection check, then one unordered bulk insert. Returns, in the
  // order of the requests, the ids under which records were written: those
  // the server refused are left out. With `make_id`, requests refused for a
  // duplicate _id are tried once more under fresh ids, and those that land
  // are given under their new id.
  std::vector<std::string> batch_insert(const std::string& coll, const std::vector<nlohmann::ordered_json>& requests,
                                        const std::vector<std::string>& ids, bool bypass_validation = false,
                                        const IndexMap& indexes = {}, const IdMaker& make_id = {}) const;
  // The pipeline's documents; nullopt on failure (logged).
  std::optional<std::vector<nlohmann::ordered_json>> aggregate(const std::string& coll,
                                                               const nlohmann::ordered_json& pipeline) const;
  // A change stream (MongoLayer::watch); the failure is returned, not
  // logged: the listener has its own texts. The stream must go before close().
  WatchResult watch(const WatchScope& scope, const nlohmann::ordered_json& pipeline,
                    const std::string& full_document = "updateLookup",
                    const nlohmann::ordered_json& resume_token = nullptr,
                    Clock::duration max_await = std::chrono::seconds(1)) const;
  // Statistics records not written even after their retry.
  uint64_t lost_records() const { return lost_records_.load(); }

 protected:
  void log(logging::Level level, const std::string& message) const;

 private:
  // Creates the collection when needed, as the dialect says; false ends the insert.
  bool prepare_collection(const std::string& coll, const IndexMap& indexes) const;
  int64_t capped_size_for(const std::string& coll) const;
  MongoLayer* layer() const { return layer_.get(); }

  const int retry_delay_;
  const std::string module_;
  const bool create_if_missing_;
  const TMongoOptions opts_;
  logging::Logger& logger_;
  mutable std::shared_mutex m_;  // exclusive for close; shared for start and the operations
  std::unique_ptr<MongoLayer> layer_;
  std::atomic<bool> authenticated_{false};
  std::atomic<bool> closing_{false};
  std::atomic<int64_t> max_stats_size_{kDefaultCappedSize};
  std::atomic<int64_t> max_syslog_size_{kDefaultCappedSize};
  mutable std::atomic<uint64_t> lost_records_{0};
};

}  // namespace common::mongo
