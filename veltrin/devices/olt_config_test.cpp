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
constexpr long long kMacPonId = 0xccddeeff;

// A GPON OLT whose settings already match the default configuration; each
// test scripts the difference it is about. The reset step is scripted: a
// forced disable switches the fake's port off, as the real one does.
class OltConfigTest : public ::testing::Test, protected veltrin::testing::ControllerDbTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_db());
    ASSERT_TRUE(db_->db_create_defaults());
    make_attrs(kCfgCntl);
    attrs_->set_dev_api(api_);
    olt_ = api_->add_olt(kCfgOlt);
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

    steps_ = OltPassSteps::not_built();
    steps_.olt_reset = [this](OltPassRun&, bool force_reset, bool force_disable) {
      resets_.push_back({force_reset, force_disable});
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
      return cascading_failed_;
    };
    cfg_ = db_->db_get_config("OLT", kCfgOlt);
  }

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
    OltStepResult r = olt_config(*run, json{{"casc", 1}});
    state_ = run->olt_state;
    return r;
  }
  std::vector<std::string> syslog(const std::string& severity = "") {
    std::vector<std::string> out;
    if (auto docs = db_->db().get_documents("SYSLOG-OLT", json::object()))
      for (const auto& d : *docs)
        if (severity.empty() || d.value("severity", "") == severity) out.push_back(d.value("message", ""));
    return out;
  }
  bool called(const std::string& op) const { return !olt_->calls_of(op).empty(); }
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
  std::vector<std::pair<bool, bool>> resets_;
  std::vector<std::string> order_;
  OltStepResult reset_result_;
  OltStepResult firmware_result_;
  OltStepResult phy_result_;
  bool cascading_failed_ = false;
  json casc_seen_;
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
  EXPECT_EQ(state_["OLT"]["Debug Log Level"], "NONE");
  EXPECT_EQ(state_["OLT"]["Shared Downstream Policer"], true);
  EXPECT_EQ(state_["GPON"]["PON ID"], kMacPonId);
  EXPECT_EQ(state_["GPON"]["Encryption"], "Disabled");
  EXPECT_EQ(state_["GPON"]["Encryption Key Time"], 600);
  EXPECT_EQ(state_["MAC Learning"], (json{{"Age Limit", 300}, {"Allow CPEs To Move", false}}));
  EXPECT_TRUE(syslog().empty());
}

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
    olt_->clear_calls();
    order_.clear();
    firmware_result_ = c.firmware;
    phy_result_ = c.phy;
    cascading_failed_ = c.cascading_failed;
    olt_->script_read("getMacLearningAge", c.mac_age_unreadable ? ReadResult::no_answer() : ReadResult::of(300));
    const OltStepResult r = run_config();
    EXPECT_EQ(r.reset_hit, c.want.reset_hit);
    EXPECT_EQ(r.failed, c.want.failed);
    EXPECT_EQ(order_, c.order);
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
  firmware_result_ = {false, true};  // only the log step matters here
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    olt_->clear_calls();
    cfg_["OLT"]["Debug Log Level"] = c.level_cfg;
    olt_->script_read("getLogEvents", ReadResult::of(c.events_on));
    olt_->script_read("getLogLevel", ReadResult::of(c.level_dev));
    olt_->script_result("enableLogEvents", c.disable_ok);
    auto run = make_run();
    olt_config(*run, json::object());
    std::vector<DevCall> log_calls;
    for (const auto& call : olt_->calls())
      if (call.op == "enableLogEvents" || call.op == "setLogLevel") log_calls.push_back(call);
    EXPECT_EQ(log_calls, c.calls);
    const json& olt = run->olt_state["OLT"];
    EXPECT_EQ(olt.contains("Debug Log Level") ? olt["Debug Log Level"] : json(), c.state_level);
  }
}

TEST_F(OltConfigTest, UnreadableLogSettingsFailBeforeAnyOtherStep) {
  for (const char* op : {"getLogEvents", "getLogLevel"}) {
    SCOPED_TRACE(op);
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

}  // namespace
}  // namespace veltrin
