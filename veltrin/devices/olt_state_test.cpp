/*
 * Tests OltState by itself, with no database: each test builds an object from a small dictionary,
 * calls it, and reads back results, a copy from get_dict or the captured log. Unicast ids are
 * followed from the pick, which reserves them, to add_onu_service, which stores them and ends the
 * reservation, or unreserve_llids, which gives them up. Pending filters go through create, wait
 * and remove, with a manual clock in place of real waiting. Threaded tests cover the calls that
 * ONU passes of one OLT make at the same time.
 */
#include "veltrin/devices/olt_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "common/clock.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "veltrin/utils/network.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

constexpr const char* kStateOlt = "e8:b4:70:00:00:01";
// Differs from kStateOlt in the last byte, so a log check shows which address a message uses: the
// id messages carry this one from the "NNI" section, the pending-filter messages the address given
// to the constructor.
constexpr const char* kMac = "e8:b4:70:00:00:a1";

// An empty mode leaves the "OLT" section out altogether, so the object has to cope with a missing
// section and not just an empty string.
json base_state(const std::string& mode) {
  json s = {{"NNI", {{"MAC Address", kMac}}},
            {"ONUs", json::object()},
            {"ONU States",
             {{"Disabled", json::array()},
              {"Deregistered", json::array()},
              {"Registered", json::array()},
              {"Unspecified", json::array()}}}};
  if (!mode.empty()) s["OLT"]["PON Mode"] = mode;
  return s;
}

// An "ONUs" section with one ONU per id, each id as its "OLT-Service 0".
json onus_using(int64_t first, int64_t last, const std::string& prefix) {
  // Starts as an object so that an empty range gives {} and not null. Both ends are included: 5121
  // to 5250 makes 130 ONUs.
  json onus = json::object();
  for (int64_t id = first; id <= last; ++id)
    onus[prefix + std::to_string(id)] = {{"Disable", false}, {"OLT-Service 0", id}};
  return onus;
}

class OltStateTest : public ::testing::Test {
 protected:
  testing::ControllerLogFixture log_;
  lg::LogCapture cap_{"Veltrin"};
  // Handed to the objects of the pending-filter tests, whose time-outs then run on this clock and
  // pass only when a test advances it.
  common::ManualClock clock_;
};

// ---- Unicast ids ----

struct NextIdCase {
  const char* name;
  std::string mode;
  json cfg_onus;            // OLT-CFG "ONUs"
  json state_onus;          // OLT-STATE "ONUs"
  // Reserved one by one before the pick, so each must be a new id.
  std::vector<int64_t> reserved;
  // How many services per ONU are looked at, counting from 0: with 2, "OLT-Service 0" and
  // "OLT-Service 1" count and "OLT-Service 2" does not.
  int num_services;
  // Null when the whole range is taken.
  std::optional<int64_t> expected;
};

