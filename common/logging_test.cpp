/*
 * Exercises the logging core from level tables and line layout up to whole configurations replaced
 * while threads log. Logger tests send records through real handlers and read them back from a
 * temporary stream, a file in a temporary directory or a capture; the syslog tests call the
 * handler directly and read the datagrams from a local socket. Fixed times and UTC make the
 * timestamped lines exact. Loggers outlive their test, so tests give them unique names, and the
 * process-wide last-resort stream is put back after use.
 */
#include "common/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "testing/support/common/logging_testing.h"

namespace common::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using common::logging::read_stream;
using common::logging::slurp;
using common::logging::split_lines;

// 2023-11-14 22:13:20 UTC, plus the given milliseconds.
ManualClock::wall_time at_ms(int64_t ms) {
  // Milliseconds past 999 carry into the seconds: at_ms(59'999) is 22:14:19.999.
  return ManualClock::wall_time(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(ms));
}

// A logger name of its own per test: loggers live for the whole process.
std::string unique_name(std::string_view stem) {
  // One counter serves every stem, so a logger's number depends on which tests ran before.
  // Expected lines must therefore use name() and not a literal such as "Lv0".
  static std::atomic<int> n{0};
  return fmt::format("{}{}", stem, n++);
}

// A console handler writing to a temporary stream, formatted in UTC.
struct Sink {
  // The handler does not own this stream. A logger may still hold the handler after the Sink has
  // closed it, so nothing may log through that logger once the Sink is gone.
  std::FILE* f = std::tmpfile();
  std::shared_ptr<StreamHandler> h;
  explicit Sink(std::string_view pattern = kFormatTimestamp, int level = 0) {
    h = std::make_shared<StreamHandler>("Console", f, level);
    h->set_formatter(std::make_shared<const Formatter>(std::string(pattern), true));
  }
  ~Sink() { std::fclose(f); }
  // Tests call this more than once on the same stream and expect the whole content each time.
  std::vector<std::string> lines() { return split_lines(read_stream(f)); }
};

TEST(LogLevels, NamesAndNumbers) {
  struct Case {
    std::string_view name;
    int level;
  };
  for (const Case& c : {Case{"DEBUG", 10}, Case{"INFO", 20}, Case{"NOTICE", 25}, Case{"WARNING", 30},
                        Case{"ERROR", 40}, Case{"CRITICAL", 50}, Case{"ALERT", 51}, Case{"EMERG", 52},
                        Case{"NOTSET", 0}}) {
    EXPECT_EQ(level_name(c.level), c.name);
    EXPECT_EQ(level_from_name(c.name), c.level) << c.name;
  }
  EXPECT_EQ(level_from_name("WARN"), 30);
  EXPECT_EQ(level_from_name("FATAL"), 50);
  // 15 lies between DEBUG and INFO; it is shown as a number and not rounded to a neighbour.
  EXPECT_EQ(level_name(15), "Level 15");
  // Exact names are upper case; the any-case lookup is for option tables.
  EXPECT_EQ(level_from_name("notice"), std::nullopt);
  EXPECT_EQ(level_from_name_any_case("nOtIcE"), 25);
  // A word that is no level gives nullopt and no default level, so the caller can treat it in its
  // own way.
  EXPECT_EQ(level_from_name_any_case("disable"), std::nullopt);
  EXPECT_EQ(level_from_name(""), std::nullopt);
}

TEST(LogLevels, SyslogSeveritiesAndFacilities) {
  // Level 0 shares severity 7 with DEBUG, as syslog has nothing lower.
  const std::map<int, int> severity{{52, 0}, {51, 1}, {50, 2}, {40, 3}, {30, 4}, {25, 5}, {20, 6}, {10, 7}, {0, 7}};
  for (auto [level, sev] : severity) EXPECT_EQ(syslog_severity(level), sev) << level;
  EXPECT_EQ(syslog_facility("user"), 1);
  // Facility names match in any letter case here, unlike level_from_name(). local0 is 16, so
  // local7 is 23, the highest number accepted; 24 is the first one refused.
  EXPECT_EQ(syslog_facility("LOCAL7"), 23);
  EXPECT_EQ(syslog_facility("daemon"), 3);
  EXPECT_EQ(syslog_facility("16"), 16);
  EXPECT_EQ(syslog_facility("24"), std::nullopt);
  EXPECT_EQ(syslog_facility("usr"), std::nullopt);
  EXPECT_EQ(syslog_facility(""), std::nullopt);
}

