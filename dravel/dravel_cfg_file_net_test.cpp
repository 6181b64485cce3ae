// The configuration item committed through the simulator's configuration
// database against dravel's whole process: verify, staging, apply, restart
// on a changed item, copy retries and the delete. The VRF namespaces are
// real (uniquely named); the test answers the application manager itself.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "dravel/dravel_cfg_file.h"
#include "dravel/dravel_host.h"
#include "dravel/dravel_timer_init.h"
#include "testing/netns.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/dravel/dravel_rig.h"

namespace dravel {
namespace {

using namespace std::chrono_literals;
using dravel::testing::DravelRun;
using router_sim::cfg_tuple;
using router_sim::type7_encode;
using T = platform::ApphostRequestType;
namespace fs = std::filesystem;

// Decodes to harddisk:/cfg/VeltrinInit.json, the file SetUp writes: "%2f" stands for "/" and "%2e"
// for ".". The context keeps the path as typed, escapes included, which the first test checks
// through json_path.
constexpr const char* kInitSource = "harddisk:%2fcfg%2fVeltrinInit%2ejson";
// Mixes plain slashes with one upper-case escape, so both spellings of a source path go through
// the copy.
constexpr const char* kCaSource = "harddisk:/cfg/ca%2Epem";
constexpr const char* kPassword = "Mongo-pw-7731";

// Uses lstat, so a symbolic link would show its own mode and not its target's. A missing path
// gives 0, which the staging test relies on to see that no CA file was staged.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The reason is appended as it stands. The final retry message begins with a blank of its own, so
// its expected text has two blanks after "since".
std::string install_failed(const std::string& reason) {
  return "PON App failed to Install. Installation failed since " + reason;
}

// Runs dravel's process against the simulator with a clock that moves only when a test advances
// it. Tests commit items through set() or commit(), play the application manager through
// respond(), and let retry timers fire through advance(). These helpers wait for the process to go
// idle, so a check that follows sees the finished result.
class DravelCfgFile : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    // The configuration item carries the bare VRF name while the namespace has the "vrf-" prefix:
    // a namespace "vrf-ab1" gives "ab1" here. Checks on paths and commands put the prefix back.
    vrf_ = fx_.add_namespace("vrf-").substr(4);
    router_sim::ApphostBehaviour b;
    // Has to be set before the process starts, because start-up already sends a client
    // registration request. With automatic answers on, tests could not hold dravel in a chosen
    // state.
    b.answer_requests = false;
    sim_.apphost_sim().set_behaviour(b);
    fs::create_directories(sim_.path("harddisk:/cfg"));
    common::logging::spit(sim_.path("harddisk:/cfg/VeltrinInit.json"), "{\"MongoDB\": {\"Password\": \"clear\"}}\n");
    common::logging::spit(sim_.path("harddisk:/cfg/ca.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n");
    run_ = std::make_unique<DravelRun>(sim_, [this](DravelCtx& c) {
      // The bridge's veth pair has fixed names; its set-up is tested in a namespace of its own.
      c.hooks.network_init = [](DravelCtx&) { return 0; };
      c.hooks.network_deinit = [](DravelCtx&) {};
      // Stands in for the standby copy and is also the moment to look at the staged files: the
      // staging directory is empty again by the time the commit returns, so their modes could not
      // be read afterwards.
      c.hooks.standby_copy = [this](DravelCtx& x) {
        ++standby_copies_;
        // What the apply found staged when it copied to the disk.
        if (!x.staging_dir.empty())
          staged_modes_ = {mode_of(x.staging_dir), mode_of(x.staging_dir + "/VeltrinInit.json"),
                           mode_of(x.staging_dir + "/ca.pem")};
      };
    });
    ASSERT_TRUE(run_->wait_loop());
  }

