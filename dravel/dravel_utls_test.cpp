/*
 * Checks the trace routine, the set-up of the router's trace buffers, operator messages, VRF
 * rules, run options, the supervisor file and commands run by argument vector. The trace target is
 * process-wide state, so a test that installs one also removes it; the DravelUtls fixture does
 * this around its tests, with a Capture that keeps the lines in memory. Where the router's own
 * buffers or log matter, a RouterSim plays the platform. The supervisor file tests use ctx.root to
 * place router paths under a temporary directory, and the command test starts real programs such
 * as sh and touch.
 */
#include "dravel/dravel_utls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "dravel/dravel_host.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/router_sim/router_sim.h"

namespace dravel {
namespace {

using namespace std::chrono_literals;
using common::logging::slurp;
using common::logging::spit;
using common::logging::TempDir;

struct Line {
  bool error;
  std::string place, message;
};

// The text arrives as views, so write() copies it into strings that outlive the call. The mutex
// lets several threads write while the test reads.
class Capture : public TraceTarget {
 public:
  void write(bool error_buffer, std::string_view place, std::string_view message) override {
    std::lock_guard lk(m_);
    lines_.push_back({error_buffer, std::string(place), std::string(message)});
  }
  // Hands back a copy made under the lock, so the caller can walk it while other threads go on
  // writing.
  std::vector<Line> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }
  // Filters the copy from lines(), which takes m_ itself; holding m_ here too would lock a
  // non-recursive mutex twice on one thread.
  std::vector<std::string> messages(bool error_buffer) {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.error == error_buffer) out.push_back(l.message);
    return out;
  }

 private:
  std::mutex m_;
  std::vector<Line> lines_;
};

// Capture for the length of one test. Removing the target in TearDown keeps traces of later tests
// out of this capture.
class DravelUtls : public ::testing::Test {
 protected:
  void SetUp() override { dravel_trace_set_target(capture_); }
  void TearDown() override { dravel_trace_set_target(nullptr); }
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

// Covers a target's whole life: a line before it is installed and one after it is removed are both
// lost, so exactly one of the three traces is kept.
TEST(DravelTrace, NothingIsWrittenBeforeTheBuffersExist) {
  dravel_trace_set_target(nullptr);
  DRAVEL_ERR("dropped %d", 1);  // must not crash, has nowhere to go
  auto cap = std::make_shared<Capture>();
  dravel_trace_set_target(cap);
  DRAVEL_EVT("kept %d", 2);
  dravel_trace_set_target(nullptr);
  DRAVEL_EVT("dropped again");
  ASSERT_EQ(cap->lines().size(), 1u);
  EXPECT_EQ(cap->lines()[0].message, "kept 2");
}

TEST_F(DravelUtls, TraceLevelsPlaceAndCut) {
  // The DRAVEL_ERR call has to stay directly below this line, because its place is checked against
  // this number; anything put between them breaks the test.
  const int line = __LINE__ + 1;
  DRAVEL_ERR("error %s", "x");
  // Level 3 shows that a level other than 0 or 1 also goes to the event buffer.
  DRAVEL_TRACE(3, "event %d", 7);
  // Longer than the 512-byte message buffer: 511 characters survive beside the terminating zero.
  const std::string long_text(600, 'a');
  DRAVEL_EVT("%s", long_text.c_str());
  const auto lines = capture_->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].error);
  EXPECT_EQ(lines[0].message, "error x");
  EXPECT_EQ(lines[0].place, fmt::format("dravel_utls_test.cpp:{}", line));
  EXPECT_FALSE(lines[1].error);
  EXPECT_EQ(lines[1].message, "event 7");
  EXPECT_EQ(lines[2].message, std::string(511, 'a'));
  EXPECT_EQ(dravel_place("dravel_opdata.cpp", 12, " : "), "dravel_opdata.cpp : 12");
}

// Swaps the target while four threads trace through it, so a swap that freed a target still in
// use, or tore a message, could show up here.
TEST_F(DravelUtls, TraceFromManyThreadsWhileTheTargetChanges) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      while (!stop) DRAVEL_EVT("thread %d", t);
    });
  auto second = std::make_shared<Capture>();
  int i = 0;
  // The result is kept and checked after the joins. An assertion that returned from here would
  // destroy joinable threads, which terminates the process.
  const bool both = common::eventually([&] {
    // Odd rounds install the second capture and even rounds the fixture's, so the wait needs at
    // least two rounds before both can hold lines.
    dravel_trace_set_target(++i % 2 ? std::shared_ptr<TraceTarget>(second) : capture_);
    return !capture_->lines().empty() && !second->lines().empty();
  });
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_TRUE(both);
  for (const auto& l : second->lines()) EXPECT_EQ(l.message.rfind("thread ", 0), 0u) << l.message;
}

