/*
 * Runs the relay's logging against a test database, the poll thread that reads CNTL-CFG, and
 * handlers that write to a temporary file and a console stream. A typical test writes a config
 * document, waits for the poll pass that applies it, logs some lines and counts them in the file.
 * The poll thread sleeps on a manual clock, so after its first pass the next one comes when the
 * test advances the time, and the checks see a settled selection.
 */
#include "zendrik/util/zendrik_logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/support/common/mongo_test_support.h"
#include "zendrik/db/umt_mongo.h"
#include "zendrik/util/log_poll_thread.h"

namespace zendrik {
namespace {

using json = nlohmann::ordered_json;
using common::logging::ScopedEnv;
using common::logging::slurp;
using common::logging::split_lines;
using common::mongo::testing::init_for;
namespace lg = common::logging;

constexpr const char* kLgCntl = "00:11:22:33:44:55";
constexpr const char* kLgCpeA = "00:aa:bb:cc:dd:01";
constexpr const char* kLgCpeB = "00:aa:bb:cc:dd:02";

class ZendrikLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    common::mongo::TMongoOptions o;
    o.logger = &lg::get_logger("LogPollDb");
    // Keeps the database client's records away from handlers further up the tree, since the tests
    // pick file lines by position.
    lg::get_logger("LogPollDb").set_propagate(false);
    o.clock = &clock_;
    o.server_selection_timeout_ms = 1000;
    db_ = std::make_unique<UmtMongo>(kLgCntl, o);
    ASSERT_NE(db_->start(init_for(server_)), nullptr);

    common::LoggingOptions lo;
    lo.console = console_.f;
    lo.print = console_.f;
    lo.syslog_socket = dir_.file("no-syslog");
    logging_ = std::make_unique<ZendrikLogging>(lo, dir_.file("default/zendrik.log"));
    // The directory of the init file's "Logging" section holds the file.
    ASSERT_TRUE(logging_->module_init(
        json{{"Directory", dir_.file("logs")}, {"FileSize", 100000}, {"FileCount", 2}}));
    poll_ = std::make_unique<LogPollThread>(kLgCntl, *db_, *logging_, clock_);
  }
  void TearDown() override {
    // Stopped before the handlers are cleared, because a pass still running could change the same
    // logging set-up meanwhile.
    if (poll_) poll_->stop();
    // The handlers write to this fixture's stream and files.
    for (const char* name : {"", "Zendrik"}) lg::get_logger(name).set_handlers({});
  }

