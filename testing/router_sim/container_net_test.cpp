// The container stand-in with real supervisord: activated through the
// simulated application manager, the way dravel's requests reach it.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "testing/netns.h"
#include "testing/peers/peer_process.h"
#include "testing/router_sim/apphost_client_testing.h"
#include "testing/router_sim/loop_runner.h"
#include "testing/router_sim/router_sim.h"
#include "testing/support/common/logging_testing.h"

namespace router_sim {
namespace {

using namespace std::chrono_literals;
using dravel::platform::ApphostRequest;
using dravel::platform::ApphostRequestType;
namespace fs = std::filesystem;

// Serves both as the target of the init file's mount and as the path the programs are told to
// read, so the two cannot drift apart.
constexpr const char* kInit = "/etc/halvo/veltrin/VeltrinInit.json";

// The supervisor file in dravel's layout, the programs run inside the VRF.
std::string supervisor_file(const std::string& ns) {
  // nodaemon keeps supervisord in the foreground. If it detached, the pid that activate forked
  // would exit at once and the container would count as stopped.
  std::string t = "[supervisord]\nnodaemon=true\n";
  for (const char* p : {"halvo-veltrin", "halvo-zendrik", "halvo-kesta"}) {
    t += fmt::format("[program:{}]\ndirectory=/opt/halvo/veltrin\n", p);
    // This program starts through a shell with a short delay. The exec replaces bash, so
    // supervisord's direct child is the program itself and receives the stop signal.
    if (std::string(p) == "halvo-kesta")
      t += fmt::format("command=bash -c \"sleep 0.2 && exec ip netns exec {} /opt/halvo/veltrin/bin/{} -c {}\"\n", ns, p,
                       kInit);
    else
      t += fmt::format("command=ip netns exec {} /opt/halvo/veltrin/bin/{} -c {}\n", ns, p, kInit);
    t += "stdout_logfile=/dev/fd/1\nstdout_logfile_maxbytes=0\nredirect_stderr=true\nautostart=true\n";
  }
  return t;
}

// Drives the container only through requests to the simulated application manager and looks at
// sim.container() for the effects. SetUp brings the client as far as registered; each test then
// calls activate itself.
class ContainerNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    TESTKIT_NEED_PROGRAM("supervisord");
    ns = fx.add_namespace("vrf-");
    // The mount sources have to exist before the app is registered, because registration refuses
    // missing ones.
    fs::create_directories(sim.path("/data/disk1/dravel"));
    common::logging::spit(sim.path("/data/disk1/dravel/supervisord.conf"), supervisor_file(ns));
    common::logging::spit(sim.path("/data/disk1/dravel/VeltrinInit.json"), "{\"MongoDB\": {}}\n");
    // Noted before any container starts, so the test can compare later whether or not the host has
    // these directories.
    host_had_etc_halvo = fs::exists("/etc/halvo");
    host_had_opt_halvo = fs::exists("/opt/halvo");
    auto& ah = sim.apphost();
    // Initialising and connecting answer through notifications, so each one is awaited before the
    // next request goes out.
    ASSERT_EQ(ah.apphost_init_async(loop.evm(), client.notification_cb(), client.response_cb()), 0);
    ASSERT_TRUE(client.notification(dravel::platform::kApphostNotifInitDone));
    ASSERT_EQ(ah.apphost_connect_async(), 0);
    ASSERT_TRUE(client.notification(dravel::platform::kApphostNotifConnectDone));
    expect_ok(send(ApphostRequestType::client_register), dravel::platform::kApphostRespClientReg);
  }

  // Stays within what parse_run_options accepts. The last target lies outside /etc and /opt, so
  // activate requires that path to exist already.
  std::string run_options() const {
    return fmt::format(
        "--network host --cap-add=SYS_ADMIN --cap-add=NET_ADMIN --log-opt max-size=100m "
        "-v /data/disk1/dravel/supervisord.conf:/etc/supervisord.conf "
        "-v /data/disk1/dravel/VeltrinInit.json:{} -v /var/run/netns/{}:/var/run/netns/{}",
        kInit, ns, ns);
  }

  ApphostRequest send(ApphostRequestType t) {
    ApphostRequest r;
    r.type = t;
    r.app_name = "dravel";
    // Only registration carries an image and options.
    if (t == ApphostRequestType::app_register) {
      r.image_path = kImageRouterPath;
      r.run_options = run_options();
    }
    return r;
  }

