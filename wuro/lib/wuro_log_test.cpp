/*
 * Runs the two loggers against real destinations and compares the lines that arrive. The fixture
 * points the console at a temporary stream, the file at a temporary directory and syslog at a
 * local receiver, while a manual clock fixes the timestamp so that whole lines can be matched. The
 * loggers are shared by the whole process, so each fixture test configures them itself and
 * TearDown strips their handlers. The console and syslog helpers consume what they return, so a
 * check sees the output since the previous one.
 */
#include "wuro/lib/wuro_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testing/support/common/logging_testing.h"

namespace wuro {
namespace {

namespace fs = std::filesystem;
namespace lg = common::logging;
using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A final newline adds no empty entry, so the size of the result is the number of lines written.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A missing file reads as an empty string, and so as zero lines.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr std::string_view kStamp = "2023-11-14 22:13:20.000 ";  // the test clock's wall time in UTC

class WuroLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The stream has no name and is deleted on closing. Both loggers and the init messages write
    // to it.
    console_ = std::tmpfile();
    ASSERT_NE(console_, nullptr);
    use_destinations(true);
  }
  void TearDown() override {
    // The loggers outlive the test; their handlers must not outlive its files.
    for (const char* name : {"WURO", "OLT", ""}) lg::get_logger(name).set_handlers({});
    // Comes before fclose, so the stored destinations never hold a closed stream.
    set_log_destinations({});
    std::fclose(console_);
  }

  // The socket path stays the same either way; without a receiver nothing listens there, which is
  // how a test gets a missing syslog destination.
  void use_destinations(bool with_syslog) {
    if (with_syslog && !syslog_) syslog_ = std::make_unique<lg::SyslogReceiver>(dir_.file("log.sock"));
    if (!with_syslog) syslog_.reset();
    set_log_destinations({dir_.file("wuro.log"), dir_.file("log.sock"), console_});
  }

  // What the console got since the last call.
  std::vector<std::string> console() {
    std::fflush(console_);
    // The handlers write through this same stream, so reading starts at the saved offset and not
    // at the current position.
    std::fseek(console_, static_cast<long>(console_read_), SEEK_SET);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, console_)) > 0;) out.append(buf, n);
    console_read_ += out.size();
    // Back to the end, so the next log line is appended. C also requires a positioning call
    // between reading and writing on one stream.
    std::fseek(console_, 0, SEEK_END);
    return split_lines(out);
  }
  std::vector<std::string> file_lines(const std::string& name = "wuro.log") { return split_lines(read_file(dir_.file(name))); }
  // Reads until 50 ms pass without a message. Needs the receiver, so it must not be called after
  // use_destinations(false).
  std::vector<std::string> syslog_lines() {
    std::vector<std::string> out;
    while (auto d = syslog_->receive(std::chrono::milliseconds(50))) out.push_back(*d);
    return out;
  }

  // Declaration order matters: use_clock_ refers to clock_, and syslog_ is destroyed before the
  // directory that holds its socket.
  common::ManualClock clock_;
  common::ScopedDefaultClock use_clock_{clock_};
  lg::TempDir dir_;
  std::FILE* console_ = nullptr;
  // Bytes of console_ that console() has already returned.
  size_t console_read_ = 0;
  std::unique_ptr<lg::SyslogReceiver> syslog_;
};

TEST_F(WuroLogTest, OltMessageLinesBySeverity) {
  olt_logger_init();
  const std::string mac = "00:0d:b6:01:02:03";
  olt_logger_print(mac, 6, 1234567, "ABC", "Link up");
  EXPECT_THAT(console(),
              ElementsAre(std::string(kStamp) + "INFO     OLT          OLT 00:0d:b6:01:02:03  (1234.567) ABC       Link up"));

  // The remaining severities; 6 is checked above.
  const std::map<int, std::string> levels{{0, "EMERG   "}, {1, "ALERT   "}, {2, "CRITICAL"}, {3, "ERROR   "},
                                          {4, "WARNING "}, {5, "NOTICE  "}, {7, "DEBUG   "}};
  for (const auto& [sev, name] : levels) {
    // The component is wider than its nine columns and must come out whole; the empty text leaves
    // a trailing space.
    olt_logger_print(mac, sev, 5, "LongComponent", "");
    EXPECT_THAT(console(), ElementsAre(std::string(kStamp) + name + " OLT          OLT " + mac + "  (0.005) LongComponent "))
        << sev;
  }
  for (int sev : {8, -1, 255}) olt_logger_print(mac, sev, 0, "X", "trace");
  EXPECT_TRUE(console().empty());
  // One message at severity 6 plus the seven from the map; the three out of range reached no
  // handler.
  EXPECT_EQ(file_lines().size(), 8u);
  EXPECT_EQ(syslog_lines().size(), 8u);
}