  // Commits one change and returns its outcome once the process is idle, so work queued by the
  // apply is done too. The 10 seconds are real time, not the manual clock. It throws on a timeout
  // because a fatal gtest assertion cannot be used in a function that returns a value.
  router_sim::CommitOutcome commit(int event, std::optional<platform::CfgTuple> value) {
    auto f = sim_.cfgdb_sim().commit({"ord_z", "cfg_file"}, event, std::move(value));
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("commit not handled");
    auto o = f.get();
    EXPECT_TRUE(run_->idle());
    return o;
  }
  router_sim::CommitOutcome set(platform::CfgTuple t) { return commit(platform::kCfgEventSet, std::move(t)); }
  // Field order is init file, VRF, CA file, password. The password travels type 7 encoded, as
  // verify refuses a plain one.
  platform::CfgTuple full_item(const std::string& vrf, const std::string& password = kPassword) {
    return cfg_tuple(kInitSource, vrf, kCaSource, type7_encode(password));
  }

  // Counts since the simulator started and is not reset between steps, so tests with several
  // rounds take the count first and compare against it plus one.
  std::size_t count(T type) {
    const auto r = sim_.apphost_sim().requests();
    return static_cast<std::size_t>(std::count_if(r.begin(), r.end(), [&](const auto& x) { return x.type == type; }));
  }
  // Searches from the newest request backwards. It returns an empty string when no image was
  // registered, so a check that some text is absent means something only beside a check that a
  // registration took place.
  std::string last_run_options() {
    const auto r = sim_.apphost_sim().requests();
    for (auto it = r.rbegin(); it != r.rend(); ++it)
      if (it->type == T::app_register) return it->run_options;
    return "";
  }
  // The state belongs to the main thread, so it is read there and not straight from the test
  // thread.
  uint32_t state() { return run_->on_main([](DravelCtx& c) { return c.app_state; }); }
  // A failed assertion in here ends this helper but not the calling test, which carries on with
  // its next statement.
  void respond(int type, int result = 0) {
    platform::ApphostResponse r;
    r.type = type;
    r.result = result;
    ASSERT_TRUE(sim_.apphost_sim().respond(r));
    ASSERT_TRUE(run_->idle());
  }
  // The first wait lets pending work arm its timers before the clock moves; a timer armed later
  // would count from the new time and miss this step. The second wait lets the handlers that
  // became due finish.
  void advance(common::Clock::duration d) {
    ASSERT_TRUE(run_->idle());
    clock_.advance(d);
    ASSERT_TRUE(run_->idle());
  }
  // Start-up sends the request from the process's own threads, so the helper waits for it before
  // answering.
  void to_client_registered() {
    ASSERT_TRUE(sim_.apphost_sim().wait_requests(T::client_register, 1));
    respond(platform::kApphostRespClientReg);
    ASSERT_EQ(state(), kClientRegistered);
  }
  // Image registered and activated after a request 2.
  void to_activated() {
    respond(platform::kApphostRespAppReg);
    respond(platform::kApphostRespActivate);
    ASSERT_EQ(state(), kActivated);
  }
  // The old container answered down and unregistered; the retry timer then
  // applies the pending item and registers the image again.
  void restart_through() {
    // Taken before the answers, since earlier installs count as well: on the first restart regs is
    // 1 and the total must become 2.
    const std::size_t regs = count(T::app_register);
    respond(platform::kApphostRespDeactivate);
    respond(platform::kApphostRespAppUnreg);
    advance(30s);
    ASSERT_EQ(count(T::app_register), regs + 1);
    to_activated();
  }

