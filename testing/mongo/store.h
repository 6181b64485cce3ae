#pragma once
// The in-memory data of the test server: databases, collections in insertion
// order, unique indexes (the _id index among them), capped bounds, cursors.
// All of it is guarded by Store::mu, which a command holds for its whole run,
// so each command is atomic with respect to every other.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "testing/mongo/bson_codec.h"
#include "testing/mongo/matcher.h"
#include "testing/mongo/path.h"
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

// Guarded by Store::mu.
struct Cursor {
  std::string ns;  // "db.collection", what getMore names must match
  std::deque<Bytes> docs;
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
  bool drop(const std::string& db, const std::string& coll);
  bool drop_database(const std::string& db);
  // Database name to its collections, sorted by name.
  const std::map<std::string, std::map<std::string, std::unique_ptr<Collection>>>& databases() const { return dbs_; }

  int64_t add_cursor(std::string ns, std::deque<Bytes> docs);
  Cursor* cursor(int64_t id);
  bool kill_cursor(int64_t id);

 private:
  void kill_cursors_of(const std::string& ns);

  std::map<std::string, std::map<std::string, std::unique_ptr<Collection>>> dbs_;
  std::map<int64_t, Cursor> cursors_;
  std::mt19937_64 rng_{std::random_device{}()};
};

void validate_db_name(const std::string& db);
void validate_collection_name(const std::string& db, const std::string& coll);
// MongoDB's rounding of a capped size: at least 4096, else a multiple of 256.
int64_t round_capped_size(int64_t size);

}  // namespace testkit::mongo