TEST_F(WuroLogTest, DefaultHandlerLevelsAndDestinations) {
  orvik_logger_init();
  olt_logger_init();
  // The logger itself passes DEBUG, but the WURO handlers start at INFO, so this line must not
  // appear. The OLT handlers start at DEBUG.
  DEBUG("library debug");
  INFO("library info {}", 1);
  NOTICE("library notice");
  olt_logger_print("m", 7, 0, "C", "olt debug");
  EXPECT_THAT(console(), ElementsAre(std::string(kStamp) + "INFO     WURO         library info 1",
                                     std::string(kStamp) + "NOTICE   WURO         library notice",
                                     std::string(kStamp) + "DEBUG    OLT          OLT m  (0.000) C         olt debug"));
  // Both loggers reach the one file; syslog gets the user facility.
  EXPECT_EQ(file_lines().size(), 3u);
  auto sys = syslog_lines();
  ASSERT_EQ(sys.size(), 3u);
  // User facility 1 times 8 plus the severity: 14 for INFO (6), 13 for NOTICE (5) and 15 for DEBUG
  // (7).
  EXPECT_EQ(sys[0], "<14>" + std::string(kStamp) + "INFO     WURO         library info 1");
  EXPECT_EQ(sys[1].substr(0, 4), "<13>");
  EXPECT_EQ(sys[2].substr(0, 4), "<15>");
  // The loggers keep their lines to themselves; the root has the console.
  EXPECT_FALSE(wuro_logger().propagate());
  EXPECT_EQ(wuro_logger().level(), 10);
  EXPECT_EQ(lg::root_logger().level(), 10);
  EXPECT_EQ(lg::root_logger().handlers().size(), 1u);
}

TEST_F(WuroLogTest, MissingSyslogSocketDropsThatHandlerOnce) {
  use_destinations(false);
  orvik_logger_init();
  // Printed straight to the console and not through a logger, hence no timestamp or level.
  EXPECT_THAT(console(), ElementsAre("Skipping WURO logging setup for syslog handler because config is not available."));
  INFO("still logged");
  EXPECT_EQ(console().size(), 1u);
  EXPECT_EQ(file_lines().size(), 1u);
  EXPECT_EQ(wuro_logger().handler("syslog"), nullptr);

  // The dropped handler stays gone: asking for it later only says so.
  lg::LogCapture cap("WURO");
  // The stored configuration no longer has a syslog entry, so the request is skipped and the
  // reinstall does not try the socket again.
  orvik_logger_set_levels(json{{"Syslog", "debug"}});
  EXPECT_EQ(cap.count_exact(lg::Level::Info,
                            "Skipping WURO logging setup for syslog handler because config is not available."),
            1u);
  EXPECT_EQ(wuro_logger().handler("syslog"), nullptr);

  // Discards what the console has collected, so the next check sees the OLT init alone.
  console();
  olt_logger_init();
  EXPECT_THAT(console(), ElementsAre("Skipping OLT logging setup for syslog handler because config is not available."));
}

TEST_F(WuroLogTest, SecondMissingDestinationReachesTheCaller) {
  use_destinations(false);
  // Two destinations are missing, the directory and the socket. The first is dropped, and the
  // retry then fails on the second and throws.
  EXPECT_THROW(orvik_logger_init(json{{"Directory", dir_.file("absent")}}), std::runtime_error);
  // Handlers are built in the logger's order: the file is found missing first.
  EXPECT_THAT(console(), ElementsAre("Skipping WURO logging setup for file handler because config is not available."));
}

TEST_F(WuroLogTest, OtherInstallFailureKeepsThePreviousConfiguration) {
  orvik_logger_init();
  auto before = wuro_logger().handlers();
  ASSERT_EQ(before.size(), 3u);
  // Opening a directory as a file fails for another reason than a missing destination, so init
  // takes the path that drops nothing and does not throw.
  fs::create_directories(dir_.file("wuro.log.d/wuro.log"));  // a directory where the file should be
  orvik_logger_init(json{{"Directory", dir_.file("wuro.log.d")}});
  auto out = console();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(out[0], ::testing::StartsWith("INFO - Unable to set WURO logging setup - "));
  // The very same handlers must still be attached, not new ones with equal settings.
  EXPECT_EQ(wuro_logger().handlers(), before);
}