  // Lists the error buffer first and then the event buffer, so the order is not chronological. Use
  // it to look for a line, not to compare the order of events.
  std::vector<std::string> trace_lines() {
    std::vector<std::string> out;
    for (const auto* b : {"dravel/error", "dravel/event"})
      for (auto& l : sim_.trace_sim().buffer(b)->lines()) out.push_back(l);
    return out;
  }
  // Every command dravel runs is traced by its runner, run or failed.
  std::vector<std::string> commands_run() {
    std::vector<std::string> out;
    for (auto& l : trace_lines())
      if (l.find("CMD ") != std::string::npos) out.push_back(l);
    return out;
  }
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : sim_.trace_sim().log()) out.push_back(e.value("text", ""));
    return out;
  }
  // Compares the whole message, unlike traced(), which accepts the text anywhere in a line.
  bool logged(const std::string& text) {
    const auto l = log_texts();
    return std::find(l.begin(), l.end(), text) != l.end();
  }
  bool traced(const std::string& text) {
    for (auto& l : trace_lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string disk(const char* name) { return sim_.path(std::string(kDiskDir) + "/" + name); }

  testkit::NetnsFixture fx_;
  std::string vrf_;
  // Must stay above sim_, which is constructed with a reference to it. Members are destroyed in
  // reverse order, so run_ stops before the simulator and the clock go away.
  common::ManualClock clock_;
  router_sim::RouterSim sim_{clock_};
  std::unique_ptr<DravelRun> run_;
  // Atomic because the hook increments it on the main thread while the test thread reads it.
  std::atomic<int> standby_copies_{0};
  std::vector<mode_t> staged_modes_;  // main thread, read after the commit
};

// Follows a complete item through staging, the disk directory, the supervisor file, the standby
// copy and the image registration, and then searches the logs for the password.
TEST_F(DravelCfgFile, AFirstItemIsStagedPrivatelyAndApplied) {
  to_client_registered();
  const auto o = set(full_item(vrf_));
  ASSERT_TRUE(o.accepted);
  EXPECT_EQ(o.apply_result, 0);

  const auto staging = run_->on_main([](DravelCtx& c) { return c.staging_dir; });
  ASSERT_FALSE(staging.empty());
  EXPECT_EQ(fs::path(staging).parent_path(), fs::path(sim_.path("/tmp")));
  // The order is directory, init file, CA file, as filled in by the standby hook.
  EXPECT_EQ(staged_modes_, (std::vector<mode_t>{0700u, 0600u, 0600u}));
  EXPECT_EQ(mode_of(staging), 0700u);
  EXPECT_TRUE(fs::is_empty(staging)) << "the staged copies go once on the disk";
  EXPECT_FALSE(fs::exists(sim_.path("/tmp/VeltrinInit.json"))) << "nothing under a fixed name in /tmp";

  // The escapes reached the copy as "/" and ".".
  EXPECT_EQ(common::logging::slurp(disk("VeltrinInit.json")),
            common::logging::slurp(sim_.path("harddisk:/cfg/VeltrinInit.json")));
  EXPECT_EQ(common::logging::slurp(disk("ca.pem")), common::logging::slurp(sim_.path("harddisk:/cfg/ca.pem")));
  EXPECT_EQ(mode_of(disk("VeltrinInit.json")), 0600u);
  EXPECT_EQ(mode_of(disk("ca.pem")), 0600u);
  // The blank after the name makes the match cover the whole VRF, so a longer name with the same
  // beginning would not pass. The colon in the mount check below does the same.
  EXPECT_NE(common::logging::slurp(disk("supervisord.conf")).find("ip netns exec vrf-" + vrf_ + " "), std::string::npos);
  EXPECT_EQ(standby_copies_.load(), 1);

  ASSERT_EQ(count(T::app_register), 1u);
  EXPECT_NE(last_run_options().find(" -v /data/disk1/dravel/ca.pem:/etc/halvo/ca.pem"), std::string::npos);
  EXPECT_NE(last_run_options().find("/var/run/netns/vrf-" + vrf_ + ":"), std::string::npos);
  // The registration request is out, yet the state has not moved, so a further item is still
  // accepted. When the client's registration triggers the request instead, as in the next test,
  // the state becomes kRegistering, in which items are refused.
  EXPECT_EQ(state(), kClientRegistered);
  EXPECT_TRUE(traced("PON Controller Registration request send to App Mgr"));

  const auto kept = run_->on_main([](DravelCtx& c) {
    return std::make_tuple(c.db_password, c.keyring_push_pending, c.configured, c.pem_configured,
                           c.db_password_configured, c.json_path);
  });
  EXPECT_EQ(kept, std::make_tuple(std::string(kPassword), 1u, 1u, 1u, 1u, std::string(kInitSource)));

  EXPECT_TRUE(commands_run().empty());
  const std::string encoded = type7_encode(kPassword);
  // The router log too, once it holds an operator message.
  run_->on_main([](DravelCtx& c) { dravel_oper_success(c, "marker"); });
  std::vector<std::string> files = {sim_.trace_sim().log_file()};
  for (const auto* b : {"dravel/error", "dravel/event"}) files.push_back(sim_.trace_sim().buffer(b)->file());
  for (const auto& f : files) {
    const std::string text = common::logging::slurp(f);
    // A missing or empty file would pass the two searches below without proving anything.
    EXPECT_FALSE(text.empty()) << f;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << f;
    // The encoded form must stay out as well, because type 7 is reversible.
    EXPECT_EQ(text.find(encoded), std::string::npos) << f;
  }
  EXPECT_TRUE(traced("Receiving verify request for tuple=")) << "the tuple is traced, masked";
  for (const char* t : {"Successfully connected to cfgdb", "Successfully initialized verify/apply functions",
                        "Successfully registered verification functions", "ev=/cfg/gl/dravel/ord_z/cfg_file type=2"})
    EXPECT_TRUE(traced(t)) << t;
}

TEST_F(DravelCfgFile, AnItemBeforeTheClientRegistersWaitsForTheRegistration) {
  // State 3: applied, no image registration until the client is registered.
  ASSERT_TRUE(sim_.apphost_sim().wait_requests(T::client_register, 1));
  ASSERT_TRUE(set(cfg_tuple(kInitSource, vrf_)).accepted);
  // The files are already on the disk at this point; the client's answer below is what releases
  // the image registration.
  EXPECT_EQ(count(T::app_register), 0u);
  EXPECT_TRUE(fs::is_regular_file(disk("VeltrinInit.json")));
  respond(platform::kApphostRespClientReg);
  EXPECT_EQ(count(T::app_register), 1u);
  EXPECT_EQ(last_run_options().find("ca.pem"), std::string::npos);
  EXPECT_EQ(state(), kRegistering);
}

// Takes each refusal through a real commit and expects one operator message with its reason, no
// apply and nothing staged or copied.
TEST_F(DravelCfgFile, RefusalsSayWhyAndRunNothing) {
  to_client_registered();
  // The state is forced on the context before the commit. The optional before and after steps
  // break something around the commit and put it back.
  struct Case {
    const char* what;
    uint32_t state;
    int event;
    std::optional<platform::CfgTuple> value;
    std::string message;
    std::function<void()> before, after;
  };
  // One character over kDbPasswordMax (80). The next test covers the accepted side of that limit.
  const auto pw81 = type7_encode(std::string(81, 'p'));
  const std::string disk_dir = sim_.path(kDiskDir), moved = disk_dir + ".away";
  // A row spoils one thing and leaves the rest valid, so its message identifies the check that
  // refused. The first four rows, for instance, carry a good item and differ in the state.
  const std::vector<Case> cases = {
      {"activating", kActivating, platform::kCfgEventSet, full_item(vrf_),
       install_failed("PON Controller install is already in progress. Wait for completion"), {}, {}},
      {"deactivating", kDeactivating, platform::kCfgEventSet, full_item(vrf_),
       install_failed("PON Controller uninstall is in progress. Wait for completion"), {}, {}},
      {"registering", kRegistering, platform::kCfgEventSet, full_item(vrf_),
       install_failed("PON Controller install in progress. Wait for completion"), {}, {}},
      {"registered", kRegistered, platform::kCfgEventSet, full_item(vrf_),
       install_failed("PON Controller install in progress. Wait for completion"), {}, {}},
      {"no value", kClientRegistered, platform::kCfgEventSet, std::nullopt, install_failed("JSON input file is invalid"),
       {}, {}},
      {"five fields", kClientRegistered, platform::kCfgEventSet,
       platform::CfgTuple{{kInitSource, vrf_, std::nullopt, std::nullopt, "x"}},
       install_failed("Command Argument are invalid"), {}, {}},
      {"not type 7", kClientRegistered, platform::kCfgEventSet, cfg_tuple(kInitSource, vrf_, std::nullopt, "plain"),
       install_failed("Failed to validate the DB Password"), {}, {}},
      {"undecodable", kClientRegistered, platform::kCfgEventSet, full_item(vrf_),
       install_failed("Failed to decrypt the DB Password"),
       [&] { sim_.faults().fail("pw_decrypt", platform::kFailed, 1); }, {}},
      {"81 characters", kClientRegistered, platform::kCfgEventSet, cfg_tuple(kInitSource, vrf_, std::nullopt, pw81),
       install_failed("DB Password exceeds maximum length"), {}, {}},
      {"blank in VRF", kClientRegistered, platform::kCfgEventSet, cfg_tuple(kInitSource, "a b"),
       install_failed("VRF does not exists"), {}, {}},
      {"shell in VRF", kClientRegistered, platform::kCfgEventSet, cfg_tuple(kInitSource, "x;y"),
       install_failed("VRF does not exists"), {}, {}},
      {"no namespace", kClientRegistered, platform::kCfgEventSet, cfg_tuple(kInitSource, vrf_ + "-gone"),
       install_failed("VRF does not exists"), {}, {}},
      {"no disk directory", kClientRegistered, platform::kCfgEventSet, cfg_tuple(kInitSource, vrf_),
       install_failed("Destination folder is not present. Restart dravel process"),
       [&] { fs::rename(disk_dir, moved); }, [&] { fs::rename(moved, disk_dir); }},
      {"delete, not installed", kClientRegistered, platform::kCfgEventDelete, std::nullopt,
       "PON App failed to Uninstall. Uninstallation failed since PON App is not installed or installation in progress",
       {}, {}},
      {"delete while activating", kActivating, platform::kCfgEventDelete, std::nullopt,
       "PON App failed to Uninstall. Uninstallation failed since PON App is not installed or installation in progress",
       {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_->on_main([s = c.state](DravelCtx& x) { x.app_state = s; });
    if (c.before) c.before();
    const std::size_t logs = log_texts().size();
    const auto o = commit(c.event, c.value);
    // Runs ahead of the checks because a failing ASSERT_EQ leaves the test at once, and the moved
    // disk directory has to be back for the next row and for the checks after the loop.
    if (c.after) c.after();
    EXPECT_TRUE(o.delivered);
    EXPECT_FALSE(o.accepted);
    EXPECT_FALSE(o.applied);
    const auto l = log_texts();
    // Exactly one new message: a refusal that logs twice fails here, and so does a silent one. It
    // also guarantees that back() has an element to return.
    ASSERT_EQ(l.size(), logs + 1);
    EXPECT_EQ(l.back(), c.message);
    EXPECT_EQ(run_->on_main([](DravelCtx& x) { return x.verify_accepted; }), 0u);
  }
  EXPECT_TRUE(commands_run().empty());
  EXPECT_TRUE(run_->on_main([](DravelCtx& c) { return c.staging_dir; }).empty()) << "nothing staged";
  EXPECT_FALSE(fs::exists(disk("VeltrinInit.json")));
  EXPECT_TRUE(traced("VRF:x;y is not valid due to an invalid name")) << "refused by name, before any look-up";
  EXPECT_TRUE(traced("Encrypted db-password validation failed"));
  EXPECT_TRUE(traced("backend verification failed"));
  EXPECT_EQ(count(T::app_register), 0u);
}

// Exactly kDbPasswordMax characters, compared in full so that losing even the last one shows.
TEST_F(DravelCfgFile, APasswordOfEightyCharactersIsKeptWhole) {
  to_client_registered();
  const std::string pw(80, 'k');
  ASSERT_TRUE(set(cfg_tuple(kInitSource, vrf_, std::nullopt, type7_encode(pw))).accepted);
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.db_password; }), pw);
}

