// The dravel program on the simulator, driven by router_ctl through the
// control socket; and router_ctl's show against a simulator in this process.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/command.h"
#include "dravel/dravel_host.h"
#include "testing/netns.h"
#include "testing/router_sim/sim_control.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/dravel/dravel_rig.h"

// Starts the dravel program as a child process, drives it with router_ctl and judges the result by
// output, exit codes and files on the simulated disk. The simulator's directory links the two
// programs: both get it in ROUTER_SIM_DIR, and the control socket's path is derived from it. The
// tests with a child first wait for the trace of the event loop, then send commands, and end with
// a stop request so that the exit status can be checked. Another test hosts the simulator in this
// process, which lets it set dravel's state directly.
extern char** environ;

namespace router_sim {
namespace {

using namespace std::chrono_literals;

// A program run in the background with ROUTER_SIM_DIR set; killed when the
// test did not end it.
class Child {
 public:
  // Copies this process's environment and adds the simulator's directory for the child alone; the
  // test's own environment stays as it is.
  Child(const std::string& program, const std::string& sim_dir) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("ROUTER_SIM_DIR=" + sim_dir);
    // Pointers are taken only after the last string has been added. Growing env_text moves its
    // strings, which would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = program;
    char* argv[] = {prog.data(), nullptr};
    // posix_spawn returns an error number instead of setting errno. On failure pid_ goes back to
    // -1, which makes started() false and keeps the destructor from signalling anything.
    if (::posix_spawn(&pid_, prog.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~Child() {
    // A child that wait_exit has reaped must not be killed here, since its pid may already belong
    // to another process. Otherwise the blocking waitpid after SIGKILL makes sure no zombie is
    // left.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // Real-time wait for the exit; its status, or -1.
  int wait_exit(std::chrono::milliseconds limit = 15s) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has been
    // reaped, so polling ends at the first match.
    const bool done = common::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return -1;
    exited_ = true;
    // A child ended by a signal gives -1, the same as a timeout, so a test that expects 0 fails in
    // both cases.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Runs router_ctl once and waits for it. args is taken by value because the program's path is put
// in front: {"show", "dravel"} becomes {ROUTER_CTL, "show", "dravel"}.
common::CommandResult ctl(const std::string& dir, std::vector<std::string> args, std::optional<std::string> in = {}) {
  args.insert(args.begin(), ROUTER_CTL);
  common::CommandOptions o;
  o.timeout = 30s;
  o.env = {"ROUTER_SIM_DIR=" + dir};
  o.input = std::move(in);
  return common::run_command(args, o);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(RouterCtlE2e, DravelProgramDrivenThroughTheControlSocket) {
  common::logging::TempDir dir;
  Child dravel(DRAVEL_PROG, dir.path());
  ASSERT_TRUE(dravel.started());
  // Until the socket answers, router_ctl fails with nothing on standard output, so the search
  // simply misses and is tried again. Later commands rely on the loop running.
  ASSERT_TRUE(common::eventually(
      [&] { return contains(ctl(dir.path(), {"traces"}).out, "entering event loop"); }, 20s, 50ms));

  auto show = ctl(dir.path(), {"show", "dravel"});
  ASSERT_TRUE(show.ok()) << show.err;
  EXPECT_TRUE(contains(show.out, "Configured: 0\n")) << show.out;
  EXPECT_TRUE(contains(show.out, "SFPInfo: 0 entries")) << show.out;

  // The password travels on standard input only.
  const std::string plain = "e2e-Secret-pw";
  const auto enc = ctl(dir.path(), {"pw-encode"}, plain + "\n");
  ASSERT_TRUE(enc.ok()) << enc.err;
  // Cuts off the line end that router_ctl prints after the encoded text, so the later searches in
  // the traces look for the bare value.
  const std::string encoded = enc.out.substr(0, enc.out.find('\n'));
  ASSERT_FALSE(encoded.empty());
  EXPECT_NE(encoded, plain);
  // router_ctl prints an answer with ok true on standard output and any other on standard error.
  // Both are searched below because the verdict is left open here. In the paths %2f is a slash and
  // %2e a dot.
  const auto set = ctl(dir.path(),
                       {"cfg", "set", "--json-file", "harddisk:%2fVeltrinInit%2ejson", "--vrf", "mgmt", "--ca-file",
                        "harddisk:%2fca%2epem", "--password-stdin"},
                       encoded + "\n");
  // Verify ran on dravel's loop; whether it accepts depends on the files and
  // the VRF, which this host does not have.
  EXPECT_TRUE(contains(set.out + set.err, "\"delivered\":true")) << set.out << set.err;

  const auto standby = ctl(dir.path(), {"standby", "2"});
  EXPECT_TRUE(standby.ok()) << standby.err;
  EXPECT_TRUE(common::eventually(
      [&] { return contains(ctl(dir.path(), {"traces"}).out, "Standby state change to READY"); }, 10s, 50ms));

  // Delivered to verify; with nothing applied the delete is refused there.
  const auto del = ctl(dir.path(), {"cfg", "delete"});
  EXPECT_TRUE(contains(del.out + del.err, "\"delivered\":true")) << del.out << del.err;

  // Neither the plain nor the encoded password may show up in a trace buffer. The ASSERT on t.ok()
  // matters, as a failed read would give empty text and pass the searches.
  for (const char* b : {"dravel/event", "dravel/error"}) {
    const auto t = ctl(dir.path(), {"traces", "--buffer", b});
    ASSERT_TRUE(t.ok()) << b;
    EXPECT_FALSE(contains(t.out, plain)) << b;
    EXPECT_FALSE(contains(t.out, encoded)) << b;
  }
  EXPECT_FALSE(ctl(dir.path(), {"traces", "--buffer", "no/such"}).ok());

  // Sent straight to the socket because router_ctl has no stop subcommand.
  EXPECT_TRUE(control_request(control_socket_path(dir.path()), {{"op", "stop"}}).value("ok", false));
  EXPECT_EQ(dravel.wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(control_socket_path(dir.path()))) << "the socket goes with the program";
}

// A whole item committed through router_ctl to the running program: the
// apply puts it on the disk, and show reports it without the password.
TEST(RouterCtlE2e, AnItemCommittedThroughRouterCtlIsAppliedAndShown) {
  TESTKIT_NEED_ROOT();
  testkit::NetnsFixture net;
  // Drops the four characters of "vrf-": a namespace vrf-x1 gives the VRF x1. The prefix is put
  // back below when supervisord.conf is searched.
  const std::string vrf = net.add_namespace("vrf-").substr(4);
  common::logging::TempDir dir;
  // The sources on the simulated router's disk ("harddisk:" lies under root/).
  const std::string src = dir.path() + "/root/harddisk/cfg";
  std::filesystem::create_directories(src);
  common::logging::spit(src + "/VeltrinInit.json", "{\"MongoDB\": {\"Host\": \"db\"}}\n");
  common::logging::spit(src + "/ca.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");

  Child dravel(DRAVEL_PROG, dir.path());
  ASSERT_TRUE(dravel.started());
  ASSERT_TRUE(common::eventually(
      [&] { return contains(ctl(dir.path(), {"traces"}).out, "entering event loop"); }, 20s, 50ms));

  const std::string plain = "e2e-Applied-pw";
  const auto enc = ctl(dir.path(), {"pw-encode"}, plain + "\n");
  ASSERT_TRUE(enc.ok()) << enc.err;
  const std::string encoded = enc.out.substr(0, enc.out.find('\n'));
  const auto set = ctl(dir.path(),
                       {"cfg", "set", "--json-file", "harddisk:%2fcfg%2fVeltrinInit%2ejson", "--vrf", vrf,
                        "--ca-file", "harddisk:%2fcfg%2fca%2epem", "--password-stdin"},
                       encoded + "\n");
  // Everything after this looks at the effects of the apply, so a refused item ends the test here.
  ASSERT_TRUE(contains(set.out, "\"accepted\":true")) << set.out << set.err;
  EXPECT_TRUE(contains(set.out, "\"applied\":true")) << set.out;

  const std::string disk = dir.path() + "/root/data/disk1/dravel";
  // Read without polling, because the answer has already reported the item as applied.
  EXPECT_EQ(common::logging::slurp(disk + "/VeltrinInit.json"), common::logging::slurp(src + "/VeltrinInit.json"));
  EXPECT_EQ(common::logging::slurp(disk + "/ca.pem"), common::logging::slurp(src + "/ca.pem"));
  EXPECT_NE(common::logging::slurp(disk + "/supervisord.conf").find("vrf-" + vrf), std::string::npos);

  const auto show = ctl(dir.path(), {"show", "dravel"});
  ASSERT_TRUE(show.ok()) << show.err;
  // AppState is checked by its label only, while the other lines are compared with their values.
  for (const std::string& line : {std::string("Configured: 1\n"), "VRF: " + vrf + "\n",
                                 std::string("TLSPEMFile: harddisk:%2fcfg%2fca%2epem\n"),
                                 std::string("DatabasePassword: Configured\n"), std::string("AppState: ")})
    EXPECT_TRUE(contains(show.out, line)) << line << "\n" << show.out;
  EXPECT_FALSE(contains(show.out, plain));
  for (const char* b : {"dravel/event", "dravel/error"}) {
    const auto t = ctl(dir.path(), {"traces", "--buffer", b});
    EXPECT_FALSE(contains(t.out, plain)) << b;
    EXPECT_FALSE(contains(t.out, encoded)) << b;
  }

  EXPECT_TRUE(control_request(control_socket_path(dir.path()), {{"op", "stop"}}).value("ok", false));
  EXPECT_EQ(dravel.wait_exit(30s), 0);
}

TEST(RouterCtlE2e, ShowDravelAfterAnItemIsInForce) {
  common::ManualClock clock;
  RouterSim sim(clock);
  // Declared after sim, so the control side is destroyed before the simulator it refers to.
  SimControl control(sim, control_socket_path(sim.dir()));
  dravel::testing::DravelRun run(sim);
  ASSERT_TRUE(run.wait_loop());
  // The item as its apply leaves the host context.
  run.on_main([](dravel::DravelCtx& c) {
    c.configured = 1;
    c.json_path = "harddisk:%2fVeltrinInit%2ejson";
    c.vrf_configured = 1;
    c.vrf = "mgmt";
    c.pem_configured = 1;
    c.pem_path = "harddisk:%2fca%2epem";
    c.db_password_configured = 1;
    c.db_password = "in-force-secret";
    c.info_valid = 1;
    c.app_state = dravel::kActivated;
    c.apphost_app_state = "ACTIVATED";
    c.container_state = "running";
    // One port of the table is filled in. show must print it under its table index, SFP[2], and
    // count it as 1 valid of 64 entries; Rack, which is not set here, shows as 0.
    c.port_table[2].valid = 1;
    c.port_table[2].slot = 4;
    c.port_table[2].state = 2;
  });
  const auto show = ctl(sim.dir(), {"show", "dravel"});
  ASSERT_TRUE(show.ok()) << show.err;
  for (const char* line : {"Configured: 1\n", "VRF: mgmt\n", "TLSPEMFile: harddisk:%2fca%2epem\n",
                           "DatabasePassword: Configured\n", "JSONFile: harddisk:%2fVeltrinInit%2ejson\n",
                           "SFPInfo: 64 entries, 1 valid\n", "SFP[2]: Valid=1 Rack=0 Slot=4", "CurrentState=2"})
    EXPECT_TRUE(contains(show.out, line)) << line << "\n" << show.out;
  EXPECT_TRUE(contains(show.out, "AppState: ")) << show.out;
  EXPECT_FALSE(contains(show.out, "in-force-secret"));
  // Only the owner reaches the socket.
  const auto mode = std::filesystem::status(control.socket_path()).permissions();
  // Masks out the owner's bits; if any group or other bit is left, the result differs from none.
  EXPECT_EQ(mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

// Three separate ways to fail: no socket answers, the command line parser refuses a missing
// required option, and pw-encode, which needs no simulator, gets empty input.
TEST(RouterCtlE2e, UsageAndUnreachableSimulator) {
  common::logging::TempDir dir;
  EXPECT_NE(ctl(dir.path(), {"show", "dravel"}).exit_code, 0) << "no simulator listens";
  EXPECT_NE(ctl(dir.path(), {"cfg", "set"}).exit_code, 0) << "--json-file is required";
  EXPECT_NE(ctl(dir.path(), {"pw-encode"}, "").exit_code, 0) << "no password given";
}

}  // namespace
}  // namespace router_sim
