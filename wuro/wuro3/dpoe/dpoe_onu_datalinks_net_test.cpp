// A DPoE ONU's data links over the wire: the emulated D-ONU registers the
// links its LLID configuration asks for on the emulated PON, the OLT's
// registration events reach the library through its own event processing,
// and the links are taken into use, discovered over OAM and removed again.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/paxu_ec_reader.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/wuro/wuro3/dpoe_onu_net.h"
#include "wuro/wuro3/dpoe/dpoe_link.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/priority_map.h"

namespace wuro {
namespace dpoe_datalinks_net_test {

using namespace olt_testing;
using namespace std::chrono_literals;
using common::logging::Level;
using common::logging::LogCapture;
namespace pl = testkit::emu::pon_leaf;

constexpr const char* kLinksOlt = "02:00:00:00:0e:72";
constexpr const char* kLinksOnuMac = "02:00:00:00:6b:50";
constexpr std::uint16_t kObjPonLink = 0x0011, kObjPonPort = 0x0007;
constexpr std::uint8_t kBranchOam = 0x0A, kBranchMpcp = 0xCC;
constexpr std::uint16_t kHbtxState = 0x0001, kHbtxRemoteTlv = 0x0004, kStableHbrxDrop = 0x0005;
constexpr std::uint16_t kMpcpMac = 0x0008;
constexpr std::uint8_t kBranchPonLink = 0x01;
constexpr std::uint16_t kBaseLink = 0x0003;

class DpoeDataLinksNet : public DpoeOnuNetTest {
 protected:
  DpoeDataLinksNet() : DpoeOnuNetTest(kLinksOlt, kLinksOnuMac) {}

  // An adopted ONU whose waits run on `clk`; the PON registers links as the
  // configuration asks (the fixture's stale two-LLID configuration is
  // replaced by adoption first).
  void ready(const std::string& release = "R4.1.0", bool auto_llid = true,
             std::optional<int> only = std::nullopt) {
    ASSERT_NO_FATAL_FAILURE(bring_up(release));
    ASSERT_NO_FATAL_FAILURE(make_onu(&clk));
    ASSERT_TRUE(olt_->addOnu(onu_));
    ASSERT_TRUE(onu_->adopt_device());
    ASSERT_TRUE(olt_->ponPort()->setAutoLlidAssignment(auto_llid));
    pon_->set_link_registration(0ms, only);
  }

  // Runs f while the ONU's sleeps are stepped 100 ms at a time, leaving
  // real time between steps for the emulator's events to arrive.
  template <typename F>
  auto pumped(F&& f) {
    std::jthread pump([&](std::stop_token st) {
      while (!st.stop_requested()) {
        if (clk.waiters() > 0) clk.advance(100ms);
        std::this_thread::sleep_for(2ms);
      }
    });
    return f();
  }