TEST_F(DravelCfgFile, AnItemWithoutVrfAsksForTheDefaultNamespace) {
  // Looks at the host's real namespace directory, not a simulator path. If vrf-default existed
  // there, the item would pass the VRF check and the refusal could not be tested.
  if (fs::exists("/var/run/netns/vrf-default")) GTEST_SKIP() << "this host has a vrf-default namespace";
  to_client_registered();
  EXPECT_FALSE(set(cfg_tuple(kInitSource)).accepted);
  EXPECT_TRUE(logged(install_failed("VRF does not exists")));
  EXPECT_TRUE(traced("VRF:default is not valid due to"));
}

// The steps build on one another: each is compared with the item the previous step left running.
// Six of the eight differ and must restart the container, and the two repeats must leave it alone.
TEST_F(DravelCfgFile, ReconfigurationRestartsOnlyOnAChange) {
  const std::string vrf2 = fx_.add_namespace("vrf-").substr(4);
  to_client_registered();
  ASSERT_TRUE(set(full_item(vrf_)).accepted);
  to_activated();

  struct Step {
    const char* what;
    // A function, so that the steps which rewrite a source file do so when their turn comes.
    // Building the items with the table would change both files before the first step and spoil
    // the "same item" case.
    std::function<platform::CfgTuple()> item;
    bool restarts;
  };
  const std::vector<Step> steps = {
      {"same item", [&] { return full_item(vrf_); }, false},
      {"VRF", [&] { return full_item(vrf2); }, true},
      {"init file",
       [&] {
         common::logging::spit(sim_.path("harddisk:/cfg/VeltrinInit.json"), "{\"MongoDB\": {\"Host\": \"b\"}}\n");
         return full_item(vrf2);
       },
       true},
      {"CA file",
       [&] {
         common::logging::spit(sim_.path("harddisk:/cfg/ca.pem"), "-----BEGIN CERTIFICATE-----\nBBBB\n");
         return full_item(vrf2);
       },
       true},
      {"password", [&] { return full_item(vrf2, "another-pw"); }, true},
      {"CA file dropped", [&] { return cfg_tuple(kInitSource, vrf2, std::nullopt, type7_encode("another-pw")); }, true},
      {"password dropped", [&] { return cfg_tuple(kInitSource, vrf2); }, true},
      {"same reduced item", [&] { return cfg_tuple(kInitSource, vrf2); }, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const std::size_t deact = count(T::app_deactivate);
    const auto o = set(s.item());
    ASSERT_TRUE(o.accepted);
    EXPECT_EQ(o.apply_result, 0);
    if (!s.restarts) {
      EXPECT_EQ(count(T::app_deactivate), deact);
      EXPECT_EQ(state(), kActivated);
      continue;
    }
    // Fatal on purpose: without a deactivation request, restart_through() would go on to answer
    // something that was never asked.
    ASSERT_EQ(count(T::app_deactivate), deact + 1);
    EXPECT_TRUE(logged("PON App restarting now, as configuration file or the vrf changed. It may take some time, "
                       "please wait"));
    // Brings the state back to kActivated, which the next step needs as its starting point.
    restart_through();
  }
  EXPECT_TRUE(traced("Same command entered again, Do No OP"));
  // The dropped CA file left the disk directory and the mounts.
  EXPECT_FALSE(fs::exists(disk("ca.pem")));
  EXPECT_EQ(last_run_options().find("ca.pem"), std::string::npos);
  EXPECT_NE(last_run_options().find("vrf-" + vrf2 + ":"), std::string::npos);
  EXPECT_EQ(common::logging::slurp(disk("VeltrinInit.json")), "{\"MongoDB\": {\"Host\": \"b\"}}\n");
  // Both flags are unsigned, so a sum of 0 means that neither is set.
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.db_password_configured + c.pem_configured; }), 0u);
  EXPECT_TRUE(commands_run().empty());
  for (const auto& l : trace_lines()) {
    EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
    EXPECT_EQ(l.find("another-pw"), std::string::npos) << l;
    EXPECT_EQ(l.find(type7_encode("another-pw")), std::string::npos) << l;
  }
}

