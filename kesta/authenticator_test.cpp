#include "kesta/authenticator.h"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "kesta/core_dump.h"
#include "testing/support/kesta/app_runner.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"

namespace kesta {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using common::logging::Level;
using common::logging::LogCapture;

// The main loop on a thread of its own, the module logger captured, and
// fake subsystems that record what was called.
class AuthenticatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_exit_flag();
    common::LoggingOptions lo;
    lo.console = out_;
    lo.print = out_;
    logging_ = std::make_unique<common::AuthenticatorLogging>(lo);
    logging_->module_init({{"Directory", dir_.path()}, {"FileSize", 1000000}, {"FileCount", 2}});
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

  json config(int threads = 1, bool debug = false) const {
    return {{"CNTL", {{"Auth", true}}},
            {"interface", "lo"},
            {"interface_namespace", ""},
            {"Authenticator",
             {{"Debug", debug}, {"Leaks", 0}, {"Threading", threads}, {"Timed", false}, {"Database Threading", 2}}}};
  }
  AuthenticatorOptions options() const {
    AuthenticatorOptions o;
    o.out = out_;
    o.dump_directory = dir_.path();
    return o;
  }
  // Starts the main task; the future holds its end (or its exception).
  std::future<void> run(Authenticator& app) { return testkit::kesta::run_main_task(loop_, app, runner_); }
  static StartFunction starts(std::vector<std::string>& calls, std::string name, bool ok = true) {
    return [&calls, name, ok](Authenticator&) -> asio::awaitable<bool> {
      calls.push_back(name);
      co_return ok;
    };
  }
  bool said(Level l, const std::string& text) { return log_.has(l, text); }

  common::logging::TempDir dir_;
  std::FILE* out_ = std::fopen(dir_.file("out.txt").c_str(), "w+");
  std::unique_ptr<common::AuthenticatorLogging> logging_;
  LogCapture log_{"Auth"};
  asio::io_context loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::thread runner_;
};

TEST_F(AuthenticatorTest, StartsInOrderAndAFailureStopsTheChain) {
  std::vector<std::string> calls;
  SubsystemTables t({"A", "B", "C"}, {}, {"X", "Y"});
  t.set_start("A", starts(calls, "A"));
  t.set_start("B", starts(calls, "B", false));
  t.set_start("C", starts(calls, "C"));
  std::vector<std::string> downs;
  for (const char* n : {"X", "Y"})
    t.set_shutdown(n, [&downs, n](Authenticator&) -> asio::awaitable<std::vector<ShutdownThread>> {
      downs.push_back(n);
      co_return std::vector<ShutdownThread>{};
    });
  Authenticator app(config(), loop_, std::move(t), options());
  auto done = run(app);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
  EXPECT_EQ(calls, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(downs, (std::vector<std::string>{"X", "Y"}));
  const std::string m = app.module();
  EXPECT_TRUE(said(Level::Info, m + ": A subsystem started"));
  EXPECT_TRUE(said(Level::Notice, m + ": B subsystem failed to start"));
  EXPECT_FALSE(said(Level::Info, m + ": C subsystem starting"));
  EXPECT_TRUE(said(Level::Notice, m + ": Shutdown signalled"));
  EXPECT_FALSE(is_running());     // the failure signalled exit
  EXPECT_EQ(app.exit_status(), 1);  // and the supervisor restarts us
}

TEST_F(AuthenticatorTest, AStartEndedByASignalExitsZero) {
  SubsystemTables t({"Database"}, {}, {});
  t.set_start("Database", [](Authenticator&) -> asio::awaitable<bool> {
    shutdown();  // what SIGTERM does while the start retries
    co_return false;
  });
  Authenticator app(config(), loop_, std::move(t), options());
  auto done = run(app);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(app.exit_status(), 0);
}

TEST_F(AuthenticatorTest, MainLoopPollsEveryPauseUntilAPollAsksToStop) {
  common::ManualClock clock;
  common::ScopedDefaultClock use(clock);
  std::atomic<int> polls{0};
  std::vector<common::Clock::duration> at;
  const auto t0 = clock.now();
  SubsystemTables t({}, {"Logging"}, {});
  t.set_poll("Logging", [&](Authenticator&) -> asio::awaitable<bool> {
    at.push_back(clock.now() - t0);
    co_return ++polls < 4;
  });
  Authenticator app(config(), loop_, std::move(t), options());
  auto done = run(app);
  ASSERT_TRUE(common::eventually([&] { return !at.empty(); }));
  for (int i = 0; i < 400 && done.wait_for(2ms) != std::future_status::ready; ++i) clock.advance(100ms);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
  // The loop runs on its own thread: a poll may read the clock one step
  // (100 ms) after the pause it started with, so a gap may also be a step
  // short; on a loaded machine the loop may lag several steps behind the
  // clock, so the upper bound only tells a 10-s pause from a longer one.
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[0], 0s);
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 9900ms);
    EXPECT_LE(at[i] - at[i - 1], 12s);
  }
  EXPECT_TRUE(said(Level::Notice, app.module() + ": One or more polling tasks requested shutdown"));
  EXPECT_EQ(app.exit_status(), 0);
}

