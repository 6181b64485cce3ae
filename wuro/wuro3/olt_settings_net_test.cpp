// OLT settings and cascading through the library entry over a veth pair:
// the API adopts an emulated OLT whose device readings, cascading leaves and
// command line the emulator's models play.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testing/emulator/olt_cascading_model.h"
#include "testing/emulator/olt_device_model.h"
#include "testing/emulator/paxu_cli.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/wuro3/adopted_olt_net.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_cascading.h"

namespace wuro {
namespace {

using namespace olt_testing;
using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;
namespace cl = emu::casc_leaf;

constexpr const char* kSettingsNetOlt = "02:00:00:00:0a:41";

// Shared fixture: the base class brings up the adopted OLT, and this one adds a device model and a
// command line on the same emulator p_. The cascading model stays empty until a test creates it,
// so tests that don't need cascading run without it.
class OltSettingsNet : public AdoptedOltNet {
 protected:
  OltSettingsNet() : AdoptedOltNet(kSettingsNetOlt) {}
  void SetUp() override {
    AdoptedOltNet::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before p_ is dereferenced.
    if (IsSkipped() || HasFatalFailure()) return;
    device_ = std::make_unique<emu::OltDeviceModel>(*p_);
    emu::PaxuCliOptions o;
    o.commands["show version"] = {"R4.1.0 emulated"};
    cli_ = emu::PaxuCli::attach(*p_, o);
  }
  void TearDown() override {
    // Both models were built on *p_, so they are released before the base class tears down its
    // side.
    casc_.reset();
    device_.reset();
    AdoptedOltNet::TearDown();
  }
  // Matches a substring of any typed line, so a forbidden word is found even when it is embedded
  // in a longer line.
  bool typed(const std::string& needle) const {
    for (const auto& t : cli_->typed())
      if (t.find(needle) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<emu::OltDeviceModel> device_;
  std::unique_ptr<emu::OltCascadingModel> casc_;
  std::shared_ptr<emu::PaxuCli> cli_;
};

TEST_F(OltSettingsNet, RefusedVidKeepsTheOldTpidAndPowerRecordsConvert) {
  auto olt = adopt_with({});
  ASSERT_NE(olt, nullptr);
  EXPECT_EQ(olt->getMgmtTpid(), 0x88A8);
  // With the VID write refused, the call must report failure and the persistent store must still
  // hold both the old TPID 0x88A8 and VID 4090, not a half-applied change.
  device_->refuse_vid_write();
  EXPECT_FALSE(olt->setMgmtTpid(0));
  EXPECT_EQ(device_->mgmt_tpid(emu::PaxuStore::Pers), 0x88A8u);
  EXPECT_EQ(device_->mgmt_vid(emu::PaxuStore::Pers), 4090u);

  // The reading is converted as 10 * log10(n / 10000): 3 gives -35.2288, expected as -35.228, so
  // the third decimal is cut rather than rounded, and 10000 gives exactly 0.
  device_->set_receive_power_nw100(3);
  EXPECT_EQ(olt->getReceivePowerIdle(), -35.228);
  device_->set_receive_power_nw100(10000);
  EXPECT_EQ(olt->getReceivePowerIdle(), 0.0);
  // A record in tenths of a dBm is only divided by ten: -123 becomes -12.3.
  device_->set_receive_power_decidbm(-123);
  EXPECT_EQ(olt->getReceivePowerIdle(), -12.3);
  // Zero has no logarithm, so the getter reports the floor of -40.0 instead of minus infinity.
  device_->set_receive_power_nw100(0);
  EXPECT_EQ(olt->getReceivePowerIdle(), -40.0);
}

TEST_F(OltSettingsNet, MasterTimesAndShapingOnTheCascadingControl) {
  auto olt = adopt_with({"R4.1.0", emu::PonMode::Epon, true, std::nullopt});
  ASSERT_NE(olt, nullptr);
  casc_ = std::make_unique<emu::OltCascadingModel>(*p_, objects_.get(), emu::CascadingModelOptions{25000, 24000});
  ASSERT_TRUE(olt->updateProfileList());
  auto c = olt->getCascading();
  ASSERT_NE(c, nullptr);
  using Writes = std::vector<std::pair<uint16_t, std::optional<uint64_t>>>;

  // Clearing first makes the zero count below prove that a time-out of 40000 above a period of
  // 30000 is rejected before any request goes out.
  p_->clear_requests();
  EXPECT_FALSE(c->setMasterTimes(40000, 30000));
  EXPECT_EQ(p_->request_count(), 0u);

  // Against the period of 25000 the time-out goes first; the period first
  // would leave 24000 above 22000, which the OLT refuses.
  EXPECT_TRUE(c->setMasterTimes(20000, 22000));
  EXPECT_EQ(casc_->cascading_writes(), (Writes{{cl::kResponseTimeout, 20000}, {cl::kRequestPeriod, 22000}}));
  // Puts the period back to 25000 while the time-out stays at 20000, so the next call raises the
  // period and keeps the time-out.
  casc_->set_request_period(25000);
  p_->clear_requests();
  EXPECT_TRUE(c->setMasterTimes(20000, 30000));
  EXPECT_EQ(casc_->request_period(), 30000u);
  EXPECT_EQ(casc_->response_timeout(), 20000u);
  // Above the period held now: the period goes first.
  p_->clear_requests();
  // The period held is 30000, so writing the time-out of 45000 first would put it above the
  // period.
  EXPECT_TRUE(c->setMasterTimes(45000, 50000));
  EXPECT_EQ(casc_->cascading_writes(), (Writes{{cl::kRequestPeriod, 50000}, {cl::kResponseTimeout, 45000}}));

  const auto old_profile = casc_->control_profile();
  ASSERT_TRUE(old_profile);
  // A new rate ends in a different profile on the control: its number changes, it carries the new
  // best effort rate, and the old profile no longer exists on the OLT.
  EXPECT_TRUE(c->setMaxRate(5000000));
  const auto now = casc_->control_profile();
  ASSERT_TRUE(now);
  EXPECT_NE(*now, *old_profile);
  const auto values = objects_->profile(*now);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->numbers.at("Best Effort Rate"), 5000000u);
  const auto profiles = objects_->profiles();
  EXPECT_EQ(std::count(profiles.begin(), profiles.end(), *old_profile), 0);
}

TEST_F(OltSettingsNet, DebugCommandsRunOnlyAsCheckedLinesOnTheDataStream) {
  auto olt = adopt_with({});
  ASSERT_NE(olt, nullptr);
  {
    LogCapture cap("WURO");
    const json info = olt->getOltDebugInformation(false, false, {"show version"}, true);
    EXPECT_FALSE(info.contains("Debug Commands"));
    EXPECT_TRUE(cap.has(Level::Error, "the data stream is not allowed"));
  }
  EXPECT_FALSE(typed("show version"));

  // Works on a copy of the current options, so only the data stream permission changes.
  auto allowed = std::make_shared<Options>(*olt->getOptions());
  allowed->allowDataStream = true;
  olt->setOptions(allowed);
  {
    LogCapture cap("WURO");
    // One entry over the limit, 33 against 32, rejects the whole list; the valid commands in it
    // are not run either.
    const std::vector<std::string> too_many(Olt::kMaxDebugCommands + 1, "show version");
    EXPECT_FALSE(olt->getOltDebugInformation(false, false, too_many, true).contains("Debug Commands"));
    EXPECT_TRUE(cap.has(Level::Error, "33 given, at most 32 allowed"));
  }
  EXPECT_FALSE(typed("show version"));

  // Here each command is judged on its own: the embedded carriage return and the line one
  // character too long are refused, while the valid one between them still runs. The log numbers
  // count positions in the given list, hence 2 of 3.
  LogCapture cap("WURO");
  const json info = olt->getOltDebugInformation(
      false, false, {"show onu\rreboot", "show version", std::string(Olt::kMaxDebugCommandLength + 1, 'x')}, true);
  // Must be fatal, because indexing a const json object with an absent key is undefined.
  ASSERT_TRUE(info.contains("Debug Commands"));
  const json& out = info["Debug Commands"];
  EXPECT_TRUE(out.contains("show version"));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_TRUE(typed("show version"));
  EXPECT_FALSE(typed("reboot"));
  EXPECT_FALSE(typed("xxxx"));
  EXPECT_TRUE(cap.has(Level::Info, "Running debug command 2 of 3: show version"));
  EXPECT_TRUE(cap.has(Level::Error, "Refusing debug command 1 of 3"));
  EXPECT_TRUE(cap.has(Level::Error, "Refusing debug command 3 of 3"));
}

}  // namespace
}  // namespace wuro