TEST_F(OltStateTest, NextFreeIdSkipsConfiguredStoredReservedAndBlockedIds) {
  // The blocked ids show at the edges. With 5121 to 5374 in use, the next number 5375 (0x14FF) is
  // blocked, so the pick is 5376. In GPON, 1154 to 1270 are configured, 1271 to 1278 reserved and
  // 1279 (0x4FF) blocked, which leaves 1280.
  const std::vector<NextIdCase> cases = {
      {"empty GPON", "GPON", json::object(), json::object(), {}, 8, MIN_XGS_UNICAST_ID},
      {"no PON mode uses the GPON range", "", json::object(), json::object(), {}, 8, MIN_XGS_UNICAST_ID},
      {"empty EPON", "EPON", json::object(), json::object(), {}, 8, MIN_EPON_UNICAST_ID},
      // Configuration and state split the ids 5121..5374 between them.
      {"EPON past 0x14FF", "EPON", onus_using(5121, 5250, "C"), onus_using(5251, 5374, "S"), {}, 8, 5376},
      {"GPON past 0x4FF", "GPON", onus_using(1154, 1270, "C"), json::object(), {1271, 1272, 1273, 1274, 1275, 1276,
                                                                                   1277, 1278}, 8, 1280},
      {"reserved ids are skipped", "GPON", json::object(), json::object(), {1154, 1155}, 8, 1156},
      {"full GPON range gives null", "GPON", onus_using(1154, 1400, "C"), onus_using(1401, 1530, "S"),
       {1531, 1532, 1533, 1534}, 8, std::nullopt},
      {"full EPON range gives null", "EPON", onus_using(5121, 6013, "C"), json::object(), {}, 8, std::nullopt},
      // Services beyond the count and zero (EPON "no link") do not count as in use.
      {"only the counted services are in use", "GPON",
       {{"C1", {{"OLT-Service 0", 0}, {"OLT-Service 2", 1154}}}}, json::object(), {}, 2, 1154},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json s = base_state(c.mode);
    s["ONUs"] = c.state_onus;
    OltState st(kStateOlt, s);
    for (int64_t id : c.reserved) ASSERT_TRUE(st.reserve_llid(id));
    json cfg = {{"ONUs", c.cfg_onus}};
    auto got = st.get_next_avail_llid(cfg, c.num_services);
    EXPECT_EQ(got, c.expected);
    std::vector<int64_t> reserved = st.get_reserved_llids();
    if (c.expected) {
      // Reservations are listed in the order they were made, so the pick must be the last one.
      EXPECT_EQ(reserved.back(), *c.expected) << "the picked id is reserved";
      // The next pick does not return it again.
      EXPECT_NE(st.get_next_avail_llid(cfg, c.num_services), c.expected);
    } else {
      EXPECT_EQ(reserved.size(), c.reserved.size()) << "nothing reserved when the range is full";
    }
  }
  // The message follows the PON mode: "LLID" for EPON, "Alloc ID" for GPON. The capture has
  // gathered lines from all the cases, so these two can be checked after the loop.
  EXPECT_TRUE(cap_.has(lg::Level::Debug, "OLT e8:b4:70:00:00:a1  Next Avail LLID 5376"));
  EXPECT_TRUE(cap_.has(lg::Level::Debug, "OLT e8:b4:70:00:00:a1  Next Avail Alloc ID 1280"));
}

// Twenty ONU passes pick, then store their ids at once; a few ids are taken
// already (stored, reserved) and 5375 is blocked. Every pass must end with its
// own id and no reservation may be left behind.
TEST_F(OltStateTest, ConcurrentPicksNeverShareAnIdAndStoreTheirReservations) {
  json s = base_state("EPON");
  // Stored ids end at 5372, which leaves 5373 as the lowest free one. Then come 5374 (reserved),
  // 5375 (blocked) and 5376 (configured), so the following picks have to jump to 5377 and up.
  s["ONUs"] = onus_using(5121, 5372, "S");
  OltState st(kStateOlt, s);
  ASSERT_TRUE(st.reserve_llid(5374));
  const json cfg = {{"ONUs", {{"C1", {{"OLT-Service 1", 5376}}}}}};

  constexpr int kPasses = 20;
  std::vector<std::optional<int64_t>> got(kPasses);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kPasses; ++i) {
    threads.emplace_back([&, i] {
      std::string onu = "N" + std::to_string(i);
      // The entry must exist before the id is stored: add_onu_service refuses an ONU without one,
      // and its id would then stay reserved and fail the last check.
      st.onus_init_entry(onu);
      // A start gate: each thread spins until all twenty have arrived, so that the picks really
      // overlap.
      ready.fetch_add(1);
      while (ready.load() < kPasses) std::this_thread::yield();
      // Each thread writes its own element of a vector that was sized beforehand, so the results
      // need no lock.
      got[i] = st.get_next_avail_llid(cfg, 8);
      if (got[i]) st.add_onu_service(onu, "OLT-Service 0", *got[i]);
    });
  }
  for (auto& t : threads) t.join();

  std::set<int64_t> ids;
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value());
    EXPECT_FALSE(blocked_unicast_id(static_cast<int>(*g))) << *g;
    EXPECT_NE(*g, 5374) << "reserved by someone else";
    EXPECT_NE(*g, 5376) << "configured";
    EXPECT_LE(*g, MAX_EPON_UNICAST_ID);
    ids.insert(*g);
  }
  // A set drops duplicates, so fewer than twenty entries would mean that two passes got the same
  // id.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kPasses)) << "duplicate id handed out";
  EXPECT_EQ(*ids.begin(), 5373);
  EXPECT_THAT(st.get_reserved_llids(), ElementsAre(5374)) << "stored ids are no longer reserved";
}

