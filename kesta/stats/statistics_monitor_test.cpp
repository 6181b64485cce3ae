/*
 * Runs the monitor against a test database server, with its loop on a separate thread and its
 * blocking work on a small pool. The test thread reaches the loop-only maps through callbacks
 * posted to the loop and waits for their results. Periodic runs are driven by advancing a manual
 * clock, which has to be installed before the monitor starts. Writes finish on other threads, so
 * results are polled for: first the record or message, then the change in the live map that
 * follows it. A recording sender stands in for the sidecar where a test needs refusals, held sends
 * or exact send times.
 */
#include "kesta/stats/statistics_monitor.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "common/clock.h"
#include "common/time_text.h"
#include "kesta/db/tmongo_auth.h"
#include "testing/support/common/mongo_test_support.h"
#include "testing/support/kesta/client_fakes.h"

namespace kesta {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using common::logging::Level;
namespace mt = common::mongo::testing;

constexpr const char* kCntl = "cntl-stats";
constexpr const char* kOlt = "aa:00:00:00:00:0a";
constexpr const char* kOltGone = "aa:00:00:00:00:0b";
constexpr const char* kCpe = "02:00:00:00:00:01";
// Past the default period with its 5 % jitter.
constexpr auto kPastPeriod = 316s;

// The defaults are a complete set that passes the counting checks; a test blanks one field to see
// the device records left out.
RelayDataFields relay(std::string olt = kOlt, std::string onu = "onu-1", std::string service = "OLT-Service 0") {
  RelayDataFields f;
  f.olt_mac = std::move(olt);
  f.onu_id = std::move(onu);
  f.service_name = std::move(service);
  return f;
}

// What the sidecar was asked to send, with the test clock's time; refuses
// the keys in `refuse`; with `hold` set, an OLT send waits for release().
class RecordingSidecar final : public StatsSidecar {
 public:
  // `counts` keeps just the counters; the ids and service name of an ONU or subscriber entry are
  // cut off on the copy.
  struct Sent {
    std::string kind, key;
    AuthPacketStatsEntry counts;
    common::Clock::time_point at;
  };
  bool send_cntl_stats(const std::string& id, const AuthPacketStatsEntry& e) override { return note("cntl", id, e); }
  // Runs on a pool thread. It announces through `held` that the send has begun, then waits for
  // `hold` to fall. The 10 second limit lets a failed test end instead of blocking the pool for
  // good.
  bool send_olt_stats(const std::string& mac, const AuthPacketStatsEntry& e) override {
    std::unique_lock lk(m);
    held = hold;
    cv.notify_all();
    cv.wait_for(lk, 10s, [&] { return !hold; });
    held = false;
    // note() takes the same mutex, which is not recursive, so it has to be free before the call.
    lk.unlock();
    return note("olt", mac, e);
  }
  bool send_onu_stats(const std::string& id, const AuthOnuPacketStatsEntry& e) override { return note("onu", id, e); }
  bool send_cpe_stats(const std::string& mac, const AuthCpePacketStatsEntry& e) override { return note("cpe", mac, e); }
  bool send_server_stats(const std::string& id, const json&) override { return note("servers", id, {}); }

