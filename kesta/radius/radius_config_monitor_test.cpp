// The configuration monitor as the "RADIUS" start builds it (monitor,
// running configuration and session manager bound by make_radius_side),
// against the test database server on the test clock: start-up
// validation and its failures, the engine-state keys, the carry-over of
// the stored state, the 10-s period, merged requests, the recovery of a
// failed check task, close, and readers on other threads during passes.

#include "kesta/radius/radius_config_monitor.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/version.h"
#include "kesta/db/tmongo_auth.h"
#include "kesta/radius/radius_startup.h"
#include "testing/support/common/mongo_test_support.h"
#include "testing/support/kesta/client_fakes.h"
#include "testing/support/kesta/server_session_fakes.h"

namespace kesta {
namespace {

using namespace std::chrono_literals;
using common::logging::Level;
using json = nlohmann::ordered_json;
using common::mongo::testing::init_for;
using common::mongo::testing::server_options;
namespace tk = testkit::kesta;

constexpr const char* kMonDev = "02:aa:bb:cc:dd:ee";
const std::string kMonPrefix = std::string("Authenticator ") + kMonDev + ": RadiusConfigMonitor: ";
constexpr const char* kMonSecret = "monitor-s3cret";

// Hands back a default connection without opening a socket, so the sessions need no RADIUS server.
asio::awaitable<RadiusConnection> mon_no_connection(RadiusServerSession&, AddressFamily) { co_return RadiusConnection{}; }

json mon_server(const std::string& ip, int port, int priority) {
  return json{{"IP Address", ip}, {"Port", port}, {"Priority", priority}};
}

// The secret can be replaced because an empty one makes the whole section invalid, which one of
// the validation cases relies on.
json mon_radius(std::vector<json> servers, const std::string& secret = kMonSecret) {
  return json{{"Shared Secret", secret},
              {"Servers", servers},
              {"User Access Monitoring", {{"Enable", false}}},
              {"Failure Threshold", 4}};
}

// Keeps the values in the order and the JSON type in which the passes hand them over. The sink may
// be called on any thread, hence the lock and the copy returned by got().
class MonSample final : public StatsSampleSink {
 public:
  void set_stats_sample_rate(const json& v) override {
    std::lock_guard lk(m);
    rates.push_back(v);
  }
  std::vector<json> got() {
    std::lock_guard lk(m);
    return rates;
  }
  std::mutex m;
  std::vector<json> rates;
};

// The loop runs on a manual clock, while database calls run on real pool threads. Tests therefore
// have two ways to wait: until() carries the test clock across periods, and pump() gives the pool
// real time while the clock barely moves.
class ConfigMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    common::mongo::TMongoOptions o;
    // One second, so that a test fails soon if the server cannot be reached.
    o.server_selection_timeout_ms = 1000;
    db_ = std::make_unique<TMongoAuth>(kMonDev, o);
    ASSERT_NE(db_->start(init_for(server_)), nullptr);
  }
  void TearDown() override {
    // The manager is closed on its own loop, and the lambda's copy keeps it alive until then. A
    // test that made no side has no manager to close.
    if (side_.manager) asio::post(loop_.loop(), [m = side_.manager] { m->close(); });
    loop_.settle();
    side_ = {};
    // Runs the handlers that dropping the side may have queued, before the pool is joined.
    loop_.settle();
    pool_.join();
  }