TEST(LogFormatter, ExactLinesFromTheRecordTime) {
  Formatter with_ts(std::string(kFormatTimestamp), true);
  Formatter plain(std::string(kFormatPlain), true);
  // 7 ms must come out as "007"; without the zero padding the line would read as seven tenths of a
  // second.
  Record r{to_int(Level::Notice), "WURO", "link up", at_ms(7)};
  EXPECT_EQ(with_ts.format(r), "2023-11-14 22:13:20.007 NOTICE   WURO         link up");
  EXPECT_EQ(plain.format(r), "NOTICE   WURO         link up");
  r.time = at_ms(59'999);
  // "Level 15" fills the 8-character level column exactly. The 19-character logger name shows that
  // the column width is a minimum: long names push the message right and are not cut.
  r.level = 15;
  r.logger = "AVeryLongLoggerName";
  EXPECT_EQ(with_ts.format(r), "2023-11-14 22:14:19.999 Level 15 AVeryLongLoggerName link up");
  // Before the epoch the milliseconds still count up within the second.
  r.time = ManualClock::wall_time(std::chrono::milliseconds(-1));
  r.level = 20;
  r.logger = "X";
  EXPECT_EQ(with_ts.format(r), "1969-12-31 23:59:59.999 INFO     X            link up");
  // Braces in the message are text, not format fields.
  r.message = "{name} {}";
  EXPECT_EQ(plain.format(r), "INFO     X            {name} {}");
}

TEST(LogFormatter, RejectsBadPatterns) {
  EXPECT_THROW(Formatter("{asctime", true), std::invalid_argument);
  // The syntax is valid but the field is unknown, so the constructor has to check the names too,
  // and not leave the failure to the first line logged.
  EXPECT_THROW(Formatter("{nosuchfield}", true), std::invalid_argument);
  EXPECT_NO_THROW(Formatter("{name:<15} {message}", true));
}

class LoggerTest : public ::testing::Test {
 protected:
  // Must be declared before use_clock_, which is built from it and is destroyed first. The 250 ms
  // appear as ".250" in the expected lines.
  ManualClock clock_{at_ms(250)};
  ScopedDefaultClock use_clock_{clock_};
};

// A record has to pass the logger's level first and then each handler's own, so one call can reach
// one handler and miss the other.
TEST_F(LoggerTest, LevelsOfLoggerAndHandlersAndTheirRunTimeChange) {
  Logger& l = get_logger(unique_name("Lv"));
  l.set_level(to_int(Level::Info));
  l.set_propagate(false);
  Sink console(kFormatTimestamp, to_int(Level::Notice));
  Sink all(kFormatPlain, 0);
  l.set_handlers({console.h, all.h});
  l.logf(Level::Debug, "below the logger {}", 1);
  l.logf(Level::Info, "info {}", 2);
  l.logf(Level::Notice, "notice {}", 3);
  // EMERG is 52 and ALERT 51, so from here the console drops the alert while the plain handler,
  // still at 0, writes it.
  console.h->set_level(to_int(Level::Emerg));
  l.log(Level::Alert, "alert");
  l.log(Level::Emerg, "emerg");
  EXPECT_THAT(console.lines(), ElementsAre(fmt::format("2023-11-14 22:13:20.250 NOTICE   {:<12} notice 3", l.name()),
                                           fmt::format("2023-11-14 22:13:20.250 EMERG    {:<12} emerg", l.name())));
  auto plain = all.lines();
  // Info, notice, alert and emerg; the debug line stopped at the logger and reached neither
  // handler.
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_THAT(plain[0], HasSubstr("info 2"));
  EXPECT_FALSE(l.is_enabled_for(to_int(Level::Debug)));
  EXPECT_TRUE(l.is_enabled_for(to_int(Level::Info)));
}

TEST_F(LoggerTest, ChildrenPassRecordsUpUnlessToldNot) {
  const std::string parent_name = unique_name("Par");
  Logger& parent = get_logger(parent_name);
  Logger& child = get_logger(parent_name + ".Dhcpv4Sidecar");
  // Creating the dotted name must link it to the logger made just before, otherwise nothing below
  // would arrive in the parent's sink.
  ASSERT_EQ(child.parent(), &parent);
  parent.set_level(to_int(Level::Debug));
  parent.set_propagate(false);
  Sink sink(kFormatPlain, to_int(Level::Info));
  parent.set_handlers({sink.h});

  child.log(Level::Info, "from the child");  // child's level NOTSET: the parent's applies
  child.set_display_name("Dhcpv4Sidecar");
  child.log(Level::Warning, "shown by feature");
  // DEBUG meets the parent's level, which the child inherits, so the only gate passed over here is
  // the sink's INFO level.
  child.log_all_handlers(to_int(Level::Debug), "debug past the handler level");
  child.set_disabled(true);
  child.log(Level::Error, "disabled child");
  child.set_disabled(false);
  // The child has no handler of its own, so with propagation off this line reaches none and falls
  // to the last resort.
  child.set_propagate(false);
  child.log(Level::Error, "not passed up");

  // "Dhcpv4Sidecar" has 13 characters, one more than the column, so a single space follows it.
  EXPECT_THAT(sink.lines(), ElementsAre(fmt::format("INFO     {:<12} from the child", child.name()),
                                        "WARNING  Dhcpv4Sidecar shown by feature",
                                        "DEBUG    Dhcpv4Sidecar debug past the handler level"));
}

TEST_F(LoggerTest, LinesReachingNoHandlerGoToTheLastResortFromWarningOn) {
  std::FILE* f = std::tmpfile();
  // This setting holds for the whole process. It is reset before the file is closed, or a later
  // line without a handler would be written to a closed stream.
  set_last_resort_stream(f);
  Logger& l = get_logger(unique_name("Unset"));
  l.set_propagate(false);  // so whatever the root has does not count
  l.set_level(to_int(Level::Debug));
  l.log(Level::Info, "dropped");
  l.log(Level::Warning, "shown bare");
  set_last_resort_stream(nullptr);
  EXPECT_EQ(read_stream(f), "shown bare\n");
  std::fclose(f);
}

// A handler that fails while writing.
class ThrowingHandler final : public Handler {
 public:
  ThrowingHandler() : Handler("Bad") {}

 protected:
  // handle() is noexcept, so an exception that got out of it would end the process; it has to be
  // caught inside.
  void emit(const Record&, const std::string&) override { throw std::runtime_error("disk on fire"); }
};

TEST_F(LoggerTest, AFailingHandlerNeitherThrowsNorStopsTheOthers) {
  Logger& l = get_logger(unique_name("Thr"));
  l.set_propagate(false);
  l.set_level(to_int(Level::Debug));
  Sink sink(kFormatPlain);
  // The failing handler is listed first, so the line in the sink shows that delivery went on after
  // the failure.
  l.set_handlers({std::make_shared<ThrowingHandler>(), sink.h});
  EXPECT_NO_THROW(l.log(Level::Error, "still written"));
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_THAT(sink.lines()[0], HasSubstr("still written"));
}

TEST_F(LoggerTest, CaptureSeesEveryLineWhateverTheLevels) {
  const std::string name = unique_name("Cap");
  Logger& l = get_logger(name);
  l.set_level(to_int(Level::Error));
  EXPECT_FALSE(l.is_enabled_for(to_int(Level::Debug)));
  {
    LogCapture cap(name);
    // logf() asks is_enabled_for() before it formats, so an attached capture has to open that
    // gate; otherwise "value 42" would never be built.
    EXPECT_TRUE(l.is_enabled_for(to_int(Level::Debug)));
    l.logf(Level::Debug, "value {}", 42);
    // The sub-logger has no capture of its own; its record arrives by propagation and keeps its
    // own logger name.
    get_logger(name + ".sub").log(Level::Error, "from below");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, to_int(Level::Debug));
    EXPECT_EQ(lines[0].logger, name);
    EXPECT_EQ(lines[0].message, "value 42");
    EXPECT_EQ(lines[1].logger, name + ".sub");
    EXPECT_TRUE(cap.has(Level::Debug, "lue 4"));
    // The text occurs, but in a DEBUG record: level and text must both match.
    EXPECT_FALSE(cap.has(Level::Info, "value"));
    EXPECT_EQ(cap.count_exact(Level::Error, "from below"), 1u);
    cap.clear();
    EXPECT_TRUE(cap.lines().empty());
  }
  // The capture ended with its scope, so the logger's ERROR level decides again.
  EXPECT_FALSE(l.is_enabled_for(to_int(Level::Debug)));
}

class FileLogTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("app.log"); }
  // Higher suffixes are older: with 2 backups the order is path.2, path.1, path. Suffixes with no
  // file are expected to add no lines.
  std::vector<std::string> all_lines_oldest_first(int backups) const {
    std::vector<std::string> out;
    for (int i = backups; i >= 0; --i) {
      std::string p = i == 0 ? path() : fmt::format("{}.{}", path(), i);
      for (auto& l : split_lines(slurp(p))) out.push_back(l);
    }
    return out;
  }
  TempDir dir_;
};

TEST_F(FileLogTest, RotatesBeforePassingTheSizeAndKeepsTheBackupCount) {
  FileWriter w(path(), 100, 2);
  const std::string line(29, 'x');  // 30 bytes with its line end
  // The first character tells the lines apart. They fill the files as abc, def, ghi and j, so
  // after three rotations "j" is current, "ghi" is .1, "def" is .2 and "abc" has been dropped.
  for (char c : std::string("abcdefghij")) w.write_line(std::string(1, c) + line.substr(1));
  // 3 lines (90 bytes) per file; the fourth would pass 100.
  EXPECT_EQ(slurp(path()), std::string("j") + line.substr(1) + "\n");
  EXPECT_EQ(split_lines(slurp(path() + ".1")).size(), 3u);
  EXPECT_EQ(slurp(path() + ".1")[0], 'g');
  EXPECT_EQ(slurp(path() + ".2")[0], 'd');
  EXPECT_FALSE(fs::exists(path() + ".3"));

  // A line longer than the limit gets a file of its own.
  w.write_line(std::string(250, 'L'));
  EXPECT_EQ(fs::file_size(path()), 251u);
  // The current file already holds 251 bytes, so even this short line rotates first.
  w.write_line("after");
  EXPECT_EQ(slurp(path()), "after\n");
}

