#pragma once
// The in-memory data of the test server: databases, collections in insertion
// order, unique indexes (the _id index among them), capped bounds, cursors.
// All of it is guarded by Store::mu, which a command holds for its whole run,
// so each command is atomic with respect to every other.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/clock.h"
#include "testing/mongo/bson_codec.h"
#include "testing/mongo/matcher.h"
#include "testing/mongo/path.h"
#include "testing/mongo/pipeline.h"
#include "testing/mongo/value.h"

namespace testkit::mongo {

// Documents are kept as their BSON only and decoded when a query, an update
// or an index needs their fields: a third of the memory of the tree, which
// matters where fresh pages are dear. Guarded by Store::mu.
struct StoredDoc {
  Bytes raw;  // what replies send and sizes count
  Document decode() const;
};

// Owner: its Collection; guarded by Store::mu.
struct Index {
  std::string name;
  Document key;
  std::vector<Path> paths;
  bool unique = false;
  bool sparse = false;
  std::unique_ptr<Matcher> partial;  // partialFilterExpression: only matching documents are indexed
  Document spec;                     // as listIndexes shows it
  // Unique indexes only: each key of each document to its record id. Other
  // indexes are recorded, not maintained.
  std::map<std::vector<Value>, uint64_t, ValuesLess> entries;
};

// Plain value type.
struct CappedBounds {
  int64_t size = 0;  // bytes, as MongoDB rounds it
  int64_t max = 0;   // documents; 0 = no count bound
};

// Guarded by Store::mu.
class Collection {
 public:
  Collection(std::string db, std::string name, Document options, std::optional<CappedBounds> capped);

  std::string db;
  std::string name;
  std::string uuid;  // 16 bytes
  Document options;  // as given to create
  std::optional<CappedBounds> capped;

  std::string ns() const { return db + "." + name; }
  size_t count() const { return docs_.size(); }
  int64_t data_size() const { return data_size_; }
  const std::map<uint64_t, StoredDoc>& docs() const { return docs_; }
  const StoredDoc* get(uint64_t rid) const;
  // The decoded document; empty when there is no such record.
  Document document(uint64_t rid) const;
  std::vector<Index>& indexes() { return indexes_; }
  const std::vector<Index>& indexes() const { return indexes_; }

  // Each throws CmdError and leaves the collection unchanged on failure:
  // duplicate key (11000), document too large, capped size violations.
  // A capped insert then evicts the oldest documents until both bounds hold.
  uint64_t insert(Document doc);
  void replace(uint64_t rid, Document doc);
  void remove(uint64_t rid);
  // Record ids of matching documents in insertion order; `limit` 0 = all.
  std::vector<uint64_t> match(const Matcher& m, size_t limit = 0) const;
  // Throws CmdError when existing documents violate a unique index.
  void add_index(Index ix);
  void drop_index(size_t pos);

 private:
  std::vector<std::vector<Value>> keys_for(const Index& ix, const Document& doc) const;
  void check_unique(const std::vector<std::vector<std::vector<Value>>>& keys, uint64_t self) const;
  void index_add(const std::vector<std::vector<std::vector<Value>>>& keys, uint64_t rid);
  void index_remove(uint64_t rid, const Document& doc);
  std::vector<std::vector<std::vector<Value>>> all_keys(const Document& doc) const;

