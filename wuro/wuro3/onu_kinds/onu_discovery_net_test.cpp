// ONU discovery against the emulated PON: the API adopts an OLT and its
// discovery builds the ONU objects of this library from what the OLT
// registers; later passes keep, rebuild or drop them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/omci_personality.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/wuro/wuro3/adopted_olt_net.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/sniffers.h"
#include "wuro/wuro3/dpoe/dpoe_link.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/dpoe/orvik_onu.h"
#include "wuro/wuro3/gpon/gpon_link.h"
#include "wuro/wuro3/gpon/gpon_onu.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/onu_kinds/wuro_onu_kinds.h"

namespace wuro {
namespace onu_discovery_net_test {

using namespace olt_testing;
using common::logging::Level;
using common::logging::LogCapture;

constexpr const char* kDiscOlt = "02:00:00:00:0d:c1";
// Leaves of the PON Link's OAM branch (hand-written).
constexpr std::uint8_t kBrOam = 0x0A;
constexpr std::uint16_t kLfHbtxState = 0x0001, kLfHbtxRemoteTlv = 0x0004, kLfStableHbrxDrop = 0x0005;

// The identity a D-ONU's adoption reads, and a queue configuration of one
// LLID per link, which the adoption keeps.
void seed_donu(emu::DpoeOnu& d, std::size_t links) {
  const auto onu = [](std::uint16_t leaf) {
    return emu::DpoeAttrKey{{emu::dpoe::obj::kOnu, 0}, emu::dpoe::branch::kAttributes, leaf};
  };
  const auto link = [](std::uint16_t leaf) {
    return emu::DpoeAttrKey{{emu::dpoe::obj::kLink, 0}, emu::dpoe::branch::kAttributes, leaf};
  };
  d.set(onu(0x0007), {0x00, 0x08, 0x00, 0x02});
  d.set(link(0x000B), {0x04, 0x01, 0x08, 0x00, 0x10, 0x00, 0x18, 0x00, 0x20, 0x00});
  d.set(link(0x000D), {0x00, 0x0A});
  d.set(onu(0x0006), {'B', 'N', 'C', 0, 'X', 0});
  d.set_uint(onu(0x0009), 1, 1);
  d.set_queues(std::vector<std::vector<std::uint8_t>>(links, {80}), {{80}});
}

class OnuDiscoveryNet : public AdoptedOltNet {
 protected:
  OnuDiscoveryNet() : AdoptedOltNet(kDiscOlt) {}

  // The OLT's models and its PON, ready for ONUs before the API adopts it.
  void make_pon(const std::string& release, emu::PonMode mode) {
    p_->set_firmware_release(release, "a1b2c3d");
    if (mode == emu::PonMode::Gpon) p_->set(dev(kPonMode), ec::ui(2));
    emu::PonPortOptions po;
    po.mode = mode;
    po.mac = emu::parse_mac(pon::kPonMac);
    model_ = std::make_unique<emu::OltPonPortModel>(*p_, po);
    objects_ = std::make_unique<emu::OltObjectModel>(*p_);
    links_ = std::make_unique<emu::OltLinkModel>(*p_, *objects_);
    emu::Device& olt_dev = *emu_->find_device(emu::parse_mac(olt_mac_));
    if (mode == emu::PonMode::Gpon) omci_ = std::make_unique<emu::OmciOlt>(olt_dev);
    pon_ = std::make_unique<emu::EmulatedPon>(olt_dev, *p_, *objects_, *model_, *links_, omci_.get());
    start_emulator();
  }

  // The API on this library's ONU classes adopts the OLT; with discover it
  // discovers the ONUs as part of the adoption.
  std::shared_ptr<Olt> adopt(bool discover, common::ManualClock* clock = nullptr) {
    auto o = std::make_shared<Options>();
    o->interface = veth_.a;
    o->interfaceNamespace = lib_ns_;
    o->discoverOnus = discover;
    o->reacquireOnu = false;
    OrvikApiServices s;
    s.exit = [](int status) { ADD_FAILURE() << "exit " << status; };
    s.olt_services.discovery = std::make_shared<FoundDiscovery>();
    s.olt_services.onu_kinds = std::make_shared<WuroOnuKinds>();
    s.clock = clock;
    s.olt_services.clock = clock;
    api_ = std::make_unique<OrvikApi>(o, std::move(s));
    p_->set_host(emu::parse_mac(api_->getInterfaceAddress()));
    pon_->set_host(emu::parse_mac(api_->getInterfaceAddress()));
    const auto make = [&] { return api_->Olt(olt_mac_, nullptr, std::vector<unsigned>{1, 1, 0}, true); };
    olt_ = clock ? net_testing::pumped(*clock, make, std::chrono::seconds(60), "the adoption") : make();
    return olt_;
  }

