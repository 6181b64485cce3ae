/*
 * Runs the cascading step against a scripted fake OLT and a test database, and checks casc_role on
 * its own. The fixture starts from an OLT that already matches master_cfg(), so a test scripts
 * just the difference it is about and can compare the exact list of writes. run_step() carries
 * state_ through the step and back, which lets one test play several passes in a row. Results are
 * then read from four places: the casc.set calls on the fake, the "Cascading" section of the
 * state, the controller's cascading status and the SYSLOG-OLT records. fresh() has to run between
 * independent scenarios, because calls, state and scripted answers otherwise carry over.
 */
#include "veltrin/devices/olt_cascading.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/support/veltrin/devices/controller_db_test.h"
#include "testing/support/veltrin/devices/dev_fakes.h"
#include "veltrin/devices/controller_attrs.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using common::ReadResult;
using dev_fakes::DevCall;
using dev_fakes::FakeDevApi;
using dev_fakes::FakeDevOlt;
using json = nlohmann::ordered_json;

// Passed for both address arguments of OltPassRun, and the key under which status() looks up the
// result, so the three must stay the same.
constexpr const char* kCascOlt = "aa:bb:cc:dd:ee:01";
constexpr const char* kCascCntl = "e8:b4:70:00:00:31";

// A Master of group "G" (id 5, port 0, slaves 1 and 3) whose OLT already
// holds every configured value; each test scripts the difference it is
// about.
json master_cfg() {
  // {1, 3} becomes a JSON array here: nlohmann builds an object only from a list whose elements
  // are all pairs that start with a string.
  return json{{"Group Name", "G"},
              {"CASC-CFG", "Default"},
              {"Group ID", 5},
              {"Port ID", 0},
              {"Slave Port IDs", {1, 3}},
              {"Max Rate", 2000000},
              {"Max Burst", 65536},
              {"Vlan", {{"TPID", 0x8100}, {"COS", 5}, {"VID", 4000}}},
              {"Multicast MAC Address", "01:80:c2:00:00:0e"},
              {"Response Timeout", 20000},
              {"Request Period", 100000},
              {"Inactivity Timeout", 384000}};
}

// The Slave role comes from the empty list, not from the port number. The port is 3, one of the
// two slaves that master_cfg() names.
json slave_cfg() {
  json c = master_cfg();
  c["Port ID"] = 3;
  c["Slave Port IDs"] = json::array();
  return c;
}

// Combines the gtest fixture with the controller database helper, which supplies db_, attrs_ and
// cap_. The step under test is called directly, never through steps_, so steps_ can stay a set of
// unbuilt steps.
class OltCascadingTest : public ::testing::Test, protected veltrin::testing::ControllerDbTest {
 protected:
  void SetUp() override {
    // The order matters: fresh() uses both the database and attrs_, so both have to exist before
    // it runs. ASSERT_TRUE ends SetUp at once if the database does not start.
    ASSERT_TRUE(start_db());
    make_attrs(kCascCntl);
    steps_ = OltPassSteps::not_built();
    fresh();
  }
  // A new OLT as above, an empty state and no records seen yet.
  void fresh() {
    // A new fake drops the calls and scripted answers of the previous scenario. attrs_ is kept, so
    // it has to be pointed at the new API and its cascading status emptied by hand.
    api_ = std::make_shared<FakeDevApi>();
    attrs_->set_dev_api(api_);
    olt_ = api_->add_olt(kCascOlt);
    script_device(master_cfg(), "Master");
    state_ = json::object();
    attrs_->clear_casc_status();
    // The records of earlier scenarios stay in the collection. Their number is kept as a starting
    // index, so that syslog() returns just what came later; a failed query counts as zero.
    auto docs = db_->db().get_documents("SYSLOG-OLT", json::object());
    syslog_seen_ = docs ? docs->size() : 0;
  }

