/*
 * Drives cntl_config pass by pass and checks what a pass leaves in the state document, the
 * controller attributes, the stored collections and the logs. The fixture keeps configuration,
 * state, alarm history and last statistics time as members, so one apply() hands its results to
 * the next as consecutive main-loop passes do; a test edits cfg_ in between and looks at the
 * difference. Time comes from a manual clock, so intervals are crossed by advancing it. Unless a
 * test passes an API object or an upgrade manager, both are null and their steps are skipped.
 */
#include "veltrin/cntl/cntl_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "testing/support/common/logging_testing.h"
#include "veltrin/devices/controller_attrs.h"
#include "testing/support/veltrin/devices/state_cache_testing.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/orvik_api.h"
#include "wuro/wuro3/upgrade_manager.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kCntlConfig = "e8:b4:70:00:00:aa";

class CntlConfigTest : public testing::StateCacheTest {
 protected:
  void SetUp() override {
    StateCacheTest::SetUp();
    // A last statistics time of 0 means "no cycle yet", so the clock is moved off zero to give
    // real cycle times another value. The statistics test counts from this 1000.
    clock_.advance(1000s);
    attrs_ = std::make_unique<ControllerAttrs>(*db_, kCntlConfig, "eth1", "", "R5.1.0", dir_.path(), false, clock_);
    cfg_ = db_->db_get_config("CNTL", kCntlConfig);  // the default document
    ASSERT_TRUE(cfg_.contains("CNTL"));
    state_ = skeleton();
  }

  // Asks for the state of an address other than kCntlConfig, so the result is a starting state and
  // not what an earlier pass stored for the controller under test.
  json skeleton() { return *db_->db_get_state("CNTL", "00:00:00:00:00:01"); }
  // Runs one pass and keeps its last_stats_time for the next. state_ and history_ go in by
  // reference, so what a pass changes is still there in the following one. A shutdown is only
  // reported by cntl_config, hence the count here.
  CntlConfigResult apply(wuro::OrvikApi* api = nullptr, wuro::UpgradeManager* upg = nullptr) {
    CntlConfigResult r = cntl_config(api, cfg_, rules_, state_, last_stats_, upg, *attrs_, *db_, history_, hooks_);
    last_stats_ = r.last_stats_time;
    if (r.shutdown) ++shutdowns_;
    return r;
  }
  // The controller's event-log messages, oldest first.
  std::vector<std::string> syslog() {
    // The expectations run for each record, so a message filed under another device or severity
    // fails the calling test even when its text is right.
    std::vector<std::string> out;
    auto docs = db_->db().get_documents("SYSLOG-CNTL", json::object());
    if (docs)
      for (const json& d : *docs) {
        EXPECT_EQ(d["device ID"], kCntlConfig);
        EXPECT_EQ(d["severity"], "6-INFO");
        out.push_back(d["message"].get<std::string>());
      }
    return out;
  }

  std::unique_ptr<ControllerAttrs> attrs_;
  json cfg_;
  json state_;
  json rules_ = json::object();
  // The version makes this document recognisable when a test reads the stored history back.
  json history_ = {{"CNTL", {{"Version", "R5.1.0"}}}, {"Alarms", json::array()}};
  double last_stats_ = 0;
  CntlConfigHooks hooks_;
  int shutdowns_ = 0;
};

