// The configured reset over the real adapters: the API adopts an emulated
// GPON OLT over a veth pair, the records go to a test server, and the reset
// reaches the emulated OLT.

#include "veltrin/devices/olt_reset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "testing/mongo/test_server.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "testing/support/veltrin/utils/test_collections.h"
#include "testing/support/veltrin/devices/controller_olt_net.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/controller_passes.h"
#include "veltrin/devices/dev_wuro.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/default_docs.h"
#include "wuro/wuro3/orvik_api.h"

namespace veltrin {
namespace {

using namespace wuro::olt_testing;
using json = nlohmann::ordered_json;
namespace emu = testkit::emu;

constexpr const char* kRsNetOlt = "02:00:00:00:0a:72";
constexpr const char* kRsNetCntl = "e8:b4:70:00:00:b2";

// Holds the adopted OLT together with the DevApi and DevOlt wrappers that olt_reset works on, so
// the step runs as it does in a controller pass.
class OltResetNet : public testing::ControllerOltNet {
 protected:
  OltResetNet() : ControllerOltNet(kRsNetOlt) {}
  void SetUp() override {
    ControllerOltNet::SetUp();
    // A skip in the base SetUp returns just from that function, so this one has to stop by itself
    // before it uses what was not set up.
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_controller(kRsNetCntl));
    // Lets the one-second sleep after the discovery switch-off pass on the test clock.
    clock_.set_auto_advance(true);
    ASSERT_NE(adopt_with({"R4.1.0", emu::PonMode::Gpon, true, std::nullopt}), nullptr);
    // The empty deleter leaves ownership with api_; a normal one would delete the API a second
    // time.
    api_shared_ = std::shared_ptr<wuro::OrvikApi>(api_.get(), [](wuro::OrvikApi*) {});
    dev_api_ = wrap_wuro_api(api_shared_);
    dev_ = wrap_wuro_olt(olt_);
    ASSERT_NE(dev_, nullptr);
  }
  // Lets go of the wrappers and the OLT before the API they came from is cleaned up and destroyed.
  // api_ is checked because a skipped SetUp may leave it null.
  void TearDown() override {
    dev_.reset();
    dev_api_.reset();
    api_shared_.reset();
    olt_.reset();
    if (api_) api_->cleanup();
    api_.reset();
    ControllerOltNet::TearDown();
  }
  std::vector<json> docs(const std::string& coll) {
    // A failed read becomes an empty list, which the size check in the test then reports.
    return db_->db().get_documents(coll, json::object()).value_or(std::vector<json>{});
  }

  std::shared_ptr<wuro::OrvikApi> api_shared_;
  std::shared_ptr<DevApi> dev_api_;
  std::shared_ptr<DevOlt> dev_;
  const OltPassSteps steps_ = controller_steps();
};

TEST_F(OltResetNet, RaisedResetCountSwitchesDiscoveryOffDumpsAndResetsTheOlt) {
  OltPassRun run(*attrs_, *dev_api_, dev_, steps_, kRsNetOlt, kRsNetOlt);
  run.olt_state = get_dflt_olt_state();
  // State 0 against configuration 1 is the difference that triggers the reset, with both force
  // flags false.
  run.olt_state["OLT"]["Reset Count"] = 0;
  run.olt_state["OLT"]["PON Enable"] = true;
  run.olt_state["OLT"]["Model"] = "618-4207-12";
  run.olt_cfg = {{"OLT", {{"Reset Count", 1}, {"Debug Dump Count", 0}}}};
  // A baseline, so a reset counted before the step cannot satisfy the wait below.
  const int resets_before = p_->resets();

  const OltStepResult r = steps_.olt_reset(run, false, false);
  EXPECT_TRUE(r.reset_hit);
  EXPECT_FALSE(r.failed);
  // The step's result shows that the API accepted the reboot; this waits until the emulated OLT
  // has seen it.
  EXPECT_TRUE(p_->wait_resets(resets_before + 1));

  // The discovery Set reached the OLT before its reset dropped RAM.
  const auto writes = model_->writes();
  // reading: the leaf's second byte is 1 Enabled, 2 Disabled, as the
  // OLT's other Enabled/Disabled leaves; its default is "01 01".
  const bool discovery_off = std::any_of(writes.begin(), writes.end(), [](const auto& w) {
    return w.branch == emu::pon_leaf::kBranchPloam && w.leaf == emu::pon_leaf::kPloamDiscoveryState &&
           w.value == emu::Bytes{0x01, 0x02};
  });
  EXPECT_TRUE(discovery_off);

  EXPECT_EQ(run.olt_state["OLT"]["Reset Count"], 1);
  EXPECT_EQ(run.olt_state["OLT"]["PON Enable"], false);
  EXPECT_EQ(docs("DEBUG-OLT").size(), 1u);
  const std::string text = std::string("6-INFO OLT ") + kRsNetOlt + " Config File Reset";
  // Comparing whole lists also catches a second record. The text is the same in both logs, filed
  // once under the controller and once under the OLT.
  EXPECT_EQ(syslog("SYSLOG-CNTL", kRsNetCntl, true), std::vector<std::string>{text});
  EXPECT_EQ(syslog("SYSLOG-OLT", kRsNetOlt, true), std::vector<std::string>{text});
  EXPECT_EQ(attrs_->get_pri_devices().get_prioritized_olts().count(kRsNetOlt), 1u);
}

}  // namespace
}  // namespace veltrin
