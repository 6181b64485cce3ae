// Protocol filters and priority maps against an emulated OLT in the test's
// thread: the protocol-action conversion, creation in one or two requests by
// release, reading a filter back by id, and the map's offsets and name.

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/support/wuro/wuro3/olt_test_fixture.h"
#include "wuro/wuro3/priority_map.h"
#include "wuro/wuro3/protocol_filter.h"
#include "wuro/wuro3/wuro_olt_parts.h"

namespace wuro::olt_testing {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
namespace rc = emu::paxu::rc;
namespace obj = emu::paxu::obj;

// The branch of the first constant is used on two objects here: on a Protocol Filter it holds the
// filter's own fields, on the Device it holds the table of filters.
constexpr uint8_t kPfBranchCfr = 0xCF;
constexpr uint16_t kPfLeafIngressPort = 0x0002, kPfLeafCaptureProtocols = 0x0003;
// Likewise one branch on two objects: a Priority Map's link offsets, and on the PON port the table
// that lists the maps.
constexpr uint8_t kPmBranch = 0x7A;
constexpr uint16_t kPmLeafLinkOffsets = 0x0003, kPmLeafTable = 0x0001;
constexpr uint16_t kPfLeafFilterTable = 0x0001;

// A "-{OC}+" value listing instances of one object type.
emu::Bytes oc_list(uint16_t type, const std::vector<uint32_t>& ids) {
  // The ids keep their order, and an empty list gives a record without elements, which is how a
  // test empties a table.
  std::vector<emu::Bytes> ocs;
  for (uint32_t id : ids) ocs.push_back(ec::oc(type, id));
  return ec::record(ocs);
}

// A refusal covers the whole table: one bad entry after a good one, as with "EAPOL" then "LLDP",
// still yields no records at all.
TEST(ProtocolActionConversion, RecordsInTableOrderOrTheFirstFault) {
  struct Case {
    const char* what;
    std::optional<std::string> direction;
    json table;
    json records;     // empty: refused
    const char* log;  // the ERROR a refusal leaves
  };
  // Expected records follow the order of the table, not of the keys: "6" stands before "4", so a
  // table sorted by key would fail. The refused cases sit just past each limit: five entries
  // against 4 upstream, three against 2 downstream, protocol 7 after PPPoE's 6, action 2 after
  // UMT's 1. The limit counts entries whatever their action, as the fifth upstream one is a
  // "drop".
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
    // One capture for each case, so that an ERROR from an earlier case cannot satisfy this one.
    LogCapture log("WURO");
    EXPECT_EQ(convertProtocolActions(c.direction, c.table, "ctx"), c.records);
    // Accepted tables have an empty text here, and their log is not checked.
    if (*c.log) { EXPECT_TRUE(log.has(Level::Error, c.log)); }
  }
}

class ProtocolFilterTest : public OltFixture {
 protected:
  // The release has to be in the emulator before the refresh, as the number of requests a creation
  // takes depends on it. The request log is cleared last, so tests count just the traffic they
  // cause themselves.
  Olt& adopt(const std::string& release) {
    olt_emu_->set_firmware_release(release, "a1b2c3d");
    Olt& o = make({{1, 1, 0}}, true);
    EXPECT_TRUE(o.refresh());
    olt_emu_->clear_requests();
    return o;
  }
  // Copies of the write requests, in the order they were sent; reads are left out. A later
  // clear_requests does not change the result.
  std::vector<emu::PaxuRequest> sets() const {
    std::vector<emu::PaxuRequest> out;
    for (const auto& r : olt_emu_->requests())
      if (r.kind == emu::PaxuRequestKind::Set) out.push_back(r);
    return out;
  }
  // Makes the OLT answer writes of one attribute with `code`, while reads of it still work. The
  // fault stays until clear_attr_faults, so a test can let the same write fail first and pass
  // later.
  void refuse(const emu::PaxuAttrKey& k, uint8_t code) {
    emu::PaxuAttrFault f;
    f.code = code;
    f.on_get = false;
    olt_emu_->set_attr_fault(k, f);
  }
  // Two entries, which is within the limit of either direction; tests that need a table that is
  // too long add to it.
  const json kUp = json{{"EAPOL", "UMT"}, {"DHCPv4", "UMT"}};
};

