// The ONU pass over the real library: an emulated GPON OLT with one ONU
// answering OMCI, the controller's records on a test server. The
// configuration steps are the defaults or recorders, so the pass's own
// frame is what runs.

#include "veltrin/devices/onu_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/secret_keys.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/omci_personality.h"
#include "testing/mongo/test_server.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "testing/support/veltrin/utils/test_collections.h"
#include "testing/support/wuro/wuro3/gpon_onu_net.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/dev_wuro.h"
#include "veltrin/devices/olt_state.h"
#include "veltrin/devices/system_status.h"
#include "veltrin/devices/work_queues.h"
#include "veltrin/utils/alarms.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/default_docs.h"
#include "wuro/wuro3/orvik_api.h"

namespace veltrin {
namespace {

using json = nlohmann::ordered_json;
namespace emu = testkit::emu;
namespace lg = common::logging;

constexpr const char* kPassOlt = "02:00:00:00:0e:61";
constexpr const char* kPassCntl = "e8:b4:70:00:00:e6";
constexpr const char* kOtherOlt = "02:00:00:00:0e:99";
constexpr const char* kVendor = "ABCD";
constexpr std::uint32_t kSerial = 7;
constexpr const char* kOnuId = "ABCD00000007";

// Which of the pass's later stages ran.
struct Seen {
  std::atomic<int> mib_checks{0};
  std::atomic<int> stats{0};
};

class OnuPassNet : public wuro::olt_testing::GponOnuNetTest {
 protected:
  OnuPassNet() : GponOnuNetTest(kPassOlt) {}

  void SetUp() override {
    GponOnuNetTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(bring_up_onu("R4.1.0", kVendor, kSerial, emu::OmciOnuProfile{}));
    ASSERT_TRUE(olt_->addOnu(onu_));
    clock_.set_auto_advance(true);
    ASSERT_TRUE(server_.start());
    db_ = testing::start_test_collections(server_.uri(), clock_, dir_.path());
    ASSERT_TRUE(db_);
    ASSERT_TRUE(db_->db_create_defaults());
    attrs_ = std::make_unique<ControllerAttrs>(*db_, kPassCntl, "eth1", "", "R5.0.0", dir_.path(), false, clock_);
    api_shared_ = std::shared_ptr<wuro::OrvikApi>(api_.get(), [](wuro::OrvikApi*) {});
    ASSERT_TRUE(attrs_->set_dev_api(wrap_wuro_api(api_shared_)));
    attrs_->init_system_status();
    attrs_->get_system_status()->add_olt(kPassOlt);
    json olt_state = get_dflt_olt_state();
    olt_state["OLT"]["PON Mode"] = "GPON";
    ASSERT_TRUE(attrs_->update_olt_state(kPassOlt, olt_state, false));
    olt_state_ = attrs_->get_olt_state_obj(kPassOlt);
    ASSERT_NE(olt_state_, nullptr);
    olt_state_->set_active_onus({kOnuId});

    onu_state_ = get_dflt_onu_state();
    onu_cfg_ = db_->db_get_config("ONU", kOnuId, &onu_state_, true);
    ASSERT_FALSE(onu_cfg_.empty());
    steps_ = OnuConfigSteps::not_built();
    steps_.gpon_onu_chk_rst_mib_state = [this](OnuPass&) {
      ++seen_.mib_checks;
      return OnuStepResult{};
    };
    steps_.onu_stats = [this](OnuPass&, const json&, bool) { ++seen_.stats; };
  }

  void TearDown() override {
    olt_state_.reset();
    attrs_.reset();
    db_.reset();
    api_shared_.reset();
    GponOnuNetTest::TearDown();
  }

  void run_pass(bool is_new = false) {
    OnuWorkItem item;
    item.request.olt_cfg_info = olt_cfg_;
    item.request.olt_state = olt_state_;
    item.request.onu_cfg_info = onu_cfg_;
    item.request.onu_state_info = onu_state_;
    item.request.olt_active_mac = kPassOlt;
    item.request.olt_gather_stats_cycle = false;
    item.request.is_new_onu = is_new;
    item.onu_id = kOnuId;
    item.olt_addr = kPassOlt;
    onu_main(*attrs_, item, onu_, steps_);
  }

  json stored_state() { return db_->db().find("ONU-STATE", kOnuId).value_or(json()); }
  std::vector<json> queued() { return attrs_->get_alarm_queue().take_all(); }
  static size_t count_op(const std::vector<json>& q, AlarmOperation op) {
    return std::count_if(q.begin(), q.end(), [&](const json& e) { return e.value("operation", -1) == int(op); });
  }
  std::vector<std::string> syslog(const std::string& coll, const std::string& id) {
    std::vector<std::string> out;
    for (const json& d : db_->db().get_documents(coll, {{"device ID", id}}).value_or(std::vector<json>{}))
      out.push_back(d.value("severity", "") + " " + d.value("message", ""));
    return out;
  }
  bool deactivate_sent() const {
    for (const auto& a : pon_->ploam_actions())
      if (a.leaf == emu::pon_leaf::kDeactivateOnuId && a.number == omcc_) return true;
    return false;
  }
  size_t reboots() const {
    const auto log = ont_->requests();
    return std::count_if(log.begin(), log.end(), [](const auto& r) { return r.msg.msg_type == emu::omci_mt::Reboot; });
  }
  std::string onu_status() {
    return attrs_->get_system_status()->get_dict()[kPassOlt]["ONUs"].value(kOnuId, std::string());
  }

