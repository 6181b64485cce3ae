/*
 * Offers the controller's database operations on top of layer_, adding timings and error logs.
 * When writer_ exists, replace, set_fields and insert only queue an entry, and the writer thread
 * later calls the matching _now method; without it the same method runs on the caller's thread.
 * Reads and downloads always run on the caller's thread. db_start checks the settings, connects,
 * and prepares the local copy directory.
 */
#include "common/mongo_db.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>

#include "common/text.h"
#include "common/time_text.h"

namespace common::mongo {

using json = nlohmann::ordered_json;
using L = logging::Level;

namespace {

using common::lower;

// For refused keys, adds the path of each offending key to the message. A document {"a": {"b.c":
// 1, "$d": 2}} gives the list "a.b.c, a.$d"; other errors keep their plain message.
std::string describe(const Error& e, const json& doc) {
  if (e.kind != ErrorKind::InvalidKeys) return e.message;
  // Name the keys, so the refused document can be found and mended.
  std::string keys;
  std::function<void(const json&, const std::string&)> walk = [&](const json& v, const std::string& path) {
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        std::string p = path.empty() ? it.key() : path + "." + it.key();
        if (it.key().find('.') != std::string::npos || (!it.key().empty() && it.key()[0] == '$'))
          keys += (keys.empty() ? "" : ", ") + p;
        walk(it.value(), p);
      }
    } else if (v.is_array()) {
      // Array positions become path parts: {"a": [{"x.y": 1}]} is reported as "a.0.x.y".
      for (size_t i = 0; i < v.size(); ++i) walk(v[i], path + "." + std::to_string(i));
    }
  };
  walk(doc, "");
  return keys.empty() ? e.message : fmt::format("{} (keys with \".\" or a leading \"$\": {})", e.message, keys);
}

LayerOptions layer_options(const DbMongoOptions& o) {
  LayerOptions l;
  l.dialect = Dialect::Controller;
  l.logger = o.logger ? o.logger : &logging::get_logger("Veltrin");
  l.clock = o.clock;
  l.retry_seconds = MONGO_CFG_LOOPTIME;
  l.pool_size = o.pool_size;
  l.timeouts = o.timeouts;
  l.server_selection_timeout_ms = o.server_selection_timeout_ms;
  l.heartbeat_frequency_ms = o.heartbeat_frequency_ms;
  return l;
}

}  // namespace

uint32_t controller_pool_size(size_t olt_workers, size_t onu_workers) {
  // Clamped before the cast, since a sum above UINT32_MAX would otherwise wrap round to a small
  // pool.
  const size_t n = olt_workers + onu_workers + kControllerFixedDbThreads;
  return static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX));
}

// Only the start of the name counts, and case matters: "STATS-X" is capped, "UMT-STATS-REQ" is
// not. insert_now picks both the kind of collection to create and the timing name from this.
bool is_capped_collection(const std::string& coll) {
  return coll.starts_with("STATS-") || coll.starts_with("SYSLOG-") || coll.starts_with("DEBUG-");
}

// ---- MongoWriter ----

MongoWriter::MongoWriter(DbMongo& db, size_t capacity)
    : db_(db), capacity_(capacity), thread_("Mongo Writer", [this](std::stop_token st) { run(st); }) {}

// Blocks while the queue holds capacity_ entries, which slows producers down to the speed of the
// writer. A stop ends the wait, and the entry is then not queued.
void MongoWriter::push(MongoWriterEntry e) {
  std::unique_lock lk(m_);
  cv_.wait(lk, [this] { return mongo_queue_.size() < capacity_ || !running_; });
  if (!running_) return;
  mongo_queue_.push_back(std::move(e));
  // Producers waiting for room and the writer waiting for work share cv_. Waking just one waiter
  // could pick another producer and leave the writer asleep.
  cv_.notify_all();
}

void MongoWriter::finish() { stop(); }

