// The DPoE ONU's traffic, multicast, learning, capability and management
// operations over the wire against the emulated D-ONU behind an emulated
// EPON OLT; the emulator shows which frames arrived and what they did.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fstream>

#include "testing/emulator/dpoe_file_receiver.h"
#include "testing/emulator/dpoe_personality.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/wuro/wuro3/dpoe_onu_net.h"
#include "wuro/wuro3/dpoe/dpoe_link.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/olt.h"

namespace wuro {
namespace dpoe_onu_traffic_net_test {

using namespace olt_testing;
using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;
namespace edpoe = emu::dpoe;

constexpr const char* kOltMac = "02:00:00:00:0e:72";
constexpr const char* kTrafficOnuMac = "02:00:00:00:5b:00";
constexpr emu::DpoeObject kOnu0{edpoe::obj::kOnu, 0};
constexpr emu::DpoeObject kPon0{edpoe::obj::kPonPort, 0};
constexpr emu::DpoeObject kTrafficUni0{edpoe::obj::kUserPort, 0};

class DpoeOnuTrafficNet : public DpoeOnuNetTest {
 protected:
  DpoeOnuTrafficNet() : DpoeOnuNetTest(kOltMac, kTrafficOnuMac) {}

  // Actions of this leaf the ONU ran, oldest first.
  std::vector<emu::DpoeAction> actions(std::uint16_t leaf) const {
    std::vector<emu::DpoeAction> out;
    for (const auto& a : d_->actions())
      if (a.leaf == leaf) out.push_back(a);
    return out;
  }
  // The secondary link of a two-link ONU, as the library's data link.
  std::shared_ptr<DpoeLink> add_second_link() {
    const auto& info = link_infos_.at(1);
    const std::string mac = emu::mac_text(info.mac);
    auto l = std::make_shared<DpoeLink>(info.link, olt_, onu_, nullptr, mac, info.llid, link_type::Data);
    EXPECT_TRUE(onu_->addLink(l));
    return l;
  }
  std::vector<std::tuple<int, int, int>> registrations() const {
    std::vector<std::tuple<int, int, int>> out;
    for (const auto& r : d_->registrations()) out.emplace_back(r.action_flags, r.mcast_llid, r.ucast_llid);
    return out;
  }
};

constexpr int kDereg = 2, kReg = 3;

// OAM 2.0: one 'Config Multicast LLID' action per change; values outside
// 6014..6141 (other than the flood id) never reach the ONU.
TEST_F(DpoeOnuTrafficNet, MulticastLlidOnOam2IsOneConfigAction) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu(nullptr, nullptr, 0x22));
  struct Case {
    int action;
    std::optional<int> value;
    bool ok;
    std::optional<Bytes> sent;  // nullopt: nothing sent
  };
  const Case cases[] = {
      {0, 6013, false, std::nullopt},         {0, 6142, false, std::nullopt},
      {0, std::nullopt, false, std::nullopt}, {3, 6014, false, std::nullopt},
      {-1, 6014, false, std::nullopt},        {0, 6014, true, Bytes{0x00, 0x17, 0x7E}},
      {0, 6141, true, Bytes{0x00, 0x17, 0xFD}}, {0, 32766, true, Bytes{0x00, 0x7F, 0xFE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("action {} value {}", c.action, c.value.value_or(-1)));
    d_->clear_requests();
    const auto before = actions(edpoe::action::kConfigMulticastLlid).size();
    EXPECT_EQ(onu_->setMulticastLlid(c.action, c.value), c.ok);
    const auto after = actions(edpoe::action::kConfigMulticastLlid);
    if (!c.sent) {
      EXPECT_TRUE(d_->requests().empty());
      continue;
    }
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back().value, *c.sent);
    EXPECT_EQ(after.back().obj, kOnu0);
  }
  EXPECT_EQ(onu_->getMulticastLlids(), (std::vector<int>{6014, 6141, 32766}));
  EXPECT_EQ(d_->mcast_llids(), (std::vector<uint16_t>{6014, 6141, 32766}));

