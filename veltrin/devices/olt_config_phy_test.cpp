#include "veltrin/devices/olt_config_phy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "testing/support/veltrin/devices/controller_db_test.h"
#include "testing/support/veltrin/devices/dev_fakes.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/utils/default_docs.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using common::ReadResult;
using dev_fakes::DevCall;
using dev_fakes::FakeDevApi;
using dev_fakes::FakeDevOlt;
using json = nlohmann::ordered_json;

constexpr const char* kPhyOlt = "aa:bb:cc:dd:ee:01";
constexpr const char* kPhyCntl = "e8:b4:70:00:00:19";

// One burst profile in the shape the device reports it. The default arguments are the values of
// the default configuration, so a profile built from its number alone counts as matching.
json phy_profile(int n, int len = 104, bool fec = true, std::string pre = std::string(DFLT_10G_BURST_PREAMBLE),
             std::string delim = std::string(DFLT_10G_BURST_DELIMITER)) {
  return json{{"profNum", n}, {"state", true}, {"preambleLen", len}, {"usFec", fec}, {"preamble", pre},
              {"delim", delim}};
}
// The position in the array equals profNum, so written[1] in a test is the profile that "Upstream
// Preamble 1" and the other keys ending in 1 describe.
json phy_profiles() { return json::array({phy_profile(0), phy_profile(1), phy_profile(2), phy_profile(3)}); }

// An OLT whose PHY settings match the default configuration (GPON unless a
// test switches it to EPON); each test scripts the difference it is about.
// The reset step is scripted: a forced disable switches the fake's port
// off, a forced reset reports a reset.
class OltConfigPhyTest : public ::testing::Test, protected veltrin::testing::ControllerDbTest {
 protected:
  // The order matters: fresh() reads the OLT's configuration from the database and hands the new
  // fake to attrs_, so the defaults and the attributes must exist before it runs.
  void SetUp() override {
    ASSERT_TRUE(start_db());
    ASSERT_TRUE(db_->db_create_defaults());
    make_attrs(kPhyCntl);
    fresh();
  }

  // A new OLT in line with the default configuration, a new record, and the
  // syslog and log lines so far set aside: one case of a table.
  void fresh() {
    // A new fake drops the scripted answers and recorded calls of the previous table row. attrs_
    // has to be pointed at it too, or it would keep the old one.
    api_ = std::make_shared<FakeDevApi>();
    attrs_->set_dev_api(api_);
    olt_ = api_->add_olt(kPhyOlt);
    resets_.clear();
    // The fields are reset_hit and failed, in that order: by default a forced reset succeeds and
    // ends the step, and a forced disable succeeds without a reset.
    reset_result_ = {true, false};
    disable_result_ = {};
    cap_.clear();
    // Earlier records stay in the database, so their number is remembered and syslog() starts
    // reading from there.
    syslog_seen_ = all_syslog().size();
    // The answers from here on agree with the default configuration for GPON. The same grant
    // spacing read serves EPON as well, where the matching value is 8 and not 32; epon() replaces
    // it.
    olt_->script_read("getDsFec", ReadResult::of(false));
    olt_->script_read("pon.getGrantSpacing", ReadResult::of(32));
    olt_->script_read("pon.getDiscoveryState", ReadResult::of("Enabled"));
    olt_->script_read("pon.getDiscoveryPeriod", ReadResult::of(1000));
    // 1 is an enabled port and 0 one that is switched off; the scripted disable below changes this
    // answer.
    olt_->script_read("pon.getState", ReadResult::of(1));
    olt_->script_read("pon.getDegradedOnuThresholdValues",
                      ReadResult::of(json{{"bip_error_ratio", 20},
                                          {"min_bip_sample", 100},
                                          {"hec_error_ratio", 20},
                                          {"min_hec_sample", 100}}));
    olt_->script_read("pon.getAutoOnuIdAssignment", ReadResult::of(false));
    olt_->script_read("pon.getAutoAllocIdAssignment", ReadResult::of(false));
    olt_->script_read("pon.getBurstOverheadProfiles", ReadResult::of(phy_profiles()));
    // The configured round-trip time is 0, which leaves the device's value alone, so 250 is no
    // difference.
    olt_->script_read("pon.getMaxRoundTripTime", ReadResult::of(250));
    olt_->script_read("pon.getPonTag", ReadResult::of(std::string(DFLT_10G_XGS_PON_TAG)));
    olt_->script_read("getCampusMode", ReadResult::of(false));
    olt_->script_read("pon.getAutoLlidAssignment", ReadResult::of(false));
    olt_->script_read("pon.getEponSyncTime", ReadResult::of(8));
    olt_->script_read("pon.getEponLaserOffTime", ReadResult::of(8));
    olt_->script_read("pon.getEponLaserOnTime", ReadResult::of(8));

    steps_ = OltPassSteps::not_built();
    // Records the two flags and then looks up the result at the time of the call, so a test may
    // still change reset_result_ or disable_result_ after fresh().
    steps_.olt_reset = [this](OltPassRun&, bool force_reset, bool force_disable) {
      resets_.push_back({force_reset, force_disable});
      OltStepResult r = force_reset ? reset_result_ : disable_result_;
      // After a successful disable the port must read as off. The burst profile change checks for
      // that and then asks for no disable of its own; a failed disable leaves the port reading as
      // before.
      if (force_disable && !r.failed) olt_->script_read("pon.getState", ReadResult::of(0));
      return r;
    };
    cfg_ = db_->db_get_config("OLT", kPhyOlt);
    state_ = get_dflt_olt_state();
  }

