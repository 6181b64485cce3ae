#pragma once
// The MongoDB layer of the three daemons on the C driver's client pool (a
// client is not thread-safe: each operation takes one from the pool and
// gives it back). One connect-and-authenticate procedure with the
// differences between the controller and the two subscriber daemons (their
// texts, retry rules, write concern, compression) as parameters, and the
// document operations that report the driver's error beside their result.
// DbMongo (controller) and TMongo (authenticator and relay) are built on it.

#include <mongoc/mongoc.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bson_json.h"
#include "common/clock.h"
#include "common/logging.h"
#include "common/mongo_topology.h"
#include "common/mongo_uri.h"

namespace common::mongo {

enum class ErrorKind {
  None,
  ServerSelectionTimeout,
  NetworkTimeout,
  ConnectionFailure,  // any other failure to reach the server
  Authentication,     // the credentials were refused (server code 18)
  Unauthorized,       // the operation was refused (server code 13)
  DuplicateKey,
  AlreadyExists,      // a collection that already exists
  InvalidKeys,        // the driver refused a key with "." or a leading "$"
  NotFound,           // a namespace the server does not have
  Server,             // any other refusal by the server
  Other,
};

// A failure as the driver reported it. Plain value type.
struct Error {
  ErrorKind kind = ErrorKind::None;
  uint32_t domain = 0;
  uint32_t code = 0;  // the server's code for server refusals
  std::string message;

  explicit operator bool() const { return kind != ErrorKind::None; }
  // The server was not reached: selection, connection or network time-out.
  bool unreachable() const {
    return kind == ErrorKind::ServerSelectionTimeout || kind == ErrorKind::NetworkTimeout ||
           kind == ErrorKind::ConnectionFailure;
  }
  static Error from(const bson_error_t& e);
  static Error other(std::string message) { return {ErrorKind::Other, 0, 0, std::move(message)}; }
};

// A document as log text; bytes that are not UTF-8 are replaced, never thrown on.
std::string dump_for_log(const nlohmann::ordered_json& j);

// Which program's texts and rules the layer follows.
enum class Dialect {
  Controller,  // Veltrin
  Daemon,      // kesta and zendrik
};

// Read once at construction. Plain value type.
struct LayerOptions {
  Dialect dialect = Dialect::Controller;
  // Log records go here, each "{prefix}: {message}" when prefix is not empty.
  logging::Logger* logger = nullptr;  // null: the root logger. Not owned.
  std::string prefix;
  Clock* clock = nullptr;  // retry waits; null: the process default clock. Not owned.
  // Seconds between connection and authentication attempts; 0: no retry
  // (the subscriber daemons only).
  int retry_seconds = 10;
  // Daemon dialect: a configured database missing on the server is no
  // reason to wait.
  bool create_if_missing = false;
  // Clients in the pool: at least the number of threads that use the layer
  // at once; more callers wait for a free client. resize_pool changes it.
  uint32_t pool_size = 16;
  // Written into a built URI; added to an operator's "db_uri" where it sets
  // none of its own.
  UriTimeouts timeouts = kDefaultUriTimeouts;
  // Applied to the URI over the above when not 0 (tests keep attempts short).
  int32_t server_selection_timeout_ms = 0;
  // Applied when not 0 (at least 500): how soon the driver sees a topology change.
  int32_t heartbeat_frequency_ms = 0;
  // "", all digits (that w) or "majority"; anything else: the server default.
  std::string write_concern;
  // Snappy wire compression when the "MongoDB" section's "compression" is truthy.
  bool honour_compression = true;
};

// What the pool has seen since it was made. Plain value type.
struct PoolStats {
  uint32_t size = 0;         // clients it may hand out at once
  uint32_t in_use = 0;       // handed out now
  uint32_t peak_in_use = 0;  // most handed out at once
  uint64_t takes = 0;        // clients handed out
  uint64_t waits = 0;        // takes that found every client out
  Clock::duration waited{};  // the time those spent waiting
};

// The driver's pool behind a count of the clients that are out: a caller
// that finds none free is counted and waits, and a resize wakes it (the
// driver's own pool would not). Any thread.
class ClientPool {
 public:
  ClientPool(mongoc_client_pool_t* pool, uint32_t size, Clock& clock);
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // Waits while `size` clients are out.
  mongoc_client_t* take();
  void give_back(mongoc_client_t* c);
  // At least 1. Growing wakes waiting callers; shrinking lets the clients
  // that are out come back first.
  void resize(uint32_t size);
  PoolStats stats() const;