  // The OLT holding what cfg configures and running as `role`.
  void script_device(const json& cfg, const std::string& role) {
    // Both the configured and the operational state answer with the same role. A test that needs
    // the two to differ, or to change between reads, scripts them again afterwards.
    olt_->script_read("casc.getConfigState", ReadResult::of(role));
    olt_->script_read("casc.getOperState", ReadResult::of(role));
    olt_->script_read("casc.getId", ReadResult::of(json{{"group", cfg["Group ID"]}, {"port", cfg["Port ID"]}}));
    olt_->script_read("casc.getResponseTimeout", ReadResult::of(cfg["Response Timeout"]));
    olt_->script_read("casc.getRequestPeriod", ReadResult::of(cfg["Request Period"]));
    olt_->script_read("casc.getInactivityTimeout", ReadResult::of(cfg["Inactivity Timeout"]));
    olt_->script_read("casc.getMaxRate", ReadResult::of(cfg["Max Rate"]));
    olt_->script_read("casc.getMaxBurst", ReadResult::of(cfg["Max Burst"]));
    olt_->script_read("casc.getMcastMacAddress", ReadResult::of(cfg["Multicast MAC Address"]));
    olt_->script_read("casc.getVlan", ReadResult::of(json{
                                          {"tpid", cfg["Vlan"]["TPID"]}, {"cos", cfg["Vlan"]["COS"]}, {"vid", cfg["Vlan"]["VID"]}}));
    // A text in place of the list, such as "No Slaves", is scripted as an empty table, since the
    // device answers with a list of ports.
    olt_->script_read("casc.getSlavePortIdTable",
                      ReadResult::of(cfg["Slave Port IDs"].is_array() ? cfg["Slave Port IDs"] : json::array()));
    olt_->script_read("casc.getDuplicateMasterDetect", ReadResult::of(false));
    // The quiet baseline: no missed slaves, and 65535 for the other two. The step is expected to
    // store a null "missed" as an empty list and a null "unexpected" as 65535.
    olt_->script_read("casc.getErroredSlaves",
                      ReadResult::of(json{{"missed", nullptr}, {"late", 65535}, {"unexpected", 65535}}));
    // A single entry without a port id. The step is expected to leave such entries out of "Slave
    // Delays".
    olt_->script_read("casc.getSlaveResponseDelays",
                      ReadResult::of(json::array({json{{"slave_port_id", nullptr},
                                                       {"response_delay", nullptr},
                                                       {"network_delay", nullptr}}})));
  }

  // Returns the step's own result, where true means failure. A new OltPassRun is built for each
  // call, so only state_, the fake and attrs_ link one run to the next.
  bool run_step(const json& cfg) {
    OltPassRun run(*attrs_, *api_, olt_, steps_, kCascOlt, kCascOlt);
    run.olt_state = state_;
    const bool failed = olt_config_cascading(run, cfg);
    // Copied back after a failure too, so that tests can check what a failed step left in the
    // state.
    state_ = run.olt_state;
    return failed;
  }
  std::string status() const { return attrs_->get_casc_status().value(kCascOlt, std::string("<none>")); }
  std::vector<DevCall> casc_sets() const {
    std::vector<DevCall> out;
    // rfind with position 0 matches only at the start, so this is a prefix test. Reads are dropped
    // and the order of the writes is kept, which lets tests check order and count in one
    // comparison.
    for (const auto& c : olt_->calls())
      if (c.op.rfind("casc.set", 0) == 0) out.push_back(c);
    return out;
  }
  // The OLT records of one severity written since fresh().
  std::vector<std::string> syslog(const std::string& severity) {
    std::vector<std::string> out;
    const std::vector<json> docs =
        db_->db().get_documents("SYSLOG-OLT", json::object()).value_or(std::vector<json>{});
    // Starting at syslog_seen_ skips the records of earlier scenarios. This relies on the query
    // returning documents in the order they were written.
    for (size_t i = syslog_seen_; i < docs.size(); ++i)
      if (docs[i].value("severity", "") == severity) out.push_back(docs[i].value("message", ""));
    return out;
  }

  // Shared with attrs_, which receives the same pointer in fresh().
  std::shared_ptr<FakeDevApi> api_;
  std::shared_ptr<FakeDevOlt> olt_;
  OltPassSteps steps_;
  json state_ = json::object();
  size_t syslog_seen_ = 0;
};

// An empty configuration means Disabled. A list with entries or the exact text "No Slaves" makes a
// Master, while a missing list, an empty list or some other text makes a Slave. An empty list and
// "No Slaves" therefore give different roles.
TEST(CascRole, FromTheSlaveListAndWhetherThereIsAConfiguration) {
  struct Case {
    json cfg;
    const char* role;
  } cases[] = {
      {json::object(), "Disabled"},
      {json{{"Group Name", "G"}, {"Slave Port IDs", json::array()}}, "Slave"},
      {json{{"Group Name", "G"}}, "Slave"},
      {json{{"Group Name", "G"}, {"Slave Port IDs", {2}}}, "Master"},
      {json{{"Group Name", "G"}, {"Slave Port IDs", "No Slaves"}}, "Master"},
      {json{{"Group Name", "G"}, {"Slave Port IDs", "some"}}, "Slave"},
  };
  for (const auto& c : cases) EXPECT_EQ(casc_role(c.cfg), c.role) << c.cfg.dump();
}

