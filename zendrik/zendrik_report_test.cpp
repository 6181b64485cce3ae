/*
 * Checks the layout of the relay's exception report against a hand-built exception, so nothing is
 * thrown. One case passes usage figures and walks the report from its title to the closing
 * exception line; the other passes none and checks that the lines built from them vanish. Both
 * compare by line index, so a line added or moved in the report shifts the expectations after it.
 */
#include "zendrik/zendrik_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "testing/support/common/logging_testing.h"

namespace zendrik {
namespace {

common::EscapedException sample_exception() {
  common::EscapedException x;
  x.thread_name = "FDB";
  x.thread_id = 4242;
  x.type = "std::runtime_error";
  x.message = "boom";
  x.frames = {"zendrik::FDB::write_pass()", "start_thread"};
  return x;
}

TEST(ZendrikExceptionReport, HasTheLinesInTheirOrder) {
  // The 123456 microseconds must come out as the ".123456" suffix; the date and time digits are
  // matched by shape only, so the time zone does not matter.
  const auto when = common::Clock::wall_time(std::chrono::seconds(1'700'000'000) + std::chrono::microseconds(123456));
  const std::string text =
      zendrik_exception_report(sample_exception(), "R5.0.0", when, 77, common::SystemUsage{12.34, 63.26});
  const auto lines = common::logging::split_lines(text);
  ASSERT_GE(lines.size(), 16u) << text;
  EXPECT_EQ(lines[0], "Zendrik Exception Report");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("Time:\t\t\\d{4}-\\d\\d-\\d\\d_\\d{6}\\.123456"))) << lines[1];
  EXPECT_EQ(lines[2], "Version:\tR5.0.0");
  EXPECT_EQ(lines[3], "Process ID:\t77");
  EXPECT_EQ(lines[4], "Thread Name:\tFDB");
  EXPECT_TRUE(std::regex_match(lines[5], std::regex("Thread ID:\t\\d+ \\(4242\\)"))) << lines[5];
  EXPECT_EQ(lines[6], "CPU:\t\t12.3 %");
  // 63.26 gives 63.3, so the figure is rounded to one decimal, not cut off.
  EXPECT_EQ(lines[7], "Avail VRAM:\t63.3 %");
  EXPECT_TRUE(std::regex_match(lines[8], std::regex("System Memory\\{'total': \\d+, 'available': \\d+, .*\\}")))
      << lines[8];
  EXPECT_TRUE(std::regex_match(lines[9], std::regex("Process Memory\\{'rss': \\d+, .*\\}"))) << lines[9];
  EXPECT_EQ(lines[10].rfind("Command Line:\t['", 0), 0u) << lines[10];
  EXPECT_EQ(lines[11].rfind("Working dir:\t/", 0), 0u) << lines[11];
  EXPECT_EQ(lines[12], "Threads:");
  size_t i = 13;
  // The number of threads varies, so the scan runs to the blank line that ends the list and leaves
  // i on it.
  while (i < lines.size() && !lines[i].empty()) {
    EXPECT_EQ(lines[i][0], '\t') << lines[i];
    ++i;
  }
  EXPECT_GT(i, 13u) << "at least this thread is listed";
  // From the blank line at i, the heading is at i + 1, the two sample frames at i + 2 and i + 3,
  // and the exception at i + 4; another sample frame would move that last index.
  ASSERT_LT(i + 4, lines.size());
  EXPECT_EQ(lines[i + 1], std::string(common::kTraceHeading));
  EXPECT_EQ(lines[i + 2], "  #0 zendrik::FDB::write_pass()");
  EXPECT_EQ(lines[i + 4], "std::runtime_error: boom");
}

TEST(ZendrikExceptionReport, WithoutProcessFiguresTheFourUsageLinesGo) {
  const std::string text =
      zendrik_exception_report(sample_exception(), "R5.0.0", common::Clock::wall_time{}, 77, std::nullopt);
  const auto lines = common::logging::split_lines(text);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[6].rfind("Command Line:\t", 0), 0u) << lines[6];
  EXPECT_EQ(text.find("CPU:"), std::string::npos);
  EXPECT_EQ(text.find("System Memory"), std::string::npos);
}

}  // namespace
}  // namespace zendrik