TEST(DravelTraceBuffers, StoredInTheRoutersBuffers) {
  common::ManualClock clock;
  router_sim::RouterSim sim(clock);
  ASSERT_EQ(dravel_tracebuf_init(sim.trace()), 0);
  const auto err = sim.trace_sim().buffer("dravel/error");
  const auto ev = sim.trace_sim().buffer("dravel/event");
  ASSERT_TRUE(err && ev);
  EXPECT_EQ(err->size_limit(), 32768u);
  EXPECT_EQ(ev->size_limit(), 0x400000u);
  // Both traces below depend on their position: DRAVEL_EVT must be on the next line and DRAVEL_ERR
  // on the one after it, which is checked as line + 1.
  const int line = __LINE__ + 1;
  DRAVEL_EVT("%s", std::string(600, 'x').c_str());
  DRAVEL_ERR("bad %d", 5);
  // dravel_tracebuf_init made these buffers the process-wide target; it is removed before the
  // simulator goes away, so later traces do not reach it.
  dravel_trace_set_target(nullptr);
  ASSERT_EQ(ev->lines().size(), 1u);
  // The cut applies to the message alone: the stored line is the place, a blank and then 511
  // characters.
  EXPECT_EQ(ev->lines()[0], fmt::format("dravel_utls_test.cpp:{} {}", line, std::string(511, 'x')));
  ASSERT_EQ(err->lines().size(), 1u);
  EXPECT_EQ(err->lines()[0], fmt::format("dravel_utls_test.cpp:{} bad 5", line + 1));
}

TEST(DravelTraceBuffers, AFailedBufferGoesToTheSyslog) {
  common::ManualClock clock;
  router_sim::RouterSim sim(clock);
  sim.faults().fail("tracebuf_init2", platform::kNoMemory, 1);
  // Starts without a target, so the trace after the failed set-up shows that the failure installed
  // none.
  dravel_trace_set_target(nullptr);
  EXPECT_EQ(dravel_tracebuf_init(sim.trace()), platform::kNoMemory);
  EXPECT_TRUE(sim.trace_sim().wait_for_log("dravel_tracebuf_init: Failed to initiate err tracebuf buffer: ", 1s));
  EXPECT_EQ(sim.faults().count("tracebuf_init2"), 1) << "the event buffer is not tried";
  DRAVEL_ERR("nowhere to go");
  EXPECT_FALSE(sim.trace_sim().buffer("dravel/error"));
}

TEST(DravelOperMessages, Descriptors) {
  common::ManualClock clock;
  router_sim::RouterSim sim(clock);
  DravelCtx ctx;
  ctx.platform = &sim;
  dravel_oper_install_failed(ctx, "VRF does not exists");
  dravel_oper_config_failed(ctx, "Uninstall", "Uninstallation", "PON App is not installed or installation in progress");
  dravel_oper_failed(ctx, "to activate PON App");
  dravel_oper_success(ctx, "stopped successfully");
  struct Want {
    const char* mnemonic;
    int severity;
    uint32_t id;
    const char* text;
  };
  // One row for each call above, in call order. Install and uninstall failures share a mnemonic
  // and an id and differ in their text alone.
  const Want want[] = {
      {"CONFIG_FAILED", 2, 0x20050000, "PON App failed to Install. Installation failed since VRF does not exists"},
      {"CONFIG_FAILED", 2, 0x20050000,
       "PON App failed to Uninstall. Uninstallation failed since PON App is not installed or installation in progress"},
      {"OPERATION_FAILED", 2, 0x20050001, "PON App failed to activate PON App"},
      {"OPERATION_SUCCESS", 5, 0x20050002, "PON App stopped successfully"},
  };
  const auto log = sim.trace_sim().log();
  // Stops the test on a different count, since the loop uses the log's size to index want.
  ASSERT_EQ(log.size(), std::size(want));
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i]["facility"], "PON_APP");
    EXPECT_EQ(log[i]["sub_facility"], "L2");
    EXPECT_EQ(log[i]["mnemonic"], want[i].mnemonic);
    EXPECT_EQ(log[i]["severity"], want[i].severity);
    EXPECT_EQ(log[i]["descr_severity"], want[i].severity);
    EXPECT_EQ(log[i]["id"], want[i].id);
    EXPECT_EQ(log[i]["text"], want[i].text);
  }
}

