// aggregate, with change streams as a first $changeStream stage, and the
// getMore of a change stream, which waits for events.

#include <fmt/format.h>

#include <cctype>

#include "testing/mongo/commands.h"
#include "testing/mongo/errors.h"
#include "testing/mongo/wire.h"

namespace testkit::mongo {

namespace {

constexpr int kInvalidResumeToken = 260;
constexpr int kChangeStreamFatalError = 280;
constexpr int kChangeStreamHistoryLost = 286;
constexpr int kChangeStreamNotOnReplicaSet = 40573;

// A position in the change log; the invalidate that follows an event has a
// token of its own.
struct Token {
  uint64_t seq = 0;
  bool invalidate = false;
};

// The sequence number is written as 16 fixed-width upper-case hex digits, so tokens sort as
// strings in log order: seq 26 gives "82000000000000001A". The invalidate that follows the same
// event gets the same digits plus "01", which sorts right after it and before seq 27.
Value resume_token(uint64_t seq, bool invalidate = false) {
  Document d;
  d.set("_data", Value::string(fmt::format("82{:016X}{}", seq, invalidate ? "01" : "")));
  return Value::document(std::move(d));
}

// Accepts just the two shapes that resume_token writes, 18 characters or 20 ending in "01", with
// hex digits in either case. Anything else, a value that is not a document included, fails with
// BadValue naming the field.
Token parse_token(const Value& v, std::string_view field) {
  const Value* data = v.is_doc() ? v.doc.get("_data") : nullptr;
  bool ok = data && data->is_string() && data->s.compare(0, 2, "82") == 0 &&
            (data->s.size() == 18 || (data->s.size() == 20 && data->s.compare(18, 2, "01") == 0));
  // Checked before the conversion below, because std::stoull throws its own exceptions on text
  // that is no number and would stop silently at the first bad digit. Sixteen hex digits cannot
  // overflow 64 bits.
  for (size_t k = 2; ok && k < data->s.size(); ++k) ok = std::isxdigit(static_cast<unsigned char>(data->s[k])) != 0;
  if (!ok) fail(code::BadValue, fmt::format("Bad resume token in '{}': {}", field, to_text(v)));
  return Token{std::stoull(data->s.substr(2, 16), nullptr, 16), data->s.size() == 20};
}

// The event ends the stream: its collection was dropped or renamed, or its
// database dropped.
bool invalidates(const ChangeEvent& e, const ChangeStreamCursor& cs) {
  if (e.db != cs.db) return false;
  // Dropping the database ends both kinds of stream on it. A drop or rename of one collection ends
  // only a stream on that collection: a database-wide stream, whose coll is empty, goes on.
  if (e.op == "dropDatabase") return true;
  return !cs.coll.empty() && e.coll == cs.coll && (e.op == "drop" || e.op == "rename");
}

Document invalidate_document(const ChangeEvent& e);

Value timestamp(uint64_t t) {
  Value v;
  v.type = BsonType::Timestamp;
  v.i = static_cast<int64_t>(t);
  return v;
}

Document invalidate_document(const ChangeEvent& e) {
  Document d;
  d.set("_id", resume_token(e.seq, true));
  d.set("operationType", Value::string("invalidate"));
  d.set("clusterTime", timestamp(e.cluster_time));
  d.set("wallTime", Value::date(e.wall_ms));
  return d;
}

Document event_document(Store& st, const ChangeEvent& e, const ChangeStreamCursor& cs) {
  Document d;
  d.set("_id", resume_token(e.seq));
  d.set("operationType", Value::string(e.op));
  d.set("clusterTime", timestamp(e.cluster_time));
  d.set("wallTime", Value::date(e.wall_ms));
  // Inserts and replacements are logged with the stored bytes, updates without them, so an update
  // gets a fullDocument only through the lookup further down.
  if (!e.full.empty()) {
    Document full;
    decode_bson(e.full.data(), e.full.size(), full);
    d.set("fullDocument", Value::document(std::move(full)));
  }
  Document ns;
  ns.set("db", Value::string(e.db));
  if (!e.coll.empty()) ns.set("coll", Value::string(e.coll));
  d.set("ns", Value::document(std::move(ns)));
  if (e.op == "rename") {
    Document to;
    to.set("db", Value::string(e.to_db));
    to.set("coll", Value::string(e.to_coll));
    d.set("to", Value::document(std::move(to)));
  }
  // These events concern a whole collection or database, so there is no document to name in a
  // documentKey.
  if (e.op == "drop" || e.op == "rename" || e.op == "dropDatabase") return d;
  Document key;
  key.set("_id", e.id);
  d.set("documentKey", Value::document(key));
  if (e.op == "update") {
    d.set("updateDescription", Value::document(e.update_description));
    if (cs.lookup) {
      // The document as it is now, not as the update left it; null once it is gone.
      Value now = Value::null();
      if (Collection* coll = st.find(e.db, e.coll)) {
        Matcher m(key);
        auto rids = coll->match(m, 1);
        if (!rids.empty()) now = Value::document(coll->document(rids.front()));
      }
      d.set("fullDocument", std::move(now));
    }
  }
  return d;
}

// Events after the stream's position that pass its stages, up to batch_size
// (-1: any number) within the reply limit. Moves the position past every
// event looked at, kept or not. An event that invalidates the stream is
// followed by its invalidate, which no stage filters, and nothing after it.
std::vector<Document> scan(Store& st, ChangeStreamCursor& cs, int64_t batch_size) {
  const auto& log = st.change_log();
  std::vector<Document> out;
  if (cs.invalidated) return out;
  // Set when a client resumed right after the event that ended its earlier stream. The first scan
  // then returns the invalidate alone, and the stream is over. Zero means none is due, so it is
  // cleared before going on.
  if (cs.pending_invalidate) {
    for (const ChangeEvent& e : log)
      if (e.seq == cs.pending_invalidate) out.push_back(invalidate_document(e));
    cs.pending_invalidate = 0;
    if (!out.empty()) {
      cs.invalidated = true;
      return out;
    }
  }
  if (log.empty() || cs.next_seq > log.back().seq) return out;
  // A position older than the oldest kept event would skip changes without notice, so it is an
  // error instead.
  if (cs.next_seq < log.front().seq)
    fail(kChangeStreamHistoryLost, "Resume of change stream was not possible, as the resume point may no longer be in "
                                   "the oplog.");
  size_t bytes = 0;
  PipelineEnv env{st, cs.db};
  // Relies on the log holding consecutive sequence numbers, so a position turns into an index by
  // subtraction: with the oldest event at 5 and next_seq 8, the loop starts at index 3.
  for (size_t k = static_cast<size_t>(cs.next_seq - log.front().seq); k < log.size(); ++k) {
    const ChangeEvent& e = log[k];
    const bool seen = e.db == cs.db && (cs.coll.empty() || e.coll == cs.coll);
    if (seen) {
      Document ev = event_document(st, e, cs);
      Value id = *ev.get("_id");
      std::vector<Document> one;
      one.push_back(std::move(ev));
      one = cs.stages.run(std::move(one), env);
      if (one.size() > 1) fail(kChangeStreamFatalError, "a change stream stage produced more than one event");
      if (!one.empty()) {
        const Value* kept = one.front().get("_id");
        if (!kept || !identical(*kept, id))
          fail(kChangeStreamFatalError, "Encountered an event whose _id field, which contains the resume token, was "
                                        "modified by the pipeline. Modifying the _id field of an event makes it "
                                        "impossible to resume the stream from that point.");
        size_t size = encode_bson(one.front()).size();
        // Leaves before next_seq moves, so the event that did not fit is built again for the next
        // batch. The first event of a batch goes in whatever its size; otherwise an event over the
        // limit would give empty batches forever.
        if (!out.empty() && bytes + size > static_cast<size_t>(wire::kMaxBsonObjectSize)) break;
        bytes += size;
        out.push_back(std::move(one.front()));
      }
    }
    // Moves on for filtered events and for those of other namespaces too, so they are not examined
    // again and the batch token can point past them.
    cs.next_seq = e.seq + 1;
    // Tested outside the check on seen, because a dropDatabase ends a collection stream even when
    // the event itself is not one the stream reports, and after the stages, because filtering out
    // a drop does not keep the stream open.
    if (invalidates(e, cs)) {
      out.push_back(invalidate_document(e));
      cs.invalidated = true;
      break;
    }
    if (batch_size >= 0 && out.size() >= static_cast<size_t>(batch_size)) break;
  }
  return out;
}

// The token after the batch: the invalidate's once the stream has ended.
Value batch_token(const ChangeStreamCursor& cs) { return resume_token(cs.next_seq - 1, cs.invalidated); }

// Shared by the opening reply and by getMore, with key telling which array the batch goes in. An
// id of 0 tells the client that the cursor is closed and no getMore should follow.
Reply stream_reply(const std::string& ns, const char* key, std::vector<Document> batch, Value pbrt, int64_t id) {
  std::vector<Value> arr;
  for (auto& d : batch) arr.push_back(Value::document(std::move(d)));
  Document cursor;
  cursor.set(key, Value::array(std::move(arr)));
  cursor.set("postBatchResumeToken", std::move(pbrt));
  cursor.set("id", Value::int64(id));
  cursor.set("ns", Value::string(ns));
  Document r;
  r.set("cursor", Value::document(std::move(cursor)));
  return r;
}

int64_t cursor_batch_size(const CommandContext& c) {
  const Document* cursor = doc_arg(c, "cursor");
  if (!cursor) {
    if (c.cmd.get("explain")) fail(code::NotImplemented, "explain is not supported by the test server");
    fail(code::FailedToParse, "The 'cursor' option is required, except for aggregate with the explain argument");
  }
  int64_t batch = kDefaultFirstBatch;
  for (const auto& f : cursor->fields) {
    if (f.name != "batchSize") fail(code::UnknownField, fmt::format("BSON field 'cursor.{}' is an unknown field.", f.name));
    if (!f.value.is_integral_number())
      fail(code::TypeMismatch, "BSON field 'cursor.batchSize' is the wrong type, expected a number");
    batch = static_cast<int64_t>(f.value.as_number());
    if (batch < 0) fail(51024, fmt::format("BSON field 'batchSize' value must be >= 0, actual value '{}'", batch));
  }
  return batch;
}

// The caller holds the store's lock, so nothing can be logged between choosing the start position
// and registering the cursor. A null coll_arg opens a stream on the whole database. The cursor is
// registered last, so a bad option, stage or token on the way leaves no cursor behind.
Reply open_change_stream(CommandContext& c, const Value* coll_arg, const Document& spec,
                         const std::vector<Value>& rest, int64_t batch) {
  auto cs = std::make_unique<ChangeStreamCursor>();
  cs->db = c.db;
  if (coll_arg) cs->coll = coll_arg->s;
  const Value* resume_after = nullptr;
  const Value* start_after = nullptr;
  for (const auto& f : spec.fields) {
    const Value& v = f.value;
    if (f.name == "fullDocument") {
      if (!v.is_string()) fail(code::TypeMismatch, "BSON field '$changeStream.fullDocument' is the wrong type, expected type 'string'");
      if (v.s == "updateLookup")
        cs->lookup = true;
      else if (v.s == "whenAvailable" || v.s == "required")
        fail(code::NotImplemented, fmt::format("fullDocument '{}' (post-images) is not supported by the test server", v.s));
      else if (v.s != "default")
        fail(code::BadValue, fmt::format("Enumeration value '{}' for field '$changeStream.fullDocument' is not a valid value.", v.s));
    } else if (f.name == "fullDocumentBeforeChange") {
      if (!v.is_string() || v.s != "off")
        fail(code::NotImplemented, "fullDocumentBeforeChange (pre-images) is not supported by the test server");
    } else if (f.name == "resumeAfter") {
      resume_after = &v;
    } else if (f.name == "startAfter") {
      start_after = &v;
    } else if (f.name == "showExpandedEvents") {
      if (v.truthy()) fail(code::NotImplemented, "showExpandedEvents is not supported by the test server");
    } else if (f.name == "startAtOperationTime" || f.name == "allChangesForCluster") {
      fail(code::NotImplemented, fmt::format("$changeStream option '{}' is not supported by the test server", f.name));
    } else {
      fail(code::UnknownField, fmt::format("BSON field '$changeStream.{}' is an unknown field.", f.name));
    }
  }
  if (resume_after && start_after)
    fail(50865, "Do not specify both 'resumeAfter' and 'startAfter' in a $changeStream stage");
  cs->stages = Pipeline(rest, PipelineKind::ChangeStream);
  cs->connection_id = c.session.connection_id;
  Store& st = c.core.store();
  // A server that became a secondary after its start records from now on.
  st.enable_change_log();
  if (resume_after || start_after) {
    Token t = parse_token(resume_after ? *resume_after : *start_after, resume_after ? "resumeAfter" : "startAfter");
    // Only startAfter may go past an invalidate, which is how a client opens a new stream after a
    // drop.
    if (t.invalidate && resume_after)
      fail(kInvalidResumeToken, "Attempting to resume a change stream using 'resumeAfter' is not allowed from an "
                                "invalidate notification.");
    if (t.seq > st.last_seq()) fail(code::BadValue, "The resume token names a point after the newest change");
    cs->next_seq = t.seq + 1;
    const auto& log = st.change_log();
    // With the oldest kept event at 5, a token for 4 still works, since the next event needed is
    // 5; a token for 3 does not, since event 4 is gone.
    if (!log.empty() && cs->next_seq < log.front().seq)
      fail(kChangeStreamHistoryLost, "Resume of change stream was not possible, as the resume point may no longer be "
                                     "in the oplog.");
    // Resumed right after the event that ended an earlier stream like this one.
    if (!t.invalidate && !log.empty() && t.seq >= log.front().seq && invalidates(log[t.seq - log.front().seq], *cs))
      cs->pending_invalidate = t.seq;
  } else {
    cs->next_seq = st.last_seq() + 1;
  }
  std::vector<Document> first = scan(st, *cs, batch);
  // Taken before cs is moved into the store. The token names the last position looked at, next_seq
  // - 1: a new stream opened after change 41 has next_seq 42 and gets the token of 41, so a client
  // can resume even before a first event.
  Value pbrt = batch_token(*cs);
  std::string ns = coll_arg ? c.db + "." + coll_arg->s : c.db + ".$cmd.aggregate";
  int64_t id = cs->invalidated ? 0 : st.add_stream_cursor(ns, std::move(cs));
  return stream_reply(ns, "firstBatch", std::move(first), std::move(pbrt), id);
}

}  // namespace

// A $changeStream first stage opens a cursor over the change log. Any other pipeline runs to its
// end here, over the whole collection, and getMore only hands out what is left of the result.
Reply cmd_aggregate(CommandContext& c) {
  check_fields(c, {"pipeline", "cursor", "allowDiskUse", "hint", "bypassDocumentValidation"},
               {"explain", "collation", "let", "exchange", "isMapReduceCommand"});
  const Value& target = c.cmd.fields.front().value;
  const Value* coll_arg = nullptr;
  if (target.is_string()) {
    validate_collection_name(c.db, target.s);
    coll_arg = &target;
  } else if (!(target.is_number() && target.as_number() == 1)) {
    fail(code::FailedToParse, "Invalid command format: the 'aggregate' field must specify a collection name or 1");
  }
  const Value* pv = c.cmd.get("pipeline");
  if (!pv) fail(code::MissingField, "BSON field 'aggregate.pipeline' is missing but a required field");
  if (!pv->is_array()) fail(code::TypeMismatch, "BSON field 'aggregate.pipeline' is the wrong type, expected type 'array'");
  int64_t batch = cursor_batch_size(c);
  const std::vector<Value>& stages = pv->arr;

  if (!stages.empty() && stages.front().is_doc() && !stages.front().doc.empty() &&
      stages.front().doc.first_name() == "$changeStream") {
    const Value& spec = stages.front().doc.fields.front().value;
    if (stages.front().doc.size() != 1)
      fail(40323, "A pipeline stage specification object must contain exactly one field.");
    if (!spec.is_doc()) fail(50808, "$changeStream stage expects a document as argument");
    if (c.core.replica_set().empty())
      fail(kChangeStreamNotOnReplicaSet, "The $changeStream stage is only supported on replica sets");
    std::vector<Value> rest(stages.begin() + 1, stages.end());
    if (c.core.take_refused_stream_open()) {
      c.session.drop_connection = true;
      fail(code::HostUnreachable, "change stream refused by fault injection");
    }
    std::lock_guard lk(c.core.store().mu);
    return open_change_stream(c, coll_arg, spec.doc, rest, batch);
  }
  if (!coll_arg)
    fail(code::InvalidNamespace, "{aggregate: 1} is only valid with a first $changeStream stage in the test server");
  Pipeline pipeline(stages, PipelineKind::Collection);
  std::lock_guard lk(c.core.store().mu);
  Store& st = c.core.store();
  std::vector<Document> docs;
  if (const Collection* coll = st.find(c.db, coll_arg->s))
    for (const auto& [rid, sd] : coll->docs()) docs.push_back(sd.decode());
  docs = pipeline.run(std::move(docs), PipelineEnv{st, c.db});
  std::deque<Bytes> out;
  for (const auto& d : docs) {
    Bytes b = encode_bson(d);
    if (b.size() > static_cast<size_t>(wire::kMaxBsonObjectSize))
      fail(code::BSONObjectTooLarge, fmt::format("aggregation result document too large: {} bytes", b.size()));
    out.push_back(std::move(b));
  }
  return cursor_reply(st, c.db + "." + coll_arg->s, std::move(out), batch, false);
}

// Called with the store's lock held through lk, which the wait releases. Each round scans, answers
// if there is something to say, and otherwise sleeps until the log grows or time runs out.
Reply change_stream_get_more(CommandContext& c, std::unique_lock<std::mutex>& lk, int64_t id, int64_t batch) {
  Store& st = c.core.store();
  // Without maxTimeMS a real server waits a second for events.
  int64_t wait_ms = int_arg(c, "maxTimeMS", 1000, 0);
  // An explicit 0 counts as not given, so the client does not get an empty reply at once and poll
  // in a tight loop.
  if (wait_ms == 0) wait_ms = 1000;
  common::Clock& clock = c.core.clock();
  auto deadline = clock.now() + std::chrono::milliseconds(wait_ms);
  const std::atomic<bool>* closing = c.session.closing;
  for (;;) {
    // Looked up again in each round, because the cursor may be killed while the wait has the lock
    // released.
    Cursor* cur = st.cursor(id);
    if (!cur || !cur->stream) fail(code::CursorNotFound, fmt::format("cursor id {} not found", id));
    std::vector<Document> batch_docs;
    try {
      batch_docs = scan(st, *cur->stream, batch);
    } catch (const CmdError&) {
      st.kill_cursor(id);
      throw;
    }
    if (cur->stream->invalidated) {
      // Built before the cursor is killed, since the reply is made from the cursor's own name and
      // position.
      Reply r = stream_reply(cur->ns, "nextBatch", std::move(batch_docs), batch_token(*cur->stream), 0);
      st.kill_cursor(id);
      return r;
    }
    // An empty batch at the deadline still carries a token that has moved past filtered events, so
    // a client that resumes later need not go through them again.
    if (!batch_docs.empty() || clock.now() >= deadline)
      return stream_reply(cur->ns, "nextBatch", std::move(batch_docs), batch_token(*cur->stream), id);
    // Read under the same lock as the scan, so a change logged in between cannot be missed. After
    // a wake-up for an event the stages drop, the loop scans again and sleeps on with the same
    // deadline.
    uint64_t seen = st.last_seq();
    clock.wait_until(st.changed, lk, deadline, [&] {
      return st.last_seq() != seen || !st.cursor(id) || (closing && closing->load());
    });
    if (closing && closing->load()) fail(11600, "interrupted: the connection is closing");
  }
}

}  // namespace testkit::mongo