  // Call it after fresh(), which would otherwise put back the GPON configuration and the spacing
  // of 32.
  void epon() {
    cfg_["OLT"]["PON Mode"] = "EPON";
    olt_->script_read("pon.getGrantSpacing", ReadResult::of(8));
  }
  // Answers false only for this one release, so the device counts as older than it while checks
  // against other releases are not touched. Call it after fresh(), which replaces the fake.
  void firmware_below(const std::string& release) {
    olt_->script_read_with("chkFwVersion", {release}, ReadResult::of(false));
  }
  // Runs the step once and copies the state back, so a second call sees what the first one stored,
  // the owed reset included.
  OltStepResult run_phy() {
    OltPassRun run(*attrs_, *api_, olt_, steps_, kPhyOlt, kPhyOlt);
    run.olt_cfg = cfg_;
    run.olt_state = state_;
    OltStepResult r = olt_config_phy(run);
    state_ = run.olt_state;
    return r;
  }
  // Picks the setters out of the recorded calls and keeps their order. "pon.setDsFec" is found by
  // ".set" and "setCampusMode" by its beginning, while "pon.getState" matches neither.
  std::vector<DevCall> sets() const {
    std::vector<DevCall> out;
    for (const auto& c : olt_->calls())
      if (c.op.find(".set") != std::string::npos || c.op.rfind("set", 0) == 0) out.push_back(c);
    return out;
  }
  // A query without a result counts as no records, so a test that expects none needs no special
  // case.
  std::vector<json> all_syslog() {
    return db_->db().get_documents("SYSLOG-OLT", json::object()).value_or(std::vector<json>{});
  }
  // The OLT records since fresh(), of one severity, or all led by their
  // severity.
  std::vector<std::string> syslog(const std::string& severity = "") {
    // With a severity only the messages of that severity are returned, without it all of them in
    // the form "6-INFO OLT GPON Guard Time set to 64". Tests use the second form to show that
    // nothing else was recorded.
    std::vector<std::string> out;
    const std::vector<json> docs = all_syslog();
    for (size_t i = syslog_seen_; i < docs.size(); ++i) {
      const std::string sev = docs[i].value("severity", ""), msg = docs[i].value("message", "");
      if (severity.empty())
        out.push_back(sev + " " + msg);
      else if (sev == severity)
        out.push_back(msg);
    }
    return out;
  }
  bool called(const std::string& op) const { return !olt_->calls_of(op).empty(); }
  // Three answers are told apart: null when no reset was ever owed, true while one is owed, false
  // once it has been paid.
  json pending() const { return state_["_internal"].value("PHY Reset Pending", json()); }
  // Forgets the calls and the resets but keeps state_, cfg_ and the scripted answers. That is what
  // a second pass needs, where fresh() would also throw away the owed reset.
  void reset_record() {
    olt_->clear_calls();
    resets_.clear();
  }

  std::shared_ptr<FakeDevApi> api_ = std::make_shared<FakeDevApi>();
  std::shared_ptr<FakeDevOlt> olt_;
  OltPassSteps steps_;
  json cfg_;
  json state_;
  std::vector<std::pair<bool, bool>> resets_;  // (force reset, force disable)
  OltStepResult reset_result_{true, false};
  OltStepResult disable_result_;
  size_t syslog_seen_ = 0;
};

using PhyResets = std::vector<std::pair<bool, bool>>;
// The two requests the step makes of the reset step, with the flags in the order resets_ holds
// them.
const std::pair<bool, bool> kPhyDisable{false, true};
const std::pair<bool, bool> kPhyReset{true, false};

// ---------------------------------------------------------------- in line

TEST_F(OltConfigPhyTest, MatchingGponOltSendsNoSetAndStoresTheDeviceValues) {
  // A section left over from the other PON mode is planted here so that the check further down can
  // show that the step removes it.
  state_["EPON"] = {{"FEC", true}};
  const OltStepResult r = run_phy();
  EXPECT_FALSE(r.failed);
  EXPECT_FALSE(r.reset_hit);
  EXPECT_EQ(sets(), std::vector<DevCall>{});
  EXPECT_TRUE(resets_.empty());
  EXPECT_EQ(state_["OLT"]["PON Enable"], true);
  EXPECT_EQ(state_["OLT"]["Max Round Trip Time"], 250) << "the configured 0 leaves the device's value";
  EXPECT_EQ(state_["OLT"]["Campus Mode"], false);
  const json& g = state_["GPON"];
  EXPECT_EQ(g["Downstream FEC"], false);
  EXPECT_EQ(g["Guard Time"], 32);
  EXPECT_EQ(g["Discovery Period"], 1000);
  EXPECT_EQ(g["Error Det Min Sample"], 100);
  EXPECT_EQ(g["Error Det Max HEC Ratio"], 20);
  EXPECT_EQ(g["Upstream Preamble 3"], 104);
  EXPECT_EQ(g["Upstream FEC 0"], true);
  EXPECT_EQ(g["Upstream Delimiter 2"], DFLT_10G_BURST_DELIMITER);
  EXPECT_EQ(g["PON-TAG"], DFLT_10G_XGS_PON_TAG);
  EXPECT_FALSE(state_.contains("EPON"));
  EXPECT_TRUE(syslog().empty());
}

TEST_F(OltConfigPhyTest, MatchingEponOltSendsNoSetAndDropsTheGponSection) {
  epon();
  const OltStepResult r = run_phy();
  EXPECT_FALSE(r.failed);
  EXPECT_FALSE(r.reset_hit);
  EXPECT_EQ(sets(), std::vector<DevCall>{});
  const json& e = state_["EPON"];
  EXPECT_EQ(e["FEC"], false);
  EXPECT_EQ(e["Grant Spacing"], 8);
  EXPECT_EQ(e["Sync Time"], 8);
  EXPECT_EQ(e["Laser OFF"], 8);
  EXPECT_EQ(e["Laser ON"], 8);
  EXPECT_EQ(e["Discovery Period"], 1000);
  EXPECT_FALSE(state_.contains("GPON"));
  // The burst profiles belong to GPON, so an EPON pass must not even read them.
  EXPECT_FALSE(called("pon.getBurstOverheadProfiles"));
}