TEST(DravelVrf, CharacterSet) {
  struct Case {
    std::string vrf;
    bool ok;
  };
  // Letters, digits, "_" and "-" pass, at a length of 1 to 59; the rows with 59 and 60 characters
  // pin the upper limit. The dot is refused as well, though it is common in names.
  const Case cases[] = {
      {"default", true},          {"a", true},          {"Mgmt_VRF-2", true},     {std::string(59, 'v'), true},
      {std::string(60, 'v'), false}, {"", false},       {"a b", false},           {"a'b", false},
      {"a\"b", false},            {"a%(here)s", false}, {"../x", false},          {"a/b", false},
      {"a;reboot", false},        {"a$(id)", false},    {"a\nb", false},          {"a.b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dravel_vrf_valid(c.vrf), c.ok) << c.vrf;
}

TEST(DravelVrf, InForce) {
  DravelCtx ctx;
  EXPECT_EQ(dravel_get_vrf(ctx), "default");
  ctx.vrf = "blue";
  EXPECT_EQ(dravel_get_vrf(ctx), "default") << "a VRF without its flag is not in force";
  ctx.vrf_configured = 1;
  EXPECT_EQ(dravel_get_vrf(ctx), "blue");
  // The flag is still set here, so this is the case of a configured but empty name.
  ctx.vrf.clear();
  EXPECT_EQ(dravel_get_vrf(ctx), "default");
}

TEST_F(DravelUtls, RunOptions) {
  const std::string base = "--network host --cap-add=SYS_ADMIN --cap-add=NET_ADMIN --log-opt max-size=100m"
                           " -v /data/disk1/dravel/supervisord.conf:/etc/supervisord.conf"
                           " -v /data/disk1/dravel/VeltrinInit.json:/etc/halvo/veltrin/VeltrinInit.json";
  DravelCtx ctx;
  EXPECT_EQ(dravel_run_options(ctx), base + " -v /var/run/netns/vrf-default:/var/run/netns/vrf-default");
  ctx.vrf_configured = 1;
  ctx.vrf = "red";
  ctx.pem_configured = 1;
  EXPECT_EQ(dravel_run_options(ctx), base + " -v /data/disk1/dravel/ca.pem:/etc/halvo/ca.pem"
                                            " -v /var/run/netns/vrf-red:/var/run/netns/vrf-red");
  // The longest valid name with the CA file mounted is the longest text possible here. The name
  // appears twice in its mount, which takes 43 + 2 * 59 = 161 characters; with the 261 before it
  // that makes 422, below the limit of 511.
  ctx.vrf = std::string(59, 'z');
  const auto longest = dravel_run_options(ctx);
  ASSERT_TRUE(longest);
  EXPECT_LE(longest->size(), kRunOptionsMax);
  // The flag is still set from above, so a bad name yields no options at all instead of falling
  // back to "default". A colon would add a field to the -v argument.
  for (const char* bad : {"a b", "x:/etc", "v%(ENV_HOME)s"}) {
    ctx.vrf = bad;
    EXPECT_FALSE(dravel_run_options(ctx)) << bad;
  }
}

TEST_F(DravelUtls, SupervisorFileLinesAndTraces) {
  TempDir root;
  // The test makes the directory itself, because the file is written below ctx.root and not on the
  // real disk.
  std::filesystem::create_directories(root.path() + kDiskDir);
  DravelCtx ctx;
  ctx.root = root.path();
  ctx.vrf_configured = 1;
  ctx.vrf = "blue";
  // Old content of 4000 "#" characters is longer than the new text, so a write that did not
  // truncate the file would leave a tail behind.
  spit(ctx.path(kSupervisorFile), fmt::format("{:#>4000}\nold content\n", ""));
  ASSERT_EQ(dravel_init_conf_file(ctx), 0);
  // The third command needs a shell for its sleep; exec then replaces that shell, so no bash stays
  // between supervisord and the program. The first program alone has no startretries line, which
  // gives 2 + 7 + 8 + 8 = 25 lines.
  const std::string expected =
      "[supervisord]\n"
      "nodaemon=true\n"
      "[program:halvo-veltrin]\n"
      "directory=/opt/halvo/veltrin\n"
      "command=ip netns exec vrf-blue /opt/halvo/veltrin/bin/halvo-veltrin -c /etc/halvo/veltrin/VeltrinInit.json\n"
      "stdout_logfile=/dev/fd/1\n"
      "stdout_logfile_maxbytes=0\n"
      "redirect_stderr=true\n"
      "autostart=true\n"
      "[program:halvo-zendrik]\n"
      "directory=/opt/halvo/veltrin\n"
      "command=ip netns exec vrf-blue /opt/halvo/veltrin/bin/halvo-zendrik -c /etc/halvo/veltrin/VeltrinInit.json\n"
      "stdout_logfile=/dev/fd/1\n"
      "stdout_logfile_maxbytes=0\n"
      "redirect_stderr=true\n"
      "autostart=true\n"
      "startretries=10\n"
      "[program:halvo-kesta]\n"
      "directory=/opt/halvo/veltrin\n"
      "command=bash -c \"sleep 5 && exec ip netns exec 'vrf-blue' /opt/halvo/veltrin/bin/halvo-kesta -c "
      "/etc/halvo/veltrin/VeltrinInit.json\"\n"
      "stdout_logfile=/dev/fd/1\n"
      "stdout_logfile_maxbytes=0\n"
      "redirect_stderr=true\n"
      "autostart=true\n"
      "startretries=10\n";
  EXPECT_EQ(slurp(ctx.path(kSupervisorFile)), expected);
  const auto errors = capture_->messages(true);
  // The file's lines are traced to the error buffer, one for each line and numbered from 0, so the
  // last is 24. The event buffer gets a single message.
  ASSERT_EQ(errors.size(), 25u);
  EXPECT_EQ(errors[0], "Supervisor Command[0]: [supervisord]");
  EXPECT_EQ(errors[4], "Supervisor Command[4]: command=ip netns exec vrf-blue /opt/halvo/veltrin/bin/halvo-veltrin -c "
                       "/etc/halvo/veltrin/VeltrinInit.json");
  EXPECT_EQ(errors[24], "Supervisor Command[24]: startretries=10");
  EXPECT_EQ(capture_->messages(false), std::vector<std::string>{"dravel: Init Conf file"});
}

TEST_F(DravelUtls, SupervisorFileWithoutVrfUsesDefaultAndRefusesABadName) {
  TempDir root;
  std::filesystem::create_directories(root.path() + kDiskDir);
  DravelCtx ctx;
  ctx.root = root.path();
  ASSERT_EQ(dravel_init_conf_file(ctx), 0);
  const auto text = slurp(ctx.path(kSupervisorFile));
  EXPECT_NE(text.find("exec vrf-default /opt/halvo/veltrin/bin/halvo-veltrin"), std::string::npos);
  EXPECT_NE(text.find("exec vrf-default /opt/halvo/veltrin/bin/halvo-zendrik"), std::string::npos);
  EXPECT_NE(text.find("exec 'vrf-default' /opt/halvo/veltrin/bin/halvo-kesta"), std::string::npos);

  ctx.vrf_configured = 1;
  // Put into the third command, this name would close the single quotes and add a command of its
  // own. It has to be refused before the file is opened for writing, or the good text would
  // already be lost.
  ctx.vrf = "x' && reboot '";
  EXPECT_EQ(dravel_init_conf_file(ctx), 1);
  EXPECT_EQ(slurp(ctx.path(kSupervisorFile)), text) << "a refused name leaves the last good file";
}

TEST_F(DravelUtls, CommandsRunByArgumentVector) {
  TempDir dir;
  DravelCtx ctx;
  EXPECT_EQ(dravel_run_cmd(nullptr, {"true"}), -1);
  EXPECT_EQ(dravel_run_cmd(&ctx, {"true"}), 0);
  EXPECT_EQ(dravel_run_cmd(&ctx, {"sh", "-c", "exit 3"}), 3);
  // Just a nonzero result is asked for, as the exact value for a program that cannot be started is
  // left open.
  EXPECT_NE(dravel_run_cmd(&ctx, {dir.file("no-such-program")}), 0);
  // Through a shell this would touch "a" and then run "b"; by argv it is one
  // odd file name.
  const std::string odd = dir.file("a;b");
  EXPECT_EQ(dravel_run_cmd(&ctx, {"touch", odd}), 0);
  EXPECT_TRUE(std::filesystem::exists(odd));
  EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
  // test receives the literal text, which differs from "a", and exits with 0. Had a shell expanded
  // it, both sides would be "a" and the status would be 1.
  EXPECT_EQ(dravel_run_cmd(&ctx, {"test", "$(printf a)", "!=", "a"}), 0) << "no expansion";
  const auto ev = capture_->messages(false);
  const auto er = capture_->messages(true);
  // std::find compares whole messages: a success goes to the event buffer, a nonzero status to the
  // error buffer with its code, and the arguments are joined by blanks.
  EXPECT_NE(std::find(ev.begin(), ev.end(), "CMD true - success"), ev.end());
  EXPECT_NE(std::find(er.begin(), er.end(), "CMD sh -c exit 3 returned Error code 3"), er.end());
}

}  // namespace
}  // namespace dravel
