/*
 * Runs StatsThread against a test MongoDB server and a clock that moves when a test advances it. A
 * test typically queues increments, steps the clock so that the thread makes a pass, and reads the
 * counts back, either from the answer to a statistics request or from the STATS- records. Requests
 * usually go straight into callback_stats; one test sends them through the change stream instead.
 * A count stays in the thread's maps until a period write moves it into a record, so a full sum
 * has to look in both places.
 */
#include "zendrik/stats/stats_thread.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/time_text.h"
#include "testing/support/common/mongo_test_support.h"

namespace zendrik {
namespace {

using json = nlohmann::ordered_json;
using common::mongo::testing::dump;
using common::mongo::testing::init_for;

constexpr const char* kStCntl = "00:11:22:33:44:55";
// SetUp lists this OLT and the ONU below in CNTL-STATE; tests that need devices unknown to the
// controller use other identities.
constexpr const char* kStOlt = "02:00:00:00:00:01";
constexpr const char* kStOnu = "ONU00000001";
constexpr const char* kStCpe = "00:aa:bb:cc:dd:ee";
constexpr const char* kStService = "OLT-Service 0";

class StatsThreadTest : public ::testing::Test {
 protected:
  static testkit::mongo::ServerOptions st_server_options() {
    auto o = common::mongo::testing::server_options();
    o.replica_set = "rs0";  // the listener's change stream needs one
    return o;
  }

  // The server must answer before the database starts, and the database must exist before the
  // listener and the StatsThread that refer to it. CNTL-STATE is stored because a period write
  // drops OLTs and ONUs it does not list. Neither the listener nor the thread is started here, so
  // a test can store a sample period first.
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    common::mongo::TMongoOptions o;
    o.logger = &common::logging::get_logger("StatsDb");
    common::logging::get_logger("StatsDb").set_propagate(false);
    o.clock = &clock_;
    o.server_selection_timeout_ms = 1000;
    db_ = std::make_unique<UmtMongo>(kStCntl, o);
    ASSERT_NE(db_->start(init_for(server_)), nullptr);
    ASSERT_TRUE(db_->replace("CNTL-STATE", kStCntl,
                             json{{"System Status",
                                   {{kStOlt, {{"OLT State", "Primary"}, {"ONUs", {{kStOnu, "Registered"}}}}}}}}));
    // The listener waits in real time, so the statistics thread is the
    // test clock's only waiter.
    listener_ = std::make_unique<MongoChangeListener>(*db_, &real_clock_);
    stats_ = std::make_unique<StatsThread>(*db_, *listener_, kStCntl, clock_);
  }
  // The listener stops first because its STATS callback calls into stats_. Both pointers are
  // checked since a failed ASSERT in SetUp leaves them null.
  void TearDown() override {
    if (listener_) listener_->stop();
    if (stats_) stats_->stop();
  }

  // Called before start(), the period is in force from the beginning; a later change waits for the
  // thread's next 30-second check. A failed ASSERT here ends this helper, not the calling test.
  void set_sample(int seconds) {
    ASSERT_TRUE(db_->replace("CNTL-CFG", kStCntl, json{{"CNTL", {{"Statistic Sample", seconds}}}}));
  }

  // Moves the test clock by d once the thread waits, and waits for its pass.
  void step(common::Clock::duration d = std::chrono::seconds(1)) {
    // If the clock moved before the thread waits, the thread could count its wait from the new
    // time, and the pass awaited below would not come.
    ASSERT_TRUE(clock_.await_waiters(1));
    // Read while the thread waits, so a pass that was still finishing is not taken for the one
    // this advance sets off.
    const uint64_t before = stats_->passes();
    clock_.advance(d);
    ASSERT_TRUE(common::eventually([&] { return stats_->passes() > before; }));
  }

  // Calls the callback on the test's own thread, so the answer, if there is one, is stored before
  // the lookup. A fresh id per call keeps an earlier answer from being found; a null result means
  // that no answer was written.
  json ask(const json& input, const std::string& type = "VeltrinResidentialStatisticsGet") {
    const std::string id = "req-" + std::to_string(++asked_);
    stats_->callback_stats({{"_id", id}, {"type", type}, {"input", input}, {"from", "test"}});
    auto rsp = db_->find("UMT-STATS-RSP", id);
    return rsp ? *rsp : json();
  }

  size_t records(const std::string& coll, const std::string& device) {
    auto n = db_->count(coll, {{"device ID", device}});
    return n ? static_cast<size_t>(*n) : 0;
  }