 private:
  mongoc_client_pool_t* const pool_;  // owned by the MongoLayer
  Clock& clock_;
  mutable std::mutex m_;  // guards the counts below
  std::condition_variable free_;
  uint32_t size_;
  uint32_t in_use_ = 0;
  uint32_t peak_ = 0;
  uint64_t takes_ = 0;
  uint64_t waits_ = 0;
  Clock::duration waited_{};
};

// Takes a client from the pool for one operation. Owner thread only.
class PooledClient {
 public:
  explicit PooledClient(ClientPool& pool) : pool_(pool), client_(pool.take()) {}
  ~PooledClient() { pool_.give_back(client_); }
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  ClientPool& pool_;
  mongoc_client_t* client_;
};

// The handle of the connected database: the pool and the database name.
// Any thread.
class Connection {
 public:
  Connection(ClientPool& pool, std::string db_name) : pool_(pool), db_name_(std::move(db_name)) {}
  const std::string& db_name() const { return db_name_; }
  // A client for one operation or one change stream; it goes back when the
  // PooledClient goes.
  std::unique_ptr<PooledClient> client() const { return std::make_unique<PooledClient>(pool_); }

 private:
  ClientPool& pool_;  // owned by the MongoLayer
  std::string db_name_;
};

// One found document: nullopt when none matched. Plain value type.
struct FindResult {
  std::optional<nlohmann::ordered_json> doc;
  Error error;
};

struct ManyResult {
  std::vector<nlohmann::ordered_json> docs;
  Error error;
};

struct WriteResult {
  bool ok = false;
  int64_t matched = 0;
  int64_t modified = 0;
  int64_t upserted = 0;
  int64_t deleted = 0;
  Error error;
};

struct CountResult {
  int64_t count = -1;
  Error error;
};

struct FindOptions {
  nlohmann::ordered_json projection;  // null: whole documents
  nlohmann::ordered_json sort;        // null: unsorted
  int64_t limit = 0;                  // 0: no limit
};

// What one change stream covers. Plain value type.
struct WatchScope {
  std::string collection;  // empty: the whole database
  static WatchScope database() { return {}; }
  static WatchScope of(std::string coll) { return {std::move(coll)}; }
};

// One change event. Plain value type.
struct ChangeEvent {
  std::string operation_type;             // "insert", "update", "replace", ...
  std::string collection;                 // "ns"."coll"; empty when the event has none
  nlohmann::ordered_json full_document;   // null when the event carries none
  nlohmann::ordered_json document_key;    // null when the event carries none
  nlohmann::ordered_json resume_token;    // the event's "_id"
};

// A change stream on a client it holds until it goes. Owner thread only;
// it must go before the MongoLayer that opened it.
class ChangeStream {
 public:
  enum class Status { Event, None, Error };
  struct Next {
    Status status = Status::None;
    ChangeEvent event;  // with Event
    Error error;        // with Error
  };

  ChangeStream(std::unique_ptr<PooledClient> client, mongoc_change_stream_t* stream);
  ~ChangeStream();
  ChangeStream(const ChangeStream&) = delete;
  ChangeStream& operator=(const ChangeStream&) = delete;

  // The next event, or None once the server's await (maxAwaitTimeMS) has
  // passed without one. An Error ends the stream: open a new one.
  Next try_next();
  // Where a new stream would go on from: the last event's token or the
  // server's post-batch token; null before the server gave one.
  nlohmann::ordered_json resume_token() const;

 private:
  std::unique_ptr<PooledClient> client_;
  mongoc_change_stream_t* stream_;
};

struct WatchResult {
  std::unique_ptr<ChangeStream> stream;  // null when the open failed
  Error error;
};

// connect() once on the owner thread, before the operations; the
// operations and shutdown() from any thread.
class MongoLayer {
 public:
  explicit MongoLayer(LayerOptions opts);
  ~MongoLayer();
  MongoLayer(const MongoLayer&) = delete;
  MongoLayer& operator=(const MongoLayer&) = delete;

  enum class ConnectOutcome {
    Connected,
    NotMongo,       // "databaseType" is not mongodb
    ConfigError,    // no URI, or the driver refused it (logged)
    NoClient,       // the client could not be created (logged)
    GaveUp,         // no retry, or an unexpected error (logged)
    Shutdown,       // shutdown() ended the retries
  };
  // Builds the URI from init "MongoDB", connects, waits for a primary and
  // authenticates (listing the databases the user may use), retrying as the
  // dialect says. Blocks until one of the outcomes.
  ConnectOutcome connect(const nlohmann::ordered_json& init);
  // The program is stopping: ends the retry waits of connect at once, and
  // from then on an operation fails at once while the database is
  // unreachable (the last operation could not reach it). Operations still
  // work while it answers. An operation already waiting on the driver ends
  // within the URI's time-outs.
  void shutdown();
  bool shutting_down() const { return shutdown_.load(); }
  // The latest operation of any thread could not reach the server (server
  // selection, connection or network time-out), and none has reached it
  // since. A sequence of database steps stops when this is set.
  bool unreachable() const { return unreachable_.load(); }

  // The clients the pool may hand out at once; before connect, the size the
  // pool starts with.
  void resize_pool(uint32_t size);
  PoolStats pool_stats() const;

