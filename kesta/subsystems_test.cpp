// The daemon's own tables against the test database: the listener of
// statistics requests starts after the database, hands requests to the
// statistics monitor's handler and ends within the shutdown budget.

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "kesta/authenticator.h"
#include "kesta/db/mongo_change_listener.h"
#include "testing/support/kesta/app_runner.h"
#include "testing/support/kesta/loop_thread.h"
#include "testing/support/common/mongo_test_support.h"

namespace kesta {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using common::logging::Level;
using common::logging::LogCapture;
namespace mt = common::mongo::testing;

// Threads of this process that carry the listener's kernel name (15 bytes).
int listener_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == std::string("MongoChangeListener").substr(0, 15)) ++n;
  }
  return n;
}

struct StatsRequests {
  std::mutex m;
  std::vector<json> docs;
  std::vector<std::thread::id> threads;
  std::vector<std::chrono::steady_clock::time_point> at;
  StatsRequestSink::Handler handler() {
    return [this](json request) {
      std::lock_guard g(m);
      docs.push_back(std::move(request));
      threads.push_back(std::this_thread::get_id());
      at.push_back(std::chrono::steady_clock::now());
    };
  }
  size_t size() {
    std::lock_guard g(m);
    return docs.size();
  }
};

// The standard tables on a main loop of its own thread, against a test
// server that is a replica set member (change streams need one).
class DbListenerSubsystem : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_exit_flag();
    ASSERT_TRUE(server_.start());
    common::mongo::TMongoOptions o;
    o.server_selection_timeout_ms = 1000;
    writer_ = std::make_unique<common::mongo::TMongo>(0, "writer", true, o);
    ASSERT_NE(writer_->start(mt::init_for(server_)), nullptr);
  }
  void TearDown() override {
    work_.reset();
    if (runner_.joinable()) {
      loop_.stop();
      runner_.join();
    }
    clear_exit_flag();
    if (out_) std::fclose(out_);
  }

  static testkit::mongo::ServerOptions replica_member() {
    auto o = mt::server_options();
    o.replica_set = "rs0";
    return o;
  }
  json config() const {
    json c = mt::init_for(server_);
    c["CNTL"] = {{"Auth", true}};
    c["interface"] = "lo";
    c["interface_namespace"] = "";
    c["Logging"] = {{"Directory", dir_.path()}, {"FileSize", 1000000}, {"FileCount", 2}};
    c["Authenticator"] = {{"Debug", true}, {"Leaks", 0}, {"Threading", 1}, {"Timed", false}, {"Database Threading", 2}};
    return c;
  }
  // The daemon's tables, but for the EAPOL end: it needs a raw socket on a
  // veth, which these tests of the database side do not have.
  static SubsystemTables standard_tables() {
    SubsystemTables t = SubsystemTables::standard();
    t.set_start("Client", [](Authenticator&) -> asio::awaitable<bool> { co_return true; });
    return t;
  }
  AuthenticatorOptions options() const {
    AuthenticatorOptions o;
    o.out = out_;
    o.dump_directory = dir_.path();
    return o;
  }
  // Closes the application and waits for its main task, also when an
  // assertion leaves the test early: the loop must not outlive it running.
  struct Ending {
    Authenticator& app;
    std::future<void>& done;
    ~Ending() {
      if (!done.valid() || done.wait_for(0s) == std::future_status::ready) return;
      app.close();
      done.wait_for(20s);
    }
  };
  std::future<void> run(Authenticator& app) { return testkit::kesta::run_main_task(loop_, app, runner_); }
  // The listener runs and its stream is open at the server.
  void await_listening(Authenticator& app) {
    ASSERT_TRUE(common::eventually([&] { return log_.has(Level::Info, app.module() + ": DBListener subsystem started"); },
                                   20s))
        << mt::dump(log_);
    ASSERT_TRUE(common::eventually([&] { return server_.stats().commands["aggregate"] > 0; }, 10s));
    EXPECT_EQ(listener_threads(), 1);
  }
  void insert_request(const std::string& id, const json& body) {
    ASSERT_TRUE(writer_->insert(kStatsRequestCollection, id, body));
  }

  testkit::mongo::TestServer server_{replica_member()};
  std::unique_ptr<common::mongo::TMongo> writer_;
  common::logging::TempDir dir_;
  std::FILE* out_ = std::fopen(dir_.file("out.txt").c_str(), "w+");
  LogCapture log_{"Auth"};
  asio::io_context loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::thread runner_;
};

