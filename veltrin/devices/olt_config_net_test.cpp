// The configuration sequence over the real device library: an emulated
// GPON R4.1.0 OLT adopted over a veth pair, reached through the seam's
// adapters. The firmware, PHY and cascading steps are not the subject and
// stay not built; the reset step's forced disable is the library's own.

#include "veltrin/devices/olt_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/emulator/olt_device_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/mongo/test_server.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "testing/support/veltrin/utils/test_collections.h"
#include "testing/support/veltrin/devices/controller_olt_net.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/dev_wuro.h"
#include "veltrin/utils/collections.h"
#include "wuro/wuro3/olt.h"

namespace veltrin {
namespace {

using namespace wuro::olt_testing;
using json = nlohmann::ordered_json;
namespace lg = common::logging;
namespace L = testkit::emu::pon_leaf;
using S = testkit::emu::PaxuStore;

constexpr const char* kCfgNetOlt = "aa:bb:cc:dd:ee:ff";
constexpr const char* kCfgNetCntl = "e8:b4:70:00:00:62";
// Logging (0x66) "Log Events State" on the Device object. Reading: the
// enabled/disabled enumeration codes it as the MAC move state's 1/2.
const emu::PaxuAttrKey kLogEventsState = key(emu::paxu::obj::kDevice, 0x66, 0x0005);

class OltConfigNet : public testing::ControllerOltNet {
 protected:
  OltConfigNet() : ControllerOltNet(kCfgNetOlt) {}

  void SetUp() override {
    ControllerOltNet::SetUp();
    if (IsSkipped()) return;
    p_->set_firmware_release("R4.1.0", "a1b2c3d");
    device_ = std::make_unique<emu::OltDeviceModel>(*p_);
    p_->set(kLogEventsState, ec::ui(2));
    ASSERT_NE(adopt_with({"R4.1.0", emu::PonMode::Gpon, false, 5}), nullptr);
    // A PON ID the configuration does not want.
    p_->set(pon::pp(pon::kPloam, L::kPonId), ec::ui(7));
    dev_ = wrap_wuro_api(std::shared_ptr<wuro::OrvikApi>(std::shared_ptr<void>(), api_.get()));
    olt_dev_ = dev_->getOltByAddress(kCfgNetOlt);
    ASSERT_NE(olt_dev_, nullptr);

    testing::TestCollections t;
    t.version = "R5.1.0";
    t.server_selection_timeout_ms = 1000;
    ASSERT_NO_FATAL_FAILURE(start_controller(kCfgNetCntl, veth_.a, t, true));
    cfg_ = db_->db_get_config("OLT", kCfgNetOlt);
    steps_ = OltPassSteps::not_built();
    steps_.olt_reset = [this](OltPassRun&, bool, bool force_disable) {
      OltStepResult r;
      if (force_disable) r.failed = !olt_->disable();
      return r;
    };
  }
  void TearDown() override {
    olt_dev_.reset();
    dev_.reset();
    attrs_.reset();
    db_.reset();
    device_.reset();
    ControllerOltNet::TearDown();
  }

  OltStepResult run_config(bool allowed = true) {
    OltPassRun run(*attrs_, *dev_, olt_dev_, steps_, kCfgNetOlt, kCfgNetOlt);
    run.olt_cfg = cfg_;
    run.olt_state = state_;
    run.allowed = allowed;
    OltStepResult r = olt_config(run, json::object());
    state_ = run.olt_state;
    return r;
  }
  std::optional<uint64_t> ram(uint8_t branch, uint16_t leaf) { return model_->stored_uint(S::Ram, branch, leaf); }

  std::unique_ptr<emu::OltDeviceModel> device_;
  std::shared_ptr<DevApi> dev_;
  std::shared_ptr<DevOlt> olt_dev_;
  OltPassSteps steps_;

  lg::LogCapture cap_{"Veltrin"};
  json cfg_;
  json state_ = json::object();
};

TEST_F(OltConfigNet, PonIdFromTheMacAndEncryptionEnabledReachTheOlt) {
  cfg_["GPON"]["Encryption"] = "enabled";
  const OltStepResult r = run_config();
  ASSERT_FALSE(r.failed) << state_.dump(2);
  EXPECT_FALSE(r.reset_hit);
  EXPECT_EQ(ram(L::kBranchPloam, L::kPonId), 0xccddeeffu);
  EXPECT_EQ(state_["GPON"]["PON ID"], 0xccddeeffLL);
  EXPECT_EQ(ram(L::kBranchPloam, L::kEncryptionMode), 1u) << "Bidirectional";
  EXPECT_EQ(state_["GPON"]["Encryption"], "Bidirectional");
  // Switched off for the change, on again at the end of the same sequence.
  EXPECT_TRUE(model_->admin_enabled());
  EXPECT_EQ(state_["OLT"]["PON Enable"], true);

  // Nothing left to change: the next run writes no PON Port leaf.
  const size_t writes = model_->writes().size();
  ASSERT_FALSE(run_config().failed);
  EXPECT_EQ(model_->writes().size(), writes);
}

TEST_F(OltConfigNet, IntegrityLeavesTheModeAndARefusedOltStaysOff) {
  cfg_["GPON"]["Encryption"] = "Integrity";
  ASSERT_FALSE(run_config(false).failed) << state_.dump(2);
  EXPECT_EQ(ram(L::kBranchPloam, L::kEncryptionMode), 0u);
  EXPECT_TRUE(cap_.has(lg::Level::Alert, "Unknown GPON Encryption mode of Integrity"));
  EXPECT_FALSE(model_->admin_enabled()) << "PON Enable is true, but the OLT is refused";
  EXPECT_EQ(state_["OLT"]["PON Enable"], false);
}

}  // namespace
}  // namespace veltrin