TEST_F(WuroLogTest, OptionsPlaceTheFileAndShapeTheLines) {
  fs::create_directories(dir_.file("logs"));
  // "Timestamp" changes the console format alone; the file and syslog lines below keep their
  // stamp.
  orvik_logger_init(json{{"logging", {{"Directory", dir_.file("logs")}, {"Timestamp", false}, {"Facility", "local3"}}}});
  INFO("moved");
  EXPECT_THAT(console(), ElementsAre("INFO     WURO         moved"));
  EXPECT_THAT(file_lines("logs/wuro.log"), ElementsAre(std::string(kStamp) + "INFO     WURO         moved"));
  EXPECT_FALSE(fs::exists(dir_.file("wuro.log")));
  // local3 is facility 19, and 19 * 8 + 6 = 158.
  EXPECT_THAT(syslog_lines(), ElementsAre("<158>" + std::string(kStamp) + "INFO     WURO         moved"));

  orvik_logger_console_use_timestamp(true);
  INFO("stamped");
  EXPECT_THAT(console(), ElementsAre(std::string(kStamp) + "INFO     WURO         stamped"));
  orvik_logger_console_use_timestamp(false);
  INFO("bare");
  EXPECT_THAT(console(), ElementsAre("INFO     WURO         bare"));

  // Takes "stamped" and "bare" off the socket, so the last check sees just "again".
  EXPECT_EQ(syslog_lines().size(), 2u);

  // A directory given with its "/" works the same.
  orvik_logger_init(json{{"Directory", dir_.file("logs") + "/"}, {"Facility", 17}});
  INFO("again");
  // "moved", "stamped", "bare" and "again": a new init appends to an existing file.
  EXPECT_EQ(file_lines("logs/wuro.log").size(), 4u);
  // 17 * 8 + 6 = 142.
  EXPECT_THAT(syslog_lines(), ElementsAre(::testing::StartsWith("<142>")));
}

