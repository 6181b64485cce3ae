#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "testing/support/common/logging_testing.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_file_receiver.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/images/image_gen.h"
#include "testing/netns.h"
#include "wuro/lib/interfaces.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/paxu/paxu_decode_encode_lookup.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/sniffers.h"
#include "wuro/wuro3/software_upgrade.h"

namespace wuro {
namespace {

namespace emu = testkit::emu;
namespace images = testkit::images;
using json = nlohmann::ordered_json;

constexpr const char* kUpgradeOlt = "02:00:00:00:0a:41";

// Immutable after construction.
class NetOlt final : public SoftwareUpgradeOlt {
 public:
  NetOlt(std::string ifname, std::shared_ptr<paxu::Paxu_Messages> t) : ifname_(std::move(ifname)), t_(std::move(t)) {}
  std::string address() const override { return kUpgradeOlt; }
  std::string interface_name() const override { return ifname_; }
  bool ensure_min() const override { return true; }
  std::shared_ptr<paxu::Paxu_Messages> transport() override { return t_; }
  const paxu::PaxuWrapper& retry() const override { return retry_; }

 private:
  std::string ifname_;
  std::shared_ptr<paxu::Paxu_Messages> t_;
  paxu::PaxuWrapper retry_;
};

// The library with the OLT's shared-sniffer transport on one end of a veth
// pair, an emulated OLT with its file receiver on the other.
class UpgradeNet : public net_testing::EmulatorNetTest<> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ASSERT_NO_FATAL_FAILURE(open_net());
    olt_ = &emu::PaxuPersonality::attach(emu_->add_device(kUpgradeOlt));
    rx_ = std::make_unique<emu::PaxuFileReceiver>(*olt_);
    start_emulator();
    open_sniffers(std::make_shared<paxu::PaxuDecodeEncodeLookup>());
    paxu::WuroPaxuMessagesOptions o;
    o.interface = veth_.a;
    o.olt_mac = kUpgradeOlt;
    o.global_sniffer = gs_->get_paxu_sniffer();
    o.socket = gs_->get_socket();
    o.ensure_min = true;
    transport_ = std::make_shared<paxu::Wuro_Paxu_Messages>(std::move(o));
    net_testing::await_paxu_answer(*transport_);
    up_ = std::make_unique<SoftwareUpgrade>(std::make_unique<NetOlt>(veth_.a, transport_));
  }
  void TearDown() override {
    up_.reset();
    if (transport_) transport_->finish();
    transport_.reset();
    EmulatorNetTest::TearDown();
  }

  emu::PaxuPersonality* olt_ = nullptr;
  std::unique_ptr<emu::PaxuFileReceiver> rx_;
  std::shared_ptr<paxu::Wuro_Paxu_Messages> transport_;
  std::unique_ptr<SoftwareUpgrade> up_;
  common::logging::TempDir dir_;
};

TEST_F(UpgradeNet, DownloadIntoBankTwoStoresTheImageBitExact) {
  // Three and a half blocks, so the last block is a short one.
  const images::Bytes file = images::firmware_file_of_size(4100, 21);
  const std::string path = dir_.file("olt-app.img");
  images::write_file(path, file);

  EXPECT_EQ(up_->downloadFirmware(path, 2), (std::pair<bool, std::optional<int>>{true, 0}));
  EXPECT_EQ(olt_->download_bank(), 2);
  const emu::OltBank b2 = olt_->bank(2);
  EXPECT_EQ(b2.image, file);
  EXPECT_TRUE(up_->isOltUpgraded());

  const json t = up_->getFirmwareInfoTable();
  ASSERT_TRUE(t.is_array());
  ASSERT_EQ(t.size(), 4u);
  for (int b = 0; b < 4; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(t[b]["bank"], b);
    EXPECT_EQ(t[b]["is_active"], b == 0) << "only the running bank is marked";
  }
  EXPECT_EQ(t[0]["release_ver"], "R4.1.0");
  EXPECT_EQ(t[2]["bld_sha"], fmt::format("{:08x}", images::crc32(file)));
  EXPECT_TRUE(t[1]["release_ver"].is_null()) << "nothing stored in bank 1";
  EXPECT_EQ(olt_->overlaps(), 0u) << "one request in flight at a time";

  // Booting the new image: next active bank 2, then the OLT's reset.
  olt_->set_reset_quiet(std::chrono::milliseconds(0));
  EXPECT_TRUE(up_->setNextActiveBank(2));
  EXPECT_TRUE(transport_->set_attribute("Device", "Action Reset", nullptr, "Device").ok());
  EXPECT_EQ(up_->getActiveBank(), 2);
  EXPECT_EQ(up_->getFirmwareVersion()["bld_sha"], t[2]["bld_sha"]);
}

}  // namespace
}  // namespace wuro