TEST_F(FileLogTest, NoRotationWithoutSizeOrBackups) {
  // Each limit is switched off in turn. Ten lines of 11 bytes make 110, well past the 50 of the
  // second case, yet with no backups allowed the file just grows.
  for (auto [max, count] : {std::pair<uint64_t, int>{0, 3}, {50, 0}}) {
    // Both cases use one path and the writer appends, so without this the second would end at 220
    // bytes.
    fs::remove(path());
    {
      FileWriter w(path(), max, count);
      for (int i = 0; i < 10; ++i) w.write_line("0123456789");
    }
    EXPECT_EQ(fs::file_size(path()), 110u);
    EXPECT_FALSE(fs::exists(path() + ".1"));
  }
}

TEST_F(FileLogTest, AppendsToAnExistingFileAndCountsItsSize) {
  { std::ofstream(path()) << std::string(80, 'o') << "\n"; }
  // The writer must start from the 81 bytes already there; counting from 0 it would put both lines
  // in the old file.
  FileWriter w(path(), 100, 1);
  w.write_line("fits in19");    // 81 + 10 = 91
  w.write_line("rotates now");  // 91 + 12 would pass 100
  EXPECT_EQ(slurp(path()), "rotates now\n");
  EXPECT_EQ(slurp(path() + ".1"), std::string(80, 'o') + "\nfits in19\n");
}

TEST_F(FileLogTest, OnePathHasOneWriterHoweverItIsSpelled) {
  auto a = FileWriter::shared(path(), 1000, 3);
  // Nothing here creates "sub", so the two spellings can only meet through the normalised name.
  auto b = FileWriter::shared(dir_.path() + "/./sub/../app.log", 2000, 4);
  EXPECT_EQ(a.get(), b.get());
  // The limits belong to the shared writer, so the later request also changes them for the first
  // holder.
  EXPECT_EQ(a->max_bytes(), 2000u);
  EXPECT_EQ(a->backup_count(), 4);
  auto other = FileWriter::shared(dir_.file("other.log"), 1000, 3);
  EXPECT_NE(a.get(), other.get());
}

