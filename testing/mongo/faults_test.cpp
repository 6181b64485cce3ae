// Fault injection as the daemons' retry paths meet it through the driver:
// refused commands, held replies, dropped connections, secondary mode, and a
// server that goes away and comes back.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/clock.h"
#include "testing/support/common/wait_testing.h"
#include "testing/mongo/test_server.h"
#include "testing/mongo/test_support.h"

namespace testkit::mongo {
namespace {

using namespace testkit::mongo::testing;
using namespace std::chrono_literals;

using common::eventually;

// The reply is destroyed whether or not the command succeeded, so a caller has only the result and
// err to look at.
bool ping(mongoc_client_t* c, bson_error_t* err) {
  bson_t reply;
  bool ok = command(c, "admin", R"({"ping": 1})", &reply, err);
  bson_destroy(&reply);
  return ok;
}

// Writes to t.f, the collection the tests read back to see which inserts took effect.
bool insert(mongoc_client_t* c, const std::string& doc, bson_error_t* err) {
  auto coll = collection(c, "t", "f");
  BsonPtr d = json(doc);
  return mongoc_collection_insert_one(coll.get(), d.get(), nullptr, nullptr, err);
}

// Adds up the three spellings, since a driver may greet with either hello or its older name. st is
// a copy, so the entries that operator[] creates for absent names do not reach the server's own
// counts.
uint64_t hellos(const TestServer& s) {
  auto st = s.stats();
  return st.commands["hello"] + st.commands["isMaster"] + st.commands["ismaster"];
}

TEST(MongoFaults, RefusedCommandAnswersTheChosenCodeForTheChosenRuns) {
  TestServer server;
  ASSERT_TRUE(server.start());
  auto c = client(server.uri());
  // The third argument is the number of runs to refuse: 2 lets the third insert through, while -1
  // goes on refusing until clear_failures.
  server.fail_command("insert", 13, 2);
  server.fail_command("find", 2, -1, "no finds today");
  bson_error_t err;
  for (int k = 0; k < 2; ++k) {
    EXPECT_FALSE(insert(c.get(), "{\"_id\": " + std::to_string(k) + "}", &err));
    EXPECT_EQ(err.code, 13u) << err.message;
  }
  // The only insert that is stored, which is why the last find returns 9 alone.
  EXPECT_TRUE(insert(c.get(), R"({"_id": 9})", &err)) << err.message;
  auto coll = collection(c.get(), "t", "f");
  BsonPtr all = json("{}");
  for (int k = 0; k < 3; ++k) {
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll.get(), all.get(), nullptr, nullptr);
    const bson_t* doc;
    // Creating the cursor sends nothing; the find goes out with the first mongoc_cursor_next, so
    // the refusal shows up here and in mongoc_cursor_error.
    EXPECT_FALSE(mongoc_cursor_next(cur, &doc));
    ASSERT_TRUE(mongoc_cursor_error(cur, &err));
    EXPECT_EQ(err.code, 2u);
    EXPECT_STREQ(err.message, "no finds today");
    mongoc_cursor_destroy(cur);
  }
  server.clear_failures();
  EXPECT_EQ(find_ids(coll.get(), "{}"), std::vector<std::string>{"9"});
}

TEST(MongoFaults, ReplyDelayHoldsRepliesUntilTheClockMoves) {
  common::ManualClock clock;
  ServerOptions o;
  o.clock = &clock;
  TestServer server(o);
  ASSERT_TRUE(server.start());
  auto c = client(server.uri());
  bson_error_t err;
  // Connects and completes the handshake before the delay is set, so that the reply held below is
  // the ping's own.
  ASSERT_TRUE(ping(c.get(), &err)) << err.message;
  server.set_reply_delay(30s);
  auto held = std::async(std::launch::async, [&] {
    bson_error_t e;
    return ping(c.get(), &e);
  });
  // Waits until the reply is parked on the manual clock. Time advanced before that would not count
  // towards its 30 s.
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_EQ(held.wait_for(20ms), std::future_status::timeout);
  // 29 s leaves the reply one second short and the next advance reaches exactly 30 s, which pins
  // the moment of release. The 20 ms waits run in real time and only show that nothing has arrived
  // yet.
  clock.advance(29s);
  EXPECT_EQ(held.wait_for(20ms), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(held.get());
  // The client says goodbye on destruction; that reply must not be held.
  server.set_reply_delay(0ms);
}

TEST(MongoFaults, HeldReplyRunsIntoTheDriversSocketTimeout) {
  common::ManualClock clock;
  ServerOptions o;
  o.clock = &clock;
  TestServer server(o);
  ASSERT_TRUE(server.start());
  // The driver's 200 ms run in real time while the manual clock never moves, so the driver's
  // time-out has to come first.
  auto c = client(server.uri("socketTimeoutMS=200"));
  bson_error_t err;
  ASSERT_TRUE(ping(c.get(), &err)) << err.message;
  server.set_reply_delay(1h);
  EXPECT_FALSE(ping(c.get(), &err));
  EXPECT_EQ(err.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM)) << err.message;
  EXPECT_EQ(err.code, static_cast<uint32_t>(MONGOC_ERROR_STREAM_SOCKET)) << err.message;
  // Cleared before the next ping, which needs a new connection after the stream error; its
  // handshake would otherwise be held as well.
  server.set_reply_delay(0ms);
  EXPECT_TRUE(ping(c.get(), &err)) << err.message;
}

TEST(MongoFaults, DroppedConnectionsFailOnceThenTheDriverReconnects) {
  TestServer server;
  ASSERT_TRUE(server.start());
  auto c = client(server.uri());
  bson_error_t err;
  ASSERT_TRUE(ping(c.get(), &err)) << err.message;
  ASSERT_EQ(server.open_connections(), 1u);
  server.close_all_connections();
  ASSERT_TRUE(eventually([&] { return server.open_connections() == 0; }));
  // The driver notices the closed socket only when it uses it, so this ping pays for the drop. The
  // next one opens the second connection counted below.
  EXPECT_FALSE(ping(c.get(), &err));
  EXPECT_EQ(err.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM)) << err.message;
  EXPECT_TRUE(ping(c.get(), &err)) << err.message;
  EXPECT_EQ(server.stats().connections, 2u);
}

