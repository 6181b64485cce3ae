// The configured reset and the PON-port disable over the seam's fakes,
// writing to a test database server through the real driver.

#include "veltrin/devices/olt_reset.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "testing/support/veltrin/devices/dev_fakes.h"
#include "testing/support/veltrin/devices/state_cache_testing.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/controller_passes.h"
#include "veltrin/utils/collections.h"
#include "wuro/wuro3/olt_onu.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using json = nlohmann::ordered_json;
using common::ReadResult;
using dev_fakes::DevCall;
using dev_fakes::FakeDevApi;
using dev_fakes::FakeDevOlt;
using namespace std::chrono_literals;

constexpr const char* kRsCntl = "e8:b4:70:00:00:c2";
constexpr const char* kRsOlt = "02:00:00:00:0d:01";
// The model for which is_25g_olt answers true; the set-up's default model takes the normal path.
constexpr const char* kRsModel25g = "618-4207-35";

// Stands in for an ONU found by id and keeps the argument of each reset, so a test can check both
// how often it was reset and how.
class ResetFakeOnu final : public wuro::OltOnu {
 public:
  explicit ResetFakeOnu(std::string id) : id_(std::move(id)) {}
  // No ONU-ID is needed here: drop_onus takes it from the OLT's reported states.
  std::optional<int> getOnuId() const override { return std::nullopt; }
  void removeFromOlt(bool) override {}
  bool matchesOnuId(const std::string& onu_id) const override { return onu_id == id_; }
  bool reset(bool no_delay) override {
    resets.push_back(no_delay);
    return true;
  }
  std::vector<bool> resets;

 private:
  std::string id_;
};

// Sets up a GPON OLT with equal reset counts, so a plain reset() does nothing until a test changes
// a count, forces a step or scripts another answer. The outcome can be read in four places: the
// fakes' call lists, the ONU state cache, the database records and the captured log.
class OltResetTest : public testing::StateCacheTest {
 protected:
  void SetUp() override {
    StateCacheTest::SetUp();
    ASSERT_TRUE(db_->db_create_defaults());
    // The sleep in olt_reset moves this clock forward instead of holding up the test, which also
    // makes the wait measurable.
    clock_.set_auto_advance(true);
    attrs_ = std::make_unique<ControllerAttrs>(*db_, kRsCntl, "eth1", "", "R5.1.0", dir_.path(), true, clock_);
    olt_ = api_.add_olt(kRsOlt);
    olt_->script_read("getPonMode", ReadResult::of("GPON"));
    // One ONU for each way through drop_onus: the first gets a Deactivate, the BFWS one a reset of
    // its own, and the deregistered one is filtered out before the loop.
    olt_->script_read("getOnuStates",
                      ReadResult::of({{"ABCD00000001", {{"onu_id", 1}, {"state_str", "Registered"}}},
                                      {"BFWS00000002", {{"onu_id", 2}, {"state_str", "Registered"}}},
                                      {"ABCD00000003", {{"onu_id", 3}, {"state_str", "Deregistered"}}}}));
    olt_->script_read("getOltDebugInformation", ReadResult::of({{"Device", {{"0", {{"Name", "olt"}}}}}}));
    bfws_ = std::make_shared<ResetFakeOnu>("BFWS00000002");
    // bfws_ is kept as a member so that its resets can be read later. The deregistered ONU is not
    // needed here, as it is not looked up.
    olt_->set_onus({std::make_shared<ResetFakeOnu>("ABCD00000001"), bfws_});
    // The states are stored for the deregistered ONU as well, so a test can tell an ONU that was
    // dropped from one that was left alone.
    for (const char* id : {"ABCD00000001", "BFWS00000002", "ABCD00000003"})
      ASSERT_TRUE(attrs_->update_onu_state(id, {{"ONU", {{"Reset Count", 0}}}}));
    run_ = std::make_unique<OltPassRun>(*attrs_, api_, olt_, steps_, kRsOlt, kRsOlt);
    // Both counts start at 0; the tests raise the configured one to ask for a reset.
    run_->olt_cfg = {{"OLT", {{"Reset Count", 0}, {"Debug Dump Count", 0}}}};
    run_->olt_state = {{"OLT", {{"Reset Count", 0}, {"PON Enable", true}, {"Model", "5900"}}}};
    // Clears what the set-up logged, so the log checks see just the step under test.
    cap_.clear();
  }

