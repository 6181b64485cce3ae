// The OLT pass over the seam's fakes and scripted steps, writing to a test
// database server through the real driver.

#include "veltrin/devices/olt_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/dict_utils.h"
#include "testing/support/veltrin/devices/controller_db_test.h"
#include "testing/mongo/test_server.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/devices/dev_fakes.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "testing/support/veltrin/utils/test_collections.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/controller_passes.h"
#include "veltrin/devices/olt_state.h"
#include "veltrin/devices/switch_cfg.h"
#include "veltrin/devices/system_status.h"
#include "veltrin/devices/workers.h"
#include "veltrin/utils/collections.h"
#include "wuro/wuro3/olt_onu.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using json = nlohmann::ordered_json;
using common::ReadResult;
using dev_fakes::FakeDevApi;
using dev_fakes::FakeDevOlt;
using dev_fakes::FakeOltOnu;
using namespace std::chrono_literals;

// No fake device is ever created for kOpPeer. It appears only as the configured protection peer,
// so a pass that looks for it finds the peer gone.
constexpr const char* kOpCntl = "e8:b4:70:00:00:c1";
constexpr const char* kOpOlt = "02:00:00:00:0c:01";
constexpr const char* kOpPeer = "02:00:00:00:0c:99";
constexpr const char* kOpChassis = "aa:bb:cc:00:00:01";

// The fake is not entered in olt_'s own ONU list, so the default getOnuById, which searches that
// list, would not find it. Tests that rely on the look-up must call set_onus or replace the step.
PassOnu pass_onu(const std::string& id) { return {id, std::make_shared<FakeOltOnu>(id)}; }
std::vector<PassOnu> pass_onus(const std::vector<std::string>& ids) {
  std::vector<PassOnu> out;
  for (const auto& id : ids) out.push_back(pass_onu(id));
  return out;
}

// What the read-out needs of a GPON OLT on firmware R4.1.0, with an LLDP
// chassis when one is given.
void script_readout(FakeDevOlt& olt, const std::string& chassis = "") {
  olt.script_read("getInfo", ReadResult::of(json{{"Model Number", "618-4200-10"}, {"Vendor", "Orvik"}}));
  olt.script_read("getUptime", ReadResult::of(123456));
  olt.script_read("pon.getInfo",
                  ReadResult::of(json{{"Mode", "GPON"}, {"MTU", 2000}, {"PON MacAddr", "02:00:00:00:0c:02"}}));
  olt.script_read("pon.getMtu", ReadResult::of(2000));
  // Braces around a single string build a one-element JSON array, while nni.getSpeed below gets a
  // plain string. Keep the difference when adding readings.
  olt.script_read("pon.getSpeeds", ReadResult::of(json{"10Gbps/10Gbps"}));
  olt.script_read("pon.getSupportedSpeeds", ReadResult::of(json{"10Gbps/10Gbps"}));
  olt.script_read("nni.getSpeed", ReadResult::of("10Gbps"));
  olt.script_read("nni.getSupportedSpeeds", ReadResult::of(json{"10Gbps"}));
  olt.script_read("nni.getMtu", ReadResult::of(2000));
  olt.script_read("nni.getLinkMacCaptureTpid", ReadResult::of(0));
  olt.script_read("nni.getLldpCaptureState", ReadResult::of(true));
  olt.script_read("nni.getLldpNotificationState", ReadResult::of(false));
  // Without a chassis the answer is an empty object with no "Chassis ID" key, so a configuration
  // that names a chassis cannot match it.
  olt.script_read("nni.getHostSwitchInfo",
                  ReadResult::of(chassis.empty() ? json::object() : json{{"Chassis ID", chassis}}));
  olt.script_read("getWarrantySeal", ReadResult::of("Intact"));
  olt.script_read("getHardwareFailure", ReadResult::of(json{{"current", "No Failure"}}));
}

// The controller's attributes on a fresh test server with one fake GPON OLT
// the system tables list. The test clock moves by itself when a wait needs
// it, so batch waits and the rediscovery window take no real time.
class OltPassTest : public ::testing::Test, protected veltrin::testing::ControllerDbTest {
 protected:
  // The order matters: the attributes are built on the database, the tables then name the OLT, and
  // the fake device comes last with its readings. Tests change steps_ or the readings after this
  // and before run_pass.
  void SetUp() override {
    clock_.set_auto_advance(true);
    ASSERT_TRUE(start_db());
    ASSERT_TRUE(db_->db_create_defaults());
    make_attrs(kOpCntl);
    attrs_->set_dev_api(api_);
    attrs_->set_swi_cfg(std::make_shared<SwitchCfg>(*db_, clock_));
    // The OLT starts in the active system with an empty ONU list, so ids found there after a pass
    // were put there by that pass.
    attrs_->init_active_system(json{{kOpOlt, json::array()}});
    attrs_->init_system_status();
    attrs_->get_system_status()->add_olt(kOpOlt);
    attrs_->set_curr_olts({kOpOlt});
    olt_ = api_->add_olt(kOpOlt);
    script_readout(*olt_);
    steps_ = OltPassSteps::not_built();
  }

