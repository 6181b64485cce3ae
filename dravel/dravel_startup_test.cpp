// Start-up, the fatal path and the callbacks of the main loop, run in-process
// against the router simulator.

#include "dravel/dravel_startup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "dravel/dravel_host.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/dravel/dravel_rig.h"

namespace dravel {
namespace {

using namespace std::chrono_literals;
using dravel::testing::DravelRun;
using platform::ApphostRequestType;

// Traces come from the running program's threads, so the text gets up to two seconds to appear. A
// missing buffer counts as not found.
bool has_line(const std::shared_ptr<router_sim::TraceStore>& store, const std::string& text) {
  return store && store->wait_for(text, 2s);
}

// Gives each test its own simulated router, with the program running inside the test process. A
// test plants its faults or files first, then constructs a DravelRun, and follows it through the
// trace buffers and the simulators' records.
class DravelStartup : public ::testing::Test {
 protected:
  std::shared_ptr<router_sim::TraceStore> errors() { return sim_.trace_sim().buffer("dravel/error"); }
  std::shared_ptr<router_sim::TraceStore> events() { return sim_.trace_sim().buffer("dravel/event"); }

  // Declared before the simulator, which is constructed with a reference to it; members are
  // initialised in this order.
  common::ManualClock clock_;
  router_sim::RouterSim sim_{clock_};
};

TEST_F(DravelStartup, ReachesTheLoopAndRegistersEverything) {
  DravelRun run(sim_);
  // The zero wait only looks whether the program has already ended; -1 in the message means no
  // status was available.
  ASSERT_TRUE(run.wait_loop()) << "status " << run.wait_exit(0ms).value_or(-1);
  EXPECT_TRUE(std::filesystem::is_directory(sim_.path("/data/disk1/dravel")));
  EXPECT_TRUE(sim_.process_sim().ready());
  EXPECT_EQ(sim_.install_sim().mask(), 15u);
  EXPECT_TRUE(sim_.opdata_sim().registered());
  EXPECT_TRUE(sim_.cfgdb_sim().registered());
  EXPECT_EQ(sim_.cfgdb_sim().bind_path(), "/cfg/gl/dravel/");
  EXPECT_EQ(sim_.cfgdb_sim().registration_values(), (std::vector<int>{1, 7, 21}));
  const auto records = sim_.opdata_sim().records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3].name, "dravel_details");
  EXPECT_EQ(records[3].format, "$4=$1.a($3)$2.");
  EXPECT_EQ(sim_.pktio_sim().protocols(), std::vector<int>{61});
  // The bind runs on the interface manager's own thread once the connection opens.
  EXPECT_TRUE(common::eventually([&] { return sim_.ifmgr_sim().attributes() == std::vector<uint32_t>{49}; }));
  EXPECT_TRUE(has_line(events(), "IM Bind Done"));
  const auto core = sim_.event_manager(dravel::testing::kMainEvloop);
  ASSERT_TRUE(core);
  // The same flags that dravel_main passes when it creates the event manager.
  EXPECT_EQ(core->flags(), 0x70000004u);
  for (const char* t : {"Board type 27065", "dravel_register_ha - node name 0/RP0/CPU0", "Apphost Initializing",
                        "Succeessfully registered with install manager", "dravel invsvc client main call Successful rc 0",
                        "dravel timer init call Successful rc 0"})
    EXPECT_TRUE(has_line(events(), t)) << t;
  // Start-up state, read on the loop; the module's init completion then
  // connects and registers the client (state 3).
  ASSERT_TRUE(sim_.apphost_sim().wait_requests(ApphostRequestType::client_register, 1));
  // Runs on the main thread, so the context is not read while a handler is changing it.
  EXPECT_EQ(run.on_main([](DravelCtx& c) { return c.network_state; }), "Not Initialised");
  EXPECT_EQ(run.on_main([](DravelCtx& c) { return c.board_type; }), 27065u);
  run.stop();
  // Closing the main event manager makes run_loop return 0.
  EXPECT_EQ(run.wait_exit(), 0);
}

// One row names the platform call made to fail and a part of the error line that the failing step
// must trace.
struct FatalCase {
  const char* call;
  const char* text;
};