TEST_F(ProtocolFilterTest, CreatedInOneRequestFromR220AndReadBackById) {
  Olt& olt = adopt("R2.2.0");
  ProtocolFilter f(olt, "upstream", kUp);
  ASSERT_TRUE(f.getId());
  const auto s = sets();
  // Exactly one write: from R2.2.0 on the fields travel with the create, so there is no moment at
  // which the filter exists without them.
  ASSERT_EQ(s.size(), 1u);
  // The create on the Device and both fields in the one request.
  EXPECT_EQ(s[0].object_type, obj::kDevice);
  EXPECT_TRUE(olt_emu_->has_object(obj::kProtocolFilter, *f.getId()));
  EXPECT_EQ(f.getDirection(), "upstream");
  EXPECT_EQ(f.getProtocolActions(), kUp);

  // A fresh object reads what the OLT stored.
  olt_emu_->clear_requests();
  // Built from the id alone, so the direction and actions can only come from the OLT.
  ProtocolFilter back(*f.getId(), olt);
  EXPECT_EQ(back.getDirection(), "upstream");
  EXPECT_EQ(back.getProtocolActions(), kUp);
  // One read for the direction and one for the actions. The getters above were called before this
  // count, so it also shows that they answered from the cache.
  EXPECT_EQ(olt_emu_->requests().size(), 2u);
  // Equality compares ids only, and two filters without an id are not equal.
  EXPECT_TRUE(back == f);
}

TEST_F(ProtocolFilterTest, CreatedByASeparateCreateBeforeR220) {
  Olt& olt = adopt("R2.1.0");
  ProtocolFilter f(olt, "downstream", json{{"PPPoE", "drop"}});
  ASSERT_TRUE(f.getId());
  const auto s = sets();
  // The create comes first, because the second write, with the fields, is addressed to the
  // instance that the OLT assigned.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].object_type, obj::kProtocolFilter);
  EXPECT_EQ(s[1].instance, *f.getId());
  ProtocolFilter back(*f.getId(), olt);
  EXPECT_EQ(back.getDirection(), "downstream");
  EXPECT_EQ(back.getProtocolActions(), (json{{"PPPoE", "drop"}}));
}

TEST_F(ProtocolFilterTest, RefusedFieldsRaiseAndTheCreatedFilterIsDeletedAgain) {
  Olt& olt = adopt("R2.1.0");
  // Fixing the next instance at 5 lets the fault below be placed on a filter that does not exist
  // yet.
  olt_emu_->set_next_instance(obj::kProtocolFilter, 5);
  // The create itself succeeds and only the write of the protocols fails, which is the case where
  // a half-made filter could be left behind.
  refuse({obj::kProtocolFilter, 5, kPfBranchCfr, kPfLeafCaptureProtocols}, rc::kBadParameters);
  LogCapture log("WURO");
  EXPECT_THROW(ProtocolFilter(olt, "upstream", kUp), ProtocolFilterError);
  // The constructor has to delete instance 5 itself: it throws, so the caller never receives an
  // object or an id to delete it with.
  EXPECT_FALSE(olt_emu_->has_object(obj::kProtocolFilter, 5));
  EXPECT_TRUE(log.has(Level::Error, "Failed to set Capture Protocols to"));
  EXPECT_TRUE(log.has(Level::Error, "Failed to create Protocol Filter - Bad Parameters"));
}

