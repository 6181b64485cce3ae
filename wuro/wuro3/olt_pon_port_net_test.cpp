// The PON port through the library entry over a veth pair: the API adopts an
// emulated OLT whose PAXU goes over the wire through the shared sniffer, and
// the emulator plays the PON port's behaviour with per-attribute hooks.

#include <gtest/gtest.h>

#include <chrono>

#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/netns.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "wuro/lib/netns.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/orvik_api.h"

namespace wuro {
namespace {

using namespace olt_testing;
using namespace std::chrono_literals;
using common::logging::Level;
using common::logging::LogCapture;
using S = emu::PaxuStore;
using json = nlohmann::ordered_json;

constexpr const char* kNetOlt = "02:00:00:00:0a:31";

// Both discovery steps of a refresh find the OLT at once: discovery is not
// what these tests are about.
class FoundDiscovery final : public OltDiscovery {
 public:
  json umtOlts(const std::string& mac, common::Clock::duration) override { return json{{mac, nullptr}}; }
  std::vector<DiscoveredOlt> oamOlts(const std::string& mac, common::Clock::duration) override {
    return {DiscoveredOlt{mac, "veth", PaxuVersion{1, 1, 0}}};
  }
};

// Heartbeat template: an OAM Information PDU from the PON MAC with one Local
// Information TLV (maker OUI, vendor information 0x23), built by hand.
const emu::Bytes kHbtxGolden = {
    0x01, 0x80, 0xc2, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x0a, 0x07, 0x88, 0x09, 0x03, 0x00, 0x50, 0x00,
    0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x1b, 0x04, 0xb0, 0x2a, 0xea, 0x15, 0x00, 0x00, 0x00, 0x23};

class PonPortNet : public net_testing::EmulatorNetTest<> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    open_net();
    p_ = &emu::PaxuPersonality::attach(emu_->add_device(kNetOlt));
    preload_inventory(*p_);
    preload_pon_port(*p_, true);
    p_->set_reset_quiet(0ms);
  }
  void TearDown() override {
    olt_.reset();
    if (api_) api_->cleanup();
    api_.reset();
    EmulatorNetTest::TearDown();
  }
  // The API adopts the OLT on its default parts.
  std::shared_ptr<Olt> adopt(const std::string& release = "R4.1.0") {
    p_->set_firmware_release(release, "a1b2c3d");
    start_emulator();
    auto o = std::make_shared<Options>();
    o->interface = veth_.a;
    o->interfaceNamespace = lib_ns_;
    o->discoverOnus = false;
    o->enableTimeout = 5;
    OrvikApiServices s;
    s.exit = [](int status) { ADD_FAILURE() << "exit " << status; };
    s.olt_services.discovery = std::make_shared<FoundDiscovery>();
    api_ = std::make_unique<OrvikApi>(o, std::move(s));
    p_->set_host(emu::parse_mac(api_->getInterfaceAddress()));
    olt_ = api_->Olt(kNetOlt, nullptr, std::vector<unsigned>{1, 1, 0}, true);
    return olt_;
  }
  int gets_of(const emu::PaxuAttrKey& k) const {
    int n = 0;
    for (const auto& r : p_->requests())
      if (r.kind == emu::PaxuRequestKind::Get && r.object_type == k.object_type)
        for (const auto& i : r.items)
          if (i.branch == k.branch && i.leaf == k.leaf) ++n;
    return n;
  }
  std::vector<std::pair<S, emu::Bytes>> sets_of(const emu::PaxuAttrKey& k) const {
    std::vector<std::pair<S, emu::Bytes>> out;
    for (const auto& r : p_->requests())
      if (r.kind == emu::PaxuRequestKind::Set)
        for (const auto& v : r.values)
          if (v.key.object_type == k.object_type && v.key.branch == k.branch && v.key.leaf == k.leaf)
            out.emplace_back(r.store, v.value);
    return out;
  }

  emu::PaxuPersonality* p_ = nullptr;
  std::unique_ptr<OrvikApi> api_;
  std::shared_ptr<Olt> olt_;
};

TEST_F(PonPortNet, AdoptionBuildsThePortReadingEachLeafOnce) {
  auto olt = adopt();
  ASSERT_NE(olt, nullptr);
  auto port = olt->ponPort();
  ASSERT_NE(port, nullptr);
  using namespace pon;
  for (const auto& k : {kMac, kAdmin, kMtu, kEDsFec, kEGrant, kUsFec, kSync, kLaserOn, kLaserOff, kEDiscState,
                        kEDiscPeriod})
    EXPECT_EQ(gets_of(k), 1) << int(k.branch) << "/" << k.leaf;
  const auto t = sets_of(kHbtxTemplate);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].second, ec::octets(kHbtxGolden));
  const auto before = p_->request_count();
  EXPECT_EQ(port->getMtu(), 2000);
  EXPECT_EQ(p_->request_count(), before) << "a cached read sends no frame";
}

TEST_F(PonPortNet, GrantSpacingAndRoundTripTimeGates) {
  {
    auto olt = adopt("R4.1.0");
    auto port = olt->ponPort();
    ASSERT_NE(port, nullptr);
    const auto before = p_->request_count();
    LogCapture cap("WURO");
    EXPECT_FALSE(port->setGrantSpacing(100));
    EXPECT_TRUE(cap.has(Level::Error, "Must be disabled before changing the Grant Spacing"));
    EXPECT_EQ(p_->request_count(), before);
    ASSERT_TRUE(port->disablePort());
    EXPECT_TRUE(port->setGrantSpacing(100));
    EXPECT_EQ(p_->get(S::Save, pon::kEGrant), ec::ui(100));
  }
}