  json init() const {
    return json{{"interface", "eth-test"},
                {"JSON File", "/etc/halvo/VeltrinInit.json"},
                {"CNTL", {{"UMT interface", "vethX"}}}};
  }
  void make_side(json app_config, TMongoAuth* db) {
    RadiusSideOptions o;
    o.device_id = kMonDev;
    o.app_config = std::move(app_config);
    o.loop = &loop_.loop();
    o.pool = &pool_;
    o.database = db;
    o.statistics = &samples_;
    o.out = out_.f;
    o.debug = true;  // every loop-bound call is checked
    o.connector = mon_no_connection;
    o.monitor_factory = [](RadiusServerSession&) { return std::make_unique<tk::RecordingMonitor>(); };
    side_ = make_radius_side(std::move(o));
  }
  void start(json app_config) {
    make_side(std::move(app_config), db_.get());
    asio::co_spawn(loop_.loop(), radius_manager_main_task(side_), asio::detached);
  }
  // Later tests count on this replacing the stored document whole: after a second put the keys of
  // the first one are gone.
  void put(const char* coll, const json& doc) { ASSERT_TRUE(db_->insert(coll, kMonDev, doc, true)); }
  // `extra` supplies the other top-level keys of the document; a null section leaves "RADIUS" out.
  void put_cfg(const json& section, json extra = json::object()) {
    json doc = extra;
    if (!section.is_null()) doc["RADIUS"] = section;
    put("CNTL-CFG", doc);
  }
  void put_engine() { put("CNTL-ENGINE-STATE", json{{"Relay", {{"Version", "relay-1"}}}}); }
  // A missing document gives null. Indexing that temporary with [] yields null again, so a polling
  // predicate can run before the document exists.
  json stored(const char* coll) { return db_->find(coll, kMonDev).value_or(json()); }
  // Counts only passes that reach the "RADIUS" section: validation passes and passes that throw do
  // not log this line. Nothing suspends between the line and the applying of the section.
  size_t passes() const { return log_.count(Level::Info, kMonPrefix + "Checking RADIUS configuration"); }
  bool until(const std::function<bool()>& pred, common::Clock::duration limit, common::Clock::duration step = 50ms) {
    return loop_.run_until(pred, limit, step);
  }
  // Runs the loop in real time, the test clock 1 ms a step (the test
  // server's reply delay runs on it), far from any period's end.
  bool pump(const std::function<bool()>& pred, std::chrono::milliseconds real_limit = 5s) {
    // With a predicate that is never true this becomes a plain wait of real_limit, which the tests
    // use to show that no further pass follows.
    const auto end = std::chrono::steady_clock::now() + real_limit;
    while (std::chrono::steady_clock::now() < end) {
      clock_.advance(1ms);
      loop_.settle();
      if (pred()) return true;
    }
    return pred();
  }
  // Returns after the first applied pass, not merely after validation. That pass comes
  // INITIAL_DELAY, 3 s, after validation, and the limit of 8 s lies below the shortest period of
  // 9.5 s. A failed assertion leaves only this helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void start_valid(const json& section, json extra = json::object()) {
    put_cfg(section, std::move(extra));
    put_engine();
    start(init());
    ASSERT_TRUE(until([&] { return passes() >= 1; }, 8s)) << common::mongo::testing::dump(log_.capture);
  }

  tk::CapturedAuthLog log_;
  common::logging::Stream out_;
  // The order of these members matters. The clock is installed as the default before the loop and
  // the server are built, and destruction runs backwards, so the side goes before the pool, the
  // database and the loop it points to.
  common::ManualClock clock_;
  common::ScopedDefaultClock use_{clock_};
  tk::DrivenLoop loop_{clock_};
  testkit::mongo::TestServer server_{server_options()};
  std::unique_ptr<TMongoAuth> db_;
  asio::thread_pool pool_{2};
  MonSample samples_;
  RadiusSide side_;
};

