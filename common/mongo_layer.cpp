/*
 * Wraps the MongoDB C driver for callers that speak JSON. connect builds one driver pool, waits
 * for a server that takes writes, then for an accepted listing of the databases, and creates
 * connection_ last; until then refused turns operations away. An operation converts its JSON to
 * BSON, borrows a client for its own scope, calls the driver and hands the outcome to note. What
 * note stores and the shutdown flag together decide whether later operations are refused.
 * ClientPool limits how many clients are out at once, and a ChangeStream keeps its client for as
 * long as it lives.
 */
#include "common/mongo_layer.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "common/mongo_password.h"
#include "common/mongo_uri.h"
#include "common/text.h"

namespace common::mongo {

using json = nlohmann::ordered_json;
using bson_json::Bson;

namespace {

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

using common::lower;

// A document for the driver; a value that cannot be one gives an empty document.
Bson doc_of(const json& j) {
  if (j.is_null()) return Bson();
  auto b = bson_json::to_bson(j);
  return b ? std::move(*b) : Bson();
}

// Unlike doc_of, this reports a failed conversion. replace_one, update_one and insert_one use it
// for the document they write and return before a client is taken, so an empty document is not
// stored in place of the caller's value.
std::optional<Bson> checked_doc(const json& j, Error& error) {
  auto b = bson_json::to_bson(j);
  if (!b) error = Error::other("the value is not a document that BSON can hold");
  return b;
}

// Declare it after the PooledClient it uses: locals are destroyed in reverse order, and the driver
// wants the collection gone before its client goes back to the pool.
struct CollectionHandle {
  CollectionHandle(mongoc_client_t* c, const std::string& db, const std::string& coll)
      : h(mongoc_client_get_collection(c, db.c_str(), coll.c_str())) {}
  ~CollectionHandle() { mongoc_collection_destroy(h); }
  CollectionHandle(const CollectionHandle&) = delete;
  CollectionHandle& operator=(const CollectionHandle&) = delete;
  mongoc_collection_t* h;
};

// The same rule of order as for CollectionHandle: the database handle must end before its client
// is given back.
struct DatabaseHandle {
  DatabaseHandle(mongoc_client_t* c, const std::string& db) : h(mongoc_client_get_database(c, db.c_str())) {}
  ~DatabaseHandle() { mongoc_database_destroy(h); }
  DatabaseHandle(const DatabaseHandle&) = delete;
  DatabaseHandle& operator=(const DatabaseHandle&) = delete;
  mongoc_database_t* h;
};

// Takes ownership of the cursor. It has to end before the collection and the client, so it is
// declared last of the three.
struct CursorHandle {
  explicit CursorHandle(mongoc_cursor_t* c) : h(c) {}
  ~CursorHandle() { mongoc_cursor_destroy(h); }
  CursorHandle(const CursorHandle&) = delete;
  CursorHandle& operator=(const CursorHandle&) = delete;
  mongoc_cursor_t* h;
};

// A reply document the driver fills. The driver initialises it on every
// path, success or not; starting it empty keeps it destroyable when no call
// was made.
class Reply {
 public:
  Reply() = default;
  ~Reply() { bson_destroy(&b_); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  bson_t* out() { return &b_; }
  const bson_t* get() const { return &b_; }

 private:
  bson_t b_ = BSON_INITIALIZER;
};

// Every document of a cursor, or none and the error that ended it.
void read_all(CursorHandle& cursor, ManyResult& r) {
  // The document belongs to the cursor and is valid until the next call on it, so each one is
  // converted inside the loop.
  const bson_t* d = nullptr;
  while (mongoc_cursor_next(cursor.h, &d)) r.docs.push_back(bson_json::to_json(d));
  // The loop ends in the same way at the last document and on a failure; the cursor's error tells
  // the two apart. Documents read before a failure are dropped, so a caller cannot take a cut-off
  // list for a whole one.
  bson_error_t err;
  if (mongoc_cursor_error(cursor.h, &err)) {
    r.error = Error::from(err);
    r.docs.clear();
  }
}

// Rounds down and clamps to what the driver's 32-bit options hold: 1.5 s gives 1500, 999 us gives
// 0, a negative duration gives 0, and 30 days (2592000000 ms) gives 2147483647.
int32_t millis(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int32_t>(std::clamp<int64_t>(ms, 0, INT32_MAX));
}

// A missing reply, a missing key and a value that is not a number all give 0, so callers cannot
// tell an absent counter from a zero one.
int64_t reply_int(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (reply && bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
  return 0;
}

// One function serves the different writes because reply_int gives 0 for absent keys. A delete's
// reply has deletedCount, for instance, so its other three counts stay 0.
void fill_counts(WriteResult& r, const bson_t* reply) {
  r.matched = reply_int(reply, "matchedCount");
  r.modified = reply_int(reply, "modifiedCount");
  r.upserted = reply_int(reply, "upsertedCount");
  r.deleted = reply_int(reply, "deletedCount");
}

}  // namespace

// With the default handler, dump throws on a string that is not valid UTF-8. Replacing the bad
// bytes lets such a value be logged, and the indent of -1 keeps it on one line.
std::string dump_for_log(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Sorts by domain first, then by code, and falls back on the message text where those two do not
// separate the cases. Domain, code and message are kept beside the kind. What matches no case
// stays Other, which note ignores.
Error Error::from(const bson_error_t& e) {
  Error out{ErrorKind::Other, e.domain, e.code, e.message};
  std::string msg = lower(e.message);
  switch (e.domain) {
    case MONGOC_ERROR_SERVER_SELECTION:
      out.kind = ErrorKind::ServerSelectionTimeout;
      break;
    case MONGOC_ERROR_STREAM:
      // A time-out and a broken connection share this domain, so the lower-cased message has to
      // tell them apart.
      out.kind = (contains(msg, "timed out") || contains(msg, "timeout")) ? ErrorKind::NetworkTimeout
                                                                          : ErrorKind::ConnectionFailure;
      break;
    case MONGOC_ERROR_CLIENT:
      if (e.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) {
        out.kind = ErrorKind::Authentication;
        // Uses the number that the server branch below also maps to Authentication, so callers see
        // the same code whether the driver or the server reported the failure.
        out.code = 18;
      }
      break;
    case MONGOC_ERROR_BSON:
      out.kind = ErrorKind::InvalidKeys;
      break;
    case MONGOC_ERROR_COMMAND:
      if (e.code == MONGOC_ERROR_COMMAND_INVALID_ARG && (contains(msg, "invalid document") || contains(msg, "invalid key")))
        out.kind = ErrorKind::InvalidKeys;
      break;
    // The three domains share one table because their codes are the server's own: 11000 becomes
    // DuplicateKey and 48 AlreadyExists under each of them. connect asks for error API version 2
    // so that the server's errors arrive in these domains.
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_WRITE_CONCERN:
    case MONGOC_ERROR_QUERY:
      switch (e.code) {
        case 11000:
        case 11001:
          out.kind = ErrorKind::DuplicateKey;
          break;
        case 13:
          out.kind = ErrorKind::Unauthorized;
          break;
        case 18:
          out.kind = ErrorKind::Authentication;
          break;
        case 48:
          out.kind = ErrorKind::AlreadyExists;
          break;
        case 26:
          out.kind = ErrorKind::NotFound;
          break;
        default:
          // Not every "already exists" answer has code 48, so the text decides for codes that are
          // not listed above.
          out.kind = contains(msg, "already exist") ? ErrorKind::AlreadyExists : ErrorKind::Server;
      }
      break;
    default:
      break;
  }
  return out;
}

// Borrows the driver's pool, which MongoLayer destroys. The size is at least 1, because take waits
// while in_use_ >= size_ and with a size of 0 it would wait forever.
ClientPool::ClientPool(mongoc_client_pool_t* pool, uint32_t size, Clock& clock)
    : pool_(pool), clock_(clock), size_(std::max<uint32_t>(size, 1)) {
  mongoc_client_pool_max_size(pool_, size_);
}

// Reserves a slot under the lock, then pops a client outside it. With size 2 and two clients out,
// a third caller counts as a wait and sleeps until give_back lowers in_use_ to 1; it then raises
// it to 2 again.
mongoc_client_t* ClientPool::take() {
  {
    std::unique_lock lk(m_);
    ++takes_;
    if (in_use_ >= size_) {
      ++waits_;
      const Clock::time_point start = clock_.now();
      // No deadline: a client comes back when its operation ends, and
      // operations end within the URI's time-outs.
      free_.wait(lk, [this] { return in_use_ < size_; });
      waited_ += clock_.now() - start;
    }
    // The increment happens inside the comparison, so the peak includes this caller: with a peak
    // and an in_use_ of 3, both become 4.
    peak_ = std::max(peak_, ++in_use_);
  }
  // Never blocks: the driver's limit is at least ours, and the clients that
  // are not out wait in its queue.
  return mongoc_client_pool_pop(pool_);
}

// The client goes back to the driver's queue before the slot is counted free. In the other order a
// woken take could find the queue empty and block inside the driver.
void ClientPool::give_back(mongoc_client_t* c) {
  mongoc_client_pool_push(pool_, c);
  {
    std::lock_guard lk(m_);
    --in_use_;
  }
  free_.notify_one();
}

// May run while clients are out. Shrinking to 3 with 5 out keeps the driver's limit at 5, takes
// nothing back, and makes new callers wait until in_use_ has dropped to 2.
void ClientPool::resize(uint32_t size) {
  {
    std::lock_guard lk(m_);
    size_ = std::max<uint32_t>(size, 1);
    // The driver creates a client only while it holds fewer than its limit;
    // after a shrink the surplus ones stay in its queue, idle.
    mongoc_client_pool_max_size(pool_, std::max(size_, in_use_));
  }
  // Growing can open several slots at once, so all waiters are woken; those that still find no
  // room go back to sleep.
  free_.notify_all();
}

// Copied under the lock so that the numbers belong together. A caller still waiting is already in
// waits_, but its time is added to waited_ when its wait ends.
PoolStats ClientPool::stats() const {
  std::lock_guard lk(m_);
  return PoolStats{size_, in_use_, peak_, takes_, waits_, waited_};
}

// opts has been moved from by the time the other members are set, so they read opts_. In the
// class, opts_ must therefore be declared before them.
MongoLayer::MongoLayer(LayerOptions opts)
    : opts_(std::move(opts)),
      logger_(opts_.logger ? *opts_.logger : logging::root_logger()),
      clock_(opts_.clock ? *opts_.clock : default_clock()),
      topology_(std::make_unique<CustomTopologyLogger>(logger_, opts_.prefix)),
      pool_size_(std::max<uint32_t>(opts_.pool_size, 1)) {
  // Must come before the other driver calls. Repeating it for a second layer does no harm.
  mongoc_init();
  const std::string& w = opts_.write_concern;
  // "majority" and a plain number such as "2" give a write concern. An empty string or other text
  // leaves write_concern_ unset, and then a write's use_write_concern has no effect.
  if (w == "majority" ||
      (!w.empty() && std::all_of(w.begin(), w.end(), [](unsigned char c) { return std::isdigit(c); }))) {
    write_concern_ = mongoc_write_concern_new();
    if (w == "majority")
      mongoc_write_concern_set_w(write_concern_, MONGOC_WRITE_CONCERN_W_MAJORITY);
    else
      mongoc_write_concern_set_w(write_concern_, static_cast<int32_t>(std::min<long>(std::stol(w), INT32_MAX)));
  }
}

// Takes things down in order of dependence: connection_ refers to clients_, and clients_ to pool_.
// Borrowed clients must be back by now, so no operation or ChangeStream may outlive the layer.
// topology_, attached to the pool, is a member and is destroyed after this body.
MongoLayer::~MongoLayer() {
  connection_.reset();
  clients_.reset();
  if (pool_) mongoc_client_pool_destroy(pool_);
  if (uri_obj_) mongoc_uri_destroy(uri_obj_);
  if (write_concern_) mongoc_write_concern_destroy(write_concern_);
  // mongoc_cleanup is left to process exit: other layers may still be alive.
}

void MongoLayer::log(logging::Level level, const std::string& message) const {
  logger_.log(level, opts_.prefix.empty() ? message : opts_.prefix + ": " + message);
}

// The flag is set under shutdown_m_ although it can be read without it. Otherwise the store could
// fall between wait_retry's check and its sleep, and the wake-up would be lost.
void MongoLayer::shutdown() {
  {
    std::lock_guard lk(shutdown_m_);
    shutdown_ = true;
  }
  shutdown_cv_.notify_all();
}

void MongoLayer::resize_pool(uint32_t size) {
  size = std::max<uint32_t>(size, 1);
  // Stored even when there is no pool yet, because connect reads pool_size_ when it makes the
  // ClientPool.
  pool_size_.store(size);
  // Set once by connect on the owner thread, before the threads that resize exist.
  if (clients_) clients_->resize(size);
}

// Before connect has made a pool there is a configured size to report but no use, so the other
// fields keep their defaults.
PoolStats MongoLayer::pool_stats() const {
  if (clients_) return clients_->stats();
  PoolStats s;
  s.size = pool_size_.load();
  return s;
}

// Shutdown alone refuses nothing, so last writes still go through while the server answers. An
// unreachable server alone refuses nothing either, since the next operation may find it back.
// Together they stop a program that is ending from sitting through one time-out after another.
std::optional<Error> MongoLayer::refused() const {
  if (!connection_) return Error::other("not connected");
  if (shutdown_.load() && unreachable_.load())
    return Error{ErrorKind::ConnectionFailure, 0, 0, "the database is unreachable and the program is stopping"};
  return std::nullopt;
}

void MongoLayer::note(const Error& e) const {
  // What the driver refused before sending says nothing of the server.
  if (e.kind == ErrorKind::InvalidKeys || e.kind == ErrorKind::Other) return;
  // Overwrites the earlier value, so the flag follows the latest outcome that passed the test
  // above, and a recovered server clears it.
  unreachable_.store(e.unreachable());
}

// True means that the delay has passed and connect should try again; false means that shutdown
// ended the wait.
bool MongoLayer::wait_retry() {
  std::unique_lock lk(shutdown_m_);
  return !clock_.wait_for(shutdown_cv_, lk, std::chrono::seconds(opts_.retry_seconds),
                          [this] { return shutdown_.load(); });
}

// Runs in stages: settings, pool, server selection, authentication, database name. It can be
// called again after GaveUp: the pool from the first call is kept and the waiting starts anew.
// Once connection_ exists, a further call with a MongoDB type returns Connected at once.
MongoLayer::ConnectOutcome MongoLayer::connect(const json& init) {
  using L = logging::Level;
  const bool controller = opts_.dialect == Dialect::Controller;
  const std::string db = controller ? "MongoDB" : "mongodb";
  const std::string retrying = controller ? " Retrying." : " Retrying...";

  // The placeholder makes a missing or non-string type end as NotMongo. The comparison ignores
  // case, so "MongoDB" and "mongodb" both pass.
  std::string type = "EMPTY";
  if (auto it = init.find("databaseType"); it != init.end() && it->is_string()) type = it->get<std::string>();
  if (lower(type) != "mongodb") return ConnectOutcome::NotMongo;
  if (connection_) return ConnectOutcome::Connected;

  // Static because section is a reference that may bind to it. With a missing section the look-ups
  // below simply find nothing.
  static const json kEmpty = json::object();
  auto sit = init.find("MongoDB");
  const json& section = sit != init.end() && sit->is_object() ? *sit : kEmpty;
  // Only a connection with credentials needs the password (and the keyring).
  bool auth = false;
  // A boolean is taken as it stands; another value counts as on unless it is null.
  if (auto a = section.find("auth_enable"); a != section.end()) auth = a->is_boolean() ? a->get<bool>() : !a->is_null();
  std::string password = auth ? get_mongo_password(init, logger_) : std::string();
  UriResult built = build_uri(section, password, UriOptions{controller, opts_.honour_compression, opts_.timeouts});
  if (!built.error.empty()) {
    log(L::Error, built.error);
    return ConnectOutcome::ConfigError;
  }
  uri_ = built.uri;
  // uri_ can hold the password, so the log messages below quote this masked form.
  masked_uri_ = mask_uri(uri_);
  std::string db_name;
  if (auto n = section.find("name"); n != section.end() && n->is_string()) db_name = n->get<std::string>();

  // pool_ outlives a failed attempt, so a later connect skips this block and goes straight to the
  // server.
  if (!pool_) {
    bson_error_t err;
    uri_obj_ = mongoc_uri_new_with_error(uri_.c_str(), &err);
    if (!uri_obj_) {
      log(controller ? L::Error : L::Warning, fmt::format("Mongo Database URI Parsing Error - {}", err.message));
      return ConnectOutcome::ConfigError;
    }
    // Checked before a pool exists, so a CA file that cannot be found ends as ConfigError with its
    // path in the log and does not enter the retry loops below.
    if (const char* ca = mongoc_uri_get_option_as_utf8(uri_obj_, MONGOC_URI_TLSCAFILE, nullptr)) {
      struct stat st {};
      if (::stat(ca, &st) != 0) {
        log(L::Error, fmt::format("Mongo Database File Not Found Error - No such file: {}", ca));
        return ConnectOutcome::ConfigError;
      }
    }
    // A name in the settings wins; the database in the URI's path fills in when that name is
    // empty.
    if (db_name.empty() && mongoc_uri_get_database(uri_obj_)) db_name = mongoc_uri_get_database(uri_obj_);
    // A built URI carries the compressor already; an operator's gets it here.
    bool compression = false;
    if (auto c = section.find("compression"); c != section.end())
      compression = c->is_boolean() ? c->get<bool>() : (c->is_string() ? !c->get<std::string>().empty() : !c->is_null());
    // The order of the tests matters: section is const, and operator[] on a const object must not
    // be given a key that is absent.
    bool operator_uri = section.contains("db_uri") && section["db_uri"].is_string() && !section["db_uri"].get<std::string>().empty();
    if (opts_.honour_compression && compression && operator_uri) mongoc_uri_set_compressors(uri_obj_, "snappy");
    // An operator's URI keeps the time-outs it sets; the others are ours.
    for (auto [key, d] : {std::pair{MONGOC_URI_SERVERSELECTIONTIMEOUTMS, opts_.timeouts.server_selection},
                          std::pair{MONGOC_URI_CONNECTTIMEOUTMS, opts_.timeouts.connect},
                          std::pair{MONGOC_URI_SOCKETTIMEOUTMS, opts_.timeouts.socket}})
      if (operator_uri && millis(d) > 0 && !mongoc_uri_has_option(uri_obj_, key))
        mongoc_uri_set_option_as_int32(uri_obj_, key, millis(d));
    // These two settings are applied last and replace what the URI or the loop above has set; 0
    // leaves that alone. The heartbeat is raised to at least 500 ms, the smallest interval the
    // driver takes, so 100 becomes 500.
    if (opts_.server_selection_timeout_ms > 0)
      mongoc_uri_set_option_as_int32(uri_obj_, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, opts_.server_selection_timeout_ms);
    if (opts_.heartbeat_frequency_ms > 0)
      mongoc_uri_set_option_as_int32(uri_obj_, MONGOC_URI_HEARTBEATFREQUENCYMS,
                                     std::max<int32_t>(opts_.heartbeat_frequency_ms, 500));
    pool_ = mongoc_client_pool_new_with_error(uri_obj_, &err);
    if (!pool_) {
      log(L::Error, fmt::format("Mongo Database URI Config Error - {}", err.message));
      return controller ? ConnectOutcome::ConfigError : ConnectOutcome::NoClient;
    }
    // Must be set before the first client is popped. Error::from and the test for
    // MONGOC_ERROR_SERVER in the authentication loop rely on the domains that version 2 gives.
    mongoc_client_pool_set_error_api(pool_, MONGOC_ERROR_API_VERSION_2);
    clients_ = std::make_unique<ClientPool>(pool_, pool_size_.load(), clock_);
    // Attached before the first pop, because that is when the driver starts monitoring for a pool.
    topology_->attach(pool_);
  }
  if (controller) log(L::Info, fmt::format("Mongo Database URI '{}'", masked_uri_));

  // Until a primary is seen.
  bool reached = false;
  bool ended = false;
  while (!reached && !ended) {
    if (shutdown_) return ConnectOutcome::Shutdown;
    if (!controller) log(L::Info, fmt::format("Mongo Database URI '{}'", masked_uri_));
    {
      // The inner block gives the client back before wait_retry, so no slot is held through the
      // delay.
      PooledClient client(*clients_);
      bson_error_t err;
      // Asks for a server that accepts writes and blocks for up to the server selection time-out.
      mongoc_server_description_t* sd = mongoc_client_select_server(client.get(), true, nullptr, &err);
      if (sd) {
        // A secondary reached by a direct connection gives "RSSecondary", so reached stays false
        // and the code waits and retries as it does after a time-out.
        std::string t = mongoc_server_description_type(sd);
        mongoc_server_description_destroy(sd);
        // A direct connection selects the one server whatever it is.
        reached = t == "RSPrimary" || t == "Standalone" || t == "Mongos" || t == "LoadBalancer";
      } else {
        Error e = Error::from(err);
        switch (e.kind) {
          case ErrorKind::ServerSelectionTimeout:
            log(L::Error, controller ? fmt::format("Server Selection Timeout connecting to MongoDB: {}", e.message)
                                     : fmt::format("Server Selection Timeout connecting to mongodb: {}, Server URI: {}",
                                                   e.message, masked_uri_));
            break;
          case ErrorKind::NetworkTimeout:
            log(L::Error, fmt::format("Network Timeout connecting to {}: {}", db, e.message));
            break;
          case ErrorKind::ConnectionFailure:
            log(L::Error, fmt::format("Connection Failure connecting to {}: {}", db, e.message));
            break;
          // Errors outside the three network kinds are not waited out here. The loop ends and the
          // listing below tries the server again, with its own messages.
          default:
            log(L::Error, fmt::format("Exception connecting to {}: {}", db, e.message));
            ended = true;
        }
      }
    }
    if (reached || ended) break;
    if (opts_.retry_seconds <= 0) {
      log(L::Error, "Database not connected.");
      return ConnectOutcome::GaveUp;
    }
    log(L::Error, "Database not connected." + retrying);
    if (!wait_retry()) return ConnectOutcome::Shutdown;
  }
  // After an unexpected error the client that exists still authenticates.

  // Authentication: the listing is the first command that needs it.
  bool authenticated = false;
  while (!authenticated) {
    if (shutdown_) return ConnectOutcome::Shutdown;
    PooledClient client(*clients_);
    // With authorizedDatabases the server lists what this user may access, so an account without
    // the right to list all databases still gets an answer.
    Bson opts = doc_of(json{{"authorizedDatabases", true}});
    bson_error_t err;
    char** names = mongoc_client_get_database_names_with_opts(client.get(), opts.get(), &err);
    if (names) {
      database_names_.clear();
      for (char** n = names; *n; ++n) database_names_.emplace_back(*n);
      bson_strfreev(names);
      authenticated = true;
      break;
    }
    Error e = Error::from(err);
    // The kinds are tested before the domain, because these two errors can also come in the
    // server's domain and would otherwise get the general message with the code.
    if (e.kind == ErrorKind::Unauthorized)
      log(L::Error,
          "Not authorized to access the database. Check the database configuration and the credentials in "
          "configuration file.");
    else if (e.kind == ErrorKind::Authentication)
      log(L::Error,
          "Failed to Authenticate to the database. Check the database configuration and the credentials in "
          "configuration file.");
    else if (e.domain == MONGOC_ERROR_SERVER)
      log(L::Error, fmt::format("Failed to Authenticate to the database. Mongo Error Code: {}", e.code));
    else
      log(L::Error, fmt::format("Failed trying to authenticate to the database. {}", e.message));
    if (opts_.retry_seconds <= 0) {
      log(L::Error, "Failed to authenticate or unauthorized while connecting to database.");
      return ConnectOutcome::GaveUp;
    }
    log(L::Error, "Failed to authenticate or unauthorized while connecting to database." + retrying);
    if (!wait_retry()) return ConnectOutcome::Shutdown;
  }

  // A missing database is not fatal in itself, since MongoDB creates it at the first write. The
  // Controller dialect logs notices and goes on, and create_if_missing goes on silently. Otherwise
  // it is logged as an error, and connect gives up when retry_seconds is 0 or less.
  if (std::find(database_names_.begin(), database_names_.end(), db_name) == database_names_.end()) {
    std::string host;
    if (auto h = section.find("host"); h != section.end() && h->is_string()) host = h->get<std::string>();
    if (controller) {
      log(L::Notice, fmt::format("Configured database {} does not exist in the configured mongo instance at {}",
                                 db_name, host));
      log(L::Notice, fmt::format("Need to Create Mongo Database {}", db_name));
    } else if (!opts_.create_if_missing) {
      log(L::Error, fmt::format("Configured database {} does not exist in the configured mongo instance at {}",
                                db_name, host));
      log(L::Notice, fmt::format("Need to Create Mongo Database {}", db_name));
      if (opts_.retry_seconds <= 0) return ConnectOutcome::GaveUp;
    }
  }
  // Made last because refused tests for it: operations are turned away until every stage above has
  // passed.
  connection_ = std::make_unique<Connection>(*clients_, db_name);
  return ConnectOutcome::Connected;
}

// ---- Operations ----

template <class Call>
WriteResult MongoLayer::collection_write(const std::string& coll, Call&& call) const {
  // The common path of the single writes and deletes. The caller passes a function that makes the
  // driver call and returns its success; client, collection and reply live until it has returned.
  // err is read on failure, when the driver has filled it.
  WriteResult r;
  if (auto e = refused()) {
    r.error = std::move(*e);
    return r;
  }
  PooledClient client(*clients_);
  CollectionHandle c(client.get(), connection_->db_name(), coll);
  Reply reply;
  bson_error_t err;
  r.ok = call(c.h, reply.out(), &err);
  if (r.ok)
    fill_counts(r, reply.get());
  else
    r.error = Error::from(err);
  // Called after a success too, with the error still in its initial state, so that good outcomes
  // also reach note.
  note(r.error);
  return r;
}

// Overrides the caller's limit on a copy of the options. When nothing matches, neither doc nor
// error is set, so callers must test both.
FindResult MongoLayer::find_one(const std::string& coll, const json& filter, const FindOptions& o) const {
  FindOptions one = o;
  one.limit = 1;
  ManyResult many = find(coll, filter, one);
  FindResult r;
  r.error = std::move(many.error);
  if (!r.error && !many.docs.empty()) r.doc = std::move(many.docs.front());
  return r;
}

ManyResult MongoLayer::find(const std::string& coll, const json& filter, const FindOptions& o) const {
  ManyResult r;
  if (auto e = refused()) {
    r.error = std::move(*e);
    return r;
  }
  // A null filter becomes an empty document, which matches every document.
  Bson f = doc_of(filter.is_null() ? json::object() : filter);
  json opts = json::object();
  if (!o.projection.is_null()) opts["projection"] = o.projection;
  if (!o.sort.is_null()) opts["sort"] = o.sort;
  // A limit of 0 or less is left out, which means no limit.
  if (o.limit > 0) opts["limit"] = o.limit;
  Bson ob = doc_of(opts);
  PooledClient client(*clients_);
  CollectionHandle c(client.get(), connection_->db_name(), coll);
  CursorHandle cursor(mongoc_collection_find_with_opts(c.h, f.get(), ob.get(), nullptr));
  // Read to the end while the client is still held, so the result does not depend on the cursor or
  // the pool afterwards.
  read_all(cursor, r);
  note(r.error);
  return r;
}

WriteResult MongoLayer::replace_one(const std::string& coll, const json& filter, const json& doc, bool upsert,
                                    bool use_write_concern, bool check_keys) const {
  WriteResult r;
  // Converted before anything else, so a document that BSON cannot hold is reported even when
  // there is no connection.
  auto d = checked_doc(doc, r.error);
  if (!d) return r;
  Bson f = doc_of(filter);
  Bson opts = doc_of(json{{"upsert", upsert}});
  // Turns off the driver's own check of the replacement's keys, which would otherwise reject some
  // names before sending.
  if (!check_keys) BSON_APPEND_BOOL(opts.get(), "validate", false);
  // Without this option the write uses the write concern that comes with the client.
  if (use_write_concern && write_concern_) mongoc_write_concern_append(write_concern_, opts.get());
  return collection_write(coll, [&](mongoc_collection_t* c, bson_t* reply, bson_error_t* err) {
    return mongoc_collection_replace_one(c, f.get(), d->get(), opts.get(), reply, err);
  });
}

// Follows replace_one but leaves the driver's check on: the update needs operators such as $set,
// and a plain document comes back as an error.
WriteResult MongoLayer::update_one(const std::string& coll, const json& filter, const json& update, bool upsert,
                                   bool use_write_concern) const {
  WriteResult r;
  auto u = checked_doc(update, r.error);
  if (!u) return r;
  Bson f = doc_of(filter);
  Bson opts = doc_of(json{{"upsert", upsert}});
  if (use_write_concern && write_concern_) mongoc_write_concern_append(write_concern_, opts.get());
  return collection_write(coll, [&](mongoc_collection_t* c, bson_t* reply, bson_error_t* err) {
    return mongoc_collection_update_one(c, f.get(), u->get(), opts.get(), reply, err);
  });
}

// An insert's reply counts under insertedCount, which fill_counts does not read. All four counts
// stay 0 on success, so callers must look at ok.
WriteResult MongoLayer::insert_one(const std::string& coll, const json& doc) const {
  WriteResult r;
  auto d = checked_doc(doc, r.error);
  if (!d) return r;
  return collection_write(coll, [&](mongoc_collection_t* c, bson_t* reply, bson_error_t* err) {
    return mongoc_collection_insert_one(c, d->get(), nullptr, reply, err);
  });
}

WriteResult MongoLayer::insert_many(const std::string& coll, const std::vector<json>& docs, bool bypass_validation,
                                    std::vector<size_t>* failed_indexes, std::vector<uint32_t>* failed_codes,
                                    std::vector<std::string>* failed_messages) const {
  WriteResult r;
  if (auto e = refused()) {
    r.error = std::move(*e);
    return r;
  }
  // The driver treats an empty bulk operation as an error, so no documents counts as success here.
  if (docs.empty()) {
    r.ok = true;
    return r;
  }
  PooledClient client(*clients_);
  CollectionHandle c(client.get(), connection_->db_name(), coll);
  // Unordered, so the server goes on after a document that fails and the failure lists cover the
  // whole batch.
  Bson opts = doc_of(json{{"ordered", false}});
  std::unique_ptr<mongoc_bulk_operation_t, void (*)(mongoc_bulk_operation_t*)> bulk(
      mongoc_collection_create_bulk_operation_with_opts(c.h, opts.get()), mongoc_bulk_operation_destroy);
  if (bypass_validation) mongoc_bulk_operation_set_bypass_document_validation(bulk.get(), true);
  bson_error_t err;
  for (const auto& doc : docs) {
    Bson d = doc_of(doc);
    // A document the driver refuses here ends the call before execute, so none of the batch is
    // sent and the failure lists stay untouched.
    if (!mongoc_bulk_operation_insert_with_opts(bulk.get(), d.get(), nullptr, &err)) {
      r.error = Error::from(err);
      return r;
    }
  }
  Reply reply;
  // execute returns a server id, or 0 on failure. One bad document is enough for ok to be false
  // although the others may have been stored.
  r.ok = mongoc_bulk_operation_execute(bulk.get(), reply.out(), &err) != 0;
  r.upserted = reply_int(reply.get(), "nUpserted");
  if (!r.ok) {
    r.error = Error::from(err);
    bson_iter_t it, child;
    // With three documents of which the second is a duplicate, writeErrors has one entry with
    // index 1 and code 11000: failed_indexes gets 1, failed_codes 11000, and the first and third
    // are stored. The lists are appended to, not cleared, and without failed_indexes the other two
    // are not filled.
    if (failed_indexes && bson_iter_init_find(&it, reply.get(), "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it) &&
        bson_iter_recurse(&it, &child)) {
      while (bson_iter_next(&child)) {
        bson_iter_t e;
        if (!BSON_ITER_HOLDS_DOCUMENT(&child) || !bson_iter_recurse(&child, &e)) continue;
        std::optional<size_t> index;
        uint32_t code = 0;
        std::string message;
        while (bson_iter_next(&e)) {
          const std::string_view key = bson_iter_key(&e);
          if (key == "index" && BSON_ITER_HOLDS_NUMBER(&e)) index = static_cast<size_t>(bson_iter_as_int64(&e));
          if (key == "code" && BSON_ITER_HOLDS_NUMBER(&e)) code = static_cast<uint32_t>(bson_iter_as_int64(&e));
          if (key == "errmsg" && BSON_ITER_HOLDS_UTF8(&e)) message = bson_iter_utf8(&e, nullptr);
        }
        // An entry without an index cannot be matched to a document. Skipping it before the first
        // push_back keeps the lists in step.
        if (!index) continue;
        failed_indexes->push_back(*index);
        if (failed_codes) failed_codes->push_back(code);
        if (failed_messages) failed_messages->push_back(std::move(message));
      }
    }
  }
  note(r.error);
  return r;
}

// A null filter deletes every document but leaves the collection and its indexes, which drop
// removes.
WriteResult MongoLayer::delete_many(const std::string& coll, const json& filter) const {
  Bson f = doc_of(filter.is_null() ? json::object() : filter);
  return collection_write(coll, [&](mongoc_collection_t* c, bson_t* reply, bson_error_t* err) {
    return mongoc_collection_delete_many(c, f.get(), nullptr, reply, err);
  });
}

WriteResult MongoLayer::delete_one(const std::string& coll, const json& filter) const {
  Bson f = doc_of(filter);
  return collection_write(coll, [&](mongoc_collection_t* c, bson_t* reply, bson_error_t* err) {
    return mongoc_collection_delete_one(c, f.get(), nullptr, reply, err);
  });
}

// Takes the count from the collection's metadata, so it is quick but can be off. On failure count
// stays negative and error is set.
CountResult MongoLayer::estimated_count(const std::string& coll) const {
  CountResult r;
  if (auto e = refused()) {
    r.error = std::move(*e);
    return r;
  }
  PooledClient client(*clients_);
  CollectionHandle c(client.get(), connection_->db_name(), coll);
  bson_error_t err;
  r.count = mongoc_collection_estimated_document_count(c.h, nullptr, nullptr, nullptr, &err);
  if (r.count < 0) r.error = Error::from(err);
  note(r.error);
  return r;
}

// Counts the matching documents on the server, so it is exact but costs more than estimated_count
// on a large collection. On failure count stays negative here too.
CountResult MongoLayer::count(const std::string& coll, const json& filter) const {
  CountResult r;
  if (auto e = refused()) {
    r.error = std::move(*e);
    return r;
  }
  Bson f = doc_of(filter.is_null() ? json::object() : filter);
  PooledClient client(*clients_);
  CollectionHandle c(client.get(), connection_->db_name(), coll);
  bson_error_t err;
  r.count = mongoc_collection_count_documents(c.h, f.get(), nullptr, nullptr, nullptr, &err);
  if (r.count < 0) r.error = Error::from(err);
  note(r.error);
  return r;
}

// A positive capped_size, in bytes, makes a capped collection; 0 or less makes an ordinary one. If
// the name is taken, the server's code 48 comes back as AlreadyExists, which callers can tell from
// a real failure.
Error MongoLayer::create_collection(const std::string& coll, int64_t capped_size) const {
  if (auto e = refused()) return *e;
  json opts = json::object();
  if (capped_size > 0) {
    opts["capped"] = true;
    opts["size"] = capped_size;
  }
  Bson o = doc_of(opts);
  PooledClient client(*clients_);
  DatabaseHandle db(client.get(), connection_->db_name());
  bson_error_t err;
  Error e;
  if (mongoc_collection_t* c = mongoc_database_create_collection(db.h, coll.c_str(), o.get(), &err))
    mongoc_collection_destroy(c);
  else
    e = Error::from(err);
  note(e);
  return e;
}

// Builds an ascending index on one field and names it as the server would by default: "ts" gives
// the key {"ts": 1} and the name "ts_1".
Error MongoLayer::create_index(const std::string& coll, const std::string& field, bool unique) const {
  json keys = json::object();
  keys[field] = 1;
  json index = {{"key", keys}, {"name", field + "_1"}};
  if (unique) index["unique"] = true;
  FindResult r = command(json{{"createIndexes", coll}, {"indexes", json::array({index})}});
  return r.error;
}

Error MongoLayer::drop(const std::string& coll) const {
  return command(json{{"drop", coll}}).error;
}

// nullopt means failure, while an empty list means a database without collections. error may be
// null when the caller does not need the reason.
std::optional<std::vector<std::string>> MongoLayer::collection_names(Error* error) const {
  if (auto e = refused()) {
    if (error) *error = std::move(*e);
    return std::nullopt;
  }
  PooledClient client(*clients_);
  DatabaseHandle db(client.get(), connection_->db_name());
  bson_error_t err;
  char** names = mongoc_database_get_collection_names_with_opts(db.h, nullptr, &err);
  if (!names) {
    Error e = Error::from(err);
    note(e);
    if (error) *error = std::move(e);
    return std::nullopt;
  }
  note(Error{});
  std::vector<std::string> out;
  for (char** n = names; *n; ++n) out.emplace_back(*n);
  bson_strfreev(names);
  return out;
}

// The server takes the first key as the command's name, so cmd must start with it; ordered_json
// keeps the keys in the order in which they were added.
FindResult MongoLayer::command(const json& cmd) const {
  FindResult r;
  if (auto e = refused()) {
    r.error = std::move(*e);
    return r;
  }
  Bson c = doc_of(cmd);
  PooledClient client(*clients_);
  Reply reply;
  bson_error_t err;
  if (mongoc_client_command_simple(client.get(), connection_->db_name().c_str(), c.get(), nullptr, reply.out(), &err))
    r.doc = bson_json::to_json(reply.get());
  else
    r.error = Error::from(err);
  note(r.error);
  return r;
}

// Finds the file's _id, then copies its content to fd in blocks. The caller keeps fd and closes
// it. After an error, part of the content may already have been written.
Error MongoLayer::download_newest(const std::string& bucket, const std::string& filename, int fd) const {
  if (auto e = refused()) return *e;
  PooledClient client(*clients_);
  DatabaseHandle db(client.get(), connection_->db_name());
  Error e;
  // The newest revision: the latest upload date, as GridFS revision -1 is defined.
  {
    CollectionHandle files(client.get(), connection_->db_name(), bucket + ".files");
    Bson filter = doc_of(json{{"filename", filename}});
    // The descending _id settles the order when two revisions have the same upload date.
    Bson opts = doc_of(json{{"sort", {{"uploadDate", -1}, {"_id", -1}}}, {"limit", 1}});
    CursorHandle cursor(mongoc_collection_find_with_opts(files.h, filter.get(), opts.get(), nullptr));
    const bson_t* d = nullptr;
    bson_value_t id{};
    bool found = false;
    if (mongoc_cursor_next(cursor.h, &d)) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, d, "_id")) {
        // The value points into the cursor's document, so a deep copy is made for the download;
        // found also records that this copy must be freed at the end.
        bson_value_copy(bson_iter_value(&it), &id);
        found = true;
      }
    }
    bson_error_t err;
    if (mongoc_cursor_error(cursor.h, &err)) e = Error::from(err);
    note(e);
    // Set after note, since a missing file says nothing about whether the server can be reached.
    if (!e && !found) e = Error{ErrorKind::NotFound, 0, 0, "no such file"};
    if (!e) {
      Bson bopts = doc_of(json{{"bucketName", bucket}});
      mongoc_gridfs_bucket_t* gb = mongoc_gridfs_bucket_new(db.h, bopts.get(), nullptr, &err);
      mongoc_stream_t* stream = gb ? mongoc_gridfs_bucket_open_download_stream(gb, &id, &err) : nullptr;
      if (!stream) {
        e = Error::from(err);
      } else {
        char buf[65536];
        for (;;) {
          // Returns as soon as at least one byte is there; 0 is the end of the file and a negative
          // value an error.
          ssize_t n = mongoc_stream_read(stream, buf, sizeof buf, 1, 0);
          if (n == 0) break;
          if (n < 0) {
            if (mongoc_gridfs_bucket_stream_error(stream, &err))
              e = Error::from(err);
            else
              e = Error::other("read failed");
            break;
          }
          // write may take less than it is given. If it takes 40000 of 65536 bytes, the next round
          // writes the remaining 25536 from offset 40000. A call interrupted by a signal is
          // repeated.
          for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
            if (w < 0) {
              if (errno == EINTR) continue;
              e = Error::other(fmt::format("write failed: {}", strerror(errno)));
              break;
            }
            off += w;
          }
          // The break after a failed write leaves only the inner loop; this one stops the reading.
          if (e) break;
        }
        // The stream is destroyed before its bucket, and the bucket before the database handle and
        // the client.
        mongoc_stream_destroy(stream);
      }
      if (gb) mongoc_gridfs_bucket_destroy(gb);
    }
    if (found) bson_value_destroy(&id);
  }
  return e;
}

ManyResult MongoLayer::aggregate(const std::string& coll, const json& pipeline) const {
  ManyResult r;
  if (auto e = refused()) {
    r.error = std::move(*e);
    return r;
  }
  if (!pipeline.is_array()) {
    r.error = Error::other("the pipeline is not a list of stages");
    return r;
  }
  // The driver takes a bare array or {"pipeline": [...]}; the latter keeps
  // the stages' order whatever the JSON library does with arrays.
  Bson p = doc_of(json{{"pipeline", pipeline}});
  PooledClient client(*clients_);
  CollectionHandle c(client.get(), connection_->db_name(), coll);
  CursorHandle cursor(mongoc_collection_aggregate(c.h, MONGOC_QUERY_NONE, p.get(), nullptr, nullptr));
  read_all(cursor, r);
  note(r.error);
  return r;
}

// Opens a change stream on one collection, or on the whole database when scope.collection is
// empty. A null pipeline passes every event. The stream that is returned occupies one of the
// pool's slots until it is destroyed, so the pool size must allow for open streams.
WatchResult MongoLayer::watch(const WatchScope& scope, const json& pipeline, const std::string& full_document,
                              const json& resume_token, Clock::duration max_await) const {
  WatchResult r;
  if (auto e = refused()) {
    r.error = std::move(*e);
    return r;
  }
  if (!pipeline.is_null() && !pipeline.is_array()) {
    r.error = Error::other("the pipeline is not a list of stages");
    return r;
  }
  Bson p = doc_of(json{{"pipeline", pipeline.is_null() ? json::array() : pipeline}});
  json opts = json::object();
  if (!full_document.empty()) opts["fullDocument"] = full_document;
  // At least 1, so that a wait of zero or under a millisecond is still sent as a real bound.
  opts["maxAwaitTimeMS"] = std::max<int32_t>(millis(max_await), 1);
  // The stream continues after the event that this token marks; without a token it starts with
  // changes from now on.
  if (!resume_token.is_null()) opts["resumeAfter"] = resume_token;
  Bson o = doc_of(opts);
  // On the heap so that it can move into the ChangeStream; on an error it goes back to the pool
  // when this function returns.
  auto client = std::make_unique<PooledClient>(*clients_);
  mongoc_change_stream_t* s;
  if (scope.collection.empty()) {
    // The handle ends with this block. The stream needs the client but not the handle it was
    // opened from.
    DatabaseHandle db(client->get(), connection_->db_name());
    s = mongoc_database_watch(db.h, p.get(), o.get());
  } else {
    CollectionHandle c(client->get(), connection_->db_name(), scope.collection);
    s = mongoc_collection_watch(c.h, p.get(), o.get());
  }
  // The driver runs the opening aggregate at once and keeps its error.
  bson_error_t err;
  if (!s) {
    r.error = Error::other("the driver made no change stream");
  } else if (mongoc_change_stream_error_document(s, &err, nullptr)) {
    r.error = Error::from(err);
    mongoc_change_stream_destroy(s);
  } else {
    r.stream = std::make_unique<ChangeStream>(std::move(client), s);
  }
  note(r.error);
  return r;
}

// Takes over both the stream and the client it runs on. The destructor's body ends the stream, and
// client_ is released after that, as a member.
ChangeStream::ChangeStream(std::unique_ptr<PooledClient> client, mongoc_change_stream_t* stream)
    : client_(std::move(client)), stream_(stream) {}

ChangeStream::~ChangeStream() {
  // Before the client goes back: destroying the stream kills its cursor on it.
  mongoc_change_stream_destroy(stream_);
}

// Waits for up to the await time given to watch. It returns an event, an error, or a Next left at
// its defaults when nothing has happened, after which the caller can simply call again.
ChangeStream::Next ChangeStream::try_next() {
  Next n;
  const bson_t* doc = nullptr;
  if (mongoc_change_stream_next(stream_, &doc)) {
    json j = bson_json::to_json(doc);
    n.status = Status::Event;
    // Fields depend on the kind of event: a delete has no fullDocument, and dropping a database
    // names no collection. What is absent keeps its default.
    if (auto it = j.find("operationType"); it != j.end() && it->is_string()) n.event.operation_type = *it;
    if (auto ns = j.find("ns"); ns != j.end() && ns->is_object())
      if (auto c = ns->find("coll"); c != ns->end() && c->is_string()) n.event.collection = *c;
    if (auto it = j.find("fullDocument"); it != j.end()) n.event.full_document = std::move(*it);
    if (auto it = j.find("documentKey"); it != j.end()) n.event.document_key = std::move(*it);
    if (auto it = j.find("_id"); it != j.end()) n.event.resume_token = std::move(*it);
    return n;
  }
  bson_error_t err;
  // next returns false both when no event came and when the stream failed; this call separates the
  // two. To go on after an error, open a new stream with watch and the last token.
  if (mongoc_change_stream_error_document(stream_, &err, nullptr)) {
    n.status = Status::Error;
    n.error = Error::from(err);
  }
  return n;
}

// The driver can advance this token without an event, so it may be newer than the one in the last
// event. It is null when there is none yet, which watch takes as no token.
json ChangeStream::resume_token() const {
  const bson_t* t = mongoc_change_stream_get_resume_token(stream_);
  return t ? bson_json::to_json(t) : json();
}

}  // namespace common::mongo
