/*
 * Keeps collections as encoded BSON keyed by rising record ids and enforces their unique indexes.
 * Writes go through insert, replace and remove, which work out the new index keys and run the
 * checks before they change documents, index entries or the byte total together. Store sits above
 * this: it maps names to collections, owns the cursors, and logs events that change streams read
 * by sequence number. Dropping or renaming a collection also ends its ordinary cursors, while
 * stream cursors survive to report the event. Nothing here takes a lock; the caller holds
 * Store::mu throughout.
 */
#include "testing/mongo/store.h"

#include <fmt/format.h>

#include <algorithm>

#include "testing/mongo/errors.h"
#include "testing/mongo/wire.h"

namespace testkit::mongo {

namespace {

Index id_index() {
  Index ix;
  ix.name = "_id_";
  ix.key.set("_id", Value::int32(1));
  ix.paths = {Path{"_id"}};
  ix.unique = true;
  ix.spec.set("v", Value::int32(2));
  ix.spec.set("key", Value::document(ix.key));
  ix.spec.set("name", Value::string(ix.name));
  return ix;
}

// Fills 16 raw bytes, not hex text, then stamps the UUID version and variant bits. Byte 6 gets the
// high nibble 4 (0xab becomes 0x4b) and byte 8 the top bits 10 (0xff becomes 0xbf), which marks a
// random version 4 UUID.
std::string random_uuid(std::mt19937_64& rng) {
  std::string u(16, '\0');
  for (auto& c : u) c = static_cast<char>(rng() & 0xff);
  u[6] = static_cast<char>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<char>((u[8] & 0x3f) | 0x80);
  return u;
}

// Keeps the first of equal values, in order, with equality decided by values_equal. Each value is
// compared with those already kept, so the cost is quadratic in the length of the list.
void dedupe(std::vector<Value>& v) {
  std::vector<Value> out;
  for (auto& x : v) {
    bool seen = std::any_of(out.begin(), out.end(), [&](const Value& y) { return values_equal(x, y); });
    if (!seen) out.push_back(std::move(x));
  }
  v = std::move(out);
}

}  // namespace

// Adding 255 before the integer division rounds up: 4097 gives 4352 / 256 = 17, so 4352, while
// 4352 itself stays as it is. Zero and negative sizes end up at 4096.
int64_t round_capped_size(int64_t size) {
  if (size <= 4096) return 4096;
  return (size + 255) / 256 * 256;
}

Collection::Collection(std::string d, std::string n, Document opts, std::optional<CappedBounds> c)
    : db(std::move(d)), name(std::move(n)), options(std::move(opts)), capped(c) {
  // The _id index goes in first, and match relies on finding it at the front.
  indexes_.push_back(id_index());
}

Document StoredDoc::decode() const {
  Document d;
  // Only this server wrote these bytes; they always decode.
  decode_bson(raw.data(), raw.size(), d);
  return d;
}

Document Collection::document(uint64_t rid) const {
  const StoredDoc* sd = get(rid);
  return sd ? sd->decode() : Document{};
}

const StoredDoc* Collection::get(uint64_t rid) const {
  auto it = docs_.find(rid);
  return it == docs_.end() ? nullptr : &it->second;
}

// Builds the key tuples that one document contributes to an index: one value list per indexed
// path, then their cross product. If the walk reports 1 and 2 for the first path and 5 for the
// second, the result is (1, 5) and (2, 5). An empty result means the index does not cover the
// document.
std::vector<std::vector<Value>> Collection::keys_for(const Index& ix, const Document& doc) const {
  if (ix.partial && !ix.partial->matches(doc)) return {};
  std::vector<std::vector<Value>> per_field;
  bool any_present = false;
  int multi = -1;
  for (size_t f = 0; f < ix.paths.size(); ++f) {
    std::vector<Value> vals;
    walk_path(doc, ix.paths[f], LeafArrays::ElementsOnly, [&](const Value* v) {
      if (v) any_present = true;
      // A missing value is indexed as null, so two documents that both lack the field collide in a
      // unique index unless sparse or partial leaves them out.
      vals.push_back(v ? *v : Value::null());
      return false;
    });
    if (vals.empty()) vals.push_back(Value::null());
    // Repeated elements must go before the size test, or an array such as [3, 3] would count as a
    // multi-valued field and yield the same tuple twice.
    dedupe(vals);
    if (vals.size() > 1) {
      // At most one field may carry several values. This also keeps the product below small: the
      // number of tuples is the length of that one list.
      if (multi >= 0)
        fail(code::CannotIndexParallelArrays,
             fmt::format("cannot index parallel arrays [{}] [{}]", join_path(ix.paths[f], ix.paths[f].size()),
                         join_path(ix.paths[multi], ix.paths[multi].size())));
      multi = static_cast<int>(f);
    }
    per_field.push_back(std::move(vals));
  }
  // A sparse index skips a document only when none of its fields was present; one present field is
  // enough to index it, with null for the others.
  if (ix.sparse && !any_present) return {};
  std::vector<std::vector<Value>> tuples{{}};
  for (const auto& vals : per_field) {
    std::vector<std::vector<Value>> next;
    for (const auto& t : tuples) {
      for (const auto& v : vals) {
        auto u = t;
        u.push_back(v);
        next.push_back(std::move(u));
      }
    }
    tuples = std::move(next);
  }
  return tuples;
}

// The outer vector runs parallel to indexes_. Slots of non-unique indexes stay empty, which is why
// index_add can loop over every index without testing for uniqueness.
std::vector<std::vector<std::vector<Value>>> Collection::all_keys(const Document& doc) const {
  std::vector<std::vector<std::vector<Value>>> keys(indexes_.size());
  for (size_t k = 0; k < indexes_.size(); ++k)
    if (indexes_[k].unique) keys[k] = keys_for(indexes_[k], doc);
  return keys;
}

// Looks for a key held by a record other than self. An insert passes 0, which matches no record
// because ids start at 1; a replace passes its own id, so keys it already holds are not conflicts.
void Collection::check_unique(const std::vector<std::vector<std::vector<Value>>>& keys, uint64_t self) const {
  for (size_t k = 0; k < indexes_.size(); ++k) {
    const Index& ix = indexes_[k];
    if (!ix.unique) continue;
    for (const auto& t : keys[k]) {
      auto it = ix.entries.find(t);
      if (it == ix.entries.end() || it->second == self) continue;
      Document kv;
      for (size_t f = 0; f < ix.key.fields.size() && f < t.size(); ++f) kv.set(ix.key.fields[f].name, t[f]);
      Document extra;
      extra.set("keyPattern", Value::document(ix.key));
      extra.set("keyValue", Value::document(kv));
      throw CmdError(code::DuplicateKey,
                     fmt::format("E11000 duplicate key error collection: {} index: {} dup key: {}", ns(), ix.name,
                                 to_text(kv)),
                     std::move(extra));
    }
  }
}

void Collection::index_add(const std::vector<std::vector<std::vector<Value>>>& keys, uint64_t rid) {
  for (size_t k = 0; k < indexes_.size(); ++k)
    for (const auto& t : keys[k]) indexes_[k].entries[t] = rid;
}

void Collection::index_remove(uint64_t rid, const Document& doc) {
  for (auto& ix : indexes_) {
    if (!ix.unique) continue;
    for (const auto& t : keys_for(ix, doc)) {
      auto it = ix.entries.find(t);
      // The entry goes only if it still belongs to this record, so removing one document cannot
      // take away a key that another one holds.
      if (it != ix.entries.end() && it->second == rid) ix.entries.erase(it);
    }
  }
}

uint64_t Collection::insert(Document doc) {
  Bytes raw = encode_bson(doc);
  if (raw.size() > static_cast<size_t>(wire::kMaxBsonObjectSize))
    fail(code::BSONObjectTooLarge, fmt::format("object to insert too large. size in bytes: {}, max size: {}",
                                               raw.size(), wire::kMaxBsonObjectSize));
  if (capped && static_cast<int64_t>(raw.size()) > capped->size)
    fail(code::BadValue, fmt::format("object to insert exceeds cappedMaxSize: {} > {}", raw.size(), capped->size));
  // Everything that can refuse the document runs before the id is taken and the state changes.
  // keys_for itself can throw for parallel arrays.
  auto keys = all_keys(doc);
  check_unique(keys, 0);
  uint64_t rid = next_rid_++;
  // The size has to be added before raw is moved into the map on the next line.
  data_size_ += static_cast<int64_t>(raw.size());
  docs_.emplace(rid, StoredDoc{std::move(raw)});
  index_add(keys, rid);
  if (capped) {
    // The lowest record id is the oldest document. With a size bound of 4096, 4000 bytes stored
    // and 200 added, the total of 4200 evicts from the front until it is at most 4096. The new
    // document itself stays, since it was checked against the size bound above and the loop stops
    // at one document.
    while (docs_.size() > 1 &&
           (data_size_ > capped->size || (capped->max > 0 && static_cast<int64_t>(docs_.size()) > capped->max)))
      remove(docs_.begin()->first);
  }
  return rid;
}

void Collection::replace(uint64_t rid, Document doc) {
  auto it = docs_.find(rid);
  if (it == docs_.end()) return;
  Bytes raw = encode_bson(doc);
  if (raw.size() > static_cast<size_t>(wire::kMaxBsonObjectSize))
    fail(code::BSONObjectTooLarge,
         fmt::format("Resulting document after update is larger than {}", wire::kMaxBsonObjectSize));
  // A capped collection accepts a replacement only when its encoded length is exactly the same, so
  // neither growing nor shrinking is allowed.
  if (capped && raw.size() != it->second.raw.size())
    fail(code::CannotGrowDocumentInCappedNamespace,
         fmt::format("Cannot change the size of a document in a capped collection: {} != {}", it->second.raw.size(),
                     raw.size()));
  auto keys = all_keys(doc);
  check_unique(keys, rid);
  // The old keys must leave before the new ones enter. In the other order, a key shared by both
  // versions would be added under this id and then erased again. The old bytes are decoded here
  // because the last line overwrites them.
  index_remove(rid, it->second.decode());
  index_add(keys, rid);
  data_size_ += static_cast<int64_t>(raw.size()) - static_cast<int64_t>(it->second.raw.size());
  it->second = StoredDoc{std::move(raw)};
}

void Collection::remove(uint64_t rid) {
  auto it = docs_.find(rid);
  if (it == docs_.end()) return;
  // The index keys are derived from the stored bytes, so this has to come before the record is
  // erased.
  index_remove(rid, it->second.decode());
  data_size_ -= static_cast<int64_t>(it->second.raw.size());
  docs_.erase(it);
}

std::vector<uint64_t> Collection::match(const Matcher& m, size_t limit) const {
  std::vector<uint64_t> out;
  // An equality on _id is answered from the index instead of a scan. drop_index refuses position
  // 0, so the front entry remains the _id index. The matcher still runs on the record found,
  // because the filter may hold further conditions, and limit needs no check with at most one
  // result.
  if (const auto& id = m.id_equality()) {
    auto it = indexes_.front().entries.find(std::vector<Value>{*id});
    if (it != indexes_.front().entries.end() && m.matches(docs_.at(it->second).decode())) out.push_back(it->second);
    return out;
  }
  for (const auto& [rid, sd] : docs_) {
    if (!m.matches(sd.decode())) continue;
    out.push_back(rid);
    if (limit && out.size() >= limit) break;
  }
  return out;
}

void Collection::add_index(Index ix) {
  if (ix.unique) {
    // Build aside first so a duplicate leaves the collection as it was.
    std::map<std::vector<Value>, uint64_t, ValuesLess> entries;
    for (const auto& [rid, sd] : docs_) {
      for (auto& t : keys_for(ix, sd.decode())) {
        auto [it, fresh] = entries.emplace(t, rid);
        // Only another record with the same tuple is a conflict; a tuple repeated within one
        // document is not.
        if (!fresh && it->second != rid) {
          Document kv;
          for (size_t f = 0; f < ix.key.fields.size() && f < t.size(); ++f) kv.set(ix.key.fields[f].name, t[f]);
          Document extra;
          extra.set("keyPattern", Value::document(ix.key));
          extra.set("keyValue", Value::document(kv));
          throw CmdError(code::DuplicateKey,
                         fmt::format("Index build failed: E11000 duplicate key error collection: {} index: {} dup "
                                     "key: {}",
                                     ns(), ix.name, to_text(kv)),
                         std::move(extra));
        }
      }
    }
    ix.entries = std::move(entries);
  } else {
    // Still refuse what MongoDB cannot index (parallel arrays).
    for (const auto& [rid, sd] : docs_) keys_for(ix, sd.decode());
  }
  indexes_.push_back(std::move(ix));
}

void Collection::drop_index(size_t pos) {
  if (pos > 0 && pos < indexes_.size()) indexes_.erase(indexes_.begin() + static_cast<std::ptrdiff_t>(pos));
}

void validate_db_name(const std::string& db) {
  // The explicit length of 13 makes the trailing NUL part of the forbidden set; built from the
  // bare literal, the string would end before it. The longest name accepted is 63 bytes.
  bool bad = db.empty() || db.size() >= 64 || db.find_first_of(std::string("/\\. \"$*<>:|?\0", 13)) != std::string::npos;
  if (bad) fail(code::InvalidNamespace, fmt::format("Invalid database name: '{}'", db));
}

void validate_collection_name(const std::string& db, const std::string& coll) {
  validate_db_name(db);
  // The 255-byte limit covers the full namespace with its dot: a 10-byte database name leaves 244
  // bytes for the collection. The rfind from position 0 is a prefix test, so "system." is refused
  // only at the start.
  bool bad = coll.empty() || coll.front() == '.' || coll.find('$') != std::string::npos ||
             coll.find('\0') != std::string::npos || coll.rfind("system.", 0) == 0 ||
             db.size() + 1 + coll.size() > 255;
  if (bad) fail(code::InvalidNamespace, fmt::format("Invalid collection name: {}", coll));
}

Collection* Store::find(const std::string& db, const std::string& coll) {
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return nullptr;
  auto c = d->second.find(coll);
  return c == d->second.end() ? nullptr : c->second.get();
}

Collection& Store::create(const std::string& db, const std::string& coll, Document options,
                          std::optional<CappedBounds> capped) {
  validate_collection_name(db, coll);
  if (find(db, coll)) fail(code::NamespaceExists, fmt::format("Collection {}.{} already exists.", db, coll));
  auto c = std::make_unique<Collection>(db, coll, std::move(options), capped);
  c->uuid = random_uuid(rng_);
  auto& slot = dbs_[db][coll];
  slot = std::move(c);
  return *slot;
}

Collection& Store::get_or_create(const std::string& db, const std::string& coll) {
  if (Collection* c = find(db, coll)) return *c;
  return create(db, coll, {}, std::nullopt);
}

bool Store::drop(const std::string& db, const std::string& coll) {
  auto d = dbs_.find(db);
  if (d == dbs_.end() || !d->second.erase(coll)) return false;
  // Ordinary cursors on the collection end here, while change streams stay open and can read the
  // event recorded next.
  kill_cursors_of(db + "." + coll);
  record_change(db, coll, "drop", Value::null());
  // A database exists only while it holds a collection.
  if (d->second.empty()) dbs_.erase(d);
  return true;
}

bool Store::drop_database(const std::string& db) {
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return false;
  // Each collection gets its own drop event, in name order, before the single dropDatabase event
  // with an empty collection name.
  for (const auto& [name, c] : d->second) {
    kill_cursors_of(c->ns());
    record_change(db, name, "drop", Value::null());
  }
  dbs_.erase(d);
  record_change(db, "", "dropDatabase", Value::null());
  return true;
}

void Store::rename(const std::string& db, const std::string& coll, const std::string& to_db,
                   const std::string& to_coll, bool drop_target) {
  validate_collection_name(to_db, to_coll);
  Collection* source = find(db, coll);
  if (!source) fail(code::NamespaceNotFound, fmt::format("Source collection {}.{} does not exist", db, coll));
  if (db == to_db && coll == to_coll) fail(code::IllegalOperation, "Can't rename a collection to itself");
  if (find(to_db, to_coll)) {
    if (!drop_target) fail(code::NamespaceExists, "target namespace exists");
    drop(to_db, to_coll);
  }
  // Looked up only now, because dropping the target may have erased a database entry. The
  // collection object is moved rather than copied, so its record ids, indexes and uuid carry over
  // to the new name.
  auto d = dbs_.find(db);
  std::unique_ptr<Collection> moved = std::move(d->second.at(coll));
  d->second.erase(coll);
  if (d->second.empty()) dbs_.erase(d);
  kill_cursors_of(db + "." + coll);
  moved->db = to_db;
  moved->name = to_coll;
  dbs_[to_db][to_coll] = std::move(moved);
  record_change(db, coll, "rename", Value::null(), nullptr, {}, to_db, to_coll);
}

int64_t Store::add_cursor(std::string ns, std::deque<Bytes> docs) {
  int64_t id;
  do {
    // The mask keeps the id within 62 bits and so positive. Zero is drawn again because the
    // MongoDB protocol uses it for "no cursor", and an id in use is drawn again because emplace
    // would leave the old cursor in place.
    id = static_cast<int64_t>(rng_() & 0x3fffffffffffffffULL);
  } while (id == 0 || cursors_.count(id));
  cursors_.emplace(id, Cursor{std::move(ns), std::move(docs), nullptr, nullptr});
  return id;
}

int64_t Store::add_stream_cursor(std::string ns, std::unique_ptr<ChangeStreamCursor> cs) {
  int64_t id = add_cursor(std::move(ns), {});
  cursors_.at(id).stream = std::move(cs);
  return id;
}

int64_t Store::add_tail_cursor(std::string ns, std::deque<Bytes> docs, std::unique_ptr<TailCursor> tail) {
  int64_t id = add_cursor(std::move(ns), std::move(docs));
  cursors_.at(id).tail = std::move(tail);
  return id;
}

std::vector<int64_t> Store::stream_connections() const {
  std::vector<int64_t> out;
  for (const auto& [id, c] : cursors_)
    if (c.stream && std::find(out.begin(), out.end(), c.stream->connection_id) == out.end())
      out.push_back(c.stream->connection_id);
  return out;
}

void Store::kill_cursors_of_connection(int64_t connection_id) {
  for (auto it = cursors_.begin(); it != cursors_.end();) {
    if (it->second.stream && it->second.stream->connection_id == connection_id)
      it = cursors_.erase(it);
    else
      ++it;
  }
}

void Store::enable_change_log() { change_log_on_ = true; }

void Store::record_change(const std::string& db, const std::string& coll, const char* op, const Value& id,
                          const Bytes* full, Document update_description, std::string to_db,
                          std::string to_coll) {
  if (!change_log_on_) return;
  // Bounds on what a stream can still resume from; older tokens get ChangeStreamHistoryLost.
  constexpr size_t kMaxEvents = 100000;
  constexpr size_t kMaxBytes = 256u << 20;
  common::Clock& clock = clock_ ? *clock_ : common::default_clock();
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  uint64_t secs = static_cast<uint64_t>(wall / 1000);
  // Cluster times only grow, however the wall clock moves.
  uint64_t ct = std::max(secs << 32 | 1, last_cluster_time_ + 1);
  last_cluster_time_ = ct;
  ChangeEvent e;
  e.seq = next_seq_++;
  e.cluster_time = ct;
  e.wall_ms = wall;
  e.db = db;
  e.coll = coll;
  e.op = op;
  e.id = id;
  if (full) e.full = *full;
  e.update_description = std::move(update_description);
  e.to_db = std::move(to_db);
  e.to_coll = std::move(to_coll);
  change_log_bytes_ += e.full.size();
  change_log_.push_back(std::move(e));
  // The byte count covers only the full documents, and each event adds and later subtracts the
  // same amount, so an empty log counts zero and the loop ends. Sequence numbers are not reused
  // after trimming.
  while (change_log_.size() > kMaxEvents || change_log_bytes_ > kMaxBytes) {
    change_log_bytes_ -= change_log_.front().full.size();
    change_log_.pop_front();
  }
  changed.notify_all();
}

Cursor* Store::cursor(int64_t id) {
  auto it = cursors_.find(id);
  return it == cursors_.end() ? nullptr : &it->second;
}

bool Store::kill_cursor(int64_t id) { return cursors_.erase(id) > 0; }

void Store::kill_cursors_of(const std::string& ns) {
  for (auto it = cursors_.begin(); it != cursors_.end();) {
    // Stream cursors are spared so that they can still deliver the drop or rename event.
    if (it->second.ns == ns && !it->second.stream)
      it = cursors_.erase(it);
    else
      ++it;
  }
}

}  // namespace testkit::mongo