  // A delete of an LLID that is not listed still goes to the ONU; the list stays.
  d_->clear_requests();
  EXPECT_TRUE(onu_->setMulticastLlid(1, 6100));
  EXPECT_EQ(actions(edpoe::action::kConfigMulticastLlid).back().value, (Bytes{0x01, 0x17, 0xD4}));
  EXPECT_EQ(onu_->getMulticastLlids(), (std::vector<int>{6014, 6141, 32766}));
  EXPECT_TRUE(onu_->setMulticastLlid(1, 6141));
  EXPECT_EQ(onu_->getMulticastLlids(), (std::vector<int>{6014, 32766}));
  // Delete-all ignores the value.
  EXPECT_TRUE(onu_->setMulticastLlid(2, 1));
  EXPECT_EQ(actions(edpoe::action::kConfigMulticastLlid).back().value.at(0), 0x02);
  EXPECT_EQ(onu_->getMulticastLlids(), std::vector<int>{});
  EXPECT_TRUE(d_->mcast_llids().empty());

  // A refusal leaves the list and reports the ONU's code.
  d_->set_attr_fault({kOnu0, edpoe::branch::kActions, edpoe::action::kConfigMulticastLlid},
                     emu::DpoeAttrFault{edpoe::rc::kNoResources, false, true, 1});
  EXPECT_FALSE(onu_->setMulticastLlid(0, 6020));
  EXPECT_EQ(onu_->getLastReturnCode(), edpoe::rc::kNoResources);
  EXPECT_EQ(onu_->getMulticastLlids(), std::vector<int>{});
}

// The read of the ONU's list needs a version known to be 2.0 or later.
TEST_F(DpoeOnuTrafficNet, MulticastLlidReadOnlyOnAKnownOam2Onu) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  d_->add_object({edpoe::obj::kMcastLink, 6020});
  ASSERT_NO_FATAL_FAILURE(make_onu(nullptr, nullptr, std::nullopt));
  for (std::optional<int> v : {std::optional<int>(), std::optional<int>(0x10)}) {
    onu_->oam_version = v;
    d_->clear_requests();
    EXPECT_EQ(onu_->getMulticastLlids(true), std::nullopt);
    EXPECT_TRUE(d_->requests().empty());
  }
  onu_->oam_version = 0x20;
  EXPECT_EQ(onu_->getMulticastLlids(), std::vector<int>{6020});
}

// OAM 1.0: each link deregisters the LLID held (the flood id at first) and
// registers the new one; the ONU keeps the registrations per link.
TEST_F(DpoeOnuTrafficNet, MulticastLlidOnOam1RegistersOnEveryLink) {
  ASSERT_NO_FATAL_FAILURE(bring_up("R4.1.0", 2));
  ASSERT_NO_FATAL_FAILURE(make_onu(nullptr, nullptr, 0x10));
  auto second = add_second_link();
  const int l1 = base_.llid, l2 = link_infos_[1].llid;
  LogCapture cap("WURO");
  EXPECT_TRUE(onu_->setMulticastLlid(0, 6014));
  EXPECT_EQ(registrations(), (std::vector<std::tuple<int, int, int>>{
                                 {kDereg, 32766, l1}, {kReg, 6014, l1}, {kDereg, 32766, l2}, {kReg, 6014, l2}}));
  EXPECT_EQ(d_->link_mcast_llids(static_cast<uint16_t>(l1)), std::vector<uint16_t>{6014});
  EXPECT_EQ(d_->link_mcast_llids(static_cast<uint16_t>(l2)), std::vector<uint16_t>{6014});
  EXPECT_EQ(onu_->getMulticastLlids(), std::vector<int>{6014});
  EXPECT_TRUE(cap.has(Level::Info, "Programmed Multicast LLID 0x177e"));
  EXPECT_TRUE(actions(edpoe::action::kConfigMulticastLlid).empty());

  // The next one replaces it on both links.
  EXPECT_TRUE(onu_->setMulticastLlid(0, 6015));
  EXPECT_EQ(d_->link_mcast_llids(static_cast<uint16_t>(l1)), std::vector<uint16_t>{6015});
  EXPECT_EQ(d_->link_mcast_llids(static_cast<uint16_t>(l2)), std::vector<uint16_t>{6015});
  EXPECT_EQ(onu_->getMulticastLlids(), std::vector<int>{6015});

  // A setting list of two is refused at once on OAM 1.0.
  d_->clear_requests();
  cap.clear();
  EXPECT_FALSE(onu_->setMulticastLlidConfig({6014, 6016}));
  EXPECT_TRUE(cap.has(Level::Error, "Only one Multicast LLID can be set on a DPoE OAM 1.0 ONU"));
  EXPECT_TRUE(d_->requests().empty());
  EXPECT_FALSE(onu_->setMulticastLlidConfig({}));
  EXPECT_TRUE(d_->requests().empty());
}

