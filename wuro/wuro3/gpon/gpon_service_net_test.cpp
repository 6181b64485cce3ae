// The embedded service over the wire: an adopted emulated XGS-PON OLT over
// a veth pair with one registered ONU of four UNIs; the ONU and link
// objects provision, read back and remove the service through the ONU's own
// OMCI engine, and the emulated ONU's store shows what is left.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_l2_model.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/omci_personality.h"
#include "testing/emulator/omci_vlan_rows.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/wuro3/gpon_onu_net.h"
#include "wuro/wuro3/flooding_link.h"
#include "wuro/wuro3/gpon/gpon_link.h"
#include "wuro/wuro3/gpon/gpon_onu.h"
#include "wuro/wuro3/gpon/gpon_service.h"
#include "wuro/wuro3/network.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"

namespace wuro {
namespace gpon_service_net_test {

using namespace olt_testing;
using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;
namespace mt = emu::omci_mt;

constexpr const char* kSvcOlt = "02:00:00:00:0e:71";
constexpr const char* kSvcVendor = "BRAV";
constexpr std::uint32_t kSvcVssn = 0x00abcdef;
constexpr int kSvcAlloc = 0x500;
constexpr std::uint8_t kSvcBrPloam = 0x10;
constexpr std::uint16_t kSvcLfXgemPortId = 0x0009;
constexpr const char* kSvcExtVlan = "ExtendedVlanTaggingOperationConfigurationData";
constexpr const char* kSvcRules = "received_frame_vlan_tagging_operation_table";
constexpr std::uint16_t kSvcClassBridgePort = 47, kSvcClassPriorityQueue = 277;

using Me = std::pair<std::string, std::uint16_t>;

// The next such request is answered with this result and not executed.
emu::OmciFault refused(std::uint8_t type, std::uint16_t cls, std::uint8_t result = emu::omci_result::ProcError) {
  emu::OmciFault f;
  f.msg_type = type;
  f.class_id = cls;
  f.result = result;
  return f;
}

// The service MEs a provisioning may leave; T-CONTs and priority queues are
// the ONU's own and are looked at by value.
const char* const kSvcClasses[] = {"GalEthernetProfile",
                                       "MacBridgeServiceProfile",
                                       "GemPortNetworkCtp",
                                       "GemInterworkingTp",
                                       "MacBridgePortConfigurationData",
                                       "VlanTaggingFilterData",
                                       kSvcExtVlan};

class GponServiceNet : public GponOnuNetTest {
 protected:
  GponServiceNet() : GponOnuNetTest(kSvcOlt) {}

  void bring_up() {
    emu::OmciOnuProfile prof;
    prof.uni_ports = 4;
    bring_up_onu("R4.1.0", kSvcVendor, kSvcVssn, prof);
    ASSERT_TRUE(olt_->ponPort()->setAutoOnuIdAssignment(false));
    link_ = std::dynamic_pointer_cast<GponLink>(onu_->addDataLink(kSvcAlloc));
    ASSERT_NE(link_, nullptr);
  }
  void TearDown() override {
    link_.reset();
    GponOnuNetTest::TearDown();
  }

  std::set<Me> service_mes() const {
    std::set<Me> out;
    for (const char* c : kSvcClasses)
      for (auto i : ont_->instances(c)) out.insert({c, i});
    return out;
  }
  // (class, instance) of the requests of one type, in arrival order.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sent(std::uint8_t type) const {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
    for (const auto& r : ont_->requests_of(type)) out.push_back({r.msg.class_id, r.msg.instance});
    return out;
  }
  std::vector<emu::VlanRuleRow> rules(std::uint16_t inst) const {
    return emu::decode_vlan_rows(ont_->table(kSvcExtVlan, inst, kSvcRules));
  }
  static std::set<Me> listed(const json& me) {
    std::set<Me> out;
    for (const auto& [cls, insts] : me.items())
      for (const auto& [i, _] : insts.items()) out.insert({cls, static_cast<std::uint16_t>(std::stoi(i))});
    return out;
  }

