// The container life cycle through the simulator's application manager, the
// test answering each request itself, on the test clock.

#include "dravel/dravel_apphost.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dravel/dravel_host.h"
#include "dravel/dravel_timer_init.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/dravel/dravel_rig.h"

namespace dravel {
namespace {

using namespace std::chrono_literals;
using dravel::testing::DravelRun;
using platform::ApphostRequestType;
using T = ApphostRequestType;

// The simulated manager records requests but never answers by itself, so each test steps the
// container through its life cycle with respond(). The loop runs apart from the test body, hence
// the waits for idle, the reads through on_main() and the atomic counters for the hooks.
class DravelApphost : public ::testing::Test {
 protected:
  void SetUp() override {
    router_sim::ApphostBehaviour b;
    // With automatic answers off, a request stays open until respond(). That lets a test look at
    // the state between a request and its answer.
    b.answer_requests = false;
    sim_.apphost_sim().set_behaviour(b);
  }

  // The default hooks only count their calls and report success. setup runs after they are placed,
  // so a test can replace them as well as fill in the context before the loop is awaited.
  void start(std::function<void(DravelCtx&)> setup = {}) {
    run_ = std::make_unique<DravelRun>(sim_, [this, setup](DravelCtx& c) {
      c.hooks.network_init = [this](DravelCtx&) {
        ++network_inits_;
        return 0;
      };
      c.hooks.network_deinit = [this](DravelCtx&) { ++network_deinits_; };
      c.hooks.cfg_verify = [this](DravelCtx&, const platform::CfgItem&) {
        ++verifies_;
        return true;
      };
      if (setup) setup(c);
    });
    ASSERT_TRUE(run_->wait_loop());
  }

  // Counts over the whole test, not since the last check. After a reconnect the earlier
  // client_register is still included, which is why tests expect 2 and then 3.
  std::size_t count(T type) {
    const auto r = sim_.apphost_sim().requests();
    return static_cast<std::size_t>(std::count_if(r.begin(), r.end(), [&](const auto& x) { return x.type == type; }));
  }
  // Searches from the newest request backwards, so a repeated registration gives the latest
  // options. It throws when there is none; wait for the request with wait_count() first.
  router_sim::RecordedRequest last(T type) {
    const auto r = sim_.apphost_sim().requests();
    for (auto it = r.rbegin(); it != r.rend(); ++it)
      if (it->type == type) return *it;
    throw std::runtime_error("no such request");
  }
  bool wait_count(T type, std::size_t n) { return sim_.apphost_sim().wait_requests(type, n, 5s); }
  // The context belongs to the main loop, so the value is read there and not from the test thread.
  uint32_t state() { return run_->on_main([](DravelCtx& c) { return c.app_state; }); }

  // Delivers one answer and returns once the loop has handled it, so the next line of a test can
  // check the state directly. It uses ASSERT in a void function: a failure ends this helper, not
  // the calling test.
  void respond(int type, int result = 0, int container_index = -1) {
    platform::ApphostResponse r;
    r.type = type;
    r.result = result;
    // The application index follows the container: 2 when it is running, otherwise 1. Callers that
    // leave container_index at -1 therefore send index 1.
    r.app_state_index = container_index == router_sim::kContainerRunning ? 2 : 1;
    r.container_state_index = container_index;
    ASSERT_TRUE(sim_.apphost_sim().respond(r));
    ASSERT_TRUE(run_->idle());
  }
  // Moves the test clock once the loop waits, and lets it handle what fell due.
  void advance(common::Clock::duration d) {
    // The first idle wait lets pending events start their timers at the old time. Without it a
    // timer could be armed after the jump and fall due later than the test expects.
    ASSERT_TRUE(run_->idle());
    clock_.advance(d);
    ASSERT_TRUE(run_->idle());
  }
  bool logged(const std::string& text) { return sim_.trace_sim().wait_for_log(text, 2s); }
  bool event(const std::string& text) { return sim_.trace_sim().buffer("dravel/event")->wait_for(text, 2s); }
  bool error(const std::string& text) { return sim_.trace_sim().buffer("dravel/error")->wait_for(text, 2s); }