  // Sends and awaits the next response of its type.
  dravel::platform::ApphostResponse call(const ApphostRequest& r) {
    const int type = SimApphost::response_type(r.type);
    // Counts calls per response type, so that the third app_info waits for the third such response
    // instead of matching an older one. Requests sent past this helper would upset the count.
    const auto before = count_[type]++;
    EXPECT_EQ(sim.apphost().apphost_send_msg_async(r), 0);
    auto got = client.response(type, before + 1);
    EXPECT_TRUE(got) << "no response " << type;
    // After a time-out the test goes on with a default response; the expectation above has already
    // marked it failed.
    return got.value_or(dravel::platform::ApphostResponse{});
  }
  void expect_ok(const ApphostRequest& r, int) {
    const auto resp = call(r);
    EXPECT_EQ(resp.result, 0) << "request " << static_cast<int>(r.type) << ": " << sim.container().last_error()
                              << "\n" << sim.container().output();
  }
  // Registered, activated, and its programs up: supervisord loses a stop
  // signal that reaches a program between its fork and its exec, so the
  // tests stop the container only once every program runs.
  void activate() {
    expect_ok(send(ApphostRequestType::app_register), 0);
    expect_ok(send(ApphostRequestType::app_activate), 0);
    for (const char* p : {"halvo-veltrin", "halvo-zendrik", "halvo-kesta"})
      ASSERT_TRUE(sim.container().wait_output(fmt::format("success: {} entered RUNNING state", p), 10s))
          << sim.container().output();
  }
  ExecRecord exec(std::vector<std::string> argv, std::string input = "", dravel::platform::Status want = 0) {
    auto r = send(ApphostRequestType::app_exec);
    r.exec_argv = std::move(argv);
    r.exec_stdin = std::move(input);
    EXPECT_EQ(call(r).result, want) << r.exec_argv[0];
    // The newest record belongs to this call only if the command was started. A refused exec adds
    // none, so back() is then an earlier command's record.
    auto recs = sim.container().exec_records();
    return recs.empty() ? ExecRecord{} : recs.back();
  }

  testkit::NetnsFixture fx;
  std::string ns;
  bool host_had_etc_halvo = false, host_had_opt_halvo = false;
  // Declaration order matters: the simulator is built on the clock, and the loop on an event
  // manager taken from the simulator.
  common::ManualClock clock;
  RouterSim sim{clock};
  LoopRunner loop{sim.events().event_manager_create("/run/evloop/dravel/main", 0x70000004).handle};
  ApphostClient client;
  std::map<int, std::size_t> count_;
};

// Follows one container through its life: running, inspected from inside, stopped, unregistered
// and started afresh, with the reported state checked along the way.
TEST_F(ContainerNetTest, SupervisordRunsTheProgramsInsideTheMountNamespaceUntilDeactivated) {
  activate();
  auto& c = sim.container();
  for (const char* p : {"halvo-veltrin", "halvo-zendrik", "halvo-kesta"}) {
    EXPECT_TRUE(c.wait_output(fmt::format("{}: init file readable: {}", p, kInit), 10s)) << p << "\n" << c.output();
    // The line break closes the match, so a namespace name that merely begins with ours does not
    // pass.
    EXPECT_TRUE(c.wait_output(fmt::format("{}: network namespace: {}\n", p, ns), 10s)) << p << "\n" << c.output();
  }

  // The file shows the mounts of the process that reads it, so cat run through exec lists the
  // container's and not the host's.
  const auto mounts = exec({"/bin/cat", "/proc/self/mounts"});
  for (const char* m : {" /etc/halvo tmpfs ", " /opt/halvo tmpfs ", " /opt/halvo/veltrin ", " /etc/supervisord.conf ",
                        " /etc/halvo/veltrin/VeltrinInit.json "})
    EXPECT_NE(mounts.output.find(m), std::string::npos) << m << "\n" << mounts.output;
  // Finding a program of the image here shows that the bind lies above the tmpfs on /opt/halvo.
  const auto ls = exec({"/bin/ls", "/opt/halvo/veltrin/bin"});
  EXPECT_NE(ls.output.find("nimbrel"), std::string::npos) << ls.output;
  EXPECT_EQ(fs::exists("/etc/halvo"), host_had_etc_halvo) << "the host's /etc is not touched";
  EXPECT_EQ(fs::exists("/opt/halvo"), host_had_opt_halvo);

  const auto info = call(send(ApphostRequestType::app_info));
  EXPECT_EQ(info.container_state_index, kContainerRunning);
  EXPECT_EQ(info.app_state_index, 2);
  const auto stats = call(send(ApphostRequestType::app_stats));
  ASSERT_EQ(stats.result, 0);
  for (const auto& s : stats.stats) {
    EXPECT_FALSE(s.empty());
    EXPECT_LE(s.size(), 31u);
  }
  // A lower bound of 1 + 3, as a program may have children of its own.
  EXPECT_GE(std::stoi(stats.stats[5]), 4) << "supervisord and its three programs";
  EXPECT_NE(stats.stats[1].find(" / "), std::string::npos) << stats.stats[1];

  // The programs' processes, to see them go with the container.
  const pid_t sup = c.supervisord_pid();
  ASSERT_GT(sup, 0);
  std::vector<pid_t> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(st)), {});
    // The name field may hold parentheses, so the state and parent pid are read after the last
    // one.
    const auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(s.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == sup) children.push_back(std::stoi(n));
  }
  // Exactly three, because both the shell and "ip netns exec" replace themselves with the program.
  EXPECT_EQ(children.size(), 3u);

  const auto deact = call(send(ApphostRequestType::app_deactivate));
  EXPECT_EQ(deact.result, 0);
  const auto after = call(send(ApphostRequestType::app_info));
  EXPECT_EQ(after.container_state_index, kContainerExited);
  // Signal 0 delivers nothing and only tests whether the process exists.
  for (pid_t p : children) EXPECT_NE(::kill(p, 0), 0) << "program " << p << " outlived supervisord";
  EXPECT_NE(call(send(ApphostRequestType::app_stats)).result, 0) << "no statistics of a stopped container";
  exec({"/bin/true"}, "", dravel::platform::kNotFound);

  EXPECT_EQ(call(send(ApphostRequestType::app_unregister)).result, 0);
  EXPECT_EQ(call(send(ApphostRequestType::app_info)).container_state_index, kContainerUnknown);
  // Registered and activated again: a restart.
  activate();
  EXPECT_GT(c.supervisord_pid(), 0);
  // The old pid was taken before the stop, so a difference proves a new process.
  EXPECT_NE(c.supervisord_pid(), sup) << "a fresh supervisord";
  EXPECT_EQ(call(send(ApphostRequestType::app_activate)).result, dravel::platform::kApphostActivated)
      << "activating a running container";
}

