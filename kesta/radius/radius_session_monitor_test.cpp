// The server monitor on a real session: subscriber time-outs and answers
// against the thresholds, heartbeats over UDP to a loopback socket (answered,
// late, unanswered), revive, the period rules and the stale-key reports.
// The session's loop runs on the test thread on a manual clock.

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kesta/radius/radius_session_monitor.h"
#include "testing/support/kesta/client_fakes.h"
#include "testing/support/kesta/radius_side_fakes.h"
#include "testing/support/kesta/radius_wire_testing.h"
#include "testing/support/kesta/server_session_fakes.h"

namespace kesta {
namespace {

using namespace std::chrono_literals;
using common::logging::Level;
using json = nlohmann::ordered_json;
namespace tk = testkit::kesta;
using Duration = common::Clock::duration;

// Runs a PeriodicSessionMonitor inside a real RadiusServerSession and checks the counters, log
// lines and state changes that result. A test calls configure() first: it builds the
// configuration, the fake context and the session, and the context's factory fills monitor_ once
// the session asks for a monitor. Time-outs and answers then go in through the session or are
// posted to its loop, while heartbeats travel over UDP to server_. Results are read back from the
// server entry, the captured log and the rows kept here, which are guarded by a mutex because the
// sink may be called on any thread.
class RecordingCounts final : public RadiusCountsSink {
 public:
  void db_update_cntl_auth_state_counts(int position, const json& counters) override {
    std::lock_guard lk(m);
    writes.emplace_back(position, counters);
  }
  std::mutex m;
  std::vector<std::pair<int, json>> writes;
};

class SessionMonitorTest : public ::testing::Test {
 protected:
  // One server (the loopback socket) validated from a section.
  void configure(json uam, int revive = 0, const std::string& status = "UP") {
    // No recover threshold is set, so the tests that expect 2 rely on the value the configuration
    // supplies itself. The failure threshold of 4 is explicit.
    json section{{"Shared Secret", std::string(tk::kFakeSecret)},
                 {"Servers", json::array({json{{"IP Address", "127.0.0.1"}, {"Port", server_.port()}}})},
                 {"Revive Interval", revive},
                 {"Failure Threshold", 4}};
    // A null argument leaves the key out instead of storing a null, which is how a test gets a
    // section without "Enable".
    if (!uam.is_null()) section["User Access Monitoring"] = uam;
    config_ = std::make_shared<RadiusServerConfig>(RadiusConfigOrigin{"02:aa:bb:cc:dd:ee", "", "", "", false}, section);
    ASSERT_TRUE(config_->valid());
    {
      std::lock_guard lk(config_->lock());
      // The status must be in place before the entry is copied below, because the session starts
      // from that copy and a "DOWN" server has to begin in DOWN.
      config_->server_ref_list()[0]["Status"] = status;
    }
    config_->set_active_index(0);
    ctx_ = std::make_shared<tk::FakeSessionContext>(config_);
    // The factory reads ctx_ when it is called, not when it is defined, so ctx_ and counts_ must
    // outlive the session that uses them.
    ctx_->monitor_factory = [this](RadiusServerSession& s) {
      RadiusSessionMonitorOptions o;
      o.context = ctx_.get();
      o.port_id = [] { return std::optional<std::string>("02:aa:bb:cc:dd:ef"); };
      o.counts = &counts_;
      auto m = std::make_unique<PeriodicSessionMonitor>(s, o);
      // The session takes ownership of the monitor. This borrowed pointer is valid only while the
      // session keeps it.
      monitor_ = m.get();
      return m;
    };
    json entry;
    {
      std::lock_guard lk(config_->lock());
      // The entry is copied under the lock and the lock is released before the session is built,
      // so construction never runs with it held.
      entry = config_->server_list()[0];
    }
    RadiusServerSessionOptions so;
    so.server = entry;
    so.loop = &loop_.loop();
    session_ = std::make_shared<RadiusServerSession>(ctx_, std::move(so));
    session_->run();
    // Both conditions matter: heartbeats need the connected socket, and the tests dereference
    // monitor_ without checking it.
    ASSERT_TRUE(loop_.run_until([&] { return session_->connected() && monitor_; }, 2s, 1ms));
  }
  void TearDown() override {
    // session_ is still null if configure() stopped at an early assertion. Settling after the
    // close lets the posted work finish while the fixture's members still exist.
    if (session_) session_->close();
    loop_.settle();
  }
  json entry() {
    std::lock_guard lk(config_->lock());
    return config_->server_list()[0];
  }
  void on_loop(std::function<void()> fn) {
    // Callers capture locals by reference and check the effect straight away, so the posted work
    // has to be done when this helper returns.
    asio::post(loop_.loop(), std::move(fn));
    loop_.settle();
  }
  // The next heartbeat that reaches the socket within `limit` of test time.
  std::optional<std::vector<uint8_t>> next_datagram(Duration limit) {
    std::optional<std::vector<uint8_t>> got;
    loop_.run_until(
        [&] {
          // If several datagrams arrived in one step, the last one is kept and the others are
          // dropped.
          for (auto& d : server_.drain()) got = d;
          return got.has_value();
        },
        limit, 5ms);
    return got;
  }
  void answer_reject(const std::vector<uint8_t>& request) {
    tk::RadiusAuth auth{};
    // The answer is signed over the request's authenticator, bytes 4 to 19, and repeats its
    // identifier from byte 1. The request must therefore hold at least 20 bytes. Code 3 is
    // Access-Reject, which the monitor counts as an answer like any other.
    std::copy(request.begin() + 4, request.begin() + 20, auth.begin());
    server_.answer(tk::sign_answer(3, request[1], auth, {}, tk::kFakeSecret));
  }
  size_t lines(Level l, const std::string& text) const { return log_.count(l, text); }