// The rows follow the order of the start-up steps. Two calls may share one text when they belong
// to the same step, as with creating and opening the interface manager connection.
TEST_F(DravelStartup, EachFatalStepEndsWithStatusOne) {
  const FatalCase cases[] = {
      {"procmgr_get_respawn_count", "Failed to get respawn count"},
      {"platform_get_hw_board_type_revision", "Failed to get board type"},
      {"pktio_init", "PKTIO Init failed, rc : 2"},
      {"platform_get_my_nodeid", "Failed to get node id"},
      {"platform_get_node_name_from_nodeid", "Failed to get node name"},
      {"procmgr_register_standby_state_change", "Failed to register with procmgr for HA"},
      {"procmgr_get_node_role", "Failed to get Node state"},
      {"procmgr_register_node_role_change_evloop", "Failed to register with procmgr for Node state"},
      {"event_conn_create", "Failed to connect to ifmon"},
      {"event_conn_open", "Failed to connect to ifmon"},
      {"apphost_init_async", "Failed to initialize Apphost module: "},
      {"install_notification_register_with_event_mgr", "Failed to register install notification: "},
      {"cfgdb_bind", "Failed to register to cfgdb: "},
      {"cfgdb_register_verify_apply", "Failed to register to cfgdb: "},
      {"procmgr_proc_ready", "Failed to declare process ready: "},
      {"opdata_cfgdb_bind", "Failed to initialize OPDATA: "},
      {"bag_register", "Failed to initialize OPDATA: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    common::ManualClock clock;
    // Each row gets a new simulator, so that neither a planted fault nor a trace line carries over
    // from the row before.
    router_sim::RouterSim sim(clock);
    sim.faults().fail(c.call);
    ::testing::internal::CaptureStderr();
    std::optional<int> status;
    {
      // The run is destroyed at the end of this block, before the captured stderr is read; the
      // status is declared outside so that it survives.
      DravelRun run(sim);
      status = run.wait_exit();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    // terminate prints this line, so finding it shows that the failure took the teardown path and
    // not a bare return.
    EXPECT_NE(err.find("PON Controller Terminated!"), std::string::npos) << err;
    EXPECT_TRUE(has_line(sim.trace_sim().buffer("dravel/error"), c.text));
    // The program has ended, so a zero wait is enough: the line can no longer arrive.
    EXPECT_FALSE(sim.trace_sim().buffer("dravel/event")->wait_for(dravel::testing::kLoopEntered, 0ms));
  }
}

TEST_F(DravelStartup, ARegularFileInPlaceOfTheDiskDirectoryIsFatal) {
  std::filesystem::create_directories(sim_.path("/data/disk1"));
  // With a file at that path create_directories cannot make the directory, so the second
  // is_directory test fails.
  common::logging::spit(sim_.path("/data/disk1/dravel"), "not a directory\n");
  ::testing::internal::CaptureStderr();
  DravelRun run(sim_);
  const auto status = run.wait_exit();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(has_line(errors(), "Failed to create dravel directory"));
  EXPECT_NE(err.find("PON Controller Terminated!"), std::string::npos);
}

TEST_F(DravelStartup, MissingDiskDirectoryIsMade) {
  // Without this precondition the test would also pass if start-up made nothing.
  ASSERT_FALSE(std::filesystem::exists(sim_.path("/data/disk1/dravel")));
  DravelRun run(sim_);
  ASSERT_TRUE(run.wait_loop());
  EXPECT_TRUE(std::filesystem::is_directory(sim_.path("/data/disk1/dravel")));
}

TEST_F(DravelStartup, BeforeTheTraceBuffersNothingElseHappens) {
  sim_.faults().fail("tracebuf_init2");
  ::testing::internal::CaptureStderr();
  DravelRun run(sim_);
  const auto status = run.wait_exit();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  // Compared whole, not searched: this early return must not print the termination line, since no
  // context exists.
  EXPECT_EQ(err, "dravel: Failed to init tracebuf\n");
  // The respawn count is the first process manager call in start-up, so zero calls show that it
  // stopped earlier.
  EXPECT_EQ(sim_.faults().count("procmgr_get_respawn_count"), 0);
}

TEST_F(DravelStartup, AnAlreadyInitialisedModuleIsAccepted) {
  // A code that dravel_main accepts next to 0; any other non-zero result of this call is fatal.
  sim_.faults().fail("apphost_init_async", platform::kApphostAlreadyInitialized, 1);
  DravelRun run(sim_);
  ASSERT_TRUE(run.wait_loop());
  EXPECT_TRUE(has_line(events(), "Already initialized with Apphost"));
}

TEST_F(DravelStartup, InventoryAndTimerFailuresAreOnlyTraced) {
  // Both faults are set in one run, so reaching the loop shows that start-up survives the two
  // failures together.
  sim_.faults().fail("light_event_manager_create");
  sim_.faults().fail("event_async_attach");
  DravelRun run(sim_);
  ASSERT_TRUE(run.wait_loop());
  EXPECT_TRUE(has_line(errors(), "dravel invsvc client main call Failed rc -4"));
  EXPECT_TRUE(has_line(errors(), "dravel timer init call Failed rc 22"));
}

TEST_F(DravelStartup, StandbyStates) {
  // Atomic because the hook counts on the main thread while the test reads the value on its own.
  std::atomic<int> copies{0};
  // Replaces the default hook, so the test counts calls without running the real standby copy.
  DravelRun run(sim_, [&](DravelCtx& c) { c.hooks.standby_copy = [&](DravelCtx&) { ++copies; }; });
  ASSERT_TRUE(run.wait_loop());
  struct Case {
    uint32_t event;
    uint32_t recorded;
    const char* text;
  };
  const Case cases[] = {
      {2, kStandbyReady, "Standby state change to READY"},
      {1, kStandbyDown, "Standby state change to state 1"},
      {2, kStandbyReady, "Standby state change to READY"},
      {3, kStandbyDown, "Standby state change to state 3"},
      {0, kStandbyDown, "Standby state change to state 0"},
  };
  int ready_events = 0;
  for (const auto& c : cases) {
    // READY occurs twice in the cases, so the wait starts from the lines present before the event;
    // otherwise the first READY line would satisfy the second.
    const auto from = events()->count();
    ASSERT_TRUE(sim_.process_sim().fire_standby_state(c.event));
    EXPECT_TRUE(events()->wait_for(c.text, 2s, from)) << c.text;
    // The handler traces before it stores the state. Reading on the main thread waits until the
    // handler has returned, so the copy count checked below is settled too.
    EXPECT_EQ(run.on_main([](DravelCtx& x) { return x.standby_state; }), c.recorded) << c.event;
    if (c.event == 2) ++ready_events;
    // Over the five cases the expected count runs 1, 1, 2, 2, 2.
    EXPECT_EQ(copies.load(), ready_events) << "the standby copy runs on READY only";
  }
}

TEST_F(DravelStartup, NodeRoles) {
  DravelRun run(sim_);
  ASSERT_TRUE(run.wait_loop());
  struct Case {
    std::optional<uint32_t> role;
    const char* text;
  };
  const Case cases[] = {{2, "dravel_node_role_change new node state STANDBY"},
                        {1, "dravel_node_role_change new node state ACTIVE"},
                        {std::nullopt, "dravel_node_role_change evc pointer is NULL"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(sim_.process_sim().fire_node_role(c.role));
    // A missing role is reported in the error buffer, the known roles in the event buffer.
    EXPECT_TRUE(sim_.trace_sim().buffer(c.role ? "dravel/event" : "dravel/error")->wait_for(c.text, 2s)) << c.text;
  }
  const auto from = events()->count();
  // Role 7 is neither active nor standby, so the handler must trace its first line and nothing
  // about a new state.
  ASSERT_TRUE(sim_.process_sim().fire_node_role(7));
  ASSERT_TRUE(events()->wait_for("dravel_node_role_change invoked", 2s, from));
  // Waits for the handler to finish; checking earlier could miss a line it was still about to
  // write.
  ASSERT_TRUE(run.idle());
  for (std::size_t i = from; i < events()->lines().size(); ++i)
    EXPECT_EQ(events()->lines()[i].find("new node state"), std::string::npos) << events()->lines()[i];
}

TEST_F(DravelStartup, InstallOfDravelUnregistersTheClientOnce) {
  std::atomic<int> deinits{0};
  DravelRun run(sim_, [&](DravelCtx& c) { c.hooks.network_deinit = [&](DravelCtx&) { ++deinits; }; });
  ASSERT_TRUE(run.wait_loop());
  struct Case {
    std::vector<router_sim::ImpactedFile> files;
    bool trigger;
  };
  // In the second case the first entry is passed over by name and the next one triggers, so the
  // third is not reached and the count rises by one, not two. The fourth case has a name that only
  // begins with the application's.
  const Case cases[] = {
      {{{"dravel", 2}}, true},
      {{{"other", 2}, {"dravel", 4}, {"dravel", 2}}, true},
      {{{"dravel", 1}, {"dravel", 3}}, false},
      {{{"dravel-tools", 2}, {"kesta", 4}}, false},
      {{}, false},
  };
  uint32_t op = 10;
  int expected = 0;
  for (const auto& c : cases) {
    ++op;
    sim_.install_sim().set_impacted(op, "bin", c.files);
    const auto from = events()->count();
    ASSERT_TRUE(sim_.install_sim().fire_install(op));
    ASSERT_TRUE(events()->wait_for("dravel_inst_notif_handler invoked", 2s, from));
    // The awaited line is the handler's first, so the loop must also go idle before the counts are
    // compared.
    ASSERT_TRUE(run.idle());
    // The counts are cumulative over one run: 1, 2, 2, 2, 2.
    if (c.trigger) ++expected;
    EXPECT_EQ(deinits.load(), expected) << op;
    const auto reqs = sim_.apphost_sim().requests();
    EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(),
                            [](const auto& r) { return r.type == ApphostRequestType::client_unregister; }),
              expected)
        << op;
  }
  // Covers the early return for the empty list and the early end of the search as well as the full
  // pass.
  EXPECT_EQ(sim_.install_sim().lists_alive(), 0) << "every list is freed";
}

}  // namespace
}  // namespace dravel
