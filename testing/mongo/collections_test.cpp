// Databases, collections (capped ones included), indexes and statistics,
// through the real driver.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/clock.h"
#include "testing/mongo/test_server.h"
#include "testing/mongo/test_support.h"

namespace testkit::mongo {
namespace {

using namespace testkit::mongo::testing;
using Ids = std::vector<std::string>;

// Gives each test its own server and a driver client connected to it, so a test can assert exact
// lists of databases and collections. Commands go out as JSON text through run, and their replies
// or error codes come back as strings to compare. stat and collection_names turn driver results
// into plain values and free what the driver allocated.
class MongoCollections : public ::testing::Test {
 protected:
  // The fatal assertion matters: if the server does not start, gtest skips the test body, so no
  // test runs with an unset client_.
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    client_ = client(server_.uri());
  }

  // Runs the command; returns its reply as relaxed JSON, or "error <code>".
  std::string run(const std::string& db, const std::string& cmd) {
    // The reply is destroyed on both paths, so command has to leave it initialised even when it
    // fails. err is read on failure alone.
    bson_t reply;
    bson_error_t err;
    bool ok = command(client_.get(), db.c_str(), cmd, &reply, &err);
    std::string out = ok ? relaxed(&reply) : "error " + std::to_string(err.code) + " " + err.message;
    bson_destroy(&reply);
    return out;
  }