  // Client registered, image registered, activation answered.
  void to_activated() {
    ASSERT_TRUE(wait_count(T::client_register, 1));
    respond(platform::kApphostRespClientReg);
    ASSERT_TRUE(wait_count(T::app_register, 1));
    respond(platform::kApphostRespAppReg);
    ASSERT_TRUE(wait_count(T::app_activate, 1));
    respond(platform::kApphostRespActivate);
    ASSERT_EQ(state(), kActivated);
  }

  // The order of these members matters: the simulator is built on the clock, and the run on the
  // simulator. Destruction goes the other way, so the run ends before the simulator and the clock
  // it uses.
  common::ManualClock clock_;
  router_sim::RouterSim sim_{clock_};
  std::unique_ptr<DravelRun> run_;
  std::atomic<int> network_inits_{0}, network_deinits_{0}, verifies_{0};
};

// Sets the flags of an installed configuration directly, without a commit. They make the client
// registration answer continue with the image registration.
void configure(DravelCtx& c, const std::string& vrf, bool pem) {
  c.configured = 1;
  c.vrf_configured = 1;
  c.vrf = vrf;
  c.pem_configured = pem;
}

// Follows one start from the client registration to the periodic polls, checking message ids and
// states at each step. The later half adds up test clock steps measured from the activation
// answer.
TEST_F(DravelApphost, ConfiguredRunThroughTheStatesToActivated) {
  start([](DravelCtx& c) { configure(c, "blue", true); });
  ASSERT_TRUE(wait_count(T::client_register, 1));
  EXPECT_EQ(state(), kClientRegistering);
  const auto reg = last(T::client_register);
  EXPECT_EQ(reg.kind, 2);
  EXPECT_EQ(reg.context.message_id, 100u);
  EXPECT_EQ(reg.app_name, "dravel");

  respond(platform::kApphostRespClientReg);
  ASSERT_TRUE(wait_count(T::app_register, 1));
  EXPECT_EQ(state(), kRegistering);
  const auto image = last(T::app_register);
  EXPECT_EQ(image.context.message_id, 101u);
  EXPECT_EQ(image.image_path, "/opt/router/halvo/ZQR/apphost/images/dravel-docker.tar.gz");
  EXPECT_EQ(image.image_extra, "");
  // The VRF name appears on both sides of the last mount, and the CA mount is there because
  // configure() was called with pem true. The whole string is compared, so order and spacing count
  // too.
  EXPECT_EQ(image.run_options,
            "--network host --cap-add=SYS_ADMIN --cap-add=NET_ADMIN --log-opt max-size=100m"
            " -v /data/disk1/dravel/supervisord.conf:/etc/supervisord.conf"
            " -v /data/disk1/dravel/VeltrinInit.json:/etc/halvo/veltrin/VeltrinInit.json"
            " -v /data/disk1/dravel/ca.pem:/etc/halvo/ca.pem"
            " -v /var/run/netns/vrf-blue:/var/run/netns/vrf-blue");

  respond(platform::kApphostRespAppReg);
  ASSERT_TRUE(wait_count(T::app_activate, 1));
  EXPECT_EQ(last(T::app_activate).context.message_id, 102u);
  EXPECT_EQ(state(), kActivating);
  // The network hook has run once by the time the activation request is out, before any activation
  // answer.
  EXPECT_EQ(network_inits_.load(), 1);

  // 0x4f7a1200 counts as success.
  respond(platform::kApphostRespActivate, platform::kApphostActivated);
  EXPECT_EQ(state(), kActivated);
  EXPECT_TRUE(logged("PON App started successfully"));
  EXPECT_TRUE(event("OPDATA timer started now"));
  EXPECT_EQ(count(T::app_info), 0u);

  // The state ask waits 5 s on the clock, and the loop serves other events
  // meanwhile.
  advance(4s);
  EXPECT_EQ(count(T::app_info), 0u);
  ASSERT_TRUE(sim_.process_sim().fire_standby_state(2));
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.standby_state; }), kStandbyReady);
  // Verify and apply need the main loop. If the 5 s delay were a sleep on the loop, this commit
  // could not finish, because the test clock stands at 4 s until the commit is done.
  auto commit = sim_.cfgdb_sim().commit({"ord_z", "cfg_file"}, platform::kCfgEventSet,
                                        router_sim::cfg_tuple("/harddisk:/VeltrinInit.json"));
  ASSERT_EQ(commit.wait_for(5s), std::future_status::ready) << "verify and apply run while the state ask waits";
  const auto outcome = commit.get();
  EXPECT_TRUE(outcome.accepted && outcome.applied);
  EXPECT_EQ(verifies_.load(), 1);
  // 4 s + 1 s reaches the 5 s of the one-shot state ask. It sends app_info alone, without
  // app_stats.
  advance(1s);
  ASSERT_TRUE(wait_count(T::app_info, 1));
  EXPECT_EQ(last(T::app_info).context.message_id, 106u);
  EXPECT_EQ(count(T::app_stats), 0u);

  // The periodic poll, 30 s after the activation.
  advance(24s);
  EXPECT_EQ(count(T::app_info), 1u);
  advance(1s);
  ASSERT_TRUE(wait_count(T::app_stats, 1));
  // At 30 s the poll sends both requests: the second app_info and the first app_stats. The next 30
  // s step adds one of each, which gives 3 and 2 and shows that the timer repeats.
  EXPECT_EQ(count(T::app_info), 2u);
  EXPECT_EQ(last(T::app_stats).context.message_id, 107u);
  advance(30s);
  EXPECT_EQ(count(T::app_info), 3u);
  EXPECT_EQ(count(T::app_stats), 2u);
}

