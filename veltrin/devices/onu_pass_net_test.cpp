// The ONU pass over the real library: an emulated GPON OLT with one ONU
// answering OMCI, the controller's records on a test server. The
// configuration steps are the defaults or recorders, so the pass's own
// frame is what runs.

#include "veltrin/devices/onu_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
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
#include "testing/support/wuro/wuro3/dpoe_onu_net.h"
#include "testing/support/wuro/wuro3/gpon_onu_net.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/controller_passes.h"
#include "veltrin/devices/olt_pass.h"
#include "veltrin/devices/dev_wuro.h"
#include "veltrin/devices/olt_state.h"
#include "veltrin/devices/onu_stats_scheduler.h"
#include "veltrin/devices/system_status.h"
#include "veltrin/devices/work_queues.h"
#include "veltrin/utils/alarms.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/default_docs.h"
#include "wuro/wuro3/orvik_api.h"
#include "wuro/wuro3/upgrade_manager.h"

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

// The controller's side of a pass over one emulated OLT: the records on a
// test server, the attributes on the real library, the OLT's shared state
// and the ONU's documents. Test thread only.
class PassController {
 protected:
  void start_controller(wuro::OrvikApi& api, const std::string& pon_mode) {
    clock_.set_auto_advance(true);
    ASSERT_TRUE(server_.start());
    db_ = testing::start_test_collections(server_.uri(), clock_, dir_.path());
    ASSERT_TRUE(db_);
    ASSERT_TRUE(db_->db_create_defaults());
    attrs_ = std::make_unique<ControllerAttrs>(*db_, kPassCntl, "eth1", "", "R5.0.0", dir_.path(), false, clock_);
    api_shared_ = std::shared_ptr<wuro::OrvikApi>(&api, [](wuro::OrvikApi*) {});
    ASSERT_TRUE(attrs_->set_dev_api(wrap_wuro_api(api_shared_)));
    attrs_->init_system_status();
    attrs_->get_system_status()->add_olt(kPassOlt);
    json olt_state = get_dflt_olt_state();
    olt_state["OLT"]["PON Mode"] = pon_mode;
    ASSERT_TRUE(attrs_->update_olt_state(kPassOlt, olt_state, false));
    olt_state_ = attrs_->get_olt_state_obj(kPassOlt);
    ASSERT_NE(olt_state_, nullptr);
    olt_state_->set_active_onus({onu_id_});

    onu_state_ = get_dflt_onu_state();
    onu_cfg_ = db_->db_get_config("ONU", onu_id_, &onu_state_, true);
    ASSERT_FALSE(onu_cfg_.empty());
    steps_ = OnuConfigSteps::not_built();
    steps_.gpon_onu_chk_rst_mib_state = [this](OnuPass&) {
      ++seen_.mib_checks;
      return OnuStepResult{};
    };
    steps_.onu_stats = [this](OnuPass&, const json&, bool) { ++seen_.stats; };
  }
  void stop_controller() {
    olt_state_.reset();
    attrs_.reset();
    db_.reset();
    api_shared_.reset();
  }

  void run_pass_of(const std::shared_ptr<wuro::OltOnu>& onu, bool is_new = false) {
    OnuWorkItem item;
    item.request.olt_cfg_info = olt_cfg_;
    item.request.olt_state = olt_state_;
    item.request.onu_cfg_info = onu_cfg_;
    item.request.onu_state_info = onu_state_;
    item.request.olt_active_mac = kPassOlt;
    item.request.olt_gather_stats_cycle = false;
    item.request.is_new_onu = is_new;
    item.onu_id = onu_id_;
    item.olt_addr = kPassOlt;
    onu_main(*attrs_, item, onu, steps_);
  }

  // The OLT pass's run around this OLT, as far as the ONU processing reads it.
  std::unique_ptr<OltPassRun> olt_pass_run(const OltPassSteps& steps) {
    std::shared_ptr<DevApi> api = attrs_->get_dev_api();
    auto run = std::make_unique<OltPassRun>(*attrs_, *api, api->getOltByAddress(kPassOlt), steps, kPassOlt, kPassOlt);
    run->olt_state = olt_state_->get_dict();
    run->olt_cfg = olt_cfg_;
    run->olt_state_obj = olt_state_;
    return run;
  }
  void enable_pon() {
    json st = olt_state_->get_dict();
    st["OLT"]["PON Enable"] = true;
    olt_state_->update(st);
  }