// A refusal on an earlier link is not hidden by a later link's success, and
// the list keeps the LLID it had until every link took the new one.
TEST_F(DpoeOnuTrafficNet, Oam1AddFailingOnAnEarlierLinkFailsAndKeepsTheList) {
  ASSERT_NO_FATAL_FAILURE(bring_up("R4.1.0", 2));
  ASSERT_NO_FATAL_FAILURE(make_onu(nullptr, nullptr, 0x10));
  auto second = add_second_link();
  const int l1 = base_.llid, l2 = link_infos_[1].llid;
  ASSERT_TRUE(onu_->setMulticastLlid(0, 6014));
  d_->refuse_registrations_for(static_cast<uint16_t>(l1));
  const auto before = d_->registrations().size();
  EXPECT_FALSE(onu_->setMulticastLlid(0, 6015));
  const auto regs = registrations();
  ASSERT_EQ(regs.size(), before + 4) << "every link must be asked";
  EXPECT_EQ(std::vector(regs.end() - 4, regs.end()),
            (std::vector<std::tuple<int, int, int>>{
                {kDereg, 6014, l1}, {kReg, 6015, l1}, {kDereg, 6014, l2}, {kReg, 6015, l2}}));
  EXPECT_EQ(d_->link_mcast_llids(static_cast<uint16_t>(l1)), std::vector<uint16_t>{6014});
  EXPECT_EQ(d_->link_mcast_llids(static_cast<uint16_t>(l2)), std::vector<uint16_t>{6015});
  EXPECT_EQ(onu_->getMulticastLlids(), std::vector<int>{6014});

  // Once every link takes it, the list follows.
  d_->refuse_registrations_for(static_cast<uint16_t>(l1), false);
  EXPECT_TRUE(onu_->setMulticastLlid(0, 6015));
  EXPECT_EQ(onu_->getMulticastLlids(), std::vector<int>{6015});
}

// Delete-all: every stored LLID leaves every link before the list empties;
// an LLID that a link refused to leave stays listed.
TEST_F(DpoeOnuTrafficNet, Oam1DeleteAllDeregistersEveryLinkBeforeEmptyingTheList) {
  ASSERT_NO_FATAL_FAILURE(bring_up("R4.1.0", 2));
  ASSERT_NO_FATAL_FAILURE(make_onu(nullptr, nullptr, 0x10));
  auto second = add_second_link();
  const int l1 = base_.llid, l2 = link_infos_[1].llid;
  ASSERT_TRUE(onu_->setMulticastLlid(0, 6014));
  const auto before = d_->registrations().size();
  EXPECT_TRUE(onu_->setMulticastLlid(2));
  auto regs = registrations();
  EXPECT_EQ(std::vector(regs.begin() + static_cast<long>(before), regs.end()),
            (std::vector<std::tuple<int, int, int>>{{kDereg, 6014, l1}, {kDereg, 6014, l2}}));
  EXPECT_TRUE(d_->link_mcast_llids(static_cast<uint16_t>(l1)).empty());
  EXPECT_TRUE(d_->link_mcast_llids(static_cast<uint16_t>(l2)).empty());
  EXPECT_TRUE(d_->mcast_llids().empty());
  EXPECT_EQ(onu_->getMulticastLlids(), std::vector<int>{});

  // One link refusing: the LLID stays listed and still reaches the other
  // link's deregistration; the call says so.
  ASSERT_TRUE(onu_->setMulticastLlid(0, 6020));
  d_->refuse_registrations_for(static_cast<uint16_t>(l1));
  EXPECT_FALSE(onu_->setMulticastLlid(2));
  EXPECT_EQ(onu_->getMulticastLlids(), std::vector<int>{6020});
  EXPECT_EQ(d_->link_mcast_llids(static_cast<uint16_t>(l1)), std::vector<uint16_t>{6020});
  EXPECT_TRUE(d_->link_mcast_llids(static_cast<uint16_t>(l2)).empty());
  d_->refuse_registrations_for(static_cast<uint16_t>(l1), false);
  EXPECT_TRUE(onu_->setMulticastLlid(2));
  EXPECT_EQ(onu_->getMulticastLlids(), std::vector<int>{});
}