void MongoWriter::stop() {
  {
    std::lock_guard lk(m_);
    // Changed under m_ so that no waiter can miss it between its check and its sleep. The
    // notification must come before the join, as the writer may be asleep on an empty queue.
    running_ = false;
  }
  cv_.notify_all();
  thread_.request_stop();
  thread_.join();
}

size_t MongoWriter::queued() const {
  std::lock_guard lk(m_);
  return mongo_queue_.size();
}

void MongoWriter::run(std::stop_token st) {
  for (;;) {
    MongoWriterEntry e;
    {
      std::unique_lock lk(m_);
      cv_.wait(lk, [&] { return !mongo_queue_.empty() || !running_ || st.stop_requested(); });
      if (!running_ || st.stop_requested()) return;
      e = std::move(mongo_queue_.front());
      mongo_queue_.pop_front();
    }
    // One place is free now, so blocked producers are woken. The lock is already released, so push
    // and queued do not wait for the database call in handle.
    cv_.notify_all();
    handle(e);
  }
}

// Runs on the writer thread. The results of the _now calls are dropped, because the producer has
// already moved on; an entry with an empty or unknown kind is logged and skipped, and the thread
// carries on.
void MongoWriter::handle(const MongoWriterEntry& e) {
  if (e.kind == "replace") {
    db_.replace_now(e.collection, e.id.value_or(""), e.document);
  } else if (e.kind == "insert") {
    db_.insert_now(e.collection, e.id, e.document, e.capped_size, e.indexes);
  } else if (e.kind == "update_one") {
    db_.update_one_now(e.collection, e.id, e.document, e.upsert);
  } else if (e.kind.empty()) {
    db_.layer().log(L::Error, "Mongo Writer - No type field in request");
  } else {
    db_.layer().log(L::Error, fmt::format("Mongo Writer - Unrecognized type value ({}) in request", e.kind));
  }
}

// ---- DbMongo ----

DbMongo::DbMongo(DbMongoOptions opts)
    : clock_(opts.clock ? *opts.clock : default_clock()), layer_(layer_options(opts)) {
  // Created in the constructor body, when all members exist, because the writer calls back into
  // this object.
  if (opts.use_writer) writer_ = std::make_unique<MongoWriter>(*this);
}

DbMongo::~DbMongo() {
  layer_.shutdown();
  // Reset by hand while layer_ and the timings are still alive, since entries in progress use
  // both.
  writer_.reset();
}

bool DbMongo::connect(const json& init) {
  layer_.connect(init);
  return layer_.connected();
}

void DbMongo::timed(const char* op, Clock::time_point start, bool failed, const std::string& coll,
                    const std::string& id) {
  double seconds = std::chrono::duration<double>(clock_.now() - start).count();
  // Rounded to whole milliseconds: 1.23456 s becomes 1235 / 1000 = 1.235, and 0.0004 s becomes 0.
  seconds = std::round(seconds * 1000.0) / 1000.0;
  bool new_max = timings_.add(op, seconds, failed);
  // The debug list gets an entry only when timings_.add returns true, so other calls never take
  // dbg_m_.
  if (!new_max) return;
  std::lock_guard lk(dbg_m_);
  if (dbg_) dbg_->add(fmt::format("  {}(){}:{}", op, coll, id), seconds);
}

// With a writer, true says nothing about the outcome on the server, and the call may block while
// the queue is full. The same holds for set_fields and insert.
bool DbMongo::replace(const std::string& coll, const std::string& id, const json& doc) {
  if (writer_) {
    writer_->push({"replace", coll, id, doc, 0, {}, false});
    return true;
  }
  return replace_now(coll, id, doc);
}

bool DbMongo::replace_now(const std::string& coll, const std::string& id, const json& doc) {
  auto start = clock_.now();
  json d = doc;
  // Overrides any _id inside the document, because the server refuses a replacement whose _id
  // differs from that of the matched document.
  if (d.is_object()) d["_id"] = id;
  WriteResult r = layer_.replace_one(coll, json{{"_id", id}}, d, true);
  // An existing document counts through matched, a new one through upserted. An ok result with
  // both at zero still returns false and is timed as failed.
  bool done = r.ok && (r.matched > 0 || r.upserted > 0);
  if (!r.ok)
    log(L::Error, fmt::format("Collection {} replace document {} in MongoDB failed with {}", coll, id,
                              describe(r.error, d)));
  timed(MsgTimings::kReplace, start, !done, coll, id);
  return done;
}