// Follows two ids through their life: a is stored and later removed with its service, b is given
// up without being stored.
TEST_F(OltStateTest, ReservationsLiveUntilStoredOrReleased) {
  OltState st(kStateOlt, base_state("GPON"));
  const json cfg = json::object();
  int64_t a = *st.get_next_avail_llid(cfg, 8);
  int64_t b = *st.get_next_avail_llid(cfg, 8);
  EXPECT_EQ(a, 1154);
  EXPECT_EQ(b, 1155);

  // The pick has already reserved b, so reserving it by hand must fail and leave the list as it
  // was.
  EXPECT_FALSE(st.reserve_llid(b));
  EXPECT_EQ(cap_.count_exact(lg::Level::Error, "OLT e8:b4:70:00:00:a1  Failed to Reserve LLID 1155 - already reserved"),
            1u);

  // No entry for the ONU: the service is not stored and the id stays reserved.
  EXPECT_FALSE(st.add_onu_service("ALPH00000001", "OLT-Service 0", a));
  EXPECT_EQ(cap_.count_exact(lg::Level::Error,
                             "ONU ALPH00000001  Unable to add Service OLT-Service 0 with Unicast ID 1154 - entry in "
                             "ONUs does not exist"),
            1u);
  EXPECT_THAT(st.get_reserved_llids(), ElementsAre(a, b));
  EXPECT_FALSE(st.get_dict()["ONUs"].contains("ALPH00000001"));

  ASSERT_TRUE(st.onus_init_entry("ALPH00000001"));
  ASSERT_TRUE(st.add_onu_service("ALPH00000001", "OLT-Service 0", a));
  EXPECT_THAT(st.get_reserved_llids(), ElementsAre(b));
  EXPECT_EQ(st.get_service_llid("ALPH00000001", "OLT-Service 0"), a);
  // 1154 is stored and 1155 still reserved, so 1156 is next. This pick reserves 1156 in turn,
  // which is why it is among the ids released below.
  EXPECT_EQ(st.get_next_avail_llid(cfg, 8), 1156) << "a stored id counts as in use";

  // Removing the service frees its id for the next pick; dropping b too.
  st.set_service_us_cos("ALPH00000001", "OLT-Service 0", "set", 5);
  ASSERT_TRUE(st.remove_onu_service("ALPH00000001", "OLT-Service 0"));
  EXPECT_EQ(st.get_service_llid("ALPH00000001", "OLT-Service 0"), std::nullopt);
  EXPECT_EQ(st.get_service_us_cos("ALPH00000001", "OLT-Service 0"), std::make_pair(std::string("copy"), int64_t{0}))
      << "the service's internal entry goes with it";
  // 4000 was never reserved, so the call must tolerate unknown ids and still release the others.
  st.unreserve_llids({b, 1156, 4000});
  EXPECT_THAT(st.get_reserved_llids(), IsEmpty());
  EXPECT_TRUE(cap_.has(lg::Level::Debug, "OLT e8:b4:70:00:00:a1  Unreserve LLID 1155"));
  EXPECT_EQ(st.get_next_avail_llid(cfg, 8), 1154);
}