TEST_F(CntlConfigTest, ShutdownWritesTheAlarmsAndStateAndEndsTheLoop) {
  rules_ = {{"Default", json::array({{{"Field", "Shutdown"}}})}};
  std::vector<std::string> evaluated;
  // Adds an entry to both the state and the history. Finding the entries in the stored documents
  // shows that the evaluation comes before both writes.
  hooks_.alarm_eval = [&](std::string_view type, const json&, const json& subject, json& state, json& hist) {
    evaluated.emplace_back(type);
    // The evaluator must see the flag already set in the state, or a rule on "Shutdown" could not
    // fire in the pass that ends the process.
    EXPECT_EQ(subject["CNTL"]["Shutdown"], true);
    state["Alarm"]["6-INFO"].push_back("Controller Shutdown");
    hist["Alarms"].push_back({{"Alarm", "Controller Shutdown"}});
  };
  cfg_["CNTL"]["Shutdown"] = true;
  const CntlConfigResult r = apply();

  EXPECT_TRUE(r.shutdown);
  EXPECT_FALSE(r.gather_stats_cycle) << "nothing else of the pass runs";
  EXPECT_EQ(evaluated, std::vector<std::string>{"STATE"});
  EXPECT_TRUE(cap_.has(lg::Level::Notice, "CNTL e8:b4:70:00:00:aa  Config File Shutdown"));
  EXPECT_EQ(syslog(), std::vector<std::string>{"Controller Shutdown by Config File"});
  const json stored_state = stored("CNTL-STATE", kCntlConfig);
  EXPECT_EQ(stored_state["CNTL"]["Shutdown"], true);
  EXPECT_EQ(stored_state["Alarm"]["6-INFO"], json::array({"Controller Shutdown"}));
  EXPECT_EQ(stored("CNTL-ALARM-HIST-STATE", kCntlConfig)["Alarms"].size(), 1u);

  // Every restart does the same while the key stays true.
  state_ = skeleton();
  apply();
  EXPECT_EQ(shutdowns_, 2);
  EXPECT_EQ(syslog().size(), 2u);
}

TEST_F(CntlConfigTest, ShutdownKeepsAHistoryThatCouldNotBeRead) {
  // The history is stored first and then nulled in memory, which is how an unreadable history
  // reaches cntl_config. Had the pass written that null, the version read back would be gone.
  ASSERT_TRUE(db_->db_put_alarm_history("CNTL", kCntlConfig, history_));
  history_ = nullptr;
  cfg_["CNTL"]["Shutdown"] = true;
  apply();
  EXPECT_EQ(shutdowns_, 1);
  EXPECT_EQ(stored("CNTL-ALARM-HIST-STATE", kCntlConfig)["CNTL"]["Version"], "R5.1.0");
}

TEST_F(CntlConfigTest, NoShutdownClearsTheStateFlag) {
  // Starts from the state that an earlier shutdown leaves behind. Without the reset a running
  // controller would go on showing itself as shut down.
  state_["CNTL"]["Shutdown"] = true;
  EXPECT_FALSE(apply().shutdown);
  EXPECT_EQ(state_["CNTL"]["Shutdown"], false);
  EXPECT_TRUE(syslog().empty());
}

TEST_F(CntlConfigTest, PauseGivesOneStartAndOneEndRecord) {
  cfg_["CNTL"]["Pause"] = true;
  // The records mark the change and not the condition: three paused passes and two resumed ones
  // give one start and one end.
  for (int i = 0; i < 3; ++i) {
    // last_stats_ is still 0, which would otherwise make the first pass a cycle; the pause takes
    // precedence.
    EXPECT_FALSE(apply().gather_stats_cycle) << "no statistics cycle while paused";
    EXPECT_TRUE(attrs_->is_paused());
    EXPECT_EQ(state_["CNTL"]["Pause"], true);
  }
  cfg_["CNTL"]["Pause"] = false;
  for (int i = 0; i < 2; ++i) {
    apply();
    EXPECT_FALSE(attrs_->is_paused());
    EXPECT_EQ(state_["CNTL"]["Pause"], false);
  }
  EXPECT_EQ(syslog(), (std::vector<std::string>{"Controller Pause Started by Config File",
                                                "Controller Pause Ended by Config File"}));
  EXPECT_EQ(cap_.count_exact(lg::Level::Info, "CNTL e8:b4:70:00:00:aa  Pause Started by Config file"), 1u);
  EXPECT_EQ(cap_.count_exact(lg::Level::Info, "CNTL e8:b4:70:00:00:aa  Pause Ended by Config file"), 1u);
}