  // Returns copies made under the lock, since a pool thread may append while the test looks at
  // them.
  std::vector<Sent> of(const std::string& kind) {
    std::lock_guard lk(m);
    std::vector<Sent> out;
    for (const auto& s : sent)
      if (s.kind == kind) out.push_back(s);
    return out;
  }
  // False means that no OLT send arrived in time. On true, the sender stands inside send_olt_stats
  // until release().
  bool wait_held() {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 10s, [&] { return held; });
  }
  void release() {
    std::lock_guard lk(m);
    hold = false;
    cv.notify_all();
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<Sent> sent;
  std::set<std::string> refuse;
  bool hold = false, held = false;

 private:
  // A refused key returns false and leaves no trace in `sent`, so the number of recorded messages
  // is the number of accepted ones.
  bool note(const char* kind, const std::string& key, const AuthPacketStatsEntry& e) {
    std::lock_guard lk(m);
    if (refuse.count(key)) return false;
    sent.push_back({kind, key, e, common::default_clock().now()});
    return true;
  }
};

class StatisticsMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    common::mongo::TMongoOptions o;
    // A short limit, so that a server which cannot be reached fails the test quickly.
    o.server_selection_timeout_ms = 1000;
    seed_ = std::make_unique<common::mongo::TMongo>(0, "seed", true, o);
    ASSERT_NE(seed_->start(mt::init_for(server_)), nullptr);
    // Makes kOlt and onu-1 the active devices. kOltGone is left out on purpose: the tests use it
    // as a device that the controller no longer has.
    ASSERT_TRUE(seed_->replace("CNTL-STATE", kCntl,
                               json{{"System Status", {{kOlt, {{"OLT State", "Primary"}, {"ONUs", {{"onu-1", "Registered"}}}}}}}}));
    db_ = std::make_unique<TMongoAuth>(kCntl, o);
    ASSERT_NE(db_->start(mt::init_for(server_)), nullptr);
    runner_ = std::thread([this] { loop_.run(); });
  }
  void TearDown() override {
    if (monitor_) monitor_->close();
    // The test's reference is released on the loop, where the monitor's maps and timers are used.
    on_loop([this] { monitor_.reset(); });
    // With the guard in place run() would not return, and the join below would wait forever.
    work_.reset();
    runner_.join();
    use_clock_.reset();
  }
  // Installed until the loop has ended: its timers read the clock to the last.
  common::ManualClock& use_test_clock() {
    use_clock_ = std::make_unique<common::ScopedDefaultClock>(clock_);
    return clock_;
  }

  // Builds a monitor on the fixture's loop, pool and database. The fixture must outlive it,
  // because the options hold plain pointers and the session lookup captures `this`.
  std::shared_ptr<StatisticsMonitor> make(json init = json::object(), StatsSidecarFactory factory = {}) {
    StatisticsMonitorOptions o;
    o.device_id = kCntl;
    o.app_config = std::move(init);
    o.loop = &loop_;
    o.pool = &pool_;
    o.database = db_.get();
    o.client_session_exists = [this](const std::string& mac) -> std::optional<bool> {
      // The lookup runs on the loop while the test thread changes the sessions, hence the lock.
      std::lock_guard lk(sessions_m_);
      // No value stands for a missing session manager, which is a different case from a MAC
      // without a session.
      if (!manager_) return std::nullopt;
      return sessions_.count(mac) > 0;
    };
    o.sidecar_factory = std::move(factory);
    return StatisticsMonitor::create(std::move(o));
  }
  // A monitor whose sidecar is `side_`.
  std::shared_ptr<StatisticsMonitor> make_with_sidecar() {
    json init = {{"Protobuf", {{"enable", true}, {"server_address", "127.0.0.1"}, {"server_port", 50051}}}};
    return make(init, [this](const std::string& id, const json&) -> std::unique_ptr<StatsSidecar> {
      factory_ids_.push_back(id);
      // Ownership passes to the monitor, so this works once per test; a second call would hand
      // over null. `side_` still points at the sender and may be used only as long as something
      // keeps that sender alive.
      return std::unique_ptr<StatsSidecar>(side_holder_.release());
    });
  }
  // Started, with the task's first pause under way on the test clock.
  void start() {
    monitor_->start();
    // The empty callback is a barrier: it returns after the loop has got through what was queued
    // before it.
    on_loop([] {});
  }
  void set_session(const std::string& mac, bool on) {
    std::lock_guard lk(sessions_m_);
    if (on)
      sessions_.insert(mac);
    else
      sessions_.erase(mac);
  }
  // Runs `f` on the loop and returns its result, or throws its exception here. Never call it from
  // the loop's own thread: it would wait for a callback that cannot run until it returns.
  template <class F>
  auto on_loop(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> t(std::move(f));
    auto r = t.get_future();
    // Capturing the local task by reference works because get() below does not return before the
    // task has run.
    asio::post(loop_, [&t] { t(); });
    EXPECT_EQ(r.wait_for(10s), std::future_status::ready);
    return r.get();
  }
  void count(const std::string& mac, const std::string& protocol, const std::string& direction,
             const RelayDataFields& f = relay(), int times = 1) {
    // All repetitions go into one callback, so no periodic run can slip in between them.
    on_loop([&] {
      for (int i = 0; i < times; ++i) monitor_->increment_packets_counter_stats(mac, protocol, direction, f);
    });
  }
  // Evaluates the predicate on the loop each time, as the maps it reads belong there. Keep it
  // short, since it holds up the loop.
  template <class F>
  bool loop_eventually(F pred, std::chrono::milliseconds limit = 10s) {
    return common::eventually([&] { return on_loop(pred); }, limit);
  }
  json records(const char* coll, const std::string& device) {
    json r = seed_->query(coll, json{{"device ID", device}}, json(), 0);
    // A failed query reads as no records, so callers can simply poll the size.
    return r.is_array() ? r : json::array();
  }

  common::ManualClock clock_;
  std::unique_ptr<common::ScopedDefaultClock> use_clock_;
  testkit::kesta::CapturedAuthLog log_;
  testkit::mongo::TestServer server_{mt::server_options()};
  std::unique_ptr<common::mongo::TMongo> seed_;
  std::unique_ptr<TMongoAuth> db_;
  // Two threads, so two database calls could overlap. Tests about order therefore depend on the
  // monitor's own queue and not on a pool that can do one thing at a time.
  asio::thread_pool pool_{2};
  asio::io_context loop_{1};
  // Keeps run() from returning whenever the loop has nothing to do between test steps.
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::thread runner_;
  std::mutex sessions_m_;
  bool manager_ = true;
  std::set<std::string> sessions_;
  std::unique_ptr<RecordingSidecar> side_holder_ = std::make_unique<RecordingSidecar>();
  // Taken before the holder gives the sender away, so tests can still reach it afterwards.
  RecordingSidecar* side_ = side_holder_.get();
  std::vector<std::string> factory_ids_;
  std::shared_ptr<StatisticsMonitor> monitor_;
};