// The configuration is complete from the start and only the engine-state document is missing, so
// validation gets past its first check and stops at the second until put_engine() supplies it.
TEST_F(ConfigMonitorTest, BeforeTheRelayValidationFailsEachPeriodUntilTheEngineStateExists) {
  put_cfg(mon_radius({mon_server("10.0.0.1", 1812, 2), mon_server("10.0.0.2", 1813, 1)}),
          json{{"Logging", {{"Auth", {{"Console", "INFO"}, {"File", "DEBUG"}}}}}, {"CNTL", {{"Statistic Sample", 120}}}});
  start(init());
  const std::string missing =
      std::string("db_init_cntl_engine_state - Collection CNTL-ENGINE-STATE not found for controller: ") + kMonDev;
  // The warning comes from the pool, the pass's end after it on the loop.
  ASSERT_TRUE(pump(
      [&] { return log_.has(Level::Notice, kMonPrefix + "Failed to get initial CNTL-ENGINE-STATE or shutdown signaled"); }));
  EXPECT_EQ(log_.count(Level::Warning, missing), 1u);
  EXPECT_TRUE(log_.has(Level::Notice, kMonPrefix + "Authenticator version " + std::string(common::VERSION)));
  EXPECT_NE(out_.text().find("Authenticator version " + std::string(common::VERSION)), std::string::npos);
  EXPECT_FALSE(side_.monitor->valid_config());
  // The period is 10 s less or more 5 %, counted from the first run at
  // start (the pass's database calls take real time, not the period's).
  const std::string periodic = "Authenticator: RadiusConfigMonitor: Running periodic task";
  EXPECT_EQ(log_.count(Level::Debug, periodic), 1u);
  ASSERT_TRUE(until([&] { return log_.count(Level::Debug, periodic) == 2; }, 11s, 20ms));
  // 10 s less 5 % is 9.5 s. The upper bound is 10.5 s plus one 20 ms step of the until() above.
  EXPECT_GE(loop_.elapsed(), 9500ms);
  EXPECT_LE(loop_.elapsed(), 10520ms);
  // Waited for separately, because the periodic task logs its line before the pool has done the
  // read that leads to the warning.
  ASSERT_TRUE(until([&] { return log_.count(Level::Warning, missing) == 2; }, 2s)) << "each period's pass fails again";
  EXPECT_EQ(side_.manager->session_count(), 0u);

  put_engine();
  // The next period ends after 10.5 s at the latest; the rest of the 14 s is room for the database
  // calls.
  ASSERT_TRUE(until([&] { return side_.monitor->valid_config(); }, 14s)) << common::mongo::testing::dump(log_.capture);
  EXPECT_EQ(log_.count(Level::Notice, kMonPrefix + "Configuration is valid"), 1u);
  const json engine = stored("CNTL-ENGINE-STATE");
  EXPECT_EQ(engine["Relay"]["Version"], "relay-1");  // the relay's keys stay
  EXPECT_EQ(engine["Auth"]["Version"], std::string(common::VERSION));
  EXPECT_EQ(engine["Auth"]["CFG Read Failed"], false);
  EXPECT_EQ(engine["Auth"]["Interface"], "eth-test");
  EXPECT_EQ(engine["Auth"]["UMT Interface"], "vethXeap");
  ASSERT_TRUE(engine["Auth"]["Start Time"].is_string());
  // The test server keeps "$set" paths in its own order.
  EXPECT_EQ(nlohmann::json(engine["Logging"]["Auth"]),
            (nlohmann::json{{"MongoDB", "DISABLE"}, {"Console", "INFO"}, {"File", "DEBUG"}, {"Syslog", nullptr}}));
  const json auth = stored("CNTL-AUTH-STATE");
  ASSERT_EQ(auth["Servers"].size(), 2u);
  EXPECT_TRUE(auth["Active Server"].is_null());  // chosen by the first RADIUS update
  // The shared secret of the configuration must not turn up anywhere in the stored state.
  EXPECT_EQ(auth.dump().find(kMonSecret), std::string::npos);
  EXPECT_TRUE(common::eventually([&] { return side_.manager->session_count() == 2; }));
  // "Statistic Sample" is already configured, but the validating pass does not hand it on; only
  // the passes after it do.
  EXPECT_TRUE(samples_.got().empty());

  // The first update follows after INITIAL_DELAY, not a whole period.
  const auto valid_at = loop_.elapsed();
  // 7 s is shorter than any period, so only the follow-up timer can bring this pass about.
  ASSERT_TRUE(until([&] { return passes() >= 1; }, 7s));
  // The 3 s less one 50 ms step: until() may notice the valid state up to a step after the timer
  // was set.
  EXPECT_GE(loop_.elapsed() - valid_at, 2950ms);
  EXPECT_EQ(side_.monitor->current_config()->active_index(), 1u);
  EXPECT_EQ(samples_.got(), std::vector<json>{120});
  EXPECT_TRUE(common::eventually([&] { return stored("CNTL-AUTH-STATE")["Active Server"] == 1; }));
}