TEST_F(WuroLogTest, SizeAndCountOptionsDriveRotation) {
  use_destinations(false);
  orvik_logger_init(json{{"FileSize", 220}, {"FileCount", 2}, {"Timestamp", true}});
  for (int i = 0; i < 12; ++i) INFO("line {:02}", i);  // 54 bytes each, 4 per file
  EXPECT_EQ(file_lines().size(), 4u);
  EXPECT_EQ(file_lines("wuro.log.1").size(), 4u);
  EXPECT_THAT(file_lines("wuro.log.2").at(0), HasSubstr("line 00"));
  EXPECT_FALSE(fs::exists(dir_.file("wuro.log.3")));

  // Values of the wrong type leave the defaults.
  orvik_logger_init(json{{"FileSize", "small"}, {"FileCount", -1}});
  // Init starts from the defaults, so the 220 and 2 of the previous init must not survive either.
  auto h = std::dynamic_pointer_cast<lg::RotatingFileHandler>(wuro_logger().handler("file"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->writer().max_bytes(), 1024000u);
  EXPECT_EQ(h->writer().backup_count(), 3);
}

TEST_F(WuroLogTest, LevelsTableDisablesAndReattachesPerLogger) {
  orvik_logger_init();
  olt_logger_init();
  orvik_logger_set_levels(json{{"Console", "disabled"}});
  INFO("wuro hidden on console");
  olt_logger_print("m", 6, 0, "C", "olt shown");
  auto out = console();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(out[0], HasSubstr("olt shown"));
  // Disabling the console of one logger leaves its file and syslog handlers attached, so both
  // messages arrive there.
  EXPECT_EQ(file_lines().size(), 2u);
  EXPECT_EQ(syslog_lines().size(), 2u);

  // Names and levels in mixed case: the console is attached again at 10, the file rises to 40 and
  // syslog is detached.
  orvik_logger_set_levels(json{{"console", "DEBUG"}, {"FILE", "error"}, {"Syslog", "disable"}});
  DEBUG("debug now on console");
  INFO("info not in file");
  EXPECT_EQ(console().size(), 2u);
  EXPECT_EQ(file_lines().size(), 2u);
  EXPECT_TRUE(syslog_lines().empty());

  // Unknown names change nothing, tables only.
  orvik_logger_set_levels(json{{"Console", "verbose"}});
  // A JSON string is not a table, so the call returns without reinstalling.
  orvik_logger_set_levels(json("Console"));
  DEBUG("still debug");
  EXPECT_EQ(console().size(), 1u);
  EXPECT_EQ(wuro_logger().handler("console")->level(), 10);

  // A levels table at start is applied to the fresh configuration.
  orvik_logger_init(json(nullptr), json{{"Console", "warning"}});
  INFO("quiet");
  WARNING("loud");
  // The console now starts at 30: INFO (20) is held back and WARNING (30) passes.
  EXPECT_EQ(console().size(), 1u);
}

TEST_F(WuroLogTest, FailedReconfigurationIsLogged) {
  orvik_logger_init();
  syslog_.reset();  // the daemon went away after start
  // Only the console level changes, but the reinstall covers the syslog handler too and fails on
  // its missing socket.
  orvik_logger_set_levels(json{{"Console", "debug"}});
  // The old handlers stay: the ERROR reaches the console.
  auto out = console();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(out[0], HasSubstr("ERROR    WURO         Unable to update WURO logging configuration - "));
  EXPECT_THAT(out[0], HasSubstr("No such file"));
  // Still INFO; had the change been applied, it would be 10.
  EXPECT_EQ(wuro_logger().handler("console")->level(), 20);
}

TEST(WuroLogLevels, NamesToNumbers) {
  const std::map<std::string, int> known{{"emerg", 52}, {"ALERT", 51}, {"Critical", 50}, {"error", 40},
                                         {"warning", 30}, {"notice", 25}, {"info", 20}, {"DEBUG", 10}};
  for (const auto& [name, level] : known) {
    EXPECT_EQ(orvik_logger_args_to_log_level(name), level) << name;
    EXPECT_EQ(olt_logger_args_to_log_level(name), level) << name;
  }
  // Abbreviations and numbers are not accepted, and "disable" has a meaning in a levels table but
  // is no level.
  for (const char* name : {"warn", "fatal", "notset", "disable", "", "10"})
    EXPECT_EQ(orvik_logger_args_to_log_level(name), std::nullopt) << name;
}

// Both loggers write the one default file from several threads while it
// rotates at 1,024,000 bytes and the levels change: every line arrives once,
// whole and in order.
TEST_F(WuroLogTest, BothLoggersShareTheFileAcrossRotation) {
  use_destinations(false);
  orvik_logger_init(json(nullptr), json{{"Console", "disable"}});
  olt_logger_init(json(nullptr), json{{"Console", "disable"}});
  // Drops the messages about the missing syslog socket.
  console();
  // A WURO line takes up to 95 bytes and an OLT line up to 120, so 12,000 of each come to just
  // under 2.6 MB: more than two full files, less than three. Changing these counts or the padding
  // can break the two checks on backups below.
  constexpr int kThreads = 3, kLines = 4000;
  const std::string pad(40, '.');
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) INFO("w{} {} {}", t, i, pad);
    });
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) olt_logger_print("o", 6, 0, "C", fmt::format("o{} {} {}", t, i, pad));
    });
  }
  // Both levels let INFO through, so the changes must not cost a line; each call reinstalls the
  // handlers while the writers run.
  for (int i = 0; i < 50; ++i) orvik_logger_set_levels(json{{"File", i % 2 ? "info" : "debug"}});
  for (auto& t : ts) t.join();

  ASSERT_TRUE(fs::exists(dir_.file("wuro.log.1"))) << "the test wrote too little to rotate";
  ASSERT_FALSE(fs::exists(dir_.file("wuro.log.3"))) << "the test wrote so much that backups were dropped";
  std::map<std::string, int> next;
  size_t total = 0;
  // Oldest first, so that each writer's numbers count up across the files.
  for (const char* name : {"wuro.log.2", "wuro.log.1", "wuro.log"}) {
    if (!fs::exists(dir_.file(name))) continue;
    EXPECT_LE(fs::file_size(dir_.file(name)), 1024000u);
    for (const auto& line : file_lines(name)) {
      // The padding ends each message, so a line cut short or mixed with another fails here.
      ASSERT_EQ(line.substr(line.size() - pad.size()), pad) << "torn line: " << line;
      // Skips the stamp, the level (8 + 1 characters) and the logger name (12 + 1), which leaves
      // "w0 17 ..." for a WURO line.
      std::istringstream in(line.substr(kStamp.size() + 22));
      std::string who, num;
      // An OLT message has its own prefix, so reading restarts after the component "C", padded to
      // nine characters, and one space.
      if (line.find(" OLT ") != std::string::npos) in.str(line.substr(line.find("C         ") + 10));
      in >> who >> num;
      // A writer's first lookup yields 0. Order is checked per writer, as the six threads may
      // interleave freely.
      ASSERT_EQ(num, std::to_string(next[who]++)) << "lost or out of order before: " << line;
      ++total;
    }
  }
  // 2 * 3 * 4000 = 24,000; this also catches lines missing at the end of a writer's sequence.
  EXPECT_EQ(total, size_t{2 * kThreads * kLines});
}

}  // namespace
}  // namespace wuro
