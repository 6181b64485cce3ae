// Protocol filters and priority maps against an emulated OLT in the test's
// thread: the protocol-action conversion, creation in one or two requests by
// release, reading a filter back by id, and the map's offsets and name.

#include <gtest/gtest.h>

#include "testing/support/wuro/wuro3/olt_test_fixture.h"
#include "wuro/wuro3/priority_map.h"
#include "wuro/wuro3/protocol_filter.h"

namespace wuro::olt_testing {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
namespace rc = emu::paxu::rc;
namespace obj = emu::paxu::obj;

constexpr uint8_t kBranchCfr = 0xCF;
constexpr uint16_t kLeafIngressPort = 0x0002, kLeafCaptureProtocols = 0x0003;
constexpr uint8_t kBranchPriorityMap = 0x7A;
constexpr uint16_t kLeafLinkOffsets = 0x0003;

TEST(ProtocolActionConversion, RecordsInTableOrderOrTheFirstFault) {
  struct Case {
    const char* what;
    std::optional<std::string> direction;
    json table;
    json records;     // empty: refused
    const char* log;  // the ERROR a refusal leaves
  };
  const Case cases[] = {
      {"names", "upstream", json{{"EAPOL", "UMT"}, {"DHCPv4", "drop"}},
       json::array({{{"Protocol", 1}, {"Action", 1}}, {{"Protocol", 2}, {"Action", 0}}}), ""},
      {"numbers, as text keys and integer actions", "downstream", json{{"6", 1}, {"4", 0}},
       json::array({{{"Protocol", 6}, {"Action", 1}}, {{"Protocol", 4}, {"Action", 0}}}), ""},
      {"four upstream", "upstream", json{{"EAPOL", "UMT"}, {"DHCPv4", "UMT"}, {"DHCPv6", "UMT"}, {"PPPoE", "UMT"}},
       json::array({{{"Protocol", 1}, {"Action", 1}},
                    {{"Protocol", 2}, {"Action", 1}},
                    {{"Protocol", 3}, {"Action", 1}},
                    {{"Protocol", 6}, {"Action", 1}}}),
       ""},
      {"five upstream", "upstream",
       json{{"EAPOL", "UMT"}, {"DHCPv4", "UMT"}, {"DHCPv6", "UMT"}, {"PPPoE", "UMT"}, {"ARP", "drop"}}, json::array(),
       "No more than 4 protocols can be specified for upstream filters"},
      {"three downstream", "downstream", json{{"EAPOL", "UMT"}, {"DHCPv4", "UMT"}, {"IGMP", "UMT"}}, json::array(),
       "No more than 2 protocols can be specified for downstream filters"},
      {"unknown protocol", "upstream", json{{"EAPOL", "UMT"}, {"LLDP", "UMT"}}, json::array(),
       "Protocol 'LLDP'' is not supported"},
      {"protocol number out of the table", "upstream", json{{"7", "UMT"}}, json::array(),
       "Protocol '7'' is not supported"},
      {"unknown action", "upstream", json{{"EAPOL", "forward"}}, json::array(), "Action 'forward'' is not supported"},
      {"action number out of the table", "upstream", json{{"EAPOL", 2}}, json::array(), "Action '2'' is not supported"},
      {"no direction", std::nullopt, json{{"EAPOL", "UMT"}}, json::array(),
       "Direction must be set before actions are assigned to the filter"},
      {"empty table", "upstream", json::object(), json::array(), "Control protocols must be specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log("WURO");
    EXPECT_EQ(convertProtocolActions(c.direction, c.table, "ctx"), c.records);
    if (*c.log) { EXPECT_TRUE(log.has(Level::Error, c.log)); }
  }
}

class FilterTest : public OltFixture {
 protected:
  Olt& adopt(const std::string& release) {
    olt_emu_->set_firmware_release(release, "a1b2c3d");
    Olt& o = make({{1, 1, 0}}, true);
    EXPECT_TRUE(o.refresh());
    olt_emu_->clear_requests();
    return o;
  }
  std::vector<emu::PaxuRequest> sets() const {
    std::vector<emu::PaxuRequest> out;
    for (const auto& r : olt_emu_->requests())
      if (r.kind == emu::PaxuRequestKind::Set) out.push_back(r);
    return out;
  }
  void refuse(const emu::PaxuAttrKey& k, uint8_t code) {
    emu::PaxuAttrFault f;
    f.code = code;
    f.on_get = false;
    olt_emu_->set_attr_fault(k, f);
  }
  const json kUp = json{{"EAPOL", "UMT"}, {"DHCPv4", "UMT"}};
};

TEST_F(FilterTest, CreatedInOneRequestFromR220AndReadBackById) {
  Olt& olt = adopt("R2.2.0");
  ProtocolFilter f(olt, "upstream", kUp);
  ASSERT_TRUE(f.getId());
  const auto s = sets();
  ASSERT_EQ(s.size(), 1u);
  // The create on the Device and both fields in the one request.
  EXPECT_EQ(s[0].object_type, obj::kDevice);
  EXPECT_TRUE(olt_emu_->has_object(obj::kProtocolFilter, *f.getId()));
  EXPECT_EQ(f.getDirection(), "upstream");
  EXPECT_EQ(f.getProtocolActions(), kUp);

  // A fresh object reads what the OLT stored.
  olt_emu_->clear_requests();
  ProtocolFilter back(*f.getId(), olt);
  EXPECT_EQ(back.getDirection(), "upstream");
  EXPECT_EQ(back.getProtocolActions(), kUp);
  EXPECT_EQ(olt_emu_->requests().size(), 2u);
  EXPECT_TRUE(back == f);
}

TEST_F(FilterTest, CreatedByASeparateCreateBeforeR220) {
  Olt& olt = adopt("R2.1.0");
  ProtocolFilter f(olt, "downstream", json{{"PPPoE", "drop"}});
  ASSERT_TRUE(f.getId());
  const auto s = sets();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].object_type, obj::kProtocolFilter);
  EXPECT_EQ(s[1].instance, *f.getId());
  ProtocolFilter back(*f.getId(), olt);
  EXPECT_EQ(back.getDirection(), "downstream");
  EXPECT_EQ(back.getProtocolActions(), (json{{"PPPoE", "drop"}}));
}

