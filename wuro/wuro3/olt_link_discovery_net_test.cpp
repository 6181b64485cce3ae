// The OLT's link discovery over a veth pair against an emulated EPON OLT
// whose ONU links run their own OAM: the links that complete become the
// OLT's, which is what the dying-gasp watcher asks.

#include <gtest/gtest.h>

#include <memory>

#include "common/clock.h"
#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "wuro/lib/paxu/paxu_decode_encode_lookup.h"
#include "wuro/lib/sniffers.h"
#include "wuro/wuro3/olt.h"

namespace wuro {
namespace olt_link_discovery_net_test {

using namespace std::chrono_literals;
namespace emu = testkit::emu;

// Shows that only links which finish discovery enter the OLT's set of EPON links. The fixture puts
// two ONUs behind an emulated OLT and shares one manual clock between the emulator, the sniffers
// and the Olt. The test silences one link, runs discovery for both and then asks hasEponLink()
// about each. A manual clock does not move by itself, which is why the discovery call runs inside
// pumped().
constexpr const char* kDiscNetOlt = "02:00:00:00:0d:31";

class OltLinkDiscoveryNet : public net_testing::EmulatorNetTest<> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ASSERT_NO_FATAL_FAILURE(open_net());
    open_sniffers(std::make_shared<paxu::PaxuDecodeEncodeLookup>(), &clock_);
    // The order matters: each model takes references to the ones built before it, and the emulator
    // starts only when they are all in place.
    emu::PaxuOptions po;
    po.clock = &clock_;
    paxu_ = &emu::PaxuPersonality::attach(emu_->add_device(kDiscNetOlt), po);
    objects_ = std::make_unique<emu::OltObjectModel>(*paxu_);
    port_ = std::make_unique<emu::OltPonPortModel>(*paxu_);
    links_ = std::make_unique<emu::OltLinkModel>(*paxu_, *objects_);
    pon_ = std::make_unique<emu::EmulatedPon>(*paxu_->device(), *paxu_, *objects_, *port_, *links_);
    // Each ONU adds one link, so index 0 belongs to the first address and index 1 to the second.
    for (const char* mac : {"02:00:00:00:2a:00", "02:00:00:00:2b:00"})
      for (const auto& l : pon_->add_epon_onu(emu::parse_mac(mac))) onu_links_.push_back(l);
    start_emulator();
    OltServices s;
    s.clock = &clock_;
    olt_ = std::make_shared<Olt>(kDiscNetOlt, std::make_shared<const Options>(), std::nullopt, false, false, gs_,
                                 nullptr, mgmt_, s);
    net_testing::await_paxu_answer(*olt_->getOamTransport());
  }
  // The Olt goes first because it shares gs_. The emulator is stopped before its models are freed,
  // and pon_ goes ahead of the models it refers to.
  void TearDown() override {
    olt_.reset();
    if (gs_) gs_->cleanup();
    gs_.reset();
    if (emu_) emu_->stop();
    pon_.reset();
    links_.reset();
    port_.reset();
    objects_.reset();
    EmulatorNetTest::TearDown();
  }

  // Declared first and so destroyed after the members below, some of which were given its address.
  common::ManualClock clock_;
  // Not owned here: it points at the object attach() returned.
  emu::PaxuPersonality* paxu_ = nullptr;
  std::unique_ptr<emu::OltObjectModel> objects_;
  std::unique_ptr<emu::OltPonPortModel> port_;
  std::unique_ptr<emu::OltLinkModel> links_;
  std::unique_ptr<emu::EmulatedPon> pon_;
  std::vector<emu::EponLinkInfo> onu_links_;
  std::shared_ptr<Olt> olt_;
};

TEST_F(OltLinkDiscoveryNet, CompletedLinksBecomeTheOltsOwn) {
  ASSERT_EQ(onu_links_.size(), 2u);
  const std::string silent = emu::mac_text(onu_links_[1].mac);
  pon_->set_fault(onu_links_[1].mac, emu::LinkOamFault::Silent);
  EXPECT_FALSE(olt_->hasEponLink(emu::mac_text(onu_links_[0].mac)));
  auto r = net_testing::pumped(
      clock_,
      [&] {
        return olt_->discoverLinksViaOam({emu::mac_text(onu_links_[0].mac), silent},
                                         {onu_links_[0].llid, onu_links_[1].llid}, WURO_DPOE_OAM_VERSION, 5s);
      },
      60s, "link discovery");
  // Two links were asked for, but the silent one yields no entry at all rather than a failed one.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].mac, emu::mac_text(onu_links_[0].mac));
  EXPECT_TRUE(olt_->hasEponLink(emu::mac_text(onu_links_[0].mac)));
  EXPECT_TRUE(olt_->hasEponLink("02:00:00:00:2A:00")) << "any spelling of the MAC";
  EXPECT_FALSE(olt_->hasEponLink(silent)) << "a link that never answered is not the OLT's";
  // mac_key() gives no key for this text, so the look-up ends before the set is searched.
  EXPECT_FALSE(olt_->hasEponLink("not a mac"));
}

}  // namespace olt_link_discovery_net_test
}  // namespace wuro