  // The Set values of one OLT leaf, oldest first.
  std::vector<Bytes> olt_sets(std::uint16_t type, std::uint8_t branch, std::uint16_t leaf) const {
    std::vector<Bytes> out;
    for (const auto& r : p_->requests())
      for (const auto& v : r.values)
        if (v.key.object_type == type && v.key.branch == branch && v.key.leaf == leaf) out.push_back(v.value);
    return out;
  }
  // Set requests other than the data link's 'Base Link' write.
  std::size_t olt_set_requests() const {
    std::size_t n = 0;
    for (const auto& r : p_->requests()) {
      if (r.kind != emu::PaxuRequestKind::Set) continue;
      n += std::none_of(r.values.begin(), r.values.end(), [](const auto& v) {
        return v.key.object_type == kObjPonLink && v.key.branch == kBranchPonLink && v.key.leaf == kBaseLink;
      });
    }
    return n;
  }
  bool olt_has_link(std::uint32_t id) const {
    bool has = false;
    p_->with_stores([&](emu::PaxuHookStores& st) { has = st.has_object(kObjPonLink, id); });
    return has;
  }
  static std::optional<std::uint64_t> uint_of(const Bytes& v) {
    emu::paxu::EcReader r(v);
    return r.next_uint();
  }
  std::string lines(const LogCapture& cap) const {
    std::string s;
    for (auto& l : cap.lines()) s += l.message + "\n";
    return s;
  }
};

// Two links with automatic LLIDs: MACs from the ONU's, LLIDs and link ids
// from the registration events, listed on the ONU and the OLT, thresholds
// forced. The ONU held a stale LLID beyond its one link: it goes before the
// new ones are appended, so the ONU ends with exactly three.
TEST_F(DpoeDataLinksNet, TwoLinksRegisterAndAreTakenIntoUse) {
  ASSERT_NO_FATAL_FAILURE(ready());
  auto stale = onu_->getLlidQueueConfig();
  ASSERT_TRUE(stale);
  ASSERT_TRUE(stale->addLlidQueues({80}));
  pon_->set_link_registration(0ms, 0);  // the stale LLID registers nothing
  ASSERT_TRUE(onu_->setLlidQueueConfig(*stale));
  pon_->set_link_registration(0ms);
  d_->clear_requests();
  LogCapture cap("WURO");
  auto links = pumped([&] { return onu_->addDataLinks(2); });
  ASSERT_TRUE(links) << lines(cap);
  ASSERT_EQ(links->size(), 2u);
  const std::vector<std::string> macs{"02:00:00:00:6b:51", "02:00:00:00:6b:52"};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& l = (*links)[i];
    auto emu_link = pon_->epon_link(emu::parse_mac(macs[i]));
    ASSERT_TRUE(emu_link) << macs[i];
    EXPECT_EQ(l->address, fmt::format("020000006b5{}", i + 1));
    EXPECT_EQ(l->getPonId(), emu_link->llid);
    EXPECT_EQ(l->linkId, emu_link->link);
    EXPECT_EQ(l->linkType, link_type::Data);
    EXPECT_EQ(l->getLidx(), static_cast<int>(i + 1));
    EXPECT_EQ(olt_->getLinkByLinkId(l->linkId), l);
    EXPECT_FALSE(onu_sets(dpoe_link_key(static_cast<std::uint32_t>(i + 1), dpoe_leaf::kLfReportThresholds)).empty())
        << "no forced report thresholds on link " << i + 1;
  }
  EXPECT_EQ(onu_->getDpoeLinks().size(), 3u);
  const auto cfg = d_->config().link_queues;
  ASSERT_EQ(cfg.size(), 3u) << "stale LLID left in the configuration";
  EXPECT_EQ(cfg[1], (std::vector<std::uint8_t>{50}));
  EXPECT_EQ(cfg[2], (std::vector<std::uint8_t>{50}));
  EXPECT_TRUE(cap.has(Level::Info, fmt::format("ONU {}  Removing extra links from the ONU", kLinksOnuMac)));
}

// Only one of two registers: the configuration goes back to one LLID, the
// registered link is deleted on the OLT and dropped from both lists.
TEST_F(DpoeDataLinksNet, PartialRegistrationRollsBack) {
  ASSERT_NO_FATAL_FAILURE(ready("R4.1.0", true, 1));
  LogCapture cap("WURO");
  auto links = pumped([&] { return onu_->addDataLinks(2); });
  EXPECT_FALSE(links);
  EXPECT_TRUE(cap.has(Level::Error, fmt::format("ONU {}  Unable to create all PON Links", kLinksOnuMac))) << lines(cap);
  EXPECT_EQ(d_->config().link_queues.size(), 1u);
  ASSERT_EQ(onu_->getDpoeLinks().size(), 1u);
  for (const auto& l : olt_->getLinks()) EXPECT_NE(l->linkType, link_type::Data);
  // The link that registered (and then left with the LLID) is gone on the OLT.
  bool any_secondary = false;
  p_->with_stores([&](emu::PaxuHookStores& st) {
    const Bytes want = emu::paxu::ec::mac(emu::parse_mac("02:00:00:00:6b:51"));
    for (std::uint32_t id : st.instances(kObjPonLink))
      if (auto m = st.get(emu::PaxuStore::Ram, {kObjPonLink, id, kBranchMpcp, kMpcpMac}); m && *m == want)
        any_secondary = true;
  });
  EXPECT_FALSE(any_secondary) << "the registered link was left on the OLT";
}

// Automatic assignment off: the controller makes the PON link with the MAC
// and LLID it chose, in one request from R2.2.0 and two below; the link
// then registers with that LLID. LLIDs given while assignment is on fail
// before any frame.
class DpoeDataLinksManual : public DpoeDataLinksNet {
 protected:
  void check(const char* release, std::size_t set_requests) {
    ASSERT_NO_FATAL_FAILURE(ready(release, false));
    p_->clear_requests();
    d_->clear_requests();
    LogCapture cap("WURO");
    auto links = pumped([&] { return onu_->addDataLinks(1, std::nullopt, true, std::vector<std::uint32_t>{0x1500}); });
    ASSERT_TRUE(links) << lines(cap);
    ASSERT_EQ(links->size(), 1u);
    EXPECT_EQ(links->front()->address, "020000006b51");
    EXPECT_EQ(links->front()->getPonId(), 0x1500u);
    auto emu_link = pon_->epon_link(emu::parse_mac("02:00:00:00:6b:51"));
    ASSERT_TRUE(emu_link);
    EXPECT_EQ(emu_link->llid, 0x1500);
    EXPECT_EQ(links->front()->linkId, emu_link->link);
    EXPECT_EQ(olt_set_requests(), set_requests);
    // The OLT does not know whose link it made: the Data link names the
    // ONU's base link once.
    EXPECT_EQ(pon_->link_ref(emu_link->link, kBaseLink), base_.link);
    EXPECT_EQ(olt_sets(kObjPonLink, kBranchPonLink, kBaseLink).size(), 1u);
  }
};

TEST_F(DpoeDataLinksManual, OneRequestFromR220) { check("R4.1.0", 1); }
TEST_F(DpoeDataLinksManual, CreateThenSetBelowR220) { check("R2.1.0", 2); }

// The OLT refuses the second link's MPCP MAC: the link it had made is
// deleted again and the ONU goes back to the LLIDs it had, so no link of
// this call is left on either side.
TEST_F(DpoeDataLinksNet, ARefusedLinkCreationTakesEverythingBack) {
  ASSERT_NO_FATAL_FAILURE(ready("R2.1.0", false));
  std::uint32_t lowest_free = 1;
  p_->with_stores([&](emu::PaxuHookStores& st) {
    while (st.has_object(kObjPonLink, lowest_free)) ++lowest_free;
  });
  // The first create answers 0x300, the second the lowest free instance.
  p_->set_next_instance(kObjPonLink, 0x300);
  p_->set_attr_fault({kObjPonLink, lowest_free, kBranchMpcp, kMpcpMac}, {});
  LogCapture cap("WURO");
  auto links =
      pumped([&] { return onu_->addDataLinks(2, std::nullopt, true, std::vector<std::uint32_t>{0x1500, 0x1501}); });
  EXPECT_FALSE(links);
  EXPECT_TRUE(cap.has(Level::Error, "Failed to set MPCP/MAC Address")) << lines(cap);
  EXPECT_FALSE(olt_has_link(0x300)) << "the first link is left on the OLT";
  EXPECT_FALSE(olt_has_link(lowest_free)) << "the refused link is left on the OLT";
  EXPECT_EQ(d_->config().link_queues.size(), 1u) << "the ONU keeps the LLIDs of links that were never made";
  EXPECT_EQ(onu_->getDpoeLinks().size(), 1u);
}

// Each refusal of the link creation comes before any frame.
TEST_F(DpoeDataLinksNet, EponLinkCreationRefusalsSendNothing) {
  ASSERT_NO_FATAL_FAILURE(ready("R4.1.0", false));
  struct Case {
    std::string mac;
    std::optional<std::uint32_t> llid;
    bool auto_llid;
    const char* error;
  };
  const Case cases[] = {
      {"", 0x1500, false, "MAC Address and LLID must be specified"},
      {"02:00:00:00:6b:51", std::nullopt, false, "MAC Address and LLID must be specified"},
      {"02:00:00:00:6b:5g", 0x1500, false, "Specified MAC Address 02:00:00:00:6b:5g is not valid"},
      {"02:00:00:00:6b:51", 0x1500, true, "Auto LLID Assignment must be disabled to provision an ONU"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(olt_->ponPort()->setAutoLlidAssignment(c.auto_llid));
    p_->clear_requests();
    LogCapture cap("WURO");
    EXPECT_FALSE(olt_->_createEponLink(c.mac, c.llid)) << c.error;
    EXPECT_TRUE(cap.has(Level::Error, c.error)) << lines(cap);
    for (const auto& r : p_->requests()) EXPECT_NE(r.kind, emu::PaxuRequestKind::Set) << c.error;
  }
}

TEST_F(DpoeDataLinksNet, LlidsWithAutomaticAssignmentFailBeforeAnyFrame) {
  ASSERT_NO_FATAL_FAILURE(ready("R4.1.0", true));
  p_->clear_requests();
  d_->clear_requests();
  LogCapture cap("WURO");
  EXPECT_FALSE(onu_->addDataLinks(1, std::nullopt, true, std::vector<std::uint32_t>{0x1500}));
  EXPECT_TRUE(cap.has(Level::Error, "No LLIDs can be specified when Auto LLID Assignment is enabled"));
  EXPECT_FALSE(onu_->addDataLinks(0));
  EXPECT_TRUE(cap.has(Level::Error, "Invalid number of links (0) specified - Unable to add Data Links"));
  EXPECT_FALSE(onu_->addDataLinks(2, DpoeOnu::QueueLists{{50}, {}}));
  EXPECT_TRUE(cap.has(Level::Error, "Invalid queues specified"));
  EXPECT_EQ(p_->request_count(), 0u);
  EXPECT_EQ(d_->request_count(), 0u);
}

// Adoption that writes a new default configuration of two LLIDs re-adds
// the second link: the discovery period drops to the port's lowest for the
// wait and comes back, the link is discovered over OAM and heartbeated. 'Stable HBRx Drop' is
// written from R3.0.1; below R2.3.0 the lowest period is the one in use.
class DpoeDataLinksReadd : public DpoeDataLinksNet {
 protected:
  void check(const char* release, const std::vector<std::uint64_t>& want_periods, bool stable_drop,
             bool discovery_off = false) {
    ASSERT_NO_FATAL_FAILURE(ready(release));
    ASSERT_TRUE(pumped([&] { return onu_->addDataLinks(1); }));
    const auto mac = emu::parse_mac("02:00:00:00:6b:51");
    // The ONU loses its second LLID (and the link its registration): the
    // next adoption writes a default configuration of two LLIDs again.
    auto one = DpoeLlidQueueConfig::make({1, 1, 50, std::nullopt, 1, 1, 50, std::nullopt});
    ASSERT_TRUE(one);
    ASSERT_TRUE(onu_->setLlidQueueConfig(*one));
    ASSERT_TRUE(common::eventually([&] { return !pon_->epon_link(mac); }));
    if (discovery_off) {
      ASSERT_TRUE(olt_->ponPort()->setDiscoveryState(false));
    }
    p_->clear_requests();
    LogCapture cap("WURO");
    ASSERT_TRUE(pumped([&] { return onu_->adopt_device(); })) << lines(cap);
    std::vector<std::uint64_t> states;
    for (const auto& v : olt_sets(kObjPonPort, pl::kBranchMpcp, pl::kMpcpDiscoveryState))
      states.push_back(uint_of(v).value_or(0));
    // Enabled (1) for the discovery, then Disabled (2) again.
    const std::vector<std::uint64_t> want_states =
        discovery_off ? std::vector<std::uint64_t>{1, 2} : std::vector<std::uint64_t>{};
    EXPECT_EQ(states, want_states);
    EXPECT_EQ(model_->stored_uint(emu::PaxuStore::Ram, pl::kBranchMpcp, pl::kMpcpDiscoveryState),
              discovery_off ? 2u : 1u);
    EXPECT_EQ(d_->config().link_queues.size(), 2u);
    EXPECT_TRUE(cap.has(Level::Info, "Re-added 1 data links")) << lines(cap);
    std::vector<std::uint64_t> periods;
    for (const auto& v : olt_sets(kObjPonPort, pl::kBranchMpcp, pl::kMpcpDiscoveryPeriod))
      periods.push_back(uint_of(v).value_or(0));
    EXPECT_EQ(periods, want_periods);
    EXPECT_EQ(model_->stored_uint(emu::PaxuStore::Ram, pl::kBranchMpcp, pl::kMpcpDiscoveryPeriod), 1000u);
    auto emu_link = pon_->epon_link(mac);
    ASSERT_TRUE(emu_link);
    EXPECT_FALSE(pon_->frames(mac).empty()) << "no OAM discovery of the link";
    EXPECT_EQ(pon_->link_uint(emu_link->link, kBranchOam, kHbtxState), 1u);
    auto tlv = pon_->link_octets(emu_link->link, kBranchOam, kHbtxRemoteTlv);
    ASSERT_TRUE(tlv);
    EXPECT_FALSE(tlv->empty());
    EXPECT_EQ(!olt_sets(kObjPonLink, kBranchOam, kStableHbrxDrop).empty(), stable_drop);
    auto links = onu_->getDpoeLinks();
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[1]->linkId, emu_link->link);
  }
};

TEST_F(DpoeDataLinksReadd, FastPeriodAndStableDropFromR301) { check("R3.0.1", {100, 1000}, true); }
// The lowest period below R2.3.0 is 1000 ms, the one in use: nothing to change.
TEST_F(DpoeDataLinksReadd, LowestPeriodBelowR230IsKept) { check("R2.2.0", {}, false); }
// Discovery switched off is switched on for the re-add and off again.
TEST_F(DpoeDataLinksReadd, DisabledDiscoveryIsEnabledAndRestored) { check("R3.0.1", {100, 1000}, true, true); }

// Adoption tries every link's report thresholds; a failure on an earlier
// link fails adoption even when the last link's write goes through.
TEST_F(DpoeDataLinksNet, AnEarlierLinksThresholdFailureFailsAdoption) {
  ASSERT_NO_FATAL_FAILURE(ready());
  ASSERT_TRUE(pumped([&] { return onu_->addDataLinks(1); }));
  ASSERT_EQ(onu_->getDpoeLinks().size(), 2u);
  d_->set_attr_fault(dpoe_link_key(0, dpoe_leaf::kLfReportThresholds), emu::DpoeAttrFault{emu::dpoe::rc::kBadParameters});
  d_->clear_requests();
  LogCapture cap("WURO");
  EXPECT_FALSE(pumped([&] { return onu_->adopt_device(); })) << lines(cap);
  EXPECT_TRUE(cap.has(Level::Error, "updateReportThreshold failed"));
}

// A link that reports another ONU's device id does not join this one: it is
// logged, left undiscovered and deleted on the OLT with the rollback.
TEST_F(DpoeDataLinksNet, ForeignDeviceIdIsRefused) {
  ASSERT_NO_FATAL_FAILURE(ready());
  pon_->set_fault_on_registration(emu::parse_mac("02:00:00:00:6b:51"), emu::LinkOamFault::ForeignDeviceId);
  LogCapture cap("WURO");
  auto links = pumped([&] { return onu_->addDataLinks(1, std::nullopt, false); });
  EXPECT_FALSE(links);
  EXPECT_TRUE(cap.has(Level::Error, "Link 02:00:00:00:6b:51 reports Device ID")) << lines(cap);
  EXPECT_TRUE(cap.has(Level::Info, "Removing Link ID:")) << "the undiscovered link stayed on the OLT";
  EXPECT_EQ(onu_->getDpoeLinks().size(), 1u);
  EXPECT_EQ(d_->config().link_queues.size(), 1u);
}

// Removing: with the ONU unavailable (heartbeat off) the link leaves the
// library and the OLT without a DPoE request; the management link stays.
TEST_F(DpoeDataLinksNet, RemoveOnAnUnavailableOnuSendsNoDpoeRequest) {
  ASSERT_NO_FATAL_FAILURE(ready());
  auto links = pumped([&] { return onu_->addDataLinks(1); });
  ASSERT_TRUE(links);
  const auto link = links->front();
  p_->set({kObjPonLink, base_.link, kBranchOam, kHbtxState}, emu::paxu::ec::ui(2));
  d_->clear_requests();
  LogCapture cap("WURO");
  EXPECT_TRUE(onu_->removeDataLink());
  EXPECT_EQ(d_->request_count(), 0u);
  EXPECT_EQ(olt_->getLinkByLinkId(link->linkId), nullptr);
  EXPECT_FALSE(olt_has_link(link->linkId));
  EXPECT_EQ(onu_->getDpoeLinks().size(), 1u);
  EXPECT_FALSE(onu_->removeDataLink());
  EXPECT_TRUE(cap.has(Level::Error, fmt::format("ONU {}  Primary link cannot be deleted", kLinksOnuMac)));
  EXPECT_FALSE(onu_->removeDataLinkById(base_.link));
  EXPECT_TRUE(olt_has_link(base_.link));
}

// Available: the last LLID leaves the configuration before the link goes.
TEST_F(DpoeDataLinksNet, RemoveShrinksTheConfigurationFirst) {
  ASSERT_NO_FATAL_FAILURE(ready());
  auto links = pumped([&] { return onu_->addDataLinks(2); });
  ASSERT_TRUE(links);
  ASSERT_TRUE(onu_->removeDataLink());
  EXPECT_EQ(d_->config().link_queues.size(), 2u);
  auto left = onu_->getDpoeLinks();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1], links->front());
  // The ONU drops the link from the PON after it takes the shorter
  // configuration, on its own time.
  const auto gone = (*links)[1]->linkId;
  EXPECT_TRUE(common::eventually([&] { return !olt_has_link(gone); }));
}