  // Goes through the controller's step table, which also checks that olt_reset is wired into it.
  OltStepResult reset(bool force_reset = false, bool force_disable = false) {
    return steps_.olt_reset(*run_, force_reset, force_disable);
  }
  std::vector<json> records(const std::string& coll) {
    auto docs = db_->db().get_documents(coll, json::object());
    // Makes a failed read fail the test; without it, an expected empty list would pass by mistake.
    EXPECT_TRUE(docs.has_value()) << coll;
    std::vector<json> out;
    for (auto& d : docs.value_or(std::vector<json>{})) {
      // Log records are cut down to three fields so they can be compared whole; documents without
      // a message, such as debug dumps, are kept as they are.
      if (d.contains("message")) out.push_back({{"device ID", d["device ID"]}, {"severity", d["severity"]},
                                                 {"message", d["message"]}});
      else
        out.push_back(d);
    }
    return out;
  }
  // The device operations in order, reads of the set-up left out.
  std::vector<std::string> device_ops() const {
    // The argument list is appended as JSON, so setDiscoveryState(false) reads
    // "setDiscoveryState[false]".
    std::vector<std::string> out;
    for (const DevCall& c : olt_->calls())
      if (c.op == "setDiscoveryState" || c.op == "deactivateOnuId" || c.op == "disablePonPort")
        out.push_back(c.op + c.args.dump());
    // The reboot is recorded by the API fake, apart from the OLT's calls, so it comes last in the
    // list whatever the real order was.
    for (const DevCall& c : api_.calls_of("reboot_device")) out.push_back(c.op + c.args.dump());
    return out;
  }
  // Whether the ONU state cache still held the ONU (it does not after this).
  bool cached(const std::string& id) { return attrs_->get_onu_state_cache()->remove(id); }
  bool prioritized() { return attrs_->get_pri_devices().get_prioritized_olts().count(kRsOlt) == 1; }

  const OltPassSteps steps_ = controller_steps();
  FakeDevApi api_;
  std::shared_ptr<FakeDevOlt> olt_;
  std::shared_ptr<ResetFakeOnu> bfws_;
  std::unique_ptr<ControllerAttrs> attrs_;
  std::unique_ptr<OltPassRun> run_;
};

TEST_F(OltResetTest, RaisedCountOnGponDropsTheOnusThenResets) {
  run_->olt_cfg["OLT"]["Reset Count"] = 4;
  // Taken before the step so that the wait shows up as a difference on the test clock.
  const auto before = clock_.now();
  const OltStepResult r = reset();
  EXPECT_TRUE(r.reset_hit);
  EXPECT_FALSE(r.failed);
  EXPECT_GE(clock_.now() - before, 1s) << "waits after discovery goes off";
  // Discovery first; the BFWS ONU and the deregistered one get no Deactivate.
  EXPECT_EQ(device_ops(), (std::vector<std::string>{"setDiscoveryState[false]", "deactivateOnuId[1]",
                                                    std::string("reboot_device[\"") + kRsOlt + "\",false]"}));
  // One entry checks two things: the ONU was reset once, and with no_delay set.
  EXPECT_EQ(bfws_->resets, std::vector<bool>{true});
  EXPECT_FALSE(cached("ABCD00000001"));
  EXPECT_FALSE(cached("BFWS00000002"));
  EXPECT_TRUE(cached("ABCD00000003")) << "not registered: left alone";

  // The accepted reboot copies the configured 4 over the state's 0, which ends the request.
  EXPECT_EQ(run_->olt_state["OLT"]["Reset Count"], 4);
  EXPECT_EQ(run_->olt_state["OLT"]["PON Enable"], false);
  const std::string text = std::string("OLT ") + kRsOlt + " Config File Reset";
  EXPECT_EQ(records("SYSLOG-CNTL"),
            std::vector<json>{json({{"device ID", kRsCntl}, {"severity", "6-INFO"}, {"message", text}})});
  EXPECT_EQ(records("SYSLOG-OLT"),
            std::vector<json>{json({{"device ID", kRsOlt}, {"severity", "6-INFO"}, {"message", text}})});
  EXPECT_EQ(records("DEBUG-OLT").size(), 1u);
  EXPECT_TRUE(prioritized());
  EXPECT_TRUE(cap_.has(lg::Level::Notice, std::string("OLT ") + kRsOlt + "  Config File Reset"));
}