  std::map<uint64_t, StoredDoc> docs_;
  std::vector<Index> indexes_;
  int64_t data_size_ = 0;
  uint64_t next_rid_ = 1;
};

// One write as a change stream reports it. Guarded by Store::mu.
struct ChangeEvent {
  uint64_t seq = 0;        // the resume token's position, from 1
  uint64_t cluster_time = 0;  // BSON timestamp: seconds << 32 | increment
  int64_t wall_ms = 0;
  std::string db, coll;  // coll empty for "dropDatabase"
  // "insert", "update", "replace", "delete"; "drop", "rename", "dropDatabase"
  std::string op;
  Value id;
  Bytes full;                   // insert and replace: the document after the write
  Document update_description;  // update
  std::string to_db, to_coll;   // rename: the new name
};

// The state of a change stream behind its cursor. Guarded by Store::mu.
struct ChangeStreamCursor {
  std::string db;
  std::string coll;  // empty: every collection of db
  bool lookup = false;  // fullDocument: "updateLookup"
  Pipeline stages;
  uint64_t next_seq = 1;  // the first event not yet scanned
  int64_t connection_id = 0;
  // Resumed right after the event that invalidated it: the invalidate comes first.
  uint64_t pending_invalidate = 0;
  bool invalidated = false;  // its invalidate event was sent; the cursor is closed
};

// A tailable cursor on a capped collection: it goes on after the last
// record it looked at, as a collection scan does. Guarded by Store::mu.
struct TailCursor {
  std::string db, coll;
  Document filter, projection;
  uint64_t last_rid = 0;  // that record gone: the position is lost
  bool await = false;     // awaitData: a getMore waits for new records
};

// Guarded by Store::mu.
struct Cursor {
  std::string ns;  // "db.collection", what getMore names must match
  std::deque<Bytes> docs;
  std::unique_ptr<ChangeStreamCursor> stream;  // set for a change stream
  std::unique_ptr<TailCursor> tail;            // set for a tailable cursor
};

// Any thread, with mu held for every call.
class Store {
 public:
  std::mutex mu;

  Collection* find(const std::string& db, const std::string& coll);
  // Throws CmdError: 48 when it exists, 73 for a bad name.
  Collection& create(const std::string& db, const std::string& coll, Document options,
                     std::optional<CappedBounds> capped);
  Collection& get_or_create(const std::string& db, const std::string& coll);
  // Drops record their events; the cursors on the collection go, its change
  // streams stay to report the drop.
  bool drop(const std::string& db, const std::string& coll);
  bool drop_database(const std::string& db);
  // Throws CmdError: 26 without the source, 48 when the target exists and
  // drop_target is false, 20 for the same name, 73 for a bad target name.
  void rename(const std::string& db, const std::string& coll, const std::string& to_db, const std::string& to_coll,
              bool drop_target);
  // Database name to its collections, sorted by name.
  const std::map<std::string, std::map<std::string, std::unique_ptr<Collection>>>& databases() const { return dbs_; }

  int64_t add_cursor(std::string ns, std::deque<Bytes> docs);
  int64_t add_stream_cursor(std::string ns, std::unique_ptr<ChangeStreamCursor> cs);
  int64_t add_tail_cursor(std::string ns, std::deque<Bytes> docs, std::unique_ptr<TailCursor> tail);
  Cursor* cursor(int64_t id);
  bool kill_cursor(int64_t id);
  // Connections that hold an open change stream.
  std::vector<int64_t> stream_connections() const;
  void kill_cursors_of_connection(int64_t connection_id);

  // Writes are recorded for change streams once this is on: from the start
  // on a replica set, whose streams can then resume from any point of its
  // history; a standalone has no change streams and records nothing.
  void enable_change_log();
  bool change_log_enabled() const { return change_log_on_; }
  // Appends an event (seq, times) and wakes waiting streams. No-op while the
  // log is off. `full` may be null.
  void record_change(const std::string& db, const std::string& coll, const char* op, const Value& id,
                     const Bytes* full = nullptr, Document update_description = {}, std::string to_db = {},
                     std::string to_coll = {});
  const std::deque<ChangeEvent>& change_log() const { return change_log_; }
  // The newest recorded sequence number (0 before any).
  uint64_t last_seq() const { return next_seq_ - 1; }
  // Notified, with mu held, on every recorded change, every insert into a
  // capped collection, and by wake_waiters.
  std::condition_variable changed;
  void set_clock(common::Clock* c) { clock_ = c; }

 private:
  void kill_cursors_of(const std::string& ns);

  std::map<std::string, std::map<std::string, std::unique_ptr<Collection>>> dbs_;
  std::map<int64_t, Cursor> cursors_;
  std::mt19937_64 rng_{std::random_device{}()};
  bool change_log_on_ = false;
  std::deque<ChangeEvent> change_log_;
  size_t change_log_bytes_ = 0;
  uint64_t next_seq_ = 1;
  uint64_t last_cluster_time_ = 0;
  common::Clock* clock_ = nullptr;  // not owned; the process default when null
};

void validate_db_name(const std::string& db);
void validate_collection_name(const std::string& db, const std::string& coll);
// MongoDB's rounding of a capped size: at least 4096, else a multiple of 256.
int64_t round_capped_size(int64_t size);

}  // namespace testkit::mongo
