// The maker's own ONU over the wire: an emulated EPON OLT carries an
// emulated maker D-ONU; the library's OrvikOnu adopts it through the OLT's
// shared DPoE listener and socket and reads its ports' counters.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/wuro/wuro3/dpoe_onu_net.h"
#include "wuro/lib/dpoe/dpoe_messages.h"
#include "wuro/lib/sniffers.h"
#include "wuro/wuro3/dpoe/dpoe_link.h"
#include "wuro/wuro3/dpoe/orvik_onu.h"
#include "wuro/wuro3/dpoe/orvik_ports.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"

namespace wuro {
namespace orvik_onu_net_test {

using namespace olt_testing;
using namespace dpoe_leaf;
using namespace std::string_literals;
using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;
namespace edp = emu::dpoe;

constexpr const char* kOrvikOlt = "02:00:00:00:0e:7a";
constexpr const char* kOrvikOnuMac = "02:00:00:00:5c:00";
constexpr std::uint16_t kLfChipset = 0x0004, kLfHwVersion = 0x0013, kLfOrgName = 0x000E;
// The maker's counter branch.
constexpr std::uint16_t kB7TxUnicastOctets = 0x021D, kB7RxUnicastOctets = 0x021E, kB7RxMcastBcastOctets = 0x0224;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Waits in short real slices and gives up once the test clock passes the
// deadline, so a silent ONU costs an advance of the clock, not 10 s.
class SlicedSource final : public dpoe::DpoeFrameSource {
 public:
  SlicedSource(std::shared_ptr<Global_Dpoe_Sniffer_Thread> g, std::uint64_t mac, common::ManualClock& clk)
      : g_(std::move(g)), mac_(mac), clk_(clk) {
    g_->clear_frames(mac_);
  }
  std::optional<Bytes> next_frame(common::Clock::duration timeout) override {
    const auto until = clk_.now() + timeout;
    waiting = true;
    std::optional<Bytes> f;
    while (!(f = g_->next_frame(mac_, std::chrono::milliseconds(5))) && clk_.now() < until) {
    }
    waiting = false;
    return f;
  }
  void clear() override { g_->clear_frames(mac_); }
  std::atomic<bool> waiting{false};

 private:
  std::shared_ptr<Global_Dpoe_Sniffer_Thread> g_;
  std::uint64_t mac_;
  common::ManualClock& clk_;
};

class OrvikOnuNet : public DpoeOnuNetTest {
 protected:
  OrvikOnuNet() : DpoeOnuNetTest(kOrvikOlt, kOrvikOnuMac) {}

