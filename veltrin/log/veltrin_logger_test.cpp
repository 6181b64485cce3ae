/*
 * Checks the "Veltrin" logger end to end: each fixture test builds it from an init dictionary,
 * logs through the LOG_* templates and reads back what reached the console stream, the log file,
 * the syslog socket or a LogCapture. The fixture points the handlers at temporary places and fixes
 * the clock, so whole output lines can be compared. The loggers are shared by the process, so
 * handlers are detached after each fixture test. The case without set-up runs in a process of its
 * own, because readiness would carry over from an earlier test.
 */
#include "veltrin/log/veltrin_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/init_file.h"
#include "testing/support/common/logging_testing.h"
#include "veltrin/version.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
namespace lg = common::logging;
using json = nlohmann::ordered_json;
using lg::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using common::logging::read_stream;
using common::logging::slurp;
using common::logging::split_lines;
using common::logging::Stream;
using common::logging::ScopedEnv;
using common::logging::make_stale_socket;

// The init dictionary as the controller reads it: built-in defaults, with
// the log directory in the test's own place. Lines are stamped 2023-11-14
// 22:13:20 UTC from the test clock.
class VeltrinLoggerTest : public ::testing::Test {
 protected:
  // The expected stamps are literal UTC text, so the zone is pinned as well as the clock. Without
  // it the hour would follow the machine that runs the tests.
  VeltrinLoggerTest() : clock_guard_(clock_) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // The handlers write to this test's streams, which close with it.
  ~VeltrinLoggerTest() override {
    // This body runs before the members are destroyed, so the loggers lose their handlers while
    // the streams are still open.
    for (const char* name : {"", "Veltrin"}) lg::get_logger(name).set_handlers({});
  }

  // "orvik" differs from the "var" directory in dest(), so a test can tell whether set-up moved
  // the log file or left it at its starting path.
  json init() const {
    json i = common::init_file_defaults(VERSION);
    i["Logging"]["Directory"] = dir_.file("orvik");
    return i;
  }
  VeltrinLogDestinations dest() {
    VeltrinLogDestinations d;
    d.file_path = dir_.file("var/veltrin.log");
    d.syslog_socket = syslog_.path();
    d.console = console_.f;
    d.fallback_console = fallback_.f;
    d.print = printed_.f;
    return d;
  }
  // Reads until nothing arrives for 200 ms. Tests also call it with the result unused, to throw
  // away set-up messages before the one they want to check.
  std::vector<std::string> syslog_all() {
    std::vector<std::string> out;
    while (auto d = syslog_.receive(std::chrono::milliseconds(200))) out.push_back(*d);
    return out;
  }

  // Declaration order matters here: the clock precedes the guard that takes it, and the temporary
  // directory precedes the receiver whose socket path lies inside it. Destruction then runs the
  // other way round.
  common::ManualClock clock_;
  common::ScopedDefaultClock clock_guard_;
  // A "K8S" variable in the environment that runs the tests would otherwise remove the file
  // handler that most cases look at.
  ScopedEnv no_k8s_{"K8S", nullptr};
  lg::TempDir dir_;
  Stream console_;
  Stream fallback_;
  Stream printed_;
  lg::SyslogReceiver syslog_{dir_.file("log.sock")};
};

TEST_F(VeltrinLoggerTest, WritesTheControllerLineLayouts) {
  json i = init();
  i["Logging"]["Facility"] = "local3";
  cntl_log_init(i, dest());
  // Set-up itself may log to syslog. Draining first lets the ElementsAre below demand exactly one
  // datagram.
  syslog_all();
  LOG_INFO("CNTL {}  Ethernet Interface is {}", "e8:b4:70:00:00:01", "eth1");
  // Console and file share this layout with the time stamp. The syslog text checked below starts
  // at the level name instead, after the numeric priority.
  const std::string stamped = "2023-11-14 22:13:20.000 INFO     Veltrin      CNTL e8:b4:70:00:00:01  Ethernet Interface is eth1";
  EXPECT_EQ(console_.lines().back(), stamped);
  EXPECT_EQ(split_lines(slurp(dir_.file("orvik/veltrin.log"))).back(), stamped);
  // local3 (19) * 8 + informational (6).
  EXPECT_THAT(syslog_all(), ElementsAre("<158>INFO     Veltrin      CNTL e8:b4:70:00:00:01  Ethernet Interface is eth1"));
  EXPECT_EQ(printed_.text(), "");
  EXPECT_EQ(fallback_.text(), "");
}

