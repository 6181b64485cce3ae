/*
 * Exercises the logging set-up, the run-time level changes and the hook for escaping exceptions
 * through real files, a real syslog socket and real threads. The fixture gives a test its own
 * directory, streams, socket and a hand-moved clock; a test typically builds a Logging on them,
 * runs module_init, then changes levels or logs, and reads back what each destination received.
 * LogCapture sees the module logger's messages apart from the handlers. The thread tests install a
 * hook, let a body throw on its own thread and inspect what the hook was given. Loggers and the
 * exception hook are shared by the whole process, so the fixture's destructor and HookGuard reset
 * them.
 */
#include "common/daemon_logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/support/common/logging_testing.h"

namespace common::test_support {
// External linkage, so that the exported symbol table names it in traces.
__attribute__((noinline)) void throw_from_deep_frame(const std::string& what) { throw std::runtime_error(what); }
}  // namespace common::test_support

namespace common {
namespace {

using test_support::throw_from_deep_frame;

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

// Lines stamped 2023-11-14 22:13:20 UTC from the test clock.
class DaemonLoggingTest : public ::testing::Test {
 protected:
  // Expected lines hold fixed UTC times, so the zone is forced here; otherwise the stamps would
  // depend on the machine that runs the tests.
  DaemonLoggingTest() : clock_guard_(clock_) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // The handlers write to this test's streams, which close with it.
  ~DaemonLoggingTest() override {
    // Loggers are looked up by name and outlive the fixture. The destructor's body runs before the
    // members are destroyed, so the handlers are gone from these loggers before the streams close.
    // A test that logs under a further module name needs that name added here.
    for (const char* name : {"", "Auth", "Zendrik"}) lg::get_logger(name).set_handlers({});
  }

  // Log lines and set-up messages go to different streams, so a test can tell a message that was
  // printed from one that was logged. fallback_console stays null, which sends the console of
  // handlers built one by one to the same console_ stream.
  LoggingOptions options() {
    LoggingOptions o;
    o.console = console_.f;
    o.print = printed_.f;
    o.syslog_socket = syslog_.path();
    return o;
  }
  // Lies in "default", while the init sections built below point to other directories, so the
  // handler's path alone tells whether the init settings were taken.
  std::string default_path() const { return dir_.file("default/Auth.log"); }
  // Size and count are json rather than integers so that a test can pass a wrong type, such as the
  // text "20000". The default size of 20000 lies above the smallest accepted one, 10240.
  json init_logging(const std::string& sub, json size = 20000, json count = 2) const {
    return {{"Directory", dir_.file(sub)}, {"FileSize", std::move(size)}, {"FileCount", std::move(count)}};
  }
  // Reads until no datagram has come for 200 ms of real time, so each call lasts at least that
  // long. It also empties the socket, which lets a later call see new lines only.
  std::vector<std::string> syslog_all() {
    std::vector<std::string> out;
    while (auto d = syslog_.receive(std::chrono::milliseconds(200))) out.push_back(*d);
    return out;
  }