TEST(MongoFaults, SecondaryRefusesWritesOnADirectConnection) {
  ServerOptions o;
  o.replica_set = "rs0";
  TestServer server(o);
  ASSERT_TRUE(server.start());
  auto c = client(server.uri());
  bson_error_t err;
  ASSERT_TRUE(insert(c.get(), R"({"_id": 1})", &err)) << err.message;
  server.set_secondary(true);
  bson_t reply;
  ASSERT_TRUE(command(c.get(), "admin", R"({"hello": 1})", &reply, &err)) << err.message;
  // The text spans two neighbouring fields, so the check also fixes their order in the reply.
  EXPECT_NE(relaxed(&reply).find(R"("isWritablePrimary" : false, "setName" : "rs0")"), std::string::npos)
      << relaxed(&reply);
  EXPECT_NE(relaxed(&reply).find(R"("secondary" : true)"), std::string::npos);
  // Freed here because the same bson_t receives the reply of the raw find below.
  bson_destroy(&reply);
  EXPECT_FALSE(insert(c.get(), R"({"_id": 2})", &err));
  // 10107 is code::NotWritablePrimary, and the 13435 further down is
  // code::NotPrimaryNoSecondaryOk.
  EXPECT_EQ(err.code, 10107u) << err.message;
  // Reads go on: on a direct connection the driver lets any member answer. A
  // read that insists on the primary is refused.
  EXPECT_EQ(find_ids(collection(c.get(), "t", "f").get(), "{}"), std::vector<std::string>{"1"});
  EXPECT_FALSE(command(c.get(), "t", R"({"find": "f", "$readPreference": {"mode": "primary"}})", &reply, &err));
  EXPECT_EQ(err.code, 13435u) << err.message;
  bson_destroy(&reply);
  server.set_secondary(false);
  // The same _id goes in now, which shows that the refused insert stored nothing.
  EXPECT_TRUE(insert(c.get(), R"({"_id": 2})", &err)) << err.message;
}

struct PoolDelete {
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
};

// The pool keeps its own copy of the URI, so u can be destroyed at once. The error API has to be
// chosen before the first client is popped; version 2 reports server errors with the server's own
// codes.
std::unique_ptr<mongoc_client_pool_t, PoolDelete> pool(const std::string& uri) {
  bson_error_t err;
  mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
  EXPECT_NE(u, nullptr) << err.message;
  mongoc_client_pool_t* p = mongoc_client_pool_new(u);
  mongoc_uri_destroy(u);
  mongoc_client_pool_set_error_api(p, MONGOC_ERROR_API_VERSION_2);
  return std::unique_ptr<mongoc_client_pool_t, PoolDelete>(p);
}

