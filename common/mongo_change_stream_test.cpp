#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "common/mongo_change_listener.h"
#include "common/mongo_layer.h"
#include "common/mongo_tmongo.h"
#include "testing/support/common/mongo_test_support.h"

namespace common::mongo {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using logging::Level;
using logging::LogCapture;
using testing::dump;
using testing::eventually;
using testing::init_for;
using testkit::mongo::TestServer;

constexpr const char* kStreamLog = "ChangeStreamTest";

testkit::mongo::ServerOptions replica_options() {
  auto o = testing::server_options();
  o.replica_set = "rs0";  // change streams need a replica set member
  return o;
}

class ChangeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::get_logger(kStreamLog).set_propagate(false);
    ASSERT_TRUE(server_.start());
    db_ = std::make_unique<TMongo>(10, "UmtMongo", true, tmongo_options());
    ASSERT_NE(db_->start(init_for(server_)), nullptr);
  }

  TMongoOptions tmongo_options() {
    TMongoOptions o;
    o.logger = &logging::get_logger(kStreamLog);
    o.server_selection_timeout_ms = 1000;
    o.relay = true;
    return o;
  }

  uint64_t aggregates() { return server_.stats().commands["aggregate"]; }
  // The database-wide stream with a short await, so stops are quick.
  StreamOpener opener() {
    return [this](const nlohmann::ordered_json& p, const nlohmann::ordered_json& t) {
      return db_->watch(WatchScope::database(), p, "updateLookup", t, std::chrono::milliseconds(50));
    };
  }

  TestServer server_{replica_options()};
  std::unique_ptr<TMongo> db_;
  LogCapture log_{kStreamLog};
};

TEST_F(ChangeStreamTest, AggregateGivesTheDocumentsOrAnError) {
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(db_->replace("OLT-STATE", "olt" + std::to_string(i),
                             json{{"ONUs", {{"onu" + std::to_string(i), {{"Disable", i % 2 == 1}}}}}}));
  // The shape of the relay's ONU look-up: a map turned into a list and unwound.
  json pipeline = json::array({{{"$match", {{"_id", {{"$in", {"olt1", "olt2", "olt3"}}}}}}},
                               {{"$project", {{"onus", {{"$objectToArray", "$ONUs"}}}}}},
                               {{"$unwind", "$onus"}},
                               {{"$match", {{"onus.v.Disable", false}}}},
                               {{"$sort", {{"_id", 1}}}}});
  auto docs = db_->aggregate("OLT-STATE", pipeline);
  ASSERT_TRUE(docs) << dump(log_);
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0]["_id"], "olt2");
  EXPECT_EQ((*docs)[0]["onus"]["k"], "onu2");

  EXPECT_EQ(db_->aggregate("OLT-STATE", json::array({{{"$facet", json::object()}}})), std::nullopt);
  EXPECT_TRUE(log_.has(Level::Error, "UmtMongo: MongoDB Exception Occurred - Error: ")) << dump(log_);
}

TEST_F(ChangeStreamTest, StreamGivesNoneWithinTheAwaitThenEventsAndAResumeToken) {
  WatchResult w = db_->watch(WatchScope::of("UMT-STATS-REQ"), json::array(), "updateLookup", nullptr, 100ms);
  ASSERT_TRUE(w.stream) << w.error.message;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(w.stream->try_next().status, ChangeStream::Status::None);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  ASSERT_TRUE(db_->replace("UMT-STATS-REQ", "r1", json{{"n", 1}}));
  ASSERT_TRUE(db_->replace("OTHER", "x", json{{"n", 1}}));  // another collection: not in this stream
  ASSERT_TRUE(db_->replace("UMT-STATS-REQ", "r1", json{{"n", 2}}));
  std::vector<ChangeEvent> got;
  ASSERT_TRUE(eventually([&] {
    auto n = w.stream->try_next();
    if (n.status == ChangeStream::Status::Event) got.push_back(n.event);
    return got.size() >= 2;
  }));
  EXPECT_EQ(got[0].operation_type, "insert");  // an upserting replace of a new _id
  EXPECT_EQ(got[1].operation_type, "replace");
  EXPECT_EQ(got[1].collection, "UMT-STATS-REQ");
  EXPECT_EQ(got[1].full_document, (json{{"_id", "r1"}, {"n", 2}}));
  EXPECT_EQ(got[1].document_key, (json{{"_id", "r1"}}));
  EXPECT_EQ(w.stream->resume_token(), got[1].resume_token);

  // A stream resumed after the first event gives the second one again.
  WatchResult again =
      db_->watch(WatchScope::of("UMT-STATS-REQ"), json::array(), "updateLookup", got[0].resume_token, 100ms);
  ASSERT_TRUE(again.stream) << again.error.message;
  ChangeStream::Next n;
  ASSERT_TRUE(eventually([&] { return (n = again.stream->try_next()).status == ChangeStream::Status::Event; }));
  EXPECT_EQ(n.event.resume_token, got[1].resume_token);
}

