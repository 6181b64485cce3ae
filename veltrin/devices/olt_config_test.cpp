/*
 * Exercises olt_config and its single steps against a scripted fake OLT and a test database that
 * holds the default configuration. A test changes cfg_, state_ or the fake's answers, builds a run
 * from them, calls the whole sequence or one step, then checks the calls the fake recorded, the
 * state the run wrote and the syslog records. Scripted answers and recorded calls outlive a run,
 * so table-driven tests set or clear what matters before the next row. run_config also carries the
 * written state into the next run, while make_run alone leaves state_ as it was.
 */
#include "veltrin/devices/olt_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/support/veltrin/devices/controller_db_test.h"
#include "testing/support/veltrin/devices/dev_fakes.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/controller_passes.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using common::ReadResult;
using dev_fakes::DevCall;
using dev_fakes::FakeDevApi;
using dev_fakes::FakeDevOlt;
using json = nlohmann::ordered_json;

constexpr const char* kCfgOlt = "aa:bb:cc:dd:ee:ff";
constexpr const char* kCfgCntl = "e8:b4:70:00:00:09";
// The last four bytes of kCfgOlt, cc:dd:ee:ff, read as one number with the first byte highest:
// 3437096703. That is too large for a signed 32-bit int, hence long long.
constexpr long long kMacPonId = 0xccddeeff;

// A GPON OLT whose settings already match the default configuration; each
// test scripts the difference it is about. The reset step is scripted: a
// forced disable switches the fake's port off, as the real one does.
class OltConfigTest : public ::testing::Test, protected veltrin::testing::ControllerDbTest {
 protected:
  // The order matters: the defaults need a started database, the fake API has to exist on attrs_
  // before a run uses it, and cfg_ is loaded last from the defaults. The ASSERTs stop the setup
  // early, since nothing after them makes sense without a database.
  void SetUp() override {
    ASSERT_TRUE(start_db());
    ASSERT_TRUE(db_->db_create_defaults());
    make_attrs(kCfgCntl);
    attrs_->set_dev_api(api_);
    olt_ = api_->add_olt(kCfgOlt);
    // A scripted answer stays until it is scripted again, and an accepted set does not change it.
    // A test that needs the device to look different after a set has to script the new reading
    // itself.
    olt_->script_read("getLogEvents", ReadResult::of(false));
    olt_->script_read("getLogLevel", ReadResult::of("INFO"));
    olt_->script_read("getPonMode", ReadResult::of("GPON"));
    olt_->script_read("pon.getPonId", ReadResult::of(kMacPonId));
    olt_->script_read("pon.getGponEncryptionMode", ReadResult::of("Disabled"));
    olt_->script_read("pon.getKeyLifetime", ReadResult::of(600));
    olt_->script_read("pon.getEponZeroOverheadEncryption", ReadResult::of(false));
    olt_->script_read("getMacLearningAge", ReadResult::of(300));
    olt_->script_read("getMacMoveState", ReadResult::of(false));
    olt_->script_read("pon.getSharedDownstreamPolicer", ReadResult::of("Enabled"));
    olt_->script_read("pon.getState", ReadResult::of(1));
    olt_->script_read("pon.getProtectionMode", ReadResult::of("Standby"));
    olt_->script_read("pon.getProtectionState", ReadResult::of("Disabled"));
    olt_->script_read("pon.getProtectionTrigger", ReadResult::of("Disabled"));

    // Four steps are replaced by lambdas that record their call and return a result the test
    // chooses. They capture the fixture, so a run must not be used after the test object is gone.
    steps_ = OltPassSteps::not_built();
    steps_.olt_reset = [this](OltPassRun&, bool force_reset, bool force_disable) {
      resets_.push_back({force_reset, force_disable});
      // Later steps read the port again, so a successful disable has to show up as state 0.
      // Without this the enable step would find a refused OLT still on and disable it a second
      // time. A reset scripted to fail leaves the port reading alone.
      if (force_disable && !reset_result_.failed) olt_->script_read("pon.getState", ReadResult::of(0));
      return reset_result_;
    };
    steps_.olt_config_firmware = [this](OltPassRun&) {
      order_.push_back("firmware");
      return firmware_result_;
    };
    steps_.olt_config_phy = [this](OltPassRun&) {
      order_.push_back("phy");
      return phy_result_;
    };
    steps_.olt_config_cascading = [this](OltPassRun&, const json& casc) {
      order_.push_back("cascading");
      casc_seen_ = casc;
      // This step reports with a bare bool, where true means failure, unlike the firmware and PHY
      // steps, which return an OltStepResult.
      return cascading_failed_;
    };
    // Tests edit this loaded document in memory; the edits reach a run through make_run and are
    // not written back to the database.
    cfg_ = db_->db_get_config("OLT", kCfgOlt);
  }