TEST_F(PonPortNet, MaxRoundTripTimeAppliesAtReset) {
  auto olt = adopt("R4.0.0");
  auto port = olt->ponPort();
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(port->setMaxRoundTripTime(350));
  EXPECT_EQ(p_->get(S::Pers, pon::kMaxRtt), ec::ui(350));
  EXPECT_EQ(port->getMaxRoundTripTime(), 250);
  p_->reset();
  EXPECT_EQ(port->getMaxRoundTripTime(true), 350);
}

TEST_F(PonPortNet, MaxRoundTripTime350IsRefusedOnR320) {
  auto olt = adopt("R3.2.0");
  auto port = olt->ponPort();
  ASSERT_NE(port, nullptr);
  const auto before = p_->request_count();
  EXPECT_FALSE(port->setMaxRoundTripTime(350));
  EXPECT_EQ(p_->request_count(), before);
}

TEST_F(PonPortNet, RefusedUsFecPutsDsFecBack) {
  // The emulated OLT refuses US FEC writes in EPON mode.
  p_->on_set(emu::paxu::obj::kPonPort, pon::kMpcp, pon::kUsFec.leaf,
             [](emu::PaxuHookStores&, emu::PaxuSetCall&) { return emu::paxu::rc::kBadParameters; });
  auto olt = adopt();
  auto port = olt->ponPort();
  ASSERT_NE(port, nullptr);
  EXPECT_FALSE(port->setDsFec(false));
  EXPECT_EQ(p_->get(S::Pers, pon::kEDsFec), pon::en(true));
}

TEST_F(PonPortNet, CountersAccumulateAndPassthruKeepsTheOltCounter) {
  const emu::PaxuAttrKey tx64 = pon::pp(emu::paxu::kBranchGeneric, 0x501B);
  // The emulated counter clears on every read unless the keep bit is set.
  p_->on_get(emu::paxu::obj::kPonPort, emu::paxu::kBranchGeneric, 0x501B,
             [tx64](emu::PaxuHookStores& st, emu::PaxuGetCall& c) -> std::optional<emu::PaxuGetAnswer> {
               emu::PaxuGetAnswer a;
               a.value = st.get(S::Ram, tx64).value_or(ec::ui(0));
               if (!c.keep) st.set(S::Ram, tx64, ec::ui(0));
               return a;
             });
  p_->set(tx64, ec::ui(5));
  auto olt = adopt("R2.3.0");
  auto port = olt->ponPort();
  ASSERT_NE(port, nullptr);
  port->getAllCounters();
  p_->set(tx64, ec::ui(7));
  const json c = port->getAllCounters();
  EXPECT_EQ(c.value("TX Frames 64", 0), 12);
  EXPECT_FALSE(c.contains("RX OMCI"));
  p_->set(tx64, ec::ui(3));
  const json p = port->getAllCounters(true, false, true);
  EXPECT_EQ(p.value("TX Frames 64", 0), 3);
  EXPECT_EQ(p_->get(tx64), ec::ui(3)) << "the keep bit leaves the OLT counter";
  port->getAllCounters();
  EXPECT_EQ(p_->get(tx64), ec::ui(0));
}

TEST_F(PonPortNet, BurstProfilesAreAllOrNothing) {
  preload_pon_port(*p_, false);
  auto olt = adopt();
  auto port = olt->ponPort();
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(port->mode(), "GPON");
  auto prof = [](int n, int len) {
    BurstOverheadProfile b;
    b.profNum = n;
    b.preambleLen = len;
    return b;
  };
  const auto before = p_->request_count();
  EXPECT_FALSE(port->setBurstOverheadProfiles({prof(0, 104), prof(1, 104), prof(2, 104), prof(3, 104), prof(0, 50)}));
  EXPECT_FALSE(port->setBurstOverheadProfiles({prof(0, 104), prof(1, 200), prof(2, 104)}));
  EXPECT_EQ(p_->request_count(), before) << "nothing sent";
  p_->on_set(emu::paxu::obj::kPonPort, pon::kPloam, pon::burst_profile(0).leaf,
             [](emu::PaxuHookStores&, emu::PaxuSetCall&) { return emu::paxu::rc::kUnsupported; });
  LogCapture cap("WURO");
  EXPECT_FALSE(port->setBurstOverheadProfiles({prof(0, 104), prof(1, 104), prof(2, 104)}));
  EXPECT_TRUE(cap.has(Level::Error, "Changing Burst Overhead Profiles is not supported on this OLT version"));
  int profile_sets = 0;
  for (int n = 0; n < 4; ++n) profile_sets += static_cast<int>(sets_of(pon::burst_profile(n)).size());
  EXPECT_EQ(profile_sets, 1) << "the refusal stops the rest";
}

TEST_F(PonPortNet, DisableAndReenableThroughTheApi) {
  // Operational state follows the admin state; enabling takes 2 s.
  p_->on_set(emu::paxu::obj::kPonPort, pon::kPort, pon::kAdmin.leaf,
             [](emu::PaxuHookStores& st, emu::PaxuSetCall& c) {
               st.set(S::Ram, pon::kOper, c.value);
               return emu::paxu::rc::kNoError;
             });
  auto olt = adopt();
  ASSERT_NE(olt, nullptr);
  ASSERT_TRUE(OrvikApi::disable_device(olt));
  EXPECT_EQ(p_->get(pon::kAdmin), pon::en(false));
  EXPECT_EQ(olt->ponPort()->getOperState(), false);
  p_->set_answer_delay(emu::paxu::obj::kPonPort, pon::kPort, pon::kAdmin.leaf, 2s);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(OrvikApi::reenable_device(olt));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(olt->ponPort()->getOperState(), true);
}

}  // namespace
}  // namespace wuro