TEST_F(CntlConfigTest, CollectionSizesBelowTheMinimumAreRefusedEachPass) {
  struct Case {
    const char* key;
    // A pointer to the getter lets the same checks run against either collection size.
    int64_t (Collections::*get)() const;
  };
  for (const Case& c : {Case{"Max STATS Size", &Collections::db_get_max_stats_size},
                        Case{"Max SYSLOG Size", &Collections::db_get_max_syslog_size}}) {
    SCOPED_TRACE(c.key);
    cap_.clear();
    // Taken out so that a refused size can be seen to leave the key absent.
    state_["CNTL"].erase(c.key);
    const std::string error = std::string("CNTL e8:b4:70:00:00:aa  ") + c.key + " must be larger than 100000 bytes (99999)";
    cfg_["CNTL"][c.key] = 99999;
    apply();
    apply();
    EXPECT_EQ(cap_.count_exact(lg::Level::Error, error), 2u);
    EXPECT_EQ(((*db_).*c.get)(), 10000000);
    EXPECT_FALSE(state_["CNTL"].contains(c.key));

    // The bound itself is allowed: 99999 is refused, 100000 is accepted.
    cfg_["CNTL"][c.key] = 100000;
    apply();
    EXPECT_EQ(((*db_).*c.get)(), 100000);
    EXPECT_EQ(state_["CNTL"][c.key], 100000);

    cfg_["CNTL"][c.key] = 99999;
    apply();
    // Two refusals before the accepted pass and one now make three; the accepted pass logged none.
    EXPECT_EQ(cap_.count_exact(lg::Level::Error, error), 3u);
    EXPECT_EQ(((*db_).*c.get)(), 100000) << "the size in force stays";
    EXPECT_EQ(state_["CNTL"][c.key], 100000);
    // Back to an accepted size, so the next key's passes and the closing check run without a
    // refusal from this one.
    cfg_["CNTL"][c.key] = 10000000;
  }
  // The state matches the configuration but the size in force does not.
  apply();
  // Changes the size without touching the state. State and configuration both say 10000000, so a
  // pass that compared only those two would leave 500000 in force.
  db_->db_set_max_stats_size(500000);
  apply();
  EXPECT_EQ(db_->db_get_max_stats_size(), 10000000);
}

TEST_F(CntlConfigTest, StatisticsCycleTheFirstPassThenEverySample) {
  std::vector<int> cycle_times;
  // Steps of 3 seconds from 0 to 900 make 301 passes. A cycle falls exactly on 300, so an elapsed
  // time equal to the sample is enough.
  for (int t = 0; t <= 900; t += 3) {
    if (apply().gather_stats_cycle) cycle_times.push_back(t);
    clock_.advance(3s);
  }
  EXPECT_EQ(cycle_times, (std::vector<int>{0, 300, 600, 900}));
  EXPECT_EQ(cap_.count_exact(lg::Level::Debug, "CNTL e8:b4:70:00:00:aa  Statistic Gathering Cycle"), 4u);

  // The clock now stands at 1903 and the last cycle was at 1900. With a sample of 10, 3 seconds
  // are too few, and at 1913 the 13 elapsed are enough.
  cfg_["CNTL"]["Statistic Sample"] = 10;
  EXPECT_FALSE(apply().gather_stats_cycle);
  clock_.advance(10s);
  EXPECT_TRUE(apply().gather_stats_cycle);
  // The cycle time is the moment of the pass, 1913, and not the last cycle plus the interval,
  // 1910.
  EXPECT_DOUBLE_EQ(last_stats_, 1000 + 301 * 3 + 10);

  cfg_["CNTL"].erase("Statistic Sample");
  clock_.advance(299s);
  EXPECT_FALSE(apply().gather_stats_cycle) << "300 seconds when absent";
  clock_.advance(1s);
  EXPECT_TRUE(apply().gather_stats_cycle);
}

TEST_F(CntlConfigTest, FirstPassIsACycleEvenAtTheClocksEpoch) {
  // Clock and last cycle time are both 0, so the elapsed time is 0 too and only the special
  // meaning of 0 can make this pass a cycle. It needs its own attributes because attrs_ is bound
  // to clock_.
  common::ManualClock at_zero;
  ControllerAttrs attrs(*db_, kCntlConfig, "eth1", "", "R5.1.0", dir_.path(), false, at_zero);
  EXPECT_TRUE(cntl_config(nullptr, cfg_, rules_, state_, 0, nullptr, attrs, *db_, history_, hooks_)
                  .gather_stats_cycle);
}