  std::vector<std::string> file_lines() {
    // Flushed first, so that records still in a buffer are in the text read back.
    logging_->handler("File")->flush();
    return split_lines(slurp(dir_.file("logs/zendrik.log")));
  }
  size_t file_count(std::string_view text) {
    size_t n = 0;
    for (const auto& l : file_lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  // Sets "Logging"."Zendrik" and waits for the poll that applies it.
  void configure(const json& zendrik) {
    ASSERT_TRUE(db_->replace("CNTL-CFG", kLgCntl, json{{"Logging", {{"Zendrik", zendrik}}}}));
    next_poll();
  }
  void next_poll() {
    // The first pass needs no clock step: starting the thread is enough. Later passes do, and the
    // thread must already be waiting on the clock when it is advanced, or the step could come
    // before the wait begins and the pass would not follow.
    if (poll_->passes() == 0) {
      poll_->start();
      ASSERT_TRUE(poll_->wait_passes(1, std::chrono::seconds(10)));
      return;
    }
    const uint64_t n = poll_->passes();
    ASSERT_TRUE(clock_.await_waiters(1));
    clock_.advance(LogPollThread::kLoopTime);
    ASSERT_TRUE(poll_->wait_passes(n + 1, std::chrono::seconds(10)));
  }

  ScopedEnv no_k8s_{"K8S", nullptr};
  common::ManualClock clock_;
  testkit::mongo::TestServer server_{common::mongo::testing::server_options()};
  lg::TempDir dir_;
  lg::Stream console_;
  std::unique_ptr<UmtMongo> db_;
  std::unique_ptr<ZendrikLogging> logging_;
  // Built on db_, logging_ and clock_, so it is declared last and destroyed first.
  std::unique_ptr<LogPollThread> poll_;
};

TEST_F(ZendrikLoggingTest, FeatureLinesShowTheFeatureInAFifteenWideColumn) {
  RelayLog dhcp(*poll_, kFeatureDhcpv4);
  dhcp.cpe(lg::Level::Info, kLgCpeA, "Rx DHCP Discover, requested IP Address: , transaction_id: {}", "0x1");
  zlog::LOG_INFO("UmtBridge: started");
  const auto lines = file_lines();
  ASSERT_GE(lines.size(), 2u);
  // "YYYY-MM-DD HH:MM:SS.mmm LEVEL___ NAME___________ message"
  const std::string& relay = lines[lines.size() - 2];
  // The time stamp takes 23 characters and a space, so the level starts at 24. The level column is
  // 8 plus a space, the name column 15 plus a space. "Dhcpv4Sidecar" has 13 letters, hence three
  // spaces before the message.
  EXPECT_EQ(relay.substr(24, 9 + 16), "INFO     Dhcpv4Sidecar   ");
  EXPECT_EQ(relay.substr(24 + 9 + 16), "CPE: 00:aa:bb:cc:dd:01 Rx DHCP Discover, requested IP Address: , transaction_id: 0x1");
  EXPECT_EQ(lines.back().substr(24, 9 + 16), "INFO     Zendrik         ");
  EXPECT_EQ(feature_logger(kFeatureEapol).name(), "Zendrik.EapolSidecar");
  EXPECT_TRUE(feature_logger(kFeatureEapol).propagate());
  EXPECT_EQ(feature_logger(kFeatureEapol).level(), lg::to_int(lg::Level::Debug));
}

TEST_F(ZendrikLoggingTest, FeaturesListRaisesOneRelayAndSilencesTheOthers) {
  RelayLog dhcp(*poll_, kFeatureDhcpv4);
  RelayLog eapol(*poll_, kFeatureEapol);
  // This document has no "Logging" entry, so the one read back further down can come only from the
  // poll.
  ASSERT_TRUE(db_->replace("CNTL-ENGINE-STATE", kLgCntl, json{{"Time", "x"}}));
  configure({{"File", "INFO"}, {"Console", "WARNING"}, {"Features", json::array({"dhcpv4"})}});

  // The file handler stands at INFO, yet this DEBUG line is written because its feature is listed.
  // The ERROR line after it is lost despite its level, since the unlisted feature's logger is
  // disabled.
  dhcp.cpe(lg::Level::Debug, kLgCpeA, "Processing client message");
  eapol.cpe(lg::Level::Error, kLgCpeA, "eapol line");
  EXPECT_EQ(file_count("Dhcpv4Sidecar   CPE: 00:aa:bb:cc:dd:01 Processing client message"), 1u);
  EXPECT_EQ(file_count("eapol line"), 0u);
  // Every handler takes the line, for that line only.
  EXPECT_NE(console_.text().find("Processing client message"), std::string::npos);
  EXPECT_EQ(logging_->handler("File")->level(), lg::to_int(lg::Level::Info));
  EXPECT_EQ(logging_->handler("Console")->level(), lg::to_int(lg::Level::Warning));
  // Other lines keep the handler levels.
  zlog::LOG_DEBUG("UmtBridge: quiet");
  EXPECT_EQ(file_count("quiet"), 0u);
  // The engine state mirrors the section's handler entries.
  auto engine = db_->find("CNTL-ENGINE-STATE", kLgCntl);
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)["Logging"]["Zendrik"]["File"], "INFO");