  std::shared_ptr<GponLink> link_;
};

const std::set<Me> kSvcCTagOnTwoUnis = {{"GalEthernetProfile", 3},
                                     {"MacBridgeServiceProfile", 513},
                                     {"GemPortNetworkCtp", 256},
                                     {"GemInterworkingTp", 32769},
                                     {"MacBridgePortConfigurationData", 8449},
                                     {"MacBridgePortConfigurationData", 517},
                                     {"MacBridgePortConfigurationData", 518},
                                     {"VlanTaggingFilterData", 8449},
                                     {kSvcExtVlan, 516},
                                     {kSvcExtVlan, 517}};

// Provisioning, read-back and removal of "Add C-Tag" 100 on UNI ports 1 and 2.
TEST_F(GponServiceNet, AddCTagOnTwoUnisProvisionsReadsBackAndCleansUp) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ont_->clear_requests();
  json me = json::object();
  ServiceTrafficArgs a;
  a.traffic_type = "Add C-Tag";
  a.ctag = 100;
  a.uniPorts = {1, 2};
  a.meChanges = &me;
  a.createBcast = false;
  ASSERT_TRUE(link_->enableUserTraffic(a));

  // The MIB Reset comes before any write.
  const auto log = ont_->requests();
  const auto first_of = [&](std::uint8_t t) {
    for (std::size_t i = 0; i < log.size(); ++i)
      if (log[i].msg.msg_type == t) return i;
    return log.size();
  };
  ASSERT_LT(first_of(mt::MibReset), log.size());
  EXPECT_LT(first_of(mt::MibReset), first_of(mt::Create));
  EXPECT_LT(first_of(mt::MibReset), first_of(mt::Set));
  EXPECT_EQ(ont_->mib_resets(), 1);

  EXPECT_EQ(service_mes(), kSvcCTagOnTwoUnis);
  EXPECT_EQ(ont_->get_uint("Tcont", 0x8000, "alloc_id"), static_cast<std::uint64_t>(kSvcAlloc)) << "the first free T-CONT";
  for (const auto& [cls, inst] : sent(mt::Set)) EXPECT_NE(cls, kSvcClassPriorityQueue) << "queue 256 is not the T-CONT";
  EXPECT_EQ(ont_->get_uint("GemPortNetworkCtp", 256, "port_id"), static_cast<std::uint64_t>(kSvcAlloc));
  EXPECT_EQ(ont_->get_uint("GemPortNetworkCtp", 256, "tcont_pointer"), 0x8000u);
  EXPECT_EQ(ont_->get_uint("GemPortNetworkCtp", 256, "traffic_management_pointer_upstream"), 256u);
  struct Port {
    std::uint16_t id;
    std::uint64_t port_num, tp_type, tp_pointer;
  };
  for (const Port& p : {Port{8449, 2, 5, 32769}, Port{517, 3, 1, 257}, Port{518, 4, 1, 258}}) {
    SCOPED_TRACE(p.id);
    EXPECT_EQ(ont_->get_uint("MacBridgePortConfigurationData", p.id, "bridge_id_pointer"), 513u);
    EXPECT_EQ(ont_->get_uint("MacBridgePortConfigurationData", p.id, "port_num"), p.port_num);
    EXPECT_EQ(ont_->get_uint("MacBridgePortConfigurationData", p.id, "tp_type"), p.tp_type);
    EXPECT_EQ(ont_->get_uint("MacBridgePortConfigurationData", p.id, "tp_pointer"), p.tp_pointer);
  }
  const auto filter = ont_->get_bytes("VlanTaggingFilterData", 8449, "vlan_filter_list");
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ((emu::Bytes{(*filter)[0], (*filter)[1], (*filter)[2]}), (emu::Bytes{0x00, 0x64, 0x00}));
  EXPECT_EQ(ont_->get_uint("VlanTaggingFilterData", 8449, "number_of_entries"), 1u);
  EXPECT_EQ(ont_->get_uint("VlanTaggingFilterData", 8449, "forward_operation"), 16u);
  for (auto [inst, uni] : {std::pair<std::uint16_t, std::uint64_t>{516, 257}, {517, 258}}) {
    SCOPED_TRACE(inst);
    EXPECT_EQ(ont_->get_uint(kSvcExtVlan, inst, "association_type"), 2u);
    EXPECT_EQ(ont_->get_uint(kSvcExtVlan, inst, "associated_me_pointer"), uni);
    const auto r = rules(inst);
    ASSERT_EQ(r.size(), 2u);
    // Priority-tagged frames get the VID and keep their priority.
    EXPECT_EQ(r[0].filter_inner_priority, 8);
    EXPECT_EQ(r[0].filter_inner_vid, 0);
    EXPECT_EQ(r[0].tags_to_remove, 1);
    EXPECT_EQ(r[0].treatment_inner_priority, 8);
    EXPECT_EQ(r[0].treatment_inner_vid, 100);
    EXPECT_EQ(r[0].treatment_inner_tpid_de, 4);
    // Untagged frames get a tag; an unset PCP becomes priority 0.
    EXPECT_EQ(r[1].filter_inner_priority, 15);
    EXPECT_EQ(r[1].filter_inner_vid, 4096);
    EXPECT_EQ(r[1].tags_to_remove, 0);
    EXPECT_EQ(r[1].treatment_inner_priority, 0);
    EXPECT_EQ(r[1].treatment_inner_vid, 100);
    EXPECT_EQ(r[1].treatment_outer_priority, 15);
  }
  std::set<Me> want = kSvcCTagOnTwoUnis;
  want.insert({"Tcont", 0x8000});
  EXPECT_EQ(listed(me), want) << me.dump();