  // Returns -1 when the command fails or the reply lacks the field, which keeps "absent" apart
  // from a real 0. The collection name is pasted into the JSON unescaped, so it must not contain
  // quotes or backslashes.
  int64_t stat(const char* coll, const char* field) {
    bson_t reply;
    bson_error_t err;
    int64_t v = -1;
    if (command(client_.get(), "t", std::string(R"({"collStats": ")") + coll + R"("})", &reply, &err)) {
      bson_iter_t it;
      // The conversion accepts int32, int64, double and bool alike, so a flag such as capped reads
      // as 1 or 0.
      if (bson_iter_init_find(&it, &reply, field)) v = bson_iter_as_int64(&it);
    }
    bson_destroy(&reply);
    return v;
  }

  // Returns the names sorted, so callers can compare against a fixed list whatever order the
  // server uses. A failed listing gives an empty vector, the same as a database without
  // collections.
  std::vector<std::string> collection_names(const char* db) {
    mongoc_database_t* d = mongoc_client_get_database(client_.get(), db);
    bson_error_t err;
    char** names = mongoc_database_get_collection_names_with_opts(d, nullptr, &err);
    std::vector<std::string> out;
    if (names) {
      // The driver returns a null-terminated array of strings; they are copied out before
      // bson_strfreev releases the array and its strings.
      for (char** n = names; *n; ++n) out.push_back(*n);
      bson_strfreev(names);
    }
    mongoc_database_destroy(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before client_ so that it is destroyed after it: the client goes away while its
  // server still exists.
  TestServer server_;
  ClientPtr client_;
};

// A document of about `size` bytes with a sequence number as _id.
std::string sized_doc(int id, size_t size) {
  // The BSON around the padding takes 24 bytes: 4 for the length, 9 for the int32 _id, 10 for the
  // pad element without its characters, and 1 terminator. A size of 1000 therefore means 976 x's
  // and exactly 1000 bytes. size must be at least 24, or the unsigned subtraction wraps around.
  return "{\"_id\": " + std::to_string(id) + ", \"pad\": \"" + std::string(size - 24, 'x') + "\"}";
}

TEST_F(MongoCollections, CreateRefusesAnExistingNameWith48) {
  EXPECT_EQ(run("t", R"({"create": "c"})"), R"({ "ok" : 1.0 })");
  std::string again = run("t", R"({"create": "c"})");
  // rfind with position 0 can match at the start alone, which makes it a prefix test. The space
  // after the code stops 48 from also matching a longer number such as 480.
  EXPECT_EQ(again.rfind("error 48 ", 0), 0u) << again;
  EXPECT_NE(again.find("already exist"), std::string::npos) << again;
  // The insert creates the collection implicitly, and an explicit create afterwards must be
  // refused just as after an earlier create.
  insert_all(collection(client_.get(), "t", "implicit").get(), {R"({"_id": 1})"});
  EXPECT_EQ(run("t", R"({"create": "implicit"})").rfind("error 48 ", 0), 0u);
  // Capped without a size is an invalid option, a $ in the name is an invalid name, and views are
  // not supported here; each has its own code.
  EXPECT_EQ(run("t", R"({"create": "capped", "capped": true})").rfind("error 72 ", 0), 0u);
  EXPECT_EQ(run("t", R"({"create": "bad$name"})").rfind("error 73 ", 0), 0u);
  EXPECT_EQ(run("t", R"({"create": "v", "viewOn": "c", "pipeline": []})").rfind("error 238 ", 0), 0u);
  // The refused creates must leave nothing behind: neither "capped", "bad$name" nor "v" appears.
  EXPECT_EQ(collection_names("t"), (std::vector<std::string>{"c", "implicit"}));
}

TEST_F(MongoCollections, CappedCollectionEvictsTheOldestByBytes) {
  ASSERT_EQ(run("t", R"({"create": "STATS-OLT", "capped": true, "size": 4096})"), R"({ "ok" : 1.0 })");
  auto coll = collection(client_.get(), "t", "STATS-OLT");
  // Each document goes in by its own insert, so eviction happens step by step: the fifth would
  // bring the total to 5000 bytes, so 1 goes, and so on until 10 pushes out 6.
  for (int k = 1; k <= 10; ++k) insert_all(coll.get(), {sized_doc(k, 1000)});
  // Four 1000-byte documents fit in 4096 bytes; the six oldest went, in order.
  EXPECT_EQ(find_ids(coll.get(), "{}", R"({"projection": {"_id": 1}})"), (Ids{"7", "8", "9", "10"}));
  EXPECT_EQ(stat("STATS-OLT", "count"), 4);
  EXPECT_EQ(stat("STATS-OLT", "size"), 4000);
  EXPECT_EQ(stat("STATS-OLT", "maxSize"), 4096);
  EXPECT_EQ(stat("STATS-OLT", "capped"), 1);
  // A document larger than the whole collection is refused, not stored alone.
  BsonPtr huge = json(sized_doc(11, 5000));
  bson_error_t err;
  EXPECT_FALSE(mongoc_collection_insert_one(coll.get(), huge.get(), nullptr, nullptr, &err));
  // The refusal must come before any eviction, otherwise the four stored documents would be gone
  // although nothing replaced them.
  EXPECT_EQ(find_ids(coll.get(), "{}").size(), 4u);
  // A duplicate _id (the daemons' time keys) is refused, and evicts nothing.
  BsonPtr dup = json(sized_doc(10, 100));
  // The 100 bytes are chosen to overflow: 4000 + 100 is more than 4096, so a server that made room
  // before checking _id would lose document 7 here.
  EXPECT_FALSE(mongoc_collection_insert_one(coll.get(), dup.get(), nullptr, nullptr, &err));
  EXPECT_EQ(err.code, 11000u);
  EXPECT_EQ(find_ids(coll.get(), "{}"), (Ids{"7", "8", "9", "10"}));
}

TEST_F(MongoCollections, CappedCollectionHonoursItsCountBoundAndRoundsItsSize) {
  ASSERT_EQ(run("t", R"({"create": "SYSLOG-OLT", "capped": true, "size": 100000, "max": 3})"), R"({ "ok" : 1.0 })");
  auto coll = collection(client_.get(), "t", "SYSLOG-OLT");
  // Five such documents take 70 bytes in all, far below the size bound, so the evictions of 1 and
  // 2 come from max alone.
  for (int k = 1; k <= 5; ++k) insert_all(coll.get(), {"{\"_id\": " + std::to_string(k) + "}"});
  EXPECT_EQ(find_ids(coll.get(), "{}"), (Ids{"3", "4", "5"}));
  // MongoDB raises a size to a multiple of 256, and to at least 4096.
  EXPECT_EQ(stat("SYSLOG-OLT", "maxSize"), 100096);
  EXPECT_EQ(stat("SYSLOG-OLT", "max"), 3);
  ASSERT_EQ(run("t", R"({"create": "small", "capped": true, "size": 10})"), R"({ "ok" : 1.0 })");
  EXPECT_EQ(stat("small", "maxSize"), 4096);
  // Deletes are allowed; an update must keep a document's size.
  BsonPtr filter = json(R"({"_id": 4})");
  // Setting _id to the value it already has is a legal update that leaves the size unchanged,
  // while the next one adds a field and so must fail with 10003.
  BsonPtr same = json(R"({"$set": {"_id": 4}})");
  BsonPtr grow = json(R"({"$set": {"extra": "grows the document"}})");
  bson_error_t err;
  EXPECT_TRUE(mongoc_collection_update_one(coll.get(), filter.get(), same.get(), nullptr, nullptr, &err))
      << err.message;
  EXPECT_FALSE(mongoc_collection_update_one(coll.get(), filter.get(), grow.get(), nullptr, nullptr, &err));
  EXPECT_EQ(err.code, 10003u) << err.message;
  EXPECT_TRUE(mongoc_collection_delete_one(coll.get(), filter.get(), nullptr, nullptr, &err)) << err.message;
  // Deleting from the middle leaves the order of the rest intact, and the failed update has not
  // removed anything.
  EXPECT_EQ(find_ids(coll.get(), "{}"), (Ids{"3", "5"}));
}

// A cursor uses its client until it is destroyed, so each CursorPtr must go out of scope before
// the client that made it.
struct CursorDelete {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDelete>;

CursorPtr tail(mongoc_collection_t* coll, const std::string& filter, const std::string& opts) {
  // Both documents are freed when this function returns; the driver's cursor keeps its own copies.
  // Creating the cursor sends nothing yet: the find goes out with the first mongoc_cursor_next, so
  // a refused query shows up in next_id and not here.
  BsonPtr f = json(filter), o = json(opts);
  return CursorPtr(mongoc_collection_find_with_opts(coll, f.get(), o.get(), nullptr));
}

// The next document's _id, "" when there is none now, or "error <code>".
std::string next_id(mongoc_cursor_t* c) {
  const bson_t* doc;
  // The document belongs to the cursor and is valid until the next step, so the _id is turned into
  // a string at once. It is read as an integer, which suits the numeric ids of these tests.
  if (mongoc_cursor_next(c, &doc)) {
    bson_iter_t it;
    return bson_iter_init_find(&it, doc, "_id") ? std::to_string(bson_iter_as_int64(&it)) : "?";
  }
  bson_error_t err;
  // mongoc_cursor_next returns false both at the end and on failure; asking for the error is what
  // tells the two apart.
  if (mongoc_cursor_error(c, &err)) return "error " + std::to_string(err.code);
  return "";
}

TEST_F(MongoCollections, TailableCursorFollowsACappedCollectionUntilItsPositionIsLost) {
  ASSERT_EQ(run("t", R"({"create": "SYSLOG-CNTL", "capped": true, "size": 4096})"), R"({ "ok" : 1.0 })");
  auto coll = collection(client_.get(), "t", "SYSLOG-CNTL");
  insert_all(coll.get(), {sized_doc(1, 1000), sized_doc(2, 1000)});
  CursorPtr all = tail(coll.get(), "{}", R"({"tailable": true})");
  // Matches nothing at first. It checks that a tailable cursor whose first batch is empty still
  // stays open and applies its filter to later records.
  CursorPtr late = tail(coll.get(), R"({"_id": {"$gte": 3}})", R"({"tailable": true})");
  EXPECT_EQ(next_id(all.get()), "1");
  EXPECT_EQ(next_id(all.get()), "2");
  // At the end the cursor stays open, without an error, and sees what comes next.
  EXPECT_EQ(next_id(all.get()), "");
  EXPECT_TRUE(mongoc_cursor_more(all.get()));
  EXPECT_EQ(next_id(late.get()), "");
  insert_all(coll.get(), {sized_doc(3, 1000)});
  EXPECT_EQ(next_id(all.get()), "3");
  EXPECT_EQ(next_id(late.get()), "3");
  EXPECT_EQ(next_id(all.get()), "");
  // Four records fit: the fourth insert after 3 evicts it, where the cursor stands.
  for (int k = 4; k <= 7; ++k) insert_all(coll.get(), {sized_doc(k, 1000)});
  // Document 4 fills the collection to 4000 bytes, then 5, 6 and 7 push out 1, 2 and 3. The cursor
  // last returned 3, so it must report the lost position rather than carry on silently at 4.
  EXPECT_EQ(next_id(all.get()), "error 136");
}

TEST_F(MongoCollections, TailableCursorsThatCannotFollowAnythingAreRefused) {
  ASSERT_EQ(run("t", R"({"create": "capped", "capped": true, "size": 4096})"), R"({ "ok" : 1.0 })");
  ASSERT_EQ(run("t", R"({"create": "empty", "capped": true, "size": 4096})"), R"({ "ok" : 1.0 })");
  // One document is enough to make the "capped" cases fail for their options and not because the
  // collection is empty.
  insert_all(collection(client_.get(), "t", "capped").get(), {R"({"_id": 1})"});
  insert_all(collection(client_.get(), "t", "plain").get(), {R"({"_id": 1})"});
  const struct {
    const char* coll;
    const char* opts;
    const char* want;
  } cases[] = {
      {"plain", R"({"tailable": true})", "error 2"},
      {"missing", R"({"tailable": true, "awaitData": true})", "error 26"},
      // A real server would close it at once and report nothing.
      {"empty", R"({"tailable": true, "awaitData": true})", "error 2"},
      {"capped", R"({"tailable": true, "singleBatch": true})", "error 2"},
      {"capped", R"({"tailable": true, "sort": {"_id": 1}})", "error 2"},
  };
  for (const auto& c : cases) {
    // The collection handle is a temporary that is gone after this statement, while the cursor is
    // read on the next line; the cursor needs the client to live on, not the handle.
    CursorPtr cur = tail(collection(client_.get(), "t", c.coll).get(), "{}", c.opts);
    EXPECT_EQ(next_id(cur.get()), c.want) << c.coll << " " << c.opts;
  }
  // awaitData needs tailable; the driver or the server refuses it.
  CursorPtr cur = tail(collection(client_.get(), "t", "capped").get(), "{}", R"({"awaitData": true})");
  // Just the prefix is compared, because the code differs depending on which side refuses.
  EXPECT_EQ(next_id(cur.get()).rfind("error ", 0), 0u);
}

// With awaitData a getMore at the end waits on the server's clock: an
// insert ends the wait at once, and maxAwaitTimeMS ends it with an empty
// batch, the cursor still open.
TEST(MongoTailableCursor, AwaitDataWaitsForTheNextRecord) {
  // Declared before the server, which holds a pointer to it, so that it outlives the server.
  common::ManualClock clock;
  ServerOptions o;
  o.clock = &clock;
  TestServer server(o);
  ASSERT_TRUE(server.start());
  ClientPtr reader = client(server.uri());
  // A driver client must not be used by two threads at once, and the reader is blocked in its
  // getMore while the other thread inserts.
  ClientPtr writer = client(server.uri());
  bson_t reply;
  bson_error_t err;
  ASSERT_TRUE(command(reader.get(), "t", R"({"create": "SYSLOG-OLT", "capped": true, "size": 100000})", &reply,
                      &err))
      << err.message;
  bson_destroy(&reply);
  insert_all(collection(writer.get(), "t", "SYSLOG-OLT").get(), {R"({"_id": 1})"});
  auto coll = collection(reader.get(), "t", "SYSLOG-OLT");
  CursorPtr cur = tail(coll.get(), "{}", R"({"tailable": true, "awaitData": true, "maxAwaitTimeMS": 600000})");
  // Takes the one stored record, so the next call finds the cursor at the end and has to wait.
  ASSERT_EQ(next_id(cur.get()), "1");

  std::thread inserter([&] {
    // Inserting after the wait has begun makes sure the insert ends a wait, instead of the getMore
    // finding the record already there.
    if (clock.await_waiters(1)) insert_all(collection(writer.get(), "t", "SYSLOG-OLT").get(), {R"({"_id": 2})"});
  });
  auto start = std::chrono::steady_clock::now();
  // Nobody advances the manual clock during this step, so the 600 seconds cannot run out and the
  // insert is what wakes the reader. The real-time limit of 5 seconds below confirms it was
  // prompt.
  EXPECT_EQ(next_id(cur.get()), "2");
  inserter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  std::thread advancer([&] {
    // 600 seconds is exactly the maxAwaitTimeMS of 600000, so the wait expires without real time
    // passing.
    if (clock.await_waiters(1)) clock.advance(std::chrono::seconds(600));
  });
  EXPECT_EQ(next_id(cur.get()), "");
  // The thread must be joined before its object is destroyed, or the program terminates; that is
  // why the check before it is a non-fatal EXPECT.
  advancer.join();
  EXPECT_TRUE(mongoc_cursor_more(cur.get()));
  // One getMore for each of the two waits, at the least.
  EXPECT_GE(server.stats().commands["getMore"], 2u);
}

TEST_F(MongoCollections, ListCollectionsFiltersByNameAndShowsOptions) {
  ASSERT_EQ(run("t", R"({"create": "STATS-ONU", "capped": true, "size": 8192, "max": 10})"), R"({ "ok" : 1.0 })");
  ASSERT_EQ(run("t", R"({"create": "ONU-CFG"})"), R"({ "ok" : 1.0 })");
  auto db = mongoc_client_get_database(client_.get(), "t");
  BsonPtr opts = json(R"({"filter": {"name": "STATS-ONU"}})");
  mongoc_cursor_t* cur = mongoc_database_find_collections_with_opts(db, opts.get());
  const bson_t* doc;
  std::vector<std::string> got;
  while (mongoc_cursor_next(cur, &doc)) {
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc, "options"));
    uint32_t len;
    const uint8_t* data;
    // data points into doc and bson_init_static wraps it without copying, so o is converted to
    // text before the cursor moves on, and needs no destroy.
    bson_iter_document(&it, &len, &data);
    bson_t o;
    bson_init_static(&o, data, len);
    got.push_back(relaxed(&o));
  }
  mongoc_cursor_destroy(cur);
  mongoc_database_destroy(db);
  // One entry shows that the filter dropped ONU-CFG. 8192 is already a multiple of 256, so the
  // size comes back as given.
  EXPECT_EQ(got, std::vector<std::string>{R"({ "capped" : true, "size" : 8192, "max" : 10 })"});
  EXPECT_EQ(collection_names("t"), (std::vector<std::string>{"ONU-CFG", "STATS-ONU"}));
  EXPECT_TRUE(collection_names("nothing").empty());
}

TEST_F(MongoCollections, DropAndDropDatabase) {
  insert_all(collection(client_.get(), "a", "x").get(), {R"({"_id": 1})"});
  insert_all(collection(client_.get(), "a", "y").get(), {R"({"_id": 1})"});
  insert_all(collection(client_.get(), "b", "z").get(), {R"({"_id": 1})"});
  // Lists the databases in the server's own order, unsorted. A failed call gives a null array,
  // which the loop and bson_strfreev both accept, and so an empty list.
  auto names = [&] {
    bson_error_t err;
    char** n = mongoc_client_get_database_names_with_opts(client_.get(), nullptr, &err);
    std::vector<std::string> out;
    for (char** p = n; p && *p; ++p) out.push_back(*p);
    bson_strfreev(n);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  // The one index counted is the automatic one on _id.
  EXPECT_EQ(run("a", R"({"drop": "x"})"), R"({ "nIndexesWas" : 1, "ns" : "a.x", "ok" : 1.0 })");
  EXPECT_EQ(run("a", R"({"drop": "x"})").rfind("error 26 ", 0), 0u);
  EXPECT_EQ(collection_names("a"), std::vector<std::string>{"y"});
  // The last collection takes its database with it.
  EXPECT_EQ(run("a", R"({"drop": "y"})").rfind("{", 0), 0u);
  EXPECT_EQ(names(), std::vector<std::string>{"b"});
  EXPECT_EQ(run("b", R"({"dropDatabase": 1})"), R"({ "dropped" : "b", "ok" : 1.0 })");
  EXPECT_TRUE(names().empty());
  // names() would also be empty after an error, so the raw reply confirms that the list itself is
  // empty.
  EXPECT_EQ(run("admin", R"({"listDatabases": 1, "nameOnly": true})"), R"({ "databases" : [  ], "ok" : 1.0 })");
}

TEST_F(MongoCollections, IndexesAreCreatedListedAndDropped) {
  auto coll = collection(client_.get(), "t", "OLT-CFG");
  // The collection does not exist yet, so the command creates it. The count before is already 1
  // because of the _id index, and the three new ones make 4.
  EXPECT_EQ(run("t", R"({"createIndexes": "OLT-CFG", "indexes": [
                            {"key": {"NETCONF.Name": 1}, "name": "NETCONF.Name_1", "unique": true},
                            {"key": {"device ID": -1}, "name": "device ID_-1"},
                            {"key": {"Time": 1}, "name": "ttl", "expireAfterSeconds": 60}]})"),
            R"({ "numIndexesBefore" : 1, "numIndexesAfter" : 4, "createdCollectionAutomatically" : true, "ok" : 1.0 })");
  // The same spec again is no change; the same name with another key is a conflict.
  EXPECT_EQ(run("t", R"({"createIndexes": "OLT-CFG", "indexes": [{"key": {"device ID": -1}, "name": "device ID_-1"}]})"),
            R"({ "numIndexesBefore" : 4, "numIndexesAfter" : 4, "note" : "all indexes already exist", )"
            R"("createdCollectionAutomatically" : false, "ok" : 1.0 })");
  // The codes separate the cases: 86 for a known name with another key, 85 for a known key under
  // another name, and 67 for a key value that is no valid index type.
  EXPECT_EQ(run("t", R"({"createIndexes": "OLT-CFG", "indexes": [{"key": {"other": 1}, "name": "ttl"}]})")
                .rfind("error 86 ", 0),
            0u);
  EXPECT_EQ(run("t", R"({"createIndexes": "OLT-CFG", "indexes": [{"key": {"Time": 1}, "name": "again"}]})")
                .rfind("error 85 ", 0),
            0u);
  EXPECT_EQ(run("t", R"({"createIndexes": "OLT-CFG", "indexes": [{"key": {"a": "bogus"}, "name": "b"}]})")
                .rfind("error 67 ", 0),
            0u);
  mongoc_cursor_t* cur = mongoc_collection_find_indexes_with_opts(coll.get(), nullptr);
  const bson_t* doc;
  std::vector<std::string> specs;
  while (mongoc_cursor_next(cur, &doc)) specs.push_back(relaxed(doc));
  mongoc_cursor_destroy(cur);
  // Indexes are listed in creation order after _id_, and none of the refused specs has left a
  // trace.
  EXPECT_EQ(specs, (std::vector<std::string>{
                       R"({ "v" : 2, "key" : { "_id" : 1 }, "name" : "_id_" })",
                       R"({ "v" : 2, "key" : { "NETCONF.Name" : 1 }, "name" : "NETCONF.Name_1", "unique" : true })",
                       R"({ "v" : 2, "key" : { "device ID" : -1 }, "name" : "device ID_-1" })",
                       R"({ "v" : 2, "key" : { "Time" : 1 }, "name" : "ttl", "expireAfterSeconds" : 60 })",
                   }));
  // The unique index is enforced on dotted paths.
  insert_all(coll.get(), {R"({"_id": "a", "NETCONF": {"Name": "a"}})"});
  BsonPtr dup = json(R"({"_id": "b", "NETCONF": {"Name": "a"}})");
  bson_error_t err;
  // The _id differs, so the refusal can come from the index on NETCONF.Name alone.
  EXPECT_FALSE(mongoc_collection_insert_one(coll.get(), dup.get(), nullptr, nullptr, &err));
  EXPECT_EQ(err.code, 11000u);
  EXPECT_EQ(run("t", R"({"dropIndexes": "OLT-CFG", "index": "_id_"})").rfind("error 72 ", 0), 0u);
  EXPECT_EQ(run("t", R"({"dropIndexes": "OLT-CFG", "index": "nope"})").rfind("error 27 ", 0), 0u);
  // nIndexesWas counts the indexes before the drop, so it falls from 4 to 3 to 2 over the next
  // successful drops.
  EXPECT_EQ(run("t", R"({"dropIndexes": "OLT-CFG", "index": "NETCONF.Name_1"})"), R"({ "nIndexesWas" : 4, "ok" : 1.0 })");
  // The same document that was refused above now goes in, which proves that the constraint went
  // with the index.
  EXPECT_TRUE(mongoc_collection_insert_one(coll.get(), dup.get(), nullptr, nullptr, &err)) << err.message;
  EXPECT_EQ(run("t", R"({"dropIndexes": "OLT-CFG", "index": {"device ID": -1}})"), R"({ "nIndexesWas" : 3, "ok" : 1.0 })");
  // The star spares the _id index, so of the two left just "ttl" goes and nindexes is 1.
  EXPECT_EQ(run("t", R"({"dropIndexes": "OLT-CFG", "index": "*"})"),
            R"({ "msg" : "non-_id indexes dropped for collection", "nIndexesWas" : 2, "ok" : 1.0 })");
  EXPECT_EQ(stat("OLT-CFG", "nindexes"), 1);
  EXPECT_EQ(run("t", R"({"listIndexes": "missing"})").rfind("error 26 ", 0), 0u);
}

TEST_F(MongoCollections, CollStatsCountsDocumentsAndBytes) {
  auto coll = collection(client_.get(), "t", "c");
  insert_all(coll.get(), {sized_doc(1, 100), sized_doc(2, 300)});
  EXPECT_EQ(stat("c", "count"), 2);
  // sized_doc gives exact sizes, so 100 + 300 is 400 bytes and the average is 200.
  EXPECT_EQ(stat("c", "size"), 400);
  EXPECT_EQ(stat("c", "avgObjSize"), 200);
  // 0 means that the field is present and false; a missing field would give -1.
  EXPECT_EQ(stat("c", "capped"), 0);
  std::string missing = run("t", R"({"collStats": "nope"})");
  EXPECT_EQ(missing.rfind("error 26 ", 0), 0u);
  EXPECT_NE(missing.find("not found"), std::string::npos) << missing;
}

}  // namespace
}  // namespace testkit::mongo