bool DbMongo::set_fields(const std::string& coll, const std::optional<std::string>& id, const json& values,
                         bool upsert) {
  if (writer_) {
    writer_->push({"update_one", coll, id, values, 0, {}, upsert});
    return true;
  }
  return update_one_now(coll, id, values, upsert);
}

bool DbMongo::update_one_now(const std::string& coll, const std::optional<std::string>& id, const json& values,
                             bool upsert) {
  // Without an id there is no document to address, so this returns before anything is sent, timed
  // or logged.
  if (!id) return false;
  auto start = clock_.now();
  WriteResult r = layer_.update_one(coll, json{{"_id", *id}}, json{{"$set", values}}, upsert);
  bool done = r.ok && (r.matched > 0 || r.upserted > 0);
  // The message is built from values and not from the $set wrapper, whose own key starts with "$"
  // and would be listed as an offender.
  if (!r.ok)
    log(L::Error, fmt::format("Collection {} update document {} in MongoDB failed with {}", coll, *id,
                              describe(r.error, values)));
  timed(MsgTimings::kUpdateOne, start, !done, coll, *id);
  return done;
}

bool DbMongo::insert(const std::string& coll, const std::optional<std::string>& id, const json& doc,
                     int64_t capped_size, const IndexMap& indexes) {
  if (writer_) {
    writer_->push({"insert", coll, id, doc, capped_size, indexes, false});
    return true;
  }
  return insert_now(coll, id, doc, capped_size, indexes);
}

bool DbMongo::insert_now(const std::string& coll, const std::optional<std::string>& id, const json& doc,
                         int64_t capped_size, const IndexMap& indexes) {
  auto start = clock_.now();
  const bool capped = is_capped_collection(coll);
  const char* op = capped ? MsgTimings::kInsertCapped : MsgTimings::kInsert;
  const std::string id_text = id.value_or("");
  // Early exits go through here, so a failed insert is timed under the same name as a successful
  // one.
  auto fail = [&] {
    timed(op, start, true, coll, id_text);
    return false;
  };
  // Other collections need no preparation, as MongoDB creates them on the first insert. Capped
  // ones and those with indexes must be created explicitly first.
  if (!indexes.empty() || capped) {
    CountResult c = layer_.estimated_count(coll);
    if (c.error)
      log(L::Error, fmt::format("Database estimated_document_count of collection {} in MongoDB - failed with {}",
                                coll, c.error.message));
    if (c.count <= 0) {
      Error e = layer_.create_collection(coll, capped ? capped_size : 0);
      // A count of zero also fits a collection that exists but is empty, or another client may
      // have just created it. AlreadyExists is therefore no failure, and the indexes are left to
      // whoever created the collection.
      if (e && e.kind != ErrorKind::AlreadyExists) {
        log(L::Error, fmt::format("Create Collection {} in MongoDB failed with {}", coll, e.message));
        return fail();
      }
      if (!e) {
        log(L::Info, fmt::format("Created {}Collection {} in MongoDB", capped ? "Capped " : "", coll));
        // The loop goes on after a failed index, so the log names each one that failed; the
        // document is then not inserted.
        bool all = true;
        for (const auto& [field, unique] : indexes) {
          if (Error ie = layer_.create_index(coll, field, unique)) {
            log(L::Error, fmt::format("Unable to set index {} on Collection {} in MongoDB failed with {}", field,
                                      coll, ie.message));
            all = false;
          }
        }
        if (!all) return fail();
      }
    }
  }
  // Anything but an object is replaced by an empty one, so the stored document holds just its _id.
  json d = doc.is_object() ? doc : json::object();
  if (id) d["_id"] = *id;
  WriteResult r = layer_.insert_one(coll, d);
  if (!r.ok) {
    // A duplicate key is not logged here, because put_capped_collection answers it with a second
    // try under a new key. It still returns false and is timed as failed.
    if (r.error.kind != ErrorKind::DuplicateKey)
      log(L::Error, fmt::format("Collection {} insert document {} in MongoDB failed with {}", coll, id_text,
                                describe(r.error, d)));
    return fail();
  }
  timed(op, start, false, coll, id_text);
  return true;
}

