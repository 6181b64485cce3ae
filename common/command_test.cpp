/*
 * Tests run_command against real programs from the system: literal passing of arguments, separate
 * streams, exit codes, time-outs, programs that cannot be started, input and environment. Some
 * cases use /bin/sh as the program itself, so that one child can write to both streams or close
 * them.
 */
#include "common/command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(RunCommand, ShellMetacharactersReachTheProgramAsOneLiteralArgument) {
  const std::string victim = "/tmp/halvo-pwned-" + std::to_string(::getpid());
  std::filesystem::remove(victim);
  // printf reuses its format for further arguments, so each one comes back in its own brackets and
  // a split or expanded argument would show.
  auto r = run_command({"printf", "[%s]\\n", "a b", "x; touch " + victim, "$(id)"});
  ASSERT_TRUE(r.ok()) << r.error << r.err;
  EXPECT_EQ(r.out, "[a b]\n[x; touch " + victim + "]\n[$(id)]\n");
  EXPECT_FALSE(std::filesystem::exists(victim));
}

TEST(RunCommand, SeparatesOutputStreamsAndReportsExitStatus) {
  auto r = run_command({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(RunCommand, TimeOutKillsTheProgram) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
  };
  // sleep keeps its outputs open, so the read loop meets the deadline; the shell closes them
  // first, so the wait for exit must meet it.
  for (const auto& c : std::vector<Case>{
           {"still writing", {"sleep", "10"}},
           {"closed its outputs", {"/bin/sh", "-c", "exec >&- 2>&-; sleep 10"}},
       }) {
    SCOPED_TRACE(c.what);
    CommandOptions o;
    o.timeout = 200ms;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_command(c.argv, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
}

TEST(RunCommand, MissingProgramIsNotStarted) {
  auto r = run_command({"/nonexistent/halvo-program"});
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("halvo-program"), std::string::npos);
  EXPECT_FALSE(run_command({}).started);
}

TEST(RunCommand, InputGoesToStdinAndLargeOutputDoesNotDeadlock) {
  CommandOptions o;
  // More than a Linux pipe holds by default (65536 bytes), so writing and reading must take turns.
  o.input = std::string(300000, 's');
  auto r = run_command({"cat"}, o);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out, *o.input);

  auto big = run_command({"head", "-c", "2000000", "/dev/zero"});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big.out.size(), 2000000u);
}

TEST(RunCommand, ExtraEnvironmentIsPassed) {
  CommandOptions o;
  o.env = {"HALVO_TEST_VALUE=42"};
  auto r = run_command({"/bin/sh", "-c", "printf %s \"$HALVO_TEST_VALUE\""}, o);
  EXPECT_EQ(r.out, "42");
}

}  // namespace
}  // namespace common
