#include "wuro/wuro3/olt.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "testing/support/common/logging_testing.h"
#include "testing/emulator/discovery_personality.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/netns.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/paxu/paxu_decode_encode_lookup.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/sniffers.h"
#include "testing/support/wuro/wuro3/olt_test_fixture.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace emu = testkit::emu;

constexpr const char* kOltNetOlt = "02:00:00:00:0d:01";
constexpr const char* kOther = "02:00:00:00:0f:0f";

// Each OLT operation gets 30 s of real time before the test fails.
template <class F>
auto pumped(common::ManualClock& clock, F fn) {
  return net_testing::pumped(clock, std::move(fn), 30s, "the OLT operation");
}

// The library in one namespace with the shared receive threads, an
// emulated OLT (discovery and PAXU) in the other.
class OltNet : public net_testing::EmulatorNetTest<> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ASSERT_NO_FATAL_FAILURE(open_net());
    lookup_ = std::make_shared<paxu::PaxuDecodeEncodeLookup>();
    open_sniffers(lookup_, &clock_);
  }
  void TearDown() override {
    olt_.reset();
    if (gs_) gs_->cleanup();
    EmulatorNetTest::TearDown();
  }

  // The emulated OLT; `managers` are the hosts its Hello names.
  void add_olt(std::optional<std::vector<emu::Mac>> managers = std::nullopt) {
    emu::DiscoveryConfig dc;
    dc.managers = std::move(managers);
    auto& dev = emu_->add_device(kOltNetOlt);
    dev.add(std::make_unique<emu::DiscoveryPersonality>(dc));
    emu::PaxuOptions po;
    po.clock = &clock_;
    po.reset_quiet = 500ms;
    paxu_ = &emu::PaxuPersonality::attach(dev, po);
    olt_testing::preload_inventory(*paxu_);
    paxu_->set_firmware_release("R3.2.0", "feedbee");
    start_emulator();
    gs_->get_info_sniffer();
    gs_->get_discovery_sniffer();
    gs_->get_paxu_sniffer();
    gs_->drop_paxu_sniffer();
  }

  Olt& make(bool takeover = false) {
    OltServices s;
    s.clock = &clock_;
    olt_ = std::make_shared<Olt>(kOltNetOlt, std::make_shared<const Options>(), std::nullopt, false, takeover, gs_, nullptr,
                                 mgmt_, s);
    net_testing::await_paxu_answer(*olt_->getOamTransport());
    return *olt_;
  }

  emu::Mac host() const { return emu::parse_mac(mgmt_->getMacAddress()); }

  common::ManualClock clock_;
  std::shared_ptr<paxu::PaxuDecodeEncodeLookup> lookup_;
  emu::PaxuPersonality* paxu_ = nullptr;
  std::shared_ptr<Olt> olt_;
};

TEST_F(OltNet, AdoptsTheEmulatedOlt) {
  add_olt();
  Olt& olt = make();
  ASSERT_TRUE(pumped(clock_, [&] { return olt.adopt_device(); }));

  EXPECT_EQ(olt.firmware_version(), "R3.2.0 (feedbee)");
  EXPECT_EQ(olt.inventory().firmware_crc, "feedbee");
  // The transport's codec table follows the release.
  EXPECT_EQ(olt.getOamTransport()->olt_version(), "R3.2.0 (feedbee)");
  EXPECT_EQ(lookup_->select_key(olt.address, olt.firmware_version()), "R3.2.0");
  EXPECT_EQ(olt.getPaxuVersion(), (std::vector<unsigned>{1, 1, 0}));
  EXPECT_FALSE(olt.getIsGone());

  std::vector<std::string> keys;
  json info = olt.getInfo();
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  const std::vector<std::string> expected{
      "Id", "Address", "Mode", "Model", "Model Number", "System Model Number", "Vendor", "Manufacturer",
      "Boot Version", "Boot CRC", "FW Version", "FW CRC", "SW Version", "HW Version", "Vendor HW Version",
      "Serial Num", "Manu Serial Num", "Production Code", "Max Bidir Links", "Max DS Links", "# of Links",
      "# of ONUs", "PAXU Version", "Mgmt TPID", "Mgmt VLAN"};
  EXPECT_EQ(keys, expected);

  // Adoption armed reset detection, which finds the marker in place.
  auto cookies = paxu_->cookies();
  ASSERT_TRUE(cookies);
  ASSERT_EQ(cookies->size(), 1u);
  EXPECT_EQ((*cookies)[0].key, WURO_COOKIE_KEY);
  EXPECT_FALSE(pumped(clock_, [&] { return olt.hasOltReset(); }));
}