// Covers which packets count where: first the cases that reach the controller alone, then mixed
// spellings and unknown values, and last the two states in which nothing is counted.
TEST_F(StatisticsMonitorTest, CountingRules) {
  monitor_ = make();
  set_session(kCpe, true);
  struct Case {
    const char* what;
    std::string mac;
    RelayDataFields fields;
    bool device_records;
  };
  const std::vector<Case> cases = {
      {"no session for the MAC", "02:00:00:00:00:09", relay(), false},
      {"no OLT MAC", kCpe, relay(""), false},
      {"no ONU id", kCpe, relay(kOlt, ""), false},
      {"no service name", kCpe, relay(kOlt, "onu-1", ""), false},
  };
  uint64_t cntl_rx = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    count(c.mac, "radius", "rx", c.fields);
    // Each case adds one packet to the controller's total although no device record appears, so
    // the total is 4 after the loop.
    ++cntl_rx;
    on_loop([&] {
      EXPECT_EQ(monitor_->cntl_stats().at(kCntl).radius_rx, cntl_rx);
      EXPECT_TRUE(monitor_->cpe_stats().empty());
      EXPECT_TRUE(monitor_->onu_stats().empty());
      EXPECT_TRUE(monitor_->olt_stats().empty());
    });
  }

  // Protocol and direction in any case; another value makes the records
  // but counts nothing.
  count(kCpe, "RADIUS", "Tx");
  // The next expectations list radius rx, radius tx, eapol rx and eapol tx in that order. This
  // line gives the 2, the one above and the one below give a 1 each, and the "dhcp" and "sideways"
  // packets add nothing.
  count(kCpe, "eapol", "RX", relay(), 2);
  count(kCpe, "EAPoL", "tx", relay(kOltGone, "onu-2", "OLT-Service 3"));
  count(kCpe, "dhcp", "rx", relay(kOlt, "onu-9"));
  count(kCpe, "radius", "sideways", relay(kOlt, "onu-9"));
  on_loop([&] {
    const auto& cpe = monitor_->cpe_stats().at(kCpe);
    EXPECT_EQ(static_cast<const AuthPacketStatsEntry&>(cpe), (AuthPacketStatsEntry{0, 1, 2, 1}));
    // Made with the first count's ONU and OLT; the service follows each count.
    EXPECT_EQ(cpe.onu_id, "onu-1");
    EXPECT_EQ(cpe.olt_mac, kOlt);
    // The count for onu-2 had set "OLT-Service 3"; the two after it carried the default name and
    // put it back.
    EXPECT_EQ(cpe.service_name, "OLT-Service 0");
    // The subscriber's eapol tx went to onu-2, so onu-1 shows 0 there while the subscriber shows
    // 1.
    EXPECT_EQ(static_cast<const AuthPacketStatsEntry&>(monitor_->onu_stats().at("onu-1")), (AuthPacketStatsEntry{0, 1, 2, 0}));
    EXPECT_EQ(monitor_->onu_stats().at("onu-2").olt_mac, kOltGone);
    EXPECT_EQ(monitor_->onu_stats().at("onu-9"), AuthOnuPacketStatsEntry{});
    EXPECT_EQ(monitor_->olt_stats().at(kOlt), (AuthPacketStatsEntry{0, 1, 2, 0}));
    EXPECT_EQ(monitor_->olt_stats().at(kOltGone), (AuthPacketStatsEntry{0, 0, 0, 1}));
    // 4 from the cases above, then the same 1, 2 and 1 as the subscriber.
    EXPECT_EQ(monitor_->cntl_stats().at(kCntl), (AuthPacketStatsEntry{cntl_rx, 1, 2, 1}));
  });

  // The service name is refreshed on every count; nothing else is.
  count(kCpe, "eapol", "tx", relay(kOltGone, "onu-2", "OLT-Service 5"));
  on_loop([&] {
    EXPECT_EQ(monitor_->cpe_stats().at(kCpe).service_name, "OLT-Service 5");
    EXPECT_EQ(monitor_->cpe_stats().at(kCpe).onu_id, "onu-1");
  });

  // Without a client session manager nothing at all is counted.
  {
    std::lock_guard lk(sessions_m_);
    manager_ = false;
  }
  // A copy, so it stays as it was while the live entry could change.
  const AuthPacketStatsEntry before = on_loop([&] { return monitor_->cntl_stats().at(kCntl); });
  count(kCpe, "radius", "rx");
  on_loop([&] { EXPECT_EQ(monitor_->cntl_stats().at(kCntl), before); });
  // Closed: neither.
  {
    std::lock_guard lk(sessions_m_);
    // The session manager is back, so closing alone must explain why the next packet is not
    // counted.
    manager_ = true;
  }
  monitor_->close();
  count(kCpe, "radius", "rx");
  on_loop([&] { EXPECT_EQ(monitor_->cntl_stats().at(kCntl), before); });
}