TEST_F(AuthenticatorTest, APollThatRaisesEndsTheMainTaskWithItsException) {
  SubsystemTables t({}, {"Logging"}, {});
  t.set_poll("Logging", [](Authenticator&) -> asio::awaitable<bool> {
    throw std::runtime_error("level poll broke");
    co_return true;
  });
  Authenticator app(config(), loop_, std::move(t), options());
  auto done = run(app);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // The loop thread lets go of its copies of the exception first.
  work_.reset();
  loop_.stop();
  runner_.join();
  EXPECT_THROW(
      {
        try {
          done.get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "level poll broke");
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(AuthenticatorTest, CloseFromAnotherThreadEndsTheMainLoop) {
  SubsystemTables t({}, {}, {});
  Authenticator app(config(), loop_, std::move(t), options());
  auto done = run(app);
  ASSERT_TRUE(common::eventually([&] { return app.running(); }));
  std::thread closer([&] { shutdown(); });  // the signal path: the registered application
  closer.join();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(app.closed());
  EXPECT_FALSE(app.running());
}

// The shutdown budget on the test clock: a shutdown that never finishes and
// a thread that never ends are reported, and the sequence still ends.
TEST_F(AuthenticatorTest, ShutdownKeepsItsBudget) {
  common::ManualClock clock;
  common::ScopedDefaultClock use(clock);
  SubsystemTables t({}, {}, {"RADIUS", "Client", "Statistics"});
  t.set_shutdown("RADIUS", [](Authenticator& app) -> asio::awaitable<std::vector<ShutdownThread>> {
    Timer forever(app.event_loop().get_executor());
    forever.expires_after(3600s);
    std::error_code ec;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::vector<ShutdownThread>{};
  });
  std::vector<common::Clock::duration> offered;
  common::Clock::time_point joined;
  t.set_shutdown("Client", [&](Authenticator&) -> asio::awaitable<std::vector<ShutdownThread>> {
    co_return std::vector<ShutdownThread>{{"EAPOL listener", [&](common::Clock::duration d) {
                                             offered.push_back(d);
                                             joined = clock.now();
                                             return false;
                                           }}};
  });
  t.set_shutdown("Statistics", [](Authenticator&) -> asio::awaitable<std::vector<ShutdownThread>> {
    throw std::runtime_error("stats writer gone");
    co_return std::vector<ShutdownThread>{};
  });
  Authenticator app(config(), loop_, std::move(t), options());
  app.close();
  auto done = run(app);
  // The budget counts from the sequence's start on the loop thread: the
  // clock stands still until then, however slowly that thread begins.
  const std::string shutting = app.module() + ": RADIUS subsystem shutting down";
  ASSERT_TRUE(common::eventually([&] { return said(Level::Notice, shutting); }));
  const auto t0 = clock.now();
  for (int i = 0; i < 2000 && done.wait_for(2ms) != std::future_status::ready; ++i) clock.advance(20ms);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(offered.size(), 1u);
  // The join got what was left of the 15 s that began with the sequence.
  const auto budget_end = joined - t0 + offered[0];
  EXPECT_GE(budget_end, 15s);
  // A loop thread held up on a loaded machine sees the deadline a little
  // late; a second budget would end at 30 s.
  EXPECT_LE(budget_end, 16s);
  const std::string m = app.module();
  EXPECT_TRUE(said(Level::Notice, m + ": RADIUS subsystem shutting down"));
  EXPECT_TRUE(said(Level::Notice, m + ": RADIUS subsystem unable to fully shutdown"));
  EXPECT_TRUE(said(Level::Notice, m + ": EAPOL listener subsystem unable to fully shutdown"));
  EXPECT_TRUE(said(Level::Error, m + ": During shutdown an exception occurred: stats writer gone"));
  EXPECT_LE(offered[0], 300ms);  // the RADIUS shutdown used up the rest
}

TEST_F(AuthenticatorTest, ThreadLayoutsAndRoundRobin) {
  struct Case {
    int threads;
    std::vector<std::string> workers;
    bool server_is_client;
  };
  const std::vector<Case> cases = {
      {1, {}, true},
      {2, {"RADIUS Server and Client Sessions"}, true},
      {3, {"RADIUS Server Sessions", "Client Session 0"}, false},
      {12, {"RADIUS Server Sessions", "Client Session 0", "Client Session 1", "Client Session 2", "Client Session 3",
            "Client Session 4", "Client Session 5", "Client Session 6", "Client Session 7", "Client Session 8",
            "Client Session 9"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads);
    asio::io_context main{1};
    SubsystemTables t({}, {}, {});
    Authenticator app(config(c.threads), main, std::move(t), options());
    // run() lays out the threads first; the pass stops at the main loop.
    asio::co_spawn(main, app.run(), asio::detached);
    app.close();
    main.run_for(200ms);
    std::vector<std::string> names;
    for (const auto& w : app.workers()) names.push_back(w->name());
    EXPECT_EQ(names, c.workers);
    EXPECT_EQ(app.threads("Database"), std::vector<asio::io_context*>{&main});
    EXPECT_EQ(app.threads("Manager"), std::vector<asio::io_context*>{&main});
    EXPECT_EQ(app.threads("Server") == app.threads("Client"), c.server_is_client);
    if (c.threads == 1) {
      EXPECT_EQ(app.get_thread("Client"), &main);
    }
    if (c.threads == 12) {
      std::vector<asio::io_context*> handed;
      for (int i = 0; i < 20; ++i) handed.push_back(app.get_thread("Client"));
      for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(handed[i], &app.workers()[1 + i]->event_loop());
        EXPECT_EQ(handed[i + 10], handed[i]);  // round-robin
      }
      EXPECT_EQ(app.get_thread("Server"), &app.workers()[0]->event_loop());
    }
  }
}

// get_thread from competing threads: the application lock keeps the
// rotation whole, so every client thread is handed out equally often.
TEST_F(AuthenticatorTest, GetThreadFromManyThreadsStaysFair) {
  asio::io_context main{1};
  Authenticator app(config(12), main, SubsystemTables({}, {}, {}), options());
  asio::co_spawn(main, app.run(), asio::detached);
  app.close();
  main.run_for(200ms);
  std::mutex m;
  std::map<asio::io_context*, int> counts;
  std::vector<std::thread> takers;
  for (int k = 0; k < 4; ++k)
    takers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        asio::io_context* l = app.get_thread("Client");
        std::lock_guard lk(m);
        ++counts[l];
      }
    });
  for (auto& th : takers) th.join();
  ASSERT_EQ(counts.size(), 10u);
  for (const auto& [l, n] : counts) EXPECT_EQ(n, 100);
  EXPECT_EQ(app.get_thread("Bogus"), nullptr);
  EXPECT_TRUE(said(Level::Error, app.module() + ": Invalid thread type requested: Bogus"));
}

