#pragma once
// DbMongo: the controller's one MongoDB connection on the shared layer, with
// timed document operations whose failures come back as values (false for
// a write, nullopt for a failed read, an empty document for a missing one),
// never as exceptions. Also db_start, the database step of the controller's
// start-up, and MongoWriter, the write-behind thread (off in this system).

#include <nlohmann/json.hpp>

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/logging.h"
#include "common/mongo_layer.h"
#include "common/mongo_timings.h"
#include "common/thread.h"

namespace common::mongo {

inline constexpr int MONGO_CFG_LOOPTIME = 10;
inline constexpr bool USE_MONGO_WRITER = false;
inline constexpr size_t MAX_MONGO_Q_SIZE = 2000;

// Controller threads that hold a database client now and then besides the
// OLT and ONU workers: the main loop, the heartbeat, the ONU alarm purge
// timer, the alarm worker, the configuration listener (its change stream
// keeps one for its life, its reads take another) and the write-behind
// thread.
inline constexpr uint32_t kControllerFixedDbThreads = 7;
// One client for every controller thread that may use the database at once,
// so none waits for a client.
uint32_t controller_pool_size(size_t olt_workers, size_t onu_workers);

// Field path -> unique.
using IndexMap = std::vector<std::pair<std::string, bool>>;

// Read once at construction. Plain value type.
struct DbMongoOptions {
  logging::Logger* logger = nullptr;  // null: the "Veltrin" logger. Not owned.
  Clock* clock = nullptr;             // null: the process default. Not owned.
  // Database clients until the main loop sizes the pool from its worker
  // counts (controller_pool_size).
  uint32_t pool_size = 16;
  UriTimeouts timeouts = kDefaultUriTimeouts;
  int32_t server_selection_timeout_ms = 0;
  int32_t heartbeat_frequency_ms = 0;
  bool use_writer = USE_MONGO_WRITER;
};

class DbMongo;

// One queued write. Plain value type.
struct MongoWriterEntry {
  std::string kind;  // "replace", "insert" or "update_one"
  std::string collection;
  std::optional<std::string> id;
  nlohmann::ordered_json document;
  int64_t capped_size = 0;
  IndexMap indexes;
  bool upsert = false;
};

// The write-behind thread "Mongo Writer". push: any thread; finish/stop:
// the owner (the DbMongo).
class MongoWriter {
 public:
  explicit MongoWriter(DbMongo& db, size_t capacity = MAX_MONGO_Q_SIZE);
  ~MongoWriter() { stop(); }
  MongoWriter(const MongoWriter&) = delete;
  MongoWriter& operator=(const MongoWriter&) = delete;

  // Waits while the queue is full.
  void push(MongoWriterEntry e);
  // Both clear the running flag; the thread ends after its current entry.
  void finish();
  void stop();
  size_t queued() const;

 private:
  void run(std::stop_token st);
  void handle(const MongoWriterEntry& e);

  DbMongo& db_;
  const size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<MongoWriterEntry> mongo_queue_;
  bool running_ = true;
  OwnedThread thread_;  // last: starts once the queue exists
};

// Operations: any thread, once connect has returned true. connect: the
// start-up thread.
class DbMongo {
 public:
  explicit DbMongo(DbMongoOptions opts = {});
  ~DbMongo();
  DbMongo(const DbMongo&) = delete;
  DbMongo& operator=(const DbMongo&) = delete;

  // Builds the URI from the init dictionary's "MongoDB" section, connects
  // and authenticates, retrying every MONGO_CFG_LOOPTIME seconds on network
  // or authentication trouble; false after a configuration error.
  bool connect(const nlohmann::ordered_json& init);
  // The program is stopping: ends connect's retry waits, and operations
  // fail at once while the database is unreachable (MongoLayer::shutdown).
  void shutdown() { layer_.shutdown(); }
  // Sizes the client pool; any thread. See controller_pool_size.
  void set_pool_size(uint32_t clients) { layer_.resize_pool(clients); }
  PoolStats pool_stats() const { return layer_.pool_stats(); }