TEST_F(ProtocolFilterTest, BadArgumentsRaiseWithNoFrame) {
  // Below R2.2.0 too: the create waits for the checks.
  Olt& olt = adopt("R2.1.0");
  // Two entries from kUp and three more make five, one above the upstream limit of 4.
  json five = kUp;
  five["DHCPv6"] = "UMT";
  five["ARP"] = "UMT";
  five["PPPoE"] = "UMT";
  EXPECT_THROW(ProtocolFilter(olt, "upstream", five), ProtocolFilterError);
  EXPECT_THROW(ProtocolFilter(olt, "sideways", kUp), ProtocolFilterError);
  EXPECT_THROW(ProtocolFilter(olt, "upstream", json::object()), ProtocolFilterError);
  // With a separate create, a check made too late would already have sent a request. No traffic
  // means that the direction, the count and the empty table are all checked beforehand.
  EXPECT_TRUE(olt_emu_->requests().empty());
}

TEST_F(ProtocolFilterTest, DirectionIsSetOnceAndActionsFollowIt) {
  Olt& olt = adopt("R2.2.0");
  ProtocolFilter f(olt, "downstream", json{{"IGMP", "UMT"}});
  olt_emu_->clear_requests();
  LogCapture log("WURO");
  // The direction is known from the creation, so the change is refused on the host.
  EXPECT_FALSE(f.setDirection("upstream"));
  EXPECT_TRUE(log.has(Level::Error, "Cannot modify the direction once set"));
  // Downstream takes two protocols, not three.
  EXPECT_FALSE(f.setProtocolActions(json{{"EAPOL", "UMT"}, {"ARP", "UMT"}, {"IGMP", "drop"}}));
  // Both refusals, the direction and the third protocol, are decided without asking the OLT.
  EXPECT_TRUE(olt_emu_->requests().empty());
  // Two entries just fit downstream. The integer 1 is accepted as an action and reads back by
  // name, as "UMT" in the next check.
  EXPECT_TRUE(f.setProtocolActions(json{{"EAPOL", 1}, {"ARP", "drop"}}));
  // The new table replaces the old one instead of being merged into it: the "IGMP" entry from the
  // creation is gone.
  EXPECT_EQ(ProtocolFilter(*f.getId(), olt).getProtocolActions(), (json{{"EAPOL", "UMT"}, {"ARP", "drop"}}));
}

TEST_F(ProtocolFilterTest, UnansweredReadsKeepTheCacheAndDeletionTakesNotFound) {
  Olt& olt = adopt("R2.2.0");
  ProtocolFilter f(olt, "upstream", kUp);
  emu::PaxuReplyPlan silent;
  silent.silent = true;
  // The next six requests get no reply, which covers both forced reads below.
  olt_emu_->plan_next(silent, 6);
  // The forced update goes past the cache to the OLT; when that gets no answer, the value known
  // before is returned, not nullopt.
  EXPECT_EQ(f.getDirection(true), "upstream");
  EXPECT_EQ(f.getProtocolActions(true), kUp);
  // A copy keeps its own table.
  ProtocolFilter copy(f);
  EXPECT_EQ(copy.getProtocolActions(), kUp);

  // The fault sits on the delete action of this one filter, so the deletion is answered with
  // Invalid State.
  refuse({obj::kProtocolFilter, *f.getId(), emu::paxu::kBranchGeneric, emu::paxu::kLeafActionDelete},
         rc::kInvalidState);
  // A refusal other than "Not Found" is reported as a failure, and the filter can be deleted later
  // with the same object, as happens once the fault is cleared.
  EXPECT_FALSE(f.removeFromOlt(true));
  olt_emu_->clear_attr_faults();
  EXPECT_TRUE(f.removeFromOlt(true));
  // Gone already: "Not Found" is success.
  EXPECT_TRUE(f.removeFromOlt(true));
}

// Builds on the filter fixture for its adopt, sets and refuse helpers.
class PriorityMapTest : public ProtocolFilterTest {
 protected:
  // Address of one map's link offsets, used both to place a fault and to read the stored bytes.
  emu::PaxuAttrKey offsets_key(uint32_t id) const { return {obj::kPriorityMap, id, kPmBranch, kPmLeafLinkOffsets}; }
};