// Three items in a row are accepted because the unanswered registration leaves the state at
// kClientRegistered. Before the second the staging directory is deleted, and before the third it
// is opened to 0777; both times a fresh directory under a new name is expected.
TEST_F(DravelCfgFile, AStagingDirectoryThatIsGoneOrOpenedUpIsMadeAgain) {
  to_client_registered();
  ASSERT_TRUE(set(cfg_tuple(kInitSource, vrf_)).accepted);
  const auto first = run_->on_main([](DravelCtx& c) { return c.staging_dir; });
  fs::remove_all(first);
  ASSERT_TRUE(set(cfg_tuple(kInitSource, vrf_)).accepted);
  const auto second = run_->on_main([](DravelCtx& c) { return c.staging_dir; });
  EXPECT_NE(second, first);
  EXPECT_EQ(mode_of(second), 0700u);
  // The last mode is 0 because this item names no CA file, so none was staged.
  EXPECT_EQ(staged_modes_, (std::vector<mode_t>{0700u, 0600u, 0u}));

  ::chmod(second.c_str(), 0777);
  ASSERT_TRUE(set(cfg_tuple(kInitSource, vrf_)).accepted);
  const auto third = run_->on_main([](DravelCtx& c) { return c.staging_dir; });
  EXPECT_NE(third, second);
  EXPECT_EQ(mode_of(third), 0700u);
  EXPECT_EQ(count(T::app_register), 3u);
  // The process has moved on to the third directory, so the test removes the one it opened up.
  fs::remove_all(second);
}