  // Hands cfg_ and state_ to a new run, so a test must change both before calling this. Pass
  // allowed as false to model an OLT that was refused admission.
  std::unique_ptr<OltPassRun> make_run(bool allowed = true) {
    auto run = std::make_unique<OltPassRun>(*attrs_, *api_, olt_, steps_, kCfgOlt, kCfgOlt);
    run->olt_cfg = cfg_;
    run->olt_state = state_;
    run->allowed = allowed;
    return run;
  }
  // Runs the whole sequence and keeps the state it wrote.
  OltStepResult run_config(bool allowed = true) {
    auto run = make_run(allowed);
    // The cascading document is a recognisable marker: the fake cascading step keeps what it
    // receives in casc_seen_, which shows that olt_config passes it through unchanged.
    OltStepResult r = olt_config(*run, json{{"casc", 1}});
    // The next run_config starts from this state, as a later pass over the same OLT would. A test
    // that wants a fresh start has to reset state_ to an empty object.
    state_ = run->olt_state;
    return r;
  }
  // The OLT records written since the last mark_syslog, of one severity or
  // all.
  std::vector<std::string> syslog(const std::string& severity = "") {
    std::vector<std::string> out;
    // Reads the whole collection and skips the first syslog_seen_ entries, so it relies on records
    // coming back in the order they were written. If the read gives no result, the list is empty.
    if (auto docs = db_->db().get_documents("SYSLOG-OLT", json::object()))
      for (size_t i = syslog_seen_; i < docs->size(); ++i)
        if (severity.empty() || (*docs)[i].value("severity", "") == severity)
          out.push_back((*docs)[i].value("message", ""));
    return out;
  }
  void mark_syslog() {
    // Remembers a count, not a time: with 3 records present, the next syslog() starts at index 3.
    auto docs = db_->db().get_documents("SYSLOG-OLT", json::object());
    syslog_seen_ = docs ? docs->size() : 0;
  }
  bool called(const std::string& op) const { return !olt_->calls_of(op).empty(); }
  // Picks out the calls that change the device. Names such as pon.setPonId match on ".set", names
  // such as setPonMode match because rfind with position 0 tests for a prefix, and the two enable
  // calls are listed by name because they contain neither. A new changing call with another kind
  // of name must be added here, or the test for a matching OLT would overlook it.
  std::vector<DevCall> sets() const {
    std::vector<DevCall> out;
    for (const auto& c : olt_->calls())
      if (c.op.find(".set") != std::string::npos || c.op.rfind("set", 0) == 0 || c.op == "pon.enablePort" ||
          c.op == "enableLogEvents")
        out.push_back(c);
    return out;
  }

  std::shared_ptr<FakeDevApi> api_ = std::make_shared<FakeDevApi>();
  std::shared_ptr<FakeDevOlt> olt_;
  OltPassSteps steps_;
  json cfg_;
  json state_ = json::object();
  // One pair per call of the reset step, as (force_reset, force_disable); {false, true} is a plain
  // switch-off of the port.
  std::vector<std::pair<bool, bool>> resets_;
  // Holds the firmware, PHY and cascading steps as they run. The reset step is kept apart in
  // resets_, so a disable does not disturb the comparisons of order_.
  std::vector<std::string> order_;
  // The scripted step results are written as {reset_hit, failed}; left at their defaults they let
  // the sequence go on.
  OltStepResult reset_result_;
  OltStepResult firmware_result_;
  OltStepResult phy_result_;
  bool cascading_failed_ = false;
  json casc_seen_;
  size_t syslog_seen_ = 0;
};

// ---------------------------------------------------------------- sequence

TEST_F(OltConfigTest, MatchingOltSendsNoSetAndRunsEveryStepInOrder) {
  const OltStepResult r = run_config();
  EXPECT_FALSE(r.failed);
  EXPECT_FALSE(r.reset_hit);
  EXPECT_EQ(sets(), std::vector<DevCall>{});
  EXPECT_TRUE(resets_.empty());
  EXPECT_EQ(order_, (std::vector<std::string>{"firmware", "phy", "cascading"}));
  EXPECT_EQ(casc_seen_, (json{{"casc", 1}}));
  EXPECT_EQ(state_["OLT"]["PON Mode"], "GPON");
  EXPECT_EQ(state_["OLT"]["PON Enable"], true);
  // The device reads INFO but its log events are off, and the state reports that as NONE.
  EXPECT_EQ(state_["OLT"]["Debug Log Level"], "NONE");
  // The device answers with the text "Enabled", while the state holds a bool.
  EXPECT_EQ(state_["OLT"]["Shared Downstream Policer"], true);
  // The default configuration leads to the ID built from the MAC. The fake already reports that
  // ID, which is why no set is expected above.
  EXPECT_EQ(state_["GPON"]["PON ID"], kMacPonId);
  EXPECT_EQ(state_["GPON"]["Encryption"], "Disabled");
  EXPECT_EQ(state_["GPON"]["Encryption Key Time"], 600);
  EXPECT_EQ(state_["MAC Learning"], (json{{"Age Limit", 300}, {"Allow CPEs To Move", false}}));
  EXPECT_TRUE(syslog().empty());
}

