/*
 * Tests MongoChangeListener end to end: a writer client changes a test replica set, the listener's
 * thread reads the change stream, and the handler runs on a separate loop thread. The first test
 * follows an insert and an update to the handler, the second removes the document before the
 * change is read, and the third shuts down while the server is stopped. The tests wait with
 * eventually() or on a manual clock instead of fixed sleeps.
 */
#include "kesta/db/mongo_change_listener.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "kesta/db/tmongo_auth.h"
#include "testing/support/kesta/loop_thread.h"
#include "testing/support/common/mongo_test_support.h"

namespace kesta {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using common::logging::LogCapture;
using common::mongo::testing::dump;
using common::mongo::testing::eventually;
using common::mongo::testing::init_for;
using testkit::mongo::TestServer;

constexpr const char* kListenerLog = "AuthListenerTest";

testkit::mongo::ServerOptions listener_server_options() {
  auto o = common::mongo::testing::server_options();
  o.replica_set = "rs0";  // change streams need a replica set member
  return o;
}

// Filled on the loop's thread and read on the test's, so the mutex guards both lists. size() takes
// the lock itself and must not be called with m held.
struct Received {
  std::mutex m;
  std::vector<json> docs;
  std::vector<std::thread::id> threads;
  size_t size() {
    std::lock_guard g(m);
    return docs.size();
  }
};

TEST(AuthChangeListener, StatisticsRequestsReachTheMonitorLoopWithTheirDocuments) {
  common::logging::get_logger(kListenerLog).set_propagate(false);
  LogCapture log(kListenerLog);
  TestServer server(listener_server_options());
  ASSERT_TRUE(server.start());
  common::mongo::TMongoOptions o;
  o.logger = &common::logging::get_logger(kListenerLog);
  o.server_selection_timeout_ms = 1000;
  common::mongo::TMongo writer(0, "writer", true, o);
  ASSERT_NE(writer.start(init_for(server)), nullptr);
  ASSERT_TRUE(writer.replace("CNTL-CFG", "c1", json{{"x", 1}}));
  TMongoAuth db("c1", o);
  ASSERT_NE(db.start(init_for(server)), nullptr) << dump(log);

  testkit::kesta::LoopThread loop;
  Received got;
  // The thread id is kept with the document to show later where the handler ran.
  MongoChangeListener listener(db, loop.executor(), [&](json request) {
    std::lock_guard g(got.m);
    got.docs.push_back(std::move(request));
    got.threads.push_back(std::this_thread::get_id());
  });
  ASSERT_TRUE(listener.startup());
  EXPECT_TRUE(listener.running());
  // The stream is open once the server has seen its aggregate.
  ASSERT_TRUE(eventually([&] { return server.stats().commands["aggregate"] > 0; }, 5s));

  json request = {{"type", "VeltrinResidentialStatisticsGet"}, {"request", {{"onus", json::array({"onu-1"})}}}};
  ASSERT_TRUE(writer.replace("OLT-STATE", "olt-1", json{{"x", 1}}));  // another collection: not handed on
  // Taken before the insert, so the 1500 ms cover the write, the stream's read and the hop to the
  // loop.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(writer.insert("AUTH-STATS-REQ", std::string("req-1"), request));
  ASSERT_TRUE(eventually([&] { return got.size() >= 1; }, 5s)) << dump(log);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  // An update event by itself carries just the changed fields; the stream's updateLookup mode adds
  // the stored document, which is what the handler receives.
  ASSERT_TRUE(writer.update("AUTH-STATS-REQ", json{{"_id", "req-1"}}, json{{"$set", {{"state", "seen"}}}}));
  ASSERT_TRUE(eventually([&] { return got.size() >= 2; }, 5s)) << dump(log);

  listener.shutdown();
  EXPECT_FALSE(listener.running());
  std::lock_guard g(got.m);
  // One for the insert and one for the update. The OLT-STATE write came before both, so it would
  // have shown up by now.
  ASSERT_EQ(got.docs.size(), 2u);
  json want = request;
  want["_id"] = "req-1";
  EXPECT_EQ(got.docs[0]["_id"], "req-1");
  EXPECT_EQ(got.docs[0]["type"], want["type"]);
  EXPECT_EQ(got.docs[0]["request"], want["request"]);
  EXPECT_EQ(got.docs[1]["state"], "seen");  // the full document after the change
  // The handler has to run on the monitor's loop, not on the listener's own thread.
  for (auto id : got.threads) EXPECT_EQ(id, loop.id());
}

TEST(AuthChangeListener, AChangeWithoutItsDocumentGivesAnEmptyRequest) {
  common::logging::get_logger(kListenerLog).set_propagate(false);
  LogCapture log(kListenerLog);
  TestServer server(listener_server_options());
  ASSERT_TRUE(server.start());
  common::mongo::TMongoOptions o;
  o.logger = &common::logging::get_logger(kListenerLog);
  o.server_selection_timeout_ms = 1000;
  common::mongo::TMongo writer(0, "writer", true, o);
  ASSERT_NE(writer.start(init_for(server)), nullptr);
  // Inserted before the listener starts, so the single document counted at the end comes from the
  // update and not from this insert.
  ASSERT_TRUE(writer.insert("AUTH-STATS-REQ", std::string("req-gone"), json{{"type", "x"}}));
  TMongoAuth db("c1", o);
  ASSERT_NE(db.start(init_for(server)), nullptr);

  testkit::kesta::LoopThread loop;
  Received got;
  // The listener's idle pause on a test clock holds it between two reads.
  common::ManualClock pause_clock;
  MongoChangeListenerOptions lo;
  lo.logger = &common::logging::get_logger(kListenerLog);
  lo.clock = &pause_clock;
  MongoChangeListener listener(
      db, loop.executor(),
      [&](json request) {
        std::lock_guard g(got.m);
        got.docs.push_back(std::move(request));
      },
      lo);
  ASSERT_TRUE(listener.startup());
  // Returns once the listener sleeps on the test clock. Until the advance below it reads nothing,
  // so the update and the removal are both done before it looks.
  ASSERT_TRUE(pause_clock.await_waiters(1));
  // Updated, then gone before the listener reads the change: the server's
  // look-up finds no document.
  ASSERT_TRUE(writer.update("AUTH-STATS-REQ", json{{"_id", "req-gone"}}, json{{"$set", {{"n", 1}}}}));
  ASSERT_TRUE(writer.remove("AUTH-STATS-REQ", "req-gone"));
  pause_clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return got.size() >= 1; }, 5s)) << dump(log);
  listener.shutdown();
  std::lock_guard g(got.m);
  ASSERT_EQ(got.docs.size(), 1u);  // the delete is not a request
  // The update still counts as a request; its missing document arrives as {} and not as null.
  EXPECT_EQ(got.docs[0], json::object());
}