TEST_F(PriorityMapTest, OffsetsAreAlwaysWrittenAndCleanupFreesTheMap) {
  Olt& olt = adopt("R3.1.0");
  // The map is put on the emulator directly; the object under test only refers to it by id.
  olt_emu_->add_object(obj::kPriorityMap, 3);
  PriorityMap m(3, olt);
  // Never written on the OLT: the offsets are unknown, so the map is not free.
  EXPECT_FALSE(m.isDefault());
  // Eight entries are required; the largest here is 3, which getHighestOffset returns below.
  const std::vector<int> offs{0, 0, 1, 1, 2, 2, 3, 3};
  ASSERT_TRUE(m.setLinkOffsets(offs));
  olt_emu_->clear_requests();
  // The same offsets again still cost one write: the cache is not used to skip it.
  ASSERT_TRUE(m.setLinkOffsets(offs));
  EXPECT_EQ(sets().size(), 1u);
  EXPECT_EQ(PriorityMap(3, olt).getLinkOffsets(), offs);
  EXPECT_EQ(m.getHighestOffset(), 3);
  EXPECT_FALSE(m.isDefault());

  LogCapture log("WURO");
  EXPECT_FALSE(m.setLinkOffsets(std::vector<int>{1, 2}));
  EXPECT_TRUE(log.has(Level::Error, "Link offset list must contain 8 entries - 2 entries were specified"));
  EXPECT_FALSE(m.setLinkOffsets(std::nullopt));
  // The limit is 32 characters: 33 are refused here and exactly 32 are accepted below.
  EXPECT_FALSE(m.setName(std::string(33, 'n')));
  EXPECT_TRUE(log.has(Level::Error, "is longer than 32 characters"));
  ASSERT_TRUE(m.setName(std::string(32, 'n')));
  EXPECT_EQ(PriorityMap(3, olt).getName(), std::string(32, 'n'));

  olt_emu_->clear_requests();
  // A single write frees the map on the OLT.
  EXPECT_TRUE(m.cleanup(true));
  EXPECT_EQ(sets().size(), 1u);
  EXPECT_EQ(m.getClassifier(), 0);
  // After the cleanup this object no longer claims to know its offsets, so the zeros are checked
  // through a fresh object that reads them.
  EXPECT_FALSE(m.offsetsKnown());
  PriorityMap fresh(3, olt);
  EXPECT_EQ(fresh.getLinkOffsets(), std::vector<int>(8, 0));
  EXPECT_TRUE(fresh.isDefault());
}

