// The PHY step inside the configuration sequence over the real device
// library: an emulated GPON R4.1.0 OLT with two registered ONUs, adopted
// over a veth pair and reached through the seam's adapters, with the
// controller's own steps. The emulated OLT's other settings are set to what
// the default configuration asks, so a pass with nothing to change is idle.

#include "veltrin/devices/olt_config_phy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_cascading_model.h"
#include "testing/emulator/olt_device_model.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/support/veltrin/devices/controller_olt_net.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/controller_passes.h"
#include "veltrin/devices/dev_wuro.h"
#include "veltrin/devices/olt_config.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/default_docs.h"
#include "wuro/wuro3/orvik_api.h"

namespace veltrin {
namespace {

using namespace wuro::olt_testing;
using json = nlohmann::ordered_json;
namespace L = testkit::emu::pon_leaf;
using S = testkit::emu::PaxuStore;

constexpr const char* kPhyNetOlt = "02:00:00:00:0b:44";
constexpr const char* kPhyNetCntl = "e8:b4:70:00:00:c4";
const emu::PaxuAttrKey kPhyLogEvents = key(emu::paxu::obj::kDevice, 0x66, 0x0005);

// Adopts the emulated GPON OLT, builds the configuration and the state, and lets a test run the
// whole sequence as often as it likes. The state lives in the fixture, so a second run_config()
// continues where the first one ended. Tests judge a run by the Set requests, the resets and the
// writes the emulator recorded.
class OltConfigPhyNet : public testing::ControllerOltNet {
 protected:
  OltConfigPhyNet() : ControllerOltNet(kPhyNetOlt) {}

  void SetUp() override {
    ControllerOltNet::SetUp();
    // A skip or a fatal failure inside the base SetUp() only returns from that function. Without
    // this check the lines below would go on with an emulator that was not brought up.
    if (IsSkipped()) return;
    p_->set_firmware_release("R4.1.0", "a1b2c3d");
    device_ = std::make_unique<emu::OltDeviceModel>(*p_);
    casc_ = std::make_unique<emu::OltCascadingModel>(*p_);
    p_->set(kPhyLogEvents, ec::ui(2));
    ASSERT_NE(adopt_with({"R4.1.0", emu::PonMode::Gpon, true, 5}), nullptr);
    // What the configuration below asks, as the OLT's own values.
    p_->set(pon::pp(pon::kPloam, L::kPonId), ec::ui(7));
    p_->set(pon::pp(pon::kPloam, L::kKeyExchangePeriod), ec::ui(3600));
    // The PON emulation is handed the link model by reference, so links_ has to exist before pon_
    // and has to outlive it; TearDown() therefore drops pon_ first.
    links_ = std::make_unique<emu::OltLinkModel>(*p_, *objects_);
    pon_ = std::make_unique<emu::EmulatedPon>(*p_->device(), *p_, *objects_, *model_, *links_);
    // The ids are kept in the order the ONUs were added. The guard time test compares them with
    // the ids the emulator saw deactivated, order included.
    onu_ids_.push_back(*pon_->add_gpon_onu("ABCD", 0x00000101));
    onu_ids_.push_back(*pon_->add_gpon_onu("ABCD", 0x00000102));

    // The deleter does nothing because api_ stays the owner; this pointer only lends the object to
    // the adapter. It would dangle once api_ is reset, so TearDown() releases dev_api_ and
    // api_shared_ before api_.
    api_shared_ = std::shared_ptr<wuro::OrvikApi>(api_.get(), [](wuro::OrvikApi*) {});
    dev_api_ = wrap_wuro_api(api_shared_);
    dev_ = wrap_wuro_olt(olt_);
    ASSERT_NE(dev_, nullptr);
    // An ASSERT inside start_controller() ends only that call. The wrapper ends SetUp() as well,
    // so that db_ below is not used without a running controller.
    ASSERT_NO_FATAL_FAILURE(start_controller(kPhyNetCntl, veth_.a, {}, true));
    clock_.set_auto_advance(true);
    // The overrides that follow bring the configuration in line with the emulated OLT: PON ID 7
    // and key time 3600 repeat the values set above. A test that then changes one entry, such as
    // Guard Time 16 to 32, has that entry as its only difference.
    cfg_ = db_->db_get_config("OLT", kPhyNetOlt);
    cfg_["GPON"]["PON ID"] = 7;
    cfg_["GPON"]["Encryption Key Time"] = 3600;
    cfg_["GPON"]["Downstream Fec"] = true;
    cfg_["GPON"]["Guard Time"] = 16;
    state_ = get_dflt_olt_state();
  }
  // googletest runs this even when SetUp() stopped early, hence the null checks on api_ and emu_.
  // The order is from user to owner: the adapters go before the OLT object and the API they wrap,
  // and the emulator is stopped before the models attached to it are destroyed.
  void TearDown() override {
    dev_.reset();
    dev_api_.reset();
    api_shared_.reset();
    olt_.reset();
    if (api_) api_->cleanup();
    api_.reset();
    if (emu_) emu_->stop();
    pon_.reset();
    links_.reset();
    stop_controller();
    casc_.reset();
    device_.reset();
    ControllerOltNet::TearDown();
  }

