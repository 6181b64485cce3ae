// Change streams through the real driver: database and collection streams,
// event shapes, filters, resume tokens, waits, dropped connections, drops and
// renames. Streams need a replica set, as on a real server: the fixtures run
// a one-member set.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "common/clock.h"
#include "testing/mongo/test_server.h"
#include "testing/mongo/test_support.h"

namespace testkit::mongo {
namespace {

using namespace testkit::mongo::testing;
using namespace std::chrono_literals;

struct StreamDelete {
  void operator()(mongoc_change_stream_t* s) const { mongoc_change_stream_destroy(s); }
};
using StreamPtr = std::unique_ptr<mongoc_change_stream_t, StreamDelete>;

struct DatabaseDelete {
  void operator()(mongoc_database_t* d) const { mongoc_database_destroy(d); }
};
using DatabasePtr = std::unique_ptr<mongoc_database_t, DatabaseDelete>;

// The value at a dotted path of an event, as relaxed JSON; "" when absent.
std::string field(const BsonPtr& doc, const char* path) {
  bson_iter_t it, found;
  if (!bson_iter_init(&it, doc.get()) || !bson_iter_find_descendant(&it, path, &found)) return "";
  // relaxed() is given a document, not a single value, so the value is put in one under the key
  // "v" and the wrapper is cut off again below.
  bson_t wrap = BSON_INITIALIZER;
  bson_append_value(&wrap, "v", 1, bson_iter_value(&found));
  std::string j = relaxed(&wrap);
  bson_destroy(&wrap);
  // The first colon is the wrapper's own, whatever the value contains. For { "v" : "update" }, 18
  // characters with the colon at 6, the text starts at 8 and runs for 18 - 6 - 4 = 8 characters:
  // "update" with its quotes. Strings therefore compare with their quotes in the tests.
  size_t colon = j.find(':');
  return j.substr(colon + 2, j.size() - colon - 4);
}

// Options for a server that change streams work on. The clock is passed on as a plain pointer, so
// it has to outlive the server.
ServerOptions one_member_set(common::Clock* clock = nullptr) {
  ServerOptions o;
  o.replica_set = "rs0";
  o.clock = clock;
  return o;
}

// The next event, waiting at most `limit` (real time); null on time-out or error.
BsonPtr next_event(mongoc_change_stream_t* s, std::chrono::milliseconds limit = 5s) {
  // mongoc_change_stream_next returns false for an empty batch as well as for an error, so the
  // loop asks for the error document and tries again when there is none. The deadline is looked at
  // only between calls, so the wait can run over by the length of one call.
  auto end = std::chrono::steady_clock::now() + limit;
  const bson_t* doc;
  while (std::chrono::steady_clock::now() < end) {
    // The driver owns doc and may replace it on the next call, so the caller gets a copy.
    if (mongoc_change_stream_next(s, &doc)) return BsonPtr(bson_copy(doc));
    if (mongoc_change_stream_error_document(s, nullptr, nullptr)) break;
  }
  return BsonPtr();
}

// Streams are read through client_ and the write helpers go through writer_, so those writes do
// not share the connection a stream is reading on. Each test has its own server, so its event
// history starts empty.
class MongoChangeStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    client_ = client(server_.uri());
    writer_ = client(server_.uri());
  }

  // The stream outlives the database handle and the BSON arguments made here, but goes on using
  // client_, so it has to be destroyed before that.
  StreamPtr watch_db(const std::string& pipeline, const std::string& opts) {
    DatabasePtr db(mongoc_client_get_database(client_.get(), "halvo"));
    BsonPtr p = json(pipeline), o = json(opts);
    return StreamPtr(mongoc_database_watch(db.get(), p.get(), o.get()));
  }

  StreamPtr watch_coll(const char* coll, const std::string& pipeline, const std::string& opts) {
    auto c = collection(client_.get(), "halvo", coll);
    BsonPtr p = json(pipeline), o = json(opts);
    return StreamPtr(mongoc_collection_watch(c.get(), p.get(), o.get()));
  }