TEST_F(PriorityMapTest, ARefusedOffsetWriteKeepsTheCache) {
  Olt& olt = adopt("R3.1.0");
  olt_emu_->add_object(obj::kPriorityMap, 4);
  PriorityMap m(4, olt);
  ASSERT_TRUE(m.setLinkOffsets(std::vector<int>(8, 0)));
  // The fault comes after the first write, so that the cache already holds eight zeros.
  refuse(offsets_key(4), rc::kInvalidState);
  LogCapture log("WURO");
  EXPECT_FALSE(m.setLinkOffsets(std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_TRUE(log.has(Level::Error, "Priority Map 4  Failed to update link offsets - Invalid State"));
  // Still default because the cached zeros stayed; had the refused ones been cached, the map would
  // count as in use.
  EXPECT_TRUE(m.isDefault());
}

class OltFilterListTest : public ProtocolFilterTest {
 protected:
  // Writes the Device's filter table directly, so a test decides which ids the next list update
  // finds.
  void list_filters(const std::vector<uint32_t>& ids) {
    olt_emu_->set({obj::kDevice, 0, kPfBranchCfr, kPfLeafFilterTable}, oc_list(obj::kProtocolFilter, ids));
  }
  // Ids of the listed filters in list order. Each listed filter must have an id, as it is
  // dereferenced without a check.
  std::vector<uint32_t> listed(Olt& olt) {
    std::vector<uint32_t> out;
    const auto lists = olt.objectLists();
    for (const auto& f : lists->protocolFilterList) out.push_back(*f->getId());
    return out;
  }
};

TEST_F(OltFilterListTest, CreatedFiltersAreListedAndFoundByActions) {
  Olt& olt = adopt("R2.2.0");
  auto up = olt.createProtocolFilter("upstream", kUp);
  auto down = olt.createProtocolFilter("downstream", json{{"IGMP", "UMT"}});
  ASSERT_TRUE(up && down);
  // New filters are appended, so the list is in order of creation.
  EXPECT_EQ(listed(olt), (std::vector<uint32_t>{*up->getId(), *down->getId()}));
  // Returns the listed object itself. Direction and table must both match in full: the same
  // actions for the other direction, or only a part of the table, find nothing.
  EXPECT_EQ(olt.getProtocolFilterByActions("upstream", kUp), up);
  EXPECT_EQ(olt.getProtocolFilterByActions("downstream", kUp), nullptr);
  EXPECT_EQ(olt.getProtocolFilterByActions("upstream", json{{"EAPOL", "UMT"}}), nullptr);
  // By id: a copy, not the listed object.
  auto copy = olt.getProtocolFilter(*down->getId());
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, down);
  EXPECT_EQ(copy->getProtocolActions(), (json{{"IGMP", "UMT"}}));
  EXPECT_FALSE(olt.doesProtocolFilterExist(999));
  // A refused creation lists nothing.
  EXPECT_EQ(olt.createProtocolFilter("upstream", json{{"LLDP", "UMT"}}), nullptr);
  // Still the two filters from before the refused creation.
  EXPECT_EQ(listed(olt).size(), 2u);
}

TEST_F(OltFilterListTest, TheListFollowsTheFilterTable) {
  Olt& olt = adopt("R2.2.0");
  auto a = olt.createProtocolFilter("upstream", kUp);
  auto b = olt.createProtocolFilter("downstream", json{{"ARP", "drop"}});
  // A filter on the OLT this host never listed.
  ProtocolFilter other(olt, "upstream", json{{"PPPoE", "UMT"}});
  // The table names `a` and `other` but not `b`, so one update has to keep, add and drop a filter.
  list_filters({*a->getId(), *other.getId()});
  olt_emu_->clear_requests();
  olt.updateProtocolFilterList();
  EXPECT_EQ(listed(olt), (std::vector<uint32_t>{*a->getId(), *other.getId()}));
  // The dropped filter is forgotten without a request to delete it.
  EXPECT_TRUE(sets().empty());
  EXPECT_TRUE(olt_emu_->has_object(obj::kProtocolFilter, *b->getId()));
  // The added filter can be found by its actions, so the update has read them and not just the id.
  EXPECT_EQ(olt.getProtocolFilterByActions("upstream", json{{"PPPoE", "UMT"}})->getId(), other.getId());

  // No answer changes nothing.
  emu::PaxuReplyPlan silent;
  silent.silent = true;
  olt_emu_->plan_next(silent, 3);
  // The table is emptied as well, so an update that did get an answer would clear the list. Two
  // filters remaining shows that silence is not taken for an empty table.
  list_filters({});
  olt.updateProtocolFilterList();
  EXPECT_EQ(listed(olt).size(), 2u);
}

TEST_F(OltFilterListTest, RefreshListsTheOltsFilters) {
  olt_emu_->set_firmware_release("R2.2.0", "a1b2c3d");
  preload_pon_port(*olt_emu_, true);
  services_.parts = std::make_shared<WuroOltParts>();
  Olt& olt = make({{1, 1, 0}}, true);
  ASSERT_TRUE(olt.refresh());
  ProtocolFilter f(olt, "upstream", kUp);
  // The filter was built directly and is not in the Olt's list; the second refresh can only learn
  // of it from this table.
  list_filters({*f.getId()});
  ASSERT_TRUE(olt.refresh());
  EXPECT_EQ(listed(olt), (std::vector<uint32_t>{*f.getId()}));
  EXPECT_EQ(olt.getProtocolFilterList()[0]->getProtocolActions(), kUp);
}

TEST_F(OltFilterListTest, ARefusedDeletionKeepsTheFilterListed) {
  Olt& olt = adopt("R2.2.0");
  auto f = olt.createProtocolFilter("upstream", kUp);
  const uint32_t id = *f->getId();
  refuse({obj::kProtocolFilter, id, emu::paxu::kBranchGeneric, emu::paxu::kLeafActionDelete}, rc::kInvalidState);
  LogCapture log("WURO");
  EXPECT_FALSE(olt.deleteProtocolFilter(f));
  EXPECT_TRUE(log.has(Level::Error, "Protocol Filter " + std::to_string(id) + "  Failed to delete  - Invalid State"));
  // The list changes only once the OLT has accepted the deletion; otherwise the host would lose
  // track of a filter that still exists.
  EXPECT_EQ(listed(olt), std::vector<uint32_t>{id});
  olt_emu_->clear_attr_faults();
  // A copy names the listed filter by its id.
  EXPECT_TRUE(olt.deleteProtocolFilter(olt.getProtocolFilter(id)));
  EXPECT_TRUE(listed(olt).empty());
  EXPECT_FALSE(olt_emu_->has_object(obj::kProtocolFilter, id));
  olt_emu_->clear_requests();
  // Once off the list, a filter is refused without a request, although `f` still carries its id.
  // That differs from removeFromOlt, which asks the OLT and takes "Not Found" as success.
  EXPECT_FALSE(olt.deleteProtocolFilter(f));
  EXPECT_FALSE(olt.deleteProtocolFilter(nullptr));
  EXPECT_TRUE(olt_emu_->requests().empty());
}

class OltMapListTest : public PriorityMapTest {
 protected:
  // Maps 1..3 in the PON port's table: 1 in use, 2 never written, 3 free.
  void preload_maps() {
    // Only the objects and the table are made here; the offsets that make map 1 used and map 3
    // free are written by the tests.
    for (uint32_t id : {1u, 2u, 3u}) olt_emu_->add_object(obj::kPriorityMap, id);
    olt_emu_->set({obj::kPonPort, 0, kPmBranch, kPmLeafTable}, oc_list(obj::kPriorityMap, {1, 2, 3}));
  }
};

TEST_F(OltMapListTest, NextAvailableSkipsMapsInUseAndMapsNeverRead) {
  preload_maps();
  Olt& olt = adopt("R3.1.0");
  PriorityMap(1, olt).setLinkOffsets(std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1});
  PriorityMap(3, olt).setLinkOffsets(std::vector<int>(8, 0));
  // Map 1 has offsets other than zero and map 2's are unknown, so the first map known to hold
  // eight zeros is 3.
  auto next = olt.getNextAvailPriorityMap();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->getId(), 3u);
  EXPECT_EQ(olt.getPriorityMapList().size(), 3u);
  // Unlike a filter looked up by id, a map is returned as the listed object, not as a copy.
  EXPECT_EQ(olt.getPriorityMap(3), next);
  EXPECT_EQ(olt.getPriorityMapByOffsets(std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1})->getId(), 1u);
  // Asking for unknown offsets must not match map 2, whose offsets are unknown too.
  EXPECT_EQ(olt.getPriorityMapByOffsets(std::nullopt), nullptr);
  // Map 2's offsets become readable: it is free now and comes first.
  PriorityMap(2, olt).setLinkOffsets(std::vector<int>(8, 0));
  // The zeros were written through a separate object, so the listed map 2 has to read its offsets
  // again before it counts as free.
  EXPECT_EQ(olt.getNextAvailPriorityMap()->getId(), 2u);
}