// The cases follow the order of the steps in startup_validation(), each getting one step further
// than the one before or failing the same step for another reason. Whatever the step, there must
// be no valid configuration, no session and no stored state.
TEST_F(ConfigMonitorTest, StartupValidationFailsAtTheFirstFailingStep) {
  struct Case {
    const char* what;
    bool database;
    json cfg;  // null: no CNTL-CFG
    bool engine;
    std::vector<std::pair<Level, std::string>> logs;
  };
  const std::vector<Case> cases = {
      {"no database", false, json{{"RADIUS", mon_radius({mon_server("10.0.0.1", 1812, 1)})}}, true,
       {{Level::Notice, kMonPrefix + "Database not currently available"}}},
      {"no CNTL-CFG", true, nullptr, true,
       {{Level::Debug, "db_init_cntl_engine_state called with an invalid controller configuration"},
        {Level::Notice, kMonPrefix + "Failed to get initial CNTL-ENGINE-STATE or shutdown signaled"}}},
      {"no RADIUS section", true, json{{"CNTL", {{"Auth", true}}}}, true,
       {{Level::Warning, kMonPrefix + "Radius configuration not found for controller " + kMonDev},
        {Level::Error, kMonPrefix + "MongoDB RADIUS configuration could not be retrieved from CTRL-CFG"}}},
      {"empty secret", true, json{{"RADIUS", mon_radius({mon_server("10.0.0.1", 1812, 1)}, "")}}, true,
       {{Level::Error, kMonPrefix + "MongoDB RADIUS configuration could not be retrieved from CTRL-CFG"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.capture.clear();
    // Takes away what the previous case left. The results are not checked, since a document may
    // well be absent.
    db_->remove("CNTL-CFG", kMonDev, false);
    db_->remove("CNTL-ENGINE-STATE", kMonDev, false);
    db_->remove("CNTL-AUTH-STATE", kMonDev, false);
    if (!c.cfg.is_null()) put("CNTL-CFG", c.cfg);
    if (c.engine) put_engine();
    make_side(init(), c.database ? db_.get() : nullptr);
    asio::co_spawn(loop_.loop(), radius_manager_main_task(side_), asio::detached);
    ASSERT_TRUE(pump([&] {
      // All expected lines are polled together because some come from pool threads and others from
      // the loop.
      for (const auto& [level, text] : c.logs)
        if (!log_.has(level, text)) return false;
      return true;
    })) << common::mongo::testing::dump(log_.capture);
    // Lets the pass run to its end after its last expected line, so that the negative checks below
    // do not come too early.
    loop_.settle();
    EXPECT_FALSE(side_.monitor->valid_config());
    EXPECT_FALSE(side_.monitor->current_config()->valid());
    EXPECT_EQ(side_.manager->session_count(), 0u);
    EXPECT_FALSE(db_->find("CNTL-AUTH-STATE", kMonDev));
    // Closed for each case, or its periodic task would go on logging into the next case's capture.
    asio::post(loop_.loop(), [m = side_.manager] { m->close(); });
    loop_.settle();
  }
}

// The second case has no "JSON File" either, so the message falls back to the default name. In
// both, validation must still succeed with the failure flag set.
TEST_F(ConfigMonitorTest, AnInitFileWithoutInterfaceIsReportedAndValidationGoesOn) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"JSON File", "/etc/halvo/VeltrinInit.json"}}, "/etc/halvo/VeltrinInit.json"},
      {json::object(), "PON Controller init"},
  };
  put_cfg(mon_radius({mon_server("10.0.0.1", 1812, 1)}));
  put_engine();
  for (const auto& [app, name] : cases) {
    SCOPED_TRACE(name);
    log_.capture.clear();
    make_side(app, db_.get());
    asio::co_spawn(loop_.loop(), radius_manager_main_task(side_), asio::detached);
    ASSERT_TRUE(pump([&] { return side_.monitor->valid_config(); })) << common::mongo::testing::dump(log_.capture);
    EXPECT_TRUE(log_.has(Level::Error, kMonPrefix + "Interface is not configured in file: " + name));
    EXPECT_NE(out_.text().find("Interface is not configured in file: " + name), std::string::npos);
    EXPECT_TRUE(side_.monitor->cfg_read_failed());
    EXPECT_EQ(stored("CNTL-ENGINE-STATE")["Auth"]["CFG Read Failed"], true);
    // Neither case has a "CNTL" section, so the name is the default "orvikvirt" with "eap"
    // appended.
    EXPECT_EQ(stored("CNTL-ENGINE-STATE")["Auth"]["UMT Interface"], "orvikvirteap");
    EXPECT_TRUE(common::eventually([&] { return stored("CNTL-AUTH-STATE")["CNTL"]["CFG Read Failed"] == true; }));
    asio::post(loop_.loop(), [m = side_.manager] { m->close(); });
    loop_.settle();
  }
}