TEST_F(ChangeStreamTest, OpenFailureIsReturnedWithItsKind) {
  server_.fail_command("aggregate", 13, 1, "not authorized");
  WatchResult w = db_->watch(WatchScope::database(), json::array());
  EXPECT_FALSE(w.stream);
  EXPECT_EQ(w.error.kind, ErrorKind::Unauthorized);
  // A standalone server cannot give change streams at all.
  TestServer standalone(testing::server_options());
  ASSERT_TRUE(standalone.start());
  TMongo plain(10, "Auth", true, tmongo_options());
  ASSERT_NE(plain.start(init_for(standalone)), nullptr);
  WatchResult none = plain.watch(WatchScope::database(), json::array());
  EXPECT_FALSE(none.stream);
  EXPECT_EQ(none.error.code, 40573u) << none.error.message;
}

struct Seen {
  std::mutex m;
  std::vector<ChangeEvent> events;
  size_t size() {
    std::lock_guard g(m);
    return events.size();
  }
};

ChangeListenerOptions listener_options(Seen& seen, Clock* clock) {
  ChangeListenerOptions o;
  o.thread_name = "MongoDBLsnr";
  o.operation_types = {"insert", "update", "replace"};
  o.collections = {"UMT-STATS-REQ", "AUTH-STATS-REQ"};
  o.on_change = [&seen](const ChangeEvent& e) {
    std::lock_guard g(seen.m);
    seen.events.push_back(e);
  };
  o.logger = &logging::get_logger(kStreamLog);
  o.prefix = "UmtMongo";
  o.clock = clock;
  return o;
}

TEST_F(ChangeStreamTest, DatabaseListenerDeliversInsertUpdateReplaceWithFullDocuments) {
  Seen seen;
  // Real time: the idle sleep is short so the test is quick.
  ChangeListenerOptions o = listener_options(seen, nullptr);
  o.idle_sleep = 10ms;
  ChangeListener lsnr(opener(), o);
  lsnr.start();
  ASSERT_TRUE(eventually([&] { return aggregates() >= 1; }));
  // updateLookup reads the document when the event is read, so each write
  // waits for its event: a later write would show in an earlier event.
  size_t expected = 0;
  auto seen_next = [&] { return eventually([&] { return seen.size() >= expected + 1; }) && ++expected; };
  for (const char* coll : {"UMT-STATS-REQ", "AUTH-STATS-REQ"}) {
    ASSERT_TRUE(db_->insert(coll, "q1", json{{"Request", "stats"}, {"n", 1}}));
    ASSERT_TRUE(seen_next()) << seen.size();
    ASSERT_TRUE(db_->update(coll, json{{"_id", "q1"}}, json{{"$set", {{"n", 2}}}}));
    ASSERT_TRUE(seen_next()) << seen.size();
    ASSERT_TRUE(db_->replace(coll, "q1", json{{"Request", "again"}}));
    ASSERT_TRUE(seen_next()) << seen.size();
    ASSERT_TRUE(db_->remove(coll, "q1"));  // deletes are not asked for
  }
  ASSERT_TRUE(db_->replace("CNTL-CFG", "c1", json{{"x", 1}}));  // nor other collections
  ASSERT_TRUE(db_->insert("UMT-STATS-REQ", "last", json{{"n", 9}}));
  ASSERT_TRUE(seen_next()) << seen.size();
  lsnr.stop();

  struct Want {
    const char* coll;
    const char* op;
    json doc;
  } want[] = {
      {"UMT-STATS-REQ", "insert", {{"_id", "q1"}, {"Request", "stats"}, {"n", 1}}},
      {"UMT-STATS-REQ", "update", {{"_id", "q1"}, {"Request", "stats"}, {"n", 2}}},
      {"UMT-STATS-REQ", "replace", {{"_id", "q1"}, {"Request", "again"}}},
      {"AUTH-STATS-REQ", "insert", {{"_id", "q1"}, {"Request", "stats"}, {"n", 1}}},
      {"AUTH-STATS-REQ", "update", {{"_id", "q1"}, {"Request", "stats"}, {"n", 2}}},
      {"AUTH-STATS-REQ", "replace", {{"_id", "q1"}, {"Request", "again"}}},
      {"UMT-STATS-REQ", "insert", {{"_id", "last"}, {"n", 9}}},
  };
  ASSERT_EQ(seen.events.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen.events[i].collection, want[i].coll);
    EXPECT_EQ(seen.events[i].operation_type, want[i].op);
    EXPECT_EQ(seen.events[i].full_document, want[i].doc);
  }
}