TEST(AuthChangeListener, ShutdownEndsTheThreadWhileTheServerIsGone) {
  common::logging::get_logger(kListenerLog).set_propagate(false);
  LogCapture log(kListenerLog);
  TestServer server(listener_server_options());
  ASSERT_TRUE(server.start());
  common::mongo::TMongoOptions o;
  o.logger = &common::logging::get_logger(kListenerLog);
  // Kept short so that an attempt to reach the stopped server can end well within the 3 s allowed
  // for the shutdown below.
  o.server_selection_timeout_ms = 500;
  TMongoAuth db("c1", o);
  ASSERT_NE(db.start(init_for(server)), nullptr);  // retry delay 10: a missing database is no end
  testkit::kesta::LoopThread loop;
  // Atomic, because the handler would count on the loop's thread while the test reads the value
  // here.
  std::atomic<int> calls{0};
  MongoChangeListenerOptions lo;
  lo.logger = &common::logging::get_logger(kListenerLog);
  MongoChangeListener listener(db, loop.executor(), [&](json) { ++calls; }, lo);
  ASSERT_TRUE(listener.startup());
  server.stop();
  // Either line shows that the listener has noticed the loss. Shutting down before that would only
  // test a healthy connection.
  auto lost = [&] {
    return log.has(common::logging::Level::Alert, "Authenticator: Database Listener: Connection to MongoDB has been lost: ") ||
           log.has(common::logging::Level::Error, "Authenticator: Database Listener: ");
  };
  ASSERT_TRUE(eventually(lost, 10s))
      << dump(log);
  const auto t0 = std::chrono::steady_clock::now();
  listener.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(listener.running());
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace kesta