// ---- ONU entries ----

TEST_F(OltStateTest, OnuEntriesAndTheirServiceIds) {
  // A and B share 1200 on purpose, A also holds 65535, and B has a service whose value is text.
  // Together they show how each query treats shared, special and malformed ids.
  json s = base_state("GPON");
  s["ONUs"] = {{"A", {{"Disable", true}, {"Enable Count", 3}, {"OLT-Service 0", 1200}, {"OLT-Service 1", 65535},
                      {"ALLOC ID (OMCC)", 7}}},
               {"B", {{"OLT-Service 0", 1200}, {"OLT-Service 3", 1300}, {"OLT-Service 4", "junk"}}}};
  OltState st(kStateOlt, s);

  // On an existing entry the call sets "Disable" back to false and adds missing counters at 0, but
  // leaves existing counters and service ids alone.
  ASSERT_TRUE(st.onus_init_entry("A"));
  json a = st.get_dict()["ONUs"]["A"];
  EXPECT_EQ(a["Disable"], false);
  EXPECT_EQ(a["Enable Count"], 3) << "kept";
  EXPECT_EQ(a["Disable Count"], 0);
  EXPECT_EQ(a["OLT-Service 0"], 1200);
  EXPECT_EQ(st.get_dict()["_internal"]["ONUs"]["A"], json::object());

  // The result is sorted and free of duplicates: 1200 is held twice but listed once, and "junk" is
  // skipped.
  EXPECT_THAT(st.get_llids(8), ElementsAre(1200, 1300, 65535));
  // With two services counted, B's 1300 in "OLT-Service 3" is out of reach.
  EXPECT_THAT(st.get_llids(2), ElementsAre(1200, 65535));
  EXPECT_THAT(st.get_allocIds_dict(8),
              UnorderedElementsAre(Pair(1200, Pair("B", "OLT-Service 0")), Pair(1300, Pair("B", "OLT-Service 3"))))
      << "65535 left out; a later ONU wins a shared id";
  EXPECT_EQ(st.get_service_llid("B", "OLT-Service 4"), std::nullopt) << "not an integer";
  EXPECT_EQ(st.get_service_llid("Z", "OLT-Service 0"), std::nullopt);
  EXPECT_EQ(st.get_omcc_allocId("A"), 7);
  EXPECT_EQ(st.get_omcc_allocId("B"), NO_UNICAST_ID);

  // B's first three services go; A still holds 1200.
  ASSERT_TRUE(st.clear_onu_services("B", 3));
  // A count of 3 clears services 0 to 2, so 1300 in service 3 is still there. It takes a count of
  // 4 to remove it.
  EXPECT_THAT(st.get_llids(8), ElementsAre(1200, 1300, 65535));
  ASSERT_TRUE(st.clear_onu_services("B", 4));
  EXPECT_THAT(st.get_llids(8), ElementsAre(1200, 65535));
}

TEST_F(OltStateTest, UpstreamCosIsKeptPerServiceWithDefaults) {
  OltState st(kStateOlt, base_state("GPON"));
  EXPECT_EQ(st.get_service_us_cos("A", "OLT-Service 1"), std::make_pair(std::string("copy"), int64_t{0}));
  // Works although A has no entry in "ONUs", unlike add_onu_service, because the setting is kept
  // under "_internal".
  ASSERT_TRUE(st.set_service_us_cos("A", "OLT-Service 1", "set", 6));
  EXPECT_EQ(st.get_service_us_cos("A", "OLT-Service 1"), std::make_pair(std::string("set"), int64_t{6}));
  EXPECT_EQ(st.get_dict()["_internal"]["ONUs"]["A"]["OLT-Service 1"],
            json({{"US CoS Treatment", "set"}, {"US CoS Value", 6}}));
}

// ---- Networks, filters, maps ----

