// EPON link discovery over a veth pair against an emulated R4.1.0 EPON OLT
// whose ONU links run their own OAM, on the shared sniffers and the real
// clock.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "wuro/lib/epon_link_discovery.h"
#include "testing/support/common/wait_testing.h"
#include "wuro/lib/sniffers.h"

namespace wuro {
namespace epon_link_discovery_net_test {

using namespace std::chrono_literals;
namespace emu = testkit::emu;

const std::string kNetOlt = "02:00:00:00:0e:41";
const std::string kNetPonMac = "02:00:00:00:0e:42";

class LinkDiscoveryNet : public net_testing::EmulatorNetTest<> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ASSERT_NO_FATAL_FAILURE(open_net());
    olt_ = &emu::PaxuPersonality::attach(emu_->add_device(kNetOlt), emu::PaxuOptions{.release = "R4.1.0"});
    objects_ = std::make_unique<emu::OltObjectModel>(*olt_);
    port_ = std::make_unique<emu::OltPonPortModel>(*olt_);
    links_ = std::make_unique<emu::OltLinkModel>(*olt_, *objects_);
    pon_ = std::make_unique<emu::EmulatedPon>(*olt_->device(), *olt_, *objects_, *port_, *links_);
    for (const char* mac : {"02:00:00:00:1a:00", "02:00:00:00:1b:00", "02:00:00:00:1c:00"})
      for (const auto& l : pon_->add_epon_onu(emu::parse_mac(mac))) onu_links_.push_back(l);
    start_emulator();
    open_sniffers(nullptr);
  }
  void TearDown() override {
    gs_.reset();
    if (emu_) emu_->stop();  // the PON's handlers go before the devices they serve
    pon_.reset();
    links_.reset();
    port_.reset();
    objects_.reset();
    net_testing::EmulatorNetTest<>::TearDown();
  }

  EponLinkDiscoveryParams params(const std::vector<emu::EponLinkInfo>& which) {
    EponLinkDiscoveryParams p;
    p.olt_mac = kNetOlt;
    p.olt_pon_mac = kNetPonMac;
    p.intfc_mac = mgmt_->getMacAddress();
    for (const auto& l : which) {
      p.links.push_back(emu::mac_text(l.mac));
      p.llids.push_back(l.llid);
    }
    p.fw_skips_pre_disc = true;  // R4.1.0
    p.sniffers = gs_.get();
    return p;
  }

  emu::PaxuPersonality* olt_ = nullptr;
  std::unique_ptr<emu::OltObjectModel> objects_;
  std::unique_ptr<emu::OltPonPortModel> port_;
  std::unique_ptr<emu::OltLinkModel> links_;
  std::unique_ptr<emu::EmulatedPon> pon_;
  std::vector<emu::EponLinkInfo> onu_links_;
};

TEST_F(LinkDiscoveryNet, ThreeOnusCompleteFirstFrameTunnelledThenDirect) {
  ASSERT_EQ(onu_links_.size(), 3u);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = discoverLinksViaOam(params(onu_links_));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_EQ(r.size(), 3u);
  for (const auto& l : onu_links_) {
    const std::string mac = emu::mac_text(l.mac);
    auto it = std::find_if(r.begin(), r.end(), [&](const EponLinkResult& x) { return x.mac == mac; });
    ASSERT_NE(it, r.end()) << mac;
    Bytes tlv{0x02, 0x10};
    Bytes local = pon_->local_info(l.mac);
    tlv.insert(tlv.end(), local.begin(), local.end());
    EXPECT_EQ(it->remote_info, tlv) << mac;
    EXPECT_EQ(it->device_id, mac);
    EXPECT_EQ(it->version, 0x23);
    auto frames = pon_->frames(l.mac);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_TRUE(frames[0].tunnelled);
    EXPECT_EQ(frames[0].subtype, 236);
    EXPECT_EQ(frames[0].chan_id, l.llid);
    EXPECT_EQ(frames[0].flags, 0x0008);
    for (size_t k = 1; k < frames.size(); ++k) EXPECT_FALSE(frames[k].tunnelled) << mac << " frame " << k;
  }
}

TEST_F(LinkDiscoveryNet, TwoOverlappingBatchesSharingALinkBothComplete) {
  ASSERT_EQ(onu_links_.size(), 3u);
  const emu::Mac shared = onu_links_[0].mac, late = onu_links_[1].mac;
  auto count = [&](const emu::Mac& m, auto pred) {
    size_t n = 0;
    for (const auto& f : pon_->frames(m)) n += pred(f) ? 1 : 0;
    return n;
  };
  // Our stable Information PDU: sent in SEND_ANY and again as the DONE
  // link's keep-alive a second later.
  auto stable = [](const emu::LinkOamFrame& f) { return f.code == 0 && f.flags == 0x0050; };
  auto tunnelled = [](const emu::LinkOamFrame& f) { return f.tunnelled; };

  // Batch A completes the shared link and keeps it alive while it waits for
  // a silent one.
  pon_->set_fault(late, emu::LinkOamFault::Silent);
  auto pa = params({onu_links_[0], onu_links_[1]});
  auto pb = params({onu_links_[0]});
  pb.timeout = 10s;
  auto a = std::async(std::launch::async, [&] { return discoverLinksViaOam(pa); });
  ASSERT_TRUE(common::eventually([&] { return count(shared, stable) >= 2; }));
  // Batch B registers the shared link too, but hears nothing yet.
  pon_->set_fault(shared, emu::LinkOamFault::Silent);
  auto b = std::async(std::launch::async, [&] { return discoverLinksViaOam(pb); });
  ASSERT_TRUE(common::eventually([&] { return count(shared, tunnelled) >= 2; }));
  // A ends and unregisters its links while B still needs the shared one.
  pon_->set_fault(late, emu::LinkOamFault::None);
  ASSERT_EQ(a.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(a.get().size(), 2u);
  pon_->set_fault(shared, emu::LinkOamFault::None);
  ASSERT_EQ(b.wait_for(15s), std::future_status::ready);
  auto rb = b.get();
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_EQ(rb[0].mac, emu::mac_text(shared));
}

}  // namespace epon_link_discovery_net_test
}  // namespace wuro