  // One run of the configuration sequence through the controller's steps,
  // as the OLT pass makes it.
  OltStepResult run_config() {
    // The run works on its own configuration and state. Copying olt_state back afterwards is what
    // carries "PHY Reset Pending" and the stored values into the next call; without it each pass
    // would look like a first one.
    OltPassRun run(*attrs_, *dev_api_, dev_, steps_, kPhyNetOlt, kPhyNetOlt);
    run.olt_cfg = cfg_;
    run.olt_state = state_;
    OltStepResult r = steps_.olt_config(run, json::object());
    state_ = run.olt_state;
    return r;
  }
  // Counts the Set requests over the emulator's whole request log, adoption included, so the
  // number means something only as a difference between two calls.
  size_t set_count() const {
    const auto reqs = p_->requests();
    return static_cast<size_t>(std::count_if(reqs.begin(), reqs.end(),
                                             [](const emu::PaxuRequest& r) { return r.kind == emu::PaxuRequestKind::Set; }));
  }
  // The Admin State values the host wrote to the PON port, in order.
  std::vector<uint64_t> admin_writes() const {
    // Keeps the second byte of each two-byte Admin State value. As the tests use it, 2 is a
    // disable and 1 an enable, so {2, 1} means off and then on.
    std::vector<uint64_t> out;
    for (const auto& w : model_->writes())
      if (w.branch == L::kBranchPonPort && w.leaf == L::kAdminState && w.value.size() == 2) out.push_back(w.value[1]);
    return out;
  }
  // Reads the copy that is in effect. A reset-bound setting can differ between this one and the
  // S::Pers copy until the OLT has been reset.
  std::optional<uint64_t> ram(uint8_t branch, uint16_t leaf) const { return model_->stored_uint(S::Ram, branch, leaf); }
  // Null means that no reset was ever owed, true that one is owed, false that it has been paid.
  // The const operator[] does not insert, so state_ must already hold "_internal".
  json pending() const { return state_["_internal"].value("PHY Reset Pending", json()); }