TEST_F(OltStateTest, NniNetworksMatchTagsIgnoringCase) {
  OltState st(kStateOlt, base_state("GPON"));
  // The second call finds this network despite the other case and adds 1155 to it, the third adds
  // nothing because 1154 is already there, and the fourth creates a second network. The first
  // spelling of the tag is the one kept.
  ASSERT_TRUE(st.add_nni_network("s100.c200.cx", 1154));
  ASSERT_TRUE(st.add_nni_network("S100.C200.CX", 1155));
  ASSERT_TRUE(st.add_nni_network("s100.c200.cx", 1154));
  ASSERT_TRUE(st.add_nni_network("s101.cx.cx", 1154));
  json nets = st.get_dict()["NNI Networks"];
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[0], json({{"TAG MATCH", "s100.c200.cx"},
                           {"UNICAST ID", {1154, 1155}},
                           {"PON FLOOD ID", 65535},
                           {"LEARNING TABLE", json::object()},
                           {"SLA-CFG", json::object()},
                           {"Learning Limit", 2046}}));

  // Adding a flood id ignores the case of the tag, whereas get_nni_network needs the exact
  // spelling.
  EXPECT_TRUE(st.add_flood_id_to_nni_networks("S101.CX.CX", 1920));
  EXPECT_EQ(st.get_nni_network("s101.cx.cx")["PON FLOOD ID"], 1920);
  EXPECT_EQ(st.get_nni_network("S101.CX.CX"), json::object()) << "the look-up is exact";
  EXPECT_FALSE(st.add_flood_id_to_nni_networks("s5.cx.cx", 1921));
  EXPECT_EQ(cap_.count_exact(lg::Level::Error,
                             "OLT e8:b4:70:00:00:a1  Unable to add Flood ID 1921 to NNI Network s5.cx.cx - network "
                             "does not exist"),
            1u);

  // The copy handed out does not reach back into the state.
  json copy = st.get_nni_network("s101.cx.cx");
  copy["PON FLOOD ID"] = 1;
  EXPECT_EQ(st.get_nni_network("s101.cx.cx")["PON FLOOD ID"], 1920);
}

TEST_F(OltStateTest, FiltersMapsAndInternalNetworksAreAddedOnce) {
  OltState st(kStateOlt, base_state("GPON"));
  const json f1 = {{"DHCPv4", "UMT"}, {"EAPOL", "drop"}};
  // Two ordered_json objects with the same members in another order are unequal under ==, so the
  // duplicate check has to compare them without regard to order.
  const json f1_reordered = {{"EAPOL", "drop"}, {"DHCPv4", "UMT"}};
  EXPECT_TRUE(st.add_pon_filter(f1));
  EXPECT_FALSE(st.add_pon_filter(f1_reordered)) << "same map in another key order";
  EXPECT_FALSE(st.add_pon_filter(json::object()));
  EXPECT_TRUE(st.add_pon_filter({{"DHCPv4", "pass"}}));
  EXPECT_EQ(st.get_dict()["PON Filters"].size(), 2u);
  EXPECT_TRUE(cap_.has(lg::Level::Debug, "OLT e8:b4:70:00:00:a1  Added Proto Filter - "));

  const json m = {{"Name", "DS-MAP-1"}, {"Priority", {1, 2}}};
  EXPECT_TRUE(st.add_ds_mapping(m));
  EXPECT_FALSE(st.add_ds_mapping(m));
  EXPECT_FALSE(st.add_ds_mapping(json::object()));
  EXPECT_EQ(st.get_dict()["DS-MAP-CFG"], json::array({m}));

  EXPECT_TRUE(st.add_internal_network("Mgmt"));
  // Adding a network a second time still returns true and leaves the entry alone, while a repeated
  // filter or mapping returns false.
  EXPECT_TRUE(st.add_internal_network("Mgmt"));
  EXPECT_FALSE(st.add_internal_network(""));
  EXPECT_EQ(st.get_dict()["Internal Networks"], json({{"Mgmt", json::object()}}));
  EXPECT_EQ(cap_.count_exact(lg::Level::Error,
                             "OLT e8:b4:70:00:00:a1  Unable to add entry to Internal Networks - name not specified"),
            1u);
}

