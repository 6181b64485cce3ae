// The device seam over the real library: the API adopts an emulated OLT over
// a veth pair, and the controller's interfaces must hand back what the
// library reads, including a read that fails.

#include "veltrin/devices/dev_wuro.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/support/veltrin/devices/dev_fakes.h"
#include "testing/support/wuro/wuro3/adopted_olt_net.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/orvik_api.h"

namespace veltrin {
namespace {

using namespace wuro::olt_testing;

constexpr const char* kSeamOlt = "02:00:00:00:0a:51";
constexpr uint16_t kSeamUpTime = 0x002D;

class DevSeamNet : public AdoptedOltNet {
 protected:
  DevSeamNet() : AdoptedOltNet(kSeamOlt) {}
  void SetUp() override {
    AdoptedOltNet::SetUp();
    if (IsSkipped()) return;
    ASSERT_NE(adopt_with({"R4.1.0", emu::PonMode::Epon, false, 5}), nullptr);
    // The fixture owns the API; the seam only borrows it.
    dev_ = wrap_wuro_api(std::shared_ptr<wuro::OrvikApi>(std::shared_ptr<void>(), api_.get()));
    ASSERT_NE(dev_, nullptr);
  }
  void TearDown() override {
    dev_.reset();
    AdoptedOltNet::TearDown();
  }
  std::shared_ptr<DevApi> dev_;
};

TEST_F(DevSeamNet, LooksUpTheAdoptedOltAndReadsItsValues) {
  auto olt = dev_->getOltByAddress("02:00:00:00:0A:51");
  ASSERT_NE(olt, nullptr);
  EXPECT_EQ(olt->address(), kSeamOlt);
  EXPECT_EQ(unwrap_wuro_olt(olt), olt_);
  EXPECT_EQ(dev_->getOltByAddress("02:00:00:00:0a:52"), nullptr);
  const auto all = dev_->getOlts();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.front()->address(), kSeamOlt);
  EXPECT_EQ(dev_->getOnuById(""), nullptr);
  EXPECT_EQ(dev_->getOnuById("ABCD00000001"), nullptr);

  // The inventory the adoption read, as the emulator holds it.
  const wuro::OltInventory inv = olt->inventory();
  EXPECT_EQ(inv.vendor, "OrViK");
  EXPECT_EQ(olt->getPonMode().value(), "EPON");
  EXPECT_EQ(olt->getInfo()["Vendor"], "OrViK");
  EXPECT_TRUE(olt->chkFwVersion("R4.1.0"));
  EXPECT_FALSE(olt->chkFwVersion("R4.2.0"));
  // The port adapters read through the library's port cache.
  ASSERT_NE(olt->getPonPort(), nullptr);
  ASSERT_NE(olt->getNniPort(), nullptr);
  EXPECT_EQ(olt->getPonPort()->getInfo()["Mode"], olt_->getPonPort()->getInfo()["Mode"]);

  p_->set(dev(kSeamUpTime), ec::ui(987654));
  const common::ReadResult up = olt->getUptime();
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up.value(), 987654);
}

TEST_F(DevSeamNet, AReadTheOltRefusesIsNoAnswer) {
  auto olt = dev_->getOltByAddress(kSeamOlt);
  ASSERT_NE(olt, nullptr);
  p_->set(dev(kSeamUpTime), ec::ui(5));
  ASSERT_TRUE(olt->getUptime().has_value());
  p_->set_attr_fault(dev(kSeamUpTime), emu::PaxuAttrFault{});
  const common::ReadResult up = olt->getUptime();
  EXPECT_TRUE(up.is_no_answer());
  EXPECT_TRUE(up.value().is_null());
}

TEST_F(DevSeamNet, DeletingThroughTheSeamRemovesTheOltAndRefusesForeignObjects) {
  std::shared_ptr<DevOlt> foreign = std::make_shared<dev_fakes::FakeDevOlt>(kSeamOlt);
  EXPECT_FALSE(dev_->delete_device(foreign, false));
  EXPECT_FALSE(dev_->reboot_device(foreign, true));
  EXPECT_TRUE(api_->oltExists(kSeamOlt));

  auto olt = dev_->getOltByAddress(kSeamOlt);
  ASSERT_NE(olt, nullptr);
  EXPECT_TRUE(dev_->delete_device(olt, false));
  EXPECT_FALSE(api_->oltExists(kSeamOlt));
  EXPECT_EQ(dev_->getOltByAddress(kSeamOlt), nullptr);
  EXPECT_TRUE(dev_->getOlts().empty());
}

}  // namespace
}  // namespace veltrin