// Device and configuration agree, so no write and no INFO record may appear, yet the state is
// still filled from the reads. The scripted reports replace the quiet baseline, to show how they
// are translated.
TEST_F(OltCascadingTest, AMasterInPlaceIsOnlyReadAndItsReportsGoToTheState) {
  olt_->script_read("casc.getDuplicateMasterDetect", ReadResult::of(true));
  olt_->script_read("casc.getErroredSlaves",
                    ReadResult::of(json{{"missed", {3}}, {"late", 1}, {"unexpected", nullptr}}));
  // The second entry has delays but no port id, so just the one for port 1 may reach the state.
  olt_->script_read("casc.getSlaveResponseDelays",
                    ReadResult::of(json::array({json{{"slave_port_id", 1}, {"response_delay", 900}, {"network_delay", 400}},
                                                json{{"slave_port_id", nullptr}, {"response_delay", 7}, {"network_delay", 7}}})));
  ASSERT_FALSE(run_step(master_cfg()));
  EXPECT_EQ(casc_sets(), std::vector<DevCall>{});
  EXPECT_EQ(status(), "Operating as Master");
  const json& c = state_["Cascading"];
  EXPECT_EQ(c["Status"], "Master");
  EXPECT_EQ(c["Group Name"], "G");
  EXPECT_EQ(c["CASC-CFG"], "Default");
  EXPECT_EQ(c["Group ID"], 5);
  EXPECT_EQ(c["Port ID"], 0);
  EXPECT_EQ(c["Slave Port IDs"], json({1, 3}));
  EXPECT_EQ(c["Duplicate Master"], true);
  // The scripted null for "unexpected" comes out as 65535, while real values pass through
  // unchanged.
  EXPECT_EQ(c["Errored Slaves"], (json{{"Missed", {3}}, {"Late", 1}, {"Unexpected", 65535}}));
  EXPECT_EQ(c["Slave Delays"],
            json::array({json{{"Port ID", 1}, {"Response Delay", 900}, {"Network Delay", 400}}}));
  EXPECT_EQ(syslog("6-INFO"), std::vector<std::string>{});
}