TEST_F(OltResetTest, UnchangedCountTouchesNothing) {
  run_->olt_cfg["OLT"]["Reset Count"] = 0;
  // A full copy, so a change to any field of the state would show, not just one to the count.
  const json state = run_->olt_state;
  const OltStepResult r = reset();
  EXPECT_FALSE(r.reset_hit);
  EXPECT_FALSE(r.failed);
  // Not even the PON mode is read, because olt_reset returns before it touches the OLT.
  EXPECT_TRUE(olt_->calls().empty());
  EXPECT_TRUE(api_.calls_of("reboot_device").empty());
  EXPECT_EQ(run_->olt_state, state);
  EXPECT_TRUE(cached("ABCD00000001"));
}

TEST_F(OltResetTest, NoticeNamesTheStrongestReason) {
  struct Case {
    bool force_reset, force_disable, count_changed;
    std::string reason;
  };
  // The third case has a changed count as well as a forced disable, and the notice still names the
  // disable.
  const std::vector<Case> cases = {
      {true, true, true, "Config Change Forced Reset"},
      {true, false, false, "Config Change Forced Reset"},
      {false, true, true, "Config Change Forced PON Port Disable"},
      {false, false, true, "Config File Reset"},
  };
  for (const Case& c : cases) {
    cap_.clear();
    // An earlier case may have copied the configured count into the state, so it goes back to 0 to
    // make count_changed mean what the table says.
    run_->olt_state["OLT"]["Reset Count"] = 0;
    run_->olt_cfg["OLT"]["Reset Count"] = c.count_changed ? 1 : 0;
    reset(c.force_reset, c.force_disable);
    std::vector<std::string> notices;
    // Looks for all three texts, so a second notice beside the expected one fails the case too.
    for (const char* t : {"Config Change Forced Reset", "Config Change Forced PON Port Disable", "Config File Reset"})
      if (cap_.count_exact(lg::Level::Notice, fmt::format("OLT {}  {}", kRsOlt, t)) == 1) notices.push_back(t);
    EXPECT_EQ(notices, std::vector<std::string>{c.reason}) << c.reason;
  }
}

TEST_F(OltResetTest, FailedResetKeepsTheCountAndAlerts) {
  run_->olt_cfg["OLT"]["Reset Count"] = 2;
  // Refuses the reboot, which sends reset_device down its alert path.
  api_.script_result("reboot_device", false);
  const OltStepResult r = reset();
  EXPECT_FALSE(r.reset_hit);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(run_->olt_state["OLT"]["Reset Count"], 0) << "the next pass tries again";
  EXPECT_EQ(run_->olt_state["OLT"]["PON Enable"], true);
  EXPECT_FALSE(prioritized());
  const std::string text = std::string("ERROR-OLT ") + kRsOlt + " Config File Reset failed";
  // The failure is recorded under the controller and under the OLT, with the same text and
  // severity.
  EXPECT_EQ(records("SYSLOG-CNTL"),
            std::vector<json>{json({{"device ID", kRsCntl}, {"severity", "1-ALERT"}, {"message", text}})});
  EXPECT_EQ(records("SYSLOG-OLT"),
            std::vector<json>{json({{"device ID", kRsOlt}, {"severity", "1-ALERT"}, {"message", text}})});
  EXPECT_TRUE(cap_.has(lg::Level::Error, std::string("OLT ") + kRsOlt + "  Failed Config File Reset"));
}

TEST_F(OltResetTest, The25gModelCopiesTheCountAndNeitherResetsNorDisables) {
  run_->olt_state["OLT"]["Model"] = kRsModel25g;
  run_->olt_cfg["OLT"]["Reset Count"] = 7;
  OltStepResult r = reset();
  EXPECT_FALSE(r.reset_hit);
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(run_->olt_state["OLT"]["Reset Count"], 7) << "copied, so it is never tried again";
  EXPECT_TRUE(api_.calls_of("reboot_device").empty());
  // The 25G check comes before the debug dump, so the OLT is not asked for its information.
  EXPECT_TRUE(olt_->calls_of("getOltDebugInformation").empty());
  EXPECT_TRUE(cap_.has(lg::Level::Warning, std::string("OLT ") + kRsOlt + "  (25G) Skipping Reset of OLT"));

  // The first call made both counts 7, so this one is a disable alone and reaches disable_pon_port
  // instead of reset_device.
  r = reset(false, true);
  EXPECT_FALSE(r.failed);
  EXPECT_TRUE(olt_->calls_of("disablePonPort").empty());
  EXPECT_TRUE(cap_.has(lg::Level::Warning, std::string("OLT ") + kRsOlt + "  (25G) Skipping Disabling of PON Port"));
}

