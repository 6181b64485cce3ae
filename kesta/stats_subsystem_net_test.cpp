// The statistics period through the daemon's own tables on the test clock:
// "Statistic Sample" in the controller configuration reaches the monitor
// through the configuration monitor's pass, and the records' times show
// when each periodic write ran.

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/time_text.h"
#include "kesta/authenticator.h"
#include "testing/netns.h"
#include "testing/support/common/mongo_test_support.h"
#include "testing/support/kesta/app_runner.h"
#include "testing/support/kesta/client_frames.h"
#include "testing/support/kesta/eapol_end.h"
#include "testing/support/kesta/relay_end.h"

namespace kesta {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using common::logging::Level;
namespace mt = common::mongo::testing;
namespace tk = testkit::kesta;

// The loopback interface has an all-zero hardware address. The daemon's documents are keyed by its
// interface's address, so the ids inserted here must match it.
constexpr const char* kDev = "00:00:00:00:00:00";  // "lo"

// Runs the application against a test database with its time replaced: its waits end when the test
// advances clock_. Members are destroyed in reverse order, so the loop outlives the application
// and the clock outlives the scope that installs it.
class StatisticsPeriodNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    clear_exit_flag();
    ASSERT_TRUE(server_.start());
    common::mongo::TMongoOptions o;
    o.server_selection_timeout_ms = 1000;
    db_ = std::make_unique<common::mongo::TMongo>(0, "fixture", true, o);
    ASSERT_NE(db_->start(mt::init_for(server_)), nullptr);
    ns_cli_ = fx_.add_namespace();
    const tk::EapolEnd end = tk::add_named_eapol_end(fx_, ns_cli_);
    umt_ = end.umt_interface;
    relay_ = std::make_unique<tk::RelayEnd>(end.relay, ns_cli_);
    // Installed before start_app builds the application, so that the daemon's timers are made on
    // the test clock.
    use_clock_ = std::make_unique<common::ScopedDefaultClock>(clock_);
  }
  // The order matters: close, let the shutdown finish, stop and join the loop thread, and only
  // then destroy the application, which that thread may still be running. The real clock comes
  // back last.
  void TearDown() override {
    if (app_) {
      app_->close();
      // The shutdown's own waits run on the test clock.
      const auto end = std::chrono::steady_clock::now() + 20s;
      // The 1 ms wait gives the loop thread real time between steps of 0.1 s. The 20 s limit is
      // real time, so a stuck shutdown fails the test instead of hanging it.
      while (done_.valid() && done_.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < end)
        clock_.advance(100ms);
      if (done_.valid()) {
        EXPECT_EQ(done_.wait_for(0s), std::future_status::ready);
      }
    }
    work_.reset();
    if (runner_.joinable()) {
      loop_.stop();
      runner_.join();
    }
    app_.reset();
    use_clock_.reset();
    clear_exit_flag();
  }

  void put_cfg(const json& cntl) {
    // The fixture starts no RADIUS server at this address; the configuration only has to be
    // accepted as valid.
    json radius = {{"Shared Secret", "period-s3cret"},
                   {"Servers", json::array({json{{"IP Address", "127.0.0.1"}, {"Port", 1812}, {"Priority", 1}}})},
                   {"User Access Monitoring", {{"Enable", false}}}};
    ASSERT_TRUE(db_->insert("CNTL-CFG", std::string(kDev), json{{"CNTL", cntl}, {"RADIUS", radius}}, true));
  }
  void start_app() {
    json c = mt::init_for(server_);
    c["interface"] = "lo";
    c["interface_namespace"] = "";
    c["CNTL"] = {{"Auth", true}, {"UMT interface", umt_}};
    c["Logging"] = {{"Directory", dir_.path()}, {"FileSize", 1000000}, {"FileCount", 2}};
    c["Authenticator"] = {{"Debug", true}, {"Leaks", 0}, {"Threading", 1}, {"Timed", false}, {"Database Threading", 4}};
    AuthenticatorOptions o;
    o.out = out_.f;
    o.dump_directory = dir_.path();
    app_ = std::make_unique<Authenticator>(c, loop_, SubsystemTables::standard(), o);
    done_ = tk::run_main_task(loop_, *app_, runner_);
  }
  // Moves the test clock in steps until pred holds, each step given a
  // little real time for what became due (database calls included).
  bool step_until(const std::function<bool()>& pred, common::Clock::duration total, common::Clock::duration step = 1s) {
    // The predicate is checked before each step, so a condition that already holds costs no test
    // time. A total of 10 s in steps of 100 ms is at most 100 steps, with at least 0.3 s of real
    // time.
    for (common::Clock::duration d{0}; d < total; d += step) {
      if (pred()) return true;
      clock_.advance(step);
      std::this_thread::sleep_for(3ms);
    }
    return pred();
  }
  // The controller's "Authenticator" records, by the test clock's time they were written.
  std::vector<common::Clock::wall_time> cntl_writes() {
    std::vector<common::Clock::wall_time> out;
    // The query's order is kept, and the period test relies on it when it subtracts neighbouring
    // times. Records without a readable time are left out.
    const json r = db_->query("STATS-CNTL", json{{"device ID", kDev}}, json(), 0);
    for (const auto& rec : r.is_array() ? r : json::array())
      if (rec.contains("Authenticator"))
        if (auto t = common::parse_utc_text(rec.value("Time", ""))) out.push_back(*t);
    return out;
  }
  std::string dump() const { return mt::dump(log_); }

  common::ManualClock clock_;
  std::unique_ptr<common::ScopedDefaultClock> use_clock_;
  common::logging::LogCapture log_{"Auth"};
  common::logging::TempDir dir_;
  common::logging::Stream out_;
  testkit::NetnsFixture fx_;
  std::string ns_cli_, umt_;
  static testkit::mongo::ServerOptions replica_member() {
    auto o = mt::server_options();
    o.replica_set = "rs0";  // the request listener needs change streams
    return o;
  }
  testkit::mongo::TestServer server_{replica_member()};
  std::unique_ptr<common::mongo::TMongo> db_;
  std::unique_ptr<tk::RelayEnd> relay_;
  asio::io_context loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::thread runner_;
  std::unique_ptr<Authenticator> app_;
  std::future<void> done_;
};