  // The OLT is passed as its own active MAC and never with a statistics cycle. The call returns
  // when the whole pass is over, so a test may look at the database and the recorded calls
  // straight afterwards. An empty `stopping` means the controller never stops.
  void run_pass(bool new_olt = false, bool typeb = false, std::function<bool()> stopping = {}) {
    olt_main(*attrs_, kOpOlt, kOpOlt, false, new_olt, typeb, steps_, stopping);
  }
  // Starts from the OLT's current configuration, so keys the test does not name keep their values,
  // and then replaces the whole document. A failed assertion leaves only this helper: the test is
  // marked as failed but runs on.
  void put_cfg(const json& fields) {
    json cfg = db_->db_get_config("OLT", kOpOlt);
    common::merge(cfg, fields);
    ASSERT_TRUE(db_->db().replace("OLT-CFG", kOpOlt, cfg));
  }
  // Looks at the database instead of asking attrs_, so a match shows that the pass really wrote
  // its state. Gives a null value when there is no document.
  json stored_state() {
    auto d = db_->db().find("OLT-STATE", kOpOlt);
    return d ? *d : json();
  }
  // Messages come in the order the server returns them, and callers that use back() count on the
  // newest being last. A failed query also gives an empty list, so an empty result alone does not
  // prove that the query worked.
  std::vector<std::string> syslog(const std::string& type) {
    std::vector<std::string> out;
    if (auto docs = db_->db().get_documents("SYSLOG-" + type, json::object()))
      for (const auto& d : *docs) out.push_back(d.value("message", ""));
    return out;
  }
  // A running total over all collections since the server started. Take it before and after a pass
  // and compare; the number by itself says nothing.
  uint64_t updates_sent() const {
    auto s = server_.stats();
    auto it = s.commands.find("update");
    return it == s.commands.end() ? 0 : it->second;
  }
  // Looks at the calls on the OLT object only. Operations of the device API, such as
  // delete_device, are recorded by api_ and have to be checked there.
  bool called(const std::string& op) const { return !olt_->calls_of(op).empty(); }

  std::shared_ptr<FakeDevApi> api_ = std::make_shared<FakeDevApi>();
  std::shared_ptr<FakeDevOlt> olt_;
  OltPassSteps steps_;
};

TEST_F(OltPassTest, FirstPassWithStepsNotBuiltWritesTheReadOutAndTheActiveList) {
  run_pass(/*new_olt=*/true);
  const json st = stored_state();
  EXPECT_EQ(st["OLT"]["PON Mode"], "GPON");
  EXPECT_EQ(st["OLT"]["Model"], "618-4200-10");
  EXPECT_EQ(st["NNI"]["MAC Address"], kOpOlt);
  EXPECT_EQ(st["OLT"]["Online Time"], "2023-11-14 22:13:20") << st["OLT"].dump();
  EXPECT_EQ(st["NNI Networks"], json::array());
  // script_readout gives no answer for pon.getProtectionMode, which is why the status stays empty
  // here. ProtectionModeIsStoredForAGponOltProcessedAlone scripts it and sees the value stored.
  EXPECT_EQ(st["Protection"]["Status"], "") << "no protection mode was read";
  EXPECT_EQ(attrs_->get_active_system()->get_dict()[kOpOlt], json::array());
  EXPECT_FALSE(called("delete_device"));
  EXPECT_TRUE(api_->calls_of("delete_device").empty());
  EXPECT_TRUE(cap_.has(lg::Level::Debug, "olt_config_network not built yet"));
  // The closing bracket is left out on purpose: elapsed_text adds a fraction when the duration is
  // not a whole second, and the check should hold either way.
  EXPECT_TRUE(cap_.has(lg::Level::Debug, ">>> OLT 02:00:00:00:0c:01  Loop Ending (0:00:00"));
}

TEST_F(OltPassTest, OnlineTimeIsKeptOnLaterPassesOfAKnownOlt) {
  run_pass(true);
  // Moves the clock off the first pass's second. Otherwise a kept time and a newly taken one would
  // read the same, and neither of the later checks would prove anything.
  clock_.advance(90s);
  run_pass(false);
  EXPECT_EQ(stored_state()["OLT"]["Online Time"], "2023-11-14 22:13:20");
  run_pass(true);
  EXPECT_NE(stored_state()["OLT"]["Online Time"], "2023-11-14 22:13:20");
}