// The stored list has the servers in the order 2, 1, 3 and the configuration in the order 1, 2, 3.
// Matching by position would therefore give the wrong state to the first two.
TEST_F(ConfigMonitorTest, ARestartTakesTheStoredStateByAddressAndPortButNotTheActiveServer) {
  json old_servers = json::array();
  // The counters run from 1 to 7, all different, so a value copied into the wrong field would
  // show.
  old_servers.push_back(json{{"IP Address", "10.0.0.2"}, {"Port", 1813}, {"Priority", 1}, {"Status", "DOWN"},
                             {"Last State Change", "2026-01-01 10:00:00"}, {"Monitoring Auth Complete", 1},
                             {"Monitoring Auth Timeout", 2}, {"Current Auth Complete", 3}, {"Current Auth Timeout", 4},
                             {"Total Auth Complete", 5}, {"Total Auth Timeout", 6}, {"Revive Num", 7}});
  old_servers.push_back(json{{"IP Address", "10.0.0.1"}, {"Port", 1812}, {"Status", "UP"}, {"Total Auth Complete", 9}});
  // Same address, other port: a different server.
  old_servers.push_back(json{{"IP Address", "10.0.0.3"}, {"Port", 1999}, {"Status", "DOWN"}});
  // Index 0 is stored so that the checks for an unset active server below prove it was dropped,
  // not that it was never there.
  put("CNTL-AUTH-STATE", json{{"Servers", old_servers}, {"Active Server", 0}});
  put_cfg(mon_radius({mon_server("10.0.0.1", 1812, 2), mon_server("10.0.0.2", 1813, 1), mon_server("10.0.0.3", 1812, 3)}));
  put_engine();
  start(init());
  // pump() rather than until(), to look at the state before the follow-up pass has chosen an
  // active server.
  ASSERT_TRUE(pump([&] { return side_.monitor->valid_config(); })) << common::mongo::testing::dump(log_.capture);
  json list = side_.monitor->server_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["Status"], "UP");
  EXPECT_EQ(list[0]["Total Auth Complete"], 9);
  // The stored entry for this server has no such counter, so it starts at 0.
  EXPECT_EQ(list[0]["Total Auth Timeout"], 0);
  EXPECT_EQ(list[1]["Status"], "DOWN");
  EXPECT_EQ(list[1]["Last State Change"], "2026-01-01 10:00:00");
  // Follows the values 1 to 7 stored above, in the same order as the keys listed here.
  int n = 1;
  for (const char* k : {"Monitoring Auth Complete", "Monitoring Auth Timeout", "Current Auth Complete",
                        "Current Auth Timeout", "Total Auth Complete", "Total Auth Timeout", "Revive Num"})
    EXPECT_EQ(list[1][k], n++) << k;
  // Stored with port 1999 but configured with 1812, so the "DOWN" is not taken over and the server
  // starts up with a fresh change time.
  EXPECT_EQ(list[2]["Status"], "UP");
  EXPECT_FALSE(list[2]["Last State Change"].get<std::string>().empty());
  EXPECT_FALSE(side_.monitor->current_config()->active_index());
  // The whole-document replace is handed to the pool, not awaited; the old
  // document also lists three servers, so wait for the configured order.
  json doc;
  EXPECT_TRUE(common::eventually([&] {
    doc = stored("CNTL-AUTH-STATE");
    return doc["Servers"].size() == 3 && doc["Servers"][0].value("IP Address", "") == "10.0.0.1";
  }));
  EXPECT_EQ(doc["Servers"][1]["Status"], "DOWN");
  EXPECT_EQ(doc["Servers"][1]["Total Auth Timeout"], 6);
  EXPECT_TRUE(doc["Active Server"].is_null());

  // Server 1 is down: the first update takes the up server 0 despite its priority.
  ASSERT_TRUE(until([&] { return passes() >= 1; }, 8s));
  EXPECT_EQ(side_.monitor->current_config()->active_index(), 0u);
}

TEST_F(ConfigMonitorTest, RequestsMergeIntoOnePassAndThoseDuringAPassIntoOneMore) {
  ASSERT_NO_FATAL_FAILURE(start_valid(mon_radius({mon_server("10.0.0.1", 1812, 1)})));
  // Starting from a valid configuration, the check task exists and waits for its event, so these
  // requests wake it rather than start it.
  const size_t before = passes();
  // From another thread, through the manager, while the loop stands still:
  // three requests before the pass begins are one pass.
  std::thread other([m = side_.manager] {
    // Other threads go through the manager, because run_check_config_task() itself belongs to the
    // loop.
    for (int i = 0; i < 3; ++i) m->request_config_pass();
  });
  other.join();
  ASSERT_TRUE(pump([&] { return passes() == before + 1; })) << common::mongo::testing::dump(log_.capture);
  // Keeps the loop going for 300 ms of real time, in which a second pass would show up if the
  // requests had not merged.
  pump([] { return false; }, 300ms);
  EXPECT_EQ(passes(), before + 1);

  // Four at once, then two queued behind them that run while that pass
  // waits for the database: one pass and one more.
  auto& loop = loop_.loop();
  asio::post(loop, [m = side_.monitor, &loop] {
    // The first call raises the flag and cancels the wait; the other three find it raised already
    // and add nothing.
    for (int i = 0; i < 4; ++i) m->run_check_config_task();
    asio::post(loop, [m] {
      m->run_check_config_task();
      m->run_check_config_task();
    });
  });
  // One pass from the first part, one for the four calls and one for the two that came during it
  // make before + 3.
  ASSERT_TRUE(pump([&] { return passes() == before + 3; }));
  pump([] { return false; }, 300ms);
  EXPECT_EQ(passes(), before + 3);
}