// The commit makes the first copy and sets the retry count to 1. Nine steps of 30 seconds bring
// nine more copies and a count of 10. The tenth step gives up without copying, so there are 10
// failed copies in all.
TEST_F(DravelCfgFile, AnUncopyableSourceIsRetriedTenTimes) {
  to_client_registered();
  const auto o = set(cfg_tuple("harddisk:%2fcfg%2fmissing.json", vrf_));
  EXPECT_TRUE(o.accepted) << "a failed copy does not refuse the item";
  EXPECT_EQ(o.apply_result, 0);
  EXPECT_TRUE(logged(install_failed(
      "dravel cfg-file cmd failed to copy .json file to system. Re-Trying copy again after few sec")));
  EXPECT_TRUE(traced("Start the Re-try timer (retry count 1)"));
  for (int i = 0; i < 9; ++i) advance(30s);
  EXPECT_TRUE(traced("Start the Re-try timer (retry count 10)"));
  EXPECT_FALSE(logged(install_failed(
      " all attempts to configure dravel cmd have Failed. Please Re-check the config and try after removing "
      "existing config using <no dravel>")));
  advance(30s);
  EXPECT_TRUE(logged(install_failed(
      " all attempts to configure dravel cmd have Failed. Please Re-check the config and try after removing "
      "existing config using <no dravel>")));
  // A failed copy logs this message once, so counting it gives the number of attempts.
  auto copy_failures = [&] {
    const auto l = log_texts();
    return std::count(l.begin(), l.end(), install_failed("source file name format incorrect"));
  };
  EXPECT_EQ(copy_failures(), 10);
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.json_copy_failed + c.timer->retry_count; }), 0u);
  // Long enough for two further retry periods, had the timer still been running.
  advance(60s);
  EXPECT_EQ(copy_failures(), 10) << "no copy after the last attempt";
  EXPECT_EQ(count(T::app_register), 0u);
}