  // Order matters from here down: the clock must exist before the guard that makes it the default,
  // and dir_ before syslog_, which puts its socket in that directory. Destruction runs the other
  // way round.
  ManualClock clock_;
  ScopedDefaultClock clock_guard_;
  // A set K8S variable means no "File" handler, so the tests would fail in an environment that has
  // it unless it is removed first.
  ScopedEnv no_k8s_{"K8S", nullptr};
  lg::TempDir dir_;
  Stream console_;
  Stream printed_;
  lg::SyslogReceiver syslog_{dir_.file("log.sock")};
};

// The name column is padded to name_width and followed by one space: "Auth" at width 12 gets 8 + 1
// = 9 spaces before the text, and "Zendrik" at width 15 also gets 8 + 1 = 9. The level column is 8
// wide, so INFO is followed by 4 + 1 = 5.
TEST_F(DaemonLoggingTest, WritesItsLineLayoutsToEveryHandler) {
  struct Case {
    const char* module;
    int width;
    const char* stamped;
    const char* plain;
  };
  for (const Case& c : {Case{"Auth", 12, "2023-11-14 22:13:20.000 INFO     Auth         hello",
                             "INFO     Auth         hello"},
                        Case{"Zendrik", 15, "2023-11-14 22:13:20.000 INFO     Zendrik         hello",
                             "INFO     Zendrik         hello"}}) {
    SCOPED_TRACE(c.module);
    Stream console;
    LoggingOptions o = options();
    o.console = console.f;
    o.name_width = c.width;
    const std::string file = dir_.file(std::string("default/") + c.module + ".log");
    Logging logging(c.module, file, o);
    ASSERT_TRUE(logging.module_init(init_logging(std::string("logs-") + c.module)));
    // The match on syslog at the end of the loop allows exactly one datagram, so anything sent
    // during set-up has to be taken out first.
    syslog_all();  // the set-up's own lines

    logging.logger().log(Level::Debug, "not shown: handlers start at INFO");
    logging.logger().log(Level::Info, "hello");
    EXPECT_EQ(console.lines().back(), c.stamped);
    const std::string moved = dir_.file(std::string("logs-") + c.module + "/" + c.module + ".log");
    EXPECT_EQ(logging.file_path(), moved);
    EXPECT_EQ(split_lines(slurp(moved)).back(), c.stamped);
    EXPECT_THAT(slurp(moved), Not(HasSubstr("not shown")));
    // The syslog prefix is facility * 8 + severity: user is 1 and informational is 6, giving 14.
    // The line has no time of its own. Being the sole element, it also shows that the debug
    // message was not sent.
    EXPECT_THAT(syslog_all(), ElementsAre(std::string("<14>") + c.plain));
  }
}

TEST_F(DaemonLoggingTest, MovesTheFileHandlerToTheInitDirectory) {
  lg::LogCapture cap("Auth");
  Logging logging("Auth", default_path(), options());
  logging.module_init(init_logging("logs", 20000, 2));
  const std::string moved = dir_.file("logs/Auth.log");
  EXPECT_TRUE(cap.has(Level::Info, fmt::format("Initial modification to Auth log file handler, fileName {}, "
                                               "mxBytes 20000, bkupCnt 2",
                                               moved)));
  // handler() returns the base type; path and rotation limits are readable only through the
  // rotating handler. Asking after module_init matters, as the settings are applied there.
  auto file = std::dynamic_pointer_cast<lg::RotatingFileHandler>(logging.handler("File"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path(), moved);
  EXPECT_EQ(file->writer().max_bytes(), 20000u);
  EXPECT_EQ(file->writer().backup_count(), 2);
  EXPECT_TRUE(logging.attached("File"));
  // Changing the file must not disturb the level: the moved handler is still at the starting INFO.
  EXPECT_EQ(file->level(), lg::to_int(Level::Info));
}

// File settings are taken as a whole or not at all: one refused value keeps the path, and no file
// appears in the requested directory. The smallest accepted size is pinned from both sides, 10239
// refused here and 10240 accepted at the end.
TEST_F(DaemonLoggingTest, RefusedFileSettingsLeaveTheFileHandlerInPlace) {
  struct Case {
    const char* name;
    json size;
    json count;
    const char* shown;  // "fileSize {}, fileCount {}"
  };
  // In the last case the size is refused for its type although its value would do. The message
  // shows it without quotes, so its text looks the same as for a number.
  const Case cases[] = {
      {"size one below the minimum", 10239, 3, "fileSize 10239, fileCount 3"},
      {"negative count", 20000, -1, "fileSize 20000, fileCount -1"},
      {"count that would stall rotation", 20000, 5000, "fileSize 20000, fileCount 5000"},
      {"size as text", "20000", 3, "fileSize 20000, fileCount 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lg::LogCapture cap("Auth");
    Logging logging("Auth", default_path(), options());
    logging.module_init(init_logging("logs", c.size, c.count));
    EXPECT_EQ(logging.file_path(), default_path());
    // The path in the message is the directory of the file still in use, not the one that the init
    // section asked for.
    EXPECT_EQ(cap.count(Level::Error, fmt::format("Initial Auth log config param validation fail, path {}, {}",
                                                  dir_.file("default"), c.shown)),
              1u);
    EXPECT_FALSE(fs::exists(dir_.file("logs/Auth.log")));
  }
  // The smallest accepted size moves it.
  Logging logging("Auth", default_path(), options());
  // Both values are at their lower limit: a backup count of 0 is valid, unlike -1.
  logging.module_init(init_logging("logs", 10240, 0));
  EXPECT_EQ(logging.file_path(), dir_.file("logs/Auth.log"));
}

TEST_F(DaemonLoggingTest, IncompleteOrUncreatableDirectoryKeepsTheDefaultFile) {
  {
    // Each case has its own block because a second live Logging of module "Auth" would throw; the
    // closing brace ends the first one before the next is built.
    lg::LogCapture cap("Auth");
    Logging logging("Auth", default_path(), options());
    logging.module_init({{"Directory", dir_.file("logs")}});
    EXPECT_TRUE(cap.has(Level::Info, "Initial Auth log config is unspecified/incomplete"));
    EXPECT_EQ(logging.file_path(), default_path());
    EXPECT_TRUE(fs::is_directory(dir_.file("logs"))) << "the directory is still created";
  }
  {
    // A regular file stands where a parent directory is needed, so creating "plain/logs" fails
    // whatever rights the test runs with, which a permission-based set-up would not ensure for
    // root.
    std::ofstream(dir_.file("plain")) << "x";
    lg::LogCapture cap("Auth");
    Logging logging("Auth", default_path(), options());
    const std::string bad = dir_.file("plain/logs");
    logging.module_init(json{{"Directory", bad}, {"FileSize", 20000}, {"FileCount", 2}});
    // The failure is reported twice, first as a printed set-up message and then through the
    // logger. Only the start of the printed text is compared, since the reason after it comes from
    // the system.
    EXPECT_THAT(printed_.text(), HasSubstr(fmt::format("File path {}, creation failed: ", bad)));
    EXPECT_TRUE(cap.has(Level::Error, "Initial Veltrin file path validation failed. Init log filePath " + bad));
    EXPECT_EQ(logging.file_path(), default_path());
  }
  {
    // Without "Directory" nothing of the section is looked at.
    lg::LogCapture cap("Auth");
    Logging logging("Auth", default_path(), options());
    logging.module_init(json::object());
    EXPECT_EQ(cap.lines().size(), 0u);
    EXPECT_EQ(logging.file_path(), default_path());
  }
}

// "Timestamp" concerns the console's format alone; the same message reaches the file with its
// time, so both destinations are compared.
TEST_F(DaemonLoggingTest, TimestampFalseStripsOnlyTheConsole) {
  Logging logging("Auth", default_path(), options());
  json init = init_logging("logs");
  init["Timestamp"] = false;
  logging.module_init(init);
  logging.logger().log(Level::Warning, "plain");
  EXPECT_EQ(console_.lines().back(), "WARNING  Auth         plain");
  EXPECT_EQ(split_lines(slurp(dir_.file("logs/Auth.log"))).back(),
            "2023-11-14 22:13:20.000 WARNING  Auth         plain");
}

TEST_F(DaemonLoggingTest, K8sMeansNoLogFile) {
  // Overrides the fixture's removal of the variable until this test ends. It has to come before
  // module_init, where the handlers are built.
  ScopedEnv k8s("K8S", "");  // set, even to nothing
  lg::LogCapture cap("Auth");
  Logging logging("Auth", default_path(), options());
  logging.module_init(init_logging("logs"));
  EXPECT_EQ(logging.handler("File"), nullptr);
  // The init section names a directory, so the file settings are still attempted and the absent
  // handler is reported as an error rather than passed over.
  EXPECT_TRUE(cap.has(Level::Error, "Initial Auth log config, File handler not found"));
  logging.logger().log(Level::Error, "to console and syslog");
  EXPECT_EQ(console_.lines().back(), "2023-11-14 22:13:20.000 ERROR    Auth         to console and syslog");
  // Here the syslog prefix is 1 * 8 + 3 = 11, user facility with severity error. Taking the last
  // datagram skips those that set-up sent.
  EXPECT_EQ(syslog_all().back(), "<11>ERROR    Auth         to console and syslog");
  EXPECT_FALSE(fs::exists(default_path()));
  EXPECT_FALSE(fs::exists(dir_.file("logs/Auth.log")));

  // A level for the missing handler is ignored.
  cap.clear();
  // Contrast with set-up: a run-time level for the absent handler is dropped without any message,
  // so a poll that repeats the entry does not fill the log.
  logging.log_config({{"Auth", {{"File", "DEBUG"}}}});
  EXPECT_EQ(cap.lines().size(), 0u);
}

TEST_F(DaemonLoggingTest, MissingSyslogSocketDropsTheHandlerQuietly) {
  LoggingOptions o = options();
  o.syslog_socket = dir_.file("no.sock");
  Logging logging("Auth", default_path(), o);
  logging.module_init(init_logging("logs"));
  EXPECT_EQ(logging.handler("Syslog"), nullptr);
  EXPECT_TRUE(logging.attached("Console"));
  EXPECT_TRUE(logging.attached("File"));
  // An absent syslog socket is an expected condition, so unlike a file that cannot be created it
  // leaves no set-up message.
  EXPECT_EQ(printed_.text(), "");

  // A regular file where the socket should be is no socket either.
  std::ofstream(dir_.file("file.sock")) << "x";
  o.syslog_socket = dir_.file("file.sock");
  // The first Logging is still alive, so this one needs another module name.
  Logging again("Zendrik", dir_.file("default/z.log"), o);
  again.module_init(json::object());
  EXPECT_EQ(again.handler("Syslog"), nullptr);
}

// Follows the fallback path. The log directory cannot be made, which is printed; building the
// handlers together then fails and is printed as "dictConfig failed"; finally they are built one
// by one, where only "File" fails again. One bad handler therefore costs neither the console nor
// syslog.
TEST_F(DaemonLoggingTest, HandlerThatCannotBeBuiltIsSkippedAndTheOthersStay) {
  std::ofstream(dir_.file("plain")) << "x";
  const std::string bad = dir_.file("plain/sub/Auth.log");
  Logging logging("Auth", bad, options());
  logging.module_init(json::object());
  const std::string printed = printed_.text();
  EXPECT_THAT(printed, HasSubstr(fmt::format("File path {}, creation failed: ", dir_.file("plain/sub"))));
  EXPECT_THAT(printed, HasSubstr("Auth dictConfig failed: "));
  EXPECT_THAT(printed, HasSubstr("Auth File handler creation failed: "));
  EXPECT_EQ(logging.handler("File"), nullptr);
  EXPECT_TRUE(logging.attached("Console"));
  EXPECT_TRUE(logging.attached("Syslog"));
  logging.logger().log(Level::Info, "still logging");
  EXPECT_EQ(console_.lines().back(), "2023-11-14 22:13:20.000 INFO     Auth         still logging");
  // The root logger must also end up at ERROR when set-up went through the fallback.
  EXPECT_EQ(lg::root_logger().level(), lg::to_int(Level::Error));
}

// "DISABLE" detaches a handler but keeps it known with its level, which is what lets a later level
// name attach it again.
TEST_F(DaemonLoggingTest, ConsoleDisableAndReattach) {
  lg::LogCapture cap("Auth");
  Logging logging("Auth", default_path(), options());
  logging.module_init(init_logging("logs"));

  logging.log_config({{"Auth", {{"Console", "DISABLE"}}}});
  EXPECT_FALSE(logging.attached("Console"));
  EXPECT_TRUE(cap.has(Level::Info, "Dynamic disabling of log handler Console from Auth"));
  // Counted after the detach, so the comparison covers only the error logged next; the file proves
  // that this message was really emitted.
  const size_t before = console_.lines().size();
  logging.logger().log(Level::Error, "console is off");
  EXPECT_EQ(console_.lines().size(), before);
  EXPECT_THAT(slurp(dir_.file("logs/Auth.log")), HasSubstr("console is off"));

  logging.log_config({{"Auth", {{"Console", "DISABLE"}}}});  // no change, no line
  // count matches part of a message, so this finds the longer disabling line above; count_exact,
  // used elsewhere, compares the whole text.
  EXPECT_EQ(cap.count(Level::Info, "Dynamic disabling"), 1u);

  logging.log_config({{"Auth", {{"Console", "INFO"}}}});
  EXPECT_TRUE(logging.attached("Console"));
  // The wording shows which branch ran. A detached handler is "enabled", with prevLevel INFO
  // because detaching left its level alone; the attached one below gets the "level" wording for
  // INFO to DEBUG.
  EXPECT_TRUE(cap.has(Level::Info, "Dynamic change to Auth, enabled log handler Console, newLevel INFO, prevLevel INFO"));
  logging.log_config({{"Auth", {{"Console", "DEBUG"}}}});
  EXPECT_TRUE(
      cap.has(Level::Info, "Dynamic change to Auth log handler Console level, newLevel DEBUG, prevLevel INFO"));
  logging.logger().log(Level::Debug, "debug now shows");
  EXPECT_EQ(console_.lines().back(), "2023-11-14 22:13:20.000 DEBUG    Auth         debug now shows");
  EXPECT_THAT(slurp(dir_.file("logs/Auth.log")), Not(HasSubstr("debug now shows"))) << "only the console changed";
}

// The level section is applied again on every poll, so an uncorrected mistake would be logged each
// time without the memory of reported values. Three passes with the same document must give one
// warning and change neither level nor attachment.
TEST_F(DaemonLoggingTest, InvalidLevelsAreIgnoredWithOneWarning) {
  struct Case {
    const char* name;
    json value;
    bool detached_first;
    const char* text;
  };
  // Only names count as levels: 10 is refused although it is the numeric value of DEBUG. A
  // detached handler has its own wording, hence the separate last case.
  const Case cases[] = {
      {"lower case", "info", false, "Dynamic change to Auth log handler Syslog failed, specified level info is invalid"},
      {"unknown", "LOUD", false, "Dynamic change to Auth log handler Syslog failed, specified level LOUD is invalid"},
      {"number", 10, false, "Dynamic change to Auth log handler Syslog failed, specified level 10 is invalid"},
      {"detached", "Verbose", true,
       "Dynamic change to Auth, enable log handler Syslog failed, specified level Verbose is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logging logging("Auth", default_path(), options());
    logging.module_init(json::object());
    if (c.detached_first) logging.log_config({{"Auth", {{"Syslog", "DISABLE"}}}});
    // Started after the optional detach, whose own message would otherwise break the check for
    // exactly one captured line.
    lg::LogCapture cap("Auth");
    const json doc = {{"Auth", {{"Syslog", c.value}}}};
    for (int poll = 0; poll < 3; ++poll) logging.log_config(doc);
    EXPECT_EQ(cap.count_exact(Level::Warning, c.text), 1u);
    EXPECT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(logging.attached("Syslog"), !c.detached_first);
    EXPECT_EQ(logging.handler("Syslog")->level(), lg::to_int(Level::Info));

    // Once a valid level was applied, the same mistake is reported again.
    logging.log_config({{"Auth", {{"Syslog", "ERROR"}}}});
    // The valid "ERROR" just applied also attached the handler again. It must be detached once
    // more, or the repeated mistake would be reported in the wording for attached handlers.
    if (c.detached_first) logging.log_config({{"Auth", {{"Syslog", "DISABLE"}}}});
    logging.log_config(doc);
    EXPECT_EQ(cap.count_exact(Level::Warning, c.text), 2u);
  }
}

// An empty level marks a refused name, for which the handler must stay at INFO, 20. No accepted
// name in the table has that value, so a refusal cannot be mistaken for a success. With aliases,
// WARN equals WARNING at 30 and FATAL equals CRITICAL at 50.
TEST_F(DaemonLoggingTest, ValidLevelNamesDependOnTheProgram) {
  struct Case {
    const char* value;
    bool aliases;
    std::optional<int> level;
  };
  const Case cases[] = {
      {"WARN", true, 30},    {"FATAL", true, 50},   {"NOTSET", true, 0},   {"EMERG", true, 52},
      {"WARN", false, {}},   {"FATAL", false, {}},  {"NOTSET", false, {}}, {"NOTICE", false, 25},
      {"ALERT", false, 51},  {"CRITICAL", false, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} aliases={}", c.value, c.aliases));
    LoggingOptions o = options();
    o.level_aliases = c.aliases;
    Logging logging("Auth", default_path(), o);
    logging.module_init(json::object());
    logging.log_config({{"Auth", {{"File", c.value}}}});
    EXPECT_EQ(logging.handler("File")->level(), c.level.value_or(lg::to_int(Level::Info)));
  }
}

TEST_F(DaemonLoggingTest, EntriesForOtherProgramsAndUnknownHandlersAreIgnored) {
  lg::LogCapture cap("Auth");
  Logging logging("Auth", default_path(), options());
  logging.module_init(json::object());
  cap.clear();
  // Handler names are matched exactly, so "console" and "Db" find nothing. The two calls after
  // this pass a text where the handler object belongs and an array as the whole section; both are
  // ignored without a message.
  logging.log_config({{"Zendrik", {{"Console", "DISABLE"}}},
                      {"Auth", {{"console", "DISABLE"}, {"Db", "DEBUG"}, {"Console", ""}}}});
  logging.log_config({{"Auth", "DISABLE"}});
  logging.log_config(json::array());
  EXPECT_TRUE(logging.attached("Console"));
  EXPECT_EQ(cap.lines().size(), 0u);
}

TEST_F(DaemonLoggingTest, StateMachineLoggerFollowsTheConsoleEntry) {
  LoggingOptions o = options();
  o.console_follower = "AuthFsmFollower";
  lg::Logger& fsm = lg::get_logger("AuthFsmFollower");
  // Starts away from INFO so that the first entry below causes a visible change.
  fsm.set_level(lg::to_int(Level::Debug));
  lg::LogCapture cap("Auth");
  Logging logging("Auth", default_path(), o);
  logging.module_init(json::object());

  // The follower is compared with its own level, not the handler's: the handler has nothing to
  // change here, yet the logger goes from DEBUG to INFO.
  logging.log_config({{"Auth", {{"Console", "INFO"}}}});  // handler already at INFO
  EXPECT_EQ(fsm.level(), lg::to_int(Level::Info));
  EXPECT_TRUE(cap.has(Level::Info, "Dynamic change to AuthFsmFollower logger level, newLevel INFO, prevLevel DEBUG"));
  // The follower accepts the lower-case key while the handler lookup is exact, so one entry moves
  // the logger to ERROR and leaves the handler at INFO.
  logging.log_config({{"Auth", {{"console", "ERROR"}}}});
  EXPECT_EQ(fsm.level(), lg::to_int(Level::Error));
  EXPECT_EQ(logging.handler("Console")->level(), lg::to_int(Level::Info)) << "no handler of that exact name";
  // The reverse split: NOTICE, 25, is valid for the handler, but the follower refuses it and keeps
  // ERROR.
  logging.log_config({{"Auth", {{"Console", "NOTICE"}}}});  // not a level the facility knows
  EXPECT_EQ(fsm.level(), lg::to_int(Level::Error));
  EXPECT_EQ(logging.handler("Console")->level(), lg::to_int(Level::Notice));
}

TEST_F(DaemonLoggingTest, OneModuleLoggerPerProcess) {
  // Held by pointer so that it can be destroyed in mid-test; that destruction is what frees the
  // module name for the last construction.
  auto first = std::make_unique<AuthenticatorLogging>(options());
  EXPECT_EQ(first->module(), "Auth");
  try {
    AuthenticatorLogging second(options());
    ADD_FAILURE() << "a second module logger was created";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "The logger for this module has already been created");
  }
  Logging other("Zendrik", dir_.file("z.log"), options());  // another module is fine
  first.reset();
  AuthenticatorLogging again(options());
  EXPECT_EQ(again.module(), "Auth");
}

// The free functions reach a logger only between module_init and the end of the Logging. Messages
// are numbered 1 to 11, and 3 to 10 must arrive: 1 comes before construction, 2 before set-up and
// 11 after destruction. The capture also holds the debug message, although the handlers start at
// INFO.
TEST_F(DaemonLoggingTest, LevelOperationsDropMessagesBeforeSetUp) {
  lg::LogCapture cap("Auth");
  daemon_log::LOG_ERROR("before {}", 1);
  {
    Logging logging("Auth", default_path(), options());
    daemon_log::LOG_ERROR("constructed but not set up {}", 2);
    logging.module_init(json::object());
    daemon_log::LOG_DEBUG("debug {}", 3);
    daemon_log::LOG_INFO("info {}", 4);
    daemon_log::LOG_NOTICE("notice {}", 5);
    daemon_log::LOG_WARN("warn {}", 6);
    daemon_log::LOG_ERROR("error {}", 7);
    daemon_log::LOG_CRIT("crit {}", 8);
    daemon_log::LOG_ALERT("alert {}", 9);
    daemon_log::LOG_EMERG("emerg {}", 10);
  }
  daemon_log::LOG_ERROR("after {}", 11);
  std::vector<std::pair<int, std::string>> got;
  for (const auto& l : cap.lines()) got.emplace_back(l.level, l.message);
  EXPECT_THAT(got, ElementsAre(std::pair<int, std::string>{10, "debug 3"}, std::pair<int, std::string>{20, "info 4"},
                               std::pair<int, std::string>{25, "notice 5"}, std::pair<int, std::string>{30, "warn 6"},
                               std::pair<int, std::string>{40, "error 7"}, std::pair<int, std::string>{50, "crit 8"},
                               std::pair<int, std::string>{51, "alert 9"},
                               std::pair<int, std::string>{52, "emerg 10"}));
}

// A source whose answer the test sets; records when it was asked. Any thread.
class FakeSource : public LogConfigSource {
 public:
  explicit FakeSource(Clock& clock) : clock_(clock) {}
  // Runs on the poll thread while the test calls set and asked_at, hence the lock in each. The
  // time is noted even when the answer is nullopt, so each pass leaves an entry.
  std::optional<json> logging_section() override {
    std::lock_guard g(m_);
    asked_at_.push_back(clock_.now());
    return section_;
  }
  void set(std::optional<json> s) {
    std::lock_guard g(m_);
    section_ = std::move(s);
  }
  std::vector<Clock::time_point> asked_at() {
    std::lock_guard g(m_);
    return asked_at_;
  }

 private:
  Clock& clock_;
  std::mutex m_;
  std::optional<json> section_;
  std::vector<Clock::time_point> asked_at_;
};

TEST_F(DaemonLoggingTest, PollAppliesLevelsEveryTenSeconds) {
  // Separate from the fixture's clock, so moving the poll forward does not shift the times stamped
  // on log lines.
  ManualClock poll_clock;
  FakeSource source(poll_clock);
  Logging logging("Auth", default_path(), options());
  logging.module_init(json::object());
  // Must be in place before the poll is built, because the first pass runs without waiting for an
  // interval.
  source.set(json{{"Auth", {{"Console", "DISABLE"}}}});
  {
    LogLevelPoll poll(logging, source, poll_clock);
    // The limit is real time and only bounds a hang; the manual clock does not move meanwhile.
    // Once the pass is counted, the poll thread is idle until the clock is advanced, so the test
    // can look at the handlers it owns.
    ASSERT_TRUE(poll.wait_passes(1, std::chrono::seconds(10)));
    EXPECT_FALSE(logging.attached("Console")) << "the first pass runs at once";

    source.set(json{{"Auth", {{"Console", "DEBUG"}}}});
    // Waits until the poll thread sleeps on the clock. If time moved earlier, the thread could
    // count its interval from the later time and the second pass would not come. The new section
    // is set before this for the same reason: it must be there when the thread wakes.
    ASSERT_TRUE(poll_clock.await_waiters(1));
    poll_clock.advance(std::chrono::seconds(9));
    poll_clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(poll.wait_passes(2, std::chrono::seconds(10)));
    EXPECT_TRUE(logging.attached("Console"));
    EXPECT_EQ(logging.handler("Console")->level(), lg::to_int(Level::Debug));

    // No document: the levels stay as they are.
    source.set(std::nullopt);
    // A source without a document still completes a pass, which is why the count can be waited for
    // although nothing is applied.
    ASSERT_TRUE(poll_clock.await_waiters(1));
    poll_clock.advance(std::chrono::seconds(10));
    ASSERT_TRUE(poll.wait_passes(3, std::chrono::seconds(10)));
    EXPECT_TRUE(logging.attached("Console"));
    // Leaving the scope stops the thread without any clock advance.
  }
  auto at = source.asked_at();
  // Read after the poll has ended, so the list is final; exactly three entries also show that
  // stopping did not trigger another pass.
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[1] - at[0], std::chrono::seconds(10));
  EXPECT_EQ(at[2] - at[1], std::chrono::seconds(10));
}

// ---- Exceptions escaping threads ----

// Keeps the process hook as it was before the test. Owner thread only.
class HookGuard {
 public:
  // Passing null both fetches the current hook and puts the default printer in its place, so a
  // test starts from a known state. Throw traces are a separate process-wide switch, which the
  // destructor turns off.
  HookGuard() : previous_(set_exception_hook(nullptr)) {}
  ~HookGuard() {
    set_exception_hook(previous_);
    enable_throw_traces(false);
  }

 private:
  ExceptionHook previous_;
};


// Thrown by value. Immutable after construction.
struct NotAStdException {
  int code;
};

// Runs the body on a named thread and returns what the hook received. The hook refers to this
// function's locals and stays installed after the return, so callers hold a HookGuard to replace
// it at the end of the test.
std::vector<EscapedException> run_and_collect(std::function<void()> body, const char* name = "Thrower") {
  std::mutex m;
  std::vector<EscapedException> got;
  set_exception_hook([&](const EscapedException& x) {
    std::lock_guard g(m);
    got.push_back(x);
  });
  {
    // The block ends the thread before the results are read; without it the exception might not
    // have reached the hook yet.
    OwnedThread t(name, with_exception_hook([&](std::stop_token) { body(); }));
  }
  std::lock_guard g(m);
  return got;
}

TEST(ThreadExceptions, EscapingExceptionReachesTheHookWithItsThrowSite) {
  HookGuard guard;
  enable_throw_traces();
  // The throwing helper is kept out of line and has external linkage, so it has a frame of its own
  // and a name that the trace can show.
  auto got = run_and_collect([] { throw_from_deep_frame("boom"); }, "OLT Worker 3");
  ASSERT_EQ(got.size(), 1u);
  const EscapedException& x = got[0];
  EXPECT_EQ(x.thread_name, "OLT Worker 3");
  EXPECT_GT(x.thread_id, 0);
  // The id must be that of the thread that threw, so it may not equal the id of the test's thread.
  EXPECT_NE(x.thread_id, ::gettid());
  EXPECT_EQ(x.type, "std::runtime_error");
  EXPECT_EQ(x.message, "boom");
  EXPECT_TRUE(x.thrown_here);
  ASSERT_FALSE(x.frames.empty());
  EXPECT_THAT(x.frames.front(), HasSubstr("throw_from_deep_frame"));
  const auto lines = exception_trace_lines(x);
  EXPECT_EQ(lines.back(), "std::runtime_error: boom");
  // The first element is already frame 0: the heading is not among the returned lines and is added
  // when the exception is printed.
  EXPECT_THAT(lines.front(), ::testing::StartsWith("  #0 "));
}

// With recording off, the stack is taken where the exception is handled. By then unwinding has
// removed the throwing function, so no frame may name it, yet the list is not empty.
TEST(ThreadExceptions, WithoutThrowTracesTheHandlingStackIsGiven) {
  HookGuard guard;
  enable_throw_traces(false);
  auto got = run_and_collect([] { throw_from_deep_frame("quiet"); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].thrown_here);
  EXPECT_FALSE(got[0].frames.empty());
  for (const auto& f : got[0].frames) EXPECT_THAT(f, Not(HasSubstr("throw_from_deep_frame")));
}

TEST(ThreadExceptions, OtherTypesAndRethrowsAreDescribed) {
  HookGuard guard;
  enable_throw_traces();
  auto got = run_and_collect([] { throw NotAStdException{7}; });
  ASSERT_EQ(got.size(), 1u);
  // The type is local to an unnamed namespace, so its demangled name carries qualifiers; only the
  // last part is compared.
  EXPECT_THAT(got[0].type, HasSubstr("NotAStdException"));
  EXPECT_EQ(got[0].message, "");
  // With no message to show, the closing line is the type alone, without the colon.
  EXPECT_EQ(exception_trace_lines(got[0]).back(), got[0].type);

  // A rethrow keeps the original throw site; an exception thrown and caught
  // meanwhile does not take its place.
  got = run_and_collect([] {
    // When the outer exception is rethrown, the latest throw recorded on this thread is the inner
    // logic_error. Simply using the latest record would give the wrong stack; the trace has to
    // belong to "first".
    try {
      throw_from_deep_frame("first");
    } catch (...) {
      try {
        throw std::logic_error("caught inside");
      } catch (const std::logic_error&) {
      }
      throw;
    }
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "first");
  ASSERT_TRUE(got[0].thrown_here);
  EXPECT_THAT(got[0].frames.front(), HasSubstr("throw_from_deep_frame"));
}

TEST(ThreadExceptions, AThrowingHookIsContainedAndNullRestoresThePrinter) {
  HookGuard guard;
  set_exception_hook([](const EscapedException&) { throw std::runtime_error("hook fails"); });
  {
    // Both the body and the hook throw here. Reaching the next statement shows that neither
    // exception ended the process.
    OwnedThread t("Thrower", with_exception_hook([](std::stop_token) { throw std::runtime_error("x"); }));
  }
  ExceptionHook previous = set_exception_hook(nullptr);
  ASSERT_TRUE(previous);
  // The call before installed the default by passing null, so this one must return the printer
  // itself, a callable hook.
  ExceptionHook printer = set_exception_hook(nullptr);
  ASSERT_TRUE(printer) << "the default hook is handed back, not an empty one";

  // Filled in by hand so that the whole printed text can be compared; real frames would differ
  // from build to build. The frames are numbered from 0 in the order stored.
  EscapedException x;
  x.thread_name = "CNTL";
  x.type = "std::out_of_range";
  x.message = "index";
  x.frames = {"prog(f()+0x1) [0x1]", "prog(g()+0x2) [0x2]"};
  Stream out;
  print_exception(x, out.f);
  EXPECT_EQ(out.text(),
            "Exception in thread CNTL:\n"
            "Traceback (most recent call first):\n"
            "  #0 prog(f()+0x1) [0x1]\n"
            "  #1 prog(g()+0x2) [0x2]\n"
            "std::out_of_range: index\n");
}

TEST(ThreadExceptionsDeathTest, TerminateGoesThroughTheHookFirst) {
  // This style runs the test binary anew for the child instead of continuing from a fork, which
  // suits a test that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child process, so its hooks never reach this one and no HookGuard is
  // needed. A plain std::thread has no wrapper, so its exception goes to std::terminate. The
  // pattern is matched against the child's standard error, where the hook must have written before
  // the process died.
  EXPECT_DEATH(
      {
        set_exception_hook([](const EscapedException& x) {
          std::fprintf(stderr, "hooked %s: %s\n", x.type.c_str(), x.message.c_str());
        });
        install_terminate_hook();
        std::thread t([] { throw std::runtime_error("unguarded"); });
        t.join();
      },
      "hooked std::runtime_error: unguarded");
}

}  // namespace
}  // namespace common