TEST_F(DpoeOnuTrafficNet, MulticastLlidConfigAddsOnlyWhatIsMissing) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu(nullptr, nullptr, 0x22));
  EXPECT_TRUE(onu_->setMulticastLlidConfig({6014, 6015}));
  EXPECT_EQ(actions(edpoe::action::kConfigMulticastLlid).size(), 2u);
  d_->clear_requests();
  EXPECT_TRUE(onu_->setMulticastLlidConfig({6015}));
  EXPECT_TRUE(d_->requests().empty());
  LogCapture cap("WURO");
  EXPECT_FALSE(onu_->setMulticastLlidConfig({6016, 7000}));
  EXPECT_TRUE(cap.has(Level::Error, "Failure to Set Multicast LLID 7000"));
  EXPECT_EQ(onu_->getMulticastLlids(), (std::vector<int>{6014, 6015, 6016}));
}

// User traffic: the links' default rules land on the ONU's PON port and
// UNI port, traffic goes on per link; disabling takes both back.
TEST_F(DpoeOnuTrafficNet, EnableUserTrafficInstallsTheLinksDefaultRules) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  ASSERT_TRUE(onu_->adopt_device());
  d_->clear_requests();
  EXPECT_TRUE(onu_->enableUserTraffic(OnuTrafficArgs{}));
  EXPECT_EQ(d_->rules(kPon0).size(), 1u);
  EXPECT_EQ(d_->rules(kTrafficUni0).size(), 1u);
  ASSERT_EQ(actions(edpoe::action::kEnableUserTraffic).size(), 1u);
  EXPECT_EQ(actions(edpoe::action::kEnableUserTraffic)[0].obj, (emu::DpoeObject{edpoe::obj::kLink, 0}));
  EXPECT_TRUE(onu_->trafficEnabled);
  EXPECT_EQ(onu_->cfg_uni_port_list.size(), 1u);
  EXPECT_TRUE(link_->usingDefaultRules());
  EXPECT_EQ(onu_->getForwardingState(), true);

  EXPECT_TRUE(onu_->disableUserTraffic(OnuDisableTrafficArgs{}));
  EXPECT_TRUE(d_->rules(kPon0).empty());
  EXPECT_TRUE(d_->rules(kTrafficUni0).empty());
  EXPECT_FALSE(onu_->trafficEnabled);
  EXPECT_TRUE(onu_->cfg_uni_port_list.empty());
  EXPECT_EQ(onu_->getForwardingState(), false);

  // A link's refusal stops the operation with that link's code.
  d_->set_attr_fault({{edpoe::obj::kLink, 0}, edpoe::branch::kActions, edpoe::action::kEnableUserTraffic},
                     emu::DpoeAttrFault{edpoe::rc::kBadParameters, false, true, 1});
  EXPECT_FALSE(onu_->enableUserTraffic(OnuTrafficArgs{}));
  EXPECT_FALSE(onu_->trafficEnabled);
  EXPECT_EQ(onu_->getLastReturnCode(), edpoe::rc::kBadParameters);

  // Without data links there is nothing to enable.
  onu_->removeLink(link_);
  EXPECT_FALSE(onu_->enableUserTraffic(OnuTrafficArgs{}));
  LogCapture cap("WURO");
  EXPECT_EQ(onu_->getForwardingState(), std::nullopt);
  EXPECT_TRUE(cap.has(Level::Error, "Unable to get management link"));
}

// An ONU without rule support refuses the clearing with Unsupported: traffic
// is still allowed, without default rules.
TEST_F(DpoeOnuTrafficNet, AllowTrafficOnAnOnuWithoutRulesEnablesWithoutDefaultRules) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  ASSERT_TRUE(onu_->adopt_device());
  ASSERT_TRUE(onu_->enableUserTraffic(OnuTrafficArgs{}));
  ASSERT_FALSE(d_->rules(kPon0).empty());
  d_->set_rules_unsupported(true);
  d_->clear_requests();
  EXPECT_TRUE(onu_->allowTraffic(OnuTrafficArgs{}));
  EXPECT_EQ(onu_->getLastReturnCode(), edpoe::rc::kUnsupported);
  int adds = 0;
  for (const auto& r : d_->requests())
    for (const auto& v : r.values)
      if (v.key.branch == edpoe::branch::kActions && v.key.leaf == edpoe::action::kAddPortIngressRule) ++adds;
  EXPECT_EQ(adds, 0) << "default rules were sent to an ONU without rules";
  EXPECT_EQ(actions(edpoe::action::kEnableUserTraffic).size(), 2u);
  EXPECT_TRUE(onu_->trafficEnabled);

  // With rule support the rules are cleared and the default ones put back.
  d_->set_rules_unsupported(false);
  EXPECT_TRUE(onu_->allowTraffic(OnuTrafficArgs{}));
  EXPECT_EQ(d_->rules(kPon0).size(), 1u);
  EXPECT_EQ(d_->rules(kTrafficUni0).size(), 1u);
}

