/*
 * Answers decoded requests for the test server and keeps the state that tests steer or read:
 * injected failures, role, counters and remembered write replies. handle() takes a request through
 * a fixed order of checks, runs the handler found for the command and encodes its reply; a refusal
 * thrown on the way becomes an error document. mu_ guards this core's own maps and is held only
 * briefly, while the stored data has its own mutex and may be shared with other members.
 */
#include "testing/mongo/server_core.h"

#include <fmt/format.h>

#include "testing/mongo/commands.h"
#include "testing/mongo/errors.h"

namespace testkit::mongo {

namespace {

bool handshake_command(std::string_view name) { return name == "hello" || name == "isMaster" || name == "ismaster"; }

bool retryable_write(std::string_view name) {
  return name == "insert" || name == "update" || name == "delete" || name == "findAndModify" ||
         name == "findandmodify";
}

bool retryable_error(int c) {
  return c == code::NotWritablePrimary || c == code::NotPrimaryNoSecondaryOk || c == code::HostUnreachable ||
         c == 7 || c == 89 || c == 91 || c == 189 || c == 262 || c == 9001 || c == 10058 || c == 11600 ||
         c == 11602 || c == 13436;
}

// Works on the encoded bytes because a handler may have filled only raw. Bytes that do not decode,
// or lack ok, count as failure and are not remembered for retries.
bool reply_ok(const Bytes& reply) {
  Document d;
  if (decode_bson(reply.data(), reply.size(), d) != BsonError::None) return false;
  const Value* ok = d.get("ok");
  return ok && ok->truthy();
}

// Any mode string but primary counts, so primaryPreferred allows a secondary too; a missing or
// malformed preference does not.
bool read_preference_allows_secondary(const Value* rp) {
  if (!rp || !rp->is_doc()) return false;
  const Value* mode = rp->doc.get("mode");
  return mode && mode->is_string() && mode->s != "primary";
}

// An OP_QUERY names its database in the collection: admin.$cmd has 10 characters, the suffix 5,
// which leaves admin. A bare .$cmd is refused, as no database name would be left.
std::string db_of(const wire::Request& req, const std::string& name) {
  if (req.op_code == wire::OP_QUERY) {
    const std::string& ns = req.full_collection_name;
    constexpr std::string_view suffix = ".$cmd";
    if (ns.size() <= suffix.size() || ns.compare(ns.size() - suffix.size(), suffix.size(), suffix) != 0)
      fail(352, fmt::format("Unsupported OP_QUERY command: {}. The client driver may require an upgrade.", name));
    return ns.substr(0, ns.size() - suffix.size());
  }
  const Value* db = req.body.get("$db");
  if (!db) fail(40571, "OP_MSG requests require a $db argument");
  if (!db->is_string()) fail(code::TypeMismatch, "$db is not a string");
  return db->s;
}

// Moves raw out of r, so r is spent afterwards. A document without ok gets ok: 1, while one that
// sets its own ok, even 0, keeps it.
Bytes encode_reply(Reply& r) {
  if (!r.raw.empty()) return std::move(r.raw);
  if (!r.doc.get("ok")) r.doc.set("ok", Value::dbl(1));
  return encode_bson(r.doc);
}

}  // namespace

Document error_document(int code, const std::string& message, const Document& extra) {
  Document d;
  d.set("ok", Value::dbl(0));
  d.set("errmsg", Value::string(message));
  d.set("code", Value::int32(code));
  if (auto n = code_name(code); !n.empty()) d.set("codeName", Value::string(std::string(n)));
  for (const auto& f : extra.fields) d.set(f.name, f.value);
  return d;
}

// clock_ is a reference bound through cfg_, which must therefore be declared before it. Each
// member of a set runs this on the same shared store.
ServerCore::ServerCore(CoreConfig cfg)
    : cfg_(std::move(cfg)), clock_(cfg_.clock ? *cfg_.clock : common::default_clock()) {
  data_ = cfg_.data ? cfg_.data : std::make_shared<SharedData>();
  data_->store.set_clock(&clock_);
  for (const auto& n : cfg_.compressors) {
    auto c = wire::compressor_from_name(n);
    if (!c) throw std::invalid_argument(fmt::format("unknown compressor {}", n));
    compressor_bits_ |= wire::compressor_bit(*c);
  }
  secondary_ = cfg_.secondary;
  // A replica set keeps its history from its start, as an oplog would.
  if (!replica_set().empty()) {
    std::lock_guard lk(data_->store.mu);
    data_->store.enable_change_log();
  }
}

void ServerCore::set_me(std::string host_port) {
  std::lock_guard lk(mu_);
  me_ = std::move(host_port);
}

std::string ServerCore::me() const {
  std::lock_guard lk(mu_);
  return me_;
}

void ReplicaSetTopology::set_hosts(std::vector<std::string> hosts) {
  std::lock_guard lk(mu_);
  hosts_ = std::move(hosts);
}

std::vector<std::string> ReplicaSetTopology::hosts() const {
  std::lock_guard lk(mu_);
  return hosts_;
}

// Only a real change counts as an election. From primary 0 and election 1, moving to 1 gives
// election 2, repeating that leaves 2, and going to -1 gives 3.
void ReplicaSetTopology::set_primary(int member) {
  std::lock_guard lk(mu_);
  if (member == primary_) return;
  primary_ = member;
  ++election_;
}

int ReplicaSetTopology::primary() const {
  std::lock_guard lk(mu_);
  return primary_;
}

std::string ReplicaSetTopology::primary_host() const {
  std::lock_guard lk(mu_);
  if (primary_ < 0 || static_cast<size_t>(primary_) >= hosts_.size()) return {};
  return hosts_[static_cast<size_t>(primary_)];
}

int64_t ReplicaSetTopology::election() const {
  std::lock_guard lk(mu_);
  return election_;
}

// The topology's name wins over the configured one. A non-empty result also makes handle() accept
// txnNumber and w above 1, so set_secondary() on a standalone affects those checks.
std::string ServerCore::replica_set() const {
  if (cfg_.topology) return cfg_.topology->name();
  // A secondary only exists in a replica set; without a configured name it reports this one.
  if (cfg_.replica_set.empty() && secondary_) return "rs0";
  return cfg_.replica_set;
}

void ServerCore::fail_command(const std::string& name, int code, int times, const std::string& errmsg) {
  std::lock_guard lk(mu_);
  failures_[name] = Failure{code, times < 0 ? -1 : times,
                            errmsg.empty() ? fmt::format("Failing command {} via the test server", name) : errmsg};
}

void ServerCore::clear_failures() {
  std::lock_guard lk(mu_);
  failures_.clear();
}

// Copies the entry out before it may be erased. With a count of 2, the first call leaves 1 and the
// second removes the entry; -1 is not counted down.
bool ServerCore::take_failure(const std::string& name, Failure& out) {
  std::lock_guard lk(mu_);
  auto it = failures_.find(name);
  if (it == failures_.end()) return false;
  out = it->second;
  if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
  return true;
}

// Notifying under the store's mutex means a waiter that checks its condition under that mutex
// cannot miss the wake-up between the check and the wait.
void ServerCore::wake_waiters() {
  std::lock_guard lk(store().mu);
  store().changed.notify_all();
}

// A failed exchange reloads n. If two threads meet a count of 1, one takes it and the other then
// sees 0 and returns false.
bool ServerCore::take_refused_stream_open() {
  int n = refused_stream_opens_.load();
  while (n > 0)
    if (refused_stream_opens_.compare_exchange_weak(n, n - 1)) return true;
  return false;
}

void ServerCore::connection_closed(int64_t connection_id) {
  std::lock_guard lk(store().mu);
  store().kill_cursors_of_connection(connection_id);
}

ServerStats ServerCore::stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

void ServerCore::count_connection() {
  std::lock_guard lk(mu_);
  ++stats_.connections;
}

void ServerCore::count_tls_connection() {
  std::lock_guard lk(mu_);
  ++stats_.tls_connections;
}

void ServerCore::count_compressed(wire::Compressor c) {
  std::lock_guard lk(mu_);
  ++stats_.compressed_requests[std::string(wire::compressor_name(c))];
}

void ServerCore::count_authentication(const std::string& mechanism, bool ok) {
  std::lock_guard lk(mu_);
  if (ok)
    ++stats_.authentications[mechanism];
  else
    ++stats_.failed_authentications;
}

Bytes ServerCore::handle(Session& s, const wire::Request& req) {
  try {
    if (req.body.empty()) fail(code::FailedToParse, "Command document is empty");
    const std::string name = req.body.first_name();
    {
      // Counted before the checks below, so refused and injected-failure commands show up in
      // stats() as well.
      std::lock_guard lk(mu_);
      ++stats_.commands[name];
    }
    std::string db = db_of(req, name);
    if (req.op_code == wire::OP_QUERY && !handshake_command(name))
      fail(352, fmt::format("Unsupported OP_QUERY command: {}. The client driver may require an upgrade.", name));
    validate_db_name(db);

    Failure injected;
    // Comes before the lookup and the access checks, so a failure can be injected for a command
    // name the server does not know, and without logging in.
    if (take_failure(name, injected)) return encode_bson(error_document(injected.code, injected.errmsg));

    const CommandSpec* spec = find_command(name);
    if (!spec) {
      if (known_unimplemented(name))
        fail(code::CommandNotFound, fmt::format("no such command: '{}' (not implemented by the test server)", name));
      fail(code::CommandNotFound, fmt::format("no such command: '{}'", name));
    }
    if (req.body.get("startTransaction") || req.body.get("autocommit"))
      fail(code::NotImplemented, "transactions are not supported by the test server");

    // With no users defined, no login is asked for. Otherwise a session with no grants counts as
    // not authenticated.
    if (spec->access != Access::Open && !users().empty()) {
      if (s.grants.empty()) fail(code::Unauthorized, fmt::format("command {} requires authentication", name));
      auto granted = [&](auto pred) {
        for (const auto& g : s.grants)
          if (pred(g)) return true;
        return false;
      };
      // Stays true for access kinds other than Read and Write: those need some grant, on whatever
      // database.
      bool ok = true;
      if (spec->access == Access::Read) ok = granted([&](const Grant& g) { return g.may_read(db); });
      if (spec->access == Access::Write) ok = granted([&](const Grant& g) { return g.may_write(db); });
      if (!ok) fail(code::Unauthorized, fmt::format("not authorized on {} to execute command {{ {}: ... }}", db, name));
    }

    bool secondary_ok = req.op_code == wire::OP_QUERY
                            ? ((req.query_flags & wire::kQuerySecondaryOk) != 0 ||
                               read_preference_allows_secondary(req.read_preference ? &*req.read_preference : nullptr))
                            : read_preference_allows_secondary(req.body.get("$readPreference"));
    // Asked anew for each request, so a change of primary takes effect on connections already
    // open.
    if (secondary()) {
      if (spec->secondary == OnSecondary::Never) fail(code::NotWritablePrimary, "not primary");
      if (spec->secondary == OnSecondary::OptIn && !secondary_ok)
        fail(code::NotPrimaryNoSecondaryOk, "not primary and secondaryOk=false");
    }

    // Acknowledgement by other members needs members: a standalone refuses
    // it before writing, as mongod does.
    if (const Value* wc = req.body.get("writeConcern"); wc && wc->is_doc() && replica_set().empty())
      if (const Value* w = wc->doc.get("w"); w && w->is_number() && w->as_number() > 1)
        fail(code::BadValue, "cannot use 'w' > 1 on a standalone mongod");

    // A retryable write: the same session and txnNumber again gets the first reply.
    std::string session_key;
    int64_t txn = 0;
    if (const Value* t = req.body.get("txnNumber")) {
      if (replica_set().empty())
        fail(code::IllegalOperation, "Transaction numbers are only allowed on a replica set member or mongos");
      if (!retryable_write(name))
        fail(50768, fmt::format("It is illegal to provide a txnNumber for command {}", name));
      const Value* lsid = req.body.get("lsid");
      const Value* id = lsid && lsid->is_doc() ? lsid->doc.get("id") : nullptr;
      if (!id || id->type != BsonType::Binary) fail(code::IllegalOperation, "Transaction number requires a session ID");
      if (t->type != BsonType::Int64) fail(code::TypeMismatch, "txnNumber must be a long");
      session_key = id->s;
      txn = t->i;
      std::lock_guard lk(mu_);
      // Only the latest number per session is kept. If 5 is remembered, 5 returns the stored reply
      // without running the handler, 4 is refused, and 6 goes on to run.
      if (auto it = retried_.find(session_key); it != retried_.end()) {
        if (it->second.txn_number == txn) return it->second.reply;
        if (it->second.txn_number > txn)
          fail(225, fmt::format("Retryable write with txnNumber {} is prohibited on the session because a newer "
                                "retryable write with txnNumber {} has already started",
                                txn, it->second.txn_number));
      }
    }

    CommandContext ctx{*this, s, db, req.body, name, secondary_ok};
    // mu_ is not held here, because core methods such as me() and count_authentication() lock it
    // themselves and it is not recursive.
    Reply r = spec->fn(ctx);
    Bytes out = encode_reply(r);
    // A failed reply is not stored, so the same txnNumber can run again after an error; a success
    // replaces the session's earlier entry.
    if (!session_key.empty() && reply_ok(out)) {
      std::lock_guard lk(mu_);
      retried_[session_key] = RetriedWrite{txn, out};
    }
    return out;
  } catch (const CmdError& e) {
    if (cfg_.log && (e.code() == code::CommandNotFound || e.code() == code::NotImplemented ||
                     e.code() == code::UnknownField))
      cfg_.log(fmt::format("refused {}: {}", req.body.first_name(), e.what()));
    Document err = error_document(e.code(), e.what(), e.extra());
    // Drivers of servers from 4.4 on retry a write only when the error carries this label.
    if (req.body.get("txnNumber") && retryable_error(e.code()))
      err.set("errorLabels", Value::array({Value::string("RetryableWriteError")}));
    return encode_bson(err);
  } catch (const std::exception& e) {
    // Other standard exceptions, such as a failed allocation, become a reply with code 1, so the
    // client still gets an answer.
    if (cfg_.log) cfg_.log(fmt::format("internal error on {}: {}", req.body.first_name(), e.what()));
    return encode_bson(error_document(1, fmt::format("internal error in the test server: {}", e.what())));
  }
}

}  // namespace testkit::mongo