// Covers what the periodic write does to an engine state that was replaced by the relay, and then
// to one that is gone.
TEST_F(ConfigMonitorTest, ValidPassesRefreshTheLoggingKeysAndGoOnWithoutTheEngineState) {
  ASSERT_NO_FATAL_FAILURE(start_valid(mon_radius({mon_server("10.0.0.1", 1812, 2), mon_server("10.0.0.2", 1812, 1)}),
                                      json{{"Logging", {{"Auth", {{"Console", "INFO"}}}}}}));
  EXPECT_EQ(side_.monitor->current_config()->active_index(), 1u);
  // The relay restarts: its fresh document has none of our keys.
  put("CNTL-ENGINE-STATE", json{{"Relay", {{"Version", "relay-2"}}}});
  put_cfg(mon_radius({mon_server("10.0.0.1", 1812, 2), mon_server("10.0.0.2", 1812, 1)}),
          json{{"Logging", {{"Auth", {{"Console", "WARNING"}, {"Syslog", "ERROR"}}}}}, {"CNTL", {{"Statistic Sample", 30}}}});
  // The loop has not run since the two writes, so the next counted pass is the first to see both.
  const size_t n = passes();
  ASSERT_TRUE(until([&] { return passes() == n + 1; }, 14s));
  json engine = stored("CNTL-ENGINE-STATE");
  // "File" has no level in the new configuration and is written as null, although the document did
  // not contain the key at all.
  EXPECT_EQ(nlohmann::json(engine["Logging"]["Auth"]),
            (nlohmann::json{{"MongoDB", "DISABLE"}, {"Console", "WARNING"}, {"File", nullptr}, {"Syslog", "ERROR"}}));
  EXPECT_FALSE(engine.contains("Auth")) << "the start-up keys return only with the next start";
  EXPECT_EQ(samples_.got().back(), 30);

  // Without the document the pass warns and still applies the section.
  ASSERT_TRUE(db_->remove("CNTL-ENGINE-STATE", kMonDev));
  put_cfg(mon_radius({mon_server("10.0.0.1", 1812, 1), mon_server("10.0.0.2", 1812, 2)}));
  ASSERT_TRUE(until([&] { return passes() == n + 2; }, 14s));
  EXPECT_TRUE(log_.has(Level::Warning,
                       std::string("db_update_cntl_engine_state_auth_logs - Collection CNTL-ENGINE-STATE not found "
                                   "for controller: ") + kMonDev));
  EXPECT_FALSE(db_->find("CNTL-ENGINE-STATE", kMonDev)) << "a pass never creates it";
  EXPECT_EQ(side_.monitor->current_config()->active_index(), 0u);
  EXPECT_TRUE(log_.has(Level::Notice, kMonPrefix + "Changing server key from 10.0.0.2:1812 to 10.0.0.1:1812 w/ index: 0"))
      << common::mongo::testing::dump(log_.capture);
}

