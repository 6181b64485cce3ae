#include "common/mongo_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "testing/support/common/mongo_test_support.h"

namespace common::mongo {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::eventually;
using testing::init_for;
using testing::server_options;
using testkit::mongo::TestServer;

constexpr const char* kLog = "MongoLayerTest";

LayerOptions options() {
  logging::get_logger(kLog).set_propagate(false);
  LayerOptions o;
  o.logger = &logging::get_logger(kLog);
  o.retry_seconds = 0;
  return o;
}

// Callers beyond the pool's size wait for a client and are counted; growing
// the pool hands the waiting caller one at once (the driver's own pool would
// leave it waiting for a client to come back). The server holds every reply
// on its test clock, so the callers hold their clients at the same time.
TEST(MongoLayerPool, ACallerBeyondThePoolWaitsUntilTheResizeThatMakesRoom) {
  ManualClock server_clock;
  TestServer server(server_options(&server_clock));
  ASSERT_TRUE(server.start());
  LayerOptions o = options();
  o.pool_size = 3;
  MongoLayer layer(o);
  ASSERT_EQ(layer.connect(init_for(server)), MongoLayer::ConnectOutcome::Connected);
  ASSERT_TRUE(layer.replace_one("c", json{{"_id", 1}}, json{{"a", 1}}, true).ok);

  server.set_reply_delay(1s);
  constexpr int kCallers = 4;
  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  for (int k = 0; k < kCallers; ++k)
    callers.emplace_back([&] {
      FindResult r = layer.find_one("c", json{{"_id", 1}});
      EXPECT_FALSE(r.error) << r.error.message;
      EXPECT_TRUE(r.doc.has_value());
      ++done;
    });
  ASSERT_TRUE(eventually([&] {
    PoolStats s = layer.pool_stats();
    return s.in_use == 3 && s.waits == 1;
  })) << "in use " << layer.pool_stats().in_use << ", waits " << layer.pool_stats().waits;
  EXPECT_EQ(done.load(), 0);
  layer.resize_pool(kCallers);
  ASSERT_TRUE(eventually([&] { return layer.pool_stats().in_use == kCallers; }));

  server.set_reply_delay(0ms);
  EXPECT_TRUE(eventually([&] {
    server_clock.advance(1s);
    return done.load() == kCallers;
  }));
  for (auto& t : callers) t.join();
  PoolStats s = layer.pool_stats();
  EXPECT_EQ(s.size, 4u);
  EXPECT_EQ(s.in_use, 0u);
  EXPECT_EQ(s.peak_in_use, 4u);
  EXPECT_EQ(s.waits, 1u);
}

// As many callers as clients, all at once, many times over: none waits.
TEST(MongoLayerPool, APoolWithAClientPerThreadNeverMakesOneWait) {
  TestServer server(server_options());
  ASSERT_TRUE(server.start());
  constexpr int kThreads = 12, kEach = 25;
  LayerOptions o = options();
  o.pool_size = kThreads;
  MongoLayer layer(o);
  ASSERT_EQ(layer.connect(init_for(server)), MongoLayer::ConnectOutcome::Connected);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        WriteResult w = layer.replace_one("c", json{{"_id", t}}, json{{"n", k}}, true);
        EXPECT_TRUE(w.ok) << w.error.message;
      }
    });
  for (auto& t : threads) t.join();
  PoolStats s = layer.pool_stats();
  EXPECT_EQ(s.waits, 0u);
  EXPECT_LE(s.peak_in_use, static_cast<uint32_t>(kThreads));
  EXPECT_EQ(s.in_use, 0u);
}

// A stopping program whose database answers still has its writes done; once
// an operation could not reach the server, the following ones fail at once
// instead of each waiting out a server selection.
TEST(MongoLayerStop, AfterShutdownAnUnreachableDatabaseFailsOperationsAtOnce) {
  TestServer server(server_options());
  ASSERT_TRUE(server.start());
  LayerOptions o = options();
  o.server_selection_timeout_ms = 1500;
  MongoLayer layer(o);
  ASSERT_EQ(layer.connect(init_for(server)), MongoLayer::ConnectOutcome::Connected);
  layer.shutdown();
  EXPECT_TRUE(layer.replace_one("c", json{{"_id", 1}}, json{{"a", 1}}, true).ok);
  EXPECT_FALSE(layer.unreachable());

  server.stop();
  FindResult first = layer.find_one("c", json::object());
  EXPECT_TRUE(first.error.unreachable()) << first.error.message;
  EXPECT_TRUE(layer.unreachable());
  for (int k = 0; k < 3; ++k) {
    const auto start = std::chrono::steady_clock::now();
    WriteResult w = layer.update_one("c", json{{"_id", 1}}, json{{"$set", {{"a", 2}}}}, false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_EQ(w.error.kind, ErrorKind::ConnectionFailure);
    EXPECT_NE(w.error.message.find("stopping"), std::string::npos) << w.error.message;
  }
}

// A frozen server (connections open, no replies) ends an operation within
// the socket time-out, which the layer sets in the URI it builds and adds
// to an operator's URI that sets none.
TEST(MongoLayerStop, AFrozenServerEndsAnOperationWithinTheSocketTimeOut) {
  ManualClock server_clock;  // nothing advances it
  TestServer server(server_options(&server_clock));
  ASSERT_TRUE(server.start());
  json built = init_for(server);
  json operator_uri = built;
  operator_uri["MongoDB"] = {{"name", "halvo"}, {"db_uri", server.uri_for(testing::kUser, testing::kPassword)}};
  for (const json& init : {built, operator_uri}) {
    SCOPED_TRACE(init["MongoDB"].contains("db_uri") ? "operator URI" : "built URI");
    LayerOptions o = options();
    o.timeouts = UriTimeouts{2s, 500ms, 500ms};
    MongoLayer layer(o);
    server.set_reply_delay(0ms);
    ASSERT_EQ(layer.connect(init), MongoLayer::ConnectOutcome::Connected);
    ASSERT_TRUE(layer.replace_one("c", json{{"_id", 1}}, json{{"a", 1}}, true).ok);
    server.set_reply_delay(1h);
    auto op = std::async(std::launch::async, [&] { return layer.find_one("c", json::object()); });
    const bool ended = op.wait_for(10s) == std::future_status::ready;
    if (!ended) server.close_all_connections();  // frees the caller, so the test can end
    ASSERT_TRUE(ended) << "the operation waited for the frozen server";
    FindResult r = op.get();
    EXPECT_EQ(r.error.kind, ErrorKind::NetworkTimeout) << r.error.message;
    EXPECT_TRUE(layer.unreachable());
    server.set_reply_delay(0ms);
    server.close_all_connections();
  }
}

}  // namespace
}  // namespace common::mongo
