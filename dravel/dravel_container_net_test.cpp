// The container brought up end to end: dravel against the simulator whose
// container stand-in unpacks the test image and runs real supervisord from
// the supervisor file dravel wrote, inside a real VRF namespace; and the
// password pushed with nimbrel into that container. Needs root.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "dravel/dravel_apphost.h"
#include "dravel/dravel_host.h"
#include "testing/netns.h"
#include "testing/peers/peer_process.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/dravel/dravel_rig.h"

namespace dravel {
namespace {

using namespace std::chrono_literals;
using dravel::testing::DravelRun;
using T = platform::ApphostRequestType;

// Network-namespace inode of a process, or 0.
ino_t netns_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Pids whose parent is `parent` and whose command line starts with `prefix`.
std::vector<int> children_running(int parent, const std::string& prefix) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(e.path() / "stat");
    std::string stat_text((std::istreambuf_iterator<char>(stat_file)), {});
    const auto close = stat_text.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat_text.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    std::ifstream cmd_file(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(cmd_file)), {});
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.rfind(prefix, 0) == 0) out.push_back(std::stoi(name));
  }
  return out;
}

class DravelContainer : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    TESTKIT_NEED_PROGRAM("supervisord");
    vrf_ns_ = fx_.add_namespace("vrf-");
    vrf_ = vrf_ns_.substr(4);
    std::filesystem::create_directories(sim_.path(kDiskDir));
    common::logging::spit(sim_.path(kDiskInitFile), "{\"MongoDB\": {}}\n");
  }

  // The item applied: VRF, the supervisor file written by dravel itself.
  void start(const std::string& password = "") {
    run_ = std::make_unique<DravelRun>(sim_, [this, password](DravelCtx& c) {
      // The bridge's veth pair has fixed names; its set-up is tested in a namespace of its own.
      c.hooks.network_init = [](DravelCtx&) { return 0; };
      c.hooks.network_deinit = [](DravelCtx&) {};
      c.configured = 1;
      c.vrf_configured = 1;
      c.vrf = vrf_;
      if (!password.empty()) {
        c.db_password = password;
        c.pending_db_password = c.db_password_configured = 1;
        c.keyring_push_pending = 1;
      }
      ASSERT_EQ(dravel_init_conf_file(c), 0);
    });
    ASSERT_TRUE(run_->wait_loop());
  }

  uint32_t state() { return run_->on_main([](DravelCtx& c) { return c.app_state; }); }
  bool wait_state(uint32_t s) {
    return common::eventually([&] { return state() == s; }, 20s, 20ms);
  }
  void advance(common::Clock::duration d) {
    ASSERT_TRUE(run_->idle());
    clock_.advance(d);
    ASSERT_TRUE(run_->idle());
  }

  testkit::NetnsFixture fx_;
  std::string vrf_ns_, vrf_;
  common::ManualClock clock_;
  router_sim::RouterSim sim_{clock_};
  std::unique_ptr<DravelRun> run_;
};

TEST_F(DravelContainer, SupervisordRunsTheThreeProgramsInTheVrf) {
  start();
  ASSERT_TRUE(wait_state(kActivated)) << sim_.container().last_error();
  auto& box = sim_.container();
  const auto mounts = box.mounts();
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[2].target, "/var/run/netns/" + vrf_ns_);

  const auto t0 = std::chrono::steady_clock::now();
  for (const char* p : {"halvo-veltrin", "halvo-zendrik"}) {
    EXPECT_TRUE(box.wait_output(fmt::format("{}: started with: -c /etc/halvo/veltrin/VeltrinInit.json", p), 5s))
        << box.output();
    EXPECT_TRUE(box.wait_output(fmt::format("{}: init file readable", p), 5s)) << box.output();
  }
  const auto early = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(box.wait_output("halvo-kesta: started with: -c /etc/halvo/veltrin/VeltrinInit.json", 15s)) << box.output();
  const auto late = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(late - early, 3s) << "the authenticator starts behind its 5-s delay";

  // All three live in the VRF's namespace, as direct children of supervisord.
  const ino_t want = netns_of("/var/run/netns/" + vrf_ns_);
  ASSERT_NE(want, 0u);
  std::vector<int> stubs;
  ASSERT_TRUE(common::eventually([&] {
    stubs = children_running(box.supervisord_pid(), "sleep 86400");
    return stubs.size() == 3;
  }, 10s, 50ms)) << stubs.size();
  for (int pid : stubs) EXPECT_EQ(netns_of(fmt::format("/proc/{}/ns/net", pid)), want) << pid;

  // The state ask 5 s after the activation on the test clock.
  EXPECT_FALSE(sim_.apphost_sim().wait_requests(T::app_info, 1, 0ms));
  advance(5s);
  ASSERT_TRUE(sim_.apphost_sim().wait_requests(T::app_info, 1, 5s));
  EXPECT_TRUE(common::eventually(
      [&] { return run_->on_main([](DravelCtx& c) { return c.container_state; }) == "Running"; }, 5s));
}

TEST_F(DravelContainer, ThePasswordReachesTheKeyringThroughOneExec) {
  const std::string password = "Pw-for-the-db_42";
  start(password);
  ASSERT_TRUE(wait_state(kActivated)) << sim_.container().last_error();
  auto& box = sim_.container();
  advance(5s);
  ASSERT_TRUE(common::eventually([&] { return run_->on_main([](DravelCtx& c) { return c.keyring_push_pending; }) == 0; },
                                 20s, 20ms));
  // Later state answers find nothing pending.
  advance(30s);
  advance(30s);
  ASSERT_TRUE(sim_.apphost_sim().wait_requests(T::app_info, 3, 5s));
  ASSERT_TRUE(run_->idle());
  const auto execs = box.exec_records();
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].argv, (std::vector<std::string>{kNimbrelPath, "-g", "--password-stdin"}));
  EXPECT_EQ(execs[0].exit_code, 0) << execs[0].output;
  for (const auto& a : execs[0].argv) EXPECT_EQ(a.find(password), std::string::npos);
  for (const auto* buf : {"dravel/error", "dravel/event"})
    for (const auto& line : sim_.trace_sim().buffer(buf)->lines()) EXPECT_EQ(line.find(password), std::string::npos);

  // Read back inside the container the way the daemons read it.
  ASSERT_EQ(box.exec({DRAVEL_KEYRING_READ}, ""), 0) << box.last_error();
  const auto reads = box.exec_records();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].exit_code, 0) << reads[1].output;
  EXPECT_EQ(reads[1].output.substr(0, password.size()), password) << reads[1].output;
}

}  // namespace
}  // namespace dravel