  bool replace(const std::string& coll, const std::string& id, const nlohmann::ordered_json& doc);
  bool replace_now(const std::string& coll, const std::string& id, const nlohmann::ordered_json& doc);
  // "$set" of `values` (keys may be dotted paths).
  bool set_fields(const std::string& coll, const std::optional<std::string>& id, const nlohmann::ordered_json& values,
                  bool upsert = false);
  // An absent id makes no call and gives false.
  bool update_one_now(const std::string& coll, const std::optional<std::string>& id,
                      const nlohmann::ordered_json& values, bool upsert);
  // Creates the collection first when it is capped ("STATS-", "SYSLOG-",
  // "DEBUG-") or indexes are given and it does not exist yet. Without an id
  // the server assigns one. A duplicate key gives false without a log record.
  bool insert(const std::string& coll, const std::optional<std::string>& id, const nlohmann::ordered_json& doc,
              int64_t capped_size = 0, const IndexMap& indexes = {});
  bool insert_now(const std::string& coll, const std::optional<std::string>& id, const nlohmann::ordered_json& doc,
                  int64_t capped_size = 0, const IndexMap& indexes = {});
  // A time-keyed record: "Time" (also the _id), "device ID", "valid" added;
  // retried once with a new time. Nothing for empty data.
  void put_capped_collection(const std::string& coll, const std::string& device_id, int64_t capped_size,
                             nlohmann::ordered_json data);
  // nullopt when the database failed.
  std::optional<bool> doc_exists(const std::string& coll, const std::string& id);
  // The document; an empty object when none has that id; nullopt on failure.
  std::optional<nlohmann::ordered_json> find(const std::string& coll, const std::string& id);
  std::optional<std::vector<nlohmann::ordered_json>> get_documents(const std::string& coll,
                                                                   const nlohmann::ordered_json& query);
  // Copies the newest GridFS file of that name to local_file (created or
  // truncated). (ok, "File {} not found in the database - {}" or "").
  std::pair<bool, std::string> get_file(const std::string& bucket, const std::string& file_name,
                                        const std::string& local_file);

  // Null until connected; never replaced afterwards.
  const Connection* get_connection() const { return layer_.connection(); }
  // Enabling: creates an empty DbgTimings when none exists, gives nullopt.
  // Disabling: the recorded map (nullopt when none) and drops the object.
  std::optional<std::map<std::string, double>> dbg_msgs(bool enable);

  MsgTimings& msg_timings() { return timings_; }
  // Null unless slow-call debugging is on. The object lives until dbg_msgs(false).
  std::optional<std::map<std::string, double>> dbg_timings() const;
  const CustomTopologyLogger& topology_logger() const { return layer_.topology(); }
  MongoLayer& layer() { return layer_; }
  // Statistics records that could not be written even after their retry.
  uint64_t lost_records() const { return lost_records_.load(); }

 private:
  void timed(const char* op, Clock::time_point start, bool failed, const std::string& coll,
             const std::string& id);
  void log(logging::Level level, const std::string& message) const { layer_.log(level, message); }

  Clock& clock_;
  MongoLayer layer_;
  MsgTimings timings_;
  mutable std::mutex dbg_m_;  // guards dbg_
  std::unique_ptr<DbgTimings> dbg_;
  std::atomic<uint64_t> lost_records_{0};
  std::unique_ptr<MongoWriter> writer_;  // last: its thread uses the members above
};

// What db_start keeps for the collections layer. Owner: the collections
// layer; written once at start-up, before the controller's threads exist.
struct DbStartState {
  std::string controller_version;
  std::any schema_validator;  // the collections layer's validator, as it passes it
  nlohmann::ordered_json local_copy;  // the init's "Local Copy" section when a dictionary
  std::string local_copy_dir;         // program directory / "JSON"."databaseDir"
};

// The database start-up: stores the settings, connects when "databaseType"
// is mongodb (ignoring case), creates the local-copy directory when "Local
// Copy" is not empty. The handle, or null.
const Connection* db_start(DbMongo& db, DbStartState& state, const std::string& program_dir,
                           const nlohmann::ordered_json& init, const std::string& controller_version,
                           std::any schema_validator = {});

// A capped collection of the controller: "STATS-", "SYSLOG-" or "DEBUG-".
bool is_capped_collection(const std::string& coll);

}  // namespace common::mongo