TEST_F(OltStateTest, PendingFiltersAreCreatedOnceAndRemovedOnce) {
  OltState st(kStateOlt, base_state("GPON"), false, &clock_);
  const json f = {{"PPPoE", "UMT"}, {"DHCPv6", "UMT"}};
  EXPECT_FALSE(st.pon_filter_being_created(f));
  EXPECT_TRUE(st.create_pending_pon_filter(f));
  EXPECT_TRUE(st.pon_filter_being_created({{"DHCPv6", "UMT"}, {"PPPoE", "UMT"}}));
  EXPECT_FALSE(st.create_pending_pon_filter({{"DHCPv6", "UMT"}, {"PPPoE", "UMT"}}));
  EXPECT_FALSE(st.create_pending_pon_filter(json::object()));
  // Two errors: one for the duplicate in another key order, one for the empty filter.
  EXPECT_EQ(cap_.count(lg::Level::Error, "OLT e8:b4:70:00:00:01  Unable to create Pending Proto Filter - "), 2u)
      << "pending-filter texts name the object's address";
  EXPECT_TRUE(st.remove_pending_pon_filter(f));
  EXPECT_FALSE(st.remove_pending_pon_filter(f));
  EXPECT_EQ(cap_.count(lg::Level::Error, "OLT e8:b4:70:00:00:01  Unable to remove Pending Proto Filter - "), 1u);
  EXPECT_FALSE(st.pon_filter_being_created(f));

  // The wait has three outcomes: null for an empty filter, true when the filter is not or no
  // longer pending, and false on a time-out. The clock does not move here, so both calls must
  // return without waiting.
  EXPECT_EQ(st.wait_for_pending_pon_filter(json::object(), std::chrono::seconds(5)), std::nullopt);
  EXPECT_EQ(st.wait_for_pending_pon_filter(f, std::chrono::seconds(5)), true) << "not pending: no wait";
  EXPECT_TRUE(cap_.has(lg::Level::Debug, "OLT e8:b4:70:00:00:01  No wait for Pending Proto Filter - "));
}

TEST_F(OltStateTest, AllWaitersAreReleasedTogetherWhenTheFilterIsRemoved) {
  OltState st(kStateOlt, base_state("GPON"), false, &clock_);
  const json f = {{"EAPOL", "UMT"}};
  ASSERT_TRUE(st.create_pending_pon_filter(f));
  std::vector<std::future<std::optional<bool>>> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.push_back(std::async(std::launch::async, [&] { return st.wait_for_pending_pon_filter(f, std::chrono::seconds(30)); }));
  // All three must be waiting before the clock moves. A waiter that started after the advance
  // would count its 30 seconds from the later time.
  ASSERT_TRUE(clock_.await_waiters(3));
  clock_.advance(std::chrono::seconds(29));
  for (auto& w : waiters)
    EXPECT_EQ(w.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << "still pending";
  // The clock stays one second short of the deadline, so the waiters can be released by the
  // removal alone.
  ASSERT_TRUE(st.remove_pending_pon_filter(f));
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(w.get(), true);
  }
}