TEST_F(AuthenticatorTest, DebugModeRefusesCallsOffTheMainLoop) {
  Authenticator checked(config(1, true), loop_, SubsystemTables({}, {}, {}), options());
  try {
    checked.check_loop();
    ADD_FAILURE() << "not refused";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Authenticator: Non-thread-safe operation invoked on an event loop other than the current one");
  }
  std::promise<bool> on_loop;
  asio::post(loop_, [&] {
    try {
      checked.check_loop();
      on_loop.set_value(true);
    } catch (...) {
      on_loop.set_value(false);
    }
  });
  runner_ = std::thread([this] { loop_.run(); });
  EXPECT_TRUE(on_loop.get_future().get());
}

TEST_F(AuthenticatorTest, DeviceIdFromTheEnvironmentOrTheInterface) {
  ::setenv("DEVICE ID", "02:00:00:00:00:07", 1);
  EXPECT_EQ(controller_device_id("lo", ""), "02:00:00:00:00:07");
  ::setenv("DEVICE ID", "", 1);  // empty: the interface
  EXPECT_EQ(controller_device_id("lo", ""), "00:00:00:00:00:00");
  ::unsetenv("DEVICE ID");
  std::rewind(out_);
  EXPECT_EQ(controller_device_id("nosuchif0", "", out_), "");
  std::fflush(out_);
  EXPECT_NE(common::logging::slurp(dir_.file("out.txt")).find("Automation: Failed to retrieve MAC Address for nosuchif0: "),
            std::string::npos);
}

