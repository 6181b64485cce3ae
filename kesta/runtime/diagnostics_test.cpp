/*
 * Checks the two diagnostic writers against real files in a temporary directory. The memory test
 * holds a known amount of heap, reads the growth out of the report text and compares the final
 * report with the file. The termination log test steps the K8S variable through unset, "true" and
 * "True" and looks at which calls write.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "kesta/runtime/memory_report.h"
#include "kesta/runtime/termination_log.h"
#include "testing/support/common/logging_testing.h"

namespace kesta {
namespace {

TEST(KestaDiagnostics, MemoryReportsFollowTheAllocator) {
  common::logging::TempDir dir;
  std::FILE* out = std::fopen(dir.file("mem.txt").c_str(), "w+");
  MemoryReport report(out);
  // Many small blocks stay in the arena, so "in use" moves.
  std::vector<std::unique_ptr<char[]>> held;
  // 4000 blocks of 1000 bytes make the 4,000,000 bytes that the growth check below expects as a
  // minimum.
  for (int i = 0; i < 4000; ++i) {
    held.emplace_back(new char[1000]);
    held.back()[0] = static_cast<char>(i);
  }
  const std::string grown = report.report();
  EXPECT_NE(grown.find("Memory use since the previous snapshot:"), std::string::npos);
  if (!memory_snapshot().available()) {
    // A sanitizer's allocator keeps no totals.
    EXPECT_NE(grown.find("memory snapshots are not available"), std::string::npos) << grown;
    std::fclose(out);
    return;
  }
  const auto at = grown.find("in use: ");
  ASSERT_NE(at, std::string::npos);
  const auto plus = grown.find("(+", at);
  ASSERT_NE(plus, std::string::npos) << grown;
  // Adding 2 steps over "(+", so atoll starts at the first digit and stops at the first character
  // that is not one.
  EXPECT_GE(std::atoll(grown.c_str() + plus + 2), 4'000'000) << grown;
  held.clear();
  const std::string last = report.final_report();
  EXPECT_NE(last.find("Memory use since start:"), std::string::npos);
  EXPECT_NE(last.find("Most common object kinds: not available"), std::string::npos);
  // Closing flushes the stream, so the file is complete before it is read back.
  std::fclose(out);
  EXPECT_NE(common::logging::slurp(dir.file("mem.txt")).find(last), std::string::npos);
}

TEST(KestaDiagnostics, TerminationLogOnlyInOrchestratedModeAndInLatin1) {
  common::logging::TempDir dir;
  const std::string path = dir.file("termination-log");
  std::FILE* out = std::fopen(dir.file("out.txt").c_str(), "w+");
  ::unsetenv("K8S");
  write_termination_log("Traceback: x", out, path);
  ::setenv("K8S", "true", 1);  // only "True" counts here
  write_termination_log("Traceback: x", out, path);
  EXPECT_FALSE(std::filesystem::exists(path));
  ::setenv("K8S", "True", 1);
  // U+00E9 fits in Latin-1 and becomes the single byte E9; the euro sign, U+20AC, does not and
  // becomes "?".
  write_termination_log("Traceback: caf\xc3\xa9 \xe2\x82\xac", out, path);
  EXPECT_EQ(common::logging::slurp(path), "Traceback: caf\xe9 ?");
  // K8S is still "True" here, so the write is attempted and the missing directory makes the open
  // fail.
  write_termination_log("x", out, dir.file("no/such/dir/log"));
  ::unsetenv("K8S");
  std::fclose(out);
  EXPECT_NE(common::logging::slurp(dir.file("out.txt")).find("Cannot open k8s-termination-log: No such file or directory"),
            std::string::npos);
}

}  // namespace
}  // namespace kesta