// Resets the library notices at its three checks, with the refresh after
// them succeeding or failing.
TEST_F(OltPassTest, ResetChecksRefreshOrRemoveTheOlt) {
  // `at` selects where the test raises the reset flag: 3 before the pass starts, 18 at the end of
  // discovery, 20 inside the ONU pass. The last three columns are what must follow from a reset
  // seen at the next check.
  struct Case {
    const char* name;
    int at;  // the check that sees the reset
    bool refresh_ok;
    bool onus_run;          // onu_main ran for the ONU
    bool networks_run;      // the network step ran
    bool cache_entry_kept;  // the OltState object the pass started with is still cached
  };
  // Only the first row lets the pass run to its end. With 18 the ONUs were discovered but none is
  // run. With 20 the ONU has run, and the networks are then reconciled only if the refresh worked.
  // The cached OltState survives a reset before the read-out in both rows, but after the ONUs in
  // neither.
  const Case cases[] = {
      {"before the read-out, refreshed", 3, true, true, true, true},
      {"before the read-out, gone", 3, false, false, false, true},
      {"before the ONUs, refreshed", 18, true, false, false, true},
      {"before the ONUs, gone", 18, false, false, false, false},
      {"after the ONUs, refreshed", 20, true, true, false, false},
      {"after the ONUs, gone", 20, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case: the previous one may have been deleted.
    api_ = std::make_shared<FakeDevApi>();
    attrs_->set_dev_api(api_);
    olt_ = api_->add_olt(kOpOlt);
    script_readout(*olt_);
    olt_->script_result("refresh", c.refresh_ok);
    // The scripted answer holds until it is scripted again, so whoever raises the flag leaves it
    // up for each later check as well.
    auto flag = [this](bool on) { olt_->script_read("hasOltReset", ReadResult::of(on)); };
    flag(c.at == 3);
    std::atomic<int> onu_runs{0};
    std::atomic<int> network_runs{0};
    steps_ = OltPassSteps::not_built();
    // Lowers the flag once the pass reaches the reset step. Without this, the reset of the first
    // row would be seen again at the later checks and the pass would not get to the ONUs and
    // networks.
    steps_.olt_reset = [&](OltPassRun&, bool, bool) {
      flag(false);
      return OltStepResult{};
    };
    steps_.olt_get_onus = [&](OltPassRun& run) {
      run.active.add_onu("ORVK00000001");
      // Raised as the last act of discovery, so the check between discovery and the ONU passes is
      // the first one to see it.
      if (c.at == 18) flag(true);
      return pass_onus({"ORVK00000001"});
    };
    steps_.olt_onu_prep = [](OltPassRun&, const PassOnu&) {
      // The final true marks the ONU as registered; an unregistered one gets no ONU pass, and
      // onu_runs would stay 0 for the wrong reason.
      return OnuPrepResult{json{{"ONU", json::object()}}, json{{"ONU", json::object()}}, true};
    };
    steps_.onu_main = [&](ControllerAttrs&, const OnuWorkItem&, const std::shared_ptr<wuro::OltOnu>&) {
      ++onu_runs;
      // There is a single ONU, so no further ONU pass can notice the flag and it is left to the
      // check after the ONUs.
      if (c.at == 20) flag(true);
    };
    steps_.olt_config_network = [&](OltPassRun&) {
      ++network_runs;
      // False would tell the pass that the OLT went away during the step, which is a different
      // ending from the ones tested here.
      return true;
    };
    // Holding the old object keeps its address in use. A new OltState can therefore never compare
    // equal by chance, and the pointer comparison below really tells whether the entry was
    // replaced.
    const std::shared_ptr<OltState> before = attrs_->get_olt_state_obj(kOpOlt);
    ASSERT_TRUE(before);
    run_pass();

    EXPECT_TRUE(olt_->calls_of("cleanup").empty()) << "the library's clean-up would end the object";
    // One refresh per pass, with the same argument in each row, whether it then succeeds or fails.
    // A second one would mean that the same reset was handled twice.
    EXPECT_EQ(olt_->calls_of("refresh"), (std::vector<dev_fakes::DevCall>{{"refresh", {true}}}));
    const auto deletes = api_->calls_of("delete_device");
    if (c.refresh_ok) {
      EXPECT_TRUE(deletes.empty());
      // The false argument drops the ONUs from the library's list without touching the OLT.
      // Together with the time-out and the cleared flag, this is the work of
      // _post_olt_reset_cleanup.
      EXPECT_EQ(olt_->calls_of("removeAllOnus"), (std::vector<dev_fakes::DevCall>{{"removeAllOnus", {false}}}));
      EXPECT_EQ(olt_->calls_of("setManagementTimeout"),
                (std::vector<dev_fakes::DevCall>{{"setManagementTimeout", {300}}}));
      EXPECT_EQ(olt_->calls_of("clearOltReset").size(), 1u);
    } else {
      EXPECT_EQ(deletes, (std::vector<dev_fakes::DevCall>{{"delete_device", {kOpOlt, false}}}));
      // When the refresh fails the device is deleted, so the clean-up after a reset must not run
      // on it.
      EXPECT_TRUE(olt_->calls_of("removeAllOnus").empty());
    }
    EXPECT_EQ(onu_runs.load() > 0, c.onus_run);
    EXPECT_EQ(network_runs.load() > 0, c.networks_run);
    EXPECT_EQ(attrs_->get_olt_state_obj(kOpOlt) == before, c.cache_entry_kept);
    // Every ending writes the state with an empty or the pass's active list.
    const json active = attrs_->get_active_system()->get_dict()[kOpOlt];
    // The condition holds for the first row alone. In the rows with 20 the ONU did run and was in
    // the active list, yet the reset after it leaves the list empty.
    EXPECT_EQ(active, c.onus_run && c.at == 3 ? json{"ORVK00000001"} : json::array());
    EXPECT_EQ(stored_state()["OLT"]["PON Mode"], "GPON");
  }
}

TEST_F(OltPassTest, AResetByTheConfigurationSkipsTheOnuPassesAndReconciliation) {
  bool discovered_after_reset = false;
  int onu_runs = 0;
  int reconciled = 0;
  // The result reads as reset hit, no failure. A reset found by the configuration does not end the
  // pass at once: discovery still runs, and the flag in the run then holds back what follows.
  steps_.olt_config = [](OltPassRun&, const json&) { return OltStepResult{true, false}; };
  steps_.olt_get_onus = [&](OltPassRun& run) {
    // Copied during discovery, since the run object belongs to the pass and is gone once run_pass
    // returns.
    discovered_after_reset = run.reset_hit;
    return pass_onus({"ORVK00000001"});
  };
  steps_.olt_onu_prep = [](OltPassRun&, const PassOnu&) {
    return OnuPrepResult{json{{"ONU", json::object()}}, json{{"ONU", json::object()}}, true};
  };
  steps_.onu_main = [&](ControllerAttrs&, const OnuWorkItem&, const std::shared_ptr<wuro::OltOnu>&) { ++onu_runs; };
  // The three reconciliation steps share one counter, so a zero at the end shows that none of them
  // ran.
  steps_.olt_config_network = [&](OltPassRun&) {
    ++reconciled;
    return true;
  };
  steps_.olt_config_sla = [&](OltPassRun&) { ++reconciled; };
  steps_._cleanup_priority_maps = [&](OltPassRun&) { ++reconciled; };
  json st = attrs_->get_olt_state(kOpOlt);
  // One alarm reported by the OLT itself and one raised by a state rule. The check at the end
  // looks for the first only, as a reset makes the OLT's own reports out of date.
  st["Alarm"]["1-ALERT"] = json{"OLT:Laser Temperature - high", "STATE:OLT:Uptime > 5"};
  ASSERT_TRUE(attrs_->update_olt_state(kOpOlt, st, false));
  run_pass();
  EXPECT_TRUE(discovered_after_reset);
  EXPECT_EQ(onu_runs, 0);
  EXPECT_EQ(reconciled, 0);
  EXPECT_FALSE(stored_state()["Alarm"]["1-ALERT"].dump().find("OLT:Laser") != std::string::npos)
      << "the OLT-reported alarm went with the reset";
}

// Failures before the read-out: the state is written only when it could be
// read; the device is not read.
TEST_F(OltPassTest, StateConfigAndAlarmConfigFailuresEndThePass) {
  {
    SCOPED_TRACE("no state");
    // This block has to come first: the state has not been loaded yet, so the failing find hits
    // the state. Once the next block has loaded it, the same failure would strike later in the
    // pass.
    server_.fail_command("find", 91);
    const uint64_t before = updates_sent();
    run_pass();
    server_.clear_failures();
    EXPECT_TRUE(cap_.has(lg::Level::Error, "OLT 02:00:00:00:0c:01  Get State Failed"));
    EXPECT_EQ(updates_sent(), before);
    EXPECT_FALSE(called("getInfo"));
  }
  {
    SCOPED_TRACE("configuration unreadable");
    // Loads the state while the server still answers. The pass then gets past the state step with
    // the finds failing, and the configuration is the first thing it cannot read.
    ASSERT_FALSE(attrs_->get_olt_state(kOpOlt).empty());
    server_.fail_command("find", 91);
    server_.fail_command("insert", 91);
    run_pass();
    server_.clear_failures();
    EXPECT_TRUE(cap_.has(lg::Level::Error, "OLT 02:00:00:00:0c:01  Get Config Failed"));
    EXPECT_FALSE(called("getInfo"));
  }
  {
    SCOPED_TRACE("alarm rules missing");
    // Names an alarm document that does not exist. Unlike an unreadable state, this still ends
    // with a state write, which carries "Document Not Found" for the operator.
    put_cfg(json{{"OLT", {{"OLT-ALARM-CFG", "Missing"}}}});
    run_pass();
    EXPECT_TRUE(cap_.has(lg::Level::Error, "OLT 02:00:00:00:0c:01  Get Alarm Config Failed"));
    // The calls are not cleared between the blocks, so this one check covers all three passes.
    EXPECT_FALSE(called("getInfo"));
    EXPECT_EQ(stored_state()["OLT"]["OLT-ALARM-CFG"], "Document Not Found");
    EXPECT_EQ(attrs_->get_active_system()->get_dict()[kOpOlt], json::array());
  }
}

TEST_F(OltPassTest, DisallowedOltStopsAfterAdmissionOnceItsStateExists) {
  put_cfg(json{{"Switch", {{"Chassis ID", "ff:ff:ff:ff:ff:ff"}}}});
  // The OLT is put into Disallowed beforehand, so the pass sees no change of status and has
  // nothing to record. The next test covers the change itself.
  attrs_->get_system_status()->set_olt_state(kOpOlt, CntlOltState::Disallowed);
  ASSERT_EQ(db_->db_exists("OLT", "STATE", kOpOlt), false);

  run_pass();
  EXPECT_EQ(db_->db_exists("OLT", "STATE", kOpOlt), true) << "written once without a document";
  EXPECT_TRUE(called("getInfo"));
  EXPECT_TRUE(syslog("OLT").empty()) << "already Disallowed: no record";

  // The first pass did read the device. Without clearing, its getInfo call would make the check on
  // the second pass fail.
  olt_->clear_calls();
  const uint64_t before = updates_sent();
  run_pass();
  EXPECT_EQ(updates_sent(), before);
  EXPECT_FALSE(called("getInfo"));
  EXPECT_TRUE(cap_.has(lg::Level::Debug, ">>> OLT 02:00:00:00:0c:01  (Disallowed)"));
}

TEST_F(OltPassTest, AdministrativeDisallowAndReallowAreRecorded) {
  // Scripts the readings again, now with a chassis, so the mismatch with the configured one is
  // between two known values and not due to a missing reading.
  script_readout(*olt_, kOpChassis);
  put_cfg(json{{"Switch", {{"Chassis ID", "ff:ff:ff:ff:ff:ff"}}}});
  run_pass();
  EXPECT_EQ(attrs_->get_system_status()->get_olt_state(kOpOlt), CntlOltState::Disallowed);
  EXPECT_EQ(syslog("OLT"), (std::vector<std::string>{"OLT administratively disallowed"}));
  EXPECT_TRUE(cap_.has(lg::Level::Notice, "OLT 02:00:00:00:0c:01  Administratively disallowed"));

  put_cfg(json{{"Switch", {{"Chassis ID", kOpChassis}}}});
  json cfg = db_->db_get_config("OLT", kOpOlt);
  // Assigning the whole object drops the keys it had, including the Chassis ID merged in just
  // before. The pass below therefore sees a configuration that accepts the OLT wherever it is
  // connected.
  cfg["Switch"] = {{"ANY", "ANY"}};
  ASSERT_TRUE(db_->db().replace("OLT-CFG", kOpOlt, cfg));
  run_pass();
  EXPECT_EQ(attrs_->get_system_status()->get_olt_state(kOpOlt), CntlOltState::Unspecified);
  EXPECT_EQ(syslog("OLT"),
            (std::vector<std::string>{"OLT administratively disallowed", "OLT administratively re-allowed"}));
  run_pass();
  EXPECT_EQ(syslog("OLT").size(), 2u) << "no record while nothing changes";
}

TEST_F(OltPassTest, DisallowedOltRediscoversWithinTheWindowAndKeepsEachOnuOnce) {
  put_cfg(json{{"Switch", {{"Chassis ID", "ff:ff:ff:ff:ff:ff"}}}});
  int calls = 0;
  std::vector<std::string> seen;
  steps_.olt_get_onus = [&](OltPassRun& run) {
    ++calls;
    run.active.add_onu("ORVK00000001");
    // Discovery itself moves the time on by 2 s. The third call starts at 4 s, inside the window,
    // and ends at 6 s, beyond it, so no fourth call follows.
    clock_.advance(2s);
    // The later answers repeat the first ONU. The pass has to add just the new one, or
    // ORVK00000001 would be run three times.
    return pass_onus(calls == 1 ? std::vector<std::string>{"ORVK00000001"}
                                : std::vector<std::string>{"ORVK00000001", "ORVK00000002"});
  };
  steps_.olt_onu_prep = [](OltPassRun&, const PassOnu&) {
    return OnuPrepResult{json{{"ONU", json::object()}}, json{{"ONU", json::object()}}, true};
  };
  steps_.onu_main = [&](ControllerAttrs&, const OnuWorkItem& e, const std::shared_ptr<wuro::OltOnu>&) {
    seen.push_back(e.onu_id);
  };
  run_pass();
  EXPECT_EQ(calls, 3) << "calls at 0, 2 and 4 s of a 5-s window";
  EXPECT_EQ(seen, (std::vector<std::string>{"ORVK00000001", "ORVK00000002"}));
}

TEST_F(OltPassTest, PrioritisedOnusGoFirstAndOnesPrioritisedMeanwhileFollow) {
  // Each prioritised ONU is moved to the front in turn, so the last one ends up first: a b c d
  // becomes c a b d, and then d c a b.
  attrs_->get_pri_devices().prioritize_onu(kOpOlt, "ORVK0000000c");
  attrs_->get_pri_devices().prioritize_onu(kOpOlt, "ORVK0000000d");
  steps_.olt_get_onus = [](OltPassRun&) {
    return pass_onus({"ORVK0000000a", "ORVK0000000b", "ORVK0000000c", "ORVK0000000d"});
  };
  steps_.olt_onu_prep = [](OltPassRun&, const PassOnu&) {
    return OnuPrepResult{json{{"ONU", json::object()}}, json{{"ONU", json::object()}}, true};
  };
  const auto late = std::make_shared<FakeOltOnu>("ORVK0000000e");
  steps_.getOnuById = [&](DevOlt&, const std::string& id) -> std::shared_ptr<wuro::OltOnu> {
    // d is known here as well as e, because d has left the waiting list by the time it is
    // prioritised again and has to be looked up. The id ending in ff gets null and is dropped.
    return id == "ORVK0000000e" || id == "ORVK0000000d" ? std::shared_ptr<wuro::OltOnu>(late) : nullptr;
  };
  std::vector<std::string> order;
  steps_.onu_main = [&](ControllerAttrs& a, const OnuWorkItem& e, const std::shared_ptr<wuro::OltOnu>&) {
    order.push_back(e.onu_id);
    // Limited to the first run. d runs a second time, and prioritising it there again would append
    // it once more after each run, without end.
    if (order.size() == 1) {
      // While the first ONU runs: one still waiting, one processed, one the
      // pass has not seen, one the OLT does not know.
      a.get_pri_devices().prioritize_onu(kOpOlt, "ORVK0000000b");
      a.get_pri_devices().prioritize_onu(kOpOlt, "ORVK0000000d");
      a.get_pri_devices().prioritize_onu(kOpOlt, "ORVK0000000e");
      a.get_pri_devices().prioritize_onu(kOpOlt, "ORVK000000ff");
    }
  };
  run_pass();
  // After d has run, c a b is waiting. b moves to the front, d and e are not in the list and are
  // appended, and ff is unknown, which gives b c a d e.
  EXPECT_EQ(order, (std::vector<std::string>{"ORVK0000000d", "ORVK0000000b", "ORVK0000000c", "ORVK0000000a",
                                             "ORVK0000000d", "ORVK0000000e"}));
  EXPECT_TRUE(cap_.has(lg::Level::Info, "CNTL e8:b4:70:00:00:c1 OLT 02:00:00:00:0c:01  Prioritizing ONU ORVK0000000c"));
  EXPECT_FALSE(cap_.has(lg::Level::Info, "Prioritizing ONU ORVK000000ff"));
}

// ONU passes through the queue with real ONU workers: 8 ONU threads shared
// by 3 OLTs give batches of 3, and the pass waits for each batch.
TEST_F(OltPassTest, QueuedOnusRunInBatchesOfTheirShareOfTheOnuThreads) {
  attrs_->set_num_onu_threads(8);
  attrs_->set_curr_olts({kOpOlt, "02:00:00:00:0c:02", "02:00:00:00:0c:03"});
  // 8 threads over 3 OLTs is 2.67 each, and the share comes out as 3, not 2. The 7 ONUs then go
  // out as batches of 3, 3 and 1.
  ASSERT_EQ(attrs_->get_max_num_onu_threads_per_olt(), 3);
  std::vector<std::string> ids;
  for (int n = 1; n <= 7; ++n) ids.push_back("ORVK0000000" + std::to_string(n));
  steps_.olt_get_onus = [&](OltPassRun& run) {
    for (const auto& id : ids) run.active.add_onu(id);
    return pass_onus(ids);
  };
  steps_.olt_onu_prep = [](OltPassRun&, const PassOnu&) {
    return OnuPrepResult{json{{"ONU", json::object()}}, json{{"ONU", json::object()}}, true};
  };
  std::mutex m;
  std::vector<std::string> done;
  size_t max_pending = 0;
  int in_flight = 0;
  int max_in_flight = 0;
  const std::thread::id pass_thread = std::this_thread::get_id();
  bool on_pass_thread = false;
  steps_.onu_main = [&](ControllerAttrs& a, const OnuWorkItem& e, const std::shared_ptr<wuro::OltOnu>& onu) {
    {
      std::lock_guard g(m);
      // Counted from inside a running pass. To reach 3 with batches of 3, the count must include
      // entries whose pass has started, which is what lets the OLT pass wait for a batch to
      // finish.
      max_pending = std::max(max_pending, a.get_onu_work_queue().onus_pending(kOpOlt));
      max_in_flight = std::max(max_in_flight, ++in_flight);
      on_pass_thread = on_pass_thread || std::this_thread::get_id() == pass_thread;
      EXPECT_TRUE(e.request.olt_state) << "the shared OltState goes with the entry";
      EXPECT_TRUE(onu && onu->matchesOnuId(e.onu_id)) << "the worker looked the ONU up on its OLT";
    }
    // Sleeps with the mutex released, so the ONUs of a batch can overlap. Under the lock they
    // would run one by one and the in-flight maximum would show nothing.
    std::this_thread::sleep_for(30ms);
    std::lock_guard g(m);
    --in_flight;
    done.push_back(e.onu_id);
  };
  // A worker runs only ONUs its OLT still has; this OLT lists them.
  std::vector<std::shared_ptr<wuro::OltOnu>> objects;
  for (const auto& id : ids) objects.push_back(std::make_shared<FakeOltOnu>(id));
  olt_->set_onus(objects);
  // Declared before the workers that refer to it, so it outlives them.
  ControllerPasses worker_passes(*attrs_, steps_);
  std::vector<std::unique_ptr<OnuWorker>> workers;
  for (int n = 1; n <= 8; ++n) {
    workers.push_back(std::make_unique<OnuWorker>(n, attrs_->get_onu_work_queue(), *attrs_, worker_passes));
    workers.back()->start();
  }
  // The OLT pass runs on the test's own thread, the one stored in pass_thread. The workers must be
  // running already, as the pass blocks until each batch is done.
  worker_passes.olt_main(kOpOlt, kOpOlt, false, *attrs_, false, false);
  for (auto& w : workers) w->stop();
  workers.clear();

  std::lock_guard g(m);
  EXPECT_EQ(std::set<std::string>(done.begin(), done.end()), std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(done.size(), ids.size());
  EXPECT_EQ(max_pending, 3u);
  EXPECT_LE(max_in_flight, 3);
  EXPECT_FALSE(on_pass_thread);
  // Workers finish in varying order, but the active list keeps the order in which discovery added
  // the ids.
  EXPECT_EQ(attrs_->get_active_system()->get_dict()[kOpOlt], json(ids));
}

// Several producers queue the same ONU while real ONU workers run it: an
// entry still outstanding is refused, so no two passes of one ONU overlap.
TEST_F(OltPassTest, OneOnuNeverRunsInTwoWorkersAtOnce) {
  const std::string onu_id = "ORVK00000001";
  olt_->set_onus({std::make_shared<FakeOltOnu>(onu_id)});
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::atomic<int> runs{0};
  steps_.onu_main = [&](ControllerAttrs&, const OnuWorkItem&, const std::shared_ptr<wuro::OltOnu>&) {
    const int now = ++in_flight;
    int seen = max_in_flight.load();
    // Raises the maximum without a lock. A failed exchange loads the current value into `seen`, so
    // the loop ends as soon as another worker has stored one at least as high.
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    // Much longer than the producers' 100 us pause, so adds arrive while the ONU is still running
    // and some are bound to be refused.
    std::this_thread::sleep_for(2ms);
    --in_flight;
    ++runs;
  };
  ControllerPasses passes(*attrs_, steps_);
  OnuWorkQueue& q = attrs_->get_onu_work_queue();
  std::vector<std::unique_ptr<OnuWorker>> workers;
  for (int n = 1; n <= 4; ++n) {
    workers.push_back(std::make_unique<OnuWorker>(n, q, *attrs_, passes));
    workers.back()->start();
  }
  OnuWorkRequest req;
  req.olt_cfg_info = json::object();
  req.olt_state = std::make_shared<OltState>(kOpOlt);
  req.olt_active_mac = kOpOlt;
  req.olt_gather_stats_cycle = false;
  req.is_new_onu = false;
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!q.add(kOpOlt, onu_id, req)) ++refused;
        std::this_thread::sleep_for(100us);
      }
    });
  }
  for (auto& t : producers) t.join();
  // Drains the queue before the workers stop. An accepted entry left behind would count neither as
  // run nor as refused, and the total of 3 x 200 = 600 would not add up.
  while (q.onus_remaining(kOpOlt, 100ms)) {
  }
  for (auto& w : workers) w->stop();
  workers.clear();
  EXPECT_EQ(max_in_flight.load(), 1);
  EXPECT_GT(runs.load(), 1);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(runs.load() + refused.load(), 600) << "every add ran once or was refused";
}