TEST_F(OltStateTest, AWaitForAFilterThatStaysPendingTimesOut) {
  OltState st(kStateOlt, base_state("GPON"), false, &clock_);
  const json f = {{"EAPOL", "UMT"}};
  ASSERT_TRUE(st.create_pending_pon_filter(f));
  auto w = std::async(std::launch::async, [&] { return st.wait_for_pending_pon_filter(f, std::chrono::seconds(10)); });
  ASSERT_TRUE(clock_.await_waiters(1));
  // Advances by exactly the time-out, so a deadline that has just been reached already counts as
  // passed.
  clock_.advance(std::chrono::seconds(10));
  ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(w.get(), false);
  EXPECT_TRUE(st.pon_filter_being_created(f)) << "a time-out leaves the filter pending";
  EXPECT_TRUE(cap_.has(lg::Level::Debug, "OLT e8:b4:70:00:00:01  Waited for Pending Proto Filter - "));
}

// ---- Values read from the state ----

TEST_F(OltStateTest, ReadValuesFallBackToTheirDefaults) {
  OltState empty(kStateOlt);
  EXPECT_EQ(empty.get_pon_mode(), "");
  EXPECT_TRUE(empty.get_olt_pon_enable());
  EXPECT_EQ(empty.get_olt_max_rtt(), 250);
  EXPECT_EQ(empty.get_protection_peer(), "");
  EXPECT_EQ(empty.get_olt_mac_addr(), "");
  EXPECT_THAT(empty.get_fw_upgrades(), IsEmpty());

  // Each value differs from its default, such as 400 against 250 and false against true, so a
  // getter that fell back to the default would be caught.
  OltState set(kStateOlt, {{"OLT", {{"PON Mode", "EPON"}, {"PON Enable", false}, {"Max Round Trip Time", 400}}},
                      {"Protection", {{"Peer", "e8:b4:70:00:00:02"}}},
                      {"NNI", {{"MAC Address", kMac}}}});
  EXPECT_EQ(set.get_pon_mode(), "EPON");
  EXPECT_FALSE(set.get_olt_pon_enable());
  EXPECT_EQ(set.get_olt_max_rtt(), 400);
  EXPECT_EQ(set.get_protection_peer(), "e8:b4:70:00:00:02");
  EXPECT_EQ(set.get_olt_mac_addr(), kMac);
}

TEST_F(OltStateTest, FirmwareUpgradesAsMapOrList) {
  OltState st(kStateOlt, base_state("GPON"));
  EXPECT_FALSE(st.update_fw_upgrades(json()));
  EXPECT_EQ(cap_.count_exact(lg::Level::Error, "OLT e8:b4:70:00:00:a1  Unable to update FW Upgrades - no data"), 1u);
  // A map contributes its keys and a list its elements. Each update replaces the earlier set, so A
  // is no longer being upgraded once the list with C arrives.
  ASSERT_TRUE(st.update_fw_upgrades({{"A", {{"Status", "Downloading"}}}, {"B", json::object()}}));
  EXPECT_THAT(st.get_fw_upgrades(), ElementsAre("A", "B"));
  EXPECT_TRUE(st.onu_being_upgraded("B"));
  ASSERT_TRUE(st.update_fw_upgrades(json::array({"C"})));
  EXPECT_THAT(st.get_fw_upgrades(), ElementsAre("C"));
  EXPECT_FALSE(st.onu_being_upgraded("A"));
  EXPECT_TRUE(st.onu_being_upgraded("C"));
}

TEST_F(OltStateTest, RxLevelsWidenTheRangeOnly) {
  // -18.0 ends up as the maximum and -25.0 as the minimum. D's -19.0 lies between them, so it
  // changes nothing and logs nothing.
  OltState st(kStateOlt, base_state("GPON"));
  st.update_minmax_onu_rx_level("A", -20.5);
  st.update_minmax_onu_rx_level("B", -18.0);
  st.update_minmax_onu_rx_level("C", -25.0);
  st.update_minmax_onu_rx_level("D", -19.0);
  json gpon = st.get_dict()["GPON"];
  EXPECT_EQ(gpon["Min ONU RX Level"], -25.0);
  EXPECT_EQ(gpon["Max ONU RX Level"], -18.0);
  EXPECT_EQ(cap_.count_exact(lg::Level::Debug, "OLT: e8:b4:70:00:00:01 ONU: C  Min ONU RX Level set: -25"), 1u);
  EXPECT_EQ(cap_.count(lg::Level::Debug, "ONU: D "), 0u);

  st.set_tx_level(3.25);
  EXPECT_EQ(st.get_tx_level(), 3.25);
}

