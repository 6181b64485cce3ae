// The cascading step over the real device library: an emulated GPON R4.1.0
// OLT with its cascading leaves, Traffic Controls and profiles, adopted over
// a veth pair and reached through the seam's adapters.

#include "veltrin/devices/olt_cascading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/emulator/olt_cascading_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/support/veltrin/devices/controller_olt_net.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/dev_wuro.h"

namespace veltrin {
namespace {

using json = nlohmann::ordered_json;
namespace emu = testkit::emu;
namespace cl = testkit::emu::casc_leaf;
namespace ec = testkit::emu::paxu::ec;

constexpr const char* kCascNetOlt = "aa:bb:cc:dd:ee:31";
constexpr const char* kCascNetCntl = "e8:b4:70:00:00:63";

// A full Master configuration: "No Slaves" selects the role with an empty slave table. "Inactivity
// Timeout" is present but has no effect here, since the step reads it for a Slave only.
json casc_master_cfg() {
  return json{{"Group Name", "Ring"},
              {"CASC-CFG", "Fast"},
              {"Group ID", 5},
              {"Port ID", 0},
              {"Slave Port IDs", "No Slaves"},
              {"Max Rate", 2000000},
              {"Max Burst", 256000},
              {"Vlan", {{"TPID", 0x8100}, {"COS", 5}, {"VID", 3000}}},
              {"Multicast MAC Address", "01:80:c2:00:00:0e"},
              {"Response Timeout", 20000},
              {"Request Period", 100000},
              {"Inactivity Timeout", 384000}};
}

// Runs the step against the emulated OLT with a real controller state behind it. state_ carries
// the OLT state from one run_step() to the next, so a test can check what a second pass does.
class OltCascadingNet : public testing::ControllerOltNet {
 protected:
  OltCascadingNet() : ControllerOltNet(kCascNetOlt) {}

  void SetUp() override {
    ControllerOltNet::SetUp();
    if (IsSkipped()) return;
    p_->set_firmware_release("R4.1.0", "a1b2c3d");
    // The cascading control and its profile are the OLT's own: they are
    // there before the library first looks.
    objects_ = std::make_unique<emu::OltObjectModel>(*p_, emu::ObjectModelOptions{emu::PonMode::Gpon});
    // Takes a raw pointer to the object model, so that must be built first; TearDown() resets
    // casc_ before the base class cleans up.
    casc_ = std::make_unique<emu::OltCascadingModel>(*p_, objects_.get());
    ASSERT_NE(adopt_with({"R4.1.0", emu::PonMode::Gpon, false, 5}), nullptr);
    // An aliasing pointer with an empty owner: it refers to the fixture's API without keeping it
    // alive, so dev_ must be gone before api_ is destroyed.
    dev_ = wrap_wuro_api(std::shared_ptr<wuro::OrvikApi>(std::shared_ptr<void>(), api_.get()));
    olt_dev_ = dev_->getOltByAddress(kCascNetOlt);
    ASSERT_NE(olt_dev_, nullptr);
    testing::TestCollections t;
    t.server_selection_timeout_ms = 1000;
    ASSERT_NO_FATAL_FAILURE(start_controller(kCascNetCntl, veth_.a, t));
    steps_ = OltPassSteps::not_built();
  }
  void TearDown() override {
    // The adapters go first, while the API they forward to still exists; the base teardown comes
    // last.
    olt_dev_.reset();
    dev_.reset();
    attrs_.reset();
    db_.reset();
    casc_.reset();
    ControllerOltNet::TearDown();
  }

  // Returns true on failure, as the step does, hence the ASSERT_FALSE in the tests. Each call
  // builds a new run object, so the state is copied in before the step and back out after it.
  bool run_step(const json& cfg) {
    OltPassRun run(*attrs_, *dev_, olt_dev_, steps_, kCascNetOlt, kCascNetOlt);
    run.olt_state = state_;
    const bool failed = olt_config_cascading(run, cfg);
    state_ = run.olt_state;
    return failed;
  }
  std::string status() const { return attrs_->get_casc_status().value(kCascNetOlt, std::string()); }
  // The Cascading leaves the OLT took Sets of.
  std::vector<uint16_t> casc_sets() const {
    // Holds one entry for each write, repeats included, so an empty result proves that nothing was
    // set.
    std::vector<uint16_t> out;
    for (const auto& [leaf, value] : casc_->cascading_writes()) out.push_back(leaf);
    return out;
  }
  emu::PaxuAttrKey casc_key(uint16_t leaf) const { return {emu::paxu::obj::kEthPort, 0, cl::kBranchCascading, leaf}; }
  // The OLT running as Master of slaves 3 and 1, listed in that order.
  void make_master() {
    // Admin and operating state are set together because the step consults both: role() compares
    // the operating one and disable() the configured one. Times, shaping and multicast address are
    // not set here, so a Master pass may still write those.
    const uint64_t master = static_cast<uint64_t>(emu::CascadingState::Master);
    p_->set(casc_key(cl::kAdminState), ec::ui(master));
    p_->set(casc_key(cl::kOperState), ec::ui(master));
    p_->set(casc_key(cl::kId), ec::record({ec::ui(5), ec::ui(0)}));
    p_->set(casc_key(cl::kVlan), ec::record({ec::ui(0x8100), ec::ui(5), ec::ui(3000)}));
    p_->set(casc_key(cl::kSlaves), ec::record({ec::ui(3), ec::ui(1)}));
  }