  // An adopted EPON OLT with one registered maker D-ONU, as the emulator
  // preloads it.
  void bring_up_maker() {
    ASSERT_NE(adopt_with({"R4.1.0", emu::PonMode::Epon, true, std::nullopt}), nullptr);
    links_ = std::make_unique<emu::OltLinkModel>(*p_, *objects_);
    pon_ = std::make_unique<emu::EmulatedPon>(*p_->device(), *p_, *objects_, *model_, *links_);
    emu::EponOnuOptions eo;
    eo.heartbeated = true;
    eo.orvik = true;
    const auto infos = pon_->add_epon_onu(emu::parse_mac(onu_mac_), eo);
    ASSERT_EQ(infos.size(), 1u);
    base_ = infos[0];
    d_ = pon_->dpoe_onu(emu::parse_mac(onu_mac_));
    ASSERT_NE(d_, nullptr);
  }
  // The library's OrvikOnu with its base link; `on_test_clock`: its
  // transport waits on the fixture's clock.
  void make_orvik(bool on_test_clock = false, common::Clock* onu_clock = nullptr) {
    DpoeOnu::TransportFactory factory;
    if (on_test_clock)
      factory = [this](dpoe::DPoE_Messages::Options mo) {
        mo.clock = &clk;
        source_ = std::make_shared<SlicedSource>(mo.global_sniffer, *mac_key(onu_mac_), clk);
        mo.source = source_;
        return std::make_shared<dpoe::Wuro_Dpoe_Messages>(std::move(mo));
      };
    orvik_ = OrvikOnu::create(onu_mac_, olt_->getOptions(), olt_, 0x22, factory, onu_clock);
    onu_ = orvik_;
    link_ = std::make_shared<DpoeLink>(base_.link, olt_, onu_, nullptr, onu_mac_, base_.llid, link_type::Both);
    ASSERT_TRUE(onu_->addLink(link_));
    ASSERT_TRUE(olt_->addLink(link_));
  }
  void TearDown() override {
    orvik_.reset();
    DpoeOnuNetTest::TearDown();
  }
  // Runs fn while moving the test clock past each request the ONU leaves
  // unanswered.
  template <class F>
  auto advancing(F fn) {
    std::atomic<bool> done{false};
    decltype(fn()) result{};
    std::thread t([&] {
      result = fn();
      done = true;
    });
    const bool finished = common::eventually([&] {
      const auto rs = d_->requests();
      if (!done && source_ && source_->waiting && !rs.empty() && !rs.back().answered)
        clk.advance(std::chrono::seconds(11));
      return done.load();
    });
    t.join();
    EXPECT_TRUE(finished);
    return result;
  }
  // Runs f while the ONU's sleeps are stepped 100 ms at a time, leaving
  // real time between steps for the emulator's registration events.
  template <typename F>
  auto pumped(F&& f) {
    std::jthread pump([&](std::stop_token st) {
      while (!st.stop_requested()) {
        if (clk.waiters() > 0) clk.advance(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    return f();
  }
  // Gets of D-ONU leaves since the requests were last cleared.
  bool onu_leaf_asked(std::uint16_t leaf) const {
    for (const auto& r : d_->requests())
      if (r.kind == emu::DpoeRequestKind::Get)
        for (const auto& it : r.items)
          if (it.obj == emu::DpoeObject{edp::obj::kOnu, 0} && it.branch == edp::branch::kAttributes &&
              it.leaf == leaf)
            return true;
    return false;
  }

  std::shared_ptr<OrvikOnu> orvik_;
  std::shared_ptr<SlicedSource> source_;
};

// The emulated maker ONU's own texts: serial number and release from the
// firmware text, "FA" and the NUL gone from the hardware version; one UNI
// port, the maker's port objects, no chipset read.
TEST_F(OrvikOnuNet, AdoptionReadsTheMakersInventory) {
  ASSERT_NO_FATAL_FAILURE(bring_up_maker());
  ASSERT_NO_FATAL_FAILURE(make_orvik());
  d_->clear_requests();
  LogCapture cap("WURO");
  ASSERT_TRUE(orvik_->adopt_device());
  EXPECT_EQ(orvik_->serial_number, "EMU005C00");
  EXPECT_EQ(orvik_->firmware_version, "R2.1.0");
  EXPECT_EQ(orvik_->hw_version, "1.0");
  EXPECT_TRUE(orvik_->supportsPortIngressRules());
  const json info = orvik_->getInfo();
  EXPECT_EQ(info["Serial Num"], "EMU005C00");
  EXPECT_EQ(info["SW Version"], "R2.1.0");
  EXPECT_EQ(info["Manufacturer"], "OrViK");
  EXPECT_EQ(info["Model"], "EMU-DONU");
  EXPECT_EQ(info["Max Bidir Links"], 8);
  EXPECT_FALSE(onu_leaf_asked(kLfChipset));
  EXPECT_FALSE(cap.has(Level::Error, "Critical OAM Failed"));
  EXPECT_EQ(orvik_->getRoundTripTime(), 100 + static_cast<long long>(base_.link));

  ASSERT_NE(std::dynamic_pointer_cast<OrvikOnuPonPort>(orvik_->getPonPort()), nullptr);
  EXPECT_EQ(orvik_->getPonPort()->getPortNumber(), 0);
  for (bool force : {false, true}) {
    const auto ports = orvik_->getUniPorts(force);
    ASSERT_EQ(ports.size(), 1u);
    auto u = std::dynamic_pointer_cast<OrvikUniPort>(ports[0]);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->number, 0);
    EXPECT_EQ(u->index, 0);
  }
  EXPECT_EQ(cap.count(Level::Info, "Instantiated UNI Port 0"), 1);
}

// The texts as the ONU sends them: the firmware text decides serial
// number, release and port rule support; the hardware version loses its
// "FA"s and one trailing NUL.
TEST_F(OrvikOnuNet, InventoryTextsDecideReleaseAndRuleSupport) {
  ASSERT_NO_FATAL_FAILURE(bring_up_maker());
  ASSERT_NO_FATAL_FAILURE(make_orvik());
  struct Case {
    std::string text;
    const char* serial;
    const char* version;
    bool rules;
    std::string hw_sent;
    std::string hw;
  };
  const Case cases[] = {
      {"SER1\0R2.1.0,xyz"s, "SER1", "R2.1.0", true, "FA1.0\0"s, "1.0"},
      {"SER2\0R2.0.9,xyz"s, "SER2", "R2.0.9", false, "2.FA0FA\0\0"s, "2.0\0"s},
      {"SER3\0R1.99,xyz\0"s, "SER3", "R1.99", true, "FFAA"s, "FA"},
      {"SER4\0R3.0.0,xyz"s, "SER4", "R3.0.0", true, "1.0"s, "1.0"},
      {"SER5\0R1.2.0,xyz"s, "SER5", "R1.2.0", false, "1.0"s, "1.0"},
      {"Serial #: SER6 Firmware: R1.99.2 rest"s, "SER6", "R1.99.2", true, "1.0"s, "1.0"},
      {"no release here"s, "", "", false, "1.0"s, "1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    d_->set(dpoe_onu_key(kLfMfgInfo), bytes_of(c.text));
    d_->set(dpoe_onu_key(kLfHwVersion), bytes_of(c.hw_sent));
    ASSERT_TRUE(orvik_->adopt_device());
    EXPECT_EQ(orvik_->serial_number, c.serial);
    EXPECT_EQ(orvik_->firmware_version, c.version);
    EXPECT_EQ(orvik_->supportsPortIngressRules(), c.rules);
    EXPECT_EQ(orvik_->hw_version, c.hw);
  }
}

// Re-adoption rebuilds the ports and the queue configuration, but keeps
// what the maker's ONU does not lose with it (the multicast LLIDs set).
TEST_F(OrvikOnuNet, ReadoptionResetsOnlyThePortsAndQueues) {
  ASSERT_NO_FATAL_FAILURE(bring_up_maker());
  ASSERT_NO_FATAL_FAILURE(make_orvik());
  ASSERT_TRUE(orvik_->adopt_device());
  const auto pon_before = orvik_->getPonPort();
  const auto uni_before = orvik_->getUniPorts();
  orvik_->cfg_mllid_list = std::vector<int>{0x1234};
  d_->clear_requests();
  ASSERT_TRUE(orvik_->adopt_device());
  EXPECT_NE(orvik_->getPonPort(), pon_before);
  EXPECT_NE(orvik_->getUniPorts(), uni_before);
  ASSERT_TRUE(orvik_->cfg_mllid_list.has_value());
  EXPECT_EQ(*orvik_->cfg_mllid_list, std::vector<int>{0x1234});
  // The queue configuration was forgotten and read again.
  EXPECT_TRUE(onu_leaf_asked(kLfLlidQueueConfig));
}

// An ONU that never answers the inventory is not adopted; one that answers
// part of it is.
TEST_F(OrvikOnuNet, SilentInventoryFailsAdoptionPartialOneDoesNot) {
  ASSERT_NO_FATAL_FAILURE(bring_up_maker());
  ASSERT_NO_FATAL_FAILURE(make_orvik(true));
  emu::DpoeReplyPlan silent;
  silent.silent = true;
  d_->plan_next(silent, 3);
  LogCapture cap("WURO");
  EXPECT_FALSE(advancing([&] { return orvik_->adopt_device(); }));
  EXPECT_TRUE(cap.has(Level::Error, "Unable to add ONU to WURO"));
  EXPECT_EQ(orvik_->getPonPort(), nullptr);

  for (std::uint16_t leaf : {kLfModel, kLfVendor, kLfHwVersion, kLfOrgName})
    d_->set_attr_fault(dpoe_onu_key(leaf), emu::DpoeAttrFault{edp::rc::kUnsupported, true, false, -1});
  cap.clear();
  EXPECT_TRUE(advancing([&] { return orvik_->adopt_device(); }));
  EXPECT_EQ(orvik_->firmware_version, "R2.1.0");
  EXPECT_EQ(orvik_->model, "10G-EPON ONU");
  EXPECT_EQ(orvik_->vendor, "");
  EXPECT_EQ(orvik_->manufacturer, "");
  EXPECT_NE(orvik_->getPonPort(), nullptr);
}

// The PON port's totals over the maker's counter branch: unicast plus
// multi/broadcast, a missing part counting 0, a zero total left out only
// with suppress_zeroes.
TEST_F(OrvikOnuNet, PonPortTotalsTheOctets) {
  ASSERT_NO_FATAL_FAILURE(bring_up_maker());
  ASSERT_NO_FATAL_FAILURE(make_orvik());
  ASSERT_TRUE(orvik_->adopt_device());
  auto pon = std::dynamic_pointer_cast<OrvikOnuPonPort>(orvik_->getPonPort());
  ASSERT_NE(pon, nullptr);
  const emu::DpoeObject pon_obj{edp::obj::kPonPort, 0};
  d_->set_counter({pon_obj, edp::branch::kOrvik, kB7RxUnicastOctets}, 1000);
  d_->set_counter({pon_obj, edp::branch::kOrvik, kB7RxMcastBcastOctets}, 24);
  json c = pon->getAllCounters();
  EXPECT_EQ(c["RX Total Octets"], 1024);
  EXPECT_EQ(c["RX Unicast Octets"], 1000);
  EXPECT_FALSE(c.contains("TX Total Octets")) << c.dump();
  EXPECT_FALSE(c.contains("TX Unicast Octets"));
  EXPECT_NE(pon->getLastReturnCode(), dpoe::RC_TIMED_OUT);

  c = pon->getAllCounters(false);
  EXPECT_EQ(c["TX Total Octets"], 0);
  EXPECT_EQ(c["TX Unicast Octets"], 0);

  d_->set_counter({pon_obj, edp::branch::kOrvik, kB7TxUnicastOctets}, 7);
  c = pon->getAllCounters();
  EXPECT_EQ(c["TX Total Octets"], 7);
}

// The UNI port reads its Ethernet counters on its own User Port and
// writes its queues through the ONU, whose write puts each default rule
// back once.
TEST_F(OrvikOnuNet, UniPortCountersAndQueues) {
  ASSERT_NO_FATAL_FAILURE(bring_up_maker());
  ASSERT_NO_FATAL_FAILURE(make_orvik());
  ASSERT_TRUE(orvik_->adopt_device());
  auto uni = std::dynamic_pointer_cast<OrvikUniPort>(orvik_->getUniPorts().at(0));
  ASSERT_NE(uni, nullptr);
  const emu::DpoeObject uni0_obj{edp::obj::kUserPort, 0};
  d_->set_counter({uni0_obj, edp::branch::kOrvik, kB7RxUnicastOctets}, 5);
  json c = uni->getAllCounters();
  EXPECT_EQ(c["RX Unicast Octets"], 5);
  EXPECT_FALSE(c.contains("TX Unicast Octets"));
  EXPECT_TRUE(uni->getAllCounters(false).contains("TX Unicast Octets"));

  ASSERT_TRUE(link_->addDefaultDataPassingRules());
  const emu::DpoeObject pon_obj{edp::obj::kPonPort, 0};
  ASSERT_EQ(d_->rules(pon_obj).size(), 1u);
  ASSERT_EQ(d_->rules(uni0_obj).size(), 1u);
  d_->clear_requests();
  ASSERT_TRUE(uni->setQueues({30, 20}));
  const auto cfg = onu_sets(dpoe_onu_key(kLfLlidQueueConfig));
  ASSERT_EQ(cfg.size(), 1u);
  // One LLID of 80 unchanged, one port of two queues.
  EXPECT_EQ(cfg[0].value, (Bytes{0x01, 0x01, 80, 0x01, 0x02, 30, 20}));
  EXPECT_EQ(d_->rules(pon_obj).size(), 1u);
  EXPECT_EQ(d_->rules(uni0_obj).size(), 1u);
  EXPECT_EQ(onu_sets({pon_obj, edp::branch::kActions, edp::action::kAddPortIngressRule}).size(), 1u);
  EXPECT_EQ(onu_sets({uni0_obj, edp::branch::kActions, edp::action::kAddPortIngressRule}).size(), 1u);

  // A refused write: false with the maker's message, the rules still back.
  d_->set_attr_fault(dpoe_onu_key(kLfLlidQueueConfig), emu::DpoeAttrFault{edp::rc::kBadParameters, false, true, -1});
  LogCapture cap("WURO");
  EXPECT_FALSE(uni->setQueues({40}));
  EXPECT_TRUE(cap.has(Level::Error, "Unable to modify Port Queue configuration - Unable to change queues"));
  EXPECT_EQ(d_->rules(pon_obj).size(), 1u);
  EXPECT_EQ(d_->rules(uni0_obj).size(), 1u);
}

// Adding data links: a failure before the new links' discovery gives an
// empty list, one from the discovery on (links that never register) null;
// a link that registers is taken into use.
TEST_F(OrvikOnuNet, AddDataLinksEmptyBeforeDiscoveryNullAfter) {
  ASSERT_NO_FATAL_FAILURE(bring_up_maker());
  ASSERT_NO_FATAL_FAILURE(make_orvik(false, &clk));
  ASSERT_TRUE(olt_->addOnu(onu_));
  ASSERT_TRUE(orvik_->adopt_device());
  ASSERT_TRUE(olt_->ponPort()->setAutoLlidAssignment(true));
  pon_->set_link_registration(std::chrono::milliseconds(0));
  LogCapture cap("WURO");

  auto none = pumped([&] { return orvik_->addDataLinks(0); });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(cap.has(Level::Error, "Invalid number of links (0) specified - Unable to add Data Links"));

  d_->set_attr_fault(dpoe_onu_key(kLfLlidQueueConfig), emu::DpoeAttrFault{edp::rc::kBadParameters, false, true, -1});
  auto refused = pumped([&] { return orvik_->addDataLinks(1); });
  d_->clear_attr_fault(dpoe_onu_key(kLfLlidQueueConfig));
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->empty());
  EXPECT_TRUE(cap.has(Level::Error, "Unable to modify LLID Queue configuration - Unable to add Data Link"));
  EXPECT_EQ(orvik_->getDpoeLinks().size(), 1u);

  auto added = pumped([&] { return orvik_->addDataLinks(1); });
  ASSERT_TRUE(added.has_value());
  ASSERT_EQ(added->size(), 1u);
  EXPECT_EQ((*added)[0]->linkType, link_type::Data);
  EXPECT_EQ(orvik_->getDpoeLinks().size(), 2u);

  pon_->set_link_registration(std::chrono::milliseconds(0), 0);
  cap.clear();
  auto lost = pumped([&] { return orvik_->addDataLinks(1); });
  EXPECT_FALSE(lost.has_value());
  EXPECT_TRUE(cap.has(Level::Error, "Unable to create all PON Links"));
  EXPECT_EQ(orvik_->getDpoeLinks().size(), 2u);
}

}  // namespace orvik_onu_net_test
}  // namespace wuro