  void TearDown() override {
    if (olt_)
      for (const auto& onu : olt_->getOnus())
        if (auto u = std::dynamic_pointer_cast<Onu>(onu)) u->cleanup();
    olt_.reset();
    if (api_) api_->cleanup();
    api_.reset();
    if (emu_) emu_->stop();
    pon_.reset();
    links_.reset();
    omci_.reset();
    AdoptedOltNet::TearDown();
  }

  // Sets of one PON Link leaf since the requests were last cleared, by link.
  std::vector<std::pair<std::uint32_t, emu::Bytes>> link_sets(std::uint8_t branch, std::uint16_t leaf) const {
    std::vector<std::pair<std::uint32_t, emu::Bytes>> out;
    for (const auto& r : p_->requests())
      if (r.kind == emu::PaxuRequestKind::Set)
        for (const auto& v : r.values)
          if (v.key.object_type == emu::paxu::obj::kPonLink && v.key.branch == branch && v.key.leaf == leaf)
            out.emplace_back(v.key.instance, v.value);
    return out;
  }
  // OAM Information PDUs the links received.
  std::size_t information_frames() const {
    std::size_t n = 0;
    for (const auto& f : pon_->all_frames()) n += f.code == emu::pon_oam::kCodeInformation ? 1 : 0;
    return n;
  }

  template <class T>
  std::vector<std::shared_ptr<T>> onus_of() const {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& o : olt_->getOnus())
      if (auto t = std::dynamic_pointer_cast<T>(o)) out.push_back(t);
    return out;
  }

  // Outlives the API, which waits on it down to its clean-up.
  common::ManualClock clk;
  std::unique_ptr<emu::OltLinkModel> links_;
  std::unique_ptr<emu::OmciOlt> omci_;
  std::unique_ptr<emu::EmulatedPon> pon_;
};

std::string lines(const LogCapture& cap) {
  std::string out;
  for (const auto& l : cap.lines()) out += l.message + "\n";
  return out;
}

// Three D-ONUs the OLT does not heartbeat yet (one the maker's, one with a
// secondary link): the adoption's discovery takes all four links through
// OAM discovery, heartbeats the three primaries and builds 2 DpoeOnu and 1
// OrvikOnu. The next pass rebuilds them from the OLT's values alone.
TEST_F(OnuDiscoveryNet, EponDiscoveryBuildsOnusAndTheNextPassNeedsNoOamDiscovery) {
  make_pon("R4.1.0", emu::PonMode::Epon);
  const std::vector<std::string> macs{"02:00:00:00:71:00", "02:00:00:00:72:00", "02:00:00:00:73:00"};
  std::vector<emu::EponLinkInfo> all;
  for (std::size_t i = 0; i < macs.size(); ++i) {
    emu::EponOnuOptions eo;
    eo.orvik = i == 1;
    eo.links = i == 2 ? 2 : 1;
    eo.unclaimed_secondaries = true;
    const auto infos = pon_->add_epon_onu(emu::parse_mac(macs[i]), eo);
    ASSERT_EQ(infos.size(), static_cast<std::size_t>(eo.links));
    all.insert(all.end(), infos.begin(), infos.end());
    if (!eo.orvik) seed_donu(*pon_->dpoe_onu(emu::parse_mac(macs[i])), infos.size());
  }
  LogCapture cap("WURO");
  ASSERT_NE(adopt(true), nullptr) << lines(cap);

  ASSERT_EQ(onus_of<Onu>().size(), 3u) << lines(cap);
  const auto orviks = onus_of<OrvikOnu>();
  ASSERT_EQ(orviks.size(), 1u);
  EXPECT_EQ(orviks[0]->address, macs[1]);
  EXPECT_EQ(onus_of<DpoeOnu>().size() - orviks.size(), 2u) << "two DpoeOnu beside the maker's";
  EXPECT_EQ(olt_->getLinks().size(), 4u);
  auto two = std::dynamic_pointer_cast<DpoeOnu>(olt_->getOnuById(macs[2]));
  ASSERT_NE(two, nullptr);
  const auto dl = two->getDpoeLinks();
  ASSERT_EQ(dl.size(), 2u);
  EXPECT_EQ(dl[0]->linkType, link_type::Both);
  EXPECT_EQ(dl[1]->linkType, link_type::Data);
  EXPECT_EQ(dl[1]->linkId, all[3].link);
  EXPECT_TRUE(olt_->getUndiscoveredOnus().empty());
  EXPECT_EQ(api_->getOnuById("02:00:00:00:72:00"), orviks[0]) << "the API's look-up by MAC";
  EXPECT_EQ(api_->getOnuById("02:00:00:00:72:00"), olt_->getOnuById("02:00:00:00:72:00"));

  // Heartbeating on the three primary links, never on the secondary one.
  std::vector<std::uint32_t> primaries{all[0].link, all[1].link, all[2].link};
  for (auto [leaf, name] : {std::pair{kLfHbtxRemoteTlv, "HBTx Remote TLV"}, std::pair{kLfHbtxState, "HBTx State"},
                            std::pair{kLfStableHbrxDrop, "Stable HBRx Drop"}}) {
    std::vector<std::uint32_t> got;
    for (const auto& [link, value] : link_sets(kBrOam, leaf)) {
      got.push_back(link);
      if (leaf != kLfHbtxRemoteTlv) {
        EXPECT_EQ(value, ec::ui(1)) << name << " Enabled";
      }
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, primaries) << name;
  }
  for (std::uint32_t link : primaries) {
    EXPECT_EQ(pon_->link_uint(link, kBrOam, kLfHbtxState), 1u);
    const auto tlv = pon_->link_octets(link, kBrOam, kLfHbtxRemoteTlv);
    ASSERT_TRUE(tlv);
    EXPECT_EQ(tlv->size(), 16u) << "the Remote Information TLV the link answered";
  }

  const std::size_t oam_before = information_frames();
  ASSERT_GT(oam_before, 0u);
  const auto before = olt_->getOnus();
  cap.clear();
  const auto after = olt_->getRegisteredOnus();
  EXPECT_EQ(information_frames(), oam_before) << "no OAM discovery frame in the second pass";
  EXPECT_FALSE(cap.has(Level::Info, "Waiting for links to be discovered")) << lines(cap);
  EXPECT_EQ(after, before) << "the same ONU objects";
  EXPECT_EQ(olt_->getLinks().size(), 4u);

  // Without the library's objects (as after a restart) the heartbeated
  // links are rebuilt from the OLT's MAC, LLID and Remote Information TLV.
  olt_->removeAllOnus(false);
  ASSERT_TRUE(olt_->getOnus().empty());
  cap.clear();
  olt_->getRegisteredOnus();
  EXPECT_EQ(information_frames(), oam_before) << "no OAM discovery frame when rebuilding";
  EXPECT_EQ(onus_of<Onu>().size(), 3u) << lines(cap);
  EXPECT_EQ(onus_of<OrvikOnu>().size(), 1u);
  EXPECT_EQ(olt_->getLinks().size(), 4u);
  auto rebuilt = std::dynamic_pointer_cast<DpoeOnu>(olt_->getOnuById(macs[2]));
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->getDpoeLinks().size(), 2u) << "the secondary link from the base link's Granted Link Table";
}

}  // namespace onu_discovery_net_test
}  // namespace wuro