  // Members are destroyed in reverse order: stats_ and listener_ go before the database they use,
  // and the clocks and the server outlast all three.
  common::ManualClock clock_;
  common::RealClock real_clock_;
  testkit::mongo::TestServer server_{st_server_options()};
  common::logging::LogCapture log_{"Zendrik"};
  std::unique_ptr<UmtMongo> db_;
  std::unique_ptr<MongoChangeListener> listener_;
  std::unique_ptr<StatsThread> stats_;
  // A plain int, so two threads must not be inside ask() at the same time.
  int asked_ = 0;
};

// Which counters each queueing form adds to, at which level.
TEST_F(StatsThreadTest, IncrementFormsCountTheirCountersAtTheirLevels) {
  stats_->start();
  stats_->increment_all_rx_stats(Protocol::DHCP, kStOlt, kStOnu, kStCpe, kStService);
  stats_->increment_all_tx_stats(Protocol::DHCPV6, kStOlt, kStOnu, kStCpe, kStService);
  stats_->increment_all_rx_pon_drop_stats(Protocol::EAPOL, kStOlt, kStOnu, kStCpe, kStService);
  stats_->increment_all_rx_nni_drop_stats(Protocol::PPPoE, kStOlt, kStOnu, kStCpe, kStService);
  // The next three calls add to a single level. This EAPOL frame, for example, shows up at the CPE
  // but not at its ONU or OLT.
  stats_->increment_cpe_stats(kStCpe, kStOnu, kStOlt, kStService, Protocol::EAPOL, StatsDirection::received);
  stats_->increment_onu_stats(kStOnu, kStOlt, Protocol::PPPoE, StatsDirection::sent);
  stats_->increment_olt_stats(kStOlt, Protocol::DHCP, StatsDirection::none, StatsDrop::nni);
  // Missing identities are logged and counted all the same.
  stats_->increment_olt_stats("", Protocol::DHCP, StatsDirection::received);
  // Counts for the ONU despite the empty OLT MAC, which brings its dhcprxpkts to 2: one from the
  // first call and one from here.
  stats_->increment_onu_stats(kStOnu, "", Protocol::DHCP, StatsDirection::received);
  stats_->increment_cpe_stats("00:aa:bb:cc:dd:01", kStOnu, kStOlt, "", Protocol::DHCP, StatsDirection::received);
  // The expectations below rely on this one pass to apply everything queued above.
  step();

  struct Case {
    json input;
    // A counter not named here must read 0, so a count that lands in the wrong place fails the
    // test as well.
    std::map<std::string, int> nonzero;
  };
  const Case cases[] = {
      {{{"cpe", kStCpe}},
       {{"dhcprxpkts", 1}, {"dhcpv6txpkts", 1}, {"rxeapolpondrops", 1}, {"rxpppoennidrops", 1}, {"eapolrxpkts", 1}}},
      {{{"onu", kStOnu}},
       {{"dhcprxpkts", 2}, {"dhcpv6txpkts", 1}, {"rxeapolpondrops", 1}, {"rxpppoennidrops", 1}, {"pppoetxpkts", 1}}},
      {{{"olt", kStOlt}},
       {{"dhcprxpkts", 1}, {"dhcpv6txpkts", 1}, {"rxeapolpondrops", 1}, {"rxpppoennidrops", 1}, {"rxdhcpnnidrops", 1}}},
      {{{"olt", ""}}, {{"dhcprxpkts", 1}}},
      {{{"cpe", "00:aa:bb:cc:dd:01"}}, {{"dhcprxpkts", 1}}},
  };
  const std::vector<std::string> keys = {
      "dhcprxpkts",       "dhcptxpkts",       "dhcpv6rxpkts",   "dhcpv6txpkts",    "eapolrxpkts",    "eapoltxpkts",
      "pppoerxpkts",      "pppoetxpkts",      "rxdhcpnnidrops", "rxdhcppondrops",  "rxdhcpv6nnidrops",
      "rxdhcpv6pondrops", "rxeapolnnidrops",  "rxeapolpondrops", "rxpppoennidrops", "rxpppoepondrops"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    const json out = ask(c.input)["output"];
    // An ordered_json object keeps its insertion order, so the keys collected here show the order
    // in which the answer was built.
    std::vector<std::string> got;
    for (const auto& [k, v] : out.items()) got.push_back(k);
    EXPECT_EQ(got, keys);  // all sixteen, in this order
    for (const auto& k : keys) {
      auto it = c.nonzero.find(k);
      EXPECT_EQ(out[k], it == c.nonzero.end() ? 0 : it->second) << k;
    }
  }
  EXPECT_TRUE(log_.has(common::logging::Level::Debug, "Stats: Cannot increment olt stats, invalid OLT MAC: "));
  EXPECT_TRUE(log_.has(common::logging::Level::Debug,
                       "Stats: Cannot increment onu stats, invalid args: OLT MAC: , ONU ID: ONU00000001"));
  EXPECT_TRUE(log_.has(common::logging::Level::Debug,
                       "Stats: Cannot increment cpe stats, invalid args: CPE MAC: 00:aa:bb:cc:dd:01, ONU ID: "
                       "ONU00000001, OLT MAC: 02:00:00:00:00:01, Service Name: "));
}

TEST_F(StatsThreadTest, RequestsSelectByTheFirstKeyAndOtherTypesGetNoAnswer) {
  stats_->start();
  stats_->increment_all_rx_stats(Protocol::DHCP, kStOlt, kStOnu, kStCpe, kStService);
  step();
  struct Case {
    json input;
    // Null marks a request that is to be answered with counters rather than with a fixed output.
    json output;
  };
  // In both cases with two keys olt is written first, yet cpe or service decides the answer, so
  // the position in the document does not matter.
  const Case cases[] = {
      {{{"service", "x"}}, {{"result", "Not Supported"}}},
      {{{"cpe", "00:aa:bb:cc:dd:99"}}, {{"result", "CPE not found"}}},
      {{{"onu", "nope"}}, {{"result", "ONU not found"}}},
      {{{"olt", "nope"}}, {{"result", "OLT not found"}}},
      {{{"olt", "nope"}, {"cpe", kStCpe}}, nullptr},  // answered for the CPE
      {{{"olt", "nope"}, {"service", "x"}}, {{"result", "Not Supported"}}},
      {json::object(), json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    const json rsp = ask(c.input);
    ASSERT_TRUE(rsp.is_object());
    EXPECT_EQ(rsp["from"], "test");
    EXPECT_EQ(rsp["input"], c.input);
    // An exact match works because the test clock stands still between steps.
    EXPECT_EQ(rsp["time"], common::utc_now_text(clock_));
    if (c.output.is_null())
      EXPECT_EQ(rsp["output"]["dhcprxpkts"], 1);
    else
      EXPECT_EQ(rsp["output"], c.output);
  }
  EXPECT_TRUE(ask({{"cpe", kStCpe}}, "SomethingElse").is_null());
}

// A request inserted by an outside application is answered through the
// change stream; a change of the same request overwrites the answer.
TEST_F(StatsThreadTest, RequestThroughTheChangeStreamIsAnsweredAndOverwritten) {
  stats_->start();
  stats_->increment_all_rx_stats(Protocol::DHCP, kStOlt, kStOnu, kStCpe, kStService);
  stats_->increment_all_tx_stats(Protocol::DHCP, kStOlt, kStOnu, kStCpe, kStService);
  step();
  // Opening a change stream sends an aggregate command. Waiting for the server's count to rise
  // keeps the insert below from coming before the stream is open, where it would go unseen.
  const uint64_t aggregates = server_.stats().commands["aggregate"];
  listener_->start();
  ASSERT_TRUE(common::eventually([&] { return server_.stats().commands["aggregate"] > aggregates; }));

  ASSERT_TRUE(db_->insert("UMT-STATS-REQ", "r1",
                          json{{"_id", "r1"}, {"type", "VeltrinResidentialStatisticsGet"}, {"input", {{"cpe", kStCpe}}}}));
  std::optional<json> rsp;
  ASSERT_TRUE(common::eventually([&] { return (rsp = db_->find("UMT-STATS-RSP", "r1")).has_value(); },
                                 std::chrono::seconds(5)));
  EXPECT_EQ((*rsp)["output"].size(), 16u);
  EXPECT_EQ((*rsp)["output"]["dhcprxpkts"], 1);
  EXPECT_EQ((*rsp)["output"]["dhcptxpkts"], 1);

  ASSERT_TRUE(db_->update("UMT-STATS-REQ", {{"_id", "r1"}}, {{"$set", {{"input", {{"service", "x"}}}}}}));
  // The first answer already exists under the same id, so this waits for the new content and not
  // just for a document.
  ASSERT_TRUE(common::eventually([&] {
    auto r = db_->find("UMT-STATS-RSP", "r1");
    return r && (*r)["output"] == json{{"result", "Not Supported"}};
  }));
}

TEST_F(StatsThreadTest, RecordsAppearOnePeriodAfterTheStartAndCountersStartAgain) {
  set_sample(60);
  stats_->start();
  stats_->increment_all_rx_stats(Protocol::DHCP, kStOlt, kStOnu, kStCpe, kStService);
  stats_->increment_all_rx_stats(Protocol::DHCP, "02:00:00:00:00:02", "ONU-GONE", "00:aa:bb:cc:dd:02", kStService);
  // With a period of 60 s, 59 steps of one second stay just short of the first write; the next
  // step reaches it.
  for (int i = 0; i < 59; ++i) step();
  EXPECT_EQ(stats_->writes(), 0u);
  EXPECT_EQ(records("STATS-CNTL", kStCntl), 0u);
  step();
  ASSERT_EQ(stats_->writes(), 1u) << dump(log_);
  for (const auto& [coll, dev] : std::vector<std::pair<std::string, std::string>>{
           {"STATS-CNTL", kStCntl}, {"STATS-OLT", kStOlt}, {"STATS-ONU", kStOnu}, {"STATS-CPE", kStCpe}}) {
    SCOPED_TRACE(coll);
    EXPECT_EQ(records(coll, dev), 1u);
    json r = db_->query(coll, {{"device ID", dev}});
    ASSERT_TRUE(r.is_object());
    // The controller counted both CPEs' frames.
    EXPECT_EQ(r["Zendrik"]["DHCP RX Packets"], coll == "STATS-CNTL" ? 2 : 1);
    EXPECT_EQ(r["Zendrik"].size(), 16u);
  }
  // The OLT and ONU that CNTL-STATE does not list are not written, and dropped.
  EXPECT_EQ(records("STATS-OLT", "02:00:00:00:00:02"), 0u);
  EXPECT_EQ(ask({{"olt", "02:00:00:00:00:02"}})["output"], json({{"result", "OLT not found"}}));
  // Right after the write the counters read zero.
  EXPECT_EQ(ask({{"cpe", kStCpe}})["output"]["dhcprxpkts"], 0);

  // A new period restarts the countdown at the next 30-second check: that
  // is at +90 s, so the next write comes at +210 s, not at +120 s.
  set_sample(120);
  // The first write was at +60 s, so 149 steps lead to +209 s and the one after them to +210 s.
  for (int i = 0; i < 149; ++i) step();
  EXPECT_EQ(stats_->writes(), 1u);
  step();
  EXPECT_EQ(stats_->writes(), 2u);
}

TEST_F(StatsThreadTest, MissingOrZeroPeriodIsThreeHundredSeconds) {
  set_sample(0);
  stats_->start();
  // A stored period of 0 falls back to kDefaultSamplePeriod. One jump to 299 s must not write yet;
  // one more second reaches 300 s.
  step(std::chrono::seconds(299));
  EXPECT_EQ(stats_->writes(), 0u);
  step(std::chrono::seconds(1));
  EXPECT_EQ(stats_->writes(), 1u);
}

// Relays on several threads queue while requests read the maps and the
// thread applies and writes: no count is lost.
TEST_F(StatsThreadTest, CompetingProducersAndReadersLoseNoCount) {
  // With a period of one second, each one-second step makes a write due, so counters are reset
  // while producers are still queueing.
  set_sample(1);
  stats_->start();
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t)
    producers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // Each producer has its own CPE but shares the ONU, so the ONU's entry collects the frames
      // of all four.
      const std::string cpe = "00:aa:bb:cc:00:0" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) stats_->increment_all_rx_stats(Protocol::DHCP, kStOlt, kStOnu, cpe, kStService);
    });
  std::thread reader([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) ask({{"onu", kStOnu}});
  });
  go = true;
  // Passes and writes run while the producers queue.
  for (int i = 0; i < 5; ++i) step();
  // Joined before the last steps, so that events still in the queue are applied before the sum is
  // taken. Joining the reader also leaves ask() to this thread again.
  for (auto& p : producers) p.join();
  reader.join();
  step();
  step();
  uint64_t total = 0;
  // Gives an array with the ONU's records, one for each period written, where the shorter call
  // used above gives a single object.
  json all = db_->query("STATS-ONU", {{"device ID", kStOnu}}, {}, 0);
  ASSERT_TRUE(all.is_array());
  for (const auto& r : all) total += r["Zendrik"]["DHCP RX Packets"].get<uint64_t>();
  // Counts applied since the last write are still in the map. A write zeroes what it has recorded,
  // so records plus map must come to 4 * 500 = 2000, with nothing lost or counted twice.
  total += ask({{"onu", kStOnu}})["output"]["dhcprxpkts"].get<uint64_t>();
  EXPECT_EQ(total, static_cast<uint64_t>(kProducers * kEach));
}

}  // namespace
}  // namespace zendrik
