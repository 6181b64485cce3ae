// The firmware banks over the real adapters: the API adopts an emulated OLT
// over a veth pair whose file receiver stores uploads in its banks, the
// firmware store and records are on a test server, and the bank switch
// resets the emulated OLT through the production reset step.

#include "veltrin/devices/olt_firmware.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "testing/emulator/paxu_file_receiver.h"
#include "testing/images/image_gen.h"
#include "testing/mongo/test_server.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/devices/fw_store_testing.h"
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

namespace fs = std::filesystem;
namespace images = testkit::images;
using namespace wuro::olt_testing;
using json = nlohmann::ordered_json;

constexpr const char* kFwNetOlt = "02:00:00:00:0a:71";
constexpr const char* kFwNetCntl = "e8:b4:70:00:00:b1";

// Runs the step against an emulated OLT and carries the state from one step to the next, so a test
// can follow a bank switch across its reset.
class OltFirmwareNet : public testing::ControllerOltNet {
 protected:
  OltFirmwareNet() : ControllerOltNet(kFwNetOlt) {}
  void SetUp() override {
    ControllerOltNet::SetUp();
    // A skip in the base SetUp returns only from that function, so it is checked again here.
    // Leaving before cwd_ is set tells TearDown that there is no directory to restore.
    if (IsSkipped()) return;
    cwd_ = fs::current_path();
    // The step's local firmware copies have relative names, so they land in the test's own
    // directory, where their removal can be checked.
    fs::current_path(dir_.path());
    ASSERT_NO_FATAL_FAILURE(start_controller(kFwNetCntl));
    clock_.set_auto_advance(true);
    rx_ = std::make_unique<testkit::emu::PaxuFileReceiver>(*p_);
    // This release must equal the version configured for bank 2. Otherwise the bank would not meet
    // its version after the upload and the switch would not happen.
    p_->set_upload_version(testkit::emu::OltFirmwareVersion{"APP", "R4.2.0", "c0ffee1"});
    ASSERT_NE(adopt_with({"R4.1.0", testkit::emu::PonMode::Epon, false, std::nullopt}), nullptr);
    // The deleter does nothing because api_ remains the owner; this pointer only lends the API to
    // the wrapper.
    api_shared_ = std::shared_ptr<wuro::OrvikApi>(api_.get(), [](wuro::OrvikApi*) {});
    dev_api_ = wrap_wuro_api(api_shared_);
    dev_ = wrap_wuro_olt(olt_);
    ASSERT_NE(dev_, nullptr);
  }
  void TearDown() override {
    if (!cwd_.empty()) fs::current_path(cwd_);
    // The handles go before api_ is destroyed, since api_shared_ does not keep it alive. Resetting
    // them is harmless after a skipped SetUp, when they are still null.
    dev_.reset();
    dev_api_.reset();
    api_shared_.reset();
    olt_.reset();
    if (api_) api_->cleanup();
    api_.reset();
    rx_.reset();
    ControllerOltNet::TearDown();
  }

  // One firmware step as the pass runs it, on a fresh run of the OLT.
  OltStepResult step(const json& olt_cfg) {
    // A new run is built for each step, and the state is copied in before and out after, so the
    // second step starts from what the first one stored.
    run_ = std::make_unique<OltPassRun>(*attrs_, *dev_api_, dev_, steps_, kFwNetOlt, kFwNetOlt);
    run_->olt_cfg = olt_cfg;
    run_->olt_state = state_;
    const OltStepResult r = steps_.olt_config_firmware(*run_);
    state_ = run_->olt_state;
    return r;
  }

  // Bank 2's file stored, bank 0 running; the configured versions as given.
  void switch_to_bank_two(const json& versions) {
    const images::Bytes image = images::firmware_file_of_size(4100, 7);
    ASSERT_TRUE(testing::put_fw_file(server_.uri(), "OLT-FIRMWARE", "olt-4.2.img",
                                     std::string(image.begin(), image.end())));
    // Only bank 2 has a file, so there is a single download. The pointer names the same bank,
    // which makes that call go on to the switch.
    const json cfg = {{"OLT",
                       {{"Reset Count", 0},
                        {"FW Bank Ptr", 2},
                        {"FW Bank Files", {"", "", "olt-4.2.img", ""}},
                        {"FW Bank Versions", versions}}}};
    state_ = get_dflt_olt_state();
    state_["OLT"]["Reset Count"] = 0;
    ASSERT_EQ(p_->active_bank(), 0);

    const OltStepResult first = step(cfg);
    EXPECT_TRUE(first.reset_hit);
    EXPECT_FALSE(first.failed);
    EXPECT_EQ(p_->bank(2).image, image) << "bit-exact in bank 2";
    EXPECT_TRUE(p_->wait_resets(1));
    EXPECT_EQ(state_["OLT"]["FW Upgrade Status"]["Status"], "Success");
    // The local name is the MAC without colons, an underscore and the file name; the copy must be
    // gone after the download.
    EXPECT_FALSE(fs::exists(dir_.file("020000000a71_olt-4.2.img")));
    const std::vector<std::string> recs = syslog("SYSLOG-OLT", kFwNetOlt);
    EXPECT_NE(std::find(recs.begin(), recs.end(), "Firmware Bank Switch to 2"), recs.end());
    EXPECT_NE(std::find(recs.begin(), recs.end(), "Firmware Bank Switch Reset"), recs.end());

    // Bank 2 now runs and holds its configured release, so this step finds nothing to download or
    // select and must not reset again.
    const OltStepResult next = step(cfg);
    EXPECT_FALSE(next.failed);
    EXPECT_FALSE(next.reset_hit);
    EXPECT_EQ(state_["OLT"]["FW Bank Ptr"], 2);
    EXPECT_EQ(state_["OLT"]["FW Version"], "R4.2.0");
    EXPECT_EQ(p_->resets(), 1) << "no second reset";
  }

  // Stays empty when SetUp was skipped, which TearDown tests before changing directory.
  fs::path cwd_;
  std::unique_ptr<testkit::emu::PaxuFileReceiver> rx_;
  std::shared_ptr<wuro::OrvikApi> api_shared_;
  std::shared_ptr<DevApi> dev_api_;
  std::shared_ptr<DevOlt> dev_;
  const OltPassSteps steps_ = controller_steps();
  std::unique_ptr<OltPassRun> run_;
  json state_;
};

TEST_F(OltFirmwareNet, ConfiguredBankIsDownloadedSelectedAndRunAfterTheReset) {
  switch_to_bank_two({"R4.1.0", "", "R4.2.0", ""});
}

// Without trimming, " R4.2.0" would not equal the release "R4.2.0" after the upload, and the step
// would fail in place of switching.
TEST_F(OltFirmwareNet, BlanksAndEmptyVersionsDoNotStopTheSwitch) {
  switch_to_bank_two({" R4.1.0 ", "", " R4.2.0", ""});
}

}  // namespace
}  // namespace veltrin