namespace wuro {
namespace onu_discovery_net_test {

class GponDiscoveryNet : public OnuDiscoveryNet {
 protected:
  // PON Links deleted since the requests were last cleared, in order.
  std::vector<std::uint32_t> deleted_links() const {
    std::vector<std::uint32_t> out;
    for (const auto& r : p_->requests())
      if (r.kind == emu::PaxuRequestKind::Set)
        for (const auto& v : r.values)
          if (v.key.object_type == emu::paxu::obj::kPonLink && v.key.branch == emu::paxu::kBranchGeneric &&
              v.key.leaf == emu::paxu::kLeafActionDelete)
            out.push_back(v.key.instance);
    return out;
  }
  // Each ONU with the id of its OMCC link.
  std::map<std::string, std::uint32_t> omcc_links() const {
    std::map<std::string, std::uint32_t> out;
    for (const auto& g : onus_of<GponOnu>()) {
      auto omcc = g->getOmccLink();
      out[g->getOsn().value_or("?")] = omcc ? omcc->linkId : 0;
    }
    return out;
  }
};

// Registered ONUs, two of them with the same pseudo MAC, and one whose
// serial's vendor bytes are no text: a GponOnu with its OMCC link for each
// serial number; the one without a text vendor id is dropped with its error.
// A link the OLT leaves unanswered for a pass keeps its ONU, while an ONU
// that deregistered is dropped in the same pass.
TEST_F(GponDiscoveryNet, XgsPonDiscoveryKeepsAnOnuWhoseLinkWasNotRead) {
  make_pon("R4.1.0", emu::PonMode::Gpon);
  const auto alph = pon_->add_gpon_onu("ALPH", 0x11);
  const auto beta = pon_->add_gpon_onu("BETA", 0x22);
  const auto bad = pon_->add_gpon_onu(std::string("\x01\x02\x03\x04", 4), 0x33);
  // Shares ALPH's pseudo MAC (two vendor characters and the serial).
  const auto twin = pon_->add_gpon_onu("ALQQ", 0x11);
  ASSERT_TRUE(alph && beta && bad && twin);
  LogCapture cap("WURO");
  ASSERT_NE(adopt(true, &clk), nullptr) << lines(cap);
  EXPECT_EQ(omcc_links(), (std::map<std::string, std::uint32_t>{
                              {"ALPH00000011", *alph}, {"ALQQ00000011", *twin}, {"BETA00000022", *beta}}))
      << lines(cap);
  EXPECT_TRUE(cap.has(Level::Error, fmt::format("Dropping OLT Link {} - Invalid ONU OSN (0102030400000033)", *bad)))
      << lines(cap);
  const auto a = olt_->getOnuById("ALPH-00000011");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<Onu>(a)->address, "41:4c:00:00:00:11") << "the pseudo MAC stays the address";