TEST_F(CntlConfigTest, SettingsMirroredIntoTheStateAndTheAttributes) {
  cfg_["CNTL"]["Loop Delay"] = 7;
  cfg_["CNTL"]["Statistic Sample"] = 60;
  cfg_["CNTL"]["OLT Timeout"] = 120;
  cfg_["CNTL"]["Allow Unprov ONUs"] = false;
  cfg_["CNTL"]["WURO Trace"] = {"Olt", "Onu"};
  cfg_["ONU"]["MIB Upload Refresh Interval"] = 30;
  apply();
  const json& c = state_["CNTL"];
  EXPECT_EQ(c["Loop Delay"], 7);
  EXPECT_EQ(c["Statistic Sample"], 60);
  EXPECT_EQ(c["OLT Timeout"], 120);
  EXPECT_EQ(c["Allow Unprov ONUs"], false);
  EXPECT_EQ(c["WURO Trace"], json::array({"Olt", "Onu"}));
  EXPECT_EQ(state_["ONU"]["MIB Upload Refresh Interval"], 30);
  EXPECT_EQ(attrs_->get_stats_sample(), 60);
  EXPECT_EQ(attrs_->get_olt_timeout(), 120);
  EXPECT_FALSE(attrs_->get_allow_unprov_onus());
  EXPECT_EQ(attrs_->get_upload_interval(), 30);

  cfg_["CNTL"].erase("Loop Delay");
  apply();
  // An absent delay is mirrored as 0; the 7 of the earlier pass does not linger.
  EXPECT_EQ(state_["CNTL"]["Loop Delay"], 0);
  ASSERT_TRUE(state_["Networks"].is_object());
  // The network table is filled without an API object and leaves the loopback interface out.
  EXPECT_FALSE(state_["Networks"].contains("lo"));
}

TEST_F(CntlConfigTest, RangedLimitsReachTheStateOnlyWhenAccepted) {
  struct Case {
    const char* section;
    const char* key;
    json refused;
    json accepted;
    // Wraps the value in JSON so that numeric and text limits are compared in the same way.
    std::function<json(const ControllerAttrs&)> get;
  };
  // The numeric rows sit on the edges: "Max Services" refuses 0 and 9 and takes 1 and 8, "Max FW
  // Upgrades" refuses 17 and takes 16. The order of the rows matters, since the closing check
  // expects the 8 that the second one leaves.
  const Case cases[] = {
      {"CNTL", "Max Services", 9, 1, [](const ControllerAttrs& a) { return json(a.get_max_services()); }},
      {"CNTL", "Max Services", 0, 8, [](const ControllerAttrs& a) { return json(a.get_max_services()); }},
      {"ONU", "Max FW Upgrades", 17, 16, [](const ControllerAttrs& a) { return json(a.get_max_fw_upgrades()); }},
      {"ONU", "Service Config Policy", "Sloppy", "Strict",
       [](const ControllerAttrs& a) { return json(a.get_srv_cfg_policy()); }},
  };
  apply();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.refused.dump());
    // A copy, because the passes below write to state_. It is the value a refusal must leave in
    // both places.
    const json before = state_[c.section][c.key];
    ASSERT_FALSE(before.is_null());
    EXPECT_EQ(c.get(*attrs_), before);

    cfg_[c.section][c.key] = c.refused;
    cap_.clear();
    apply();
    EXPECT_TRUE(cap_.has(lg::Level::Warning, c.key));
    EXPECT_EQ(state_[c.section][c.key], before);
    EXPECT_EQ(c.get(*attrs_), before);

    cfg_[c.section][c.key] = c.accepted;
    apply();
    EXPECT_EQ(state_[c.section][c.key], c.accepted);
    EXPECT_EQ(c.get(*attrs_), c.accepted);
  }

  cfg_["CNTL"]["Alarm History Duration"] = 30;
  cfg_["ONU"]["Realtime Stats Sample"] = 5;
  cfg_["Protection"]["Toggle Wait Time"] = 120;
  apply();
  EXPECT_EQ(state_["CNTL"]["Alarm History Duration"], 30);
  EXPECT_EQ(state_["ONU"]["Realtime Stats Sample"], 5);
  EXPECT_EQ(state_["Protection"]["Toggle Wait Time"], 120);
  EXPECT_EQ(attrs_->get_alarm_history_duration(), 30);
  EXPECT_EQ(attrs_->get_rt_stats_sample(), 5);
  EXPECT_EQ(attrs_->get_toggle_wait_time(), 120);

  // The state agrees with the configuration, the attributes do not.
  attrs_->set_max_services(3);
  apply();
  EXPECT_EQ(attrs_->get_max_services(), 8);
}