// The periodic task writes the database records: not at start, then once
// per period; the controller's record leaves its map, the servers' totals
// follow it, an OLT no longer active leaves, the others are zeroed.
TEST_F(StatisticsMonitorTest, ThePeriodicTaskWritesTheRecords) {
  // Installed before the monitor is made, so that the periodic wait is measured on this clock from
  // the beginning.
  common::ManualClock& clock = use_test_clock();
  // Gives the servers' record totals to carry; they show up again in the controller's second
  // record below.
  ASSERT_TRUE(seed_->replace(
      "CNTL-AUTH-STATE", kCntl,
      json{{"Servers", json::array({json{{"IP Address", "10.0.0.1"}, {"Port", 1812}, {"Priority", 1},
                                         {"Total Auth Complete", 4}, {"Total Auth Timeout", 2}}})}}));
  monitor_ = make();
  EXPECT_FALSE(monitor_->protobuf_enabled());
  set_session(kCpe, true);
  start();
  count(kCpe, "radius", "rx", relay(), 3);
  count(kCpe, "eapol", "tx", relay(kOltGone, "onu-gone"));

  // Below the shortest possible first wait: 300 s less 5 % is 285 s.
  clock.advance(280s);
  // Real time, to give a write that came too early the chance to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(records("STATS-CNTL", kCntl).empty());

  // Brings the clock to 316 s, just past the longest wait of 315 s.
  clock.advance(kPastPeriod - 280s);
  // Subscribers are written last in a run, so once this record exists the earlier ones can be read
  // without polling.
  ASSERT_TRUE(common::eventually([&] { return records("STATS-CPE", kCpe).size() == 1; })) << mt::dump(log_.capture);
  json cntl = records("STATS-CNTL", kCntl);
  ASSERT_EQ(cntl.size(), 2u);
  // The controller counts packets of active and departed devices alike: 3 radius rx through kOlt
  // and 1 eapol tx through kOltGone.
  EXPECT_EQ(cntl[0]["Authenticator"], (json{{"RADIUS RX Packets", 3}, {"RADIUS TX Packets", 0},
                                            {"EAPOL RX Packets", 0}, {"EAPOL TX Packets", 1}}));
  EXPECT_EQ(cntl[1]["RADIUS"]["Servers"][0]["Total Auth Complete"], 4);
  EXPECT_EQ(records("STATS-OLT", kOlt).size(), 1u);
  EXPECT_EQ(records("STATS-ONU", "onu-1").size(), 1u);
  EXPECT_TRUE(records("STATS-OLT", kOltGone).empty());
  EXPECT_TRUE(records("STATS-ONU", "onu-gone").empty());
  json cpe = records("STATS-CPE", kCpe)[0];
  EXPECT_EQ(cpe["Authenticator"]["RADIUS RX Packets"], 3);
  EXPECT_EQ(cpe["ONU ID"], "onu-1");
  EXPECT_EQ(cpe["OLT-Service Name"], "OLT-Service 0");
  // The record appears before the loop has applied the outcome, so the zeroed entry is polled for.
  // This map is the last to be updated, so the other three are settled after it.
  ASSERT_TRUE(loop_eventually([&] { return monitor_->cpe_stats().at(kCpe) == AuthCpePacketStatsEntry{{}, kOlt, "onu-1", "OLT-Service 0"}; }));
  on_loop([&] {
    EXPECT_TRUE(monitor_->cntl_stats().empty());
    EXPECT_EQ(monitor_->olt_stats().count(kOltGone), 0u);
    EXPECT_EQ(monitor_->onu_stats().count("onu-gone"), 0u);
    EXPECT_EQ(monitor_->olt_stats().at(kOlt), AuthPacketStatsEntry{});
  });

  // Next period: no controller counts, so no controller records; the
  // subscriber is written again with its session still there.
  clock.advance(kPastPeriod);
  ASSERT_TRUE(common::eventually([&] { return records("STATS-CPE", kCpe).size() == 2; }));
  // Still the two from the first period, one with the packet counts and one with the servers'
  // totals.
  EXPECT_EQ(records("STATS-CNTL", kCntl).size(), 2u);
}