TEST_F(OltPassTest, WithoutOnuThreadsTheOnuPassesRunInlineInListOrder) {
  ASSERT_EQ(attrs_->get_num_onu_threads(), 0);
  steps_.olt_get_onus = [](OltPassRun&) { return pass_onus({"ORVK00000001", "ORVK00000002", "ORVK00000003"}); };
  steps_.olt_onu_prep = [](OltPassRun&, const PassOnu& o) {
    // The second one is not registered: no ONU pass for it.
    return OnuPrepResult{json{{"ONU", json::object()}}, json{{"ONU", json::object()}}, o.id != "ORVK00000002"};
  };
  std::vector<std::string> order;
  const std::thread::id pass_thread = std::this_thread::get_id();
  steps_.onu_main = [&](ControllerAttrs& a, const OnuWorkItem& e, const std::shared_ptr<wuro::OltOnu>& onu) {
    EXPECT_EQ(std::this_thread::get_id(), pass_thread);
    // An inline pass never enters the queue, where with no workers attached nobody would take it
    // out.
    EXPECT_EQ(a.get_onu_work_queue().onus_pending(kOpOlt), 0u);
    EXPECT_TRUE(onu);
    order.push_back(e.onu_id);
  };
  run_pass();
  EXPECT_EQ(order, (std::vector<std::string>{"ORVK00000001", "ORVK00000003"}));
}