// With nothing configured the client registration is the end of the way: the state stops at
// kClientRegistered and no image is registered.
TEST_F(DravelApphost, WithoutConfigurationTheClientStaysRegistered) {
  start();
  ASSERT_TRUE(wait_count(T::client_register, 1));
  respond(platform::kApphostRespClientReg);
  EXPECT_EQ(state(), kClientRegistered);
  EXPECT_EQ(count(T::app_register), 0u);
}

// A failed answer moves nothing and sends nothing. Each step is then answered again with success
// and goes on, so the failure has not spoilt the state for a later good answer.
TEST_F(DravelApphost, FailedAnswersLeaveTheState) {
  start([](DravelCtx& c) { configure(c, "red", false); });
  ASSERT_TRUE(wait_count(T::client_register, 1));
  respond(platform::kApphostRespClientReg, platform::kFailed);
  EXPECT_EQ(state(), kClientRegistering);
  EXPECT_TRUE(error("Failed to register Apphost client"));

  respond(platform::kApphostRespClientReg);
  ASSERT_TRUE(wait_count(T::app_register, 1));
  EXPECT_EQ(last(T::app_register).run_options.find("ca.pem"), std::string::npos) << "three mounts without a CA";
  respond(platform::kApphostRespAppReg, platform::kFailed);
  EXPECT_EQ(state(), kRegistering);
  EXPECT_EQ(count(T::app_activate), 0u);

  respond(platform::kApphostRespAppReg);
  ASSERT_TRUE(wait_count(T::app_activate, 1));
  respond(platform::kApphostRespActivate, platform::kFailed);
  EXPECT_EQ(state(), kActivating);
  EXPECT_TRUE(logged("PON App failed to activate PON App"));
  // 30 s covers both the 5 s state ask and the first periodic poll, so a zero count rules out
  // either timer.
  advance(30s);
  EXPECT_EQ(count(T::app_info), 0u) << "no poll without an activation";
}

TEST_F(DravelApphost, ASendFailureOfTheImageRegistrationLeavesStateFour) {
  start([](DravelCtx& c) { configure(c, "red", false); });
  ASSERT_TRUE(wait_count(T::client_register, 1));
  // The fault is set after the client registration has gone out and applies once, so it hits the
  // next send, the image registration. The state moves to kRegistering only when that send
  // succeeds.
  sim_.faults().fail("apphost_send_msg_async", platform::kFailed, 1);
  respond(platform::kApphostRespClientReg);
  EXPECT_EQ(state(), kClientRegistered);
  EXPECT_TRUE(error("Failed to register DRAVEL_APP"));
}