  // Without the lists the relay's DEBUG lines follow the handlers again,
  // and every feature is on.
  configure({{"File", "INFO"}});
  dhcp.cpe(lg::Level::Debug, kLgCpeA, "second debug");
  eapol.cpe(lg::Level::Info, kLgCpeA, "eapol back");
  EXPECT_EQ(file_count("second debug"), 0u);
  EXPECT_EQ(file_count("eapol back"), 1u);
}

TEST_F(ZendrikLoggingTest, CpeListKeepsOnlyThatCpesRelayLines) {
  RelayLog dhcp(*poll_, kFeatureDhcpv4);
  // The list gives the MAC in upper case and the relay logs it in lower case, so the match has to
  // ignore case. A plain line names no CPE and passes the selection.
  configure({{"File", "INFO"}, {"CPEs", json::array({"00:AA:BB:CC:DD:01"})}});
  dhcp.cpe(lg::Level::Debug, kLgCpeA, "line for A");
  dhcp.cpe(lg::Level::Info, kLgCpeB, "line for B");
  dhcp.plain(lg::Level::Debug, "Packet tags: [] matches NNI tag config: s0.c0.c0");
  EXPECT_EQ(file_count("line for A"), 1u);
  EXPECT_EQ(file_count("line for B"), 0u);
  EXPECT_EQ(file_count("matches NNI tag config"), 1u);

  // A poll that finds no document leaves the selection as it was.
  ASSERT_TRUE(db_->remove("CNTL-CFG", kLgCntl));
  next_poll();
  EXPECT_EQ(poll_->relay_section()->cpes, std::set<std::string>{kLgCpeA});
}

TEST_F(ZendrikLoggingTest, DisabledHandlerStaysDetachedUnderTheOverride) {
  RelayLog dhcp(*poll_, kFeatureDhcpv4);
  configure({{"File", "DISABLE"}, {"Features", json::array({"Dhcpv4"})}});
  // The override ignores handler levels but reaches attached handlers only. With "DISABLE" the
  // file handler is detached, so even a listed feature writes nothing there.
  dhcp.cpe(lg::Level::Debug, kLgCpeA, "not in the file");
  EXPECT_EQ(file_count("not in the file"), 0u);
  EXPECT_FALSE(logging_->attached("File"));
}

// The poll thread replaces the selection while relays on other threads log.
TEST_F(ZendrikLoggingTest, RelaysLogWhileThePollChangesTheSelection) {
  RelayLog dhcp(*poll_, kFeatureDhcpv4);
  RelayLog pppoe(*poll_, kFeaturePppoe);
  configure({{"File", "INFO"}});
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::vector<std::thread> relays;
  // Thread 1 logs through dhcp, threads 0 and 2 through pppoe; thread 0 logs for CPE A, the others
  // for B. The feature list therefore silences two threads and the CPE list one.
  for (int t = 0; t < 3; ++t)
    relays.emplace_back([&, t] {
      while (!done.load()) {
        (t % 2 ? dhcp : pppoe).cpe(lg::Level::Debug, t == 0 ? kLgCpeA : kLgCpeB, "busy {}", t);
        written.fetch_add(1);
      }
    });
  const json configs[] = {
      {{"File", "INFO"}, {"Features", json::array({"dhcp"})}},
      {{"File", "DEBUG"}, {"CPEs", json::array({kLgCpeB})}},
      {{"File", "INFO"}},
  };
  for (int round = 0; round < 3; ++round)
    for (const auto& c : configs) configure(c);
  // The counter rises for each call, whether the record was written or dropped, so it shows that
  // the relays kept going.
  ASSERT_TRUE(common::eventually([&] { return written.load() > 1000; }));
  done = true;
  for (auto& r : relays) r.join();
  // Each round ends with the plain INFO config, so neither the DEBUG level nor the disabled pppoe
  // logger of the earlier ones may remain.
  EXPECT_EQ(logging_->handler("File")->level(), lg::to_int(lg::Level::Info));
  EXPECT_FALSE(feature_logger(kFeaturePppoe).disabled());
}

}  // namespace
}  // namespace zendrik