TEST(AuthenticatorMac, ValidMacAddress) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"aa:bb:cc:dd:ee:ff", true}, {"A:b:C:d:E:f", true},        {"0:1:2:3:4:5", true},
      {"", false},                 {"aa:bb:cc:dd:ee", false},    {"aa:bb:cc:dd:ee:ff:00", false},
      {"aaa:bb:cc:dd:ee:ff", false}, {"aa:bb:cc:dd:ee:fg", false}, {"aa:bb:cc:dd:ee:ff\n", false},
      {"aa-bb-cc-dd-ee-ff", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(valid_mac_address(text), ok) << text;
}

TEST(AuthenticatorMask, EverySecretOfTheConfigurationIsMasked) {
  const json cfg = {{"MongoDB",
                     {{"password", "pw-one"},
                      {"db_uri", "mongodb://user:pw-two@db.example:27017/halvo"},
                      {"username", "user"}}},
                    {"RADIUS", {{"Shared Secret", "pw-three"}, {"Servers", {{{"Secret", "pw-four"}}}}}},
                    {"CNTL", {{"Auth", true}}}};
  const std::string text = masked_config(cfg).dump();
  for (const char* secret : {"pw-one", "pw-two", "pw-three", "pw-four"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  EXPECT_NE(text.find("db.example:27017"), std::string::npos);  // the rest stays readable
  EXPECT_NE(text.find("\"Auth\":true"), std::string::npos);
}

TEST_F(AuthenticatorTest, DumpIsPrivateMaskedAndNotWrittenDuringShutdown) {
  json cfg = config();
  cfg["MongoDB"] = {{"password", "dump-pw"}, {"db_uri", "mongodb://u:dump-uri-pw@h/x"}};
  Authenticator app(cfg, loop_, SubsystemTables({}, {}, {}), options());
  const auto lines = write_core_dump(app);
  ASSERT_FALSE(lines.empty());
  const std::string path = dir_.file(kCoreDumpFile);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = common::logging::slurp(path);
  for (const char* want : {"START OF CORE DUMP", "Main Application Thread:  Authenticator ", "Worker Threads",
                           "Stack Trace for each thread follows: Maximum depth = 30", "END OF CORE DUMP", "No Client Manager"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
  EXPECT_EQ(text.find("dump-pw"), std::string::npos);
  EXPECT_EQ(text.find("dump-uri-pw"), std::string::npos);
  EXPECT_TRUE(said(Level::Error, "Core Dump\n"));

  std::filesystem::remove(path);
  shutdown();
  EXPECT_TRUE(write_core_dump(app).empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kesta
