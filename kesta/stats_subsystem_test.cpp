/*
 * Runs the application with the statistics entries as its sole subsystem and checks one good start
 * with its shutdown and one start refused for incomplete settings. The fixture builds the
 * application around a fake sidecar factory, which records the device ID and port it is given.
 * Each test then runs the main task on a separate loop thread and follows it through the captured
 * log, the returned future and the exit status.
 */
#include "kesta/stats_subsystem.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>

#include <future>
#include <thread>

#include "testing/support/common/wait_testing.h"
#include "testing/support/kesta/app_runner.h"
#include "testing/support/kesta/client_fakes.h"

namespace kesta {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using common::logging::Level;

class NullSidecar final : public StatsSidecar {
 public:
  bool send_cntl_stats(const std::string&, const AuthPacketStatsEntry&) override { return true; }
  bool send_olt_stats(const std::string&, const AuthPacketStatsEntry&) override { return true; }
  bool send_onu_stats(const std::string&, const AuthOnuPacketStatsEntry&) override { return true; }
  bool send_cpe_stats(const std::string&, const AuthCpePacketStatsEntry&) override { return true; }
  bool send_server_stats(const std::string&, const json&) override { return true; }
};

// The application with only the "Statistics" entries.
class StatisticsSubsystemTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_exit_flag(); }
  // Dropping the work guard alone would leave the loop running while handlers are pending, so it
  // is also stopped. The join must come before the members go, since destroying a joinable
  // std::thread terminates the process.
  void TearDown() override {
    work_.reset();
    if (runner_.joinable()) {
      loop_.stop();
      runner_.join();
    }
    clear_exit_flag();
  }
  std::unique_ptr<Authenticator> make_app(const json& protobuf) {
    // The three lists name the start, poll and shutdown entries; nothing is polled here.
    SubsystemTables t({"Statistics"}, {}, {"Statistics"});
    seams_ = set_statistics_subsystem(t, [this](const std::string& id, const json& init) -> std::unique_ptr<StatsSidecar> {
      made_for_.push_back(id);
      // A missing port is recorded as 0, so the 50051 expected later can come from the
      // configuration alone.
      init_port_ = init["Protobuf"].value("server_port", 0);
      return std::make_unique<NullSidecar>();
    });
    AuthenticatorOptions o;
    o.out = log_.out;
    json config = {{"CNTL", {{"Auth", true}}},
                   {"interface", "lo"},
                   {"interface_namespace", ""},
                   {"Protobuf", protobuf},
                   {"Authenticator", {{"Debug", true}, {"Threading", 1}, {"Timed", false}, {"Database Threading", 1}}}};
    return std::make_unique<Authenticator>(config, loop_, std::move(t), o);
  }

  testkit::kesta::CapturedAuthLog log_;
  std::shared_ptr<StatisticsSeams> seams_;
  std::vector<std::string> made_for_;
  int init_port_ = 0;
  asio::io_context loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::thread runner_;
};

TEST_F(StatisticsSubsystemTest, StartMakesTheMonitorBehindTheSeamsAndShutdownClosesIt) {
  auto app = make_app(json{{"enable", true}, {"server_address", "127.0.0.1"}, {"server_port", 50051}});
  auto done = testkit::kesta::run_main_task(loop_, *app, runner_);
  ASSERT_TRUE(common::eventually([&] { return log_.has(Level::Info, "Statistics subsystem started"); }));
  std::promise<std::shared_ptr<StatisticsMonitor>> got;
  // The monitor is fetched on the loop's own thread, and blocking on the future keeps the captured
  // locals alive until the handler has set the value. It also orders the factory's writes to the
  // fixture before the reads below.
  asio::post(loop_, [&] { got.set_value(statistics_monitor_of(*app)); });
  auto monitor = got.get_future().get();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(seams_->monitor(), monitor);
  EXPECT_EQ(&seams_->event_loop(), &loop_);
  EXPECT_TRUE(monitor->protobuf_enabled());
  EXPECT_EQ(made_for_, std::vector<std::string>{app->device_id()});
  EXPECT_EQ(init_port_, 50051);
  EXPECT_EQ(monitor->log_prefix(), app->module() + ": Statistics");

  app->close();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
  // The test's own shared pointer keeps the monitor alive, so its state can still be read after
  // the main task has ended.
  EXPECT_TRUE(monitor->closed());
  EXPECT_FALSE(monitor->protobuf_enabled());
  EXPECT_EQ(app->exit_status(), 0);
}

TEST_F(StatisticsSubsystemTest, ASidecarWithoutItsPeerFailsTheStart) {
  auto app = make_app(json{{"enable", true}, {"server_address", "127.0.0.1"}});
  auto done = testkit::kesta::run_main_task(loop_, *app, runner_);
  // No close() is needed here: the failed start ends the main task by itself, with exit status 1.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
  EXPECT_TRUE(log_.has(Level::Error, "Statistics: Protobuf is enabled without \"server_address\" and \"server_port\""));
  EXPECT_TRUE(log_.has(Level::Notice, "Statistics subsystem failed to start"));
  EXPECT_EQ(app->exit_status(), 1);
  // The settings are rejected before the factory is called, so no sidecar is made.
  EXPECT_TRUE(made_for_.empty());
  EXPECT_EQ(app->statistics_monitor, nullptr);
}

}  // namespace
}  // namespace kesta