TEST(MongoFaults, ClientThatNeedsAPrimaryKeepsSelectingUntilTheSecondaryTurnsPrimary) {
  ServerOptions o;
  o.replica_set = "rs0";
  o.secondary = true;
  TestServer server(o);
  ASSERT_TRUE(server.start());
  // Naming the replica set makes the driver discover members and look for a primary instead of
  // using the one host directly, so a lone secondary does not qualify for writes. 500 ms is the
  // shortest heartbeat the driver accepts.
  std::string base = "mongodb://" + server.host_port() + "/?replicaSet=rs0&heartbeatFrequencyMS=500";
  {
    // With a short selection time-out the write gives up.
    auto p = pool(base + "&serverSelectionTimeoutMS=300");
    mongoc_client_t* c = mongoc_client_pool_pop(p.get());
    bson_error_t err;
    EXPECT_FALSE(insert(c, R"({"_id": 1})", &err));
    EXPECT_EQ(err.domain, static_cast<uint32_t>(MONGOC_ERROR_SERVER_SELECTION)) << err.message;
    // The client goes back before p is destroyed at the end of this block.
    mongoc_client_pool_push(p.get(), c);
  }
  auto p = pool(base + "&serverSelectionTimeoutMS=30000");
  mongoc_client_t* c = mongoc_client_pool_pop(p.get());
  uint64_t before = hellos(server);
  // Reduces the outcome to one string, empty on success and the driver's message otherwise, so
  // that a failed comparison prints the reason.
  auto write = std::async(std::launch::async, [&] {
    bson_error_t e;
    bool ok = insert(c, R"({"_id": 2})", &e);
    return ok ? std::string() : std::string(e.message);
  });
  // The driver goes on checking the server while it is a secondary.
  ASSERT_TRUE(eventually([&] { return hellos(server) >= before + 3; }, 20s));
  // A wait of 0 ms only polls: the write must still be selecting a server at this point.
  EXPECT_EQ(write.wait_for(0ms), std::future_status::timeout);
  server.set_secondary(false);
  // The next heartbeat after the switch finds a primary; 25 s is below the 30 s selection limit
  // only in part, as the write has already been waiting.
  ASSERT_EQ(write.wait_for(25s), std::future_status::ready);
  EXPECT_EQ(write.get(), "");
  EXPECT_EQ(find_ids(collection(c, "t", "f").get(), "{}"), std::vector<std::string>{"2"});
  mongoc_client_pool_push(p.get(), c);
}

TEST(MongoFaults, RetriedWriteAfterALostReplyIsAppliedOnce) {
  common::ManualClock clock;
  ServerOptions o;
  // The driver adds transaction numbers, and with them automatic retries, only when it talks to a
  // replica set or a sharded cluster.
  o.replica_set = "rs0";
  o.clock = &clock;
  TestServer server(o);
  ASSERT_TRUE(server.start());
  auto c = client(server.uri());
  bson_error_t err;
  ASSERT_TRUE(ping(c.get(), &err)) << err.message;
  server.set_reply_delay(1h);
  auto write = std::async(std::launch::async, [&] {
    bson_error_t e;
    bool ok = insert(c.get(), R"({"_id": 1, "n": 1})", &e);
    return ok ? std::string() : std::string(e.message);
  });
  // Applied, its reply held; then the connection drops before the reply goes out.
  ASSERT_TRUE(clock.await_waiters(1));
  // The delay goes first, so that the handshake and the retried insert on the new connection are
  // answered at once.
  server.set_reply_delay(0ms);
  server.close_all_connections();
  ASSERT_EQ(write.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(write.get(), "");
  // Two inserts arrived and the write still succeeded. Had the second been run as a new one, it
  // would have met the existing _id 1 and come back as a duplicate key error.
  EXPECT_EQ(server.stats().commands["insert"], 2u);
  EXPECT_EQ(find_all(collection(c.get(), "t", "f").get(), "{}"),
            std::vector<std::string>{R"({ "_id" : 1, "n" : 1 })"});
  // A standalone refuses transaction numbers outright.
  TestServer standalone;
  ASSERT_TRUE(standalone.start());
  auto s = client(standalone.uri());
  bson_t reply;
  EXPECT_FALSE(command(s.get(), "t",
                       R"({"insert": "f", "documents": [{}], "lsid": {"id": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAA==",
                           "subType": "04"}}}, "txnNumber": {"$numberLong": "1"}})",
                       &reply, &err));
  // 20 is code::IllegalOperation.
  EXPECT_EQ(err.code, 20u) << err.message;
  bson_destroy(&reply);
}

TEST(MongoFaults, RestartKeepsTheDataAndThePort) {
  TestServer server;
  ASSERT_TRUE(server.start());
  uint16_t port = server.port();
  // The short selection time-out keeps the ping against the stopped server from waiting for the
  // driver's much longer default.
  auto c = client(server.uri("serverSelectionTimeoutMS=300"));
  bson_error_t err;
  ASSERT_TRUE(insert(c.get(), R"({"_id": 1})", &err)) << err.message;
  server.stop();
  EXPECT_FALSE(server.running());
  EXPECT_FALSE(ping(c.get(), &err));
  ASSERT_TRUE(server.start());
  // The client still holds the old URI, so it can only find the server again on the same port.
  EXPECT_EQ(server.port(), port);
  // The driver may need several attempts before it checks the host again, hence the polling.
  EXPECT_TRUE(eventually([&] { return ping(c.get(), &err); })) << err.message;
  EXPECT_EQ(find_ids(collection(c.get(), "t", "f").get(), "{}"), std::vector<std::string>{"1"});
  EXPECT_FALSE(server.start());  // already running
}

}  // namespace
}  // namespace testkit::mongo