  // Read back from the ONU. A UNI's rules are where provisioning put them:
  // UNI 258 (port 2) is the second in the list, ExtVlan 517.
  EXPECT_EQ(link_->getTrafficType(true), TrafficTypeEnum::AddCTag);
  EXPECT_EQ(link_->getCtag(), 100);
  ont_->set_table(kSvcExtVlan, 516, kSvcRules, {});
  EXPECT_EQ(link_->getTrafficType(true, 258), TrafficTypeEnum::AddCTag);
  EXPECT_EQ(link_->getTrafficType(true, 2), TrafficTypeEnum::AddCTag);
  EXPECT_EQ(link_->getTrafficType(true), TrafficTypeEnum::Disabled) << "an empty table";
  EXPECT_EQ(link_->getCtag(), 0);

  // Removal: reverse order of insertion, the T-CONT released.
  ont_->clear_requests();
  ASSERT_TRUE(link_->cleanupUserTraffic(me));
  using CI = std::pair<std::uint16_t, std::uint16_t>;
  EXPECT_EQ(sent(mt::Delete), (std::vector<CI>{{171, 516},
                                               {171, 517},
                                               {84, 8449},
                                               {47, 8449},
                                               {47, 517},
                                               {47, 518},
                                               {266, 32769},
                                               {268, 256},
                                               {45, 513},
                                               {272, 3}}));
  EXPECT_EQ(ont_->get_uint("Tcont", 0x8000, "alloc_id"), 65535u);
  EXPECT_TRUE(service_mes().empty());
  LogCapture cap("WURO");
  EXPECT_FALSE(link_->cleanupUserTraffic(json::object()));
  EXPECT_TRUE(cap.has(Level::Error, "No OMCI objects have been specified"));
}

// The ONU's enableUserTraffic provisions "Unmodified" on its first Data
// link; a link in no network gets broadcast XGEM port 32766.
TEST_F(GponServiceNet, OnuEnableIsUnmodifiedWithTheNoNetworkBroadcastPort) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  json me = json::object();
  OnuTrafficArgs a;
  a.type = "Add C-Tag";  // not looked at by this call
  a.ctag = 200;
  a.meChanges = &me;
  ASSERT_TRUE(onu_->enableUserTraffic(a));
  EXPECT_EQ(link_->getTrafficType(), TrafficTypeEnum::Unmodified);
  EXPECT_FALSE(ont_->has("VlanTaggingFilterData", 8449));
  // No UNI given: the last one, UNI 4.
  EXPECT_EQ(ont_->get_uint("MacBridgePortConfigurationData", 517, "tp_pointer"), 260u);
  const auto r = rules(516);
  ASSERT_EQ(r.size(), 3u);
  for (const auto& row : r) {
    EXPECT_EQ(row.tags_to_remove, 0);
    EXPECT_EQ(row.treatment_inner_priority, 15) << "nothing added";
  }
  EXPECT_EQ(ont_->get_uint("GemPortNetworkCtp", 266, "port_id"), 32766u);
  EXPECT_EQ(ont_->get_uint("GemPortNetworkCtp", 266, "direction"), 2u);
  EXPECT_TRUE(me["MacBridgePortConfigurationData"].contains("9000")) << me.dump();
  EXPECT_EQ(link_->getTrafficType(true), TrafficTypeEnum::Unmodified) << "read back";

  // allowTraffic takes the type the controller names.
  me = json::object();
  a.uniPorts = {3};
  ASSERT_TRUE(onu_->allowTraffic(a));
  EXPECT_EQ(link_->getTrafficType(true), TrafficTypeEnum::AddCTag);
  EXPECT_EQ(link_->getCtag(), 200);
  EXPECT_EQ(ont_->get_uint("MacBridgePortConfigurationData", 517, "tp_pointer"), 259u);

  // The ONU's MIB Reset takes the service away; the link reads that back.
  ASSERT_TRUE(onu_->disableUserTraffic());
  EXPECT_EQ(link_->getTrafficType(), TrafficTypeEnum::Disabled);
}