TEST_F(FileLogTest, MissingDirectoryIsReportedAsMissingDestination) {
  try {
    FileWriter w(dir_.file("nodir/app.log"), 100, 1);
    FAIL() << "opened a file in a missing directory";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_THAT(e.what(), HasSubstr("nodir/app.log"));
  }
}

// Two loggers, each with its own handler on one file, written by several
// threads while the file rotates many times: every line arrives once, whole,
// and in each thread's order.
TEST_F(FileLogTest, TwoLoggersShareOneFileAcrossRotationsWithoutLosingLines) {
  // Eight threads write 12000 lines of roughly 57 bytes, close to 700 kB or about 170 files of
  // 4096 bytes. That stays below the 200 backups; raising the line count needs a larger kBackups.
  constexpr int kThreads = 4, kLines = 1500, kBackups = 200;
  Logger& a = get_logger(unique_name("FileA"));
  Logger& b = get_logger(unique_name("FileB"));
  for (Logger* l : {&a, &b}) {
    l->set_propagate(false);
    l->set_level(to_int(Level::Debug));
    // Each logger gets its own handler, so the handlers' locks do not exclude each other. Only the
    // writer they share by path keeps the lines whole and the rotation single.
    auto h = std::make_shared<RotatingFileHandler>("File", path(), 4096, kBackups);
    h->set_formatter(std::make_shared<const Formatter>("{name} {message}", true));
    l->set_handlers({h});
  }
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    for (Logger* l : {&a, &b})
      ts.emplace_back([l, t] {
        for (int i = 0; i < kLines; ++i) l->logf(Level::Info, "t{} n{} {}", t, i, std::string(40, 'p'));
      });
  for (auto& t : ts) t.join();
  ASSERT_FALSE(fs::exists(fmt::format("{}.{}", path(), kBackups))) << "test too large: backups were dropped";

  std::map<std::string, int> next;  // logger and thread -> next number expected
  size_t total = 0;
  for (const auto& line : all_lines_oldest_first(kBackups)) {
    std::istringstream in(line);
    std::string name, tt, nn, pad;
    in >> name >> tt >> nn >> pad;
    ASSERT_EQ(pad, std::string(40, 'p')) << "torn line: " << line;
    ASSERT_TRUE(name == a.name() || name == b.name()) << line;
    // A new key starts at 0, the first number each thread writes, so a gap, a repeat or a swap
    // within a thread fails the next check.
    int& expect = next[name + tt];
    ASSERT_EQ(nn, fmt::format("n{}", expect)) << "lost or reordered before: " << line;
    ++expect;
    ++total;
  }
  // The sequence check cannot notice lines missing at a thread's end; the total does.
  EXPECT_EQ(total, size_t{2 * kThreads * kLines});
  for (int i = 1; i < kBackups; ++i) {
    std::string p = fmt::format("{}.{}", path(), i);
    if (fs::exists(p)) {
      EXPECT_LE(fs::file_size(p), 4096u);
    }
  }
}

TEST(SyslogHandlerTest, SendsPriorityAndLine) {
  TempDir dir;
  SyslogReceiver rx(dir.file("log.sock"));
  SyslogHandler h("Syslog", rx.path(), 16 /* local0 */);
  h.set_formatter(std::make_shared<const Formatter>(std::string(kFormatPlain), true));
  struct Case {
    Level level;
    std::string prefix;
  };
  // The number is facility * 8 + severity: local0 is 16, so INFO gives 128 + 6 = 134 and EMERG 128
  // + 0.
  for (const Case& c : {Case{Level::Info, "<134>INFO     "}, Case{Level::Notice, "<133>NOTICE   "},
                        Case{Level::Emerg, "<128>EMERG    "}, Case{Level::Debug, "<135>DEBUG    "}}) {
    h.handle(Record{to_int(c.level), "WURO", "hello", at_ms(0)});
    auto got = rx.receive();
    ASSERT_TRUE(got) << c.prefix;
    EXPECT_EQ(*got, c.prefix + "WURO         hello");
  }
}