// Each row breaks one of the reads the step makes before it changes anything. A failure there must
// leave the device untouched, so an empty list of Sets is checked along with the log line.
TEST_F(OltConfigPhyTest, UnreadableFirstReadsFailAtOnce) {
  struct Case {
    const char* op;  // made unreadable; "" drops the PON port
    const char* log;
  };
  const std::vector<Case> cases = {
      {"getDsFec", "Not able to get the FEC Mode"},
      {"", "Not able to get the PON Port"},
      {"pon.getGrantSpacing", "Not able to get Grant Spacing"},
      {"pon.getDiscoveryState", "Not able to get Discovery Enable"},
      {"pon.getDiscoveryPeriod", "Not able to get Discovery Period"},
      {"pon.getState", "Not able to get the PON Port State"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    fresh();
    if (*c.op)
      olt_->script_read(c.op, ReadResult::no_answer());
    else
      olt_->set_ports(false);
    const OltStepResult r = run_phy();
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(r.reset_hit);
    EXPECT_EQ(sets(), std::vector<DevCall>{});
    EXPECT_TRUE(cap_.has(lg::Level::Error, std::string("OLT ") + kPhyOlt + "  " + c.log));
  }
}

TEST_F(OltConfigPhyTest, AnOffPortIsStoredOffWithTheLaserOff) {
  // Only the port's state is changed. The step must report it as it is and not fail, although the
  // configuration is otherwise the default one.
  olt_->script_read("pon.getState", ReadResult::of(0));
  ASSERT_FALSE(run_phy().failed);
  EXPECT_EQ(state_["OLT"]["PON Enable"], false);
  EXPECT_EQ(state_["OLT"]["Laser Shutdown"], "Laser OFF");
}

// ---------------------------------------------------------------- thresholds and assignment

TEST_F(OltConfigPhyTest, ThresholdsAreSetWhereTheyDifferAndARefusalOnlyLogs) {
  cfg_["GPON"]["Error Det Min Sample"] = 200;
  cfg_["GPON"]["Error Det Max Ratio"] = 30;
  cfg_["GPON"]["Error Det Max HEC Ratio"] = 40;
  // Refuses the middle one of three changes. The Set that follows it must still go out, which
  // shows that a refusal does not stop the remaining thresholds.
  olt_->script_result("pon.setDegradedOnuErrorRatio", false);
  // The first answer is compared with the configuration and the second is read after the changes.
  // In the second the BIP ratio is still 20, since its change to 30 was refused, while 200 and 40
  // have arrived.
  olt_->script_reads("pon.getDegradedOnuThresholdValues",
                     {ReadResult::of(json{{"bip_error_ratio", 20}, {"min_bip_sample", 100}, {"hec_error_ratio", 20},
                                          {"min_hec_sample", 100}}),
                      ReadResult::of(json{{"bip_error_ratio", 20}, {"min_bip_sample", 200}, {"hec_error_ratio", 40},
                                          {"min_hec_sample", 100}})});
  const OltStepResult r = run_phy();
  EXPECT_FALSE(r.failed) << "a refused threshold does not fail the step";
  EXPECT_EQ(sets(), (std::vector<DevCall>{{"pon.setDegradedOnuMinSamples", {200}},
                                          {"pon.setDegradedOnuErrorRatio", {30}},
                                          {"pon.setDegradedOnuHecErrorRatio", {40}}}));
  const std::string o = std::string("OLT ") + kPhyOlt + "  ";
  EXPECT_TRUE(cap_.has(lg::Level::Notice, o + "Changing error detect Minimum BIP Samples to 200"));
  EXPECT_TRUE(cap_.has(lg::Level::Error, o + "Changing error detect Maximum BIP Ratio to 30 percent failed"));
  EXPECT_TRUE(cap_.has(lg::Level::Notice, o + "Changing error detect Maximum HEC Ratio to 40 percent"));
  // Stored as read again after the changes.
  EXPECT_EQ(state_["GPON"]["Error Det Min Sample"], 200);
  // The state holds the device's 20 and not the configured 30, so the refused value stays visible
  // as a difference.
  EXPECT_EQ(state_["GPON"]["Error Det Max Ratio"], 20);
  EXPECT_EQ(state_["GPON"]["Error Det Max HEC Ratio"], 40);
}

TEST_F(OltConfigPhyTest, HecThresholdsWaitForTheirReleaseAndMissingOnesAreStoredAs65535) {
  firmware_below("R3.2.0");
  // 300 would be a difference on a newer release. Below R3.2.0 it must lead to no Set, and the two
  // HEC values absent from the answer are stored as 65535.
  cfg_["GPON"]["Error Det Min HEC Sample"] = 300;
  olt_->script_read("pon.getDegradedOnuThresholdValues",
                    ReadResult::of(json{{"bip_error_ratio", 20}, {"min_bip_sample", 100}}));
  ASSERT_FALSE(run_phy().failed);
  EXPECT_EQ(sets(), std::vector<DevCall>{});
  EXPECT_EQ(state_["GPON"]["Error Det Min HEC Sample"], 65535);
  EXPECT_EQ(state_["GPON"]["Error Det Max HEC Ratio"], 65535);
}

TEST_F(OltConfigPhyTest, ThresholdsWithoutTheBipValuesFail) {
  // Two ways to lack the BIP values: no answer at all, and an answer that has the minimum sample
  // but no error ratio. Both end the step before the assignment checks.
  for (const ReadResult& th : {ReadResult::no_answer(), ReadResult::of(json{{"min_bip_sample", 100}})}) {
    fresh();
    olt_->script_read("pon.getDegradedOnuThresholdValues", th);
    EXPECT_TRUE(run_phy().failed);
    EXPECT_TRUE(cap_.has(lg::Level::Error, "Not able to get Degraded ONU Thresholds"));
    EXPECT_FALSE(called("pon.getAutoOnuIdAssignment"));
  }
}

TEST_F(OltConfigPhyTest, AutomaticAssignmentIsSwitchedOff) {
  struct Case {
    const char* what;
    bool before_r230;
    ReadResult onu, alloc;
    bool set_ok;
    std::vector<DevCall> sets;
    bool failed;
    const char* log;
  };
  // From R2.3.0 the ONU id setting covers Alloc ids too, so in the first row only that one is
  // written although both read as on. Before that release the two are read and written separately,
  // and in the second row only the Alloc id setting is on.
  const std::vector<Case> cases = {
      {"R2.3.0: one setting for both", false, ReadResult::of(true), ReadResult::of(true), true,
       {{"pon.setAutoOnuIdAssignment", {false}}}, false, ""},
      {"before R2.3.0: Alloc ids apart", true, ReadResult::of(false), ReadResult::of(true), true,
       {{"pon.setAutoAllocIdAssignment", {false}}}, false, ""},
      {"refused", false, ReadResult::of(true), ReadResult::of(false), false,
       {{"pon.setAutoOnuIdAssignment", {false}}}, true, "Not able to set Auto Assignment values"},
      {"unreadable", true, ReadResult::of(false), ReadResult::no_answer(), true, {}, true,
       "Not able to get the Auto Assign State"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    if (c.before_r230) firmware_below("R2.3.0");
    olt_->script_read("pon.getAutoOnuIdAssignment", c.onu);
    olt_->script_read("pon.getAutoAllocIdAssignment", c.alloc);
    olt_->script_result("pon.setAutoOnuIdAssignment", c.set_ok);
    const OltStepResult r = run_phy();
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_EQ(sets(), c.sets);
    // The separate Alloc id value may be read on older releases only; the newer ones must not ask
    // for it.
    EXPECT_EQ(called("pon.getAutoAllocIdAssignment"), c.before_r230);
    if (*c.log) {
      EXPECT_TRUE(cap_.has(lg::Level::Error, c.log));
    }
  }
}

// ---------------------------------------------------------------- disable-only and reset-bound settings

TEST_F(OltConfigPhyTest, GuardTimeOnAnEnabledOltDisablesThePortAndNeedsNoReset) {
  cfg_["GPON"]["Guard Time"] = 64;
  // Three reads are scripted in order: the opening read, the comparison with the configuration,
  // and the read after the Set. The last one supplies the 64 that ends up in the state.
  olt_->script_reads("pon.getGrantSpacing", {ReadResult::of(32), ReadResult::of(32), ReadResult::of(64)});
  const OltStepResult r = run_phy();
  EXPECT_FALSE(r.failed);
  EXPECT_FALSE(r.reset_hit);
  // Only a disable is requested. The guard time takes effect without a reset, so none may be
  // requested or marked as owed.
  EXPECT_EQ(resets_, PhyResets{kPhyDisable});
  EXPECT_EQ(sets(), (std::vector<DevCall>{{"pon.setGrantSpacing", {64}}}));
  EXPECT_EQ(state_["GPON"]["Guard Time"], 64);
  EXPECT_EQ(state_["OLT"]["PON Enable"], false) << "left to the PON enable step";
  EXPECT_EQ(state_["OLT"]["Laser Shutdown"], "Laser OFF");
  EXPECT_TRUE(cap_.has(lg::Level::Notice, std::string("OLT ") + kPhyOlt + "  Changing GPON Guard Time to 64"));
  EXPECT_EQ(syslog("6-INFO"), std::vector<std::string>{"OLT GPON Guard Time set to 64"});
  EXPECT_TRUE(pending().is_null()) << "no reset owed";
}

TEST_F(OltConfigPhyTest, AGuardTimeThatCannotBeAppliedFailsTheStep) {
  struct Case {
    const char* what;
    bool disable_fails, set_fails, reread_fails;
    std::vector<DevCall> sets;
    std::vector<std::string> alerts;
  };
  // The rows stop at successive points: before the Set, at the Set, and at the read after it. Only
  // the refused Set raises an alert record, but each of the three fails the step.
  const std::vector<Case> cases = {
      {"disable failed: nothing set", true, false, false, {}, {}},
      {"set refused", false, true, false, {{"pon.setGrantSpacing", {64}}}, {"OLT GPON Guard Time failed to set to 64"}},
      {"unreadable afterwards", false, false, true, {{"pon.setGrantSpacing", {64}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    cfg_["GPON"]["Guard Time"] = 64;
    disable_result_.failed = c.disable_fails;
    olt_->script_result("pon.setGrantSpacing", !c.set_fails);
    olt_->script_reads("pon.getGrantSpacing",
                       {ReadResult::of(32), ReadResult::of(32), c.reread_fails ? ReadResult::no_answer() : ReadResult::of(64)});
    EXPECT_TRUE(run_phy().failed);
    EXPECT_EQ(sets(), c.sets);
    EXPECT_EQ(syslog("1-ALERT"), c.alerts);
    // The burst profiles come later in the step, so a failed guard time must end it before they
    // are read.
    EXPECT_FALSE(called("pon.getBurstOverheadProfiles"));
  }
}

TEST_F(OltConfigPhyTest, FecAndAPreambleChangeGiveOneDisableAndOneReset) {
  cfg_["GPON"]["Downstream Fec"] = true;
  cfg_["GPON"]["Upstream Preamble 1"] = 120;
  const OltStepResult r = run_phy();
  EXPECT_FALSE(r.failed);
  EXPECT_TRUE(r.reset_hit);
  // Two settings differ, yet one disable and one reset are enough: the port is already off when
  // the profile is written, and the reset waits until the last reset-bound setting has been
  // handled.
  EXPECT_EQ(resets_, (PhyResets{kPhyDisable, kPhyReset}));
  // The profiles are written as one array with all four entries, even though only the preamble
  // length of profile 1 changes from 104 to 120. The others must go out just as they were read.
  json written = phy_profiles();
  written[1]["preambleLen"] = 120;
  EXPECT_EQ(sets(), (std::vector<DevCall>{{"pon.setDsFec", {true}},
                                          {"pon.setBurstOverheadProfiles", json::array({written})}}));
  EXPECT_EQ(state_["GPON"]["Downstream FEC"], true);
  EXPECT_EQ(state_["GPON"]["Upstream Preamble 1"], 120);
  EXPECT_EQ(pending(), false) << "the reset paid what was owed";
  EXPECT_EQ(syslog("6-INFO"), (std::vector<std::string>{"OLT GPON Downstream Fec set to true",
                                                        "Upstream Burst Profile Change, resetting OLT",
                                                        "PHY Config Change Reset"}));
  EXPECT_TRUE(cap_.has(lg::Level::Notice, "Upstream Burst Profile Change"));
  // The step ends at the reset: discovery waits for the next pass.
  EXPECT_EQ(olt_->calls_of("pon.getDiscoveryState").size(), 1u);
  EXPECT_FALSE(called("setDiscoveryState"));
}

TEST_F(OltConfigPhyTest, EmptyPatternsMatchTheDefaultAndOtherwiseRestoreIt) {
  struct Case {
    const char* what;
    const char* key;    // configured key of profile 0
    const char* field;  // its profile field
    const char* want;
    std::string device;
    std::optional<std::string> written;  // nullopt: no profile change
  };
  const std::string dp(DFLT_10G_BURST_PREAMBLE), dd(DFLT_10G_BURST_DELIMITER);
  // A blank pattern stands for the default of its own field, so the default delimiter found in a
  // preamble field still counts as a difference. Hexadecimal text is compared without regard to
  // case: 00112233AABBCCDD matches 00112233aabbccdd and causes no write.
  const std::vector<Case> cases = {
      {"empty delimiter, default on the device", "Upstream Delimiter 0", "delim", "", dd, std::nullopt},
      {"empty delimiter, empty on the device", "Upstream Delimiter 0", "delim", "", "", std::nullopt},
      {"empty delimiter, another on the device", "Upstream Delimiter 0", "delim", "", "00112233aabbccdd", ""},
      {"empty preamble, default on the device", "Upstream Preamble Pattern 0", "preamble", "", dp, std::nullopt},
      {"empty preamble, the default delimiter there", "Upstream Preamble Pattern 0", "preamble", "", dd, ""},
      {"a pattern the device holds", "Upstream Preamble Pattern 0", "preamble", "0102030405060708",
       "0102030405060708", std::nullopt},
      {"a pattern the device lacks", "Upstream Preamble Pattern 0", "preamble", "0102030405060708", dp,
       "0102030405060708"},
      {"a pattern in upper case the device holds", "Upstream Delimiter 0", "delim", "00112233AABBCCDD",
       "00112233aabbccdd", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    cfg_["GPON"][c.key] = c.want;
    json dev = phy_profiles();
    // Only profile 0 differs from the defaults, and only in the field under test, so an unexpected
    // write can be traced to that comparison.
    dev[0][c.field] = c.device;
    olt_->script_read("pon.getBurstOverheadProfiles", ReadResult::of(dev));
    const OltStepResult r = run_phy();
    EXPECT_FALSE(r.failed);
    if (!c.written) {
      EXPECT_FALSE(r.reset_hit);
      EXPECT_EQ(sets(), std::vector<DevCall>{});
      // Without a change the state takes the text the device holds. In the upper-case row that is
      // the lower-case form and not the configured one.
      EXPECT_EQ(state_["GPON"][c.key], c.device);
      continue;
    }
    EXPECT_TRUE(r.reset_hit);
    // Built from what the device reported, so the check also covers the fields and profiles that
    // must not change.
    json written = dev;
    written[0][c.field] = *c.written;
    EXPECT_EQ(sets(), (std::vector<DevCall>{{"pon.setBurstOverheadProfiles", json::array({written})}}));
    EXPECT_EQ(state_["GPON"][c.key], *c.written);
  }
}

TEST_F(OltConfigPhyTest, PatternsBeforeTheirReleaseAreNeitherComparedNorStored) {
  firmware_below("R4.1.0");
  cfg_["GPON"]["Upstream Delimiter 0"] = "0102030405060708";
  // A marker that no device would report: if it is still there afterwards, the step did not store
  // a pattern. The preamble length, which does not depend on this release, is stored as usual.
  state_["GPON"]["Upstream Delimiter 0"] = "as before";
  ASSERT_FALSE(run_phy().failed);
  EXPECT_EQ(sets(), std::vector<DevCall>{});
  EXPECT_EQ(state_["GPON"]["Upstream Delimiter 0"], "as before");
  EXPECT_EQ(state_["GPON"]["Upstream Preamble 0"], 104);
  EXPECT_FALSE(called("pon.getPonTag"));
  EXPECT_FALSE(called("getCampusMode"));
}

TEST_F(OltConfigPhyTest, BurstProfilesThatCannotBeReadOrWrittenFail) {
  struct Case {
    const char* what;
    bool unreadable, port_off, disable_fails, write_fails;
    PhyResets resets;
    const char* log;
    std::vector<std::string> records;
  };
  // The resets column shows how far each row came. The unreadable profiles ask for nothing, and a
  // port that is already off goes straight to the write without a disable.
  const std::vector<Case> cases = {
      {"none read", true, false, false, false, {}, "Burst Overhead Profile is empty",
       {"1-ALERT OLT unable to get burst overhead profiles"}},
      {"disable failed", false, false, true, false, {kPhyDisable}, "Disable PON Port Failed", {}},
      {"write refused", false, false, false, true, {kPhyDisable}, "Upstream Burst Profile Change Failed",
       {"4-WARNING Upstream Burst Profile Change Failed"}},
      {"port already off: no disable", false, true, false, true, {}, "Upstream Burst Profile Change Failed",
       {"4-WARNING Upstream Burst Profile Change Failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // One FEC flag differs from the device, which is enough to make the step want to write the
    // profiles.
    cfg_["GPON"]["Upstream FEC 2"] = false;
    if (c.unreadable) olt_->script_read("pon.getBurstOverheadProfiles", ReadResult::no_answer());
    if (c.port_off) olt_->script_read("pon.getState", ReadResult::of(0));
    disable_result_.failed = c.disable_fails;
    olt_->script_result("pon.setBurstOverheadProfiles", !c.write_fails);
    const OltStepResult r = run_phy();
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(r.reset_hit);
    EXPECT_EQ(resets_, c.resets);
    // The expected line may have been logged as an alert or as a warning, depending on the row, so
    // the two counts are added.
    EXPECT_TRUE(cap_.count(lg::Level::Alert, c.log) + cap_.count(lg::Level::Warning, c.log) > 0);
    EXPECT_EQ(syslog(), c.records);
    // Nothing reached the device in these rows, so no reset may be left as owed for the next pass.
    EXPECT_TRUE(pending().is_null());
  }
}

TEST_F(OltConfigPhyTest, MaxRoundTripTimePonTagAndCampusModeNeedAReset) {
  struct Case {
    const char* what;
    const char* section;
    const char* key;
    json want;
    DevCall set;
  };
  const std::vector<Case> cases = {
      {"round-trip time", "OLT", "Max Round Trip Time", 450, {"pon.setMaxRoundTripTime", {450}}},
      {"PON-TAG", "GPON", "PON-TAG", "0123456789abcdef", {"pon.setPonTag", {"0123456789abcdef"}}},
      {"campus mode", "OLT", "Campus Mode", true, {"setCampusMode", {true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    cfg_[c.section][c.key] = c.want;
    const OltStepResult r = run_phy();
    EXPECT_FALSE(r.failed);
    EXPECT_TRUE(r.reset_hit);
    EXPECT_EQ(sets(), std::vector<DevCall>{c.set});
    // Each of these settings follows the full course by itself: port off, one Set, one reset.
    EXPECT_EQ(resets_, (PhyResets{kPhyDisable, kPhyReset}));
    EXPECT_EQ(state_[c.section][c.key], c.want);
  }
}

TEST_F(OltConfigPhyTest, APonTagInUpperCaseMatchesTheDevicesLowerCase) {
  // The configured tag differs from the device's only in the case of its letters. Comparing the
  // plain texts would rewrite it and reset the OLT in each pass.
  cfg_["GPON"]["PON-TAG"] = "0123456789ABCDEF";
  olt_->script_read("pon.getPonTag", ReadResult::of(std::string("0123456789abcdef")));
  const OltStepResult r = run_phy();
  EXPECT_FALSE(r.reset_hit);
  EXPECT_EQ(sets(), std::vector<DevCall>{});
}

TEST_F(OltConfigPhyTest, AnEmptyPonTagRestoresTheDefaultOnlyWhenTheDeviceHoldsAnother) {
  // The first device holds DFLT_10G_XGS_PON_TAG and must be left alone. The second holds another
  // tag and must get exactly one Set, followed by the reset.
  for (const std::string& dev : {std::string(DFLT_10G_XGS_PON_TAG), std::string("1111111111111111")}) {
    SCOPED_TRACE(dev);
    fresh();
    olt_->script_read("pon.getPonTag", ReadResult::of(dev));
    const OltStepResult r = run_phy();
    const bool other = dev != DFLT_10G_XGS_PON_TAG;
    EXPECT_EQ(r.reset_hit, other);
    const std::vector<DevCall> want = other ? std::vector<DevCall>{{"pon.setPonTag", {""}}} : std::vector<DevCall>{};
    EXPECT_EQ(sets(), want);
  }
}

TEST_F(OltConfigPhyTest, AFailedResetFailsAndKeepsTheResetOwed) {
  cfg_["GPON"]["Downstream Fec"] = true;
  // No reset hit, and failed. The FEC change was already written by then, so the mark has to stay
  // true for a later pass to finish the work.
  reset_result_ = {false, true};
  const OltStepResult r = run_phy();
  EXPECT_TRUE(r.failed);
  EXPECT_FALSE(r.reset_hit);
  EXPECT_TRUE(cap_.has(lg::Level::Error, "PHY Config Change Reset Failed"));
  EXPECT_EQ(syslog("4-WARNING"), std::vector<std::string>{"PHY Config Change Reset Failed"});
  EXPECT_EQ(pending(), true);
}

// A reset-bound change before an unreadable value ends the step without the
// reset; the owed reset is kept in the state and paid in the next pass, even
// when that pass reads the written value back as it was configured.
TEST_F(OltConfigPhyTest, AnUnreadableLaterValueKeepsTheOwedResetForTheNextPass) {
  struct Case {
    const char* what;
    const char* op;
  };
  const std::vector<Case> cases = {
      {"round-trip time", "pon.getMaxRoundTripTime"},
      {"PON-TAG", "pon.getPonTag"},
      {"campus mode", "getCampusMode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    cfg_["GPON"]["Downstream Fec"] = true;
    // The good answer is fetched before the read is broken, so that the second pass can be given
    // the same value back.
    const ReadResult good = olt_->read(c.op);
    olt_->script_read(c.op, ReadResult::no_answer());
    const OltStepResult first = run_phy();
    // An unreadable value at this point ends the step without a failure. The mark in the state is
    // then the only sign that a reset is still due.
    EXPECT_FALSE(first.failed);
    EXPECT_FALSE(first.reset_hit);
    EXPECT_EQ(resets_, PhyResets{kPhyDisable});
    EXPECT_EQ(pending(), true);

    reset_record();
    olt_->script_read(c.op, good);
    // The device now reports FEC as configured, so a comparison finds nothing to change. The reset
    // must come from the owed mark alone, with no Set and no new disable.
    olt_->script_read("getDsFec", ReadResult::of(true));
    const OltStepResult second = run_phy();
    EXPECT_FALSE(second.failed);
    EXPECT_TRUE(second.reset_hit);
    EXPECT_EQ(resets_, PhyResets{kPhyReset});
    EXPECT_EQ(sets(), std::vector<DevCall>{});
    EXPECT_EQ(pending(), false);
  }
}

// ---------------------------------------------------------------- EPON

TEST_F(OltConfigPhyTest, EponConfiguredZeroRoundTripTimeStillAppliesTheRest) {
  epon();
  ASSERT_EQ(cfg_["OLT"]["Max Round Trip Time"], 0) << "the default configuration";
  // Discovery comes at the end of the step, so a period that does get written shows that the
  // configured 0 did not cut the step short.
  cfg_["EPON"]["Discovery Period"] = 2000;
  const OltStepResult r = run_phy();
  EXPECT_FALSE(r.failed);
  EXPECT_TRUE(called("pon.getAutoLlidAssignment"));
  EXPECT_TRUE(called("pon.getEponLaserOnTime"));
  EXPECT_EQ(sets(), (std::vector<DevCall>{{"pon.setDiscoveryPeriod", {2000}}}));
  EXPECT_EQ(state_["OLT"]["Max Round Trip Time"], 250);
}

TEST_F(OltConfigPhyTest, EponDeviceRoundTripTimeZeroEndsTheStep) {
  epon();
  cfg_["OLT"]["Max Round Trip Time"] = 450;
  cfg_["EPON"]["Sync Time"] = 16;
  // Unlike a configured 0, a 0 read from the device ends the step quietly. Neither the round-trip
  // time of 450 nor the sync time of 16 is written, although both differ.
  olt_->script_read("pon.getMaxRoundTripTime", ReadResult::of(0));
  const OltStepResult r = run_phy();
  EXPECT_FALSE(r.failed);
  EXPECT_FALSE(r.reset_hit);
  EXPECT_EQ(sets(), std::vector<DevCall>{});
  EXPECT_EQ(state_["OLT"]["Max Round Trip Time"], 0);
  EXPECT_FALSE(called("pon.getAutoLlidAssignment"));
}

TEST_F(OltConfigPhyTest, EponAutomaticLlidAssignmentFollowsTheReleaseAndItsSetIsChecked) {
  struct Case {
    const char* what;
    bool before_r220;
    ReadResult dev;
    bool set_ok;
    std::vector<DevCall> sets;
    bool failed;
    const char* log;
  };
  // The wanted value depends on the release: off from R2.2.0, on before it. Rows one and two
  // therefore start from opposite device values and expect opposite Sets.
  const std::vector<Case> cases = {
      {"R2.2.0: off", false, ReadResult::of(true), true, {{"pon.setAutoLlidAssignment", {false}}}, false, ""},
      {"before R2.2.0: on", true, ReadResult::of(false), true, {{"pon.setAutoLlidAssignment", {true}}}, false, ""},
      {"already right", true, ReadResult::of(true), true, {}, false, ""},
      {"refused", false, ReadResult::of(true), false, {{"pon.setAutoLlidAssignment", {false}}}, true,
       "Not able to set Auto Assignment values"},
      {"unreadable", false, ReadResult::no_answer(), true, {}, true, "Not able to get the Auto Assign State"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    epon();
    if (c.before_r220) firmware_below("R2.2.0");
    olt_->script_read("pon.getAutoLlidAssignment", c.dev);
    olt_->script_result("pon.setAutoLlidAssignment", c.set_ok);
    const OltStepResult r = run_phy();
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_EQ(sets(), c.sets);
    if (*c.log) {
      EXPECT_TRUE(cap_.has(lg::Level::Error, c.log));
    }
    // A failure stops before the timings.
    EXPECT_EQ(called("pon.getEponSyncTime"), !c.failed);
  }
}

TEST_F(OltConfigPhyTest, EponTimingsApplyInOrderUntilTheFirstFailure) {
  epon();
  cfg_["EPON"]["Grant Spacing"] = 16;
  cfg_["EPON"]["Sync Time"] = 32;
  cfg_["EPON"]["Laser OFF"] = 24;
  cfg_["EPON"]["Laser ON"] = 24;
  // Opening read, comparison, and read after the Set, as for the GPON guard time. The 16 of the
  // last read is what the state must show.
  olt_->script_reads("pon.getGrantSpacing", {ReadResult::of(8), ReadResult::of(8), ReadResult::of(16)});
  // The second of four changes is refused. The grant spacing written before it stays in place, and
  // the two laser times after it are not tried.
  olt_->script_result("pon.setEponSyncTime", false);
  const OltStepResult r = run_phy();
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(sets(), (std::vector<DevCall>{{"pon.setGrantSpacing", {16}}, {"pon.setEponSyncTime", {32}}}));
  // Two disables, because each timing that differs asks for its own, even when the port is already
  // off from the one before.
  EXPECT_EQ(resets_, (PhyResets{kPhyDisable, kPhyDisable}));
  EXPECT_EQ(state_["EPON"]["Grant Spacing"], 16);
  EXPECT_EQ(syslog("1-ALERT"), std::vector<std::string>{"OLT EPON Sync Time failed to set to 32"});
}

TEST_F(OltConfigPhyTest, EponFecChangeSetsBothDirectionsAndResets) {
  epon();
  cfg_["EPON"]["FEC"] = true;
  const OltStepResult r = run_phy();
  EXPECT_FALSE(r.failed);
  EXPECT_TRUE(r.reset_hit);
  // A single pon.setDsFec is expected for the EPON setting, between the disable and the reset.
  EXPECT_EQ(sets(), (std::vector<DevCall>{{"pon.setDsFec", {true}}}));
  EXPECT_EQ(resets_, (PhyResets{kPhyDisable, kPhyReset}));
  EXPECT_EQ(state_["EPON"]["FEC"], true);
}

// ---------------------------------------------------------------- discovery

TEST_F(OltConfigPhyTest, DiscoveryStateAndPeriod) {
  struct Case {
    const char* what;
    bool epon;
    int want;
    const char* dev_state;
    int dev_period;
    bool standby;
    bool before_r230;
    std::optional<int> since_switchover;  // seconds; negative: in the future
    std::vector<DevCall> sets;
    int stored;
  };
  // A GPON standby runs at 100 from R2.3.0 and at 1000 before it, whatever period is configured,
  // but a configured 0 still switches discovery off. After a switch-over the running period is
  // kept for a while: 5 seconds is too soon for a change, 11 seconds is not. The last row sets
  // both conditions for EPON, where neither applies.
  const std::vector<Case> cases = {
      {"0 switches it off", false, 0, "Enabled", 1000, false, false, {}, {{"setDiscoveryState", {false}}}, 0},
      {"0 and off: nothing", false, 0, "Disabled", 1000, false, false, {}, {}, 0},
      {"off is switched on", false, 1000, "Disabled", 1000, false, false, {}, {{"setDiscoveryState", {true}}}, 1000},
      {"the configured period", false, 2000, "Enabled", 1000, false, false, {}, {{"pon.setDiscoveryPeriod", {2000}}},
       2000},
      {"standby: the smallest period", false, 2000, "Enabled", 1000, true, false, {},
       {{"pon.setDiscoveryPeriod", {100}}}, 100},
      {"standby running it: nothing", false, 2000, "Enabled", 100, true, false, {}, {}, 100},
      {"standby before R2.3.0", false, 2000, "Enabled", 100, true, true, {}, {{"pon.setDiscoveryPeriod", {1000}}},
       1000},
      {"standby with 0: off", false, 0, "Enabled", 1000, true, false, {}, {{"setDiscoveryState", {false}}}, 0},
      {"5 s after a switch-over: kept", false, 2000, "Enabled", 1000, false, false, 5, {}, 1000},
      {"11 s after a switch-over: applied", false, 2000, "Enabled", 1000, false, false, 11,
       {{"pon.setDiscoveryPeriod", {2000}}}, 2000},
      {"a switch-over in the future counts as long ago", false, 2000, "Enabled", 1000, false, false, -5,
       {{"pon.setDiscoveryPeriod", {2000}}}, 2000},
      {"EPON has no standby rule", true, 2000, "Enabled", 1000, true, false, 5, {{"pon.setDiscoveryPeriod", {2000}}},
       2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    if (c.epon) epon();
    if (c.before_r230) firmware_below("R2.3.0");
    const char* mode = c.epon ? "EPON" : "GPON";
    cfg_[mode]["Discovery Period"] = c.want;
    olt_->script_read("pon.getDiscoveryState", ReadResult::of(c.dev_state));
    olt_->script_read("pon.getDiscoveryPeriod", ReadResult::of(c.dev_period));
    // The library's cache after a successful set.
    for (const DevCall& s : c.sets) {
      // Scripted only for the argument false, which is how the value is read back after a
      // successful Set. The opening read still has to see the old value, or there would be no
      // difference to act on.
      if (s.op == "setDiscoveryState")
        olt_->script_read_with("pon.getDiscoveryState", {false}, ReadResult::of(s.args[0] == true ? "Enabled" : "Disabled"));
      else
        olt_->script_read_with("pon.getDiscoveryPeriod", {false}, ReadResult::of(s.args[0]));
    }
    // A peer is named when the row is about a standby or a switch-over; the remaining rows
    // describe an OLT without protection.
    state_["Protection"]["Peer"] = c.standby || c.since_switchover ? "aa:bb:cc:dd:ee:02" : "";
    state_["Protection"]["Status"] = c.standby ? "Standby" : "Active";
    // The time is counted back from the test's own clock: 5 gives a moment five seconds ago, and
    // -5 one five seconds ahead. Rows without a value leave the entry as the default state has it.
    if (c.since_switchover)
      state_["Protection"]["Last Switchover"]["Time"] =
          common::utc_text(clock_.wall_now() - std::chrono::seconds(*c.since_switchover));
    const OltStepResult r = run_phy();
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(sets(), c.sets);
    EXPECT_EQ(state_[mode]["Discovery Period"], c.stored);
  }
}

TEST_F(OltConfigPhyTest, DiscoveryTextsAndFailures) {
  struct Case {
    const char* what;
    bool epon;
    int want;
    const char* dev_state;
    const char* failing;  // "" none
    lg::Level level;
    std::string log;
    std::string record;
  };
  const std::string o = std::string("OLT ") + kPhyOlt + "  ";
  // Enable rows configure 1000, which the device already runs, so only the enable is reported and
  // no period change adds a second record.
  const std::vector<Case> cases = {
      {"GPON period", false, 2000, "Enabled", "", lg::Level::Info, o + "GPON discovery period changed to 2000ms",
       "6-INFO GPON discovery period changed to 2000"},
      {"EPON period", true, 2000, "Enabled", "", lg::Level::Notice, o + "EPON discovery period changed to 2000ms ",
       "6-INFO EPON discovery period changed to 2000"},
      {"GPON period refused", false, 2000, "Enabled", "pon.setDiscoveryPeriod", lg::Level::Error,
       o + "GPON discovery period setting of 2000 failed", "1-ALERT GPON discovery period failed to set to 2000"},
      {"EPON enable", true, 1000, "Disabled", "", lg::Level::Info, o + "EPON discovery enable",
       "6-INFO EPON discovery enabled"},
      {"GPON enable refused", false, 1000, "Disabled", "setDiscoveryState", lg::Level::Error,
       o + "GPON discovery enable failed", "1-ALERT GPON discovery enable failed"},
      {"EPON disable", true, 0, "Enabled", "", lg::Level::Info, o + "EPON discovery disabled",
       "6-INFO EPON discovery disabled"},
      {"EPON disable refused", true, 0, "Enabled", "setDiscoveryState", lg::Level::Error,
       o + "EPON discovery disable failed", "1-ALERT EPON discovery disable failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    if (c.epon) epon();
    cfg_[c.epon ? "EPON" : "GPON"]["Discovery Period"] = c.want;
    olt_->script_read("pon.getDiscoveryState", ReadResult::of(c.dev_state));
    // Makes the one setter that the row is about refuse; in the other rows each Set succeeds.
    if (*c.failing) olt_->script_result(c.failing, false);
    const OltStepResult r = run_phy();
    EXPECT_EQ(r.failed, *c.failing != '\0');
    // Compared as whole lines, because the texts differ in small ways: the EPON period line ends
    // in a blank and is logged as a notice, the GPON one as information. Exactly one such line may
    // appear.
    EXPECT_EQ(cap_.count_exact(c.level, c.log), 1u);
    EXPECT_EQ(syslog(), std::vector<std::string>{c.record});
    // Read back from the OLT only after a failure.
    const auto rereads = olt_->calls_of("pon.getDiscoveryPeriod");
    // One read opens the step and one closes it. The flag of the closing read is true only after a
    // refused Set, when the value remembered by the library cannot be relied on to tell what the
    // OLT runs.
    ASSERT_EQ(rereads.size(), 2u);
    EXPECT_EQ(rereads[1].args, json::array({*c.failing != '\0'}));
  }
}

}  // namespace
}  // namespace veltrin