TEST_F(DbListenerSubsystem, RequestsReachTheMonitorsHandlerAndShutdownEndsTheThread) {
  testkit::kesta::LoopThread monitor;
  StatsRequests got;
  SubsystemTables tables = standard_tables();
  // Where the statistics monitor's start hooks in: before DBListener.
  tables.set_start("Statistics", [&](Authenticator& app) -> asio::awaitable<bool> {
    app.set_stats_request_handler(monitor.executor(), got.handler());
    co_return true;
  });
  Authenticator app(config(), loop_, std::move(tables), options());
  auto done = run(app);
  Ending ending{app, done};
  ASSERT_NO_FATAL_FAILURE(await_listening(app));

  const json body = {{"type", "VeltrinResidentialStatisticsGet"}, {"request", {{"onus", json::array({"onu-1", "onu-2"})}}}};
  const auto t0 = std::chrono::steady_clock::now();
  insert_request("req-1", body);
  ASSERT_TRUE(common::eventually([&] { return got.size() >= 1; }, 5s)) << mt::dump(log_);
  {
    std::lock_guard g(got.m);
    EXPECT_LT(got.at[0] - t0, 1500ms);
    json want = {{"_id", "req-1"}};
    want.update(body);
    EXPECT_EQ(got.docs[0], want);
    EXPECT_EQ(got.threads[0], monitor.id());
  }

  const auto closing = std::chrono::steady_clock::now();
  app.close();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 15s);
  EXPECT_EQ(listener_threads(), 0);
  EXPECT_EQ(app.db_listener, nullptr);
  const std::string m = app.module();
  EXPECT_TRUE(log_.has(Level::Notice, m + ": DBListener subsystem shutting down"));
  EXPECT_FALSE(log_.has(Level::Notice, "unable to fully shutdown")) << mt::dump(log_);
}

// No monitor yet: requests are dropped with a NOTICE. The handler is looked
// up for every request, so one set later takes the next.
TEST_F(DbListenerSubsystem, WithoutAHandlerRequestsAreDroppedUntilOneIsSet) {
  testkit::kesta::LoopThread monitor;
  StatsRequests got;
  SubsystemTables tables = standard_tables();
  // A Statistics start that sets no handler.
  tables.set_start("Statistics", [](Authenticator&) -> asio::awaitable<bool> { co_return true; });
  Authenticator app(config(), loop_, std::move(tables), options());
  auto done = run(app);
  Ending ending{app, done};
  ASSERT_NO_FATAL_FAILURE(await_listening(app));

  insert_request("req-early", json{{"type", "x"}});
  const std::string dropped = app.module() + ": Database Listener: No statistics monitor, request \"req-early\" dropped";
  ASSERT_TRUE(common::eventually([&] { return log_.has(Level::Notice, dropped); }, 5s)) << mt::dump(log_);

  std::promise<void> set;
  asio::post(loop_, [&] {
    app.set_stats_request_handler(monitor.executor(), got.handler());
    set.set_value();
  });
  set.get_future().wait();
  insert_request("req-late", json{{"type", "y"}});
  ASSERT_TRUE(common::eventually([&] { return got.size() >= 1; }, 5s)) << mt::dump(log_);
  app.close();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  std::lock_guard g(got.m);
  ASSERT_EQ(got.docs.size(), 1u);
  EXPECT_EQ(got.docs[0], (json{{"_id", "req-late"}, {"type", "y"}}));
  EXPECT_EQ(log_.count(Level::Notice, "No statistics monitor"), 1u);
}

// A listener held in a database call past the budget is reported, and the
// sequence does not wait for it before its time is up.
TEST_F(DbListenerSubsystem, AListenerStuckPastTheBudgetIsReported) {
  AuthenticatorOptions o = options();
  o.shutdown_budget = 300ms;
  Authenticator app(config(), loop_, standard_tables(), o);
  auto done = run(app);
  Ending ending{app, done};
  ASSERT_NO_FATAL_FAILURE(await_listening(app));

  // Every reply now waits 3 s: the listener's next read of the stream,
  // once the server has it, holds the thread in a call. A read already
  // under way when the delay began ends first, after up to 5 s.
  server_.set_reply_delay(3000ms);
  const uint64_t reads = server_.stats().commands["getMore"];
  ASSERT_TRUE(common::eventually([&] { return server_.stats().commands["getMore"] > reads; }, 15s));
  const auto closing = std::chrono::steady_clock::now();
  app.close();
  const std::string stuck = app.module() + ": MongoChangeListener subsystem unable to fully shutdown";
  ASSERT_TRUE(common::eventually([&] { return log_.has(Level::Notice, stuck); }, 5s)) << mt::dump(log_);
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 1500ms);
  EXPECT_EQ(listener_threads(), 1);  // still in its call when reported
  server_.set_reply_delay(0ms);      // the held reply keeps its 3 s; the database's close is quick
  // The sequence's end joins it before the database closes.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << mt::dump(log_);
  EXPECT_EQ(listener_threads(), 0);
}

}  // namespace
}  // namespace kesta