TEST_F(ChangeStreamTest, ListenerReopensAfterALostConnectionOncePerRetryDelay) {
  ManualClock clock;
  Seen seen;
  ChangeListener lsnr(opener(), listener_options(seen, &clock));
  lsnr.start();
  // Idle: the listener sleeps its second on the test clock.
  ASSERT_TRUE(clock.await_waiters(1));
  const uint64_t first = aggregates();

  // The stream goes, and the next six opens are refused: each watch is the
  // driver's aggregate and its one retry, so three watches fail.
  server_.drop_change_streams(2 + 6);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return log_.has(Level::Alert, "UmtMongo: Connection to MongoDB has been lost: "); }))
      << dump(log_);
  for (int failed = 1; failed <= 3; ++failed) {
    SCOPED_TRACE(failed);
    ASSERT_TRUE(eventually([&] { return log_.count(Level::Error, "connecting to MongoDB: ") >= static_cast<size_t>(failed); }))
        << dump(log_);
    // Waiting out the back-off: no further open however long real time runs.
    ASSERT_TRUE(clock.await_waiters(1));
    const uint64_t during = aggregates();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(aggregates(), during);
    EXPECT_EQ(log_.count(Level::Error, "connecting to MongoDB: "), static_cast<size_t>(failed));
    clock.advance(1s);
  }
  // The driver says "socket error or timeout", which reads as a time-out.
  EXPECT_TRUE(log_.has(Level::Error, "UmtMongo: Network Timeout connecting to MongoDB: ")) << dump(log_);
  EXPECT_GT(aggregates(), first);

  // The fourth watch works, and changes flow again.
  ASSERT_TRUE(db_->insert("UMT-STATS-REQ", "after", json{{"n", 1}}));
  ASSERT_TRUE(eventually([&] {
    if (clock.waiters() > 0) clock.advance(1s);
    return seen.size() >= 1;
  })) << dump(log_);
  lsnr.stop();
  EXPECT_EQ(seen.events[0].full_document, (json{{"_id", "after"}, {"n", 1}}));
}

// Start-up reads wait for the stream: a change made as soon as the wait
// returns must reach the callback, and a failing first open must not hold
// the caller for the whole bound.
TEST_F(ChangeStreamTest, WaitFirstOpenReturnsWithTheStreamOpenOrAtTheFirstFailure) {
  {
    ManualClock clock;
    Seen seen;
    ChangeListener lsnr(opener(), listener_options(seen, &clock));
    lsnr.start();
    ASSERT_TRUE(lsnr.wait_first_open(1h));  // the test clock never reaches the bound
    ASSERT_TRUE(db_->insert("UMT-STATS-REQ", "right-after", json{{"n", 1}}));
    ASSERT_TRUE(eventually([&] {
      if (clock.waiters() > 0) clock.advance(1s);
      return seen.size() >= 1;
    })) << dump(log_);
    lsnr.stop();
    EXPECT_EQ(seen.events[0].full_document, (json{{"_id", "right-after"}, {"n", 1}}));
  }
  {
    ManualClock clock;
    Seen seen;
    server_.fail_command("aggregate", 13);
    ChangeListener lsnr(opener(), listener_options(seen, &clock));
    lsnr.start();
    EXPECT_FALSE(lsnr.wait_first_open(1h));
    lsnr.stop();
  }
}

TEST_F(ChangeStreamTest, StopEndsTheListenerInItsBackOff) {
  ManualClock clock;
  Seen seen;
  server_.fail_command("aggregate", 13);
  ChangeListener lsnr(opener(), listener_options(seen, &clock));
  lsnr.start();
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_TRUE(log_.has(Level::Error, "UmtMongo: Exception connecting to MongoDB: ")) << dump(log_);
  lsnr.stop();  // the test clock never moves: only the stop can end the wait
  EXPECT_FALSE(lsnr.running());
}

}  // namespace
}  // namespace common::mongo