TEST_F(OltPassTest, BatchWaitGivesUpWhenTheControllerStops) {
  // Two threads and a single OLT make batches of 2, so the three ONUs need a second batch that
  // this pass must never reach.
  attrs_->set_num_onu_threads(2);
  steps_.olt_get_onus = [](OltPassRun&) { return pass_onus({"ORVK00000001", "ORVK00000002", "ORVK00000003"}); };
  steps_.olt_onu_prep = [](OltPassRun&, const PassOnu&) {
    return OnuPrepResult{json{{"ONU", json::object()}}, json{{"ONU", json::object()}}, true};
  };
  // One worker attached but never taking entries: the batch is never done.
  attrs_->get_onu_work_queue().attach_worker();
  int asked = 0;
  // Answers false twice and true the third time. The pass polls between waits, so a count of
  // exactly 3 shows that it gave up at the first true and did not ask again.
  run_pass(false, false, [&] { return ++asked >= 3; });
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(attrs_->get_onu_work_queue().onus_pending(kOpOlt), 2u) << "the third was never queued";
  EXPECT_TRUE(cap_.has(lg::Level::Warning, "Controller stopping - no longer waiting for 2 ONU passes"));
  attrs_->get_onu_work_queue().detach_worker();
}

TEST_F(OltPassTest, OnuRxLevelsAreClearedForANewOltOrAChangedCount) {
  struct Case {
    const char* name;
    bool new_olt;
    int cfg_count;
    bool cleared;
  };
  const Case cases[] = {
      {"count unchanged", false, 0, false},
      {"count changed", false, 1, true},
      {"new OLT", true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The levels are put back before each row, because a row that clears them would otherwise
    // leave zeros for the next.
    json st = attrs_->get_olt_state(kOpOlt);
    st["GPON"]["Min ONU RX Level"] = -21.5;
    st["GPON"]["Max ONU RX Level"] = -12.25;
    st["GPON"]["Clear ONU RX Levels Count"] = 0;
    ASSERT_TRUE(attrs_->update_olt_state(kOpOlt, st, false));
    put_cfg(json{{"GPON", {{"Clear ONU RX Levels Count", c.cfg_count}}}});
    run_pass(c.new_olt);
    const json g = stored_state()["GPON"];
    EXPECT_EQ(g["Min ONU RX Level"], c.cleared ? json(0) : json(-21.5));
    EXPECT_EQ(g["Max ONU RX Level"], c.cleared ? json(0) : json(-12.25));
    // Once the levels are cleared, the state takes over the configured count. With 0 stored and 1
    // configured it becomes 1, so the next pass finds them equal and does not clear again.
    EXPECT_EQ(g["Clear ONU RX Levels Count"], c.cleared ? c.cfg_count : 0);
    put_cfg(json{{"GPON", {{"Clear ONU RX Levels Count", 0}}}});
  }
}

TEST_F(OltPassTest, PeerGoneDisarmsAnArmedPortAndMarksProtectionFailed) {
  struct Case {
    const char* name;
    const char* trigger;
    bool typeb;
    bool disarmed;
    bool marked;
  };
  // The first two rows differ in whether there is a trigger to disarm; both mark the protection as
  // failed. In the third the OLT is processed with its peer, and this pass leaves the port and the
  // state alone.
  const Case cases[] = {
      {"armed, processed alone", "Enabled", false, true, true},
      {"not armed, processed alone", "Disabled", false, false, true},
      {"processed with its peer", "Enabled", true, false, false},
  };
  put_cfg(json{{"Protection", {{"Peer", kOpPeer}}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    olt_->clear_calls();
    olt_->script_read("pon.getProtectionTrigger", ReadResult::of(c.trigger));
    olt_->script_read("pon.getProtectionInactivityAlarm", ReadResult::of("Active 100ms"));
    // The records of earlier rows stay in the database, so each row is judged by how many it adds.
    const size_t records = syslog("CNTL").size();
    run_pass(false, c.typeb);
    const json p = stored_state()["Protection"];
    // Comparing with a std::string compares the text; two char pointers would compare addresses.
    // The trigger is written once in the first row and not at all in the others.
    EXPECT_EQ(olt_->calls_of("pon.setProtectionTrigger").size(), c.trigger == std::string("Enabled") && c.marked ? 1u : 0u);
    const auto recs = syslog("CNTL");
    EXPECT_EQ(recs.size(), records + (c.disarmed ? 1 : 0));
    if (c.disarmed) {
      EXPECT_EQ(recs.back(), "Disarmed Protection on OLT 02:00:00:00:0c:01 because Peer OLT 02:00:00:00:0c:99 is gone");
    }
    // The state may still carry the marks of the earlier rows, so the third row is judged by its
    // device calls and records alone.
    if (c.marked) {
      EXPECT_EQ(p["Watch"], "Disabled");
      EXPECT_EQ(p["Auto Protect"], "Failed");
      EXPECT_EQ(p["Inactivity Alarm"], "Active 100ms");
    }
  }
  EXPECT_TRUE(cap_.has(lg::Level::Warning, "OLT 02:00:00:00:0c:01  Disarmed Protection because Peer is gone"));
}

TEST_F(OltPassTest, ProtectionModeIsStoredForAGponOltProcessedAlone) {
  olt_->script_read("pon.getProtectionMode", ReadResult::of("Active"));
  run_pass();
  EXPECT_EQ(stored_state()["Protection"]["Status"], "Active");
  EXPECT_EQ(olt_->calls_of("pon.getProtectionMode").back().args, json{true}) << "read afresh";
}

TEST_F(OltPassTest, EndOfLoopSetsTheActiveListAndWritesTheState) {
  json st = attrs_->get_olt_state(kOpOlt);
  // Changed in the local copy only, so finding this text in the database shows that _end_olt_loop
  // stored the state it was handed.
  st["OLT"]["Model"] = "written by the end";
  const auto started = clock_.now();
  clock_.advance(std::chrono::hours(1) + 2min + 3s + 4us);
  _end_olt_loop(*attrs_, kOpOlt, st, started, {"ORVK00000001"});
  EXPECT_EQ(attrs_->get_active_system()->get_dict()[kOpOlt], json{"ORVK00000001"});
  EXPECT_EQ(stored_state()["OLT"]["Model"], "written by the end");
  EXPECT_TRUE(cap_.has(lg::Level::Debug, ">>> OLT 02:00:00:00:0c:01  Loop Ending (1:02:03.000004)"));
}

TEST(OltPassElapsed, TextHasHoursMinutesSecondsAndMicroseconds) {
  EXPECT_EQ(elapsed_text(0s), "0:00:00");
  EXPECT_EQ(elapsed_text(1500ms), "0:00:01.500000");
  // Hours are not turned into days and are not padded, while minutes and seconds have two digits.
  EXPECT_EQ(elapsed_text(std::chrono::hours(26) + 59s), "26:00:59");
}

}  // namespace
}  // namespace veltrin