  p_->silence_gets(emu::paxu::obj::kPonLink, *alph, 3);
  ASSERT_TRUE(pon_->set_gpon_registered("BETA", 0x22, false));
  cap.clear();
  net_testing::pumped(clk, [&] { return olt_->getRegisteredOnus(); }, std::chrono::seconds(60), "the discovery");
  EXPECT_TRUE(cap.has(Level::Error, fmt::format("Link {}  Unable to retrieve PLOAM Link attributes", *alph)))
      << lines(cap);
  EXPECT_EQ(olt_->getOnuById("ALPH00000011"), a) << "the unread link's ONU is kept";
  EXPECT_EQ(olt_->getOnuById("BETA00000022"), nullptr) << "the deregistered ONU is dropped";

  // The next pass reads the link again and keeps the ONU for its own sake.
  cap.clear();
  net_testing::pumped(clk, [&] { return olt_->getRegisteredOnus(); }, std::chrono::seconds(60), "the discovery");
  EXPECT_FALSE(cap.has(Level::Error, "Unable to retrieve PLOAM Link attributes")) << lines(cap);
  EXPECT_EQ(olt_->getOnuById("ALPH00000011"), a);
}

// Removing an ONU deletes what depends on a link before the link: the Xgem
// link, the newer Data link, the older one, then the OMCC link.
TEST_F(GponDiscoveryNet, RemovingAnOnuDeletesItsLinksInASafeOrder) {
  make_pon("R4.1.0", emu::PonMode::Gpon);
  const auto id = pon_->add_gpon_onu("ALPH", 0x11);
  ASSERT_TRUE(id);
  ASSERT_NE(adopt(true, &clk), nullptr);
  auto onu = std::dynamic_pointer_cast<GponOnu>(olt_->getOnuById("ALPH00000011"));
  ASSERT_NE(onu, nullptr);
  ASSERT_TRUE(olt_->ponPort()->setAutoOnuIdAssignment(true));
  auto older = std::dynamic_pointer_cast<GponLink>(onu->addDataLink(std::nullopt));
  auto newer = std::dynamic_pointer_cast<GponLink>(onu->addDataLink(std::nullopt));
  ASSERT_TRUE(older && newer);
  auto xgem = older->addXgemLink();
  ASSERT_NE(xgem, nullptr);
  ASSERT_EQ(olt_->getLinks().size(), 4u);
  p_->clear_requests();
  olt_->removeOnu(onu, true);
  EXPECT_EQ(deleted_links(), (std::vector<std::uint32_t>{xgem->linkId, newer->linkId, older->linkId, *id}));
  EXPECT_TRUE(olt_->getOnus().empty());
  EXPECT_TRUE(olt_->getLinks().empty());
}

}  // namespace onu_discovery_net_test
}  // namespace wuro