  tk::CapturedAuthLog log_;
  // The clock comes before the loop that refers to it, and the session comes after both. Members
  // are destroyed in reverse order, so the session goes first.
  common::ManualClock clock_;
  common::ScopedDefaultClock use_{clock_};
  tk::DrivenLoop loop_{clock_};
  tk::LoopbackServer server_;
  RecordingCounts counts_;
  std::shared_ptr<RadiusServerConfig> config_;
  std::shared_ptr<tk::FakeSessionContext> ctx_;
  std::shared_ptr<RadiusServerSession> session_;
  PeriodicSessionMonitor* monitor_ = nullptr;
};

TEST_F(SessionMonitorTest, FourSubscriberTimeOutsTakeTheServerDownAndAnswersCountTowardsRecovery) {
  configure(json{{"Enable", false}});
  EXPECT_TRUE(monitor_->task().name().starts_with("RadiusSessionMonitor RadiusServerSession: 127.0.0.1:" +
                                                  std::to_string(server_.port()) + ": State: "))
      << monitor_->task().name();
  // The session posts these reports to its loop instead of counting them inline, so the state is
  // only checked after running the loop.
  for (int i = 0; i < 4; ++i) session_->process_radius_response_timeout(session_->key());
  ASSERT_TRUE(loop_.run_until([&] { return session_->state() == ServerState::DOWN; }, 1s, 1ms));
  EXPECT_EQ(lines(Level::Notice, "State Machine: entering DOWN - Client Rx timeout threshold (4) reached"), 1u);
  // The count passes 1, 2 and 3 below the threshold of 4, each reported at debug level, and the
  // fourth time-out brings the server down.
  EXPECT_EQ(lines(Level::Debug, "Current Auth Timeout 3 < threshold of 4"), 1u);
  EXPECT_EQ(lines(Level::Info, "Response timeout from server: 127.0.0.1:" + std::to_string(server_.port()) +
                                   ", Controller: 02:aa:bb:cc:dd:ee"),
            4u);
  json e = entry();
  EXPECT_EQ(e["Current Auth Timeout"], 4);
  EXPECT_EQ(e["Total Auth Timeout"], 4);
  EXPECT_EQ(e["Status"], "DOWN");
  {
    std::lock_guard lk(counts_.m);
    // Every counted time-out produces one write, so four reports give four rows, the last holding
    // the final count for position 0.
    ASSERT_EQ(counts_.writes.size(), 4u);
    EXPECT_EQ(counts_.writes.back().first, 0);
    EXPECT_EQ(counts_.writes.back().second["Current Auth Timeout"], 4);
  }
  // A report for another server is not counted.
  on_loop([&] { monitor_->process_radius_access_timeout(ServerKey{"10.9.9.9", 1812}, false); });
  EXPECT_EQ(lines(Level::Info, "Received timeout for a stale server session: 10.9.9.9:1812"), 1u);
  EXPECT_EQ(entry()["Total Auth Timeout"], 4);

  // Down: answers count up to the recover threshold (2).
  session_->process_radius_response_success(session_->key());
  loop_.settle();
  EXPECT_EQ(lines(Level::Debug, "Current Auth Complete 1 < threshold of 2"), 1u);
  session_->process_radius_response_success(session_->key());
  ASSERT_TRUE(loop_.run_until([&] { return session_->state() == ServerState::UP; }, 1s, 1ms));
  EXPECT_EQ(lines(Level::Notice, "State Machine: entering UP - Client Rx recover threshold (2) reached"), 1u);
  e = entry();
  EXPECT_EQ(e["Total Auth Complete"], 2);
  // No heartbeat was sent in this test, so the heartbeat time-out counter reads 0 although four
  // subscriber time-outs were counted.
  EXPECT_EQ(e["Monitoring Auth Timeout"], 0);
}

TEST_F(SessionMonitorTest, AnsweredHeartbeatsBringADownServerBack) {
  configure(json{{"Enable", true}, {"Check Interval", 5}, {"Username", "probe"}}, 0, "DOWN");
  ASSERT_EQ(session_->state(), ServerState::DOWN);
  EXPECT_EQ(monitor_->task().delay(), Duration(5s));
  // Not run at start: nothing before the first period.
  EXPECT_FALSE(next_datagram(4s));
  for (int beat = 1; beat <= 2; ++beat) {
    SCOPED_TRACE(beat);
    // The first beat is due about one second after the 4 s wait above and the second a full 5 s
    // later, so 6 s covers either.
    auto d = next_datagram(6s);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)[0], 1);  // Access-Request
    ASSERT_EQ(monitor_->last_heartbeat_id(), (*d)[1]);
    answer_reject(*d);
    // The identifier stays set while an answer is awaited. Waiting for it to clear shows that the
    // answer was handled before the counter is read.
    ASSERT_TRUE(loop_.run_until([&] { return !monitor_->last_heartbeat_id(); }, 1s, 1ms));
    EXPECT_EQ(entry()["Monitoring Auth Complete"], beat);
    if (beat == 1) {
      EXPECT_EQ(lines(Level::Debug, "Current Auth Complete 1 < threshold of 2"), 1u);
    }
  }
  ASSERT_TRUE(loop_.run_until([&] { return session_->state() == ServerState::UP; }, 1s, 1ms));
  EXPECT_EQ(lines(Level::Notice, "State Machine: entering UP - User Access Monitoring recover threshold (2) reached"),
            1u);
  EXPECT_EQ(lines(Level::Info, "Rx heartbeat from server"), 2u);
}

