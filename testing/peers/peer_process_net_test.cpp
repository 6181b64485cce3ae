/*
 * Runs small real programs (ip, head, ls, echo, sh, sleep) through PeerProcess and checks what the
 * peer wrappers depend on. Most tests start a child, wait on its output or its exit, and then
 * compare the captured text or the ExitStatus. The others cover starts that must throw, the mode
 * of files made by write_file, and the lookup in find_program.
 */
#include "testing/peers/peer_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "testing/netns.h"
#include "testing/support/common/logging_testing.h"

namespace testkit::peers {
namespace {

using namespace std::chrono_literals;

// Signal 0 delivers nothing and just tests that the pid exists. A zombie still exists, so this
// turns true after the process has been reaped, not merely killed.
bool pid_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(PeerProcess, RunsInsideTheNamedNamespace) {
  TESTKIT_NEED_ROOT();
  NetnsFixture fx;
  const auto ns = fx.add_namespace();
  const auto v = fx.add_veth(ns, "");
  PeerProcess p({{"ip", "-o", "link", "show"}, ns});
  auto st = p.wait_exit(5s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok());
  const auto out = p.output();
  // ip prints a veth as name@peer, so the "@" stops v.a from matching the start of a longer name.
  EXPECT_NE(out.find(v.a + "@"), std::string::npos) << out;
  EXPECT_EQ(out.find(v.b + "@"), std::string::npos) << "the test's own end must not be seen:\n" << out;
}

TEST(PeerProcess, DrainsMoreThanAPipeHoldsAndKeepsStderr) {
  // A peer that logs more than 64 KiB would block for ever on an undrained pipe.
  PeerProcess p({{"head", "-c", "300000", "/dev/zero"}});
  auto st = p.wait_exit(5s);
  ASSERT_TRUE(st) << "blocked writing its output";
  EXPECT_TRUE(st->ok());
  // The exact size also shows that the output is complete once wait_exit has returned, and that
  // zero bytes are kept.
  EXPECT_EQ(p.output().size(), 300000u);

  PeerProcess e({{"ls", "/nonexistent-peer-path"}});
  st = e.wait_exit(5s);
  ASSERT_TRUE(st);
  EXPECT_NE(st->code, 0);
  EXPECT_NE(e.output().find("nonexistent-peer-path"), std::string::npos) << e.output();
}

TEST(PeerProcess, WaitForOutputSeesALineAndGivesUpWhenTheProgramEnds) {
  PeerProcess p({{"echo", "ready to serve 42"}});
  std::vector<std::string> g;
  EXPECT_TRUE(p.wait_for_output(std::regex(R"(serve (\d+))"), 5s, &g));
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[1], "42");
  const auto t0 = std::chrono::steady_clock::now();
  // The 30s limit against the 5s bound below tells an early return on closed output from a plain
  // time-out.
  EXPECT_FALSE(p.wait_for_output("never printed", 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "a closed output must end the wait";
}

TEST(PeerProcess, StopEndsTheWholeGroupAndEscalatesToKill) {
  // A program that forks and ignores SIGTERM, as a stand-in for a server with
  // helpers of its own (pppd under pppoe-server).
  PeerProcess p({{"/bin/sh", "-c", "trap '' TERM; sleep 60 & echo child $!; wait"}});
  std::vector<std::string> g;
  // The shell prints this line after its trap is set, so SIGTERM is already ignored when stop
  // runs. sleep inherits the ignored signal, which leaves SIGKILL as the way to end both.
  ASSERT_TRUE(p.wait_for_output(std::regex(R"(child (\d+))"), 5s, &g));
  const pid_t child = static_cast<pid_t>(std::stol(g[1]));
  const pid_t leader = p.pid();
  const auto t0 = std::chrono::steady_clock::now();
  const auto st = p.stop(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(st.signal, SIGKILL);
  // stop reaps the leader, but the orphaned child is reaped by another process a little later,
  // hence polling here and a direct check for the leader.
  EXPECT_TRUE(wait_until([&] { return pid_gone(child); }, 2s)) << "the forked child survived";
  EXPECT_TRUE(pid_gone(leader));
  EXPECT_EQ(p.stop().signal, SIGKILL) << "a second stop reports the same end";
}

TEST(PeerProcess, ProgramThatEndsOnTermIsNotKilled) {
  PeerProcess p({{"sleep", "60"}});
  EXPECT_TRUE(p.running());
  const auto st = p.stop(5s);
  EXPECT_EQ(st.signal, SIGTERM);
  EXPECT_FALSE(p.running());
}

TEST(PeerProcess, StartFailuresThrowWithTheReason) {
  common::logging::TempDir dir;
  // write_file sets 0600, so the file exists without an execute bit and the lookup must pass it
  // over.
  write_file(dir.file("not-executable"), "#!/bin/true\n");
  struct Case {
    SpawnOptions opts;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {{{"no-such-peer-program"}}, "not found"},
      {{{dir.file("not-executable")}}, "not found"},
      {{{"true"}, "hvt-no-such-namespace"}, "namespace"},
      {{{"true"}, "", {}, dir.file("no-such-dir")}, "cannot start"},
      {{{}}, "empty"},
  };
  for (const auto& c : cases) {
    try {
      PeerProcess p(c.opts);
      ADD_FAILURE() << "started: " << (c.opts.argv.empty() ? "" : c.opts.argv[0]);
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(PeerProcess, ConfigurationFilesAreOwnerOnly) {
  common::logging::TempDir dir;
  write_file(dir.file("secret.conf"), "secret = x\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("secret.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(common::logging::slurp(dir.file("secret.conf")), "secret = x\n");
}

TEST(PeerProcess, FindsProgramsInSbinWhateverThePathSays) {
  // With this PATH, ip can be found through the sbin folders alone. A name holding a slash must
  // not fall back to them, as the last check shows.
  common::logging::ScopedEnv path("PATH", "/nonexistent");
  EXPECT_TRUE(find_program("ip"));
  EXPECT_FALSE(find_program("no-such-peer-program"));
  EXPECT_FALSE(find_program("/nonexistent/ip"));
}

}  // namespace
}  // namespace testkit::peers