// The sidecar branch of the same path: made at construction, its messages
// instead of the records; a refused send keeps the counts, a subscriber
// whose session has gone leaves once its counts were sent.
TEST_F(StatisticsMonitorTest, TheSidecarPathAndDepartedSubscribers) {
  common::ManualClock& clock = use_test_clock();
  ASSERT_TRUE(seed_->replace("OLT-STATE", kOlt, json{{"x", 1}}));
  ASSERT_TRUE(seed_->replace("ONU-STATE", "onu-1", json{{"x", 1}}));
  monitor_ = make_with_sidecar();
  // One id shows that the factory was called once, at construction, with the controller's id.
  EXPECT_EQ(factory_ids_, std::vector<std::string>{kCntl});
  EXPECT_TRUE(monitor_->protobuf_enabled());
  const std::string kept = "02:00:00:00:00:02", refused = "02:00:00:00:00:03";
  // Set before the periodic task starts, so the first send already meets the refusal.
  side_->refuse = {refused};
  for (const auto& mac : {std::string(kCpe), kept, refused}) {
    set_session(mac, true);
    // Counted while the sessions exist, since without one no subscriber entry would be made. Three
    // subscribers with 2 packets each make the 6 expected for the controller and the OLT.
    count(mac, "eapol", "rx", relay(), 2);
  }
  start();
  // Every session but `kept` ends before the write.
  set_session(kCpe, false);
  set_session(refused, false);
  clock.advance(kPastPeriod);
  // Two of the three: the refused one is not recorded.
  ASSERT_TRUE(common::eventually([&] { return side_->of("cpe").size() == 2; }));
  // Two entries stay for different reasons: `kept` has a session, and `refused` has unsent counts.
  ASSERT_TRUE(loop_eventually([&] { return monitor_->cpe_stats().size() == 2; })) << mt::dump(log_.capture);
  on_loop([&] {
    EXPECT_EQ(monitor_->cpe_stats().count(kCpe), 0u);
    EXPECT_EQ(monitor_->cpe_stats().at(kept), (AuthCpePacketStatsEntry{{}, kOlt, "onu-1", "OLT-Service 0"}));
    // Refused: kept with its counts, session or not.
    EXPECT_EQ(monitor_->cpe_stats().at(refused).eapol_rx, 2u);
  });
  ASSERT_EQ(side_->of("cntl").size(), 1u);
  EXPECT_EQ(side_->of("cntl")[0].counts.eapol_rx, 6u);
  ASSERT_EQ(side_->of("olt").size(), 1u);
  EXPECT_EQ(side_->of("olt")[0].counts.eapol_rx, 6u);
  EXPECT_EQ(side_->of("onu").size(), 1u);
  // Nothing of it went to the database.
  EXPECT_TRUE(records("STATS-CNTL", kCntl).empty());
  EXPECT_TRUE(records("STATS-CPE", kCpe).empty());

  // Sent next time, the refused one leaves too.
  side_->refuse.clear();
  clock.advance(kPastPeriod);
  // Two more than before: `kept` is sent again with its counters at 0, and the once refused
  // subscriber gets through.
  ASSERT_TRUE(common::eventually([&] { return side_->of("cpe").size() == 4; }));
  ASSERT_TRUE(loop_eventually([&] { return monitor_->cpe_stats().size() == 1; }));
  on_loop([&] { EXPECT_EQ(monitor_->cpe_stats().count(kept), 1u); });

  // Drops the monitor's hold on the sender behind `side_`, so `side_` is not used after this.
  monitor_->set_protobuf_enabled(false);
  EXPECT_FALSE(monitor_->protobuf_enabled());
}