// Closes the connection twice, once when activated and once from another state, because the two
// cases treat the state differently.
TEST_F(DravelApphost, ConnectionLoss) {
  start([](DravelCtx& c) { configure(c, "blue", false); });
  to_activated();
  // Activated: the state stays, the reconnect registers client and image again.
  ASSERT_TRUE(sim_.apphost_sim().notify(platform::kApphostNotifConnectionClosed, 7));
  ASSERT_TRUE(run_->idle());
  EXPECT_TRUE(event("Apphost server disconnected"));
  EXPECT_TRUE(event("Disconnect reason 7"));
  ASSERT_TRUE(wait_count(T::client_register, 2));
  EXPECT_EQ(state(), kClientRegistering);
  respond(platform::kApphostRespClientReg);
  // An image registration is sent again although one was answered before the loss: the whole
  // sequence is repeated on the new connection.
  ASSERT_TRUE(wait_count(T::app_register, 2));

  // Any other state: back to 1 before the reconnect; the connect's
  // completion takes it through 2 to 3.
  respond(platform::kApphostRespAppUnreg);
  EXPECT_EQ(state(), kClientRegistered);
  // From here the test reports the connect completion itself with the notification below. That
  // keeps the loop in kInitialising long enough to be observed.
  sim_.apphost_sim().set_behaviour({true, false, false});
  ASSERT_TRUE(sim_.apphost_sim().notify(platform::kApphostNotifConnectionClosed, 1));
  ASSERT_TRUE(run_->idle());
  EXPECT_EQ(state(), kInitialising);
  ASSERT_TRUE(sim_.apphost_sim().notify(platform::kApphostNotifConnectDone, 0));
  ASSERT_TRUE(run_->idle());
  EXPECT_EQ(state(), kClientRegistering);
  // Three in all: the start, the reconnect from the activated state and this one.
  EXPECT_EQ(count(T::client_register), 3u);
}

TEST_F(DravelApphost, ConnectAttemptsAreOneSecondApartAndDoNotHoldTheLoop) {
  // Attempts 1 to 3 fail and the fourth succeeds. The first is made at the start, so three steps
  // of 1 s are needed to reach the fourth.
  sim_.faults().fail("apphost_connect_async", platform::kNotConnected, 3);
  start();
  ASSERT_TRUE(error("Failed to connect to Apphost"));
  EXPECT_EQ(sim_.faults().count("apphost_connect_async"), 1);
  // Between attempts other events are handled.
  ASSERT_TRUE(sim_.process_sim().fire_standby_state(2));
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.standby_state; }), kStandbyReady);
  advance(1s);
  EXPECT_EQ(sim_.faults().count("apphost_connect_async"), 2);
  advance(1s);
  advance(1s);
  EXPECT_EQ(sim_.faults().count("apphost_connect_async"), 4);
  EXPECT_TRUE(event("Connecting to Apphost..."));
  ASSERT_TRUE(wait_count(T::client_register, 1));
  advance(5s);
  EXPECT_EQ(sim_.faults().count("apphost_connect_async"), 4) << "no attempt after success";
}

TEST_F(DravelApphost, SixtyFailedConnectAttemptsEndTheProcessWithTwo) {
  // No limit is given here, in contrast to the test above, so the fault holds for all the
  // attempts.
  sim_.faults().fail("apphost_connect_async", platform::kNotConnected);
  start();
  ASSERT_TRUE(run_->idle());
  // Pass i finds i attempts made and then triggers attempt i + 1. The last pass, i = 59, triggers
  // number 60, whose failure ends the process.
  for (int i = 1; i < kConnectAttempts; ++i) {
    ASSERT_TRUE(run_->idle());
    ASSERT_EQ(sim_.faults().count("apphost_connect_async"), i);
    clock_.advance(1s);  // the last one ends the loop: no idle wait after it
  }
  EXPECT_EQ(run_->wait_exit(), 2);
  EXPECT_EQ(sim_.faults().count("apphost_connect_async"), kConnectAttempts);
  EXPECT_TRUE(error("Connection to Apphost AIPC server failed"));
}