  // Null until connected.
  const Connection* connection() const { return connection_.get(); }
  bool connected() const { return connection_ != nullptr; }
  const std::string& uri() const { return uri_; }
  const std::string& masked_uri() const { return masked_uri_; }
  const CustomTopologyLogger& topology() const { return *topology_; }
  // The database names the last authentication listed.
  const std::vector<std::string>& database_names() const { return database_names_; }

  // ---- Operations (any thread); they log nothing. ----
  FindResult find_one(const std::string& coll, const nlohmann::ordered_json& filter,
                      const FindOptions& o = {}) const;
  ManyResult find(const std::string& coll, const nlohmann::ordered_json& filter, const FindOptions& o = {}) const;
  // `use_write_concern` applies the configured write concern.
  WriteResult replace_one(const std::string& coll, const nlohmann::ordered_json& filter,
                          const nlohmann::ordered_json& doc, bool upsert, bool use_write_concern = false,
                          bool check_keys = true) const;
  WriteResult update_one(const std::string& coll, const nlohmann::ordered_json& filter,
                         const nlohmann::ordered_json& update, bool upsert, bool use_write_concern = false) const;
  WriteResult insert_one(const std::string& coll, const nlohmann::ordered_json& doc) const;
  // Unordered; the result's error is the bulk's; `failed_indexes` the
  // positions of the writes the server refused.
  // `failed_codes`, when given, gets the server's code of each of those.
  WriteResult insert_many(const std::string& coll, const std::vector<nlohmann::ordered_json>& docs,
                          bool bypass_validation, std::vector<size_t>* failed_indexes,
                          std::vector<uint32_t>* failed_codes = nullptr,
                          std::vector<std::string>* failed_messages = nullptr) const;
  WriteResult delete_many(const std::string& coll, const nlohmann::ordered_json& filter) const;
  WriteResult delete_one(const std::string& coll, const nlohmann::ordered_json& filter) const;
  CountResult estimated_count(const std::string& coll) const;
  CountResult count(const std::string& coll, const nlohmann::ordered_json& filter) const;
  // capped_size 0: a plain collection.
  Error create_collection(const std::string& coll, int64_t capped_size) const;
  Error create_index(const std::string& coll, const std::string& field, bool unique) const;
  Error drop(const std::string& coll) const;
  std::optional<std::vector<std::string>> collection_names(Error* error) const;
  // The pipeline's documents, all of them (the cursor is read to its end).
  ManyResult aggregate(const std::string& coll, const nlohmann::ordered_json& pipeline) const;
  // Opens a change stream on the scope. full_document "" leaves the
  // server's default; a resume token (null: none) goes on after it. Each
  // try_next waits at most max_await at the server.
  WatchResult watch(const WatchScope& scope, const nlohmann::ordered_json& pipeline,
                    const std::string& full_document = "updateLookup",
                    const nlohmann::ordered_json& resume_token = nullptr,
                    Clock::duration max_await = std::chrono::seconds(1)) const;
  // The server's reply to a command on the database.
  FindResult command(const nlohmann::ordered_json& cmd) const;
  // Copies the newest file of that name (by upload date) in the GridFS
  // bucket to the open file descriptor. NotFound when there is none.
  Error download_newest(const std::string& bucket, const std::string& filename, int fd) const;

  // Logs with the prefix at a level of the logging core.
  void log(logging::Level level, const std::string& message) const;
  const LayerOptions& options() const { return opts_; }

 private:
  bool wait_retry();
  // The reason an operation cannot start (not connected, or stopping with
  // the database unreachable); nullopt when it can.
  std::optional<Error> refused() const;
  // Records whether an operation reached the server.
  void note(const Error& e) const;
  // One write on a collection: the driver call fills the reply, whose counts
  // or error make the result. call: bool(mongoc_collection_t*, bson_t* reply,
  // bson_error_t*).
  template <class Call>
  WriteResult collection_write(const std::string& coll, Call&& call) const;

  LayerOptions opts_;
  logging::Logger& logger_;
  Clock& clock_;
  std::unique_ptr<CustomTopologyLogger> topology_;
  mongoc_uri_t* uri_obj_ = nullptr;
  mongoc_client_pool_t* pool_ = nullptr;
  std::unique_ptr<ClientPool> clients_;  // on pool_, from the first connect
  mongoc_write_concern_t* write_concern_ = nullptr;
  std::unique_ptr<Connection> connection_;
  std::string uri_;
  std::string masked_uri_;
  std::vector<std::string> database_names_;
  std::atomic<uint32_t> pool_size_;
  std::atomic<bool> shutdown_{false};
  mutable std::atomic<bool> unreachable_{false};
  std::mutex shutdown_m_;
  std::condition_variable shutdown_cv_;
};

}  // namespace common::mongo