  common::ManualClock clock_{common::Clock::wall_time(std::chrono::seconds(1'700'000'000))};
  testing::ControllerLogFixture log_;
  lg::TempDir dir_;
  testkit::mongo::TestServer server_;
  std::unique_ptr<Collections> db_;
  std::unique_ptr<ControllerAttrs> attrs_;
  std::shared_ptr<wuro::OrvikApi> api_shared_;
  std::shared_ptr<OltState> olt_state_;
  json olt_cfg_ = json::object();
  json onu_cfg_;
  json onu_state_;
  OnuConfigSteps steps_;
  Seen seen_;
};

TEST_F(OnuPassNet, OnuNamingAnotherOltIsDeactivatedDeletedAndOnlyItsStateWritten) {
  onu_cfg_["OLT"]["MAC Address"] = json::array({kOtherOlt});
  ASSERT_TRUE(p_->has_object(emu::paxu::obj::kPonLink, omcc_));
  run_pass();

  EXPECT_TRUE(deactivate_sent());
  EXPECT_FALSE(p_->has_object(emu::paxu::obj::kPonLink, omcc_)) << "the ONU's link is deleted on the OLT";
  const json st = stored_state();
  EXPECT_EQ(st["OLT"]["Reg Disallowed"], true);
  EXPECT_EQ(seen_.mib_checks, 0) << "a refused ONU is not configured";
  EXPECT_TRUE(queued().empty()) << "no alarms of a refused ONU";
  const std::string text = std::string("6-INFO ONU ") + kOnuId + " Registration Administratively Disallowed";
  EXPECT_EQ(syslog("SYSLOG-OLT", kPassOlt), std::vector<std::string>{text});
  EXPECT_EQ(syslog("SYSLOG-ONU", kOnuId), std::vector<std::string>{text});
}

TEST_F(OnuPassNet, OnuWhoseRefusalFailsIsStillNotConfigured) {
  p_->set_attr_fault({emu::paxu::obj::kPonPort, 0, emu::pon_leaf::kBranchPloam, emu::pon_leaf::kDeactivateOnuId},
                     emu::PaxuAttrFault{});
  onu_cfg_["OLT"]["MAC Address"] = json::array({kOtherOlt});
  onu_state_["OLT"]["Reg Disallowed"] = false;
  run_pass();

  EXPECT_TRUE(p_->has_object(emu::paxu::obj::kPonLink, omcc_)) << "no delete after a refused deactivate";
  const json st = stored_state();
  EXPECT_EQ(st["OLT"]["Reg Disallowed"], false) << "keeps its value";
  EXPECT_EQ(seen_.mib_checks, 0);
  EXPECT_TRUE(queued().empty());
  const std::string text = std::string("1-ALERT ONU ") + kOnuId + " Registration Disallow Failed";
  EXPECT_EQ(syslog("SYSLOG-OLT", kPassOlt), std::vector<std::string>{text});
  EXPECT_EQ(syslog("SYSLOG-ONU", kOnuId), std::vector<std::string>{text});
}

TEST_F(OnuPassNet, RaisedResetCountRebootsTheOnuAndEndsThePass) {
  onu_state_["ONU"]["Reset Count"] = 3;
  onu_cfg_["ONU"]["Reset Count"] = 4;
  const size_t before = reboots();
  run_pass();

  EXPECT_TRUE(common::eventually([&] { return reboots() == before + 1; })) << "one OMCI reboot";
  EXPECT_EQ(stored_state()["ONU"]["Reset Count"], 4);
  const auto q = queued();
  EXPECT_EQ(count_op(q, AlarmOperation::ClearAlarmsOnReset), 1u);
  EXPECT_EQ(count_op(q, AlarmOperation::UpdateAlarmState), 0u) << "no STATE alarms after a reset";
  EXPECT_EQ(onu_status(), "Reset");
  EXPECT_EQ(olt_state_->get_active_onus(), std::vector<std::string>{});
  EXPECT_EQ(seen_.mib_checks, 0);
  const std::string text = std::string("6-INFO ONU ") + kOnuId + " Config File Reset";
  EXPECT_EQ(syslog("SYSLOG-CNTL", kPassCntl), std::vector<std::string>{text});
  EXPECT_EQ(syslog("SYSLOG-OLT", kPassOlt), std::vector<std::string>{text});
  EXPECT_EQ(syslog("SYSLOG-ONU", kOnuId), std::vector<std::string>{text});
}

// A plain pass: the basic keys, the other technology's keys gone, the
// secret never stored or logged, STATE alarms through the queue, and the
// sections the alarm worker owns left as stored.
TEST_F(OnuPassNet, PassWritesItsKeysAndLeavesTheStoredAlarmSections) {
  const std::string secret = "0a1b2c3d4e5f";
  onu_cfg_["ONU"]["Expected Registration ID"] = secret;
  onu_state_["ONU"].erase("Online Time");
  onu_state_["ONU"]["DPoE Version"] = "DPoE 2.0";
  onu_state_["ONU"]["MAC Address"] = "00:11:22:33:44:55";
  onu_state_["Alarm"] = {{"1-ALERT", {"stale"}}};
  json stored = get_dflt_onu_state();
  stored["Alarm"] = {{"1-ALERT", {"GPON:Dying gasp (OnuG 0)"}}};
  ASSERT_TRUE(db_->db_put_state("ONU", kOnuId, stored));
  lg::LogCapture cap("Veltrin");
  lg::LogCapture wcap("WURO");
  run_pass(false);

  const json st = stored_state();
  EXPECT_TRUE(st["ONU"].contains("Online Time")) << "set on the first pass also for an ONU that is not new";
  EXPECT_EQ(st["ONU"]["PON Mode"], "GPON");
  EXPECT_EQ(st["OLT"]["MAC Address"], kPassOlt);
  EXPECT_EQ(st["CNTL"]["MAC Address"], kPassCntl);
  EXPECT_FALSE(st["ONU"].contains("DPoE Version"));
  EXPECT_FALSE(st["ONU"].contains("MAC Address"));
  EXPECT_EQ(st["ONU"]["Expected Registration ID"], std::string(common::kSecretValueMask));
  EXPECT_EQ(st["Alarm"], stored["Alarm"]) << "the alarm worker's section is not overwritten";
  EXPECT_EQ(st["OLT"]["Reg Disallowed"], false);
  for (const auto* c : {&cap, &wcap})
    for (const auto& l : c->lines()) EXPECT_EQ(l.message.find(secret), std::string::npos) << l.message;
  EXPECT_EQ(seen_.mib_checks, 1);
  EXPECT_EQ(seen_.stats, 1);
  const auto q = queued();
  EXPECT_EQ(count_op(q, AlarmOperation::UpdateAlarmState), 1u);
  EXPECT_EQ(count_op(q, AlarmOperation::ClearAlarmsOnReset), 0u) << "no new registration";
}

// Without a stored document the state is written whole.
TEST_F(OnuPassNet, NewStateIsWrittenWhole) {
  onu_state_["Alarm"] = {{"1-ALERT", {"from the pass"}}};
  run_pass();
  EXPECT_EQ(stored_state()["Alarm"], onu_state_["Alarm"]);
}

// When the existence check fails the pass treats the document as existing
// and leaves the alarm and statistics sections out.
TEST_F(OnuPassNet, FailedExistenceCheckLeavesTheOwnedSectionsOut) {
  onu_state_["Alarm"] = {{"1-ALERT", {"from the pass"}}};
  // The check is the first read after the statistics step.
  steps_.onu_stats = [&](OnuPass&, const json&, bool) { server_.fail_command("find", 2, 1, "injected"); };
  run_pass();
  const json st = stored_state();
  ASSERT_TRUE(st.is_object() && !st.empty());
  EXPECT_FALSE(st.contains("Alarm"));
  EXPECT_FALSE(st.contains("STATS"));
  EXPECT_FALSE(st.contains("Alarm History"));
  EXPECT_TRUE(st.contains("Time"));
  EXPECT_EQ(st["ONU"]["PON Mode"], "GPON");
}

// A failed configuration still lets events and STATE alarms through;
// statistics wait. A reset during the configuration stops both.
TEST_F(OnuPassNet, AlarmsRunAfterAFailedConfigurationButNotAfterAReset) {
  struct Case {
    const char* what;
    OnuStepResult step;
    size_t state_alarms;
    size_t clears;
    int stats;
    const char* status;
  };
  const Case cases[] = {
      {"failed", {false, true, false}, 1, 0, 0, ""},
      {"reset", {true, false, false}, 0, 1, 0, "Reset"},
      {"fine", {false, false, false}, 1, 0, 1, ""},
  };
  for (const Case& c : cases) {
    seen_.stats = 0;
    attrs_->get_system_status()->remove_onu(kPassOlt, kOnuId);
    steps_.gpon_datalinks = [&](OnuPass&) { return c.step; };
    run_pass();
    const auto q = queued();
    EXPECT_EQ(count_op(q, AlarmOperation::UpdateAlarmState), c.state_alarms) << c.what;
    EXPECT_EQ(count_op(q, AlarmOperation::ClearAlarmsOnReset), c.clears) << c.what;
    EXPECT_EQ(seen_.stats, c.stats) << c.what;
    EXPECT_EQ(onu_status(), c.status) << c.what;
  }
}

// An upgrade started by the configuration ends the pass without a write.
TEST_F(OnuPassNet, UpgradeStartEndsThePassWithoutWriting) {
  steps_.gpon_firmware = [](OnuPass&) { return OnuStepResult{false, false, true}; };
  run_pass();
  EXPECT_EQ(stored_state(), json::object()) << "no document";
  EXPECT_EQ(onu_status(), "FW Upgrade");
  EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace veltrin