// The copy fails at the commit and again after 30 seconds, then succeeds on the third attempt once
// the file exists. The CA source is there from the start and must still reach the disk with the
// late init file.
TEST_F(DravelCfgFile, ACopyThatLaterSucceedsAppliesTheItem) {
  to_client_registered();
  ASSERT_TRUE(set(cfg_tuple("harddisk:%2fcfg%2flate.json", vrf_, kCaSource)).accepted);
  advance(30s);
  EXPECT_EQ(count(T::app_register), 0u);
  common::logging::spit(sim_.path("harddisk:/cfg/late.json"), "{}\n");
  advance(30s);
  EXPECT_TRUE(logged("PON App started successfully. Retry passed"));
  ASSERT_EQ(count(T::app_register), 1u);
  EXPECT_EQ(common::logging::slurp(disk("VeltrinInit.json")), "{}\n");
  EXPECT_TRUE(fs::is_regular_file(disk("ca.pem")));
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.timer->retry_count; }), 0);
  advance(60s);
  EXPECT_EQ(count(T::app_register), 1u) << "the retry timer stopped";
}

// The change seen when the item was first verified survives a failed copy:
// the apply has already taken the new password, so a retry comparing again
// would find nothing new and keep the container on the old keyring.
TEST_F(DravelCfgFile, APasswordChangeWhoseCopyIsRetriedStillRestarts) {
  to_client_registered();
  ASSERT_TRUE(set(full_item(vrf_)).accepted);
  to_activated();
  // The CA file is taken away to make the copy fail and later put back with the same bytes, so the
  // password stays the one real difference from the running item.
  const std::string ca = common::logging::slurp(sim_.path("harddisk:/cfg/ca.pem"));
  fs::remove(sim_.path("harddisk:/cfg/ca.pem"));
  const std::size_t deact = count(T::app_deactivate);
  ASSERT_TRUE(set(full_item(vrf_, "changed-pw")).accepted);
  EXPECT_EQ(count(T::app_deactivate), deact) << "nothing restarts before the copy succeeds";
  common::logging::spit(sim_.path("harddisk:/cfg/ca.pem"), ca);
  advance(30s);
  EXPECT_EQ(count(T::app_deactivate), deact + 1);
  EXPECT_FALSE(traced("Same command entered again, Do No OP"));
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.db_password; }), "changed-pw");
}