  // Checks that the command succeeded, not that it matched: a filter that finds no document passes
  // too, and changes nothing.
  void update(const char* coll, const std::string& filter, const std::string& u) {
    auto c = collection(writer_.get(), "halvo", coll);
    BsonPtr f = json(filter), up = json(u);
    bson_error_t err;
    ASSERT_TRUE(mongoc_collection_update_one(c.get(), f.get(), up.get(), nullptr, nullptr, &err)) << err.message;
  }

  void replace(const char* coll, const std::string& filter, const std::string& doc) {
    auto c = collection(writer_.get(), "halvo", coll);
    BsonPtr f = json(filter), d = json(doc);
    bson_error_t err;
    ASSERT_TRUE(mongoc_collection_replace_one(c.get(), f.get(), d.get(), nullptr, nullptr, &err)) << err.message;
  }

  void remove(const char* coll, const std::string& filter) {
    auto c = collection(writer_.get(), "halvo", coll);
    BsonPtr f = json(filter);
    bson_error_t err;
    ASSERT_TRUE(mongoc_collection_delete_one(c.get(), f.get(), nullptr, nullptr, &err)) << err.message;
  }

  void insert(const char* coll, const std::vector<std::string>& docs) {
    insert_all(collection(writer_.get(), "halvo", coll).get(), docs);
  }

 public:
  // Public and static so that the tests without the fixture can use it. The form is "domain:code
  // message", which lets a test look for ":260 " and match the whole code rather than part of a
  // number.
  static std::string error_of(mongoc_change_stream_t* s) {
    bson_error_t err;
    const bson_t* doc;
    if (!mongoc_change_stream_error_document(s, &err, &doc)) return "";
    return std::to_string(err.domain) + ":" + std::to_string(err.code) + " " + err.message;
  }

  // Declared first and so destroyed last, after both clients. Streams are locals of the test
  // bodies and are gone before any of these.
  TestServer server_{one_member_set()};
  ClientPtr client_, writer_;
};

const char* kCfgFilter = R"([{"#match": {"#and": [{"operationType": {"#in": ["replace", "update"]}},
    {"#or": [{"ns.coll": "OLT-CFG"}, {"ns.coll": "ONU-CFG"}]}]}}])";