// Checks that input arrives intact while records, requests, output and files stay free of it. The
// mebibyte sent to a program that never reads covers exec's handling of a pipe closed early.
TEST_F(ContainerNetTest, ExecFeedsTheStandardInputAndKeepsItOutOfTheRecord) {
  activate();
  // Holds characters that a shell would act on, though exec passes arguments without one. "S3cret"
  // is the part searched for below.
  const std::string password = "pw-S3cret;$(touch /tmp/x)";
  const auto rec = exec({"/opt/halvo/veltrin/bin/nimbrel", "-g", "--password-stdin"}, password + "\n");
  EXPECT_EQ(rec.exit_code, 0) << rec.output;
  // One more than the password for the line break; the record keeps this count and not the text.
  EXPECT_EQ(rec.stdin_bytes, password.size() + 1);
  // Listed from inside the container; the check on the host's path below shows that the files
  // stayed there.
  const auto ls = exec({"/bin/ls", "/etc/halvo/veltrin"});
  EXPECT_NE(ls.output.find("keyring.data"), std::string::npos) << ls.output;
  EXPECT_NE(ls.output.find("keyring.key"), std::string::npos) << ls.output;
  EXPECT_FALSE(fs::exists("/etc/halvo/veltrin/keyring.key")) << "written in the container's tmpfs only";

  // Input reaches the program byte for byte.
  const auto echo = exec({"/bin/cat"}, "line one\nline two");
  EXPECT_EQ(echo.output, "line one\nline two");
  // A program that ignores its input, or fails, or is missing.
  EXPECT_EQ(exec({"/bin/true"}, std::string(1 << 20, 'x')).exit_code, 0);
  // A non-zero exit makes the request fail, yet the record still holds the program's own code.
  EXPECT_EQ(exec({"/bin/sh", "-c", "exit 3"}, "", dravel::platform::kFailed).exit_code, 3);
  exec({"/no/such/program"}, "", dravel::platform::kFailed);

  for (const auto& r : sim.container().exec_records())
    for (const auto& a : r.argv) EXPECT_EQ(a.find("S3cret"), std::string::npos) << a;
  for (const auto& r : sim.apphost_sim().requests())
    for (const auto& a : r.exec_argv) EXPECT_EQ(a.find("S3cret"), std::string::npos) << a;
  EXPECT_EQ(sim.container().output().find("S3cret"), std::string::npos) << "nor in supervisord's output";
  // Nor in any file of the simulator (traces, router log, staged files).
  for (const auto& e : fs::recursive_directory_iterator(sim.dir())) {
    // Leaves out directories and files above 8 MiB, which keeps the scan short.
    if (!e.is_regular_file() || e.file_size() > (8u << 20)) continue;
    EXPECT_EQ(common::logging::slurp(e.path().string()).find("S3cret"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace router_sim