TEST_F(FilterTest, RefusedFieldsRaiseAndTheCreatedFilterIsDeletedAgain) {
  Olt& olt = adopt("R2.1.0");
  olt_emu_->set_next_instance(obj::kProtocolFilter, 5);
  refuse({obj::kProtocolFilter, 5, kBranchCfr, kLeafCaptureProtocols}, rc::kBadParameters);
  LogCapture log("WURO");
  EXPECT_THROW(ProtocolFilter(olt, "upstream", kUp), ProtocolFilterError);
  EXPECT_FALSE(olt_emu_->has_object(obj::kProtocolFilter, 5));
  EXPECT_TRUE(log.has(Level::Error, "Failed to set Capture Protocols to"));
  EXPECT_TRUE(log.has(Level::Error, "Failed to create Protocol Filter - Bad Parameters"));
}

TEST_F(FilterTest, BadArgumentsRaiseWithNoFrame) {
  // Below R2.2.0 too: the create waits for the checks.
  Olt& olt = adopt("R2.1.0");
  json five = kUp;
  five["DHCPv6"] = "UMT";
  five["ARP"] = "UMT";
  five["PPPoE"] = "UMT";
  EXPECT_THROW(ProtocolFilter(olt, "upstream", five), ProtocolFilterError);
  EXPECT_THROW(ProtocolFilter(olt, "sideways", kUp), ProtocolFilterError);
  EXPECT_THROW(ProtocolFilter(olt, "upstream", json::object()), ProtocolFilterError);
  EXPECT_TRUE(olt_emu_->requests().empty());
}

TEST_F(FilterTest, DirectionIsSetOnceAndActionsFollowIt) {
  Olt& olt = adopt("R2.2.0");
  ProtocolFilter f(olt, "downstream", json{{"IGMP", "UMT"}});
  olt_emu_->clear_requests();
  LogCapture log("WURO");
  EXPECT_FALSE(f.setDirection("upstream"));
  EXPECT_TRUE(log.has(Level::Error, "Cannot modify the direction once set"));
  // Downstream takes two protocols, not three.
  EXPECT_FALSE(f.setProtocolActions(json{{"EAPOL", "UMT"}, {"ARP", "UMT"}, {"IGMP", "drop"}}));
  EXPECT_TRUE(olt_emu_->requests().empty());
  EXPECT_TRUE(f.setProtocolActions(json{{"EAPOL", 1}, {"ARP", "drop"}}));
  EXPECT_EQ(ProtocolFilter(*f.getId(), olt).getProtocolActions(), (json{{"EAPOL", "UMT"}, {"ARP", "drop"}}));
}