TEST_F(GponServiceNet, NetworkFloodingPortGetsBroadcastMesAndTheirRemovalStartsAtTheBridgePort) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  l2_ = std::make_unique<emu::OltL2Model>(*p_);
  p_->add_object(emu::paxu::obj::kEthChannel, 0);
  // The OLT picks the flooding link's XGEM port id itself.
  ASSERT_TRUE(olt_->ponPort()->setAutoOnuIdAssignment(true));
  auto net = olt_->addNetwork("L2Switched", {100, NO_TAG, NO_TAG});
  ASSERT_NE(net, nullptr);
  auto flood = net->getAutoCreatedFloodingLinkObject();
  ASSERT_NE(flood, nullptr);
  // The OLT reports XGEM port 2000 for the network's flooding link.
  p_->set({emu::paxu::obj::kPonLink, flood->getLinkId(), kSvcBrPloam, kSvcLfXgemPortId}, ec::ui(2000));
  ASSERT_EQ(flood->getXGemPortId(true), 2000u);
  ASSERT_EQ(net->getFloodingLink(), 2000u);
  link_->addNetwork(net);

  json me = json::object();
  OnuTrafficArgs a;
  a.type = "Unmodified";
  a.uniPorts = {1};
  a.meChanges = &me;
  ASSERT_TRUE(onu_->allowTraffic(a));
  EXPECT_EQ(ont_->get_uint("GemPortNetworkCtp", 266, "port_id"), 2000u);
  EXPECT_EQ(ont_->get_uint("GemInterworkingTp", 6, "gem_port_network_ctp_pointer"), 266u);
  EXPECT_EQ(ont_->get_uint("GemInterworkingTp", 6, "interworking_option"), 6u);
  EXPECT_EQ(ont_->get_uint("MacBridgePortConfigurationData", 9000, "bridge_id_pointer"), 513u) << "T-CONT offset 0";
  EXPECT_EQ(ont_->get_uint("MacBridgePortConfigurationData", 9000, "port_num"), 8u);
  EXPECT_EQ(ont_->get_uint("MacBridgePortConfigurationData", 9000, "tp_pointer"), 6u);
  EXPECT_EQ(ont_->get_uint("MacBridgePortConfigurationData", 9000, "tp_type"), 5u);
  for (const Me& m : std::set<Me>{{"GemPortNetworkCtp", 266}, {"GemInterworkingTp", 6},
                                  {"MacBridgePortConfigurationData", 9000}})
    EXPECT_TRUE(listed(me).count(m)) << m.first << " " << m.second;

  // A refused Delete of the bridge port stops the removal there.
  LogCapture cap("WURO");
  ont_->clear_requests();
  ont_->add_fault(refused(mt::Delete, kSvcClassBridgePort));
  EXPECT_FALSE(onu_->disableBcastTraffic(2000));
  EXPECT_TRUE(cap.has(Level::Error, "Error disabling broadcast traffic"));
  using CI = std::pair<std::uint16_t, std::uint16_t>;
  EXPECT_EQ(sent(mt::Delete), (std::vector<CI>{{47, 9000}}));
  EXPECT_TRUE(ont_->has("GemInterworkingTp", 6));

  ont_->clear_requests();
  ASSERT_TRUE(onu_->disableBcastTraffic(2000));
  EXPECT_EQ(sent(mt::Delete), (std::vector<CI>{{47, 9000}, {266, 6}, {268, 266}}));
  EXPECT_FALSE(ont_->has("GemPortNetworkCtp", 266));
  EXPECT_TRUE(ont_->has("GemPortNetworkCtp", 256)) << "the unicast port stays";
}