// Does all six writes before reading, then expects the three that pass the filter and change
// something. Reading late is what makes the looked-up document of the first event differ from the
// change it reports.
TEST_F(MongoChangeStream, DatabaseWatchReportsDottedAndWholeSubdocumentUpdates) {
  insert("ONU-CFG", {R"({"_id": "ALPH0001", "ONU": {"Realtime Stats": false, "Name": "a"}})"});
  insert("OLT-CFG", {R"({"_id": "aa:bb:cc:00:00:01", "OLT": {"Name": "o"}})"});
  StreamPtr s = watch_db(kCfgFilter, R"({"fullDocument": "updateLookup", "maxAwaitTimeMS": 50})");
  ASSERT_EQ(error_of(s.get()), "");

  insert("ONU-CFG", {R"({"_id": "ALPH0002"})"});                       // an insert: filtered out
  update("OTHER", R"({"_id": 1})", R"({"#set": {"x": 1}})");          // another collection: filtered out
  update("ONU-CFG", R"({"_id": "ALPH0001"})", R"({"#set": {"ONU.Realtime Stats": true}})");
  update("ONU-CFG", R"({"_id": "ALPH0001"})", R"({"#set": {"ONU.Realtime Stats": true}})");  // no change, no event
  // Sets the whole ONU subdocument, so the event names "ONU" with its full new value rather than
  // the dotted paths that changed.
  update("ONU-CFG", R"({"_id": "ALPH0001"})", R"({"#set": {"ONU": {"Realtime Stats": false, "Name": "b"}}})");
  replace("OLT-CFG", R"({"_id": "aa:bb:cc:00:00:01"})", R"({"OLT": {"Name": "p"}})");

  BsonPtr e1 = next_event(s.get());
  ASSERT_TRUE(e1.get()) << error_of(s.get());
  EXPECT_EQ(field(e1, "operationType"), R"("update")");
  EXPECT_EQ(field(e1, "ns"), R"({ "db" : "halvo", "coll" : "ONU-CFG" })");
  EXPECT_EQ(field(e1, "documentKey"), R"({ "_id" : "ALPH0001" })");
  EXPECT_EQ(field(e1, "updateDescription"),
            R"({ "updatedFields" : { "ONU.Realtime Stats" : true }, "removedFields" : [  ], "truncatedArrays" : [  ] })");
  // Looked up when the event is read: the later update shows already.
  EXPECT_EQ(field(e1, "fullDocument"), R"({ "_id" : "ALPH0001", "ONU" : { "Realtime Stats" : false, "Name" : "b" } })");
  EXPECT_NE(field(e1, "clusterTime").find("$timestamp"), std::string::npos);
  EXPECT_NE(field(e1, "_id._data"), "");

  BsonPtr e2 = next_event(s.get());
  ASSERT_TRUE(e2.get()) << error_of(s.get());
  EXPECT_EQ(field(e2, "updateDescription.updatedFields"), R"({ "ONU" : { "Realtime Stats" : false, "Name" : "b" } })");
  EXPECT_NE(field(e1, "_id._data"), field(e2, "_id._data"));

  BsonPtr e3 = next_event(s.get());
  ASSERT_TRUE(e3.get()) << error_of(s.get());
  EXPECT_EQ(field(e3, "operationType"), R"("replace")");
  EXPECT_EQ(field(e3, "fullDocument"), R"({ "_id" : "aa:bb:cc:00:00:01", "OLT" : { "Name" : "p" } })");
  EXPECT_EQ(field(e3, "updateDescription"), "");

  // No fourth event, and no error either: null from next_event alone could mean both.
  EXPECT_FALSE(next_event(s.get(), 200ms).get());
  EXPECT_EQ(error_of(s.get()), "");
}

// Runs one document through insert, update, replace and delete. The insert into ELSEWHERE lies
// between the first two, so the second event being an update shows that the collection stream
// leaves it out.
TEST_F(MongoChangeStream, CollectionWatchShowsEveryKindOfWrite) {
  StreamPtr s = watch_coll("AUTH-STATS-REQ", "[]", R"({"maxAwaitTimeMS": 50})");
  insert("AUTH-STATS-REQ", {R"({"_id": 1, "a": {"b": 1}, "list": [1]})"});
  insert("ELSEWHERE", {R"({"_id": 1})"});
  // One update, one event: list was [1], so the pushed 5 lands at index 1 and is reported as
  // "list.1", while the removed path goes to removedFields.
  update("AUTH-STATS-REQ", R"({"_id": 1})", R"({"#unset": {"a.b": ""}, "#set": {"n.m": 2}, "#push": {"list": 5}})");
  replace("AUTH-STATS-REQ", R"({"_id": 1})", R"({"r": true})");
  remove("AUTH-STATS-REQ", R"({"_id": 1})");

  BsonPtr ins = next_event(s.get());
  ASSERT_TRUE(ins.get()) << error_of(s.get());
  EXPECT_EQ(field(ins, "operationType"), R"("insert")");
  EXPECT_EQ(field(ins, "fullDocument"), R"({ "_id" : 1, "a" : { "b" : 1 }, "list" : [ 1 ] })");
  BsonPtr upd = next_event(s.get());
  ASSERT_TRUE(upd.get());
  // A new path is reported at the level the update created; no lookup was asked for.
  EXPECT_EQ(field(upd, "updateDescription"),
            R"({ "updatedFields" : { "list.1" : 5, "n" : { "m" : 2 } }, "removedFields" : [ "a.b" ], )"
            R"("truncatedArrays" : [  ] })");
  EXPECT_EQ(field(upd, "fullDocument"), "");
  BsonPtr rep = next_event(s.get());
  ASSERT_TRUE(rep.get());
  EXPECT_EQ(field(rep, "fullDocument"), R"({ "_id" : 1, "r" : true })");
  BsonPtr del = next_event(s.get());
  ASSERT_TRUE(del.get());
  EXPECT_EQ(field(del, "operationType"), R"("delete")");
  EXPECT_EQ(field(del, "documentKey"), R"({ "_id" : 1 })");
  EXPECT_EQ(field(del, "fullDocument"), "");
}

// Takes one token right after the first event and one after an empty batch, then inserts _id 3
// with no stream open. The first token must deliver 2 and 3, the second only 3.
TEST_F(MongoChangeStream, ResumingWithATokenDeliversTheEventsAfterIt) {
  const char* opts = R"({"fullDocument": "updateLookup", "maxAwaitTimeMS": 50})";
  StreamPtr s = watch_coll("c", "[]", opts);
  insert("c", {R"({"_id": 1})", R"({"_id": 2})"});
  BsonPtr first = next_event(s.get());
  ASSERT_TRUE(first.get());
  const bson_t* token = mongoc_change_stream_get_resume_token(s.get());
  ASSERT_NE(token, nullptr);
  // Kept as text because the driver's token changes with the next event, and because it goes
  // straight into the options below.
  std::string after_first = relaxed(token);
  ASSERT_TRUE(next_event(s.get()).get());
  // An empty batch leaves the stream's token at the newest point it scanned.
  EXPECT_FALSE(next_event(s.get(), 150ms).get());
  std::string high_water = relaxed(mongoc_change_stream_get_resume_token(s.get()));
  s.reset();
  insert("c", {R"({"_id": 3})"});

  for (const char* key : {"resumeAfter", "startAfter"}) {
    StreamPtr r = watch_coll("c", "[]", std::string(R"({"maxAwaitTimeMS": 50, ")") + key + "\": " + after_first + "}");
    ASSERT_EQ(error_of(r.get()), "") << key;
    BsonPtr e = next_event(r.get());
    ASSERT_TRUE(e.get()) << key << " " << error_of(r.get());
    EXPECT_EQ(field(e, "documentKey._id"), "2") << key;
    e = next_event(r.get());
    ASSERT_TRUE(e.get()) << key;
    EXPECT_EQ(field(e, "documentKey._id"), "3") << key;
  }
  StreamPtr r = watch_coll("c", "[]", std::string(R"({"maxAwaitTimeMS": 50, "resumeAfter": )") + high_water + "}");
  BsonPtr e = next_event(r.get());
  ASSERT_TRUE(e.get()) << error_of(r.get());
  EXPECT_EQ(field(e, "documentKey._id"), "3");

  StreamPtr bad = watch_coll("c", "[]", R"({"resumeAfter": {"_data": "not a token"}})");
  const bson_t* doc;
  EXPECT_FALSE(mongoc_change_stream_next(bad.get(), &doc));
  EXPECT_NE(error_of(bad.get()).find("Bad resume token"), std::string::npos) << error_of(bad.get());
}

TEST_F(MongoChangeStream, DroppedConnectionSurfacesAsAnErrorAndANewWatchWorks) {
  StreamPtr s = watch_db(kCfgFilter, R"({"fullDocument": "updateLookup", "maxAwaitTimeMS": 50})");
  insert("ONU-CFG", {R"({"_id": "A"})"});
  update("ONU-CFG", R"({"_id": "A"})", R"({"#set": {"x": 1}})");
  // The insert of A is filtered out, so the first event is the update; it shows that the stream
  // worked before its connections are dropped.
  ASSERT_TRUE(next_event(s.get()).get());
  // The driver resumes once, and retries that aggregate once as a retryable read.
  server_.drop_change_streams(2);
  EXPECT_FALSE(next_event(s.get(), 3s).get());
  std::string err = error_of(s.get());
  EXPECT_NE(err, "");
  s.reset();

  // Opened without a token, so it starts from now: the first event is x 2 and not the earlier x 1.
  StreamPtr again = watch_db(kCfgFilter, R"({"fullDocument": "updateLookup", "maxAwaitTimeMS": 50})");
  ASSERT_EQ(error_of(again.get()), "");
  update("ONU-CFG", R"({"_id": "A"})", R"({"#set": {"x": 2}})");
  BsonPtr e = next_event(again.get());
  ASSERT_TRUE(e.get()) << error_of(again.get());
  EXPECT_EQ(field(e, "updateDescription.updatedFields"), R"({ "x" : 2 })");
}

// Each case in the table is refused by the server; the stream object still exists and hands the
// error out on the first next. The second half covers what a projection may do to an event.
TEST_F(MongoChangeStream, PipelineRulesAreEnforced) {
  struct Case {
    const char* pipeline;
    const char* opts;
    const char* want;  // in the error text
  } cases[] = {
      {R"([{"#group": {"_id": null}}])", "{}", "not permitted in a $changeStream pipeline"},
      {"[]", R"({"fullDocument": "whenAvailable"})", "not supported by the test server"},
      {"[]", R"({"fullDocument": "sometimes"})", "not a valid value"},
  };
  for (const auto& c : cases) {
    StreamPtr s = watch_coll("c", c.pipeline, c.opts);
    const bson_t* doc;
    EXPECT_FALSE(mongoc_change_stream_next(s.get(), &doc));
    EXPECT_NE(error_of(s.get()).find(c.want), std::string::npos) << c.pipeline << " " << error_of(s.get());
  }
  // Stages may reshape an event but must keep its resume token.
  StreamPtr shaped = watch_coll("c", R"([{"#project": {"operationType": 1}}])", R"({"maxAwaitTimeMS": 50})");
  insert("c", {R"({"_id": 1})"});
  BsonPtr e = next_event(shaped.get());
  ASSERT_TRUE(e.get());
  EXPECT_EQ(field(e, "ns"), "");
  EXPECT_EQ(field(e, "operationType"), R"("insert")");
  // Removing _id takes the token away, and the first event then fails the stream with 280 instead
  // of being delivered. This stream opens after _id 1 was inserted, so the event is that of _id 2.
  StreamPtr broken = watch_coll("c", R"([{"#project": {"_id": 0}}])", R"({"maxAwaitTimeMS": 50})");
  insert("c", {R"({"_id": 2})"});
  EXPECT_FALSE(next_event(broken.get()).get());
  EXPECT_NE(error_of(broken.get()).find(":280 "), std::string::npos) << error_of(broken.get());
}

// Four writers each insert _id 0 to 39 into a collection of their own while the stream is read.
// Order is checked within a collection only, since the writers may interleave in any way.
TEST_F(MongoChangeStream, ConcurrentWritersAreEachSeenOnceInTheirOrder) {
  StreamPtr s = watch_db("[]", R"({"maxAwaitTimeMS": 20})");
  constexpr int kWriters = 4, kEach = 40;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the thread runs. Each thread makes
    // its own client, since a client may be used by only one thread at a time.
    writers.emplace_back([this, w] {
      ClientPtr c = client(server_.uri());
      const std::string name = "w" + std::to_string(w);
      auto coll = collection(c.get(), "halvo", name.c_str());
      for (int k = 0; k < kEach; ++k) {
        BsonPtr d = json("{\"_id\": " + std::to_string(k) + "}");
        bson_error_t err;
        if (!mongoc_collection_insert_one(coll.get(), d.get(), nullptr, nullptr, &err)) ADD_FAILURE() << err.message;
      }
    });
  }
  std::map<std::string, int> next;
  int seen = 0;
  while (seen < kWriters * kEach) {
    BsonPtr e = next_event(s.get());
    // Breaks rather than asserts: returning here would destroy threads not yet joined, which ends
    // the program. The count below reports the shortfall.
    if (!e.get()) break;
    std::string coll = field(e, "ns.coll");
    // A new collection starts at 0 through the map's operator[]; a lost, repeated or swapped event
    // breaks the sequence.
    EXPECT_EQ(field(e, "documentKey._id"), std::to_string(next[coll]++)) << coll;
    ++seen;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(seen, kWriters * kEach) << error_of(s.get());
  // A 161st event would be a duplicate.
  EXPECT_FALSE(next_event(s.get(), 100ms).get());
}

// Runs a command with the writer's client; "" or the error.
std::string run_command(mongoc_client_t* c, const char* db, const std::string& cmd) {
  bson_t reply;
  bson_error_t err;
  bool ok = command(c, db, cmd, &reply, &err);
  bson_destroy(&reply);
  return ok ? "" : std::to_string(err.code) + " " + err.message;
}

// The operation types a stream delivers until it has none for `quiet`.
std::vector<std::string> drain(mongoc_change_stream_t* s, std::chrono::milliseconds quiet = 300ms) {
  // The quiet time starts anew after each event. An error ends the list the same way as silence
  // does, so only error_of can tell them apart. The names keep their JSON quotes.
  std::vector<std::string> out;
  for (;;) {
    BsonPtr e = next_event(s, quiet);
    if (!e.get()) return out;
    out.push_back(field(e, "operationType"));
  }
}

// Three streams watch the same four steps: insert into a, rename a to b, insert into b, drop b.
// on_a ends at the rename, on_b at the drop, and on_db goes on through all of it.
TEST_F(MongoChangeStream, RenameAndDropInvalidateTheStreamsOfTheirCollection) {
  const char* opts = R"({"maxAwaitTimeMS": 50})";
  StreamPtr on_a = watch_coll("a", "[]", opts);
  StreamPtr on_b = watch_coll("b", "[]", opts);
  StreamPtr on_db = watch_db("[]", opts);
  insert("a", {R"({"_id": 1})"});
  ASSERT_EQ(run_command(writer_.get(), "admin", R"({"renameCollection": "halvo.a", "to": "halvo.b"})"), "");
  insert("b", {R"({"_id": 2})"});
  ASSERT_EQ(run_command(writer_.get(), "halvo", R"({"drop": "b"})"), "");

  BsonPtr e = next_event(on_a.get());
  ASSERT_TRUE(e.get()) << error_of(on_a.get());
  EXPECT_EQ(field(e, "operationType"), R"("insert")");
  BsonPtr rename = next_event(on_a.get());
  ASSERT_TRUE(rename.get()) << error_of(on_a.get());
  EXPECT_EQ(field(rename, "operationType"), R"("rename")");
  EXPECT_EQ(field(rename, "ns"), R"({ "db" : "halvo", "coll" : "a" })");
  EXPECT_EQ(field(rename, "to"), R"({ "db" : "halvo", "coll" : "b" })");
  EXPECT_EQ(field(rename, "documentKey"), "");
  BsonPtr invalidate = next_event(on_a.get());
  ASSERT_TRUE(invalidate.get()) << error_of(on_a.get());
  EXPECT_EQ(field(invalidate, "operationType"), R"("invalidate")");
  // The server closed the stream with the invalidate: the driver's attempt to
  // go on resumes from it, which a server refuses (260), as after a real drop.
  EXPECT_FALSE(next_event(on_a.get(), 200ms).get());
  EXPECT_NE(error_of(on_a.get()).find(":260 "), std::string::npos) << error_of(on_a.get());

  // The renamed collection's stream sees what is written under the new name, then its drop.
  EXPECT_EQ(drain(on_b.get()), (std::vector<std::string>{R"("insert")", R"("drop")", R"("invalidate")"}))
      << error_of(on_b.get());
  EXPECT_NE(error_of(on_b.get()).find(":260 "), std::string::npos) << error_of(on_b.get());
  // A database stream reports both and goes on.
  EXPECT_EQ(drain(on_db.get()),
            (std::vector<std::string>{R"("insert")", R"("rename")", R"("insert")", R"("drop")"}));
  insert("c", {R"({"_id": 3})"});
  EXPECT_EQ(drain(on_db.get()), std::vector<std::string>{R"("insert")"}) << error_of(on_db.get());

  // Resuming: after the rename gives the invalidate again; after the
  // invalidate only a new stream may start, and it sees later writes.
  const std::string rename_token = field(rename, "_id");
  const std::string invalidate_token = field(invalidate, "_id");
  StreamPtr again = watch_coll("a", "[]", std::string(R"({"maxAwaitTimeMS": 50, "resumeAfter": )") + rename_token + "}");
  EXPECT_EQ(drain(again.get()), std::vector<std::string>{R"("invalidate")"}) << error_of(again.get());
  StreamPtr refused =
      watch_coll("a", "[]", std::string(R"({"maxAwaitTimeMS": 50, "resumeAfter": )") + invalidate_token + "}");
  const bson_t* doc;
  EXPECT_FALSE(mongoc_change_stream_next(refused.get(), &doc));
  EXPECT_NE(error_of(refused.get()).find(":260 "), std::string::npos) << error_of(refused.get());
  StreamPtr after =
      watch_coll("a", "[]", std::string(R"({"maxAwaitTimeMS": 50, "startAfter": )") + invalidate_token + "}");
  insert("a", {R"({"_id": 4})"});
  BsonPtr fresh = next_event(after.get());
  ASSERT_TRUE(fresh.get()) << error_of(after.get());
  EXPECT_EQ(field(fresh, "documentKey._id"), "4");
}

// One drop for each of the two collections comes before dropDatabase, and only then the
// invalidate; the stream on x ends with its own drop already.
TEST_F(MongoChangeStream, DroppingTheDatabaseEndsItsStreams) {
  insert("x", {R"({"_id": 1})"});
  insert("y", {R"({"_id": 1})"});
  const char* opts = R"({"maxAwaitTimeMS": 50})";
  StreamPtr on_db = watch_db("[]", opts);
  StreamPtr on_x = watch_coll("x", "[]", opts);
  ASSERT_EQ(run_command(writer_.get(), "halvo", R"({"dropDatabase": 1})"), "");
  EXPECT_EQ(drain(on_db.get()),
            (std::vector<std::string>{R"("drop")", R"("drop")", R"("dropDatabase")", R"("invalidate")"}))
      << error_of(on_db.get());
  EXPECT_EQ(drain(on_x.get()), (std::vector<std::string>{R"("drop")", R"("invalidate")"})) << error_of(on_x.get());
}

// The history starts with the server: a token that names a change made
// before any stream was opened resumes after it. Tokens are positions in
// that history, "82" and 16 hexadecimal digits; the server's first change is 1.
TEST_F(MongoChangeStream, ChangesBeforeTheFirstStreamCanBeResumedFrom) {
  // The inserts are changes 1, 2 and 3. The token names position 1, so _id 1 is passed over and 2
  // and 3 come.
  insert("c", {R"({"_id": 1})", R"({"_id": 2})", R"({"_id": 3})"});
  StreamPtr s =
      watch_coll("c", "[]", R"({"maxAwaitTimeMS": 50, "resumeAfter": {"_data": "820000000000000001"}})");
  BsonPtr e = next_event(s.get());
  ASSERT_TRUE(e.get()) << error_of(s.get());
  EXPECT_EQ(field(e, "documentKey._id"), "2");
  e = next_event(s.get());
  ASSERT_TRUE(e.get()) << error_of(s.get());
  EXPECT_EQ(field(e, "documentKey._id"), "3");
}

// What needs other members is refused by a standalone, as mongod refuses it,
// so a deployment that lacks them is found in the tests.
TEST(MongoDeployment, AStandaloneRefusesChangeStreamsAndWritesThatWaitForOtherMembers) {
  for (bool replica_set : {false, true}) {
    SCOPED_TRACE(replica_set ? "one-member replica set" : "standalone");
    TestServer server(replica_set ? one_member_set() : ServerOptions{});
    ASSERT_TRUE(server.start());
    ClientPtr c = client(server.uri());
    auto coll = collection(c.get(), "t", "c");
    BsonPtr empty = json("[]"), opts = json(R"({"maxAwaitTimeMS": 50})");
    StreamPtr s(mongoc_collection_watch(coll.get(), empty.get(), opts.get()));
    const bson_t* doc;
    EXPECT_FALSE(mongoc_change_stream_next(s.get(), &doc));
    const std::string stream_error = MongoChangeStream::error_of(s.get());
    if (replica_set)
      EXPECT_EQ(stream_error, "");
    else
      EXPECT_NE(stream_error.find(":40573 "), std::string::npos) << stream_error;

    for (const char* w : {R"({"writeConcern": {"w": 2}})", R"({"writeConcern": {"w": 1}})",
                          R"({"writeConcern": {"w": "majority"}})"}) {
      SCOPED_TRACE(w);
      BsonPtr d = json(R"({"k": 1})"), o = json(w);
      bson_error_t err;
      const bool ok = mongoc_collection_insert_one(coll.get(), d.get(), o.get(), nullptr, &err);
      // Only the text with w 2 contains a "2", so this picks the one write a standalone must
      // refuse, with code 2. The one-member set takes all three, hence the counts 3 and 2 below.
      if (!replica_set && std::string(w).find("2") != std::string::npos) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(err.code, 2u) << err.message;
      } else {
        EXPECT_TRUE(ok) << err.message;
      }
    }
    // The refused write left nothing behind.
    EXPECT_EQ(find_all(coll.get(), "{}").size(), replica_set ? 3u : 2u);
  }
}

// A waiting getMore ends when an event arrives, long before maxAwaitTimeMS,
// and with none it ends when maxAwaitTimeMS passes on the server's clock.
TEST(MongoChangeStreamWait, WakesOnAnEventAndEndsAtMaxAwaitTime) {
  // Stands still until a test thread advances it, so the ten minutes of maxAwaitTimeMS pass only
  // on request. Declared before the server, which is given a pointer to it and so has to be
  // destroyed first.
  common::ManualClock clock;
  TestServer server(one_member_set(&clock));
  ASSERT_TRUE(server.start());
  ClientPtr reader = client(server.uri());
  ClientPtr writer = client(server.uri());
  auto coll = collection(reader.get(), "t", "c");
  BsonPtr empty = json("[]");
  BsonPtr opts = json(R"({"maxAwaitTimeMS": 600000})");
  StreamPtr s(mongoc_collection_watch(coll.get(), empty.get(), opts.get()));

  // Inserts only once something waits on the clock, which is the getMore of the next call below;
  // an earlier insert would not test the waking.
  std::thread t([&] {
    if (!clock.await_waiters(1)) return;
    insert_all(collection(writer.get(), "t", "c").get(), {R"({"_id": 7})"});
  });
  auto start = std::chrono::steady_clock::now();
  const bson_t* doc;
  bool got = mongoc_change_stream_next(s.get(), &doc);
  // Joined before the ASSERT, whose return would otherwise destroy a thread not yet joined and end
  // the program.
  t.join();
  ASSERT_TRUE(got) << MongoChangeStream::error_of(s.get());
  // Measured in real time, against a wait of 600 seconds on the manual clock.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // 600 s is exactly the maxAwaitTimeMS of 600000. The getMore then ends empty: next gives false
  // and error_of stays "".
  std::thread advancer([&] {
    if (clock.await_waiters(1)) clock.advance(600s);
  });
  EXPECT_FALSE(mongoc_change_stream_next(s.get(), &doc));
  advancer.join();
  EXPECT_EQ(MongoChangeStream::error_of(s.get()), "");
  // At least one getMore woken by the insert and one ended by the clock.
  EXPECT_GE(server.stats().commands["getMore"], 2u);
  // Stopping the server while a stream waits returns at once.
  std::thread stopper([&] {
    if (clock.await_waiters(1)) server.stop();
  });
  EXPECT_FALSE(mongoc_change_stream_next(s.get(), &doc));
  stopper.join();
  EXPECT_FALSE(server.running());
}

}  // namespace
}  // namespace testkit::mongo