TEST_F(OltResetTest, ForcedDisableDeactivatesAndDisablesWithoutReset) {
  // The counts are equal here, so the forced disable is the sole reason to act.
  const OltStepResult r = reset(false, true);
  EXPECT_FALSE(r.reset_hit);
  EXPECT_FALSE(r.failed);
  // The ONUs are dropped just as for a reset, but the last operation is the port disable and no
  // reboot follows.
  EXPECT_EQ(device_ops(),
            (std::vector<std::string>{"setDiscoveryState[false]", "deactivateOnuId[1]", "disablePonPort[]"}));
  EXPECT_EQ(bfws_->resets, std::vector<bool>{true});
  EXPECT_EQ(run_->olt_state["OLT"]["Reset Count"], 0);
  EXPECT_EQ(records("SYSLOG-OLT"), std::vector<json>{json(
                                       {{"device ID", kRsOlt}, {"severity", "6-INFO"}, {"message", "OLT PON Port Disabled"}})});
  // Unlike a reset, a disable writes its record under the OLT and none under the controller.
  EXPECT_TRUE(records("SYSLOG-CNTL").empty());
  EXPECT_TRUE(cap_.has(lg::Level::Info, std::string("OLT ") + kRsOlt + "  Disabled PON Port"));
}

TEST_F(OltResetTest, RefusedDisableFailsAndAMissingPortIsOnlyLogged) {
  // The port exists but refuses, which counts as a failure; the second half takes the port away,
  // which does not.
  olt_->script_result("disablePonPort", false);
  OltStepResult r = reset(false, true);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(records("SYSLOG-OLT"), std::vector<json>{json({{"device ID", kRsOlt},
                                                            {"severity", "1-ALERT"},
                                                            {"message", "ERROR-Unable to Disable OLT PON Port"}})});
  EXPECT_TRUE(cap_.has(lg::Level::Error, std::string("OLT ") + kRsOlt + "  Unable to Disable PON Port"));

  // Forgets the first run's calls, otherwise its setDiscoveryState and disablePonPort would spoil
  // the empty checks below.
  olt_->clear_calls();
  olt_->set_ports(false);
  r = reset(false, true);
  EXPECT_FALSE(r.failed);
  EXPECT_TRUE(olt_->calls_of("disablePonPort").empty());
  EXPECT_TRUE(olt_->calls_of("setDiscoveryState").empty()) << "no port, no discovery to switch off";
  EXPECT_TRUE(cap_.has(lg::Level::Error, std::string("OLT ") + kRsOlt + "  Unable to Get PON Port for Disable"));
}

TEST_F(OltResetTest, EponFlushesAndDropsTheOnusWithoutPloam) {
  olt_->script_read("getPonMode", ReadResult::of("EPON"));
  // The ONU-IDs are null here, and both ONUs are still flushed and dropped, since their ids are
  // the keys of the object.
  olt_->script_read("getOnuStates", ReadResult::of({{"ABCD00000001", {{"onu_id", nullptr}, {"state_str", "Registered"}}},
                                                    {"BFWS00000002", {{"onu_id", nullptr}, {"state_str", "Registered"}}}}));
  run_->olt_cfg["OLT"]["Reset Count"] = 1;
  const auto before = clock_.now();
  EXPECT_TRUE(reset().reset_hit);
  // The clock has not moved at all: the one-second wait belongs to the GPON branch.
  EXPECT_EQ(clock_.now(), before);
  EXPECT_EQ(device_ops(), (std::vector<std::string>{std::string("reboot_device[\"") + kRsOlt + "\",false]"}));
  // The BFWS reset sits inside the GPON branch too, so on EPON the prefix makes no difference.
  EXPECT_TRUE(bfws_->resets.empty());
  EXPECT_FALSE(cached("ABCD00000001"));
  EXPECT_FALSE(cached("BFWS00000002"));
}

TEST_F(OltResetTest, FlushNeedsTheOnuState) {
  // The set-up stored this ONU's state and put the ONU on the OLT, so each check in the flush
  // passes.
  EXPECT_TRUE(_olt_flush_onu_stats("ABCD00000001", *run_).ok);
  // With the server gone, an ONU the set-up did not store has no state to load, so the flush logs
  // the error and stops before it reads a configuration.
  server_.stop();
  EXPECT_FALSE(_olt_flush_onu_stats("ABCD0000ffff", *run_).ok) << "no state to be had";
  EXPECT_TRUE(cap_.has(lg::Level::Error, "ONU ABCD0000ffff  Get State Failed"));
}

}  // namespace
}  // namespace veltrin
