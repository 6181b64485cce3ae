/*
 * Exercises the exception report at three depths: the text builder alone, a hook called by hand,
 * and a forked child whose thread really throws. The hand-made exception feeds the first two,
 * while the child calls setup_thread_excepthook, log_exceptions and then starts its thread, in
 * that order. The exception hook belongs to the whole process, so the test that installs one in
 * the test process puts the earlier hook back.
 */
#include "common/exception_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/thread.h"
#include "testing/support/common/logging_testing.h"

namespace common {
namespace {

EscapedException sample_exception() {
  EscapedException x;
  x.thread_name = "UmtRxThread";
  x.thread_id = 42;
  x.type = "std::runtime_error";
  x.message = "boom";
  x.frames = {"frame_a", "frame_b"};
  return x;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ExceptionReport, HeadingFromTheProgram) {
  const auto when = Clock::wall_time(std::chrono::seconds(1'700'000'000) + std::chrono::microseconds(123456));
  for (const char* program : {"Controller", "Zendrik"}) {
    const std::string text = build_exception_report(program, sample_exception(), "R5.0.0", when, 77, std::nullopt);
    // Takes the first line alone; a report without a line end would be compared whole and fail.
    EXPECT_EQ(text.substr(0, text.find('\n')), std::string(program) + " Exception Report");
    EXPECT_NE(text.find("\nVersion:      R5.0.0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nThread Name:  UmtRxThread\n"), std::string::npos) << text;
  }
}

// The relay's hook: an exception escaping a thread started the way the
// program starts its threads writes the report and ends the process with 1.
TEST(ExceptionReportDeathTest, ZendrikReportThenExitOne) {
  // Forked, not re-run: the child must write into this test's directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  common::logging::TempDir dir;
  const std::filesystem::path file = std::filesystem::path(dir.path()) / "zendrik_exception.log";
  EXPECT_EXIT(
      {
        setup_thread_excepthook();
        ExceptionReportOptions o;
        o.program = "Zendrik";
        o.file_name = "zendrik_exception.log";
        o.version = "R5.0.0";
        o.exit_after = true;
        log_exceptions(dir.path(), o);
        OwnedThread t("UmtRxThread", with_exception_hook([](std::stop_token) { throw std::runtime_error("boom"); }));
        t.join();
        std::exit(0);  // only reached when the hook did not end the process
      },
      ::testing::ExitedWithCode(1), "");
  // The child exits without unwinding this scope, so dir's destructor runs in the parent alone,
  // after the report has been read.
  const std::string text = read_all(file);
  EXPECT_EQ(text.substr(0, text.find('\n')), "Zendrik Exception Report") << text;
  EXPECT_NE(text.find("Thread Name:  UmtRxThread"), std::string::npos) << text;
  EXPECT_NE(text.find("boom"), std::string::npos) << text;
}

TEST(ExceptionReport, FileNameIsKeptInsideTheDirectory) {
  common::logging::TempDir dir;
  const std::filesystem::path sub = std::filesystem::path(dir.path()) / "logs";
  ExceptionReportOptions o;
  o.program = "Zendrik";
  o.file_name = "../escaped.log";
  o.version = "R5.0.0";
  std::vector<std::string> lines;
  o.log = [&](logging::Level, const std::string& m) { lines.push_back(m); };
  // Cleared first because log_exceptions chains to the hook it finds; this way only the report
  // runs.
  ExceptionHook before = set_exception_hook(nullptr);
  log_exceptions(sub.string(), o);
  call_exception_hook(sample_exception());
  // Through o.log the installed hook refers to the local lines, so it has to be replaced before
  // this test returns.
  set_exception_hook(before);
  // The test never creates sub, so this also shows that the directory is made when needed.
  EXPECT_TRUE(std::filesystem::exists(sub / "escaped.log"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path()) / "escaped.log"));
  EXPECT_EQ(lines, std::vector<std::string>{"Traceback logged to escaped.log"});
}

}  // namespace
}  // namespace common