// Learning settings: range checks before any request, writes of the right
// width, and the cache that a non-forced read returns.
TEST_F(DpoeOnuTrafficNet, LearningAndFloodingSettings) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  const emu::DpoeAttrKey age{kOnu0, edpoe::branch::kAttributes, edpoe::learn::kAgeLimit};
  const emu::DpoeAttrKey agg{kOnu0, edpoe::branch::kAttributes, edpoe::learn::kAggregateLimit};
  const emu::DpoeAttrKey flood{kOnu0, edpoe::branch::kAttributes, edpoe::learn::kFloodUnknown};
  struct Case {
    const char* name;
    std::function<bool()> call;
    bool ok;
    emu::DpoeAttrKey key;
    std::optional<Bytes> stored;  // nullopt: nothing sent
  };
  const Case cases[] = {
      {"age 65536", [&] { return onu_->setDynamicAddressAgeLimit(65536); }, false, age, std::nullopt},
      {"age -1", [&] { return onu_->setDynamicAddressAgeLimit(-1); }, false, age, std::nullopt},
      {"age 65535", [&] { return onu_->setDynamicAddressAgeLimit(65535); }, true, age, Bytes{0xFF, 0xFF}},
      {"age 0", [&] { return onu_->setDynamicAddressAgeLimit(0); }, true, age, Bytes{0x00, 0x00}},
      {"age default", [&] { return onu_->setDynamicAddressAgeLimit(); }, true, age, Bytes{0x07, 0xD0}},
      {"aggregate 65536", [&] { return onu_->setMacLearningAggregateLimit(65536); }, false, agg, std::nullopt},
      {"aggregate 0", [&] { return onu_->setMacLearningAggregateLimit(0); }, true, agg, Bytes{0x00, 0x00}},
      {"aggregate 300", [&] { return onu_->setMacLearningAggregateLimit(300); }, true, agg, Bytes{0x01, 0x2C}},
      {"flood on", [&] { return onu_->setFloodUnknown(true); }, true, flood, Bytes{0x01}},
      {"flood off", [&] { return onu_->setFloodUnknown(false); }, true, flood, Bytes{0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d_->clear_requests();
    LogCapture cap("WURO");
    EXPECT_EQ(c.call(), c.ok);
    if (!c.stored) {
      EXPECT_TRUE(d_->requests().empty());
      EXPECT_TRUE(cap.has(Level::Error, "must be between 0-65535"));
      continue;
    }
    const auto sets = onu_sets(c.key);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].value, *c.stored);
  }
  d_->clear_requests();
  EXPECT_EQ(onu_->getDynamicAddressAgeLimit(false), 2000);
  EXPECT_EQ(onu_->getFloodUnknown(false), false);
  EXPECT_TRUE(d_->requests().empty()) << "cached values were read again";
  d_->set(flood, {0x01});
  EXPECT_EQ(onu_->getFloodUnknown(), true);
  EXPECT_EQ(onu_->getMacLearningAggregateLimit(), 300);
  EXPECT_EQ(onu_->getDynamicLearningTableSize(), 1024);
  // The table size is the ONU's own: a refused read gives nothing.
  d_->set_attr_fault({kOnu0, edpoe::branch::kAttributes, edpoe::learn::kTableSize},
                     emu::DpoeAttrFault{edpoe::rc::kUnsupported, true, false, 1});
  EXPECT_EQ(onu_->getDynamicLearningTableSize(), std::nullopt);
  EXPECT_EQ(onu_->getLastReturnCode(), edpoe::rc::kUnsupported);
  EXPECT_EQ(onu_->getDynamicLearningTableSize(false), 1024);

  EXPECT_TRUE(onu_->clearDynamicMacAddrTable());
  EXPECT_TRUE(onu_->clearStaticMacAddrTable());
  EXPECT_EQ(actions(edpoe::action::kClearDynamicMacTable).size(), 1u);
  EXPECT_EQ(actions(edpoe::action::kClearStaticMacTable).size(), 1u);
}