// Priority maps go on the Both link of an ONU whose LLIDs are consecutive,
// with offsets that name its links; everything else is refused.
TEST_F(DpoeDataLinksNet, PriorityMapOnTheBothLink) {
  ASSERT_NO_FATAL_FAILURE(ready());
  auto links = pumped([&] { return onu_->addDataLinks(1); });
  ASSERT_TRUE(links);
  ASSERT_EQ(links->front()->getPonId(), *link_->getPonId() + 1) << "the emulator's LLIDs are not consecutive";
  objects_->set_priority_map_offsets(1, {0, 0, 0, 0, 1, 1, 1, 1});
  objects_->set_priority_map_offsets(2, {0, 0, 0, 0, 0, 0, 0, 0});
  objects_->set_priority_map_offsets(3, {0, 0, 0, 0, 1, 1, 2, 2});
  olt_->getPriorityMapList(true);
  auto good = olt_->getPriorityMap(1), zeros = olt_->getPriorityMap(2), beyond = olt_->getPriorityMap(3);
  ASSERT_TRUE(good && zeros && beyond);
  struct Refusal {
    std::shared_ptr<DpoeLink> link;
    std::shared_ptr<PriorityMap> map;
    const char* error;
  };
  for (const auto& r : {Refusal{links->front(), good, "Priority Maps can only be set on Base Links"},
                        Refusal{link_, zeros, "containing only zero-valued Link Offsets"},
                        Refusal{link_, beyond, "maximum Link Offset (2) that is greater than the number of Links (2)"}}) {
    SCOPED_TRACE(r.error);
    p_->clear_requests();
    LogCapture cap("WURO");
    EXPECT_FALSE(r.link->setPriorityMap(r.map));
    EXPECT_TRUE(cap.has(Level::Error, r.error)) << lines(cap);
    EXPECT_EQ(olt_set_requests(), 0u);
  }
  ASSERT_TRUE(link_->setPriorityMap(good));
  auto read = link_->getPriorityMap(true);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->getId(), 1u);
}

TEST_F(DpoeDataLinksNet, PriorityMapNeedsConsecutiveLlids) {
  ASSERT_NO_FATAL_FAILURE(ready("R4.1.0", false));
  auto links = pumped([&] { return onu_->addDataLinks(1, std::nullopt, true, std::vector<std::uint32_t>{0x1500}); });
  ASSERT_TRUE(links);
  objects_->set_priority_map_offsets(1, {0, 0, 0, 0, 1, 1, 1, 1});
  olt_->getPriorityMapList(true);
  auto map = olt_->getPriorityMap(1);
  ASSERT_TRUE(map);
  LogCapture cap("WURO");
  EXPECT_FALSE(link_->setPriorityMap(map));
  EXPECT_TRUE(cap.has(Level::Error, "The ONU's LLIDs must be in consecutive order")) << lines(cap);
}

}  // namespace dpoe_datalinks_net_test
}  // namespace wuro