// Deactivation takes two answers: the first brings kDeactivated, the network hook and the
// unregister request, and only the second returns to kClientRegistered, from which an image can be
// registered again.
TEST_F(DravelApphost, DeactivationAndUnregistration) {
  start([](DravelCtx& c) { configure(c, "blue", false); });
  to_activated();
  run_->on_main([](DravelCtx& c) { dravel_deactivate_app(c); });
  ASSERT_TRUE(wait_count(T::app_deactivate, 1));
  EXPECT_EQ(last(T::app_deactivate).context.message_id, 103u);
  EXPECT_EQ(state(), kDeactivating);
  EXPECT_TRUE(event("OPDATA timer is stopped"));

  respond(platform::kApphostRespDeactivate);
  ASSERT_TRUE(wait_count(T::app_unregister, 1));
  EXPECT_EQ(last(T::app_unregister).context.message_id, 105u);
  EXPECT_EQ(state(), kDeactivated);
  EXPECT_EQ(network_deinits_.load(), 1);
  EXPECT_TRUE(logged("PON App stopped successfully"));
  respond(platform::kApphostRespAppUnreg);
  EXPECT_EQ(state(), kClientRegistered);

  // The periodic timer went with the deactivation; only the one-shot state
  // ask of the activation is left.
  advance(60s);
  // The activation's 5 s ask falls within these 60 s and gives the single app_info. A surviving
  // periodic timer would have shown up in both counts.
  EXPECT_EQ(count(T::app_info), 1u);
  EXPECT_EQ(count(T::app_stats), 0u);
}

// A failed deactivation is logged but treated as the end of the container. Stopping there would
// leave the image registered and block a later installation.
TEST_F(DravelApphost, AFailedDeactivationStillUnregisters) {
  start([](DravelCtx& c) { configure(c, "blue", false); });
  to_activated();
  run_->on_main([](DravelCtx& c) { dravel_deactivate_app(c); });
  respond(platform::kApphostRespDeactivate, platform::kFailed);
  ASSERT_TRUE(wait_count(T::app_unregister, 1));
  EXPECT_TRUE(logged("PON App failed to deactivate PON App"));
  EXPECT_EQ(state(), kDeactivated);
}

TEST_F(DravelApphost, PeriodicPollOnlyWhileActivated) {
  std::atomic<int> deletions{0};
  start([&](DravelCtx& c) {
    configure(c, "blue", false);
    c.hooks.deferred_port_deletions = [&](DravelCtx&) { ++deletions; };
  });
  to_activated();
  advance(30s);
  // One app_info comes from the 5 s ask and one from the 30 s poll, while app_stats comes from the
  // poll alone.
  EXPECT_EQ(count(T::app_info), 2u);
  EXPECT_EQ(count(T::app_stats), 1u);
  EXPECT_EQ(deletions.load(), 1);
  // A state other than 8 with the timer still running: no poll, the port
  // deletions still run.
  run_->on_main([](DravelCtx& c) { c.app_state = kActivating; });
  advance(30s);
  EXPECT_EQ(count(T::app_info), 2u);
  EXPECT_EQ(count(T::app_stats), 1u);
  EXPECT_EQ(deletions.load(), 2);
}

TEST_F(DravelApphost, StateAndStatisticsAnswers) {
  start([](DravelCtx& c) { configure(c, "blue", false); });
  to_activated();
  platform::ApphostResponse r;
  r.type = platform::kApphostRespInfo;
  r.app_state_index = 2;
  // Index 9 is shown as "NA", while application index 2 gives "ACTIVATED".
  r.container_state_index = 9;
  ASSERT_TRUE(sim_.apphost_sim().respond(r));
  ASSERT_TRUE(run_->idle());
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.apphost_app_state + "/" + c.container_state; }), "ACTIVATED/NA");
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.info_valid; }), 1u);
  respond(platform::kApphostRespInfo, platform::kFailed);
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.info_valid; }), 0u);

  // Starts from an empty response, so that the type, indexes and result of the state answer do not
  // carry over.
  r = {};
  r.type = platform::kApphostRespStats;
  r.stats = {"1.5%", std::string(40, 'm'), "1kB / 2kB", "0B / 0B", "0.3%", "12"};
  ASSERT_TRUE(sim_.apphost_sim().respond(r));
  ASSERT_TRUE(run_->idle());
  const auto stats = run_->on_main([](DravelCtx& c) { return c.container_stats; });
  EXPECT_EQ(stats[0], "1.5%");
  // Each statistics text is limited to 31 characters: the 40 given here are cut, not refused.
  EXPECT_EQ(stats[1], std::string(31, 'm'));
  EXPECT_EQ(stats[5], "12");
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.stats_valid; }), 1u);
  respond(platform::kApphostRespStats, platform::kFailed);
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.stats_valid; }), 0u);
}