// On OAM 1.0 the age limit and table size live on the first UNI's User Port.
TEST_F(DpoeOnuTrafficNet, Oam1LearningObjectIsTheFirstUserPort) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu(nullptr, nullptr, 0x10));
  d_->set_uint({kTrafficUni0, edpoe::branch::kAttributes, edpoe::learn::kTableSize}, 512, 4);
  EXPECT_EQ(onu_->getDynamicLearningTableSize(), 512);
  d_->clear_requests();
  EXPECT_TRUE(onu_->setDynamicAddressAgeLimit(100));
  const auto sets = onu_sets({kTrafficUni0, edpoe::branch::kAttributes, edpoe::learn::kAgeLimit});
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].value, (Bytes{0x00, 0x64}));
  EXPECT_EQ(onu_->getDynamicAddressAgeLimit(), 100);
}

TEST_F(DpoeOnuTrafficNet, CapabilityReads) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  EXPECT_EQ(onu_->getMaxFrameSizeCapability(), 2000);
  const json caps = onu_->getQueueRateLimiterCapabilities();
  ASSERT_TRUE(caps.is_object()) << caps.dump();
  EXPECT_EQ(caps["num_of_limiters"], 8);
  EXPECT_EQ(caps["cir_min_incr"], 64);
  EXPECT_EQ(caps["color_aware"], 1);
  EXPECT_EQ(caps["color_smart_drop"], 0);
  d_->erase({kOnu0, edpoe::branch::kAttributes, edpoe::learn::kMaxFrameSizeCap});
  EXPECT_EQ(onu_->getMaxFrameSizeCapability(), std::nullopt);
  EXPECT_TRUE(onu_->getFirmwareInfo().is_object());
}

// Alarms: OAM 1.0 has no summary action; an unknown version is treated as
// 2.0 and the ONU sends its raised alarms again.
TEST_F(DpoeOnuTrafficNet, ResendAlarmsByVersion) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu(nullptr, nullptr, 0x10));
  d_->clear_requests();
  EXPECT_FALSE(onu_->resendAlarms());
  EXPECT_EQ(onu_->getLastReturnCode(false), "Unsupported");
  EXPECT_TRUE(d_->requests().empty());

  onu_->oam_version.reset();
  ASSERT_TRUE(onu_->adopt_device());
  ASSERT_TRUE(d_->send_dpoe_events({{0x11, true, edpoe::obj::kUserPort, 0}, {0x21, true, edpoe::obj::kUserPort, 0}}));
  ASSERT_TRUE(d_->send_dpoe_events({{0x21, false, edpoe::obj::kUserPort, 0}}));
  ASSERT_TRUE(common::eventually([&] {
    onu_->processEvents();
    return onu_->getEventTableSize() >= 3;
  }));
  EXPECT_TRUE(onu_->resendAlarms());
  EXPECT_EQ(actions(edpoe::action::kRetrieveAlarmSummary).size(), 1u);
  ASSERT_TRUE(common::eventually([&] {
    onu_->processEvents();
    return onu_->getEventTableSize() >= 4;
  })) << "the outstanding alarm never came again";
  const json t = onu_->getEventTable();
  EXPECT_EQ(t.back()["text"], "Loss of Signal Raised (User Port 0)");
}

TEST_F(DpoeOnuTrafficNet, ClearCountersReportsRefusalsByCode) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  const emu::DpoeAttrKey c{kTrafficUni0, edpoe::branch::kAttributes, 0x0204};
  d_->add_to_counters(5);
  ASSERT_EQ(d_->get_uint(c), 5u);
  EXPECT_TRUE(onu_->clearCounters());
  EXPECT_EQ(d_->get_uint(c), 0u);
  const emu::DpoeAttrKey action{kOnu0, edpoe::branch::kActions, edpoe::action::kClearCounters};
  struct Case {
    std::uint8_t code;
    Level level;
  };
  for (const auto& k : {Case{edpoe::rc::kUnsupported, Level::Warning}, Case{edpoe::rc::kSystemBusy, Level::Error}}) {
    SCOPED_TRACE(k.code);
    d_->set_attr_fault(action, emu::DpoeAttrFault{k.code, false, true, 1});
    LogCapture cap("WURO");
    EXPECT_FALSE(onu_->clearCounters());
    EXPECT_TRUE(cap.has(k.level, "Unable to Clear Counters"));
    EXPECT_EQ(onu_->getLastReturnCode(), k.code);
  }
}