TEST(SyslogHandlerTest, ReconnectsWhenTheDaemonComesBack) {
  TempDir dir;
  auto rx = std::make_unique<SyslogReceiver>(dir.file("log.sock"));
  SyslogHandler h("Syslog", rx->path(), 1);
  h.set_formatter(std::make_shared<const Formatter>("{message}", true));
  h.handle(Record{20, "X", "one", at_ms(0)});
  EXPECT_EQ(rx->receive(), "<14>one");
  // Copied because the receiver that holds the path is destroyed on the next line.
  const std::string p = rx->path();
  rx.reset();
  h.handle(Record{20, "X", "lost while away", at_ms(0)});
  rx = std::make_unique<SyslogReceiver>(p);
  // The new receiver is a different socket at the same path, so the handler has to connect again.
  // The lost line is not sent later: "two" is the next to arrive, with 1 * 8 + 4 = 12 for WARNING.
  h.handle(Record{30, "X", "two", at_ms(0)});
  EXPECT_EQ(rx->receive(), "<12>two");
}

TEST(SyslogHandlerTest, ADaemonThatStopsReadingCostsOneShortWaitThenDrops) {
  TempDir dir;
  SyslogReceiver rx(dir.file("log.sock"));
  SyslogHandler h("Syslog", rx.path(), 1, 0, std::chrono::milliseconds(20));
  h.set_formatter(std::make_shared<const Formatter>("{message}", true));
  const auto start = std::chrono::steady_clock::now();
  // Nobody reads during the loop. With a 20 ms wait for each line, 200 lines could take about 4 s,
  // so the 2 s bound below tells one wait from many.
  for (int i = 0; i < 200; ++i) h.handle(Record{20, "X", fmt::format("n{}", i), at_ms(0)});
  // One 20 ms wait, not one per line (the kernel queues only a few datagrams).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_GT(h.dropped(), 0u);
  EXPECT_EQ(rx.receive(), "<14>n0");
  // Empties the queue until 10 ms pass without a datagram. The next send then has room, and its
  // success ends the dropping.
  while (rx.receive(std::chrono::milliseconds(10))) {
  }
  h.handle(Record{20, "X", "flowing again", at_ms(0)});
  EXPECT_EQ(rx.receive(), "<14>flowing again");
}