// Password pending and applied, the container answers with its state.
TEST_F(DravelApphost, OneExecInFlightUntilTheToolSucceeds) {
  const std::string password = "s3cret-Pa55";
  // Sets what an apply with a password leaves behind. keyring_push_pending is the flag that lets a
  // state answer start the tool.
  start([&](DravelCtx& c) {
    configure(c, "blue", false);
    c.db_password = password;
    c.pending_db_password = 1;
    c.db_password_configured = 1;
    c.keyring_push_pending = 1;
  });
  to_activated();
  // Not running yet: skipped.
  respond(platform::kApphostRespInfo, 0, router_sim::kContainerCreated);
  EXPECT_TRUE(event("dravel: PON Controller - skip keyring"));
  EXPECT_EQ(count(T::app_exec), 0u);

  respond(platform::kApphostRespInfo, 0, router_sim::kContainerRunning);
  ASSERT_TRUE(wait_count(T::app_exec, 1));
  const auto exec = last(T::app_exec);
  EXPECT_EQ(exec.context.message_id, 109u);
  // The arguments hold no password, only the switch that makes the tool read it from standard
  // input.
  EXPECT_EQ(exec.exec_argv, (std::vector<std::string>{"/opt/halvo/veltrin/bin/nimbrel", "-g", "--password-stdin"}));
  // One byte more than the password goes to standard input: 11 characters give 12 bytes.
  EXPECT_EQ(exec.exec_stdin_bytes, password.size() + 1);

  // Further state answers while the exec is unanswered send nothing.
  respond(platform::kApphostRespInfo, 0, router_sim::kContainerRunning);
  respond(platform::kApphostRespInfo, 0, router_sim::kContainerRunning);
  EXPECT_EQ(count(T::app_exec), 1u);

  // A failed run allows the next try at the next state answer.
  respond(platform::kApphostRespExec, platform::kFailed);
  // The failure answer itself sends nothing. It only ends the wait, and the following state answer
  // makes the second try.
  EXPECT_EQ(count(T::app_exec), 1u);
  respond(platform::kApphostRespInfo, 0, router_sim::kContainerRunning);
  EXPECT_EQ(count(T::app_exec), 2u);

  respond(platform::kApphostRespExec, 0);
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.keyring_push_pending; }), 0u);
  // Success has cleared the pending flag, so a running container no longer triggers the tool.
  respond(platform::kApphostRespInfo, 0, router_sim::kContainerRunning);
  EXPECT_EQ(count(T::app_exec), 2u);

  // Both buffers are searched after a skip, a failure and a success, so a message on any of these
  // paths that printed the password would be caught.
  for (const auto* buf : {"dravel/error", "dravel/event"})
    for (const auto& line : sim_.trace_sim().buffer(buf)->lines())
      EXPECT_EQ(line.find(password), std::string::npos) << line;
}

TEST_F(DravelApphost, AnExecLostWithTheConnectionDoesNotBlockTheNextTry) {
  start([](DravelCtx& c) {
    configure(c, "blue", false);
    c.db_password = "pw";
    c.pending_db_password = 1;
    c.keyring_push_pending = 1;
  });
  to_activated();
  respond(platform::kApphostRespInfo, 0, router_sim::kContainerRunning);
  ASSERT_TRUE(wait_count(T::app_exec, 1));
  // The connection closes before the answer; the reconnect registers again.
  ASSERT_TRUE(sim_.apphost_sim().notify(platform::kApphostNotifConnectionClosed, 0));
  ASSERT_TRUE(wait_count(T::client_register, 2));
  // The client registration is still unanswered at this point, and the state answer starts the
  // tool all the same.
  respond(platform::kApphostRespInfo, 0, router_sim::kContainerRunning);
  EXPECT_EQ(count(T::app_exec), 2u);
}