TEST_F(DravelCfgFile, AMissingCaFileIsRetriedToo) {
  to_client_registered();
  ASSERT_TRUE(set(cfg_tuple(kInitSource, vrf_, "harddisk:%2fcfg%2flate%2epem")).accepted);
  EXPECT_TRUE(logged(install_failed(
      "dravel cfg-file cmd failed to copy .pem file to system. Re-Trying copy again after few sec")));
  // The init file could be copied, but the image is not registered until the CA file is there too.
  EXPECT_EQ(count(T::app_register), 0u);
  common::logging::spit(sim_.path("harddisk:/cfg/late.pem"), "late CA\n");
  advance(30s);
  EXPECT_TRUE(logged("PON App started successfully. Retry passed"));
  ASSERT_EQ(count(T::app_register), 1u);
  EXPECT_EQ(common::logging::slurp(disk("ca.pem")), "late CA\n");
  EXPECT_NE(last_run_options().find("ca.pem"), std::string::npos);
}

TEST_F(DravelCfgFile, ADeleteWhileARetryIsPendingEmptiesTheDirectoryAndDoesNotDeactivate) {
  to_client_registered();
  // A file and a subdirectory that no item put there, to show that the delete clears the whole
  // directory and not just the copied files. The directory itself has to remain, since verify
  // refuses an item without it.
  common::logging::spit(disk("stale.json"), "old\n");
  fs::create_directories(disk("sub"));
  ASSERT_TRUE(set(cfg_tuple("harddisk:%2fcfg%2fmissing.json", vrf_)).accepted);
  const auto o = commit(platform::kCfgEventDelete, std::nullopt);
  EXPECT_TRUE(o.accepted);
  EXPECT_EQ(o.apply_result, 0);
  EXPECT_TRUE(fs::is_directory(sim_.path(kDiskDir)));
  EXPECT_TRUE(fs::is_empty(sim_.path(kDiskDir)));
  EXPECT_EQ(count(T::app_deactivate), 0u);
  // The set failed in its copy and did not get as far as the standby, so the single call comes
  // from the delete.
  EXPECT_EQ(standby_copies_.load(), 1) << "the delete clears the standby";
  // Three retry periods. A timer that outlived the delete would have traced retry count 2 after
  // the first of them.
  advance(90s);
  EXPECT_FALSE(traced("Start the Re-try timer (retry count 2)"));
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.configured + c.json_copy_failed; }), 0u);
}

// With the image activated, a delete has a container to stop, so one deactivation request goes
// out. The state stays at kDeactivating because the test does not answer it, yet the disk
// directory is already empty and the configured flag cleared.
TEST_F(DravelCfgFile, ADeleteOfTheRunningItemDeactivates) {
  to_client_registered();
  ASSERT_TRUE(set(cfg_tuple(kInitSource, vrf_)).accepted);
  to_activated();
  const auto o = commit(platform::kCfgEventDelete, std::nullopt);
  EXPECT_TRUE(o.accepted);
  EXPECT_EQ(count(T::app_deactivate), 1u);
  EXPECT_EQ(state(), kDeactivating);
  EXPECT_TRUE(fs::is_empty(sim_.path(kDiskDir)));
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.configured; }), 0u);
}

}  // namespace
}  // namespace dravel