// Raw reads: the object table decides what may be asked; TLVs come back
// as hexadecimal text under object and instance.
TEST_F(DpoeOnuTrafficNet, TlvAndObjectReads) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  EXPECT_EQ(onu_->getSupportedDpoeObjects(),
            (std::vector<std::string>{"D-ONU", "Network Port", "Unicast Logical Link", "User Port", "Link Queue",
                                      "Port Queue", "Multicast Logical Link"}));
  d_->clear_requests();
  EXPECT_TRUE(onu_->getTlvs("Bogus", 0, json::array({"D7/0007"})).is_null());
  LogCapture cap("WURO");
  EXPECT_TRUE(onu_->getDpoeObject("Bogus").empty());
  EXPECT_TRUE(cap.has(Level::Error, "Unknown DPoE object Bogus passed to getDpoeObject()"));
  EXPECT_FALSE(onu_->setDpoeObject("D-ONU"));
  EXPECT_TRUE(cap.has(Level::Warning, "setDpoeObject() method is not supported"));
  EXPECT_TRUE(d_->requests().empty());

  const json t = onu_->getTlvs("D-ONU", 0, json::array({"D7/0007"}));
  EXPECT_EQ(t["D-ONU"]["0"]["D7/0007"], (json{{"length", "04"}, {"value", "00080002"}})) << t.dump();
  const json o = onu_->getDpoeObject("D-ONU");
  EXPECT_TRUE(o.is_object() && !o.empty()) << o.dump();
  const json mib = onu_->sendMibUpload(OnuMibUploadArgs{});
  EXPECT_TRUE(mib.contains("D-ONU")) << mib.dump();
}

// The pass-throughs carry at most one frame: a longer request is refused
// before anything goes out; one that just fits is sent.
TEST_F(DpoeOnuTrafficNet, PassThroughsAreBoundedToOneFrame) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  const auto answer = onu_->sendGetRequest(std::string_view("d6 00 00 01 00 d7 00 07"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("D7 00 07 04 00 08 00 02"), std::string::npos) << *answer;

  // The largest TLV run that fits a 1514-byte frame: a context, then one
  // long Set of the multipart leaf.
  auto tlvs_of = [](std::size_t n) {
    Bytes b{0xD6, 0x00, 0x00, 0x01, 0x00};
    while (b.size() < n) b.push_back(0x00);
    return b;
  };
  LogCapture cap("WURO");
  d_->clear_requests();
  EXPECT_EQ(onu_->sendSetRequest(ByteView(tlvs_of(1491)), std::chrono::seconds(0)), std::nullopt);
  EXPECT_EQ(onu_->sendGetRequest(ByteView(tlvs_of(1491)), std::chrono::seconds(0)), std::nullopt);
  EXPECT_EQ(onu_->sendOamMessage(ByteView(Bytes(1497, 0x00)), std::chrono::seconds(0)), std::nullopt);
  EXPECT_EQ(onu_->sendOamMessage(std::string_view(std::string(2 * 1497, '0')), std::chrono::seconds(0)),
            std::nullopt);
  EXPECT_EQ(cap.count(Level::Error, "does not fit one OAM frame"), 4u);
  EXPECT_TRUE(d_->requests().empty());
  // Just fitting: it goes out (no answer awaited).
  onu_->sendSetRequest(ByteView(tlvs_of(1490)), std::chrono::seconds(0));
  Bytes msg(1496, 0x00);
  // An organisation-specific DPoE Get, so the emulated ONU records it.
  const Bytes head{0xFE, 0x00, 0x10, 0x00, 0x01};
  std::copy(head.begin(), head.end(), msg.begin());
  onu_->sendOamMessage(ByteView(msg), std::chrono::seconds(0));
  EXPECT_TRUE(common::eventually([&] { return d_->requests().size() == 2; }))
      << "a request that fits one frame did not arrive";
  EXPECT_EQ(cap.count(Level::Error, "does not fit one OAM frame"), 4u);
}

// Firmware goes over the ONU's own transport as DPoE file transfer; the
// result carries the acknowledgement code.
TEST_F(DpoeOnuTrafficNet, DownloadFirmwareOverTheOnusTransport) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  emu::DpoeFileReceiver rx(*d_);
  ASSERT_NO_FATAL_FAILURE(make_onu());
  common::logging::TempDir dir;
  Bytes contents(1500);
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i % 251);
  const std::string path = dir.file("donu-fw.bin");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
  LogCapture cap("WURO");
  OnuFirmwareArgs args;
  args.file_name = path;
  EXPECT_EQ(onu_->downloadFirmware(args), (std::pair<bool, int>{true, 0}));
  EXPECT_EQ(rx.file_bytes(), contents);
  EXPECT_EQ(rx.file_name(), "donu-fw.bin");
  EXPECT_TRUE(cap.has(Level::Info, "Finished Upgrade"));

  rx.set_write_code(emu::dpoe_file::kBusy);
  cap.clear();
  const auto r = onu_->downloadFirmware(args);
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, 9);
  EXPECT_TRUE(cap.has(Level::Error, "Error downloading firmware - error = "));
  // The transport stays the ONU's and usable afterwards.
  EXPECT_EQ(onu_->getMaxFrameSizeCapability(), 2000);
}