TEST_F(OltNet, OltOfAnotherHostIsTakenOnlyWhenAsked) {
  add_olt(std::vector<emu::Mac>{emu::parse_mac(kOther)});
  {
    LogCapture cap("WURO");
    Olt& olt = make();
    EXPECT_FALSE(pumped(clock_, [&] { return olt.adopt_device(); }));
    EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:0d:01  Already being managed by Host 02:00:00:00:0f:0f"));
    EXPECT_TRUE(paxu_->lock_writes().empty());
  }
  Olt& olt = make(true);
  ASSERT_TRUE(pumped(clock_, [&] { return olt.adopt_device(); }));
  auto writes = paxu_->lock_writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes[0].host, host());
  EXPECT_EQ(writes[0].expires_in, 600u);
  EXPECT_EQ(writes[0].force, 1u);
  EXPECT_EQ(paxu_->lock_holder(), host());
}

TEST_F(OltNet, ResetIsDetectedAndTheOltRefreshesAgain) {
  add_olt();
  Olt& olt = make();
  ASSERT_TRUE(pumped(clock_, [&] { return olt.adopt_device(); }));
  ASSERT_TRUE(pumped(clock_, [&] { return olt.reset(); }));
  EXPECT_EQ(paxu_->resets(), 1);
  auto cookies = paxu_->cookies();
  ASSERT_TRUE(cookies);
  for (const auto& c : *cookies) EXPECT_NE(c.key, WURO_COOKIE_KEY);

  EXPECT_TRUE(pumped(clock_, [&] { return olt.hasOltReset(); }));
  EXPECT_TRUE(olt.getIsGone());
  ASSERT_TRUE(pumped(clock_, [&] { return olt.refresh(std::chrono::seconds(20)); }));
  EXPECT_FALSE(olt.getIsGone());
  EXPECT_EQ(olt.firmware_version(), "R3.2.0 (feedbee)");
}

TEST_F(OltNet, CleanupOfAGoneOltSendsNothing) {
  add_olt();
  Olt& olt = make();
  ASSERT_TRUE(pumped(clock_, [&] { return olt.adopt_device(); }));
  EXPECT_EQ(gs_->paxu_count(), 1);
  olt.setIsGone(true);
  paxu_->clear_requests();
  const size_t before = emu_->received_count();
  olt.cleanup();
  EXPECT_EQ(paxu_->request_count(), 0u);
  EXPECT_EQ(emu_->received_count(), before);
  EXPECT_EQ(gs_->paxu_count(), 0);
  EXPECT_EQ(olt.getPaxuStats(), json::object());
}

TEST_F(OltNet, CleanupReleasesTheLock) {
  add_olt();
  Olt& olt = make();
  ASSERT_TRUE(pumped(clock_, [&] { return olt.adopt_device(); }));
  ASSERT_TRUE(pumped(clock_, [&] { return olt.takeExclusiveControl(); }));
  EXPECT_EQ(paxu_->lock_holder(), host());
  pumped(clock_, [&] {
    olt.cleanup();
    return true;
  });
  auto writes = paxu_->lock_writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back().expires_in, 0u);
  EXPECT_EQ(writes.back().force, 2u);
  EXPECT_FALSE(paxu_->lock_holder());
}

}  // namespace
}  // namespace wuro