TEST_F(OltStateTest, AnOnuStateChangeLeavesItInTheNewListOnly) {
  json s = base_state("GPON");
  // A starts in two lists at once, so the change has to clear it from each of them and not stop at
  // the first find. X and Y keep their order.
  s["ONU States"]["Registered"] = {"X", "A", "Y"};
  s["ONU States"]["Unspecified"] = {"A"};
  OltState st(kStateOlt, s);
  ASSERT_TRUE(st.update_onu_states("A", "Deregistered"));
  json states = st.get_dict()["ONU States"];
  EXPECT_EQ(states["Registered"], json({"X", "Y"}));
  EXPECT_EQ(states["Unspecified"], json::array());
  EXPECT_EQ(states["Deregistered"], json({"A"}));
  // Reporting the same state again must not list the ONU twice.
  ASSERT_TRUE(st.update_onu_states("A", "Deregistered"));
  EXPECT_EQ(st.get_dict()["ONU States"]["Deregistered"], json({"A"}));

  EXPECT_FALSE(st.update_onu_states("A", "Gone"));
  EXPECT_EQ(cap_.count_exact(lg::Level::Error, "OLT: e8:b4:70:00:00:a1 ONU: A  Unknown 'ONU States' state: Gone"), 1u);
  // An unknown state is refused before anything is removed, so the ONU stays in the list it was
  // in.
  EXPECT_EQ(st.get_dict()["ONU States"]["Deregistered"], json({"A"}));
}

TEST_F(OltStateTest, WholeDictionaryIsReplacedByANonEmptyStateAndCopiedOut) {
  OltState st(kStateOlt, base_state("GPON"));
  json copy = st.get_dict();
  copy["OLT"]["PON Mode"] = "EPON";
  EXPECT_EQ(st.get_pon_mode(), "GPON") << "get_dict is a deep copy";

  // An empty state is ignored, and the call returns the dictionary as it stands.
  EXPECT_EQ(st.update(json::object()), base_state("GPON"));
  EXPECT_EQ(st.update({{"OLT", {{"PON Mode", "EPON"}}}}), json({{"OLT", {{"PON Mode", "EPON"}}}}));
  EXPECT_EQ(st.get_olt_mac_addr(), "") << "replaced whole, not merged";
  st.clear();
  EXPECT_EQ(st.get_dict(), json::object());
}

// ONU passes of one OLT take their ONUs off the active list at once: no
// removal is lost and none undoes another's.
TEST_F(OltStateTest, ActiveOnusRemovedFromCompetingThreadsAreAllGone) {
  OltState st(kStateOlt, base_state("GPON"));
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i) ids.push_back("ALPH" + std::to_string(10000000 + i));
  ids.push_back("KEEP00000001");
  st.set_active_onus(ids);
  std::atomic<int> removed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread takes every eighth ONU: thread 3 removes 3, 11, 19 and so on up to 59. No two
      // threads share an ONU, but neighbours in the list are removed by different threads.
      for (int i = t; i < 64; i += 8) {
        if (st.remove_active_onu(ids[i])) ++removed;
        // A second removal of the same ONU finds nothing.
        if (st.remove_active_onu(ids[i])) ++removed;
      }
    });
  for (auto& th : threads) th.join();
  // Of 128 calls, the 64 first removals must succeed and the 64 repeats must not. A lost removal
  // would let a repeat succeed and raise the count.
  EXPECT_EQ(removed.load(), 64);
  EXPECT_EQ(st.get_active_onus(), std::vector<std::string>{"KEEP00000001"});
}

}  // namespace
}  // namespace veltrin