TEST_F(FilterTest, UnansweredReadsKeepTheCacheAndDeletionTakesNotFound) {
  Olt& olt = adopt("R2.2.0");
  ProtocolFilter f(olt, "upstream", kUp);
  emu::PaxuReplyPlan silent;
  silent.silent = true;
  olt_emu_->plan_next(silent, 6);
  EXPECT_EQ(f.getDirection(true), "upstream");
  EXPECT_EQ(f.getProtocolActions(true), kUp);
  // A copy keeps its own table.
  ProtocolFilter copy(f);
  EXPECT_EQ(copy.getProtocolActions(), kUp);

  refuse({obj::kProtocolFilter, *f.getId(), emu::paxu::kBranchGeneric, emu::paxu::kLeafActionDelete},
         rc::kInvalidState);
  EXPECT_FALSE(f.removeFromOlt(true));
  olt_emu_->clear_attr_faults();
  EXPECT_TRUE(f.removeFromOlt(true));
  // Gone already: "Not Found" is success.
  EXPECT_TRUE(f.removeFromOlt(true));
}

class MapTest : public FilterTest {
 protected:
  emu::PaxuAttrKey offsets_key(uint32_t id) const { return {obj::kPriorityMap, id, kBranchPriorityMap, kLeafLinkOffsets}; }
};

TEST_F(MapTest, OffsetsAreAlwaysWrittenAndCleanupFreesTheMap) {
  Olt& olt = adopt("R3.1.0");
  olt_emu_->add_object(obj::kPriorityMap, 3);
  PriorityMap m(3, olt);
  // Never written on the OLT: the offsets are unknown, so the map is not free.
  EXPECT_FALSE(m.isDefault());
  const std::vector<int> offs{0, 0, 1, 1, 2, 2, 3, 3};
  ASSERT_TRUE(m.setLinkOffsets(offs));
  olt_emu_->clear_requests();
  ASSERT_TRUE(m.setLinkOffsets(offs));
  EXPECT_EQ(sets().size(), 1u);
  EXPECT_EQ(PriorityMap(3, olt).getLinkOffsets(), offs);
  EXPECT_EQ(m.getHighestOffset(), 3);
  EXPECT_FALSE(m.isDefault());

  LogCapture log("WURO");
  EXPECT_FALSE(m.setLinkOffsets(std::vector<int>{1, 2}));
  EXPECT_TRUE(log.has(Level::Error, "Link offset list must contain 8 entries - 2 entries were specified"));
  EXPECT_FALSE(m.setLinkOffsets(std::nullopt));
  EXPECT_FALSE(m.setName(std::string(33, 'n')));
  EXPECT_TRUE(log.has(Level::Error, "is longer than 32 characters"));
  ASSERT_TRUE(m.setName(std::string(32, 'n')));
  EXPECT_EQ(PriorityMap(3, olt).getName(), std::string(32, 'n'));

  olt_emu_->clear_requests();
  EXPECT_TRUE(m.cleanup(true));
  EXPECT_EQ(sets().size(), 1u);
  EXPECT_EQ(m.getClassifier(), 0);
  EXPECT_FALSE(m.offsetsKnown());
  PriorityMap fresh(3, olt);
  EXPECT_EQ(fresh.getLinkOffsets(), std::vector<int>(8, 0));
  EXPECT_TRUE(fresh.isDefault());
}

TEST_F(MapTest, ARefusedOffsetWriteKeepsTheCache) {
  Olt& olt = adopt("R3.1.0");
  olt_emu_->add_object(obj::kPriorityMap, 4);
  PriorityMap m(4, olt);
  ASSERT_TRUE(m.setLinkOffsets(std::vector<int>(8, 0)));
  refuse(offsets_key(4), rc::kInvalidState);
  LogCapture log("WURO");
  EXPECT_FALSE(m.setLinkOffsets(std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_TRUE(log.has(Level::Error, "Priority Map 4  Failed to update link offsets - Invalid State"));
  EXPECT_TRUE(m.isDefault());
}

}  // namespace
}  // namespace wuro::olt_testing