TEST_F(CntlConfigTest, ThreadCountsReachOnlyTheAttributes) {
  cfg_["CNTL"]["OLT Threads"] = 0;
  cfg_["CNTL"]["ONU Threads"] = 6;
  apply();
  // The refused 0 leaves the attributes at 48.
  EXPECT_EQ(attrs_->get_num_olt_threads(), 48);
  EXPECT_TRUE(cap_.has(lg::Level::Warning, "'OLT Threads' value: 0"));
  EXPECT_EQ(attrs_->get_num_onu_threads(), 6);
  cfg_["CNTL"]["OLT Threads"] = 10;
  apply();
  EXPECT_EQ(attrs_->get_num_olt_threads(), 10);
  // The work queue's limit follows the thread count: 10 threads, room for 10 entries.
  EXPECT_EQ(attrs_->get_olt_work_queue().get_maxsize(), 10);
  EXPECT_FALSE(state_["CNTL"].contains("OLT Threads"));
  EXPECT_FALSE(state_["CNTL"].contains("ONU Threads"));
}

TEST_F(CntlConfigTest, FastFailoverChangesAreCounted) {
  apply();
  EXPECT_EQ(attrs_->get_fast_failover_changes_local(), 0) << "configuration, state and attributes agree";

  cfg_["Protection"]["Fast Failover"] = true;
  apply();
  EXPECT_TRUE(attrs_->get_fast_failover());
  EXPECT_EQ(attrs_->get_fast_failover_changes_local(), 1);
  // cntl_config leaves this mirror to finish_state, so the test sets it by hand before it checks
  // that an unchanged setting is not counted again.
  state_["Protection"]["Fast Failover"] = true;  // the main loop's mirror
  apply();
  EXPECT_EQ(attrs_->get_fast_failover_changes_local(), 1);

  state_["Protection"].erase("Fast Failover");
  apply();
  EXPECT_EQ(attrs_->get_fast_failover_changes_local(), 2) << "a state without the key counts as a change";
}

TEST_F(CntlConfigTest, FirmwareUpgradesInProgressReplaceTheStateList) {
  state_["ONU"]["FW Upgrades"] = {"ALPHa0000001"};
  apply();
  EXPECT_EQ(state_["ONU"]["FW Upgrades"], json::array({"ALPHa0000001"})) << "no upgrade manager, no change";
  wuro::UpgradeManager mgr(wuro::UpgradeModeEnum::Thread);
  // A manager without jobs empties the list, so an upgrade that is over does not stay in the
  // state.
  apply(nullptr, &mgr);
  EXPECT_EQ(state_["ONU"]["FW Upgrades"], json::array());
}

