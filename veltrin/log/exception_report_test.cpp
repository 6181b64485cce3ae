/*
 * Checks the controller's exception report in three layers: the text built from a given exception,
 * the CPU and memory figures sampled from a proc directory, and the way from an escaping exception
 * to the file on disk. For the last, a fixture chains process hooks, so that one failing thread
 * shows both what was written and what was handed on. Hook and time zone are process-wide; the
 * fixture puts the previous hook back but leaves the time zone at UTC.
 */
#include "veltrin/log/exception_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/init_file.h"
#include "testing/support/common/logging_testing.h"
#include "common/thread.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/version.h"

namespace veltrin::test_support {
// External linkage, so that the exported symbol table names it in reports.
__attribute__((noinline)) void fail_in_worker(const std::string& what) { throw std::out_of_range(what); }
}  // namespace veltrin::test_support

namespace veltrin {
namespace {

namespace fs = std::filesystem;
namespace lg = common::logging;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::Not;
using common::logging::slurp;
using common::logging::spit;

TEST(ExceptionReportText, HasTheControllerLayout) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  common::EscapedException x;
  x.thread_name = "OLT Worker 3";
  x.type = "std::out_of_range";
  x.message = "bad index";
  x.frames = {"Veltrin(olt_main()+0x10) [0x1]", "Veltrin(run()+0x20) [0x2]"};
  const auto when = common::Clock::wall_time(std::chrono::seconds(1'700'000'000) + std::chrono::microseconds(123456));

  // The figures are printed with one decimal: 12.34 gives 12.3, and 63.25, which a double holds
  // exactly, goes to the even digit, 63.2.
  EXPECT_EQ(build_exception_report(x, "R5.0.0", when, 4242, SystemUsage{12.34, 63.25}),
            "Controller Exception Report\n"
            "Time:         2023-11-14 22:13:20.123456\n"
            "Version:      R5.0.0\n"
            "Process ID:   4242\n"
            "Thread Name:  OLT Worker 3\n"
            "CPU:          12.3 %\n"
            "Avail VRAM:   63.2 %\n"
            "\n"
            "Traceback (most recent call first):\n"
            "  #0 Veltrin(olt_main()+0x10) [0x1]\n"
            "\n"
            "  #1 Veltrin(run()+0x20) [0x2]\n"
            "\n"
            "std::out_of_range: bad index\n"
            "\n");
  const std::string without = build_exception_report(x, "R5.0.0", when, 4242, std::nullopt);
  EXPECT_THAT(without, HasSubstr("Thread Name:  OLT Worker 3\n\nTraceback"));
  EXPECT_THAT(without, Not(HasSubstr("CPU:")));
}

TEST(SystemUsage, ComesFromProcFigures) {
  lg::TempDir proc;
  spit(proc.file("meminfo"), "MemTotal:       8000000 kB\nMemFree:  100 kB\nMemAvailable:   2000000 kB\n");
  // user nice system idle iowait irq softirq steal
  spit(proc.file("stat"), "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3\n");
  SystemUsageSampler sampler(proc.path());
  auto first = sampler.sample();
  ASSERT_TRUE(first);
  // Idle and iowait both count as not busy: 700 + 100 of 1000 leaves 200.
  EXPECT_DOUBLE_EQ(first->cpu_percent, 20.0) << "since boot: 200 busy of 1000";
  EXPECT_DOUBLE_EQ(first->avail_memory_percent, 25.0);

  // The total goes from 1000 to 1400 and idle plus iowait from 800 to 900, so 300 of the 400 new
  // ticks are busy. A figure since boot would be 500 of 1400, about 36 %.
  spit(proc.file("stat"), "cpu  400 0 100 800 100 0 0 0 0 0\n");
  auto second = sampler.sample();
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(second->cpu_percent, 75.0) << "since the previous sample: 300 busy of 400";

  fs::remove(proc.file("meminfo"));
  EXPECT_FALSE(sampler.sample()) << "without the figures the lines are left out";
  EXPECT_FALSE(SystemUsageSampler(proc.file("nowhere")).sample());
}

// Sets up the controller logger, puts a recording hook behind the report and
// restores the process hook afterwards. The hook may record from any thread.
class ExceptionReportTest : public ::testing::Test {
 protected:
  ExceptionReportTest() : previous_(common::set_exception_hook(nullptr)) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Must be set before a test installs the report, which goes in front of the hook in place at
    // that time and hands the exception on to it.
    common::set_exception_hook([this](const common::EscapedException& x) {
      std::lock_guard g(m_);
      handed_on_.push_back(x.message);
    });
    VeltrinLogDestinations d;
    d.file_path = dir_.file("var/veltrin.log");
    d.syslog_socket = dir_.file("no-syslog");
    d.console = console_;
    d.print = console_;
    cntl_log_init(init(), d);
    setup_thread_excepthook();
  }
  // The recording hook captures this, so it has to be replaced before the members it writes to are
  // destroyed.
  ~ExceptionReportTest() override {
    common::set_exception_hook(previous_);
    common::enable_throw_traces(false);
    std::fclose(console_);
  }

  json init() const {
    json i = common::init_file_defaults(VERSION);
    i["Logging"]["Directory"] = dir_.file("orvik");
    return i;
  }
  // The tests read the report right after this returns, so they rely on the thread having ended
  // once t goes out of scope.
  void fail_in_thread(const std::string& name, const std::string& what) {
    common::OwnedThread t(name, common::with_exception_hook(
                                    [what](std::stop_token) { test_support::fail_in_worker(what); }));
  }
  std::vector<std::string> handed_on() {
    std::lock_guard g(m_);
    return handed_on_;
  }

  common::ExceptionHook previous_;
  lg::TempDir dir_;
  std::FILE* console_ = std::tmpfile();
  std::mutex m_;
  std::vector<std::string> handed_on_;
};

TEST_F(ExceptionReportTest, EscapingExceptionIsReportedWhenTracebacksAreOn) {
  json i = init();
  i["Logging"]["Tracebacks"] = true;
  ASSERT_TRUE(cntl_setup_exception_report(i, VERSION));
  lg::LogCapture cap("Veltrin");
  fail_in_thread("OLT Worker 3", "no such ONU");

  const std::string report = slurp(dir_.file("orvik/veltrin_exception.log"));
  EXPECT_THAT(report, StartsWith("Controller Exception Report\nTime:         "));
  EXPECT_THAT(report, HasSubstr("\nVersion:      R5.0.0\n"));
  EXPECT_THAT(report, HasSubstr(fmt::format("\nProcess ID:   {}\n", ::getpid())));
  EXPECT_THAT(report, HasSubstr("\nThread Name:  OLT Worker 3\n"));
  EXPECT_THAT(report, HasSubstr("\nCPU:          "));
  EXPECT_THAT(report, HasSubstr("\nAvail VRAM:   "));
  EXPECT_THAT(report, HasSubstr("\n\nTraceback (most recent call first):\n  #0 "));
  EXPECT_THAT(report, HasSubstr("fail_in_worker"));
  // Three line ends: one closes the message line, one makes the blank line after it, and the last
  // is the final line end that build_exception_report leaves off.
  EXPECT_THAT(report, ::testing::EndsWith("\nstd::out_of_range: no such ONU\n\n\n"));
  EXPECT_EQ(cap.count_exact(lg::Level::Alert, "Traceback logged to veltrin_exception.log"), 1u);
  EXPECT_THAT(handed_on(), ::testing::ElementsAre("no such ONU")) << "the previous hook still runs";
}

TEST_F(ExceptionReportTest, NothingIsWrittenWhenTracebacksAreOff) {
  // null stands for leaving the key at its default; the string "true" shows that the value is not
  // converted to a boolean.
  for (json tracebacks : {json(false), json(nullptr), json("true")}) {
    SCOPED_TRACE(tracebacks.dump());
    json i = init();
    if (!tracebacks.is_null()) i["Logging"]["Tracebacks"] = tracebacks;
    EXPECT_FALSE(cntl_setup_exception_report(i, VERSION));
  }
  lg::LogCapture cap("Veltrin");
  fail_in_thread("CNTL Heartbeat", "ignored");
  EXPECT_FALSE(fs::exists(dir_.file("orvik/veltrin_exception.log")));
  EXPECT_FALSE(cap.has(lg::Level::Alert, "Traceback logged"));
  EXPECT_THAT(handed_on(), ::testing::ElementsAre("ignored"));
}

TEST_F(ExceptionReportTest, ReportsRotateWholeAndTheDirectoryGetsItsSlash) {
  // Directory given without a trailing "/"; a size that every report passes.
  log_exceptions(dir_.file("reports"), "R5.0.0", 64, 2);
  // Each report is longer than 64 bytes, so the file is rotated before the next one. With a file
  // count of 2 the third report ends up in the base file, the second in .1 and the first in .2.
  fail_in_thread("OLT Worker 1", "first");
  fail_in_thread("OLT Worker 2", "second");
  fail_in_thread("OLT Worker 3", "third");
  const std::string base = dir_.file("reports/veltrin_exception.log");
  const std::string newest = slurp(base), older = slurp(base + ".1"), oldest = slurp(base + ".2");
  for (const auto& [text, name] : {std::pair{newest, "third"}, std::pair{older, "second"}, std::pair{oldest, "first"}}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(text, StartsWith("Controller Exception Report\n"));
    EXPECT_THAT(text, ::testing::EndsWith(fmt::format("std::out_of_range: {}\n\n\n", name)));
    // The search starts at 1 to get past the heading at the very beginning; a further hit would
    // mean two reports in one file.
    EXPECT_EQ(text.find("Controller Exception Report", 1), std::string::npos) << "one report per file";
  }
  EXPECT_FALSE(fs::exists(base + ".3"));
}

}  // namespace
}  // namespace veltrin