TEST_F(StatisticsPeriodNetTest, AStatisticSampleFromTheConfigurationSetsThePeriodFromThePassThatAppliedIt) {
  put_cfg(json::object());
  ASSERT_TRUE(db_->insert("CNTL-ENGINE-STATE", std::string(kDev), json{{"Relay", {{"Version", "relay"}}}}, true));
  start_app();
  ASSERT_TRUE(step_until([&] { return log_.has(Level::Notice, "RadiusConfigMonitor: Configuration is valid"); }, 60s,
                         100ms))
      << dump();
  // Every subscriber frame counts on the controller's record.
  const tk::Mac cpe = tk::cpe_mac(4);
  auto frame = [&] { relay_->send(tk::start_frame(cpe)); };
  frame();
  ASSERT_TRUE(step_until([&] { return log_.has(Level::Info, "Session: 02:00:00:00:00:04: Created"); }, 10s, 100ms))
      << dump();

  // Missing or 0: the default period stays.
  const std::string changed = "StatisticsMonitor: Changing loop delay from 300 to 60";
  const size_t passes = log_.count(Level::Info, "RadiusConfigMonitor: Checking RADIUS configuration");
  put_cfg(json{{"Statistic Sample", 0}});
  // One more pass line would only show that a pass had begun, so a second is awaited before the
  // absence of a change is checked.
  ASSERT_TRUE(step_until(
      [&] { return log_.count(Level::Info, "RadiusConfigMonitor: Checking RADIUS configuration") >= passes + 2; }, 40s,
      100ms))
      << dump();
  EXPECT_FALSE(log_.has(Level::Info, "StatisticsMonitor: Changing loop delay")) << dump();
  // At most 60 + 10 + 40 = 110 s of test time have passed, well short of the default 300 s.
  EXPECT_TRUE(cntl_writes().empty());

  put_cfg(json{{"Statistic Sample", 60}});
  ASSERT_TRUE(step_until([&] { return log_.has(Level::Info, changed); }, 30s, 100ms)) << dump();
  const common::Clock::wall_time applied = clock_.wall_now();
  std::vector<common::Clock::wall_time> at;
  // At most 24 rounds of up to 10 s each, 240 s in all, where three periods of 60 s plus 5 % need
  // 189 s. A round that ends without a new record is normal, so the result of step_until is not
  // checked.
  for (int s = 0; s < 240 && at.size() < 3; s += 10) {
    frame();
    step_until([&] { return cntl_writes().size() > at.size(); }, 10s, 100ms);
    at = cntl_writes();
  }
  ASSERT_GE(at.size(), 3u) << dump();
  // Within the period's 5 % jitter, and the 0.1 s steps of this test (a
  // write that takes real time is stamped a few steps late).
  EXPECT_GE(at[0] - applied, 56s);
  // With 5 % jitter a 60 s period lasts 57 to 63 s; the bounds add one second on either side.
  EXPECT_LE(at[0] - applied, 64s);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_GE(at[i] - at[i - 1], 56s) << i;
    EXPECT_LE(at[i] - at[i - 1], 64s) << i;
  }
}

}  // namespace
}  // namespace kesta