// A provisioning that fails half-way lists what it left on the ONU, so that
// the clean-up can take it away.
TEST_F(GponServiceNet, FailedProvisioningListsWhatItAppliedForTheCleanup) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ont_->add_fault(refused(mt::Create, kSvcClassBridgePort));
  LogCapture cap("WURO");
  json me = json::object();
  ServiceTrafficArgs a;
  a.uniPorts = {1};
  a.meChanges = &me;
  EXPECT_FALSE(link_->enableUserTraffic(a));
  EXPECT_TRUE(cap.has(Level::Error, "Create of ME: MacBridgePortConfigurationData  IE: 8449 failed"));
  const std::set<Me> left = {{"GalEthernetProfile", 3},
                             {"MacBridgeServiceProfile", 513},
                             {"GemPortNetworkCtp", 256},
                             {"GemInterworkingTp", 32769}};
  EXPECT_EQ(service_mes(), left);
  std::set<Me> want = left;
  want.insert({"Tcont", 0x8000});
  EXPECT_EQ(listed(me), want) << me.dump();
  EXPECT_EQ(link_->getTrafficType(), TrafficTypeEnum::Disabled) << "unknown: read from the ONU, which has no rules";

  ASSERT_TRUE(link_->cleanupUserTraffic(me));
  EXPECT_TRUE(service_mes().empty());
  EXPECT_EQ(ont_->get_uint("Tcont", 0x8000, "alloc_id"), 65535u);
}

// A VEIP takes the place of the UNIs: one bridge port and one extended VLAN
// ME, both pointing at it.
TEST_F(GponServiceNet, VeipReplacesTheUniMes) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_TRUE(onu_->setVeipMeId(1025));
  EXPECT_EQ(onu_->getVeipMeId(), 1025);
  ASSERT_TRUE(link_->setUntaggedTraffic({1, 2}));
  EXPECT_EQ(ont_->instances("MacBridgePortConfigurationData"), (std::vector<std::uint16_t>{517, 8449, 9000}));
  EXPECT_EQ(ont_->get_uint("MacBridgePortConfigurationData", 517, "tp_type"), 11u);
  EXPECT_EQ(ont_->get_uint("MacBridgePortConfigurationData", 517, "tp_pointer"), 1025u);
  EXPECT_EQ(ont_->get_uint("MacBridgePortConfigurationData", 517, "port_num"), 7u);
  EXPECT_EQ(ont_->instances(kSvcExtVlan), (std::vector<std::uint16_t>{516}));
  EXPECT_EQ(ont_->get_uint(kSvcExtVlan, 516, "association_type"), 10u);
  EXPECT_EQ(ont_->get_uint(kSvcExtVlan, 516, "associated_me_pointer"), 1025u);
}

// A second provisioning on an unchanged ONU (no MIB Reset) finds its MEs
// present and writes nothing.
TEST_F(GponServiceNet, PresentMesAreNotWrittenAgain) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ServiceTrafficArgs a;
  a.traffic_type = "Add C-Tag";
  a.ctag = 300;
  a.uniPorts = {1};
  a.createBcast = false;
  ASSERT_TRUE(link_->enableUserTraffic(a));
  ont_->clear_requests();
  a.resetMib = false;
  ASSERT_TRUE(link_->enableUserTraffic(a));
  EXPECT_TRUE(sent(mt::Create).empty());
  EXPECT_TRUE(sent(mt::Set).empty()) << "every value read back equals the recipe's";
  // A changed C-VID is a Set of the filter and the rule rows.
  ont_->clear_requests();
  a.ctag = 301;
  ASSERT_TRUE(link_->enableUserTraffic(a));
  EXPECT_TRUE(sent(mt::Create).empty());
  std::set<std::uint16_t> set_classes;
  for (const auto& [cls, inst] : sent(mt::Set)) set_classes.insert(cls);
  EXPECT_EQ(set_classes, (std::set<std::uint16_t>{84, 171}));
  EXPECT_EQ(rules(516).at(1).treatment_inner_vid, 301);
}

}  // namespace gpon_service_net_test
}  // namespace wuro