// Stores a record under its time text as _id, so two records with the same time in one collection
// collide and the second needs another key. Null, empty and non-object data is dropped without a
// log line.
void DbMongo::put_capped_collection(const std::string& coll, const std::string& device_id, int64_t capped_size,
                                    json data) {
  if (data.is_null() || data.empty()) return;
  if (!data.is_object()) return;
  // Not unique, since one device has many records.
  const IndexMap index = {{"device ID", false}};
  std::string time = utc_text(clock_.wall_now(), Fraction::IfNonZero);
  data["Time"] = time;
  data["device ID"] = device_id;
  data["valid"] = true;
  // With a writer this returns true after queueing, so the retry below serves direct inserts only.
  // It follows any failure, not just a duplicate key.
  if (insert(coll, time, data, capped_size, index)) return;
  std::string again = utc_text(clock_.wall_now(), Fraction::IfNonZero);
  if (again == time) {
    // Still the same microsecond: the next one, so the retry cannot meet the same key.
    auto t = parse_utc_text(time);
    if (t) again = utc_text(*t + std::chrono::microseconds(1), Fraction::IfNonZero);
  }
  data["Time"] = again;
  if (insert(coll, again, data, capped_size, index)) return;
  lost_records_.fetch_add(1);
  log(L::Error, fmt::format("Record of {} for {} not written to MongoDB after its retry", device_id, coll));
}

// Has three answers: true, false, and nullopt when the look-up failed, which must not be read as
// absent. Only _id is fetched, to keep the reply small.
std::optional<bool> DbMongo::doc_exists(const std::string& coll, const std::string& id) {
  auto start = clock_.now();
  FindOptions o;
  o.projection = json{{"_id", 1}};
  FindResult r = layer_.find_one(coll, json{{"_id", id}}, o);
  if (r.error)
    log(L::Error, fmt::format("Collection {} check exist of document {} in MongoDB failed with {}", coll, id,
                              r.error.message));
  timed(MsgTimings::kFindOne, start, bool(r.error), coll, id);
  if (r.error) return std::nullopt;
  return r.doc.has_value();
}

std::optional<json> DbMongo::find(const std::string& coll, const std::string& id) {
  auto start = clock_.now();
  FindResult r = layer_.find_one(coll, json{{"_id", id}});
  if (r.error)
    log(L::Error, fmt::format("Collection {} find of document {} in MongoDB failed with {}", coll, id,
                              r.error.message));
  timed(MsgTimings::kFind, start, bool(r.error), coll, id);
  if (r.error) return std::nullopt;
  // A missing document gives an empty object, while nullopt is kept for errors, so callers need to
  // check for both.
  return r.doc ? std::move(*r.doc) : json::object();
}

std::optional<std::vector<json>> DbMongo::get_documents(const std::string& coll, const json& query) {
  auto start = clock_.now();
  // A null query becomes {}, which selects the whole collection.
  ManyResult r = layer_.find(coll, query.is_null() ? json::object() : query);
  if (r.error)
    log(L::Error, fmt::format("Collection {} find of query {} in MongoDB failed with {}", coll, dump_for_log(query),
                              r.error.message));
  timed(MsgTimings::kFind, start, bool(r.error), coll, dump_for_log(query));
  if (r.error) return std::nullopt;
  return std::move(r.docs);
}