  std::unique_ptr<emu::OltDeviceModel> device_;
  std::unique_ptr<emu::OltCascadingModel> casc_;
  std::unique_ptr<emu::OltLinkModel> links_;
  std::unique_ptr<emu::EmulatedPon> pon_;
  std::vector<uint32_t> onu_ids_;
  std::shared_ptr<wuro::OrvikApi> api_shared_;
  std::shared_ptr<DevApi> dev_api_;
  std::shared_ptr<DevOlt> dev_;
  OltPassSteps steps_ = controller_steps();
  json cfg_;
  json state_;
};

// An unchanged Set count shows that nothing was written, while the state still has to be filled
// from what the device reports.
TEST_F(OltConfigPhyNet, AMatchingOltIsIdle) {
  const size_t sets = set_count();
  const OltStepResult r = run_config();
  ASSERT_FALSE(r.failed) << state_.dump(2);
  EXPECT_FALSE(r.reset_hit);
  EXPECT_EQ(set_count(), sets);
  EXPECT_EQ(state_["GPON"]["Guard Time"], 16);
  EXPECT_EQ(state_["GPON"]["Upstream Delimiter 0"], DFLT_10G_BURST_DELIMITER);
  EXPECT_EQ(state_["GPON"]["Discovery Period"], 1000);
}

TEST_F(OltConfigPhyNet, GuardTimeDeactivatesTheOnusAndThePortIsBackOnInTheSamePass) {
  cfg_["GPON"]["Guard Time"] = 32;
  const int resets = p_->resets();
  const OltStepResult r = run_config();
  ASSERT_FALSE(r.failed) << state_.dump(2);
  EXPECT_FALSE(r.reset_hit);
  EXPECT_EQ(p_->resets(), resets) << "no reset";
  // Copied element by element into 64-bit values, because the model reports the deactivated ids as
  // uint64_t and the two vectors must have one type to be compared.
  std::vector<uint64_t> want(onu_ids_.begin(), onu_ids_.end());
  EXPECT_EQ(model_->deactivated_onu_ids(), want);
  EXPECT_EQ(admin_writes(), (std::vector<uint64_t>{2, 1})) << "disabled for the change, enabled at the end";
  EXPECT_EQ(ram(L::kBranchPloam, L::kPloamGrantSpacing), 32u);
  EXPECT_TRUE(model_->admin_enabled());
  EXPECT_EQ(state_["GPON"]["Guard Time"], 32);
  EXPECT_EQ(state_["OLT"]["PON Enable"], true);

  // The count is taken after the first pass, so any Set in the second one would mean that the pass
  // did not leave device and configuration in agreement.
  const size_t sets = set_count();
  const OltStepResult again = run_config();
  ASSERT_FALSE(again.failed) << state_.dump(2);
  EXPECT_EQ(set_count(), sets) << "the next pass sends no Set";
}

TEST_F(OltConfigPhyNet, PreambleAndFecGiveOneDisableAndOneResetAndThenNothing) {
  cfg_["GPON"]["Downstream Fec"] = false;
  cfg_["GPON"]["Upstream Preamble 1"] = 120;
  const int resets = p_->resets();
  const OltStepResult r = run_config();
  ASSERT_FALSE(r.failed) << state_.dump(2);
  EXPECT_TRUE(r.reset_hit);
  // Waits for the reset to show at the emulator before counting. The exact comparison that follows
  // then catches a second reset, which waiting alone would let through.
  ASSERT_TRUE(p_->wait_resets(resets + 1));
  EXPECT_EQ(p_->resets(), resets + 1);
  // A single 2 and no 1: the profile change finds the port already switched off for FEC, and no
  // enable is written in the pass that ended in the reset.
  EXPECT_EQ(admin_writes(), std::vector<uint64_t>{2});
  EXPECT_EQ(ram(L::kBranchPloam, L::kPloamDsFecMode), 2u) << "Disabled, in effect after the reset";
  // The profiles lie on consecutive leaves, so adding 1 selects the profile that "Upstream
  // Preamble 1" configures.
  const auto prof = model_->stored(S::Ram, L::kBranchPloam, L::kBurstProfile0 + 1);
  ASSERT_TRUE(prof);
  EXPECT_EQ((*prof)[3], 120) << "preamble length";
  EXPECT_EQ(pending(), false);

  const size_t sets = set_count();
  const OltStepResult again = run_config();
  ASSERT_FALSE(again.failed) << state_.dump(2);
  EXPECT_FALSE(again.reset_hit);
  EXPECT_EQ(set_count(), sets) << "the next pass sends no Set";
  EXPECT_EQ(state_["GPON"]["Downstream FEC"], false);
  EXPECT_EQ(state_["GPON"]["Upstream Preamble 1"], 120);
}

TEST_F(OltConfigPhyNet, APonTagReadFaultAfterTheFecChangeKeepsTheResetForTheNextPass) {
  cfg_["GPON"]["Downstream Fec"] = false;
  // The last argument limits the fault to one read, so the first pass meets it and the second
  // reads the tag normally.
  model_->fail_get(L::kBranchPloam, L::kPonTag, emu::paxu::rc::kUndetermined, 1);
  const int resets = p_->resets();
  const OltStepResult r = run_config();
  ASSERT_FALSE(r.failed) << state_.dump(2);
  EXPECT_FALSE(r.reset_hit);
  EXPECT_EQ(p_->resets(), resets);
  EXPECT_EQ(pending(), true);
  // The FEC change has reached the persistent copy (2) while the RAM copy still holds 1. The reset
  // is what brings the two together, so losing track of it would leave the OLT on the old mode.
  EXPECT_EQ(model_->stored_uint(S::Pers, L::kBranchPloam, L::kPloamDsFecMode), 2u);
  EXPECT_EQ(ram(L::kBranchPloam, L::kPloamDsFecMode), 1u) << "not in effect yet";

  // The fault is gone, and the mark carried over in state_ makes this pass do the reset that the
  // first one had to leave out.
  const OltStepResult second = run_config();
  ASSERT_FALSE(second.failed) << state_.dump(2);
  EXPECT_TRUE(second.reset_hit);
  ASSERT_TRUE(p_->wait_resets(resets + 1));
  EXPECT_EQ(ram(L::kBranchPloam, L::kPloamDsFecMode), 2u);
  EXPECT_EQ(pending(), false);

  const size_t sets = set_count();
  ASSERT_FALSE(run_config().failed) << state_.dump(2);
  EXPECT_EQ(set_count(), sets);
}

// An EPON OLT under the default configuration, whose round-trip time is
// configured 0 ("leave"): the timings that differ are applied with the port
// off and the port is on again at the end; no reset.
class OltConfigPhyEponNet : public testing::ControllerOltNet {
 protected:
  OltConfigPhyEponNet() : ControllerOltNet(kPhyNetOlt) {}