  std::unique_ptr<emu::OltCascadingModel> casc_;
  std::shared_ptr<DevApi> dev_;
  std::shared_ptr<DevOlt> olt_dev_;
  OltPassSteps steps_;
  json state_ = json::object();
};

// Starts from an OLT not yet set up as Master, so the first run has to write the ids, VLAN and
// role. The second run shows that the values read back compare equal to the configuration.
TEST_F(OltCascadingNet, AMasterWithNoSlavesRunsAsMasterWithAnEmptyTable) {
  ASSERT_FALSE(run_step(casc_master_cfg())) << status();
  EXPECT_EQ(casc_->admin_state(), static_cast<uint64_t>(emu::CascadingState::Master));
  EXPECT_EQ(casc_->slaves(), std::vector<uint64_t>{});
  EXPECT_EQ(casc_->id(), (std::vector<uint64_t>{5, 0}));
  EXPECT_EQ(casc_->vlan(), (std::vector<uint64_t>{0x8100, 5, 3000}));
  EXPECT_EQ(status(), "Operating as Master");
  // Refers into state_, which the next run_step() assigns anew, so it is used only before that
  // call.
  const json& c = state_["Cascading"];
  EXPECT_EQ(c["Status"], "Master");
  EXPECT_EQ(c["Mode"], "Master");
  EXPECT_EQ(c["Slave Port IDs"], json::array());
  EXPECT_EQ(c["Duplicate Master"], false);
  // No slave has been reported, so the list is empty and both single ids hold the none-marker
  // 65535.
  EXPECT_EQ(c["Errored Slaves"], (json{{"Missed", json::array()}, {"Late", 65535}, {"Unexpected", 65535}}));
  EXPECT_EQ(c["Slave Delays"], json::array());
  // The shaping moved the cascading control to a profile with the rate.
  ASSERT_TRUE(casc_->control_profile());
  EXPECT_EQ(p_->get(emu::PaxuAttrKey{emu::paxu::obj::kTrafficProfile, *casc_->control_profile(),
                                     emu::obj_leaf::kBranchTrafficProfile, emu::obj_leaf::kBestEffortRate}),
            ec::ui(2000000));

  // In line now: the next run sets nothing.
  p_->clear_requests();
  ASSERT_FALSE(run_step(casc_master_cfg())) << status();
  EXPECT_EQ(casc_sets(), std::vector<uint16_t>{});
}

// The device lists 3, 1 and the configuration 1, 3. Only the slave table and admin state are
// checked for writes, as other settings may still differ.
TEST_F(OltCascadingNet, ADeviceTableInAnotherOrderIsNotRewritten) {
  make_master();
  json cfg = casc_master_cfg();
  cfg["Slave Port IDs"] = {1, 3};
  ASSERT_FALSE(run_step(cfg)) << status();
  const std::vector<uint16_t> sets = casc_sets();
  EXPECT_EQ(std::count(sets.begin(), sets.end(), cl::kSlaves), 0);
  EXPECT_EQ(std::count(sets.begin(), sets.end(), cl::kAdminState), 0) << "already Master";
  // The device keeps its own order, while the recorded state below shows the configured one.
  EXPECT_EQ(casc_->slaves(), (std::vector<uint64_t>{3, 1}));
  EXPECT_EQ(state_["Cascading"]["Slave Port IDs"], json({1, 3}));
  EXPECT_EQ(status(), "Operating as Master");
}

TEST_F(OltCascadingNet, TakenOutOfItsGroupTheOltIsDisabledOnceThenOnlyItsStatusIsRead) {
  make_master();
  // Seeds a Master's section with a slave list, so that the exact comparison further down proves
  // the old entries were dropped and not merged.
  state_["Cascading"] = json{{"Mode", "Master"}, {"Status", "Master"}, {"Slave Port IDs", {1, 3}}};
  ASSERT_FALSE(run_step(json::object())) << status();
  // Exactly one write: leaving the group changes the state and leaves ids, VLAN and slave table as
  // they were on the device.
  EXPECT_EQ(casc_sets(), std::vector<uint16_t>{cl::kAdminState});
  EXPECT_EQ(casc_->admin_state(), static_cast<uint64_t>(emu::CascadingState::Disabled));
  EXPECT_EQ(state_["Cascading"], (json{{"Mode", "Disabled"}, {"Status", "Disabled"}}));
  EXPECT_EQ(status(), "Operating as Disabled");
  EXPECT_EQ(syslog("SYSLOG-OLT", kCascNetOlt, true), std::vector<std::string>{"6-INFO Changed Cascading State to Disabled"});

  p_->clear_requests();
  ASSERT_FALSE(run_step(json::object())) << status();
  EXPECT_EQ(casc_sets(), std::vector<uint16_t>{});
  EXPECT_EQ(state_["Cascading"], (json{{"Mode", "Disabled"}, {"Status", "Disabled"}}));
  // Still the single record of the first run: an OLT that is already disabled is not logged again.
  EXPECT_EQ(syslog("SYSLOG-OLT", kCascNetOlt).size(), 1u);
}

}  // namespace
}  // namespace veltrin