TEST_F(OltCascadingTest, EachDifferingSettingIsSetOnceAndAFailureNamesItAndStopsTheStep) {
  // One row is run twice, accepted and refused. The status text can be shared by two settings that
  // one call writes, while the records name the setting that differs.
  struct Case {
    const char* what;
    std::function<void(json& cfg)> change;
    // The one write expected, with its full arguments. Calls that carry two values repeat the
    // unchanged one: a new group 6 gives {6, 0}, and a new period of 50000 gives {20000, 50000}.
    // The slave list {3, 1, 2} is written sorted, as [1, 2, 3].
    DevCall set;
    // One record for each value that changed, not for each call: changing both ids gives one setId
    // call but two records. The TPID 0x8100 appears in decimal, as 33024.
    std::vector<std::string> records;  // on success
    const char* failure_status;
    std::vector<std::string> alerts;  // on failure
  } cases[] = {
      {"group id", [](json& c) { c["Group ID"] = 6; }, {"casc.setId", {6, 0}},
       {"Changed Cascading Group ID to 6"}, "Failed to change Group ID/Port ID",
       {"OLT Cascading Group ID failed to set to 6"}},
      {"both ids", [](json& c) { c["Group ID"] = 6, c["Port ID"] = 2; }, {"casc.setId", {6, 2}},
       {"Changed Cascading Group ID to 6", "Changed Cascading Port ID to 2"}, "Failed to change Group ID/Port ID",
       {"OLT Cascading Group ID failed to set to 6", "OLT Cascading Port ID failed to set to 2"}},
      {"request period", [](json& c) { c["Request Period"] = 50000; }, {"casc.setMasterTimes", {20000, 50000}},
       {"Changed Cascading Request Period to 50000"}, "Failed to change Response Time/Request Period",
       {"OLT Cascading Request Period failed to set to 50000"}},
      {"response timeout", [](json& c) { c["Response Timeout"] = 30000; }, {"casc.setMasterTimes", {30000, 100000}},
       {"Changed Cascading Response Timeout to 30000"}, "Failed to change Response Time/Request Period",
       {"OLT Cascading Response Timeout failed to set to 30000"}},
      {"max rate", [](json& c) { c["Max Rate"] = 3000000; }, {"casc.setMaxRate", {3000000}},
       {"Changed Cascading Max Rate to 3000000"}, "Failed to change Max Rate",
       {"OLT Cascading Max Rate failed to set to 3000000"}},
      {"max burst", [](json& c) { c["Max Burst"] = 131072; }, {"casc.setMaxBurst", {131072}},
       {"Changed Cascading Max Burst to 131072"}, "Failed to change Max Burst",
       {"OLT Cascading Max Burst failed to set to 131072"}},
      {"multicast MAC", [](json& c) { c["Multicast MAC Address"] = "01:80:c2:00:00:0f"; },
       {"casc.setMcastMacAddress", {"01:80:c2:00:00:0f"}},
       {"Changed Cascading Multicast MAC Address to 01:80:c2:00:00:0f"}, "Failed to change Multicast MAC Address",
       {"OLT Cascading Multicast MAC Address failed to set to 01:80:c2:00:00:0f"}},
      {"vlan", [](json& c) { c["Vlan"]["VID"] = 4001; },
       {"casc.setVlan", json::array({json{{"tpid", 0x8100}, {"cos", 5}, {"vid", 4001}}})},
       {"Changed Cascading VLAN to TPID 33024 COS 5 VID 4001"}, "Failed to change Vlan",
       {"OLT Cascading VLAN failed to set TPID 33024 COS 5 VID 4001"}},
      {"slave table", [](json& c) { c["Slave Port IDs"] = {3, 1, 2}; },
       {"casc.setSlavePortIdTable", json::array({json({1, 2, 3})})}, {"Changed Cascading Slave Port IDs to [1, 2, 3]"},
       "Failed to change Slave Port IDs", {"OLT Cascading Slave Port IDs failed to set to [1, 2, 3]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool ok : {true, false}) {
      SCOPED_TRACE(ok ? "accepted" : "refused");
      // Without this, the calls and records of the accepted run would be counted in the refused
      // one.
      fresh();
      json cfg = master_cfg();
      c.change(cfg);
      olt_->script_result(c.set.op, ok);
      EXPECT_EQ(run_step(cfg), !ok);
      // Exactly one write in both runs: after a refusal the step neither tries again nor goes on
      // to write another setting.
      EXPECT_EQ(casc_sets(), std::vector<DevCall>{c.set});
      if (ok) {
        EXPECT_EQ(syslog("6-INFO"), c.records);
        EXPECT_EQ(status(), "Operating as Master");
      } else {
        EXPECT_EQ(syslog("1-ALERT"), c.alerts);
        EXPECT_EQ(status(), c.failure_status);
        // fresh() emptied the state, so a "Status" here could only come from the refresh at the
        // end of the step.
        EXPECT_FALSE(state_["Cascading"].contains("Status")) << "the refresh needs a clean run";
      }
    }
  }
}

TEST_F(OltCascadingTest, ASlaveGetsItsTimeoutButNoMasterSettingsAndDropsTheMastersFields) {
  script_device(slave_cfg(), "Slave");
  // Fields left from a time as Master. The step has to remove them, since a Slave does not write
  // them anew.
  state_["Cascading"] = json{{"Slave Port IDs", {1}}, {"Duplicate Master", false}, {"Errored Slaves", json::object()},
                             {"Slave Delays", json::array()}};
  json cfg = slave_cfg();
  cfg["Inactivity Timeout"] = 500000;
  cfg["Request Period"] = 90000;  // a Master's time: not applied
  cfg["Max Rate"] = 5000000;
  ASSERT_FALSE(run_step(cfg));
  // Three values differ from the device but one write is expected, because the request period and
  // the maximum rate are applied only on a Master.
  EXPECT_EQ(casc_sets(), (std::vector<DevCall>{{"casc.setInactivityTimeout", {500000}}}));
  EXPECT_EQ(syslog("6-INFO"), std::vector<std::string>{"Changed Cascading Inactivity Timeout to 500000"});
  for (const char* k : {"Slave Port IDs", "Duplicate Master", "Errored Slaves", "Slave Delays"})
    EXPECT_FALSE(state_["Cascading"].contains(k)) << k;
  EXPECT_EQ(state_["Cascading"]["Status"], "Slave");
  EXPECT_EQ(status(), "Operating as Slave");
  EXPECT_FALSE(olt_->calls_of("casc.getDuplicateMasterDetect").size()) << "a Slave's reports are not read";

  // Without a configured time-out the OLT's stays.
  olt_->clear_calls();
  // A missing key must not be taken as zero or replaced by a default, either of which would cause
  // a write.
  cfg.erase("Inactivity Timeout");
  ASSERT_FALSE(run_step(cfg));
  EXPECT_EQ(casc_sets(), std::vector<DevCall>{});
}

TEST_F(OltCascadingTest, ARoleChangeWritesTheSlaveTableFirstAndStoresTheMode) {
  script_device(master_cfg(), "Disabled");
  // The device's table is empty, so [1, 3] has to be written before the OLT becomes Master.
  olt_->script_read("casc.getSlavePortIdTable", ReadResult::of(json::array()));
  ASSERT_FALSE(run_step(master_cfg()));
  // The comparison covers the order: the slave table is in place before the OLT is switched to
  // Master.
  EXPECT_EQ(casc_sets(), (std::vector<DevCall>{{"casc.setSlavePortIdTable", json::array({json({1, 3})})},
                                               {"casc.setConfigState", {"Master"}}}));
  EXPECT_EQ(state_["Cascading"]["Mode"], "Master");
  EXPECT_EQ(syslog("6-INFO"),
            (std::vector<std::string>{"Changed Cascading Slave Port IDs to [1, 3]", "Changed Cascading State to Master"}));

  // The state refused: the status names the role.
  fresh();
  script_device(master_cfg(), "Slave");
  olt_->script_result("casc.setConfigState", false);
  EXPECT_TRUE(run_step(master_cfg()));
  EXPECT_EQ(status(), "Failed to change Mode to Master");
  EXPECT_EQ(syslog("1-ALERT"), std::vector<std::string>{"OLT Cascading State failed to set to Master"});
  // "Mode" records a change the OLT accepted, so a refused one must leave it out.
  EXPECT_FALSE(state_["Cascading"].contains("Mode"));

  // A refused slave table stops before the state.
  fresh();
  // The scripted table already reads [1, 3], yet its write is still expected and its refusal stops
  // the step. On this role change the table is written even when it matches.
  script_device(master_cfg(), "Disabled");
  olt_->script_result("casc.setSlavePortIdTable", false);
  EXPECT_TRUE(run_step(master_cfg()));
  EXPECT_EQ(status(), "Failed to change Slave Port IDs");
  EXPECT_TRUE(olt_->calls_of("casc.setConfigState").empty());
}

// "No Slaves" keeps the OLT a Master, but with an empty table, so the port 2 still held by the
// device has to go.
TEST_F(OltCascadingTest, NoSlavesMeansAnEmptyTable) {
  json cfg = master_cfg();
  cfg["Slave Port IDs"] = "No Slaves";
  olt_->script_read("casc.getSlavePortIdTable", ReadResult::of(json({2})));
  ASSERT_FALSE(run_step(cfg));
  // The call has one argument, which is itself an empty list; it is not a call without arguments.
  EXPECT_EQ(casc_sets(), (std::vector<DevCall>{{"casc.setSlavePortIdTable", json::array({json::array()})}}));
  EXPECT_EQ(syslog("6-INFO"), std::vector<std::string>{"Changed Cascading Slave Port IDs to []"});
  EXPECT_EQ(state_["Cascading"]["Slave Port IDs"], json::array());
}

TEST_F(OltCascadingTest, OutOfItsGroupTheOltIsDisabledOnceAndThenOnlyItsStatusIsRead) {
  state_["Cascading"] = json{{"Mode", "Master"}, {"Status", "Master"}, {"Group Name", "G"}, {"Slave Port IDs", {1}}};
  // Successive reads give successive answers: the first run finds a Master and disables it, and
  // later reads see it disabled.
  olt_->script_reads("casc.getConfigState", {ReadResult::of("Master"), ReadResult::of("Disabled")});
  olt_->script_read("casc.getOperState", ReadResult::of("Disabled"));
  ASSERT_FALSE(run_step(json::object()));
  EXPECT_EQ(casc_sets(), (std::vector<DevCall>{{"casc.setConfigState", {"Disabled"}}}));
  // Group name and slave ports are gone and nothing else is left. ordered_json compares its
  // members in order, so "Mode" has to come before "Status".
  EXPECT_EQ(state_["Cascading"], (json{{"Mode", "Disabled"}, {"Status", "Disabled"}}));
  EXPECT_EQ(syslog("6-INFO"), std::vector<std::string>{"Changed Cascading State to Disabled"});
  EXPECT_EQ(status(), "Operating as Disabled");

  olt_->clear_calls();
  ASSERT_FALSE(run_step(json::object()));
  EXPECT_EQ(casc_sets(), std::vector<DevCall>{});
  EXPECT_EQ(state_["Cascading"], (json{{"Mode", "Disabled"}, {"Status", "Disabled"}}));
  // clear_calls() does not touch the records, so the single one from the first run is still
  // counted and the second run must add none.
  EXPECT_EQ(syslog("6-INFO").size(), 1u);
}

TEST_F(OltCascadingTest, OutOfItsGroupAFailedReadOrDisableFails) {
  // Without knowing the current mode the step must not write, so it fails before the disable.
  olt_->script_read("casc.getConfigState", ReadResult::no_answer());
  EXPECT_TRUE(run_step(json::object()));
  EXPECT_EQ(status(), "Failed to obtain Mode");
  EXPECT_EQ(casc_sets(), std::vector<DevCall>{});

  fresh();
  // The baseline device is a Master, so the step has to disable it, and the refusal has to appear
  // in the status, in the records and in the log.
  olt_->script_result("casc.setConfigState", false);
  EXPECT_TRUE(run_step(json::object()));
  EXPECT_EQ(status(), "Failure to Disable");
  EXPECT_EQ(syslog("1-ALERT"), std::vector<std::string>{"OLT Cascading State failed to set to Disabled"});
  EXPECT_TRUE(cap_.has(lg::Level::Error, std::string("OLT ") + kCascOlt + "  Changing Cascading State to Disabled failed"));
}

// The configuration asks for a Master, but an OLT without the cascading object cannot take it.
// That is reported as a status and not as a failure, so a pass can go on, and old Master fields
// are cleared.
TEST_F(OltCascadingTest, WithoutACascadingObjectTheStateSaysDisabledAndNothingFails) {
  olt_->set_cascading(false);
  state_["Cascading"] = json{{"Mode", "Master"}, {"Slave Port IDs", {1}}};
  EXPECT_FALSE(run_step(master_cfg()));
  EXPECT_EQ(state_["Cascading"], (json{{"Mode", "Disabled"}, {"Status", "Disabled"}}));
  EXPECT_EQ(status(), "Firmware does not support Cascading");
}

TEST_F(OltCascadingTest, AnUnreadableOperationalStateOrReportLeavesWhatTheStateHeld) {
  state_["Cascading"] = json{{"Status", "Master"}, {"Duplicate Master", true}, {"Slave Delays", json::array()}};
  // Two of the three reports stay unanswered. Their old values are kept, while the errored slaves,
  // which can be read, are still updated.
  olt_->script_read("casc.getDuplicateMasterDetect", ReadResult::no_answer());
  olt_->script_read("casc.getSlaveResponseDelays", ReadResult::no_answer());
  ASSERT_FALSE(run_step(master_cfg()));
  EXPECT_EQ(state_["Cascading"]["Duplicate Master"], true);
  EXPECT_EQ(state_["Cascading"]["Slave Delays"], json::array());
  EXPECT_EQ(state_["Cascading"]["Errored Slaves"], (json{{"Missed", json::array()}, {"Late", 65535}, {"Unexpected", 65535}}));

  // The role in place, then no answer for the refresh: no failure, the
  // status says so.
  fresh();
  state_["Cascading"] = json{{"Status", "Master"}};
  // The first answer shows the role in place, so nothing needs changing; the second is the
  // refresh, which may fail without failing the step.
  olt_->script_reads("casc.getOperState", {ReadResult::of("Master"), ReadResult::no_answer()});
  EXPECT_FALSE(run_step(master_cfg()));
  EXPECT_EQ(status(), "Failed to obtain Mode");
  EXPECT_EQ(state_["Cascading"]["Status"], "Master");
}

// [3, 1] and [1, 3] name the same ports. Comparing them in order would rewrite the table on each
// pass.
TEST_F(OltCascadingTest, ADeviceTableInAnotherOrderIsNotRewritten) {
  olt_->script_read("casc.getSlavePortIdTable", ReadResult::of(json({3, 1})));
  ASSERT_FALSE(run_step(master_cfg()));
  EXPECT_EQ(casc_sets(), std::vector<DevCall>{});
}

}  // namespace
}  // namespace veltrin
