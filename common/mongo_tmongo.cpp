/*
 * Runs document operations against MongoDB by passing them to one MongoLayer and turning its
 * results into plain return values beside log records. start() builds the layer from the
 * configuration and connects; without a connected layer the operations fail. They hold a shared
 * lock while they use the layer, and close() takes the same lock exclusively to destroy it.
 * insert() and batch_insert() first pass through prepare_collection(), where the relay option
 * decides how a missing collection is detected; put_capped_collection() is built on insert().
 */
#include "common/mongo_tmongo.h"

#include <fmt/format.h>

#include <set>
#include <stdexcept>

#include "common/daemon_logging.h"
#include "common/text.h"
#include "common/time_text.h"

namespace common::mongo {

using json = nlohmann::ordered_json;
using L = logging::Level;

namespace {

// String ids come out bare, others through dump_for_log. get_field() and get_field2() also use
// this text as result keys, so changing it changes their output and not just the log.
std::string id_text(const json& id) { return id.is_string() ? id.get<std::string>() : dump_for_log(id); }

// The choice is made once, because the constructor binds a reference to the result. An object
// built before the daemon's module logger exists keeps the root logger for its whole life.
logging::Logger& pick_logger(const TMongoOptions& o) {
  if (o.logger) return *o.logger;
  if (logging::Logger* l = daemon_log::module_logger()) return *l;
  return logging::root_logger();
}

LayerOptions layer_options(int retry, const std::string& module, bool create_if_missing, const TMongoOptions& o,
                           logging::Logger& logger, const json& config) {
  LayerOptions l;
  l.dialect = Dialect::Daemon;
  l.logger = &logger;
  l.prefix = module;
  l.clock = o.clock;
  l.retry_seconds = retry;
  l.create_if_missing = create_if_missing;
  l.pool_size = o.pool_size;
  l.timeouts = o.timeouts;
  l.server_selection_timeout_ms = o.server_selection_timeout_ms;
  l.honour_compression = o.relay;
  if (o.relay) {
    // Taken as text: all digits gives that w, "majority" majority.
    auto s = config.find("MongoDB");
    if (s != config.end() && s->is_object()) {
      auto w = s->find("write_concern");
      // A string is taken with get because dump would add quotes: "majority" stays majority, while
      // the number 1 dumps to 1. The number 0 and the string "0" thus both give the text that
      // update() compares against. With no entry the layer keeps its own default.
      if (w != s->end()) l.write_concern = w->is_string() ? w->get<std::string>() : w->dump();
    }
  }
  return l;
}

}  // namespace

// logger_ is picked from opts_, which works because the class declares opts_ before logger_ and
// members are initialised in declaration order. No connection is made here; start() does that.
TMongo::TMongo(int retry_delay, std::string module, bool create_if_missing, TMongoOptions opts)
    : retry_delay_(retry_delay),
      module_(std::move(module)),
      create_if_missing_(create_if_missing),
      opts_(opts),
      logger_(pick_logger(opts_)) {}

TMongo::~TMongo() { close(); }

void TMongo::log(L level, const std::string& message) const {
  logger_.log(level, module_.empty() ? message : module_ + ": " + message);
}

const Connection* TMongo::start(const json& config) {
  std::shared_lock lk(m_);
  // A shared_mutex cannot upgrade a shared lock, so it is given up before the exclusive one is
  // taken. Another thread may build the layer in that gap, hence the second test under the
  // exclusive lock. A repeated start() that finds a layer keeps the write concern read the first
  // time.
  if (!layer_) {
    // The write concern comes from the configuration, so the layer is made here.
    lk.unlock();
    {
      std::unique_lock ex(m_);
      if (!layer_)
        layer_ = std::make_unique<MongoLayer>(
            layer_options(retry_delay_, module_, create_if_missing_, opts_, logger_, config));
    }
    lk.lock();
  }
  // close() may have run its shutdown step before the layer existed and found nothing to stop.
  // Repeating the shutdown here keeps connect() from retrying while close() waits for the
  // exclusive lock. closing_ is never cleared, so a start() after close() is shut down as well.
  if (closing_) layer_->shutdown();
  MongoLayer::ConnectOutcome out = layer_->connect(config);
  switch (out) {
    case MongoLayer::ConnectOutcome::Connected:
      authenticated_ = true;
      return layer_->connection();
    case MongoLayer::ConnectOutcome::ConfigError:
    case MongoLayer::ConnectOutcome::NoClient:
      throw std::runtime_error("No MongoDB client: the connection URI could not be built or used");
    default:
      return nullptr;
  }
}

void TMongo::close() {
  // The flag goes up first, so that a start() which has yet to make its layer sees it. The
  // shutdown comes under a shared lock because a retrying start() holds one too: asking for the
  // exclusive lock straight away would wait for the whole retry. A second close(), as from the
  // destructor, finds no layer to stop.
  closing_ = true;
  {
    // Wakes a retrying start, which then gives up its shared lock.
    std::shared_lock lk(m_);
    if (layer_) layer_->shutdown();
  }
  std::unique_lock lk(m_);
  layer_.reset();
  authenticated_ = false;
}

const Connection* TMongo::mongo_client() const {
  // The lock covers only this lookup, not later use of the returned pointer, so callers have to be
  // done with it before close() destroys the layer.
  std::shared_lock lk(m_);
  return layer_ ? layer_->connection() : nullptr;
}

bool TMongo::authenticated() const { return authenticated_.load(); }

void TMongo::set_max_stats_size(std::optional<int64_t> v) {
  // The size is read when a collection is created, so a new value has no effect on capped
  // collections that already exist.
  if (v) max_stats_size_ = *v;
}

void TMongo::set_max_syslog_size(std::optional<int64_t> v) {
  if (v) max_syslog_size_ = *v;
}

// Only logs; the return value is the caller's choice. Kinds without a case of their own get the
// general text.
void TMongo::process_mongodb_exception(const Error& e) const {
  switch (e.kind) {
    case ErrorKind::ServerSelectionTimeout:
      log(L::Error, fmt::format("MongoDB Exception Occurred - Server Selection Timeout - Error: {}", e.message));
      break;
    case ErrorKind::NetworkTimeout:
      log(L::Error, fmt::format("MongoDB Exception Occurred - Network Timeout - Error: {}", e.message));
      break;
    case ErrorKind::ConnectionFailure:
      log(L::Error, fmt::format("MongoDB Exception Occurred - Failed to connect to MongoDB - Error: {}", e.message));
      break;
    case ErrorKind::Unauthorized:
    case ErrorKind::Authentication:
      log(L::Error,
          fmt::format("MongoDB Exception Occurred - Failed to authorize - Check configuration - Error: {}", e.message));
      break;
    default:
      log(L::Error, fmt::format("MongoDB Exception Occurred - Error: {}", e.message));
  }
}

// Declares lk and l in the scope where it stands, so the lock lasts until that scope ends and
// close() cannot destroy the layer in the middle of a call. Code after it can use l without a null
// test. A method still holding lk must not call another one that uses this macro, since locking a
// shared_mutex twice in one thread is undefined.
#define TMONGO_LAYER(fail_value)                    \
  std::shared_lock lk(m_);                          \
  MongoLayer* l = layer_.get();                     \
  if (!l || !l->connected()) {                      \
    log(L::Error, "MongoDB database not connected"); \
    return fail_value;                              \
  }

std::optional<json> TMongo::find(const std::string& coll, const json& id, bool negate) const {
  TMONGO_LAYER(std::nullopt)
  json filter = negate ? json{{"_id", {{"$ne", id}}}} : json{{"_id", id}};
  FindResult r = l->find_one(coll, filter);
  if (r.error) {
    log(L::Error, fmt::format("Collection {} find of document {} in MongoDB failed with {}", coll, id_text(id),
                              r.error.message));
    return std::nullopt;
  }
  // A missing document and a failed read both return nullopt; only the log level tells them apart,
  // Warning here against Error above.
  if (!r.doc) log(L::Warning, fmt::format("Could not find {} from {} of MongoDB", id_text(id), coll));
  return r.doc;
}

json TMongo::query(const std::string& coll, const json& filter, const json& projection, int64_t max_count,
                   std::optional<bool> ascending) const {
  TMONGO_LAYER(json())
  FindOptions o;
  o.projection = projection.is_null() || projection.empty() ? json() : projection;
  if (ascending) o.sort = json{{"_id", *ascending ? 1 : -1}};
  o.limit = max_count;
  // The header's default argument {} arrives as a null value, not as an empty object, so it is
  // turned into one here to match every document.
  ManyResult r = l->find(coll, filter.is_null() ? json::object() : filter, o);
  if (r.error) {
    log(L::Error, fmt::format("Collection {} find of query {} in MongoDB failed with {}", coll,
                              filter.is_null() ? "{}" : dump_for_log(filter), r.error.message));
    return json();
  }
  // With max_count 1, null means no match or a failure alike. With other values the two differ: no
  // match gives an empty array, a failure gives null.
  if (max_count == 1) return r.docs.empty() ? json() : r.docs.front();
  json out = json::array();
  for (auto& d : r.docs) out.push_back(std::move(d));
  return out;
}

std::optional<bool> TMongo::exists(const std::string& coll, const json& id) const {
  TMONGO_LAYER(std::nullopt)
  FindOptions o;
  // Only the _id is fetched, so a large document is not transferred just to learn that it is
  // there. The nullopt of the error branch means unknown; a caller that only tests whether the
  // optional holds a value would take an absent document for a present one.
  o.projection = json{{"_id", 1}};
  FindResult r = l->find_one(coll, json{{"_id", id}}, o);
  if (r.error) {
    log(L::Error, fmt::format("Collection {} check exist of document {} in mongodb failed with {}", coll, id_text(id),
                              r.error.message));
    return std::nullopt;
  }
  return r.doc.has_value();
}

bool TMongo::collection_exists(const std::string& name) const {
  TMONGO_LAYER(false)
  Error e;
  auto names = l->collection_names(&e);
  // A failed listing returns false just as an absent name does; the log record is the only
  // difference.
  if (!names) {
    log(L::Error, fmt::format("Database check exist of collection {} in mongodb failed with {}", name, e.message));
    return false;
  }
  return std::find(names->begin(), names->end(), name) != names->end();
}

bool TMongo::replace(const std::string& coll, const json& id, const json& doc) const {
  TMONGO_LAYER(false)
  WriteResult r = l->replace_one(coll, json{{"_id", id}}, doc, true, true);
  if (!r.ok) {
    log(L::Error, fmt::format("Collection {} replace document {} in mongodb failed with {}", coll, id_text(id),
                              r.error.message));
    return false;
  }
  return true;
}

// Zero means an ordinary, uncapped collection. "STATS-x" gets max_stats_size_, 10,000,000 unless
// set otherwise, while "stats-x" gets 0 because the prefix test minds capitals.
int64_t TMongo::capped_size_for(const std::string& coll) const {
  if (coll.starts_with("STATS-")) return max_stats_size_.load();
  if (coll.starts_with("SYSLOG-")) return max_syslog_size_.load();
  return 0;
}

// Returns true when the insert may go on, which includes a collection that was there already. The
// relay looks for the name and creates whatever is missing. The daemon leaves plain collections to
// the server, which makes them on the first write, and acts only for a capped size or indexes.
bool TMongo::prepare_collection(const std::string& coll, const IndexMap& indexes) const {
  MongoLayer* l = layer_.get();  // the caller holds the shared lock
  const int64_t capped = capped_size_for(coll);
  if (opts_.relay) {
    Error e;
    auto names = l->collection_names(&e);
    if (names && std::find(names->begin(), names->end(), coll) != names->end()) return true;
    if (!names) process_mongodb_exception(e);
  } else {
    if (capped == 0 && indexes.empty()) return true;
    CountResult c = l->estimated_count(coll);
    if (c.error)
      log(L::Error, fmt::format("Database estimated_document_count of collection {} in MongoDB - failed with {}", coll,
                                c.error.message));
    // A count of 0 can mean a missing or an empty collection, so creation is tried for both and
    // AlreadyExists settles the second as success.
    if (c.count > 0) return true;
  }
  Error e = l->create_collection(coll, capped);
  // Another thread or program may have created the collection since the check, so this counts as
  // success. Returning here also skips the index loop: indexes are made only by the call that
  // created the collection.
  if (e.kind == ErrorKind::AlreadyExists) return true;
  if (e) {
    // Decides only the spelling in the log text. The daemon writes "MongoDB" throughout; the relay
    // does so for errors of the driver's server or query domain and writes "mongodb" for the rest.
    bool refused = e.domain == MONGOC_ERROR_SERVER || e.domain == MONGOC_ERROR_QUERY;
    log(L::Error, fmt::format("Create Collection {} in {} failed with {}", coll,
                              !opts_.relay || refused ? "MongoDB" : "mongodb", e.message));
    return false;
  }
  log(L::Info, fmt::format("Created {}Collection {} in MongoDB", capped ? "Capped " : "", coll));
  bool all = true;
  for (const auto& [field, unique] : indexes) {
    // The loop goes on after a failed index so that the others are still made. The false returned
    // afterwards ends the insert, though the collection stays; a later insert finds it existing
    // and proceeds.
    if (Error ie = l->create_index(coll, field, unique)) {
      log(L::Error, fmt::format("Unable to set index {} on Collection {} in MongoDB failed with {}", field, coll,
                                ie.message));
      all = false;
    }
  }
  return all;
}

// Tries a plain insert first and acts on the kind of refusal: dotted keys go through a two-step
// store, a duplicate _id is replaced when overwrite is set, and other errors end in false. The
// inner braces matter: they release the shared lock before replace() takes it again on the same
// thread.
bool TMongo::insert(const std::string& coll, const std::optional<std::string>& id, const json& doc, bool overwrite,
                    const IndexMap& indexes) const {
  {
    TMONGO_LAYER(false)
    if (!prepare_collection(coll, indexes)) return false;
    json d = doc.is_object() ? doc : json::object();
    // An _id already in the document wins over the id argument, which only fills a gap. A doc that
    // is not an object has become an empty one by now and is stored with just the id.
    if (id && !d.contains("_id")) d["_id"] = *id;
    std::string shown = id ? *id : id_text(d.value("_id", json()));
    WriteResult r = l->insert_one(coll, d);
    if (r.ok) return true;
    if (r.error.kind == ErrorKind::InvalidKeys) {
      // With no dotted key the refusal has another cause, which stripping keys cannot cure, so the
      // insert ends.
      auto dotted = bson_json::dotted_keys(d);
      if (dotted.empty()) {
        log(L::Error, fmt::format("Collection {} insert document {} in MongoDB failed with {}", coll, dump_for_log(d),
                                  r.error.message));
        return false;
      }
      // Stored without the refused keys first, then whole.
      WriteResult first = l->insert_one(coll, bson_json::without_dotted_keys(d));
      if (!first.ok) {
        log(L::Error, fmt::format("Collection {} insert document {} in mongodb failed with {}", coll, shown,
                                  first.error.message));
        return false;
      }
      // For {"_id": "a", "x": 1, "b.c": 2} the first step stores _id and x, and this replace then
      // puts the whole document in its place, found by its _id.
      WriteResult whole = l->replace_one(coll, json{{"_id", d["_id"]}}, d, true, false, false);
      if (!whole.ok)
        log(L::Error, fmt::format("Collection {} replace document {} in mongodb failed with {}", coll, shown,
                                  whole.error.message));
      return whole.ok;
    }
    if (r.error.kind != ErrorKind::DuplicateKey) {
      log(L::Error, fmt::format("Collection {} insert document {} in mongodb failed with {}", coll, shown,
                                r.error.message));
      return false;
    }
    if (!overwrite) {
      log(L::Error, fmt::format("Collection {} insert document {} failed. Document already exists", coll, shown));
      return false;
    }
  }
  return replace(coll, id ? json(*id) : (doc.is_object() ? doc.value("_id", json()) : json()), doc);
}

bool TMongo::update(const std::string& coll, const json& filter, const json& upd) const {
  TMONGO_LAYER(false)
  WriteResult r = l->update_one(coll, filter, upd, true, true);
  if (!r.ok) {
    process_mongodb_exception(r.error);
    return false;
  }
  // With write concern 0 the server acknowledges nothing, so there are no counts to judge by and
  // the test below would report a failure.
  if (opts_.relay && l->options().write_concern == "0") return true;
  // Matched, not modified, is what counts: an update that leaves the document as it was still
  // succeeds.
  return r.matched > 0 || r.upserted > 0;
}

bool TMongo::update_default_concern(const std::string& coll, const json& filter, const json& upd) const {
  TMONGO_LAYER(false)
  WriteResult r = l->update_one(coll, filter, upd, true, false);
  if (!r.ok) {
    process_mongodb_exception(r.error);
    return false;
  }
  return r.matched > 0 || r.upserted > 0;
}

// The time text is passed as the id and also stored as Time, so two records of the same
// microsecond collide. A first failure, whatever its cause, is followed by one immediate retry;
// only when that fails too does the record count as lost, which includes both tries finding no
// connection. The record is a copy, so the caller's stays unchanged.
std::optional<bool> TMongo::put_capped_collection(const std::string& coll, const std::string& device_id,
                                                  json record) const {
  if (!record.is_object() || record.empty()) return std::nullopt;
  Clock& clock = opts_.clock ? *opts_.clock : default_clock();
  // Not unique, since one device writes many records.
  const IndexMap index = {{"device ID", false}};
  std::string time = utc_text(clock.wall_now(), Fraction::IfNonZero);
  record["Time"] = time;
  record["device ID"] = device_id;
  record["valid"] = true;
  if (insert(coll, time, record, false, index)) return true;
  std::string again = utc_text(clock.wall_now(), Fraction::IfNonZero);
  // If the clock stands at 5 microseconds past the second for both tries, the retry uses the key
  // for 6.
  if (again == time) {
    // Still the same microsecond: the next one, so the retry cannot meet the same key.
    if (auto t = parse_utc_text(time)) again = utc_text(*t + std::chrono::microseconds(1), Fraction::IfNonZero);
  }
  // Time has to follow the new key, or the field and the _id would disagree.
  record["Time"] = again;
  if (insert(coll, again, record, false, index)) return true;
  lost_records_.fetch_add(1);
  log(L::Error, fmt::format("Record of {} for {} not written to MongoDB after its retry", device_id, coll));
  return false;
}

bool TMongo::remove(const std::string& coll, const json& id, bool error_if_absent, bool negate) const {
  TMONGO_LAYER(false)
  WriteResult r;
  // The order of the cases matters. negate comes first, so with it a list is compared as one value
  // and not member by member. An empty string has to be caught before the last branch, which would
  // look for a document whose _id is that empty text. The last two branches delete at most one
  // document.
  if (negate)
    r = l->delete_many(coll, json{{"_id", {{"$ne", id}}}});
  else if (id.is_array())
    r = l->delete_many(coll, json{{"_id", {{"$in", id}}}});
  else if (id.is_string() && id.get<std::string>().empty())
    r = l->delete_one(coll, json::object());
  else
    r = l->delete_one(coll, json{{"_id", id}});
  if (!r.ok) {
    log(L::Error, fmt::format("MongoDB-Collection {} delete document {} in mongodb failed: {}", coll, id_text(id),
                              r.error.message));
    return false;
  }
  // For a list of ids one deletion is enough for true, even if the others were absent.
  if (r.deleted > 0) return true;
  if (error_if_absent)
    log(L::Error, fmt::format("MongoDB-Collection {} delete document {} in mongodb failed", coll, id_text(id)));
  return false;
}

bool TMongo::drop(const std::string& coll) const {
  TMONGO_LAYER(false)
  Error e = l->drop(coll);
  // Dropping an absent collection counts as done, so the call can be repeated.
  if (e && e.kind != ErrorKind::NotFound) {
    log(L::Error, fmt::format("MongoDB drop collection {} failed: {}", coll, e.message));
    return false;
  }
  return true;
}

bool TMongo::create(const std::string& name, int64_t size) const {
  TMONGO_LAYER(false)
  Error e = l->create_collection(name, size > 0 ? size : 0);
  // An existing collection counts as created; its size and capped state are not compared with the
  // request.
  if (e && e.kind != ErrorKind::AlreadyExists) {
    log(L::Info, fmt::format("Create Collection {} in mongodb failed with {}", name, e.message));
    return false;
  }
  return true;
}

int64_t TMongo::size(const std::string& coll) const {
  TMONGO_LAYER(-1)
  FindResult r = l->command(json{{"collStats", coll}});
  if (r.error) {
    // Lowered so that the wording test does not depend on capitals. Only the log level hangs on
    // it; both cases return -1.
    const std::string lowered = lower(r.error.message);
    if (lowered.find("not found") != std::string::npos)
      log(L::Debug, fmt::format("Collection {} getStats() MongoDB failed with {}", coll, r.error.message));
    else
      log(L::Warning, fmt::format("Collection {} getStats() MongoDB failed with {}", coll, r.error.message));
    return -1;
  }
  auto it = r.doc->find("size");
  if (it == r.doc->end() || !it->is_number()) return -1;
  return it->get<int64_t>();
}

std::optional<int64_t> TMongo::count(const std::string& coll, const json& filter) const {
  TMONGO_LAYER(std::nullopt)
  CountResult r = l->count(coll, filter.is_null() ? json::object() : filter);
  if (r.error) {
    log(L::Error, fmt::format("Collection {} document count failed with {}", coll, r.error.message));
    return std::nullopt;
  }
  return r.count;
}

std::optional<std::vector<json>> TMongo::get_ids(const std::string& coll) const {
  TMONGO_LAYER(std::nullopt)
  FindOptions o;
  o.projection = json{{"_id", 1}};
  ManyResult r = l->find(coll, json::object(), o);
  if (r.error) {
    log(L::Error, fmt::format("Collection {} find of document ids in MongoDB failed with {}", coll, r.error.message));
    return std::nullopt;
  }
  std::vector<json> ids;
  for (const auto& d : r.docs) ids.push_back(d.value("_id", json()));
  return ids;
}

// Reads whole documents, without a projection. {"_id": "a", "x": 1, "Time": "t"} asked for x with
// times gives {"a": 1, "a Time": "t"}. A document without the field still appears, with an empty
// object as its value.
std::optional<json> TMongo::get_field(const std::string& coll, const std::string& field, bool with_time) const {
  TMONGO_LAYER(std::nullopt)
  ManyResult r = l->find(coll, json::object());
  if (r.error) {
    log(L::Error, fmt::format("Collection {} find of document ids in MongoDB failed with {}", coll, r.error.message));
    return std::nullopt;
  }
  json out = json::object();
  for (const auto& d : r.docs) {
    std::string id = id_text(d.value("_id", json()));
    // The contains test is needed because d is const, and operator[] on a const json with a
    // missing key is undefined.
    out[id] = d.contains(field) ? d[field] : json::object();
    if (with_time) out[id + " Time"] = d.contains("Time") ? d["Time"] : json("");
  }
  return out;
}

std::optional<json> TMongo::get_field2(const std::string& coll, const std::string& field, const std::string& sub,
                                       bool with_time) const {
  TMONGO_LAYER(std::nullopt)
  ManyResult r = l->find(coll, json::object());
  if (r.error) {
    log(L::Error, fmt::format("Collection {} find of document ids in MongoDB failed with {}", coll, r.error.message));
    return std::nullopt;
  }
  json out = json::object();
  for (const auto& d : r.docs) {
    auto f = d.find(field);
    // Unlike get_field(), a document without the field, or with a missing or null sub-field, is
    // left out of the result altogether.
    if (f == d.end() || !f->is_object()) continue;
    auto s = f->find(sub);
    if (s == f->end() || s->is_null()) continue;
    std::string id = id_text(d.value("_id", json()));
    out[id] = *s;
    if (with_time) out[id + " Time"] = d.contains("Time") ? d["Time"] : json("");
  }
  return out;
}

// Copies page by page, asks the destination which _ids it now holds and deletes just those from
// the source, so nothing is deleted before it is known to have arrived. Both objects' shared locks
// are held for the whole move, so close() on either one waits for it. An early return gives the
// count so far with false, and pages already moved stay moved.
std::pair<int64_t, bool> TMongo::move_documents(const std::string& coll, const TMongo& dest, const json& filter,
                                                int batch, bool skip_validation) const {
  // The outer parentheses keep the commas of the pair from splitting the macro argument.
  TMONGO_LAYER((std::pair<int64_t, bool>{0, false}))
  std::shared_lock dlk(dest.m_);
  MongoLayer* dl = dest.layer_.get();
  if (!dl || !dl->connected()) {
    log(L::Error, fmt::format("Move operation failed for {} collection: {}", coll, "destination not connected"));
    return {0, false};
  }
  bool filtered = filter.is_object() && !filter.empty();
  FindResult info = l->command(json{{"listCollections", 1}, {"filter", {{"name", coll}}}});
  bool capped = false;
  if (info.doc) {
    const json& b = (*info.doc)["cursor"]["firstBatch"];
    // An unknown collection gives an empty batch, so the first entry is only read after the empty
    // test.
    capped = !b.empty() && b[0]["options"].value("capped", false);
  }
  json selection = filtered ? filter : json::object();
  // The filter is given up here, not the move: every document is then copied, and the last step
  // may drop the collection.
  if (capped && filtered) {
    log(L::Error, "Cannot remove only selected items from a capped collection");
    selection = json::object();
  }
  batch = batch > 0 ? batch : 200;
  int64_t moved = 0;
  bool all = true;
  json last_id;  // capped: documents cannot be deleted, so the copy walks by _id
  for (;;) {
    FindOptions o;
    o.limit = batch;
    // The capped walk depends on this order. A plain collection is read from its start each time,
    // because what the destination holds of the earlier pages has been deleted from it.
    o.sort = json{{"_id", 1}};
    json sel = selection;
    if (capped && !last_id.is_null()) sel = json{{"$and", {selection, {{"_id", {{"$gt", last_id}}}}}}};
    ManyResult page = l->find(coll, sel, o);
    if (page.error) {
      log(L::Error, fmt::format("Move operation failed for {} collection: {}", coll, page.error.message));
      return {moved, false};
    }
    if (page.docs.empty()) break;
    std::vector<size_t> failed;
    // Take a repeated move where 50 of 200 documents had arrived before: the insert reports 50
    // duplicates, yet the lookup below finds all 200, so all are counted and deleted from the
    // source.
    WriteResult w = dl->insert_many(coll, page.docs, skip_validation, &failed);
    json ids = json::array();
    for (const auto& d : page.docs) ids.push_back(d["_id"]);
    // What the destination now holds counts as moved, whatever the bulk said.
    ManyResult held = dl->find(coll, json{{"_id", {{"$in", ids}}}}, FindOptions{json{{"_id", 1}}, json(), 0});
    if (held.error) {
      log(L::Error, fmt::format("Move operation failed for {} collection: {}", coll, held.error.message));
      return {moved, false};
    }
    json held_ids = json::array();
    for (const auto& d : held.docs) held_ids.push_back(d["_id"]);
    // One shortfall is enough to keep the source from being dropped at the end.
    if (held_ids.size() < ids.size()) all = false;
    moved += static_cast<int64_t>(held_ids.size());
    if (capped) {
      // Taken from the page and not from what the destination holds, so the walk gets past refused
      // documents and ends at an empty page.
      last_id = ids.back();
    } else {
      WriteResult del = l->delete_many(coll, json{{"_id", {{"$in", held_ids}}}});
      if (!del.ok) {
        log(L::Error, fmt::format("Move operation failed for {} collection: {}", coll, del.error.message));
        return {moved, false};
      }
      // Refused documents stay in the source and come back on the next page. With 5 of them among
      // 205 and a batch of 200, the last page holds just those 5, held_ids is empty and the loop
      // ends.
      if (held_ids.empty()) break;  // nothing moves: stop rather than loop
    }
    (void)w;
  }
  // A filtered move of a plain collection leaves it in place, since documents outside the filter
  // may remain.
  if ((!filtered || capped) && all) {
    Error e = l->drop(coll);
    if (e && e.kind != ErrorKind::NotFound) {
      log(L::Error, fmt::format("Move operation failed for {} collection: {}", coll, e.message));
      return {moved, false};
    }
  }
  return {moved, all};
}

bool TMongo::batch_delete(const std::string& coll, const std::vector<json>& docs) const {
  TMONGO_LAYER(false)
  json ids = json::array();
  for (const auto& d : docs)
    if (d.is_object() && d.contains("_id")) ids.push_back(d["_id"]);
  WriteResult r = l->delete_many(coll, json{{"_id", {{"$in", ids}}}});
  // If the delete fails after 3 of 5 ids, this gives 2. Ids that were simply absent are no errors,
  // and documents without an _id were never in the list.
  int64_t errors = r.ok ? 0 : static_cast<int64_t>(ids.size()) - r.deleted;
  log(L::Info, fmt::format("WriteErrors: {}, Removed: {}", errors, r.deleted));
  return r.ok;
}

namespace {

// A refusal that a fresh _id mends: the server's duplicate key error on the
// _id index (not on another unique index, where a new _id changes nothing).
bool duplicate_id(uint32_t code, const std::string& message) {
  return code == 11000 && message.find("index: _id_") != std::string::npos;
}

}  // namespace

// ids runs parallel to requests, so a refused index points into both. With ids a, b, c and request
// 1 refused for its _id, make_id(1) gives n, the retry stores it, and the result is a, n, c.
// Without make_id the result is a, c.
std::vector<std::string> TMongo::batch_insert(const std::string& coll, const std::vector<json>& requests,
                                              const std::vector<std::string>& ids, bool bypass_validation,
                                              const IndexMap& indexes, const IdMaker& make_id) const {
  TMONGO_LAYER({})
  if (!prepare_collection(coll, indexes)) return {};
  std::vector<size_t> failed;
  std::vector<uint32_t> codes;
  std::vector<std::string> messages;
  WriteResult r = l->insert_many(coll, requests, bypass_validation, &failed, &codes, &messages);
  if (!failed.empty() || r.upserted > 0)
    log(L::Debug, fmt::format("BatchInsert WriteErrors: {}, Upserted: {}", failed.size(), r.upserted));
  if (r.ok) return ids;
  std::vector<std::string> out = ids;
  if (failed.empty()) {
    // No write errors: the bulk as a whole failed, nothing is known written.
    log(L::Error, fmt::format("Error during bulk write to {}: {}", coll, r.error.message));
    return {};
  }
  // Whatever the overall message says, a refused write was not stored.
  std::vector<bool> written(out.size(), true);
  std::vector<size_t> retry_at;
  for (size_t k = 0; k < failed.size(); ++k) {
    // Guards written and out, which are as long as ids, against an index beyond them.
    if (failed[k] >= out.size()) continue;
    written[failed[k]] = false;
    if (make_id && duplicate_id(codes[k], messages[k])) retry_at.push_back(failed[k]);
  }
  if (!retry_at.empty()) {
    std::vector<json> again;
    for (size_t i : retry_at) {
      again.push_back(requests[i]);
      out[i] = make_id(i);
      again.back()["_id"] = out[i];
    }
    std::vector<size_t> failed_again;
    // failed_again counts positions in again, not in requests, so they are led back through
    // retry_at below. There is no third try: what is refused here stays marked as not written.
    WriteResult r2 = l->insert_many(coll, again, bypass_validation, &failed_again);
    if (!r2.ok && failed_again.empty()) {
      log(L::Error, fmt::format("Error during bulk write to {}: {}", coll, r2.error.message));
    } else {
      std::set<size_t> bad(failed_again.begin(), failed_again.end());
      for (size_t k = 0; k < retry_at.size(); ++k)
        if (!bad.count(k)) written[retry_at[k]] = true;
    }
  }
  std::vector<std::string> kept;
  for (size_t i = 0; i < out.size(); ++i)
    if (written[i]) kept.push_back(out[i]);
  return kept;
}

std::optional<std::vector<json>> TMongo::aggregate(const std::string& coll, const json& pipeline) const {
  TMONGO_LAYER(std::nullopt)
  ManyResult r = l->aggregate(coll, pipeline);
  if (r.error) {
    process_mongodb_exception(r.error);
    return std::nullopt;
  }
  // docs is a member of r, so a plain return would copy the whole vector; the move avoids that.
  return std::move(r.docs);
}

WatchResult TMongo::watch(const WatchScope& scope, const json& pipeline, const std::string& full_document,
                          const json& resume_token, Clock::duration max_await) const {
  // Does without the macro, because a missing connection has to reach the listener as an error and
  // not as a log record. The lock ends with this call and does not cover the returned stream.
  std::shared_lock lk(m_);
  MongoLayer* l = layer_.get();
  if (!l || !l->connected()) return WatchResult{nullptr, Error{ErrorKind::ConnectionFailure, 0, 0, "not connected"}};
  return l->watch(scope, pipeline, full_document, resume_token, max_await);
}

#undef TMONGO_LAYER

}  // namespace common::mongo