  json stored_state() { return db_->db().find("ONU-STATE", onu_id_).value_or(json()); }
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
  std::string onu_status() {
    return attrs_->get_system_status()->get_dict()[kPassOlt]["ONUs"].value(onu_id_, std::string());
  }

  common::ManualClock clock_{common::Clock::wall_time(std::chrono::seconds(1'700'000'000))};
  // The upgrade manager's own; it outlives the attributes that hold it.
  common::ManualClock mgr_clock_;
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
  std::string onu_id_ = kOnuId;
};

class OnuPassNet : public wuro::olt_testing::GponOnuNetTest, protected PassController {
 protected:
  OnuPassNet() : GponOnuNetTest(kPassOlt) {}

  void SetUp() override {
    GponOnuNetTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(bring_up_onu("R4.1.0", kVendor, kSerial, emu::OmciOnuProfile{}));
    ASSERT_TRUE(olt_->addOnu(onu_));
    ASSERT_NO_FATAL_FAILURE(start_controller(*api_, "GPON"));
  }
  void TearDown() override {
    stop_controller();
    GponOnuNetTest::TearDown();
  }
  void run_pass(bool is_new = false) { run_pass_of(onu_, is_new); }

  bool deactivate_sent() const {
    for (const auto& a : pon_->ploam_actions())
      if (a.leaf == emu::pon_leaf::kDeactivateOnuId && a.number == omcc_) return true;
    return false;
  }
  size_t reboots() const {
    const auto log = ont_->requests();
    return std::count_if(log.begin(), log.end(), [](const auto& r) { return r.msg.msg_type == emu::omci_mt::Reboot; });
  }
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
  // Every line of the pass, DEBUG included, is searched for the secret.
  struct AllLevels {
    explicit AllLevels(const char* name) : l(lg::get_logger(name)), saved(l.level()) {
      l.set_level(lg::to_int(lg::Level::Debug));
    }
    ~AllLevels() { l.set_level(saved); }
    lg::Logger& l;
    const int saved;
  };
  AllLevels veltrin_lines("Veltrin");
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
  EXPECT_FALSE(cap.lines().empty()) << "the pass's own lines were seen";
  // The library logs a request only when it fails; none should show it either.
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

// An alarm configuration that cannot be loaded ends the pass without a
// write.
TEST_F(OnuPassNet, MissingAlarmConfigurationWritesNothing) {
  onu_cfg_["ONU"]["ONU-ALARM-CFG"] = "Nonexistent";
  lg::LogCapture cap("Veltrin");
  run_pass();
  EXPECT_TRUE(cap.has(lg::Level::Error, std::string("ONU ") + kOnuId + "  Get Alarm Config Failed"));
  EXPECT_EQ(stored_state(), json::object());
  EXPECT_EQ(seen_.stats, 0);
}

// An upgrade started by the configuration ends the pass without a write.
TEST_F(OnuPassNet, UpgradeStartEndsThePassWithoutWriting) {
  steps_.gpon_firmware = [](OnuPass&) { return OnuStepResult{false, false, true}; };
  run_pass();
  EXPECT_EQ(stored_state(), json::object()) << "no document";
  EXPECT_EQ(onu_status(), "FW Upgrade");
  EXPECT_TRUE(queued().empty());
}

// An UpdateGponOnuAlarmState entry for an instance-0 entity raising one
// "GPON:" alarm.
void expect_one_instance0_alarm(const json& entry) {
  const std::string object = entry.value("object_name", std::string());
  EXPECT_EQ(object.substr(object.size() - 3), " 0)") << object;
  size_t raised = 0;
  for (const auto& [sev, list] : entry["alarms"].items())
    for (const json& a : list) raised += a.get<std::string>().rfind("GPON:", 0) == 0;
  EXPECT_EQ(raised, 1u) << entry.dump();
}

// An OMCI alarm the ONU sends reaches the alarm queue as the alarm names
// of its bit map, for its entity.
TEST_F(OnuPassNet, OmciAlarmEventIsQueuedWithItsAlarmNames) {
  // The ONU learns its controller from a first request.
  onu_->getAlarms();
  ont_->set_alarm("OnuG", 0, 0, true);
  ASSERT_TRUE(ont_->send_alarm("OnuG", 0));
  std::vector<json> entries;
  ASSERT_TRUE(common::eventually([&] {
    run_pass();
    for (const json& e : queued())
      if (e.value("operation", -1) == int(AlarmOperation::UpdateGponOnuAlarmState)) entries.push_back(e);
    return !entries.empty();
  }));
  ASSERT_EQ(entries.size(), 1u);
  expect_one_instance0_alarm(entries[0]);
}

// After a new registration the ONU's outstanding alarms are read and
// raised again, instance 0 (the ONU-G) included; without one they are not
// read.
TEST_F(OnuPassNet, NewRegistrationReraisesTheOutstandingAlarms) {
  ont_->set_alarm("OnuG", 0, 0, true);
  for (const bool is_new : {false, true}) {
    run_pass(is_new);
    const auto q = queued();
    EXPECT_EQ(count_op(q, AlarmOperation::ClearAlarmsOnReset), is_new ? 1u : 0u);
    std::vector<json> onu_g;
    for (const json& e : q)
      if (e.value("operation", -1) == int(AlarmOperation::UpdateGponOnuAlarmState)) onu_g.push_back(e);
    if (!is_new) {
      EXPECT_TRUE(onu_g.empty()) << "alarms are read only after a new registration";
      continue;
    }
    ASSERT_EQ(onu_g.size(), 1u);
    expect_one_instance0_alarm(onu_g[0]);
  }
}

// The upgrade manager's running job: the pass records its status, leaves
// the ONU unconfigured and puts its OLT resources back into the OLT state.
TEST_F(OnuPassNet, RunningUpgradeSkipsTheConfigurationAndKeepsTheOltResources) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  auto release = [&] {
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  };
  wuro::UpgradeManager::Settings s;
  s.runner = [&](const wuro::FwDownloadArgs&, const wuro::StatusPost& post) {
    if (post) post(json{{"Status", "Downloading"}, {"Progress", 42}, {"File", std::string(kOnuId) + "_image.bin"}});
    std::unique_lock lk(m);
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return open; });
    return wuro::DownloadOutcome{true, 0};
  };
  auto mgr = std::make_shared<wuro::UpgradeManager>(wuro::UpgradeModeEnum::Thread, std::move(s));
  ASSERT_TRUE(mgr->download_firmware("eth0", kPassOlt, kOnuId, 1, "image.bin").ok);
  ASSERT_TRUE(attrs_->set_upg_mgr(mgr));
  ASSERT_TRUE(common::eventually([&] { return !mgr->get_status(kPassOlt, kOnuId).empty(); }));
  int loads = 0;
  steps_.load_protocol_filters = [&](OnuPass&) { ++loads; };
  steps_.load_ds_mappings = [&](OnuPass&) { ++loads; };
  run_pass();
  release();

  EXPECT_EQ(seen_.mib_checks, 0) << "not configured while upgrading";
  EXPECT_EQ(loads, 2) << "its filters and mappings stay in the OLT state";
  EXPECT_TRUE(olt_state_->onu_being_upgraded(kOnuId));
  EXPECT_EQ(onu_status(), "FW Upgrade");
  const json st = stored_state();
  EXPECT_EQ(st["ONU"]["FW Upgrade Status"]["File"], "image.bin");
  EXPECT_EQ(st["ONU"]["FW Upgrade Status"]["Progress"], 42);
}

// A manager whose lock another caller holds may be upgrading the ONU: such
// a pass configures nothing. Competing callers keep the lock busy; every
// pass either configured the ONU or found the manager busy, never both.
TEST_F(OnuPassNet, BusyUpgradeManagerSkipsTheConfiguration) {
  // A clock that moves by itself: a wait for the taken lock runs out at once.
  mgr_clock_.set_auto_advance(true);
  wuro::UpgradeManager::Settings s;
  s.clock = &mgr_clock_;
  auto mgr = std::make_shared<wuro::UpgradeManager>(wuro::UpgradeModeEnum::Thread, std::move(s));
  ASSERT_TRUE(attrs_->set_upg_mgr(mgr));
  std::atomic<bool> done{false};
  std::vector<std::thread> others;
  for (int i = 0; i < 2; ++i)
    others.emplace_back([&] {
      while (!done) mgr->get_completed();
    });
  int loads = 0;
  steps_.load_protocol_filters = [&](OnuPass&) { ++loads; };
  steps_.load_ds_mappings = [](OnuPass&) {};
  int busy = 0, configured = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((busy < 3 || configured < 1) && std::chrono::steady_clock::now() < end) {
    const int mib_before = seen_.mib_checks, loads_before = loads;
    run_pass();
    const bool was_busy = loads != loads_before, was_configured = seen_.mib_checks != mib_before;
    EXPECT_NE(was_busy, was_configured);
    busy += was_busy;
    configured += was_configured;
    queued();
  }
  done = true;
  for (auto& t : others) t.join();
  EXPECT_GE(busy, 3) << "the lock was never found busy";
  EXPECT_GE(configured, 1);
}

// Without ONU threads the OLT pass prepares each ONU and runs the pass
// inline, once; an ONU prioritised during the passes is appended and
// processed again, never in two passes at once.
TEST_F(OnuPassNet, InlinePassesRunOncePerOnuAndAgainWhenPrioritisedMeanwhile) {
  enable_pon();
  std::atomic<int> in_pass{0}, most{0}, passes{0};
  bool prioritise = true;
  steps_.gpon_onu_chk_rst_mib_state = [&](OnuPass&) {
    const int n = ++in_pass;
    most = std::max(most.load(), n);
    ++passes;
    if (prioritise) {
      prioritise = false;
      attrs_->get_pri_devices().prioritize_onu(kPassOlt, kOnuId);
    }
    --in_pass;
    return OnuStepResult{};
  };
  OltPassSteps steps = controller_steps();
  steps.onu_main = onu_main_with(steps_);
  std::unique_ptr<OltPassRun> run_ptr = olt_pass_run(steps);
  OltPassRun& run = *run_ptr;
  run.new_onu_ids = {kOnuId};
  process_onus(run, {PassOnu{kOnuId, onu_}});

  EXPECT_EQ(passes, 2) << "once, then once more as prioritised";
  EXPECT_EQ(most, 1);
  const json stored = stored_state();
  EXPECT_TRUE(stored["ONU"].contains("Online Time"));
  EXPECT_EQ(stored["ONU"]["PON Mode"], "GPON");
}

// An ONU the OLT no longer has registered gets no pass; it leaves the
// active lists.
TEST_F(OnuPassNet, UnregisteredOnuIsPreparedButNotPassed) {
  enable_pon();
  ASSERT_TRUE(pon_->set_gpon_registered(kVendor, kSerial, false));
  ASSERT_TRUE(common::eventually([&] { return !onu_->isRegistered(); }));
  OltPassSteps steps = controller_steps();
  steps.onu_main = onu_main_with(steps_);
  std::unique_ptr<OltPassRun> run_ptr = olt_pass_run(steps);
  OltPassRun& run = *run_ptr;
  run.active.add_onu(kOnuId);
  const OnuPrepResult r = steps.olt_onu_prep(run, PassOnu{kOnuId, onu_});
  EXPECT_FALSE(r.registered);
  EXPECT_TRUE(run.active.get_list().empty());
  EXPECT_TRUE(olt_state_->get_active_onus().empty());
  process_onus(run, {PassOnu{kOnuId, onu_}});
  EXPECT_EQ(seen_.mib_checks, 0);
}

// A failure in a service-affecting step puts "Last Provisioning Time" back;
// one after them keeps the time the steps set.
TEST_F(OnuPassNet, ServiceAffectingFailureRestoresTheLastProvisioningTime) {
  struct Case {
    const char* what;
    bool sla_fails;
    bool learning_fails;
    const char* want;
  };
  const Case cases[] = {
      {"SLA fails", true, false, "2023-01-01 00:00:00"},
      {"learning fails", false, true, "2024-06-01 12:00:00"},
      {"nothing fails", false, false, "2024-06-01 12:00:00"},
  };
  for (const Case& c : cases) {
    onu_state_["ONU"]["Last Provisioning Time"] = "2023-01-01 00:00:00";
    steps_.gpon_service = [](OnuPass& p) {
      p.onu_state["ONU"]["Last Provisioning Time"] = "2024-06-01 12:00:00";
      return false;
    };
    steps_.gpon_sla = [&](OnuPass&) { return c.sla_fails; };
    steps_.gpon_learning = [&](OnuPass&) { return c.learning_fails; };
    lg::LogCapture cap("Veltrin");
    run_pass();
    EXPECT_EQ(stored_state()["ONU"]["Last Provisioning Time"], c.want) << c.what;
    const bool failed = c.sla_fails || c.learning_fails;
    EXPECT_EQ(cap.has(lg::Level::Error, std::string(kOnuId) + "  Config " + (c.sla_fails ? "SLA" : "Learning") +
                                            " Failed"),
              failed)
        << c.what;
    queued();
  }
}

// An ONU that leaves the PON during the sequence: its later ONU-side steps
// are skipped, the OLT-side ones still run, and it is recorded as
// deregistered.
TEST_F(OnuPassNet, OnuGoneMidSequenceSkipsItsStepsAndIsRecordedDeregistered) {
  std::vector<std::string> ran;
  steps_.gpon_device_info = [&](OnuPass&) {
    ran.push_back("device");
    EXPECT_TRUE(pon_->set_gpon_registered(kVendor, kSerial, false));
    EXPECT_TRUE(common::eventually([&] { return !onu_->isRegistered(); }));
    return false;
  };
  auto record = [&](const char* name) {
    return [&ran, name](OnuPass&) {
      ran.push_back(name);
      return false;
    };
  };
  steps_.gpon_firmware = [&](OnuPass&) {
    ran.push_back("firmware");
    return OnuStepResult{};
  };
  steps_.gpon_service = record("service");
  steps_.gpon_sla = record("sla");
  steps_.ds_mapping = record("ds mapping");
  steps_.gpon_uni_eth = record("uni");
  run_pass();

  EXPECT_EQ(ran, (std::vector<std::string>{"device", "ds mapping", "sla"}));
  EXPECT_EQ(onu_status(), "Deregistered");
  EXPECT_TRUE(olt_state_->get_active_onus().empty());
  const json states = olt_state_->get_dict()["ONU States"]["Deregistered"];
  EXPECT_NE(std::find(states.begin(), states.end(), json(kOnuId)), states.end()) << states.dump();
}

// A scheduler that records what the pass asked of it.
class RecordingScheduler final : public OnuStatsScheduler {
 public:
  explicit RecordingScheduler(bool running) : running_(running) {}
  bool start_rt_stats_gathering(const std::string&, const std::string&) override {
    calls.push_back("start");
    return true;
  }
  std::pair<bool, common::Clock::wall_time> stop_rt_stats_gathering(const std::string&, const std::string&,
                                                                      bool) override {
    calls.push_back("stop");
    return {true, {}};
  }
  bool is_rt_stats_gathering(const std::string&) override { return running_; }
  bool pause_stats_gathering(const std::string&, const std::string&) override {
    calls.push_back("pause");
    return true;
  }
  void flush_onu(const std::shared_ptr<wuro::OltOnu>&, const std::string&, const json&, const json&, const json&,
                 DevOlt&, int, bool) override {
    calls.push_back("flush");
  }
  std::vector<std::string> calls;