TEST_F(SessionMonitorTest, UnansweredHeartbeatTimesOutAfterThreeSecondsAndALateAnswerIsNotAHeartbeat) {
  configure(json{{"Enable", true}, {"Check Interval", 5}});
  auto d = next_datagram(6s);
  ASSERT_TRUE(d);
  // Taken when the datagram is seen, up to one 5 ms step after it was sent, which is why the 3 s
  // wait is checked with a margin of 100 ms either way.
  const Duration sent = loop_.elapsed();
  ASSERT_TRUE(monitor_->last_heartbeat_id());
  const std::string timeout_line = monitor_->log_prefix() + ": Heartbeat timeout";
  ASSERT_TRUE(loop_.run_until([&] { return log_.capture.count_exact(Level::Info, timeout_line) == 1; }, 4s, 10ms));
  const Duration waited = loop_.elapsed() - sent;
  EXPECT_GE(waited, Duration(2900ms));
  EXPECT_LE(waited, Duration(3100ms));
  EXPECT_FALSE(monitor_->last_heartbeat_id());
  EXPECT_EQ(entry()["Monitoring Auth Timeout"], 1);
  EXPECT_EQ(lines(Level::Info, "Heartbeat timeout from server: 127.0.0.1:"), 1u);
  answer_reject(*d);
  // The next heartbeat is still about 2 s away (5 s interval less the 3 s wait), so these 50 ms
  // contain nothing but the late answer, whose identifier is no longer pending.
  loop_.run_for(50ms, 1ms);
  EXPECT_EQ(lines(Level::Info, "Rx heartbeat from server"), 0u);
  EXPECT_EQ(entry()["Monitoring Auth Complete"], 0);
}