TEST_F(DravelApphost, RestartAfterAChangedVrf) {
  start([](DravelCtx& c) { configure(c, "blue", false); });
  to_activated();
  // Sets by hand what verify and apply leave for a running container whose VRF went from blue to
  // green. The check runs on the main loop, where the apply would call it.
  run_->on_main([](DravelCtx& c) {
    c.reconfig = 1;
    c.changed = 1;
    c.vrf = "green";
    c.pending_vrf_configured = 1;
    // True tells the apply to stop: the restart now belongs to the retry timer.
    EXPECT_TRUE(dravel_reconfig_check(c));
  });
  ASSERT_TRUE(wait_count(T::app_deactivate, 1));
  EXPECT_EQ(state(), kDeactivating);
  EXPECT_TRUE(logged("PON App restarting now, as configuration file or the vrf changed. It may take some time, please wait"));
  EXPECT_TRUE(event("Start the Re-try timer (retry count 1)"));

  respond(platform::kApphostRespDeactivate);
  ASSERT_TRUE(wait_count(T::app_unregister, 1));
  EXPECT_EQ(state(), kDeactivated);
  // The unregister request is still unanswered, so the first expiry cannot register the new image.
  // It only starts the timer again, with count 2.
  advance(30s);
  EXPECT_TRUE(event("Start the Re-try timer (retry count 2)"));
  EXPECT_EQ(count(T::app_register), 1u);

  respond(platform::kApphostRespAppUnreg);
  EXPECT_EQ(state(), kClientRegistered);
  // The state is now kClientRegistered, so the second expiry registers the image, with the green
  // namespace in its options.
  advance(30s);
  ASSERT_TRUE(wait_count(T::app_register, 2));
  EXPECT_NE(last(T::app_register).run_options.find("/var/run/netns/vrf-green:"), std::string::npos);
  EXPECT_TRUE(event("Re-Config of dravel cfg-file cmd Successful (retry count 2)"));
  // A successful restart sets the count back to 0, so the next one has the full number of tries.
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.timer->retry_count; }), 0);
  advance(60s);
  EXPECT_EQ(count(T::app_register), 2u) << "the retry timer stopped";
}

// The unregister request is never answered, so the state never returns to kClientRegistered and
// each expiry finds the old container still registered.
TEST_F(DravelApphost, ARestartWhoseOldContainerStaysRegisteredGivesUpAfterTenAttempts) {
  start([](DravelCtx& c) { configure(c, "blue", false); });
  to_activated();
  run_->on_main([](DravelCtx& c) {
    c.reconfig = 1;
    c.changed = 1;
    c.vrf = "green";
    dravel_reconfig_check(c);
  });
  respond(platform::kApphostRespDeactivate);
  ASSERT_TRUE(wait_count(T::app_unregister, 1));
  // The check started the timer with count 1. Nine expiries, 270 s in all, bring it to 10 without
  // a final message.
  for (int i = 0; i < 9; ++i) advance(30s);
  EXPECT_TRUE(event("Start the Re-try timer (retry count 10)"));
  EXPECT_FALSE(sim_.trace_sim().wait_for_log("all attempts to configure dravel cmd have Failed", 0ms));
  // The tenth expiry gives up: it logs the failure, clears changed and does not start the timer
  // again.
  advance(30s);
  EXPECT_TRUE(logged("PON App failed to Install. Installation failed since  all attempts to configure dravel cmd have "
                     "Failed. Please Re-check the config and try after removing existing config using <no dravel>"));
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.changed; }), 0u);
  advance(60s);
  EXPECT_EQ(count(T::app_register), 1u);
}

// Without reconfig the check returns false and the apply goes on. With reconfig set and changed at
// 0 it returns true, so the apply stops and the running container is left alone.
TEST_F(DravelApphost, TheSameItemAgainChangesNothing) {
  start([](DravelCtx& c) { configure(c, "blue", false); });
  to_activated();
  EXPECT_FALSE(run_->on_main([](DravelCtx& c) { return dravel_reconfig_check(c); })) << "not a re-configuration";
  EXPECT_TRUE(run_->on_main([](DravelCtx& c) {
    c.reconfig = 1;
    return dravel_reconfig_check(c);
  }));
  EXPECT_TRUE(event("Same command entered again, Do No OP"));
  EXPECT_EQ(count(T::app_deactivate), 0u);
  EXPECT_EQ(state(), kActivated);
}

}  // namespace
}  // namespace dravel