 private:
  const bool running_;
};

// Real-time statistics follow the configuration; normal statistics run
// inline only when neither is on; a changed "Write Stats Count" forces a
// record and is copied.
TEST_F(OnuPassNet, StatisticsFollowTheRealTimeSettingAndTheWriteCount) {
  struct Case {
    bool configured;
    bool running;
    std::vector<std::string> calls;
    bool inline_stats;
    bool state_rt;
  };
  const Case cases[] = {
      {true, false, {"start"}, false, true},
      {false, true, {"stop"}, false, false},
      {false, false, {}, true, false},
      {true, true, {}, false, true},
  };
  for (const Case& c : cases) {
    auto sched = std::make_shared<RecordingScheduler>(c.running);
    attrs_->create_onu_stats_scheduler([&](ControllerAttrs&) { return sched; });
    onu_cfg_["ONU"]["Realtime Stats"] = c.configured;
    onu_cfg_["ONU"]["Write Stats Count"] = 2;
    onu_state_["ONU"]["Write Stats Count"] = 1;
    std::vector<bool> gathers;
    steps_.onu_stats = [&](OnuPass&, const json&, bool gather) { gathers.push_back(gather); };
    run_pass();
    const std::string what = std::string(c.configured ? "configured" : "off") + (c.running ? ", running" : "");
    EXPECT_EQ(sched->calls, c.calls) << what;
    EXPECT_EQ(gathers, c.inline_stats ? std::vector<bool>{true} : std::vector<bool>{}) << what;
    const json st = stored_state();
    EXPECT_EQ(st["ONU"]["Realtime Stats"], c.state_rt) << what;
    EXPECT_EQ(st["ONU"]["Write Stats Count"], 2) << what;
    queued();
  }
}

constexpr const char* kEponOnu = "00:0e:61:00:00:05";

class OnuPassEponNet : public wuro::olt_testing::DpoeOnuNetTest, protected PassController {
 protected:
  OnuPassEponNet() : DpoeOnuNetTest(kPassOlt, kEponOnu) {}