TEST_F(OltMapListTest, BeforeR310ThereAreNoMapsAndNoTraffic) {
  preload_maps();
  Olt& olt = adopt("R3.0.0");
  EXPECT_EQ(olt.getNextAvailPriorityMap(), nullptr);
  // Even a forced update sends nothing on this release, although the emulator does hold maps and a
  // table.
  EXPECT_TRUE(olt.getPriorityMapList(true).empty());
  EXPECT_FALSE(olt.doesPriorityMapExist(1));
  EXPECT_TRUE(olt_emu_->requests().empty());
}

TEST_F(OltMapListTest, CleanupDeletesTheFiltersAndFreesEveryMap) {
  preload_maps();
  Olt& olt = adopt("R3.1.0");
  auto f = olt.createProtocolFilter("upstream", kUp);
  ASSERT_TRUE(f);
  ASSERT_EQ(olt.getPriorityMapList().size(), 3u);
  ASSERT_TRUE(olt.getPriorityMap(1)->setLinkOffsets(std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3}));
  // What eight zeros look like on the OLT: a map outside the table.
  olt_emu_->add_object(obj::kPriorityMap, 9);
  // Map 9 supplies the stored form of eight zeros for comparison, so the test need not spell out
  // the bytes.
  ASSERT_TRUE(PriorityMap(9, olt).setLinkOffsets(std::vector<int>(8, 0)));
  const auto zeros = olt_emu_->get(offsets_key(9));
  ASSERT_TRUE(zeros);
  // Without this difference beforehand, the comparison after the cleanup would prove nothing for
  // map 1.
  ASSERT_NE(olt_emu_->get(offsets_key(1)), zeros);
  olt.cleanup();
  EXPECT_FALSE(olt_emu_->has_object(obj::kProtocolFilter, *f->getId()));
  // Map 2 was never written before, so the cleanup also has to write maps whose offsets are
  // unknown.
  for (uint32_t id : {1u, 2u, 3u}) EXPECT_EQ(olt_emu_->get(offsets_key(id)), zeros) << id;
}