TEST_F(ConfigMonitorTest, AnUnreadableConfigurationEndsTheCheckTaskAndTheNextPeriodStartsAnother) {
  ASSERT_NO_FATAL_FAILURE(start_valid(mon_radius({mon_server("10.0.0.1", 1812, 1)})));
  // Without the document the read yields no object, and a pass after validation throws on that
  // instead of reporting a validation failure.
  ASSERT_TRUE(db_->remove("CNTL-CFG", kMonDev));
  const std::string failed = kMonPrefix + "Periodic config task failed due to an exception: CNTL-CFG could not be read";
  ASSERT_TRUE(until([&] { return log_.has(Level::Error, failed); }, 14s)) << common::mongo::testing::dump(log_.capture);
  // The running configuration stands.
  EXPECT_TRUE(side_.monitor->current_config()->valid());
  EXPECT_EQ(side_.manager->session_count(), 1u);
  // Passes that throw are not counted, so the count still stands where it was before the failure.
  const size_t n = passes();
  put_cfg(mon_radius({mon_server("10.0.0.1", 1812, 1), mon_server("10.0.0.9", 1812, 2)}));
  ASSERT_TRUE(until([&] { return passes() == n + 1; }, 14s));
  EXPECT_TRUE(common::eventually([&] { return side_.manager->session_count() == 2; }));
  // Exactly one: the failed task was not restarted until the next period, and by then the document
  // was back.
  EXPECT_EQ(log_.count(Level::Error, failed), 1u);
}

TEST_F(ConfigMonitorTest, CloseEndsTheCheckTaskAndThePasses) {
  ASSERT_NO_FATAL_FAILURE(start_valid(mon_radius({mon_server("10.0.0.1", 1812, 1)})));
  // The port identity: the EAP interface does not exist here; every call looks again.
  EXPECT_FALSE(side_.monitor->port_id());
  // A failed look-up is not remembered, so the second call logs its own line.
  EXPECT_FALSE(side_.monitor->port_id());
  EXPECT_EQ(log_.count(Level::Info, kMonPrefix + "Failed to get PORT ID: vethXeap"), 2u);

  // Closing the manager is expected to close the monitor too, which the checks below confirm.
  asio::post(loop_.loop(), [m = side_.manager] { m->close(); });
  // The line comes when the check task leaves its loop. Cancelling the timer wakes it, so this
  // need not wait out the 30 s step.
  ASSERT_TRUE(pump([&] { return log_.has(Level::Info, kMonPrefix + "Shutdown requested"); }));
  EXPECT_TRUE(side_.monitor->closed());
  const size_t n = passes();
  // Two periods take at most 21 s, so a periodic task still alive would have run at least twice in
  // 25 s.
  loop_.run_for(25s, 100ms);
  EXPECT_EQ(passes(), n);
  EXPECT_FALSE(side_.monitor->task().running());
}

// Readers on other threads take the list and the snapshots while passes
// on the loop swap the running configuration between two shapes.
TEST_F(ConfigMonitorTest, ReadersOnOtherThreadsSeeWholeListsWhilePassesChangeThem) {
  const json one = mon_radius({mon_server("10.0.0.1", 1812, 1)});
  const json two = mon_radius({mon_server("10.0.0.1", 1812, 2), mon_server("10.0.0.2", 1812, 1)});
  ASSERT_NO_FATAL_FAILURE(start_valid(one));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        const json list = side_.monitor->server_list();
        // Asks for the server that comes and goes, so both outcomes of the look-up occur.
        const json ts = side_.monitor->current_config()->get_config_ts(ServerKey{"10.0.0.2", 1812});
        // Either shape is accepted, since a reader cannot know which is current; a list of another
        // length or with a wrong address counts as torn.
        const bool whole = list.is_array() && (list.size() == 1 || list.size() == 2) &&
                           list[0]["IP Address"] == "10.0.0.1" &&
                           (list.size() == 1 || list[1]["IP Address"] == "10.0.0.2");
        // The number and the data must agree: no number with empty data, or a number with the data
        // of the server asked for.
        const bool ts_ok = ts["Server Number"].is_null() ? ts["Server Data"].empty()
                                                          : ts["Server Data"]["IP Address"] == "10.0.0.2";
        if (!whole || !ts_ok) ++torn;
        ++reads;
      }
    });
  // Even rounds install two servers and odd rounds one. The test starts with one, so every round
  // changes the length.
  for (int i = 0; i < 8; ++i) {
    put_cfg(i % 2 ? one : two);
    // Read before the request is posted, so the pass it brings about is sure to be counted.
    const size_t n = passes();
    // Posted because the call is bound to the loop, which is checked here as the side is built
    // with debug on.
    asio::post(loop_.loop(), [m = side_.monitor] { m->run_check_config_task(); });
    ASSERT_TRUE(pump([&] { return passes() == n + 1; }));
    EXPECT_EQ(side_.monitor->server_list().size(), i % 2 ? 1u : 2u);
  }
  stop = true;
  for (auto& r : readers) r.join();
  // Without a single read the check for torn lists would pass while proving nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace kesta