  void SetUp() override {
    DpoeOnuNetTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(bring_up());
    ASSERT_NO_FATAL_FAILURE(make_onu());
    ASSERT_TRUE(olt_->addOnu(onu_));
    onu_id_ = kEponOnu;
    ASSERT_NO_FATAL_FAILURE(start_controller(*api_, "EPON"));
  }
  void TearDown() override {
    stop_controller();
    DpoeOnuNetTest::TearDown();
  }
};

// A D-ONU's pass runs the EPON sequence in its order and leaves no GPON key
// in its state.
TEST_F(OnuPassEponNet, EponSequenceRunsInOrderAndTheStateHoldsNoGponKeys) {
  std::vector<std::string> ran;
  auto record = [&](const char* name) {
    return [&ran, name](OnuPass&) {
      ran.push_back(name);
      return false;
    };
  };
  auto record_result = [&](const char* name) {
    return [&ran, name](OnuPass&) {
      ran.push_back(name);
      return OnuStepResult{};
    };
  };
  steps_.epon_device_info = record("device");
  steps_.epon_firmware = record_result("firmware");
  steps_.epon_datalinks = record_result("datalinks");
  steps_.ds_mapping = record("ds mapping");
  steps_.epon_service = record("service");
  steps_.epon_sla = record("sla");
  steps_.epon_onu_learning = record("onu learning");
  steps_.service_learning = record("service learning");
  steps_.epon_encryption = record("encryption");
  steps_.performKeySwitchOnu = [&](OnuPass&) { ran.push_back("key switch"); };
  steps_.epon_uni = record("uni");
  steps_.epon_enable_links = record("enable links");
  steps_.gpon_device_info = record("gpon");
  onu_state_["ONU"]["Registration ID"] = "x";
  onu_state_["ONU"]["Expected Registration ID"] = "ANY";
  onu_state_["GPON"] = {{"OMCI Trans Corr ID", 5}};
  onu_cfg_["ONU"]["PHY Delay"] = nullptr;
  run_pass_of(onu_);

  EXPECT_EQ(ran, (std::vector<std::string>{"device", "firmware", "datalinks", "ds mapping", "service", "sla",
                                           "onu learning", "service learning", "encryption", "key switch", "uni",
                                           "enable links"}));
  const json st = stored_state();
  EXPECT_EQ(st["ONU"]["PON Mode"], "EPON");
  EXPECT_EQ(st["ONU"]["PHY Delay"], 0) << "null counts as 0";
  EXPECT_FALSE(st.contains("GPON"));
  EXPECT_FALSE(st["ONU"].contains("Registration ID"));
  EXPECT_FALSE(st["ONU"].contains("Expected Registration ID"));
  EXPECT_EQ(onu_status(), "") << "still available";
}

// A D-ONU on an OLT its list does not name is refused by a DPoE reset,
// then deleted from the OLT; its pass ends with the state.
TEST_F(OnuPassEponNet, RefusedDonuIsResetDeletedAndNotConfigured) {
  bool configured = false;
  steps_.epon_device_info = [&](OnuPass&) {
    configured = true;
    return false;
  };
  onu_cfg_["OLT"]["MAC Address"] = json::array({kOtherOlt});
  const int resets = d_->resets();
  run_pass_of(onu_);

  EXPECT_EQ(d_->resets(), resets + 1);
  EXPECT_FALSE(configured);
  EXPECT_EQ(stored_state()["OLT"]["Reg Disallowed"], true);
  EXPECT_EQ(olt_->getOnuById(kEponOnu), nullptr) << "deleted from the OLT";
}

}  // namespace
}  // namespace veltrin