// On the emulated OLT's object model, which checks the filter's fields and
// counts the links that name it.
class FilterOnModelTest : public OltFixture {
 protected:
  // Members of this class would be destroyed before those of the base, so the models would go
  // while the Olt still exists. Resetting by hand puts the Olt first.
  ~FilterOnModelTest() override {
    olt_.reset();
    objects_.reset();
    pon_.reset();
  }
  Olt& adopt(const std::string& release) {
    olt_emu_->set_firmware_release(release, "a1b2c3d");
    // The models are attached to the emulator before the Olt's first refresh, so that refresh
    // already runs against them.
    pon_ = std::make_unique<emu::OltPonPortModel>(*olt_emu_);
    objects_ = std::make_unique<emu::OltObjectModel>(*olt_emu_);
    services_.parts = std::make_shared<WuroOltParts>();
    Olt& o = make({{1, 1, 0}}, true);
    EXPECT_TRUE(o.refresh());
    olt_emu_->clear_requests();
    return o;
  }
  std::unique_ptr<emu::OltPonPortModel> pon_;
  std::unique_ptr<emu::OltObjectModel> objects_;
  const json kUp = json{{"EAPOL", "UMT"}, {"DHCPv4", "UMT"}};
};

TEST_F(FilterOnModelTest, OneRequestFromR220TwoBefore) {
  for (const char* release : {"R2.2.0", "R2.1.0"}) {
    SCOPED_TRACE(release);
    Olt& olt = adopt(release);
    auto f = olt.createProtocolFilter("upstream", kUp);
    ASSERT_TRUE(f);
    // The flag selects the expected numbers: one write that creates and fills the filter, or a
    // bare create followed by a write of the fields. Either way there is one create.
    const bool one = std::string(release) == "R2.2.0";
    EXPECT_EQ(objects_->creates_with_fields(obj::kProtocolFilter), one ? 1 : 0);
    EXPECT_EQ(objects_->creates_of(obj::kProtocolFilter), 1);
    const auto reqs = olt_emu_->requests();
    EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(),
                            [](const auto& r) { return r.kind == emu::PaxuRequestKind::Set; }),
              one ? 1 : 2);
    const auto on_olt = objects_->filter(*f->getId());
    ASSERT_TRUE(on_olt);
    EXPECT_EQ(on_olt->direction, emu::OltObjectModel::Direction::Upstream);
    // Pairs of protocol and action as the model stored them: EAPOL 1 and DHCPv4 2, each with UMT
    // 1.
    EXPECT_EQ(on_olt->protocols, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}, {2, 1}}));
    EXPECT_EQ(olt.getProtocolFilterByActions("upstream", kUp), f);
    // The next release starts from nothing: the Olt goes before the models, as in the destructor,
    // and the emulator is reset last. `f` still exists at this point, but holds only a weak
    // reference to the Olt.
    olt_.reset();
    objects_.reset();
    pon_.reset();
    olt_emu_->reset();
  }
}