// The manager's lock taken by other callers: a pass that cannot read the
// list keeps the last one, it never writes "no upgrades" over a running one.
TEST_F(CntlConfigTest, FirmwareUpgradesStayListedWhileTheManagerIsBusy) {
  lg::LogCapture wuro_log("WURO");
  // Declared before the manager, whose runner uses them, so that they are destroyed after it.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  common::ManualClock mgr_clock;
  mgr_clock.set_auto_advance(true);  // a wait for the taken lock runs out at once
  wuro::UpgradeManager::Settings s;
  s.clock = &mgr_clock;
  // Holds the download open until release is set, which keeps the job in progress while the passes
  // run. The 20 second limit lets the manager's thread end even if the test returns early.
  s.runner = [&](const wuro::FwDownloadArgs&, const wuro::StatusPost&) {
    std::unique_lock lk(m);
    cv.wait_for(lk, 20s, [&] { return release; });
    return wuro::DownloadOutcome{true, 0};
  };
  wuro::UpgradeManager mgr(wuro::UpgradeModeEnum::Thread, std::move(s));
  ASSERT_TRUE(mgr.download_firmware("eth1", "2a:ea:15:00:00:10", "ABCD00000001", 1, "img").ok);
  // One pass with the lock free lists the job; only then do others compete.
  apply(nullptr, &mgr);
  ASSERT_EQ(state_["ONU"]["FW Upgrades"], json::array({"ABCD00000001"}));
  std::atomic<bool> done{false};
  std::vector<std::thread> others;
  // Three threads ask for the status without a break, so a pass will sooner or later find the
  // manager's lock taken.
  for (int i = 0; i < 3; ++i)
    others.emplace_back([&] {
      while (!done) mgr.get_status("2a:ea:15:00:00:10", "ABCD00000001");
    });
  // Real time bounds the loop, because mgr_clock runs ahead by itself.
  const auto end = std::chrono::steady_clock::now() + 20s;
  int passes = 0;
  while (wuro_log.count(lg::Level::Error, "Method: get_inprogress - Unable to acquire lock") < 3 &&
         std::chrono::steady_clock::now() < end) {
    apply(nullptr, &mgr);
    ++passes;
    if (state_["ONU"]["FW Upgrades"] != json::array({"ABCD00000001"})) {
      ADD_FAILURE() << "pass " << passes << " wrote " << state_["ONU"]["FW Upgrades"].dump();
      break;
    }
  }
  done = true;
  for (auto& t : others) t.join();
  {
    // Set under the mutex so that the change cannot fall between the runner's check and its wait.
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  // Without a failed lock attempt the loop above would have proved nothing, so too few of them
  // fail the test.
  EXPECT_GE(wuro_log.count(lg::Level::Error, "Method: get_inprogress - Unable to acquire lock"), 3u)
      << "the lock was never found taken in " << passes << " passes";
}

// The device library's API object, inert: its interface has no address, so
// construction stops before any socket or thread. Its log settings work.
class CntlConfigLoggingTest : public CntlConfigTest {
 protected:
  void SetUp() override {
    CntlConfigTest::SetUp();
    wuro::set_log_destinations({wuro_dir_.file("wuro.log"), wuro_dir_.file("no-syslog"), nullptr});
    wuro::OrvikApiServices s;
    // Keeps a failed construction from ending the test program.
    s.exit = [](int) {};
    s.open_interface = [](const std::string& name) { return std::make_shared<const wuro::MgmtInterface>(name, ""); };
    api_ = std::make_unique<wuro::OrvikApi>(nullptr, std::move(s));
  }
  void TearDown() override {
    api_.reset();
    // The destinations are set through a free function and not on the API object, so destroying
    // that object does not undo them; they are put back here.
    wuro::set_log_destinations({});
    CntlConfigTest::TearDown();
  }
  lg::TempDir wuro_dir_;
  std::unique_ptr<wuro::OrvikApi> api_;
};

TEST_F(CntlConfigLoggingTest, DestinationsAreSetOnlyWhenTheyDiffer) {
  const json defaults = api_->getLogDestinations();
  cfg_["Logging"] = json::object();
  apply(api_.get());
  EXPECT_FALSE(cap_.has(lg::Level::Notice, "Logging changed"));
  EXPECT_EQ(state_["Logging"]["WURO"], defaults["WURO"]);
  EXPECT_EQ(state_["Logging"]["OLT"], defaults["OLT"]);

  // Only some sinks are named. The others must keep their level, as the check on the "File" entry
  // shows.
  cfg_["Logging"]["WURO"] = {{"Console", "DEBUG"}};
  cfg_["Logging"]["OLT"] = {{"File", "WARNING"}, {"Syslog", "DISABLE"}};
  apply(api_.get());
  EXPECT_EQ(cap_.count(lg::Level::Notice, "CNTL e8:b4:70:00:00:aa  Logging changed to"), 1u);
  const json now = api_->getLogDestinations();
  EXPECT_EQ(now["WURO"]["Console"], "DEBUG");
  EXPECT_EQ(now["WURO"]["File"], defaults["WURO"]["File"]);
  EXPECT_EQ(now["OLT"]["Syslog"], "DISABLE");
  EXPECT_EQ(state_["Logging"]["WURO"], now["WURO"]);
  EXPECT_EQ(state_["Logging"]["OLT"], now["OLT"]);
  EXPECT_TRUE(state_["Logging"].contains("Veltrin"));

  apply(api_.get());
  apply(api_.get());
  EXPECT_EQ(cap_.count(lg::Level::Notice, "Logging changed"), 1u) << "unchanged tables are not set again";

  // Not a level the library accepts: the pass logs an error and the table in force stays.
  cfg_["Logging"]["WURO"]["Console"] = "LOUD";
  apply(api_.get());
  EXPECT_TRUE(cap_.has(lg::Level::Error, "CNTL e8:b4:70:00:00:aa  Logging change to"));
  EXPECT_EQ(cap_.count(lg::Level::Notice, "Logging changed"), 1u);
  EXPECT_EQ(api_->getLogDestinations()["WURO"]["Console"], "DEBUG");
}

}  // namespace
}  // namespace veltrin