TEST_F(VeltrinLoggerTest, SetUpMovesTheFileAndDropsTheDatabaseHandler) {
  // The capture is created before set-up so that it sees the messages set-up logs. The exact list
  // below therefore also fails when set-up gains an extra message.
  lg::LogCapture cap("Veltrin");
  cntl_log_init(init(), dest());
  ASSERT_NE(cntl_logging(), nullptr);
  EXPECT_EQ(cntl_logging()->file_path(), dir_.file("orvik/veltrin.log"));
  EXPECT_EQ(cntl_logging()->handler("Db"), nullptr);
  std::vector<std::string> info;
  for (const auto& l : cap.lines()) info.push_back(l.message);
  EXPECT_THAT(info, ElementsAre("Logger disabled Database handler",
                                fmt::format("Initial modification to Veltrin log file handler, fileName {}, "
                                            "mxBytes 1024000, bkupCnt 3",
                                            dir_.file("orvik/veltrin.log"))));
  EXPECT_EQ(lg::get_logger("Veltrin").propagate(), false);
  EXPECT_EQ(lg::get_logger("Veltrin").level(), lg::to_int(Level::Debug));
  EXPECT_EQ(lg::root_logger().level(), lg::to_int(Level::Error));
}

TEST_F(VeltrinLoggerTest, LevelOperationsMapToTheirLevels) {
  cntl_log_init(init(), dest());
  // Created after set-up, so that the eight messages below are the whole capture. It receives "d"
  // although the console drops it, because the logger passes DEBUG and the console handler filters
  // by its own level.
  lg::LogCapture cap("Veltrin");
  LOG_DEBUG("d");
  LOG_INFO("i");
  LOG_NOTICE("n");
  LOG_WARN("w");
  LOG_ERROR("e");
  LOG_CRIT("c");
  LOG_ALERT("a");
  LOG_EMERG("m");
  std::vector<std::string> got;
  for (const auto& l : cap.lines()) got.push_back(fmt::format("{}:{}", lg::level_name(l.level), l.message));
  EXPECT_THAT(got, ElementsAre("DEBUG:d", "INFO:i", "NOTICE:n", "WARNING:w", "ERROR:e", "CRITICAL:c", "ALERT:a",
                               "EMERG:m"));
  EXPECT_EQ(console_.lines().back(), "2023-11-14 22:13:20.000 EMERG    Veltrin      m");
  EXPECT_THAT(console_.text(), Not(HasSubstr("DEBUG"))) << "the console starts at INFO";
}