TEST_F(FilterOnModelTest, RefreshAfterAResetReadsTheFilterTableAndKeepsTheFilter) {
  Olt& olt = adopt("R2.2.0");
  auto f = olt.createProtocolFilter("upstream", kUp);
  ASSERT_TRUE(f);
  // The OLT comes back from its reset with the objects it had.
  objects_->reset_keeping_objects();
  // Forgotten here as an OLT reset forgets them, so only the OLT's own table
  // can bring the filter back.
  ASSERT_TRUE(olt.setObjectLists({}));
  olt_emu_->clear_requests();
  ASSERT_TRUE(olt.refresh());
  // Counts read items, not requests, since one request can carry several.
  int table_reads = 0;
  for (const auto& r : olt_emu_->requests())
    if (r.kind == emu::PaxuRequestKind::Get)
      for (const auto& i : r.items)
        if (i.branch == kPfBranchCfr && i.leaf == kPfLeafFilterTable) ++table_reads;
  // The refresh reads the filter table, and does so just once.
  EXPECT_EQ(table_reads, 1);
  const auto lists = olt.objectLists();
  ASSERT_EQ(lists->protocolFilterList.size(), 1u);
  EXPECT_EQ(lists->protocolFilterList[0]->getId(), f->getId());
  // The forced read asks the OLT, so the actions are shown to have survived its reset and do not
  // come from a cache.
  EXPECT_EQ(lists->protocolFilterList[0]->getProtocolActions(true), kUp);
}

TEST_F(FilterOnModelTest, AReferencedFilterStaysOnTheOltAndListed) {
  Olt& olt = adopt("R2.2.0");
  auto f = olt.createProtocolFilter("upstream", kUp);
  ASSERT_TRUE(f);
  const uint32_t link = objects_->add_pon_link();
  // While a link names the filter, the model refuses to delete it, without any fault placed by the
  // test.
  objects_->set_link_filter(link, *f->getId());
  LogCapture log("WURO");
  EXPECT_FALSE(olt.deleteProtocolFilter(f));
  EXPECT_TRUE(log.has(Level::Error, "Failed to delete  - Invalid State"));
  EXPECT_TRUE(objects_->filter(*f->getId()));
  // The lookup by id still succeeds, so the refused deletion left the filter in the Olt's list.
  EXPECT_EQ(olt.getProtocolFilter(*f->getId())->getProtocolActions(), kUp);
  // Filter id 0 takes the reference off the link, after which the same deletion goes through.
  objects_->set_link_filter(link, 0);
  EXPECT_TRUE(olt.deleteProtocolFilter(f));
  EXPECT_FALSE(objects_->filter(*f->getId()));
  EXPECT_FALSE(olt.doesProtocolFilterExist(*f->getId()));
}

}  // namespace
}  // namespace wuro::olt_testing