// The write runs on the pool while the loop goes on counting: what was
// counted meanwhile is not lost with the written counts.
TEST_F(StatisticsMonitorTest, CountsMadeDuringAWriteStayForTheNextPeriod) {
  common::ManualClock& clock = use_test_clock();
  ASSERT_TRUE(seed_->replace("OLT-STATE", kOlt, json{{"x", 1}}));
  monitor_ = make_with_sidecar();
  set_session(kCpe, true);
  count(kCpe, "radius", "tx", relay(), 4);
  // Set before the start, so the first OLT send is certain to be held.
  side_->hold = true;
  start();
  clock.advance(kPastPeriod);
  // At this point the OLT copy with 4 packets has been taken, while the ONU and subscriber copies
  // have not.
  ASSERT_TRUE(side_->wait_held());
  // The loop is free while the OLT's send is held on the pool.
  count(kCpe, "radius", "tx", relay(), 3);
  side_->release();
  ASSERT_TRUE(common::eventually([&] { return side_->of("cpe").size() == 1; }));
  // The subscriber's snapshot was taken after the late counts.
  EXPECT_EQ(side_->of("cpe")[0].counts.radius_tx, 7u);
  EXPECT_EQ(side_->of("olt")[0].counts.radius_tx, 4u);
  ASSERT_TRUE(loop_eventually([&] { return monitor_->cpe_stats().at(kCpe).radius_tx == 0; }));
  // 7 counted less the 4 written leaves 3 for the next period.
  on_loop([&] { EXPECT_EQ(monitor_->olt_stats().at(kOlt).radius_tx, 3u); });
}

// Either half of the address missing, or both, must make construction throw. A section that is
// switched off is not checked for an address and must not reach the factory.
TEST_F(StatisticsMonitorTest, SidecarEnabledWithoutItsPeerCannotBeMade) {
  for (const json& pb : {json{{"enable", true}, {"server_address", "127.0.0.1"}}, json{{"enable", true}, {"server_port", 1}},
                         json{{"enable", true}}}) {
    SCOPED_TRACE(pb.dump());
    EXPECT_THROW(make(json{{"Protobuf", pb}}, [](const std::string&, const json&) { return std::unique_ptr<StatsSidecar>(); }),
                 std::runtime_error);
  }
  // Off: no sender, whatever else is there.
  bool called = false;
  auto m = make(json{{"Protobuf", {{"enable", false}}}}, [&](const std::string&, const json&) {
    called = true;
    return std::unique_ptr<StatsSidecar>();
  });
  EXPECT_FALSE(called);
  EXPECT_FALSE(m->protobuf_enabled());
  // Released on the loop, as the fixture does with its own monitor.
  on_loop([&] { m.reset(); });
}

// A new sample rate restarts the wait: the next write that many seconds
// after the call (within the 5 % jitter), and every period after it.
TEST_F(StatisticsMonitorTest, ASampleRateRestartsTheWait) {
  common::ManualClock& clock = use_test_clock();
  // The recording sender stamps each message with the test clock, which gives the exact times
  // compared below.
  monitor_ = make_with_sidecar();
  start();
  clock.advance(200s);  // well into the default pause
  // Zero, null, a number held as text and a negative number: none may change the period or restart
  // the wait.
  for (const json& ignored : {json(0), json(), json("60"), json(-5)}) monitor_->set_stats_sample_rate(ignored);
  EXPECT_EQ(on_loop([&] { return monitor_->sample_period(); }), common::Clock::duration(300s));
  const auto called = clock.now();
  // Called on the loop, where the dispatched change runs at once, so the new period is in place
  // when this returns.
  on_loop([&] { monitor_->set_stats_sample_rate(json(60)); });
  EXPECT_EQ(on_loop([&] { return monitor_->sample_period(); }), common::Clock::duration(60s));
  for (const json& ignored : {json(0), json()}) monitor_->set_stats_sample_rate(ignored);

  // The controller's record is written only when there are counts.
  std::vector<common::Clock::duration> at;
  // An empty controller map means that a run has taken the entry out, or that nothing has been
  // counted yet.
  auto taken = [&] { return on_loop([&] { return monitor_->cntl_stats().empty(); }); };
  // Three periods of at most 63 s fit into 200 steps of one second.
  for (int s = 1; s <= 200 && at.size() < 3; ++s) {
    // "x" has no session, so the packet feeds the controller's entry alone and gives the next run
    // something to send.
    if (taken()) count("x", "radius", "rx");
    clock.advance(1s);
    // A run takes the record out on the loop first; its send on the pool
    // is awaited before the clock moves on.
    if (!common::eventually(taken, 20ms, 1ms)) continue;
    ASSERT_TRUE(common::eventually([&] { return side_->of("cntl").size() > at.size(); }, 5s));
    at.push_back(side_->of("cntl").back().at - called);
  }
  ASSERT_EQ(at.size(), 3u);
  // 60 s less 5 % is 57 s. The upper limit is 60 s plus 5 %, or 63 s, and one more second for the
  // step of the clock.
  EXPECT_GE(at[0], 57s);
  EXPECT_LE(at[0], 64s);
  for (size_t i = 1; i < at.size(); ++i) {
    // One second below the 57 s minimum, because both ends of the gap are rounded to clock steps.
    EXPECT_GE(at[i] - at[i - 1], 56s) << i;
    EXPECT_LE(at[i] - at[i - 1], 64s) << i;
  }
}