TEST_F(SessionMonitorTest, MissingEnableGivesNeitherHeartbeatNorRevive) {
  configure(json(nullptr), 5, "DOWN");
  // With monitoring not on, the period is the 5 s revive interval. Twelve seconds therefore
  // include the runs at 5 s and 10 s, hence at least two log lines.
  loop_.run_for(12s, 50ms);
  EXPECT_GE(lines(Level::Debug, "RADIUS enable on controller: 02:aa:bb:cc:dd:ee, could not be read by RADIUS "
                                "session monitor thread"),
            2u);
  EXPECT_TRUE(server_.drain().empty());
  EXPECT_EQ(session_->state(), ServerState::DOWN);
  EXPECT_EQ(lines(Level::Info, "Performing revive processing"), 0u);
}

TEST_F(SessionMonitorTest, ReviveBringsADownServerUpEachReviveInterval) {
  configure(json{{"Enable", false}}, 5, "DOWN");
  EXPECT_EQ(monitor_->task().delay(), Duration(5s));
  // The 6 s limit covers one 5 s period but not a second, so exactly one revive is expected.
  ASSERT_TRUE(loop_.run_until([&] { return session_->state() == ServerState::UP; }, 6s, 10ms));
  EXPECT_EQ(lines(Level::Info, "Performing revive processing"), 1u);
  EXPECT_EQ(lines(Level::Notice, "State Machine: entering UP - Revive interval triggered"), 1u);
  EXPECT_TRUE(server_.drain().empty());
}

TEST_F(SessionMonitorTest, PeriodFollowsMonitoringCheckAndRevive) {
  struct Case {
    bool monitoring;
    Duration revive;
    Duration check;
    Duration period;
  };
  // With monitoring on, the check interval wins even over a longer revive (20 s and 10 s give 10
  // s). With it off, revive wins, and a revive of 0 falls back to 60 s.
  const Case cases[] = {{true, 0s, 30s, 30s}, {true, 20s, 10s, 10s}, {false, 20s, 10s, 20s}, {false, 0s, 10s, 60s}};
  configure(json{{"Enable", false}});
  EXPECT_EQ(monitor_->task().delay(), Duration(60s));
  for (const auto& c : cases) {
    EXPECT_EQ(monitoring_period(c.monitoring, c.revive, c.check), c.period);
    // The setter belongs to the session's loop, so it is posted there, and the task must show the
    // new delay without being restarted by the test.
    on_loop([&] { monitor_->set_monitor_values(c.monitoring, c.revive, c.check); });
    EXPECT_EQ(monitor_->task().delay(), c.period);
  }
}

TEST_F(SessionMonitorTest, ActiveServerNeedsTheSameAddressAndPort) {
  configure(json{{"Enable", false}});
  EXPECT_TRUE(monitor_->is_active_server());
  config_->set_active_server_address(ServerKey{"127.000.0.1", server_.port()});
  EXPECT_FALSE(monitor_->is_active_server());  // not an address inet_pton reads
  // Same address, next port: matching on the address alone would wrongly pass here.
  config_->set_active_server_address(ServerKey{"127.0.0.1", static_cast<uint16_t>(server_.port() + 1)});
  EXPECT_FALSE(monitor_->is_active_server());
  config_->set_active_server_address(std::nullopt);
  EXPECT_FALSE(monitor_->is_active_server());
}

}  // namespace
}  // namespace kesta