// Each row makes one step end the sequence and names the steps that still ran. A reset and a
// failure stop it alike, but they come back in different fields of the result: {true, false}
// against {false, true}. A cascading or MAC learning failure, reported by its step as a bool, has
// to arrive as {false, true}.
TEST_F(OltConfigTest, AStepThatFailsOrResetsEndsTheSequence) {
  struct Case {
    const char* what;
    OltStepResult firmware, phy;
    bool cascading_failed;
    bool mac_age_unreadable;
    OltStepResult want;
    std::vector<std::string> order;
    bool reaches_enable;
  };
  const std::vector<Case> cases = {
      {"firmware reset", {true, false}, {}, false, false, {true, false}, {"firmware"}, false},
      {"firmware failure", {false, true}, {}, false, false, {false, true}, {"firmware"}, false},
      {"phy reset", {}, {true, false}, false, false, {true, false}, {"firmware", "phy"}, false},
      {"phy failure", {}, {false, true}, false, false, {false, true}, {"firmware", "phy"}, false},
      {"cascading failure", {}, {}, true, false, {false, true}, {"firmware", "phy", "cascading"}, false},
      {"MAC learning failure", {}, {}, false, true, {false, true}, {"firmware", "phy", "cascading"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // called() searches the whole recorded history, so calls left from the previous row would
    // count for this one.
    olt_->clear_calls();
    order_.clear();
    firmware_result_ = c.firmware;
    phy_result_ = c.phy;
    cascading_failed_ = c.cascading_failed;
    // Both outcomes are scripted, so a row does not inherit the reading of the row before it.
    olt_->script_read("getMacLearningAge", c.mac_age_unreadable ? ReadResult::no_answer() : ReadResult::of(300));
    const OltStepResult r = run_config();
    EXPECT_EQ(r.reset_hit, c.want.reset_hit);
    EXPECT_EQ(r.failed, c.want.failed);
    EXPECT_EQ(order_, c.order);
    // The policer read stands for everything behind MAC learning. It is expected to be missing in
    // all rows, because the latest failure listed here is that of MAC learning itself.
    EXPECT_EQ(called("pon.getSharedDownstreamPolicer"), c.reaches_enable);
  }
}

// ---------------------------------------------------------------- log events

TEST_F(OltConfigTest, LogEventsFollowTheDebugLogLevel) {
  struct Case {
    const char* what;
    const char* level_cfg;
    bool events_on;
    bool disable_ok;
    const char* level_dev;
    std::vector<DevCall> calls;
    json state_level;  // the fake reads back level_dev
  };
  const std::vector<Case> cases = {
      {"NONE, events on: switched off", "NONE", true, true, "INFO", {{"enableLogEvents", {false}}}, "NONE"},
      {"NONE, switch-off refused: no level stored", "NONE", true, false, "INFO", {{"enableLogEvents", {false}}},
       nullptr},
      {"NONE, events off: nothing", "NONE", false, true, "INFO", {}, "NONE"},
      {"DEBUG, events off: on and level set",
       "DEBUG",
       false,
       true,
       "INFO",
       {{"enableLogEvents", {true}}, {"setLogLevel", {"DEBUG"}}},
       "INFO"},
      {"level already right", "ERROR", true, true, "ERROR", {}, "ERROR"},
  };
  // The log step runs before firmware, so a scripted firmware failure cuts the run short right
  // after the part under test.
  firmware_result_ = {false, true};  // only the log step matters here
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    olt_->clear_calls();
    cfg_["OLT"]["Debug Log Level"] = c.level_cfg;
    olt_->script_read("getLogEvents", ReadResult::of(c.events_on));
    olt_->script_read("getLogLevel", ReadResult::of(c.level_dev));
    olt_->script_result("enableLogEvents", c.disable_ok);
    // The run is built directly instead of through run_config, which keeps state_ empty. Otherwise
    // the NONE stored by the first row could hide that the second row stores no level.
    auto run = make_run();
    olt_config(*run, json::object());
    std::vector<DevCall> log_calls;
    for (const auto& call : olt_->calls())
      if (call.op == "enableLogEvents" || call.op == "setLogLevel") log_calls.push_back(call);
    EXPECT_EQ(log_calls, c.calls);
    const json& olt = run->olt_state["OLT"];
    // A missing key is turned into null to match nullptr in the table. The contains check is
    // needed because olt is const, and operator[] on a const json requires the key to exist.
    EXPECT_EQ(olt.contains("Debug Log Level") ? olt["Debug Log Level"] : json(), c.state_level);
  }
}

TEST_F(OltConfigTest, UnreadableLogSettingsFailBeforeAnyOtherStep) {
  for (const char* op : {"getLogEvents", "getLogLevel"}) {
    SCOPED_TRACE(op);
    // Both readings are made good first, then one of them is broken, so that each pass of the loop
    // fails for a single reason.
    olt_->script_read("getLogEvents", ReadResult::of(false));
    olt_->script_read("getLogLevel", ReadResult::of("INFO"));
    olt_->script_read(op, ReadResult::no_answer());
    order_.clear();
    const OltStepResult r = run_config();
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(r.reset_hit);
    EXPECT_TRUE(order_.empty());
    EXPECT_TRUE(cap_.has(lg::Level::Warning, "Log Event Enable or Log Level not readable"));
  }
}

// ---------------------------------------------------------------- PON mode and ID

TEST_F(OltConfigTest, PonModeChangeResetsAndRecordsOnlyItsOutcome) {
  cfg_["OLT"]["PON Mode"] = "EPON";
  OltStepResult r = run_config();
  EXPECT_TRUE(r.reset_hit);
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(olt_->calls_of("setPonMode"), (std::vector<DevCall>{{"setPonMode", {"EPON"}}}));
  EXPECT_EQ(state_["OLT"]["PON Mode"], "EPON");
  EXPECT_EQ(order_, (std::vector<std::string>{"firmware"})) << "the reset ends the sequence";
  EXPECT_EQ(syslog("6-INFO"), (std::vector<std::string>{"OLT PON Mode changed to EPON", "PON Mode changed to EPON"}));

  // A refused change writes no "changed" record at all.
  mark_syslog();
  olt_->script_result("setPonMode", false);
  // The first run left EPON in state_. Starting empty proves that the GPON expected below was
  // written by the second run.
  state_ = json::object();
  r = run_config();
  EXPECT_TRUE(r.failed);
  EXPECT_FALSE(r.reset_hit);
  EXPECT_EQ(state_["OLT"]["PON Mode"], "GPON");
  EXPECT_EQ(syslog(), (std::vector<std::string>{"ERROR-PON Mode change to EPON failed"}));
  EXPECT_EQ(syslog("1-ALERT").size(), 1u);
}

// A configured ID of 0 and a missing one both fall back to the MAC: with the device at 7, the ID
// sent is 0xccddeeff. Otherwise the configured ID is compared with the device's and sent on a
// difference. The state tells what the device ends up with, so a refused 0x1234 leaves 7, and an
// unreadable ID is stored as 0 with no set tried.
TEST_F(OltConfigTest, PonIdComesFromTheConfigurationOrTheMac) {
  struct Case {
    const char* what;
    json cfg_id;  // null: key removed
    ReadResult dev;
    bool set_ok;
    json want_set;  // null: no set
    long long state_id;
    bool failed;
  };
  const std::vector<Case> cases = {
      {"0 takes the MAC's last four bytes", 0, ReadResult::of(7), true, kMacPonId, kMacPonId, false},
      {"missing key takes the MAC", nullptr, ReadResult::of(7), true, kMacPonId, kMacPonId, false},
      {"configured id wins", 0x1234, ReadResult::of(7), true, 0x1234, 0x1234, false},
      {"already right: no set", 0x1234, ReadResult::of(0x1234), true, nullptr, 0x1234, false},
      {"refused set keeps the device id", 0x1234, ReadResult::of(7), false, 0x1234, 7, true},
      {"no PON ID: fail and store 0", 0x1234, ReadResult::no_answer(), true, nullptr, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    olt_->clear_calls();
    if (c.cfg_id.is_null())
      cfg_["GPON"].erase("PON ID");
    else
      cfg_["GPON"]["PON ID"] = c.cfg_id;
    olt_->script_read("pon.getPonId", c.dev);
    olt_->script_result("pon.setPonId", c.set_ok);
    auto run = make_run();
    // The step is called directly. The configured PON mode matches the device here, so no reset
    // gets in the way of the ID check.
    const OltStepResult r = olt_config_ponmode(*run);
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_FALSE(r.reset_hit);
    const auto set = olt_->calls_of("pon.setPonId");
    // The expected arguments are built with json::array because braces around a single json value
    // may be taken as a copy of that value and not as a one-element list.
    if (c.want_set.is_null())
      EXPECT_TRUE(set.empty());
    else
      EXPECT_EQ(set, (std::vector<DevCall>{{"pon.setPonId", nlohmann::ordered_json::array({c.want_set})}}));
    EXPECT_EQ(run->olt_state["GPON"]["PON ID"], c.state_id);
  }
}

// Without a port the outcome is the same as for an unreadable ID: the step fails and 0 is stored.
TEST_F(OltConfigTest, NoPonPortMeansNoPonId) {
  olt_->set_ports(false);
  auto run = make_run();
  EXPECT_TRUE(olt_config_ponmode(*run).failed);
  EXPECT_EQ(run->olt_state["GPON"]["PON ID"], 0);
  EXPECT_TRUE(cap_.has(lg::Level::Error, "Unable to get PON ID"));
}

// ---------------------------------------------------------------- encryption

TEST_F(OltConfigTest, GponEncryptionTextsMapToModes) {
  struct Case {
    const char* text;
    const char* dev;
    json want_set;  // null: no set
    bool alert;
  };
  const std::vector<Case> cases = {
      {"enabled", "Disabled", "Bidirectional", false},      {"Bidirectional", "Disabled", "Bidirectional", false},
      {"DOWNSTREAM", "Bidirectional", "Downstream", false}, {"disabled", "Downstream", "Disabled", false},
      {"Disabled", "Disabled", nullptr, false},
      // An unknown text keeps whatever the OLT runs, strong or not.
      {"Integrity", "Bidirectional", nullptr, true},        {"Integrity", "Disabled", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " over " + c.dev);
    olt_->clear_calls();
    resets_.clear();
    mark_syslog();
    // A capture local to the row, so that an alert logged by an earlier row cannot satisfy or
    // spoil the check below.
    lg::LogCapture cap("Veltrin");
    cfg_["GPON"]["Encryption"] = c.text;
    olt_->script_read("pon.getGponEncryptionMode", ReadResult::of(c.dev));
    auto run = make_run();
    const OltStepResult r = olt_config_encr(*run);
    EXPECT_FALSE(r.failed);
    const auto set = olt_->calls_of("pon.setGponEncryptionMode");
    if (c.want_set.is_null()) {
      EXPECT_TRUE(set.empty());
      EXPECT_TRUE(resets_.empty());
      EXPECT_EQ(run->olt_state["GPON"]["Encryption"], c.dev);
    } else {
      EXPECT_EQ(set, (std::vector<DevCall>{{"pon.setGponEncryptionMode", nlohmann::ordered_json::array({c.want_set})}}));
      // The port goes off first; the set comes after the disable.
      EXPECT_EQ(resets_, (std::vector<std::pair<bool, bool>>{{false, true}}));
      EXPECT_EQ(run->olt_state["OLT"]["PON Enable"], false);
      EXPECT_EQ(run->olt_state["OLT"]["Laser Shutdown"], "Laser OFF");
      // The record repeats the configured spelling, not the mode it maps to: "enabled" gives "GPON
      // Encryption set to enabled" although Bidirectional was sent.
      EXPECT_EQ(syslog("6-INFO"), (std::vector<std::string>{std::string("GPON Encryption set to ") + c.text}));
    }
    EXPECT_EQ(cap.has(lg::Level::Alert, std::string("Unknown GPON Encryption mode of ") + c.text), c.alert);
    EXPECT_EQ(syslog("1-ALERT").size(), c.alert ? 1u : 0u);
  }
}

TEST_F(OltConfigTest, RefusedGponEncryptionFailsAndReadsTheOltAgain) {
  cfg_["GPON"]["Encryption"] = "Enabled";
  olt_->script_result("pon.setGponEncryptionMode", false);
  auto run = make_run();
  EXPECT_TRUE(olt_config_encr(*run).failed);
  EXPECT_EQ(syslog("1-ALERT"), (std::vector<std::string>{"ERROR GPON Encryption set to Enabled failed"}));
  EXPECT_EQ(run->olt_state["GPON"]["Encryption"], "Disabled");
  const auto reads = olt_->calls_of("pon.getGponEncryptionMode");
  // The count must be asserted before reads[1] is used, since a missing second read would put that
  // index out of range.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].args, json::array({true})) << "after a failure the mode comes from the OLT";
  EXPECT_TRUE(olt_->calls_of("pon.setKeyLifetime").empty());
}

// The lifetime is compared even though encryption is Disabled throughout this test. A missing key
// counts as 600, so a device at 900 is set back to 600 while one at 600 is left alone. A refused
// set fails the step and leaves an error record.
TEST_F(OltConfigTest, GponKeyLifetimeIsSetOnADifference) {
  struct Case {
    json cfg;  // null: key removed, default 600
    ReadResult dev;
    bool ok;
    json want_set;
    std::vector<std::string> records;
    bool failed;
  };
  const std::vector<Case> cases = {
      {nullptr, ReadResult::of(600), true, nullptr, {}, false},
      {nullptr, ReadResult::of(900), true, 600, {"GPON Encryption Key Lifetime set to 600"}, false},
      {3600, ReadResult::of(600), true, 3600, {"GPON Encryption Key Lifetime set to 3600"}, false},
      {30, ReadResult::of(600), false, 30, {"ERROR GPON Encryption Key Lifetime set to 30 failed"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg.dump());
    olt_->clear_calls();
    mark_syslog();
    if (c.cfg.is_null())
      cfg_["GPON"].erase("Encryption Key Time");
    else
      cfg_["GPON"]["Encryption Key Time"] = c.cfg;
    olt_->script_read("pon.getKeyLifetime", c.dev);
    olt_->script_result("pon.setKeyLifetime", c.ok);
    auto run = make_run();
    EXPECT_EQ(olt_config_encr(*run).failed, c.failed);
    const auto set = olt_->calls_of("pon.setKeyLifetime");
    if (c.want_set.is_null())
      EXPECT_TRUE(set.empty());
    else
      EXPECT_EQ(set, (std::vector<DevCall>{{"pon.setKeyLifetime", nlohmann::ordered_json::array({c.want_set})}}));
    EXPECT_EQ(syslog(), c.records);
  }
}

TEST_F(OltConfigTest, EponZeroOverheadEncryptionResultIsChecked) {
  olt_->script_read("getPonMode", ReadResult::of("EPON"));
  // olt_config_encr is called on its own, so the mode that an earlier step would have stored is
  // put into the state here.
  state_["OLT"]["PON Mode"] = "EPON";
  struct Case {
    const char* text;
    bool dev;
    bool ok;
    json want_set;
    const char* stored;
    bool alert;
  };
  // The device knows a plain on or off for this setting: Downstream maps to true and Disabled to
  // false. The stored text follows the device, so a refused Downstream on a device that is off is
  // stored as Disabled.
  const std::vector<Case> cases = {
      {"Downstream", false, true, true, "Downstream", false},
      {"Disabled", false, true, nullptr, "Disabled", false},
      {"Disabled", true, true, false, "Disabled", false},
      // A refused set leaves the device's setting, and the state says so.
      {"Downstream", false, false, true, "Disabled", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.ok ? " accepted" : " refused"));
    olt_->clear_calls();
    mark_syslog();
    lg::LogCapture cap("Veltrin");
    cfg_["EPON"]["Encryption"] = c.text;
    olt_->script_read("pon.getEponZeroOverheadEncryption", ReadResult::of(c.dev));
    olt_->script_result("pon.setEponZeroOverheadEncryption", c.ok);
    auto run = make_run();
    // A refused EPON set raises an alert and an error but does not fail the step, in contrast to
    // GPON, where a refused set does.
    EXPECT_FALSE(olt_config_encr(*run).failed);
    const auto set = olt_->calls_of("pon.setEponZeroOverheadEncryption");
    if (c.want_set.is_null())
      EXPECT_TRUE(set.empty());
    else
      EXPECT_EQ(set, (std::vector<DevCall>{{"pon.setEponZeroOverheadEncryption", nlohmann::ordered_json::array({c.want_set})}}));
    EXPECT_EQ(run->olt_state["EPON"]["Encryption"], c.stored);
    EXPECT_EQ(cap.has(lg::Level::Error, "EPON Encryption can't be set to"), c.alert);
    EXPECT_EQ(syslog("1-ALERT"),
              c.alert ? std::vector<std::string>{std::string("ERROR-EPON Encryption set to ") + c.text + " failed"}
                      : std::vector<std::string>{});
    EXPECT_TRUE(olt_->calls_of("pon.setGponEncryptionMode").empty());
  }
}

// ---------------------------------------------------------------- MAC learning

TEST_F(OltConfigTest, MacLearningSetsOnlyConfiguredDifferences) {
  struct Case {
    const char* what;
    json section;
    std::vector<DevCall> sets;
    json state;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {"empty section leaves the device", json::object(), {}, {{"Age Limit", 300}, {"Allow CPEs To Move", false}}, {}},
      {"move only: age stays the device's",
       {{"Allow CPEs To Move", true}},
       {{"setMacMoveState", {true}}},
       {{"Age Limit", 300}, {"Allow CPEs To Move", true}},
       {"Changed Allow CPEs To Move to true"}},
      {"both",
       {{"Age Limit", 600}, {"Allow CPEs To Move", false}},
       {{"setMacLearningAge", {600}}},
       {{"Age Limit", 600}, {"Allow CPEs To Move", false}},
       {"Changed Age Limit to 600"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    olt_->clear_calls();
    mark_syslog();
    cfg_["MAC Learning"] = c.section;
    auto run = make_run();
    // The step returns true on failure.
    EXPECT_FALSE(olt_config_mac_learning(*run));
    std::vector<DevCall> sets;
    for (const auto& call : olt_->calls())
      if (call.op == "setMacLearningAge" || call.op == "setMacMoveState") sets.push_back(call);
    EXPECT_EQ(sets, c.sets);
    EXPECT_EQ(run->olt_state["MAC Learning"], c.state);
    EXPECT_EQ(syslog("6-INFO"), c.records);
  }
}

TEST_F(OltConfigTest, MacLearningFailuresEndTheStep) {
  {
    olt_->script_read("getMacLearningAge", ReadResult::no_answer());
    auto run = make_run();
    EXPECT_TRUE(olt_config_mac_learning(*run));
    EXPECT_TRUE(cap_.has(lg::Level::Error, "Unable to get value for Age Limit"));
    // The age is read first, and without an answer the step ends before it looks at the move
    // setting.
    EXPECT_TRUE(olt_->calls_of("getMacMoveState").empty());
  }
  olt_->script_read("getMacLearningAge", ReadResult::of(300));
  // Both values differ from the device, so if the refused age did not end the step, a
  // setMacMoveState call would follow and the last check would catch it.
  cfg_["MAC Learning"] = {{"Age Limit", 4000}, {"Allow CPEs To Move", true}};
  olt_->script_result("setMacLearningAge", false);
  auto run = make_run();
  EXPECT_TRUE(olt_config_mac_learning(*run));
  EXPECT_EQ(syslog("1-ALERT"), (std::vector<std::string>{"OLT Age Limit failed to set to 4000"}));
  EXPECT_TRUE(olt_->calls_of("setMacMoveState").empty());
}

// ---------------------------------------------------------------- shared policer

TEST_F(OltConfigTest, SharedDownstreamPolicerByModeAndRelease) {
  struct Case {
    const char* what;
    const char* mode;
    bool r310;
    ReadResult dev;
    json cfg;
    bool ok;
    json want_set;
    // Null already stands for a stored null here, as in the unreadable row, so a key that must be
    // gone needs a marker of its own.
    json stored;  // "absent": removed
    bool failed;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {"GPON matches", "GPON", true, ReadResult::of("Enabled"), true, true, nullptr, true, false, {}},
      {"GPON switched off", "GPON", true, ReadResult::of("Enabled"), false, true, "Disabled", false, false,
       {"Shared Downstream Policer changed to False"}},
      {"default is on", "GPON", true, ReadResult::of("Disabled"), nullptr, true, "Enabled", true, false,
       {"Shared Downstream Policer changed to True"}},
      {"refused", "GPON", true, ReadResult::of("Disabled"), true, false, "Enabled", false, true,
       {"ERROR-Shared Downstream Policer change to True failed"}},
      {"unreadable", "GPON", true, ReadResult::no_answer(), true, true, nullptr, nullptr, true, {}},
      {"before the release", "GPON", false, ReadResult::of("Enabled"), true, true, nullptr, false, false, {}},
      {"EPON removes it", "EPON", true, ReadResult::of("Enabled"), true, true, nullptr, "absent", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    olt_->clear_calls();
    mark_syslog();
    olt_->script_read_with("chkFwVersion", {"R3.1.0"}, ReadResult::of(c.r310));
    olt_->script_read("pon.getSharedDownstreamPolicer", c.dev);
    olt_->script_result("pon.setSharedDownstreamPolicer", c.ok);
    if (c.cfg.is_null())
      cfg_["OLT"].erase("Shared Downstream Policer");
    else
      cfg_["OLT"]["Shared Downstream Policer"] = c.cfg;
    auto run = make_run();
    // The step takes the mode from the state: the device and the configuration still say GPON in
    // the EPON row. The "old" value makes sure that the step overwrites or removes the key and
    // does not just leave it.
    run->olt_state["OLT"] = {{"PON Mode", c.mode}, {"Shared Downstream Policer", "old"}};
    EXPECT_EQ(olt_config_ds_policer(*run), c.failed);
    const auto set = olt_->calls_of("pon.setSharedDownstreamPolicer");
    if (c.want_set.is_null())
      EXPECT_TRUE(set.empty());
    else
      EXPECT_EQ(set, (std::vector<DevCall>{{"pon.setSharedDownstreamPolicer", nlohmann::ordered_json::array({c.want_set})}}));
    const json& olt = run->olt_state["OLT"];
    if (c.stored == "absent")
      EXPECT_FALSE(olt.contains("Shared Downstream Policer"));
    else
      EXPECT_EQ(olt["Shared Downstream Policer"], c.stored);
    EXPECT_EQ(syslog(), c.records);
  }
}

// ---------------------------------------------------------------- PON enable

TEST_F(OltConfigTest, PonPortFollowsAdmissionAndPonEnable) {
  struct Case {
    const char* what;
    bool allowed;
    bool pon_enable;
    int port;
    bool enable_ok;
    bool enables;
    bool disables;
    bool state_on;
    bool failed;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {"on and wanted", true, true, 1, true, false, false, true, false, {}},
      {"off and wanted", true, true, 0, true, true, false, true, false, {"OLT PON Port Enabled"}},
      {"enable refused", true, true, 0, false, true, false, false, true, {"ERROR-OLT PON Port Enable Failed"}},
      {"on, PON Enable false", true, false, 1, true, false, true, false, false, {}},
      {"on, refused OLT", false, true, 1, true, false, true, false, false, {}},
      {"off, refused OLT", false, true, 0, true, false, false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    olt_->clear_calls();
    resets_.clear();
    mark_syslog();
    cfg_["OLT"]["PON Enable"] = c.pon_enable;
    // A disable in an earlier row scripts this reading to 0, so it has to be set again for each
    // row.
    olt_->script_read("pon.getState", ReadResult::of(c.port));
    olt_->script_result("pon.enablePort", c.enable_ok);
    auto run = make_run(c.allowed);
    EXPECT_EQ(olt_config_enable_pon(*run).failed, c.failed);
    EXPECT_EQ(called("pon.enablePort"), c.enables);
    EXPECT_EQ(resets_ == (std::vector<std::pair<bool, bool>>{{false, true}}), c.disables);
    EXPECT_EQ(run->olt_state["OLT"]["PON Enable"], c.state_on);
    // The laser text is checked where the port was really switched; the other rows make no claim
    // about it.
    if (c.enables && c.enable_ok) {
      EXPECT_EQ(run->olt_state["OLT"]["Laser Shutdown"], "Laser ON");
    }
    if (c.disables) {
      EXPECT_EQ(run->olt_state["OLT"]["Laser Shutdown"], "Laser OFF");
    }
    EXPECT_EQ(syslog(), c.records);
  }
}

TEST_F(OltConfigTest, RefusedOltStaysOffThroughTheWholeSequence) {
  // PON Enable is set to true so that the refusal alone can be what keeps the port off.
  cfg_["OLT"]["PON Enable"] = true;
  const OltStepResult r = run_config(false);
  EXPECT_FALSE(r.failed);
  // Switched off once in step 2; step 11 finds it off and leaves it.
  EXPECT_EQ(resets_, (std::vector<std::pair<bool, bool>>{{false, true}}));
  EXPECT_FALSE(called("pon.enablePort"));
  EXPECT_EQ(state_["OLT"]["PON Enable"], false);
  EXPECT_EQ(order_, (std::vector<std::string>{"firmware", "phy", "cascading"}));
}

TEST_F(OltConfigTest, NoPonPortFailsTheEnableStep) {
  olt_->set_ports(false);
  auto run = make_run();
  EXPECT_TRUE(olt_config_enable_pon(*run).failed);
  EXPECT_EQ(run->olt_state["OLT"]["PON Enable"], false);
  EXPECT_TRUE(cap_.has(lg::Level::Error, "Unable to Enable PON Port, No PON Port"));
}

// ---------------------------------------------------------------- Type-B pair

TEST_F(OltConfigTest, OltWithoutPeerLeavesItsPairOnce) {
  cfg_["Protection"]["Switchover Count"] = 4;
  // No peer is configured, yet the port still takes part in a pair. That mismatch is what makes
  // the step take the OLT out of it.
  olt_->script_read("pon.getProtectionState", ReadResult::of("Enabled"));
  olt_->script_read("pon.getProtectionTrigger", ReadResult::of("Enabled"));
  EXPECT_FALSE(run_config().failed);
  EXPECT_EQ(resets_.front(), (std::pair<bool, bool>{false, true})) << "a Standby port goes off first";
  EXPECT_EQ(olt_->calls_of("pon.setProtectionTrigger"),
            (std::vector<DevCall>{{"pon.setProtectionTrigger", {"Disabled"}}}));
  EXPECT_EQ(olt_->calls_of("pon.setProtectionState"),
            (std::vector<DevCall>{{"pon.setProtectionState", {"Disabled"}}}));
  EXPECT_EQ(olt_->calls_of("pon.setProtectionMode"), (std::vector<DevCall>{{"pon.setProtectionMode", {"Standby"}}}));
  // The switchover count comes over from the configuration, 4 here, while the watch count is 0 and
  // the status is Standby.
  EXPECT_EQ(state_["Protection"],
            (json{{"Peer", ""}, {"Status", "Standby"}, {"Switchover Count", 4}, {"Watch Count", 0}}));
  // The first record is enough to look at, because the enable step later finds the port off,
  // switches it on again and adds a record of its own.
  EXPECT_EQ(syslog("6-INFO").front(), "Removed OLT from Type-B pairing");

  // The next pass finds the port out of the pair and skips the step.
  olt_->script_read("pon.getProtectionState", ReadResult::of("Disabled"));
  olt_->clear_calls();
  run_config();
  EXPECT_TRUE(olt_->calls_of("pon.setProtectionState").empty());
  EXPECT_TRUE(olt_->calls_of("pon.setProtectionTrigger").empty());
}

TEST_F(OltConfigTest, FailedPairLeaveStopsTheSequence) {
  // The protection state still reads Disabled from SetUp, so Active mode is enough to start the
  // removal. With a Standby port and the same reading the step is skipped.
  olt_->script_read("pon.getProtectionMode", ReadResult::of("Active"));
  olt_->script_result("pon.setProtectionState", false);
  const OltStepResult r = run_config();
  EXPECT_TRUE(r.failed);
  EXPECT_TRUE(resets_.empty()) << "an Active port is not disabled";
  // Leaving the pair comes before firmware, so a failure there keeps all three recorded steps from
  // running.
  EXPECT_TRUE(order_.empty());
  EXPECT_EQ(syslog("1-ALERT"), (std::vector<std::string>{"ERROR-Failed to remove OLT from Type-B pairing"}));
  // The Protection section is written after a successful removal, so the state does not claim that
  // the OLT has left its pair.
  EXPECT_FALSE(state_.contains("Protection"));
}

// A configured peer settles the matter before the protection mode is even read. The state is
// scripted as Enabled because, without the peer, that reading would start the removal.
TEST_F(OltConfigTest, OltWithPeerKeepsItsPair) {
  cfg_["Protection"]["Peer"] = "aa:bb:cc:dd:ee:00";
  olt_->script_read("pon.getProtectionState", ReadResult::of("Enabled"));
  run_config();
  EXPECT_TRUE(olt_->calls_of("pon.getProtectionMode").empty());
  EXPECT_TRUE(olt_->calls_of("pon.setProtectionState").empty());
}

}  // namespace
}  // namespace veltrin