namespace wuro {
namespace onu_discovery_net_test {

// New links that never answer OAM discovery: one pass waits for all of them
// at once, 60 s from 100 links on and 15 s below, on the OLT's clock; each
// one is then listed as undiscovered and no ONU is built.
class PendingWaitNet : public OnuDiscoveryNet {
 protected:
  // Moves the clock 10 ms per real millisecond while anything waits on it:
  // a minute of discovery in about six seconds, and a pass that lags under
  // a sanitizer overshoots the wait by little.
  template <class F>
  auto fast_pumped(F fn) {
    std::atomic<bool> done{false};
    std::thread pump([&] {
      while (!done) {
        if (clk.waiters() > 0) clk.advance(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    auto r = fn();
    done = true;
    pump.join();
    return r;
  }
  // The OLT's clock when a line with this text was first logged.
  class ClockAtLine final : public common::logging::RecordSink {
   public:
    ClockAtLine(common::Clock& c, std::string text) : c_(c), text_(std::move(text)) {
      common::logging::get_logger("WURO").attach_sink(this);
    }
    ~ClockAtLine() { common::logging::get_logger("WURO").detach_sink(this); }
    std::optional<common::Clock::time_point> at() const {
      std::lock_guard g(m_);
      return at_;
    }

   private:
    void add(int, std::string, std::string message) override {
      std::lock_guard g(m_);
      if (!at_ && message.find(text_) != std::string::npos) at_ = c_.now();
    }
    common::Clock& c_;
    std::string text_;
    mutable std::mutex m_;
    std::optional<common::Clock::time_point> at_;
  };
  void check(int links, std::chrono::seconds wait) {
    make_pon("R4.1.0", emu::PonMode::Epon);
    std::vector<std::string> macs;
    for (int i = 0; i < links; ++i) {
      const auto mac = emu::parse_mac(fmt::format("02:00:00:01:{:02x}:00", i));
      ASSERT_EQ(pon_->add_epon_onu(mac).size(), 1u);
      pon_->set_fault(mac, emu::LinkOamFault::Silent);
      macs.push_back(emu::mac_text(mac));
    }
    ASSERT_NE(adopt(false, &clk), nullptr);
    LogCapture cap("WURO");
    ClockAtLine start(clk, "Waiting for links to be discovered"), end(clk, "did not complete discovery");
    EXPECT_TRUE(fast_pumped([&] { return olt_->getRegisteredOnus(); }).empty());
    ASSERT_TRUE(start.at() && end.at()) << lines(cap);
    const auto waited = *end.at() - *start.at();
    EXPECT_GE(waited, wait) << links << " pending links";
    // Beyond the wait: the last pass and what the pump moves while a slow
    // pass runs; still far from the other wait.
    EXPECT_LT(waited, wait + wait / 3) << links << " pending links";
    EXPECT_TRUE(cap.has(Level::Error, fmt::format("Link {} did not complete discovery", macs.back())));
    auto undiscovered = olt_->getUndiscoveredOnus();
    std::sort(undiscovered.begin(), undiscovered.end());
    EXPECT_EQ(undiscovered, macs);
  }
};

TEST_F(PendingWaitNet, HundredPendingLinksWaitSixtySeconds) { check(100, std::chrono::seconds(60)); }
TEST_F(PendingWaitNet, NinetyNinePendingLinksWaitFifteenSeconds) { check(99, std::chrono::seconds(15)); }

}  // namespace onu_discovery_net_test
}  // namespace wuro

namespace wuro {
namespace onu_discovery_net_test {

// An ONU the library holds no object for is found by its serial number on
// the OLT (a dash allowed); its data links come from its base link's Granted
// Link Table. Deleting it reports what the OLT did: a refused data link
// fails the deletion and leaves the base link in place.
TEST_F(GponDiscoveryNet, OnusWithoutObjectsAreFoundAndDeletedOnTheOlt) {
  make_pon("R4.1.0", emu::PonMode::Gpon);
  const auto base = pon_->add_gpon_onu("ALPH", 0x11);
  ASSERT_TRUE(base);
  ASSERT_NE(adopt(false, &clk), nullptr);
  ASSERT_TRUE(olt_->getOnus().empty());
  const std::uint32_t d1 = 50, d2 = 51;
  for (auto [id, alloc] : {std::pair{d1, 0x500}, std::pair{d2, 0x501}}) {
    p_->add_object(emu::paxu::obj::kPonLink, id);
    p_->set({emu::paxu::obj::kPonLink, id, 0x10, 0x0008}, ec::ui(alloc));
  }
  p_->set({emu::paxu::obj::kPonLink, *base, 0x01, 0x0001},
          ec::record({ec::oc(emu::paxu::obj::kPonLink, d1), ec::oc(emu::paxu::obj::kPonLink, d2)}));
  p_->set({emu::paxu::obj::kPonLink, *base, 0x01, 0x000D}, ec::ui(2));

  const auto pumped_call = [&](auto fn) { return net_testing::pumped(clk, fn, std::chrono::seconds(60), "the call"); };
  EXPECT_EQ(pumped_call([&] { return olt_->findBaseLinkId("alph-00000011"); }), base);
  EXPECT_EQ(pumped_call([&] { return olt_->findBaseLinkId("ALPH00000012"); }), std::nullopt);
  EXPECT_EQ(pumped_call([&] { return olt_->getAllocIdsByOsn("ALPH00000011"); }),
            (std::vector<std::uint32_t>{0x500, 0x501}));
  EXPECT_EQ(pumped_call([&] { return olt_->getLastDeregReasonById("ALPH-00000011"); }),
            std::optional<std::string>("Host Triggered"));

  LogCapture cap("WURO");
  EXPECT_FALSE(pumped_call([&] { return olt_->deleteOnuById("BETA00000022"); }));
  EXPECT_TRUE(cap.has(Level::Error, "Unable to find ONU BETA00000022"));

  p_->set_attr_fault({emu::paxu::obj::kPonLink, d2, emu::paxu::kBranchGeneric, emu::paxu::kLeafActionDelete},
                     {emu::paxu::rc::kInvalidState, false, true, -1});
  p_->clear_requests();
  EXPECT_FALSE(pumped_call([&] { return olt_->deleteOnuById("ALPH00000011"); })) << "a refused removal is no success";
  EXPECT_FALSE(p_->has_object(emu::paxu::obj::kPonLink, d1));
  EXPECT_TRUE(p_->has_object(emu::paxu::obj::kPonLink, d2));
  EXPECT_TRUE(p_->has_object(emu::paxu::obj::kPonLink, *base)) << "the base link outlives its data links";
  EXPECT_TRUE(cap.has(Level::Error, fmt::format("Failed to cleanup Data Link {} - Invalid State", d2))) << lines(cap);

  p_->clear_attr_faults();
  p_->set({emu::paxu::obj::kPonLink, *base, 0x01, 0x0001}, ec::record({ec::oc(emu::paxu::obj::kPonLink, d2)}));
  p_->clear_requests();
  EXPECT_TRUE(pumped_call([&] { return olt_->deleteOnuById("ALPH00000011"); }));
  EXPECT_EQ(deleted_links(), (std::vector<std::uint32_t>{d2, *base}));
  EXPECT_FALSE(p_->has_object(emu::paxu::obj::kPonLink, *base));
}

}  // namespace onu_discovery_net_test
}  // namespace wuro

namespace wuro {
namespace onu_discovery_net_test {

// Through a known ONU object the data links are removed by the ONU; one the
// OLT refuses to delete makes the whole clearing fail.
TEST_F(GponDiscoveryNet, ClearingAKnownOnusDataLinksReportsARefusal) {
  make_pon("R4.1.0", emu::PonMode::Gpon);
  ASSERT_TRUE(pon_->add_gpon_onu("ALPH", 0x11));
  ASSERT_NE(adopt(true, &clk), nullptr);
  auto onu = std::dynamic_pointer_cast<GponOnu>(olt_->getOnuById("ALPH00000011"));
  ASSERT_NE(onu, nullptr);
  ASSERT_TRUE(olt_->ponPort()->setAutoOnuIdAssignment(true));
  auto kept = onu->addDataLink(std::nullopt);
  auto other = onu->addDataLink(std::nullopt);
  ASSERT_TRUE(kept && other);
  p_->set_attr_fault({emu::paxu::obj::kPonLink, kept->linkId, emu::paxu::kBranchGeneric, emu::paxu::kLeafActionDelete},
                     {emu::paxu::rc::kInvalidState, false, true, -1});
  EXPECT_FALSE(olt_->clearDataLinksByOsn("ALPH00000011"));
  EXPECT_TRUE(p_->has_object(emu::paxu::obj::kPonLink, kept->linkId));
  EXPECT_FALSE(p_->has_object(emu::paxu::obj::kPonLink, other->linkId)) << "the other link is still removed";
  p_->clear_attr_faults();
  ASSERT_NE(onu->addDataLink(std::nullopt), nullptr);
  EXPECT_TRUE(olt_->clearDataLinksByOsn("ALPH00000011"));
  EXPECT_TRUE(onu->getDataLinks().empty());
  // Deleting the ONU reports a link the OLT kept as well.
  auto last = onu->addDataLink(std::nullopt);
  ASSERT_NE(last, nullptr);
  p_->set_attr_fault({emu::paxu::obj::kPonLink, last->linkId, emu::paxu::kBranchGeneric, emu::paxu::kLeafActionDelete},
                     {emu::paxu::rc::kInvalidState, false, true, -1});
  EXPECT_FALSE(olt_->deleteOnuById("alph-00000011"));
  EXPECT_TRUE(olt_->getOnus().empty()) << "the library forgets it all the same";
  EXPECT_TRUE(p_->has_object(emu::paxu::obj::kPonLink, last->linkId));
}

}  // namespace onu_discovery_net_test
}  // namespace wuro

namespace wuro {
namespace onu_discovery_net_test {

// A secondary link names its ONU by the device id it reports: a claim for an
// ONU that is neither pending nor known is refused and logged, and the ONU
// that owns the link on the PON gets only its own link.
TEST_F(OnuDiscoveryNet, ASecondaryLinkClaimingAnUnknownOnuIsNotTaken) {
  make_pon("R4.1.0", emu::PonMode::Epon);
  const std::string mac = "02:00:00:00:74:00";
  emu::EponOnuOptions eo;
  eo.links = 2;
  eo.unclaimed_secondaries = true;
  const auto infos = pon_->add_epon_onu(emu::parse_mac(mac), eo);
  ASSERT_EQ(infos.size(), 2u);
  seed_donu(*pon_->dpoe_onu(emu::parse_mac(mac)), 1);
  pon_->set_fault(infos[1].mac, emu::LinkOamFault::ForeignDeviceId);
  LogCapture cap("WURO");
  ASSERT_NE(adopt(true), nullptr);
  EXPECT_TRUE(cap.has(Level::Error, fmt::format("Link ID: {} Address: {} was found for an unknown ONU: "
                                                "02:00:00:00:74:80",
                                                infos[1].link, emu::mac_text(infos[1].mac))))
      << lines(cap);
  auto onu = std::dynamic_pointer_cast<DpoeOnu>(olt_->getOnuById(mac));
  ASSERT_NE(onu, nullptr);
  EXPECT_EQ(onu->getDpoeLinks().size(), 1u);
  EXPECT_EQ(olt_->getLinkByLinkId(infos[1].link), nullptr);
  EXPECT_EQ(olt_->getOnuById("02:00:00:00:74:80"), nullptr);
}

// An EPON link whose values the OLT leaves unanswered for one pass keeps
// its ONU; a pass that reads it again finds it registered still.
TEST_F(OnuDiscoveryNet, AnUnreadEponLinkKeepsItsOnu) {
  make_pon("R4.1.0", emu::PonMode::Epon);
  const std::string mac = "02:00:00:00:75:00";
  emu::EponOnuOptions eo;
  eo.heartbeated = true;
  const auto infos = pon_->add_epon_onu(emu::parse_mac(mac), eo);
  ASSERT_EQ(infos.size(), 1u);
  seed_donu(*pon_->dpoe_onu(emu::parse_mac(mac)), 1);
  ASSERT_NE(adopt(true, &clk), nullptr);
  const auto onu = olt_->getOnuById(mac);
  ASSERT_NE(onu, nullptr) << "rebuilt from the heartbeated link's values";
  p_->silence_gets(emu::paxu::obj::kPonLink, infos[0].link, 1);
  LogCapture cap("WURO");
  net_testing::pumped(clk, [&] { return olt_->getRegisteredOnus(); }, std::chrono::seconds(60), "the discovery");
  EXPECT_TRUE(cap.has(Level::Error, fmt::format("Link {}  Unable to retrieve MPCP Link attributes", infos[0].link)))
      << lines(cap);
  EXPECT_EQ(olt_->getOnuById(mac), onu);
  EXPECT_EQ(olt_->getLinks().size(), 1u);
  EXPECT_TRUE(p_->has_object(emu::paxu::obj::kPonLink, infos[0].link)) << "nothing deleted on the OLT";
  // Deregistered, the ONU is dropped: the pass does remove what is gone.
  ASSERT_TRUE(pon_->set_registered(emu::parse_mac(mac), false));
  net_testing::pumped(clk, [&] { return olt_->getRegisteredOnus(); }, std::chrono::seconds(60), "the discovery");
  EXPECT_EQ(olt_->getOnuById(mac), nullptr);
}

}  // namespace onu_discovery_net_test
}  // namespace wuro

namespace wuro {
namespace onu_discovery_net_test {

// An ONU whose base link is there but not registered: kept out with
// remove_unreg_onus, pre-provisioned (from R2.2.0) without it.
TEST_F(GponDiscoveryNet, AnUnregisteredOnuIsPreProvisionedWhenAsked) {
  make_pon("R4.1.0", emu::PonMode::Gpon);
  emu::GponOnuOptions go;
  go.registered = false;
  const auto link = pon_->add_gpon_onu("GAMA", 0x44, go);
  ASSERT_TRUE(link);
  ASSERT_NE(adopt(true, &clk), nullptr);
  EXPECT_TRUE(olt_->getOnus().empty());
  LogCapture cap("WURO");
  net_testing::pumped(clk, [&] { return olt_->getRegisteredOnus(false); }, std::chrono::seconds(60), "the discovery");
  auto onu = std::dynamic_pointer_cast<GponOnu>(olt_->getOnuById("GAMA00000044"));
  ASSERT_NE(onu, nullptr) << lines(cap);
  EXPECT_TRUE(cap.has(Level::Info, "Added Pre-Provisioned ONU GAMA00000044"));
  EXPECT_EQ(onu->address, "47:41:00:00:00:44");
  ASSERT_NE(onu->getOmccLink(), nullptr);
  EXPECT_EQ(onu->getOmccLink()->linkId, *link);
  // A pass that drops unregistered ONUs drops it again, link and all.
  net_testing::pumped(clk, [&] { return olt_->getRegisteredOnus(); }, std::chrono::seconds(60), "the discovery");
  EXPECT_TRUE(olt_->getOnus().empty());
}

}  // namespace onu_discovery_net_test
}  // namespace wuro

namespace wuro {
namespace onu_discovery_net_test {

// A PLOAM answer that lacks the registration status counts as not
// registered: the known ONU is not adopted again and, when unregistered
// ONUs are dropped, it is dropped.
TEST_F(GponDiscoveryNet, AnAnswerWithoutRegistrationStatusIsNotRegistered) {
  make_pon("R4.1.0", emu::PonMode::Gpon);
  const auto link = pon_->add_gpon_onu("DELT", 0x55);
  ASSERT_TRUE(link);
  ASSERT_NE(adopt(true, &clk), nullptr);
  const auto onu = olt_->getOnuById("DELT00000055");
  ASSERT_NE(onu, nullptr);
  p_->erase(emu::PaxuStore::Ram, {emu::paxu::obj::kPonLink, *link, 0x01, 0x0009});
  LogCapture cap("WURO");
  net_testing::pumped(clk, [&] { return olt_->getRegisteredOnus(false); }, std::chrono::seconds(60), "the discovery");
  EXPECT_EQ(olt_->getOnuById("DELT00000055"), onu) << "kept when unregistered ONUs stay";
  EXPECT_FALSE(cap.has(Level::Error, "Unable to retrieve PLOAM Link attributes")) << "the link was read";
  net_testing::pumped(clk, [&] { return olt_->getRegisteredOnus(); }, std::chrono::seconds(60), "the discovery");
  EXPECT_EQ(olt_->getOnuById("DELT00000055"), nullptr) << lines(cap);
}

}  // namespace onu_discovery_net_test
}  // namespace wuro

namespace wuro {
namespace onu_discovery_net_test {

// A provisioned XGS-PON ONU: once it registers on the base link made for
// it, the next discovery pass builds its GponOnu over that OMCC link.
TEST_F(GponDiscoveryNet, AProvisionedOnuIsBuiltByTheNextDiscovery) {
  make_pon("R2.2.0", emu::PonMode::Gpon);
  ASSERT_NE(adopt(true, &clk), nullptr);
  ASSERT_TRUE(olt_->ponPort()->setAutoOnuIdAssignment(false));
  emu::GponOnuOptions unprov;
  unprov.provisioned = false;
  pon_->add_gpon_onu("ABCD", 0x42, unprov);
  LogCapture cap("WURO");
  ASSERT_TRUE(olt_->provisionXgsPonOnt("ABCD-00000042", 5, "ANY")) << lines(cap);
  // The OLT's ONU states, keyed by serial number: 1 is registered.
  const auto registered = [&] {
    const auto states = olt_->getOnuStates();
    return states && states->contains("ABCD00000042") && states->at("ABCD00000042").value("state", 0) == 1;
  };
  ASSERT_TRUE(common::eventually(registered)) << "the ONU did not register on its base link";
  net_testing::pumped(clk, [&] { return olt_->getRegisteredOnus(); }, std::chrono::seconds(60), "the discovery");
  const auto onu = std::dynamic_pointer_cast<GponOnu>(olt_->getOnuById("ABCD00000042"));
  ASSERT_NE(onu, nullptr) << lines(cap);
  ASSERT_NE(onu->getOmccLink(), nullptr);
  EXPECT_EQ(onu->getOnuId(), std::optional<int>(5));
}

// Pre-provisioning builds a GponOnu on the base link made for it; a serial
// number already known and a base link that could not be made give none.
TEST_F(GponDiscoveryNet, PreProvisioningBuildsTheOnuOnItsNewBaseLink) {
  make_pon("R4.1.0", emu::PonMode::Gpon);
  ASSERT_TRUE(pon_->add_gpon_onu("ALPH", 0x11));
  ASSERT_NE(adopt(true, &clk), nullptr);
  ASSERT_TRUE(olt_->ponPort()->setAutoOnuIdAssignment(false));
  const auto pon_links = [&] {
    std::size_t n = 0;
    p_->with_stores([&](emu::PaxuHookStores& st) { n = st.instances(emu::paxu::obj::kPonLink).size(); });
    return n;
  };
  const auto links_before = pon_links();
  LogCapture cap("WURO");
  EXPECT_EQ(olt_->preProvisionXgsPonOnt("ALPH-00000011", 5), nullptr);
  EXPECT_TRUE(cap.has(Level::Error, "ONU with ONU-ID 5 already exists on OLT"));
  EXPECT_EQ(olt_->preProvisionXgsPonOnt("ZETA00000001", 6, std::string(37, 'x')), nullptr);
  EXPECT_TRUE(cap.has(Level::Error, "Failed to create Link for Pre-Provisioned ONU ZETA00000001"));
  EXPECT_EQ(pon_links(), links_before) << "a link was made for a refused ONU";

  auto onu = std::dynamic_pointer_cast<GponOnu>(olt_->preProvisionXgsPonOnt("zeta-0000000a", 7));
  ASSERT_NE(onu, nullptr) << lines(cap);
  EXPECT_EQ(pon_links(), links_before + 1);
  EXPECT_EQ(onu->getOsn(), std::optional<std::string>("ZETA0000000a"));
  ASSERT_NE(onu->getOmccLink(), nullptr);
  EXPECT_TRUE(p_->has_object(emu::paxu::obj::kPonLink, onu->getOmccLink()->linkId));
  EXPECT_EQ(olt_->getOnuById("ZETA0000000a"), onu);
  EXPECT_EQ(olt_->getOnus().size(), 2u);
}

}  // namespace onu_discovery_net_test
}  // namespace wuro