std::pair<bool, std::string> DbMongo::get_file(const std::string& bucket, const std::string& file_name,
                                               const std::string& local_file) {
  auto start = clock_.now();
  // Written beside the target and renamed, so a failed download leaves an
  // older copy whole.
  std::string part = local_file + ".part";
  Error e;
  // O_TRUNC clears what an interrupted download may have left in the part file.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    e = Error::other(fmt::format("cannot open {}: {}", part, strerror(errno)));
  } else {
    e = layer_.download_newest(bucket, file_name, fd);
    // The file is closed whether or not the download worked. A close can report a late write
    // error, which must stop the rename, but it does not replace an earlier error.
    if (::close(fd) != 0 && !e) e = Error::other(fmt::format("cannot write {}: {}", part, strerror(errno)));
    if (!e && ::rename(part.c_str(), local_file.c_str()) != 0)
      e = Error::other(fmt::format("cannot rename to {}: {}", local_file, strerror(errno)));
    if (e) ::unlink(part.c_str());
  }
  timed(MsgTimings::kDownload, start, bool(e), bucket, file_name);
  if (e) {
    std::string text = fmt::format("File {} not found in the database - {}", file_name, e.message);
    log(L::Error, text);
    return {false, text};
  }
  return {true, ""};
}

// Enabling while already on keeps the timings gathered so far. Disabling returns them and drops
// the collector; nullopt means it was not on. dbg_timings reads the same data without ending the
// collection.
std::optional<std::map<std::string, double>> DbMongo::dbg_msgs(bool enable) {
  std::lock_guard lk(dbg_m_);
  if (enable) {
    if (!dbg_) dbg_ = std::make_unique<DbgTimings>();
    return std::nullopt;
  }
  if (!dbg_) return std::nullopt;
  auto m = dbg_->get();
  dbg_.reset();
  return m;
}

std::optional<std::map<std::string, double>> DbMongo::dbg_timings() const {
  std::lock_guard lk(dbg_m_);
  if (!dbg_) return std::nullopt;
  return dbg_->get();
}

// Fills state before connecting, so the version, validator and local copy settings are kept even
// when it returns null.
const Connection* db_start(DbMongo& db, DbStartState& state, const std::string& program_dir, const json& init,
                           const std::string& controller_version, std::any schema_validator) {
  state.controller_version = controller_version;
  state.schema_validator = std::move(schema_validator);
  if (auto it = init.find("Local Copy"); it != init.end() && it->is_object()) state.local_copy = *it;
  // This text appears in the log when databaseType is absent. A value that is not a string is
  // dumped for the same message; the comparison itself ignores case.
  std::string type = "EMPTY";
  if (auto it = init.find("databaseType"); it != init.end() && it->is_string()) type = it->get<std::string>();
  else if (it != init.end()) type = dump_for_log(*it);
  if (lower(type) != "mongodb") {
    db.layer().log(L::Error, fmt::format("Unrecognized databaseType value ({}) - only MongoDB is supported", type));
    return nullptr;
  }
  if (!db.connect(init)) return nullptr;
  if (state.local_copy.is_object() && !state.local_copy.empty()) {
    std::string dir;
    if (auto j = init.find("JSON"); j != init.end() && j->is_object())
      if (auto d = j->find("databaseDir"); d != j->end() && d->is_string()) dir = d->get<std::string>();
    // A relative databaseDir goes below program_dir: "/opt/app" and "data" give "/opt/app/data".
    // An absolute one replaces program_dir entirely, by the rules of the path operator.
    state.local_copy_dir = (std::filesystem::path(program_dir) / dir).string();
    // With an error code the call reports failure without throwing. A directory that cannot be
    // made is logged, and the connection is still returned.
    std::error_code ec;
    std::filesystem::create_directories(state.local_copy_dir, ec);
    if (ec)
      db.layer().log(L::Error, fmt::format("Cannot create the local copy directory {}: {}", state.local_copy_dir,
                                           ec.message()));
  }
  return db.get_connection();
}

}  // namespace common::mongo