  void SetUp() override {
    ControllerOltNet::SetUp();
    if (IsSkipped()) return;
    p_->set_firmware_release("R4.1.0", "a1b2c3d");
    device_ = std::make_unique<emu::OltDeviceModel>(*p_);
    casc_ = std::make_unique<emu::OltCascadingModel>(*p_);
    p_->set(kPhyLogEvents, ec::ui(2));
    ASSERT_NE(adopt_with({"R4.1.0", emu::PonMode::Epon, false, 5}), nullptr);
    api_shared_ = std::shared_ptr<wuro::OrvikApi>(api_.get(), [](wuro::OrvikApi*) {});
    dev_api_ = wrap_wuro_api(api_shared_);
    dev_ = wrap_wuro_olt(olt_);
    ASSERT_NE(dev_, nullptr);
    ASSERT_NO_FATAL_FAILURE(start_controller(kPhyNetCntl, veth_.a, {}, true));
    clock_.set_auto_advance(true);
    cfg_ = db_->db_get_config("OLT", kPhyNetOlt);
    cfg_["OLT"]["PON Mode"] = "EPON";
    // Makes FEC agree with the emulated OLT. A difference here would be reset-bound and would
    // spoil the check that timings need no reset.
    cfg_["EPON"]["FEC"] = true;
    state_ = get_dflt_olt_state();
  }
  // Users go before owners here too: adapters, OLT object, API, controller, and then the device
  // models.
  void TearDown() override {
    dev_.reset();
    dev_api_.reset();
    api_shared_.reset();
    olt_.reset();
    if (api_) api_->cleanup();
    api_.reset();
    stop_controller();
    casc_.reset();
    device_.reset();
    ControllerOltNet::TearDown();
  }
  // Carries the state from one pass to the next, which the idle second pass relies on.
  OltStepResult run_config() {
    OltPassRun run(*attrs_, *dev_api_, dev_, steps_, kPhyNetOlt, kPhyNetOlt);
    run.olt_cfg = cfg_;
    run.olt_state = state_;
    OltStepResult r = steps_.olt_config(run, json::object());
    state_ = run.olt_state;
    return r;
  }
  size_t set_count() const {
    const auto reqs = p_->requests();
    return static_cast<size_t>(std::count_if(reqs.begin(), reqs.end(),
                                             [](const emu::PaxuRequest& r) { return r.kind == emu::PaxuRequestKind::Set; }));
  }

  std::unique_ptr<emu::OltDeviceModel> device_;
  std::unique_ptr<emu::OltCascadingModel> casc_;
  std::shared_ptr<wuro::OrvikApi> api_shared_;
  std::shared_ptr<DevApi> dev_api_;
  std::shared_ptr<DevOlt> dev_;
  OltPassSteps steps_ = controller_steps();
  json cfg_;
  json state_;
};

TEST_F(OltConfigPhyEponNet, TimingsAreAppliedWithThePortOffAndTheNextPassIsIdle) {
  // States the premise: the configured 0 must leave the device's round-trip time alone, which is
  // why 250 is expected in the state below.
  ASSERT_EQ(cfg_["OLT"]["Max Round Trip Time"], 0);
  const int resets = p_->resets();
  const OltStepResult r = run_config();
  ASSERT_FALSE(r.failed) << state_.dump(2);
  EXPECT_FALSE(r.reset_hit);
  EXPECT_EQ(p_->resets(), resets);
  for (uint16_t leaf : {L::kSyncTime, L::kLaserOnTime, L::kLaserOffTime}) {
    SCOPED_TRACE(leaf);
    EXPECT_EQ(model_->stored_uint(S::Ram, L::kBranchMpcp, leaf), 8u);
  }
  // The port was off while the timings were written, so reading it as enabled shows that the
  // sequence reached its final enable step.
  EXPECT_TRUE(model_->admin_enabled());
  EXPECT_EQ(state_["EPON"]["Sync Time"], 8);
  EXPECT_EQ(state_["EPON"]["Laser ON"], 8);
  EXPECT_EQ(state_["EPON"]["Discovery Period"], 1000);
  EXPECT_EQ(state_["OLT"]["Max Round Trip Time"], 250);
  EXPECT_FALSE(state_.contains("GPON"));

  const size_t sets = set_count();
  ASSERT_FALSE(run_config().failed) << state_.dump(2);
  EXPECT_EQ(set_count(), sets);
}

}  // namespace
}  // namespace veltrin