// The Both link's counters: EPON names, the ONU's OAM statistics
// accumulated on the link, and none of the GPON-only names.
TEST_F(DpoeOnuTrafficNet, BothLinkCountersCarryTheOamStatistics) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_NO_FATAL_FAILURE(make_onu());
  ASSERT_TRUE(onu_->adopt_device());
  // EPON reads them as the link's MPCP grants and reports.
  constexpr std::uint8_t kBrMpcp = 0xCC;
  p_->set(emu::PaxuAttrKey{emu::paxu::obj::kPonLink, base_.link, kBrMpcp, 0x5001}, ec::ui(7));
  p_->set(emu::PaxuAttrKey{emu::paxu::obj::kPonLink, base_.link, kBrMpcp, 0x5002}, ec::ui(9));
  const json all = link_->getAllCounters(false, false, true);
  EXPECT_EQ(all.value("TX GATEs", -1), 7) << all.dump();
  EXPECT_EQ(all.value("RX REPORTs", -1), 9);
  for (const char* gone : {"TX Bandwidth Reqs", "RX Bandwidth Reqs", "Bad Key Exchanges", "Good Key Exchanges",
                           "RX PLOAM MIC Errors", "RX OMCI", "TX PLOAM DS Ranging Time", "PLOAM Timeouts"})
    EXPECT_FALSE(all.contains(gone)) << gone;
  ASSERT_TRUE(all.contains("OMCI/OAM Requests"));
  EXPECT_GT(all["OMCI/OAM Requests"].get<long long>(), 0) << "adoption's requests were not counted";

  // Accumulated: a second read adds what came since; clear_on_read forgets it.
  const json first = link_->getAllCounters();
  const long long n1 = first.value("OMCI/OAM Requests", 0LL);
  ASSERT_TRUE(onu_->getMaxFrameSizeCapability());
  const json second = link_->getAllCounters(true, true);
  EXPECT_EQ(second.value("OMCI/OAM Requests", 0LL), n1 + 1);
  const json third = link_->getAllCounters(false);
  EXPECT_EQ(third.value("OMCI/OAM Requests", -1LL), 0);
}

// Registration counts of the management link, by OLT release; the Stat
// forms are cleared by a read that asks for it.
class DpoeOnuCountsNet : public DpoeOnuTrafficNet {
 protected:
  struct Counts {
    std::optional<int> dereg, dereg_after_clear, reg, reg_after_clear;
  };
  void check(const char* release, const Counts& want) {
    ASSERT_NO_FATAL_FAILURE(bring_up(release));
    ASSERT_NO_FATAL_FAILURE(make_onu());
    auto key = [&](std::uint16_t leaf) { return emu::PaxuAttrKey{emu::paxu::obj::kPonLink, base_.link, 0x01, leaf}; };
    p_->set(key(0x5001), ec::ui(3));
    p_->set(key(0x5002), ec::ui(5));
    p_->set(key(0x000B), ec::ui(11));
    EXPECT_EQ(onu_->getDeregistrationCount(false), want.dereg);
    EXPECT_EQ(onu_->getDeregistrationCount(true), want.dereg);
    EXPECT_EQ(onu_->getDeregistrationCount(false), want.dereg_after_clear);
    EXPECT_EQ(onu_->getRegistrationCount(false), want.reg);
    EXPECT_EQ(onu_->getRegistrationCount(true), want.reg);
    EXPECT_EQ(onu_->getRegistrationCount(false), want.reg_after_clear);
  }
};

TEST_F(DpoeOnuCountsNet, StatFormsOnCurrentFirmware) { check("R4.1.0", {3, 0, 5, 0}); }
// No registration count before R2.2.0.
TEST_F(DpoeOnuCountsNet, R210HasTheStatDeregistrationCountOnly) { check("R2.1.0", {3, 0, 0, 0}); }
// Before R2.1.0 the configuration form, which a read never clears.
TEST_F(DpoeOnuCountsNet, BeforeR210TheConfigurationForm) { check("R1.3.0", {11, 11, 0, 0}); }

}  // namespace dpoe_onu_traffic_net_test
}  // namespace wuro