TEST(VeltrinLoggerDeathTest, LevelOperationsDoNothingBeforeSetUp) {
  // The "threadsafe" style runs the test binary again for the child process, so set-up done by
  // tests that ran earlier in this process is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: no set-up has happened in it.
  EXPECT_EXIT(
      {
        lg::LogCapture cap("Veltrin");
        LOG_EMERG("too early");
        std::exit(cap.lines().empty() && !veltrin_logging_ready() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(VeltrinLoggerTest, ConsoleDisabledAndReattachedFromTheConfiguration) {
  cntl_log_init(init(), dest());
  lg::LogCapture cap("Veltrin");
  // The "MongoDB" entry is there to vanish: the last check shows that the state table is replaced
  // as a whole and not merged key by key.
  json state = {{"Logging", {{"Veltrin", {{"Console", "UNKNOWN"}, {"MongoDB", "UNKNOWN"}}}}}};

  const json off = {{"Logging", {{"Veltrin", {{"Console", "DISABLE"}, {"File", "INFO"}}}}}};
  cntl_config_logging(off, state);
  EXPECT_FALSE(cntl_logging()->attached("Console"));
  // The expected text ends with a space. count_exact compares the whole message, so the space has
  // to stay.
  EXPECT_EQ(cap.count_exact(Level::Info, "Dynamic disabling of log handler Console from Veltrin "), 1u);
  EXPECT_EQ(state["Logging"]["Veltrin"], off["Logging"]["Veltrin"]);
  // Counted after the change, so that lines written while disabling do not matter. An equal count
  // after LOG_ERROR proves that the detached handler gets nothing.
  const size_t lines = console_.lines().size();
  LOG_ERROR("while detached");
  EXPECT_EQ(console_.lines().size(), lines);

  const json on = {{"Logging", {{"Veltrin", {{"Console", "DEBUG"}}}}}};
  cntl_config_logging(on, state);
  EXPECT_TRUE(cntl_logging()->attached("Console"));
  // prevLevel is INFO and not DISABLE: the handler's last level is still known after it was
  // detached.
  EXPECT_EQ(cap.count_exact(Level::Info,
                            "Dynamic change to Veltrin, enabled log handler Console, newLevel DEBUG, prevLevel INFO"),
            1u);
  LOG_DEBUG("debug reaches the console");
  EXPECT_EQ(console_.lines().back(), "2023-11-14 22:13:20.000 DEBUG    Veltrin      debug reaches the console");
  EXPECT_EQ(state["Logging"]["Veltrin"], on["Logging"]["Veltrin"]);
  EXPECT_FALSE(state["Logging"]["Veltrin"].contains("MongoDB")) << "the state copy replaces the old table";
}

TEST_F(VeltrinLoggerTest, OnlyTheControllerLevelNamesAreAccepted) {
  cntl_log_init(init(), dest());
  lg::LogCapture cap("Veltrin");
  json state = json::object();
  // The same invalid value is applied twice, as a polling loop would do, and the count of 1 below
  // shows that the warning is not repeated for an unchanged mistake.
  for (int poll = 0; poll < 2; ++poll) cntl_config_logging({{"Logging", {{"Veltrin", {{"Syslog", "WARN"}}}}}}, state);
  EXPECT_EQ(cap.count_exact(Level::Warning,
                            "Dynamic change to Veltrin log handler Syslog failed, specified level WARN is invalid"),
            1u);
  EXPECT_EQ(cntl_logging()->handler("Syslog")->level(), lg::to_int(Level::Info));

  cntl_config_logging({{"Logging", {{"Veltrin", {{"Syslog", "NOTICE"}}}}}}, state);
  EXPECT_EQ(cntl_logging()->handler("Syslog")->level(), lg::to_int(Level::Notice));
  EXPECT_TRUE(cap.has(Level::Info, "Dynamic change to Veltrin log handler Syslog level, newLevel NOTICE, prevLevel INFO"));

  // "Db" cannot be brought back, and other programs' entries are not ours.
  cap.clear();
  cntl_config_logging({{"Logging", {{"Veltrin", {{"Db", "DEBUG"}}}, {"Auth", {{"Syslog", "DISABLE"}}}}}}, state);
  EXPECT_EQ(cap.lines().size(), 0u);
  EXPECT_EQ(cntl_logging()->handler("Db"), nullptr);
  EXPECT_TRUE(cntl_logging()->attached("Syslog"));

  // Without a "Veltrin" entry the state is left alone.
  json untouched = {{"Logging", {{"Veltrin", {{"Console", "INFO"}}}}}};
  cntl_config_logging({{"Logging", {{"WURO", {{"Console", "DEBUG"}}}}}}, untouched);
  EXPECT_EQ(untouched["Logging"]["Veltrin"]["Console"], "INFO");
}

TEST_F(VeltrinLoggerTest, K8sMeansConsoleAndSyslogOnly) {
  // Overrides the fixture's setting for this test and has to come before cntl_log_init, which
  // decides about the file handler.
  ScopedEnv k8s("K8S", "yes");
  EXPECT_TRUE(is_k8s());
  lg::LogCapture cap("Veltrin");
  cntl_log_init(init(), dest());
  EXPECT_EQ(cntl_logging()->handler("File"), nullptr);
  EXPECT_TRUE(cap.has(Level::Error, "Initial Veltrin log config, File handler not found"));
  syslog_all();
  LOG_WARN("orchestrated");
  EXPECT_EQ(console_.lines().back(), "2023-11-14 22:13:20.000 WARNING  Veltrin      orchestrated");
  // 12 is facility user (1) * 8 + warning (4).
  EXPECT_THAT(syslog_all(), ElementsAre("<12>WARNING  Veltrin      orchestrated"));
  EXPECT_FALSE(fs::exists(dir_.file("var/veltrin.log")));
  EXPECT_FALSE(fs::exists(dir_.file("orvik/veltrin.log")));
}

TEST_F(VeltrinLoggerTest, FileSizeBelowTheMinimumKeepsTheFileWhereItIs) {
  lg::LogCapture cap("Veltrin");
  json i = init();
  // 10239 is refused, while the 1024000 of the ordinary set-up is accepted. The refusal also
  // cancels the move to the new directory, so logging goes on in the file under "var".
  i["Logging"]["FileSize"] = 10239;
  cntl_log_init(i, dest());
  EXPECT_EQ(cntl_logging()->file_path(), dir_.file("var/veltrin.log"));
  EXPECT_TRUE(cap.has(Level::Error, fmt::format("Initial Veltrin log config param validation fail, path {}, "
                                                "fileSize 10239, fileCount 3",
                                                dir_.file("var"))));
  LOG_INFO("still written");
  EXPECT_THAT(slurp(dir_.file("var/veltrin.log")), HasSubstr("still written"));
}

TEST_F(VeltrinLoggerTest, NoSyslogSocketMeansNoSyslogHandlerAndNoError) {
  VeltrinLogDestinations d = dest();
  // Nothing exists at this path, and that passes silently. A socket that exists but refuses
  // connections is the different case tested next, which prints messages and changes the console
  // stream.
  d.syslog_socket = dir_.file("dev-log-missing");
  cntl_log_init(init(), d);
  EXPECT_EQ(cntl_logging()->handler("Syslog"), nullptr);
  EXPECT_TRUE(cntl_logging()->attached("Console"));
  EXPECT_EQ(printed_.text(), "");
  LOG_INFO("fine");
  EXPECT_EQ(console_.lines().back(), "2023-11-14 22:13:20.000 INFO     Veltrin      fine");
}

TEST_F(VeltrinLoggerTest, SyslogThatRefusesIsSkippedAndTheConsoleMovesToTheFallback) {
  VeltrinLogDestinations d = dest();
  d.syslog_socket = dir_.file("stale.sock");
  // The path exists but nobody listens on it, so the combined set-up fails and the handlers are
  // built one by one. In that mode the console writes to fallback_console, while the file handler
  // is still moved to the configured directory.
  ASSERT_TRUE(make_stale_socket(d.syslog_socket));
  cntl_log_init(init(), d);
  const std::string printed = printed_.text();
  EXPECT_THAT(printed, HasSubstr("Veltrin dictConfig failed: "));
  EXPECT_THAT(printed, HasSubstr("Skipping setup for Veltrin Syslog handler because syslog is not available\n"));
  EXPECT_EQ(cntl_logging()->handler("Syslog"), nullptr);
  LOG_INFO("to the fallback");
  EXPECT_EQ(split_lines(fallback_.text()).back(), "2023-11-14 22:13:20.000 INFO     Veltrin      to the fallback");
  EXPECT_THAT(console_.text(), Not(HasSubstr("to the fallback")));
  EXPECT_THAT(slurp(dir_.file("orvik/veltrin.log")), HasSubstr("to the fallback"));
}

TEST_F(VeltrinLoggerTest, UnknownFacilityFallsBackToUser) {
  json i = init();
  i["Logging"]["Facility"] = "local9";
  cntl_log_init(i, dest());
  EXPECT_EQ(printed_.text(), "Veltrin Syslog facility local9 is unknown, using user\n");
  syslog_all();
  LOG_NOTICE("n");
  // 13 is facility user (1) * 8 + notice (5), which proves that the replacement facility is really
  // used and not just announced.
  EXPECT_THAT(syslog_all(), ElementsAre("<13>NOTICE   Veltrin      n"));
}

}  // namespace
}  // namespace veltrin