TEST(SyslogHandlerTest, MissingSocketFailsConstruction) {
  TempDir dir;
  try {
    SyslogHandler h("Syslog", dir.file("absent.sock"), 1);
    FAIL() << "connected to a missing socket";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  // A 200-character name does not fit the address of a Unix socket (108 bytes on Linux); it must
  // be refused, not cut short.
  EXPECT_THROW(SyslogHandler("Syslog", dir.file(std::string(200, 's')), 1), std::system_error);
}

class InstallTest : public ::testing::Test {
 protected:
  // Syslog is configured but listed by no logger, and its socket does not exist. The tests expect
  // install() to succeed all the same, so an unused handler must not make a set-up fail.
  Config config(const std::string& logger) {
    Config c;
    HandlerConfig console;
    console.name = "Console";
    console.stream = out_;
    console.format = std::string(kFormatPlain);
    console.level = to_int(Level::Info);
    HandlerConfig file;
    file.name = "File";
    file.kind = HandlerKind::File;
    file.path = dir_.file("x.log");
    file.max_bytes = 1024000;
    file.backup_count = 3;
    file.format = "{message}";
    HandlerConfig syslog;
    syslog.name = "Syslog";
    syslog.kind = HandlerKind::Syslog;
    syslog.socket_path = dir_.file("log.sock");
    c.handlers = {console, file, syslog};
    c.loggers = {{logger, to_int(Level::Debug), false, {"Console", "File"}}};
    return c;
  }
  ~InstallTest() override { std::fclose(out_); }
  TempDir dir_;
  std::FILE* out_ = std::tmpfile();
};

TEST_F(InstallTest, BuildsTheListedHandlersForEachLogger) {
  const std::string name = unique_name("Inst");
  ASSERT_EQ(install(config(name)), std::nullopt);
  Logger& l = get_logger(name);
  EXPECT_EQ(l.level(), to_int(Level::Debug));
  EXPECT_FALSE(l.propagate());
  ASSERT_EQ(l.handlers().size(), 2u);
  EXPECT_EQ(l.handler("Console")->level(), to_int(Level::Info));
  // DEBUG passes the logger and the File handler at level 0 but not the console at INFO.
  l.log(Level::Debug, "file only");
  l.log(Level::Info, "both");
  EXPECT_EQ(read_stream(out_), fmt::format("INFO     {:<12} both\n", name));
  EXPECT_EQ(slurp(dir_.file("x.log")), "file only\nboth\n");
}

TEST_F(InstallTest, AFailingHandlerChangesNothingAndIsNamed) {
  const std::string name = unique_name("Inst");
  ASSERT_EQ(install(config(name)), std::nullopt);
  // Comparing these lists compares pointers, so even an equal handler built anew would count as a
  // change.
  auto before = get_logger(name).handlers();

  Config c = config(name);
  // Console can be built and comes first, which would expose an install that attaches handlers
  // before all of them exist. The changed level does the same for logger settings.
  c.loggers[0].handlers = {"Console", "Syslog"};  // the socket does not exist
  c.loggers[0].level = to_int(Level::Error);
  auto err = install(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->handler, "Syslog");
  EXPECT_TRUE(err->missing_destination);
  EXPECT_THAT(err->message, HasSubstr("No such file"));
  EXPECT_EQ(get_logger(name).handlers(), before);
  EXPECT_EQ(get_logger(name).level(), to_int(Level::Debug));

  c = config(name);
  // The path exists but cannot be opened as a log file, so the error must not be reported as a
  // missing destination.
  c.handlers[1].path = dir_.path();  // a directory, not a file
  err = install(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->handler, "File");
  EXPECT_FALSE(err->missing_destination);

  c = config(name);
  // A logger may list a name that no handler has; the error then carries that name.
  c.loggers[0].handlers = {"Console", "Db"};
  err = install(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->handler, "Db");

  c = config(name);
  c.handlers[0].format = "{bad";
  err = install(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->handler, "Console");
  EXPECT_EQ(get_logger(name).handlers(), before);
}

TEST_F(InstallTest, ReinstallingKeepsTheFileWriterAndItsContent) {
  const std::string name = unique_name("Inst");
  ASSERT_EQ(install(config(name)), std::nullopt);
  get_logger(name).log(Level::Info, "first");
  Config c = config(name);
  // The old File handler is still attached while install() builds the new one, so both use one
  // writer: "first" stays in the file, and only the new level decides what follows.
  c.handlers[1].level = to_int(Level::Warning);
  ASSERT_EQ(install(c), std::nullopt);
  get_logger(name).log(Level::Info, "filtered");
  get_logger(name).log(Level::Warning, "second");
  EXPECT_EQ(slurp(dir_.file("x.log")), "first\nsecond\n");
}

// Threads log while another replaces the handlers and changes levels: every
// line goes to the old or the new handlers, whole (run under TSan too).
TEST_F(InstallTest, ReconfigurationWhileOtherThreadsLog) {
  const std::string name = unique_name("Recfg");
  ASSERT_EQ(install(config(name)), std::nullopt);
  Logger& l = get_logger(name);
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; ++t)
    ts.emplace_back([&, t] {
      // Runs until told to stop, but for at least 200 lines, so a thread that starts late still
      // logs something.
      for (int i = 0; !stop.load() || i < 200; ++i) l.logf(Level::Warning, "t{} line {}", t, i);
    });
  for (int i = 0; i < 200; ++i) {
    Config c = config(name);
    // Format changes every second round and level every third, so all four pairings of format and
    // level occur.
    c.handlers[0].format = i % 2 ? std::string(kFormatTimestamp) : std::string(kFormatPlain);
    c.handlers[0].level = i % 3 ? to_int(Level::Info) : to_int(Level::Error);
    ASSERT_EQ(install(c), std::nullopt);
    l.handler("File")->set_level(to_int(Level::Debug));
  }
  stop = true;
  for (auto& t : ts) t.join();
  // The File handler's pattern is "{message}" in every round, so each line must match in full,
  // whichever handler wrote it.
  for (const auto& line : split_lines(slurp(dir_.file("x.log"))))
    ASSERT_THAT(line, ::testing::MatchesRegex("t[0-2] line [0-9]+")) << line;
}

}  // namespace
}  // namespace common::logging