// Asks for each kind of input and compares the stored answers, then checks that a foreign type
// gets none and that a repeated request does not replace the first answer.
TEST_F(StatisticsMonitorTest, StatisticsRequestsAreAnsweredOnceEach) {
  monitor_ = make();
  set_session(kCpe, true);
  count(kCpe, "radius", "rx", relay(), 2);
  count(kCpe, "eapol", "tx", relay(), 5);
  // Stores `id` as the request's "_id", which is also the answer's. Returns false when no answer
  // has appeared after 3 seconds, which is how the foreign type is tested.
  auto ask = [&](const std::string& id, json body) {
    body["_id"] = id;
    on_loop([&] { asio::co_spawn(loop_, monitor_->write_current_stats(body), asio::detached); });
    // The answer's insert is on the pool: wait for it or for its failure.
    return common::eventually([&] { return seed_->find(kStatsResponseCollection, id).has_value(); }, 3s);
  };
  // 2 radius rx and 5 eapol tx. The subscriber, its ONU and its OLT saw the same packets, so one
  // expectation serves all three.
  const json counts = {{"radiusrxpkts", 2}, {"radiustxpkts", 0}, {"eapolrxpkts", 0}, {"eapoltxpkts", 5}};
  struct Case {
    const char* id;
    json input;
    json output;
    // Null when no log line is expected for the case.
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"cpe", {{"cpe", kCpe}}, counts, nullptr},
      {"cpe-unknown", {{"cpe", "02:00:00:00:00:77"}}, {{"result", "CPE not found"}}, "CPE not found"},
      {"onu", {{"onu", "onu-1"}}, counts, nullptr},
      {"onu-unknown", {{"onu", "onu-2"}}, {{"result", "ONU not found"}}, "ONU not found"},
      {"olt", {{"olt", kOlt}}, counts, nullptr},
      {"olt-unknown", {{"olt", kOltGone}}, {{"result", "OLT not found"}}, "OLT not found"},
      {"service", {{"service", "OLT-Service 0"}, {"onu", "onu-1"}}, json::object(), nullptr},
      {"onu-and-cpe", {{"onu", "onu-2"}, {"cpe", kCpe}}, counts, nullptr},
      {"none", {{"port", 3}}, json::object(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(ask(c.id, json{{"type", kStatsRequestType}, {"input", c.input}, {"app", "tester"}}))
        << mt::dump(log_.capture);
    const json rsp = *seed_->find(kStatsResponseCollection, c.id);
    EXPECT_EQ(rsp["output"], c.output);
    // A member the monitor does not know comes back unchanged.
    EXPECT_EQ(rsp["app"], "tester");
    EXPECT_EQ(rsp["input"], c.input);
    EXPECT_EQ(rsp["type"], kStatsRequestType);
    EXPECT_TRUE(common::parse_utc_text(rsp.value("time", "")).has_value()) << rsp.dump();
    if (c.reason) {
      EXPECT_TRUE(log_.has(Level::Debug, std::string("VeltrinResidentialStatisticsGet: ") + c.reason));
    }
  }
  EXPECT_TRUE(log_.has(Level::Debug, "Statistics: VeltrinResidentialStatisticsGet not supported for datalink"));

  // Another type: no answer.
  EXPECT_FALSE(ask("other", json{{"type", "SomethingElse"}, {"input", {{"cpe", kCpe}}}}));
  EXPECT_TRUE(log_.has(Level::Debug, "VeltrinResidentialStatisticsGet invalid action type: SomethingElse"));

  // The same request again, with other counts by now: the first answer stays.
  count(kCpe, "radius", "rx", relay(), 10);
  // By now the subscriber has 2 + 10 = 12 radius rx packets, so an overwritten answer would differ
  // from this one.
  const json first = *seed_->find(kStatsResponseCollection, "cpe");
  // `ask` would return at once here because the first answer is already stored, so the test waits
  // for the log line of the refused insert instead.
  on_loop([&] {
    asio::co_spawn(loop_, monitor_->write_current_stats(json{{"_id", "cpe"}, {"type", kStatsRequestType}, {"input", {{"cpe", kCpe}}}}),
                   asio::detached);
  });
  ASSERT_TRUE(common::eventually(
      [&] { return log_.has(Level::Debug, "VeltrinResidentialStatisticsGet Failed to create AUTH-STATS-RSP Document: cpe"); }))
      << mt::dump(log_.capture);
  // Compares the whole document, "time" included.
  EXPECT_EQ(*seed_->find(kStatsResponseCollection, "cpe"), first);
}

// Sends the same counts twice: first with no state document, which must not create one, then with
// a document of two servers, where only the addressed one may change.
TEST_F(StatisticsMonitorTest, ServerCountsGoToTheAuthStateDocument) {
  monitor_ = make_with_sidecar();  // written to the database all the same
  // "Server Number" is not one of the six counters and must not reach the document.
  const json counters = {{"Total Auth Timeout", 7},       {"Monitoring Auth Timeout", 1}, {"Current Auth Timeout", 2},
                         {"Total Auth Complete", 9},      {"Monitoring Auth Complete", 0}, {"Current Auth Complete", 3},
                         {"Server Number", 1}};
  // Called from a server's thread, as the server monitors do.
  std::thread([&] { monitor_->db_update_cntl_auth_state_counts(1, counters); }).join();
  ASSERT_TRUE(common::eventually([&] {
    return log_.has(Level::Debug, "db_update_cntl_auth_state_counts - Collection CNTL-AUTH-STATE, not found for controller: cntl-stats");
  })) << mt::dump(log_.capture);
  EXPECT_FALSE(seed_->find("CNTL-AUTH-STATE", kCntl).has_value());

  ASSERT_TRUE(seed_->replace("CNTL-AUTH-STATE", kCntl,
                             json{{"Servers", json::array({json{{"IP Address", "10.0.0.1"}}, json{{"IP Address", "10.0.0.2"}}})},
                                  {"Time", "old"}}));
  std::thread([&] { monitor_->db_update_cntl_auth_state_counts(1, counters); }).join();
  ASSERT_TRUE(common::eventually([&] { return log_.has(Level::Debug, "Statistics: CNTL-AUTH-STATE counts updated"); }))
      << mt::dump(log_.capture);
  const json doc = *seed_->find("CNTL-AUTH-STATE", kCntl);
  // Position 1 is the second element, as positions count from 0.
  const json& s = doc["Servers"][1];
  EXPECT_EQ(s["IP Address"], "10.0.0.2");
  for (const char* k : {"Total Auth Timeout", "Monitoring Auth Timeout", "Current Auth Timeout", "Total Auth Complete",
                        "Monitoring Auth Complete", "Current Auth Complete"})
    EXPECT_EQ(s[k], counters[k]) << k;
  EXPECT_FALSE(s.contains("Server Number"));
  EXPECT_EQ(doc["Servers"][0], (json{{"IP Address", "10.0.0.1"}}));
  // The seeded "old" does not parse as a time, so a valid text proves that it was replaced.
  EXPECT_TRUE(common::parse_utc_text(doc["Time"].get<std::string>()).has_value());
}

// Each write sets the counts as they stood; a burst of answers from one
// server must end with the last count, not with whichever write finished last.
TEST_F(StatisticsMonitorTest, ABurstOfServerCountsEndsWithTheLastOne) {
  monitor_ = make();
  ASSERT_TRUE(seed_->replace("CNTL-AUTH-STATE", kCntl,
                             json{{"Servers", json::array({json{{"IP Address", "10.0.0.1"}}})}, {"Time", "old"}}));
  constexpr int kAnswers = 60;
  std::thread server([&] {
    // The other five counters are absent here and are written as 0.
    for (int n = 1; n <= kAnswers; ++n) monitor_->db_update_cntl_auth_state_counts(0, json{{"Total Auth Complete", n}});
  });
  server.join();
  // Waits for 60 log lines, one per call: queued counts are written one by one and not merged, so
  // the last line means that nothing is still on its way.
  ASSERT_TRUE(common::eventually(
      [&] { return log_.count(Level::Debug, "Statistics: CNTL-AUTH-STATE counts updated") >= size_t{kAnswers}; }, 20s))
      << mt::dump(log_.capture);
  EXPECT_EQ((*seed_->find("CNTL-AUTH-STATE", kCntl))["Servers"][0]["Total Auth Complete"], kAnswers);
}

}  // namespace
}  // namespace kesta
