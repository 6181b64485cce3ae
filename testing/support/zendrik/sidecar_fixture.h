#pragma once
// A relay sidecar's world in one test process: the test database through
// the real C driver with one OLT, ONU and service, the forwarding table over
// it, the statistics thread on a manual clock and the log poll thread. Tests
// build their sidecar from its parts, and stop what they start in their own
// TearDown before this one's. Owner thread only.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/time_text.h"
#include "testing/support/common/mongo_test_support.h"
#include "testing/support/common/wait_testing.h"
#include "zendrik/db/umt_mongo.h"
#include "zendrik/stats/stats_thread.h"
#include "zendrik/umtio/fdb.h"
#include "zendrik/umtio/fdb_mongo_store.h"
#include "zendrik/util/log_poll_thread.h"
#include "zendrik/util/zendrik_logging.h"

namespace zendrik::testing_sidecar {

inline constexpr const char* kFixHost = "00:11:22:33:44:55";  // the controller id
inline constexpr const char* kFixOlt = "02:00:00:00:00:01";   // the golden frames' OLT
inline constexpr const char* kFixCpe = "00:aa:bb:cc:dd:ee";   // the golden frames' CPE
inline constexpr const char* kFixOnu = "ONU00000001";
inline constexpr uint16_t kFixChannel = 1025;

// Where the one CPE sits: its ONU, the service and the channel of it.
struct SidecarPlace {
  std::string onu = kFixOnu;
  std::string service = "OLT-Service 0";
  uint16_t channel = kFixChannel;
};

class SidecarFixture : public ::testing::Test {
 protected:
  using json = nlohmann::ordered_json;

  explicit SidecarFixture(FdbFlags flags, SidecarPlace place = {}) : flags_(flags), place_(std::move(place)) {}

  void SetUp() override {
    ASSERT_TRUE(server_.start());
    common::mongo::TMongoOptions o;
    o.logger = &common::logging::get_logger("SidecarDb");
    common::logging::get_logger("SidecarDb").set_propagate(false);
    o.clock = &clock_;
    o.server_selection_timeout_ms = 1000;
    db_ = std::make_unique<UmtMongo>(kFixHost, o);
    ASSERT_NE(db_->start(common::mongo::testing::init_for(server_)), nullptr);
    ASSERT_TRUE(db_->replace(
        "OLT-STATE", kFixOlt,
        json{{"ONUs", {{place_.onu, {{place_.service, place_.channel}, {"Disable", false}}}}}}));
    ASSERT_TRUE(db_->replace("ONU-STATE", place_.onu,
                             json{{place_.service, {{"UNICAST ID", place_.channel}}},
                                  {"CNTL", {{"Version", "3.1"}, {"MAC Address", kFixHost}}}}));
    store_ = std::make_unique<UmtMongoFdbStore>(*db_);
    fdb_ = std::make_unique<FDB>(kFixHost, *store_, flags_, clock_);
    listener_ = std::make_unique<MongoChangeListener>(*db_, &real_clock_);
    stats_ = std::make_unique<StatsThread>(*db_, *listener_, kFixHost, clock_);
    stats_->start();
    logging_ = std::make_unique<ZendrikLogging>(common::LoggingOptions{}, dir_.file("zendrik.log"));
    // The feature loggers are process-wide: an earlier test's feature
    // selection must not silence this one's lines.
    for (std::string_view f : kFeatures) feature_logger(f).set_disabled(false);
    poll_ = std::make_unique<LogPollThread>(kFixHost, *db_, *logging_, clock_);
  }
  void TearDown() override {
    if (stats_) stats_->stop();
    if (poll_) poll_->stop();
    for (const char* name : {"", "Zendrik"}) common::logging::get_logger(name).set_handlers({});
  }

  // The service's part of the ONU's configuration.
  void set_service(const json& service) {
    ASSERT_TRUE(db_->replace("ONU-CFG", place_.onu, json{{place_.service, service}}));
  }

  // The counters the statistics thread holds for one level, asked the way
  // an outside application asks.
  json counters(const json& input) {
    // No pass is under way while every thread on the test clock waits.
    EXPECT_TRUE(clock_.await_waiters(idle_waiters_));
    const uint64_t before = stats_->passes();
    clock_.advance(std::chrono::seconds(1));
    EXPECT_TRUE(common::eventually([&] { return stats_->passes() > before; }));
    const std::string id = "q" + std::to_string(++requests_);
    stats_->callback_stats({{"_id", id}, {"type", "VeltrinResidentialStatisticsGet"}, {"input", input}});
    auto rsp = db_->find("UMT-STATS-RSP", id);
    EXPECT_TRUE(rsp);
    return rsp ? (*rsp)["output"] : json();
  }

  // The controller's record after one sample period (the n-th write).
  json controller_record(uint64_t n = 1) {
    EXPECT_TRUE(clock_.await_waiters(idle_waiters_));
    clock_.advance(StatsThread::kDefaultSamplePeriod);
    EXPECT_TRUE(common::eventually([&] { return stats_->writes() == n; }));
    return db_->query("STATS-CNTL", {{"device ID", kFixHost}});
  }

  // Moves the test clock on a second at a time, each after the started
  // "FDB" thread's pass, while the other threads on the clock wait too.
  void run_seconds(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clock_.await_waiters(idle_waiters_ + 1));
      const uint64_t before = fdb_->passes();
      clock_.advance(std::chrono::seconds(1));
      ASSERT_TRUE(common::eventually([&] { return fdb_->passes() > before; }));
    }
  }

  json fields(const std::string& mac = kFixCpe) {
    auto e = fdb_->find_entry(mac);
    return e ? fdb_->fields(*e) : json();
  }

  FdbFlags flags_;
  SidecarPlace place_;
  // The threads that wait on the test clock between passes: the statistics
  // thread, and any a test adds.
  int idle_waiters_ = 1;
  common::ManualClock clock_;
  common::RealClock real_clock_;
  testkit::mongo::TestServer server_{common::mongo::testing::server_options()};
  common::logging::LogCapture log_{"Zendrik"};
  std::unique_ptr<UmtMongo> db_;
  std::unique_ptr<UmtMongoFdbStore> store_;
  std::unique_ptr<FDB> fdb_;
  std::unique_ptr<MongoChangeListener> listener_;
  std::unique_ptr<StatsThread> stats_;
  common::logging::TempDir dir_;
  std::unique_ptr<ZendrikLogging> logging_;
  std::unique_ptr<LogPollThread> poll_;
  int requests_ = 0;
};

}  // namespace zendrik::testing_sidecar
