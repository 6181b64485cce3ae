/*
 * Table-driven tests for the VLAN helpers: blocked ids, parsing of texts such as "s100.c10.cx",
 * lookup in a list of networks, and the tag operations that relate an NNI text to a PON text. An
 * "x" position parses to 65535 and "0" to 0, and the expected values below depend on telling the
 * two apart. The tests share no state, so each can run alone.
 */
#include "veltrin/utils/network.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

using json = nlohmann::ordered_json;
using Ints = std::vector<int64_t>;

TEST(NetworkIds, BlockedUnicastIdsHaveLowByteFF) {
  for (int id : BLOCKED_XGS_UNICAST_IDS) EXPECT_TRUE(blocked_unicast_id(id)) << id;
  for (int id : BLOCKED_EPON_UNICAST_IDS) EXPECT_TRUE(blocked_unicast_id(id)) << id;
  // 0xFE and 0x100 are the neighbours of 0xFF, so a check that is off by one fails here.
  for (int id : {1280, MIN_XGS_UNICAST_ID, MAX_XGS_UNICAST_ID, MIN_EPON_UNICAST_ID, 0xFE, 0x100})
    EXPECT_FALSE(blocked_unicast_id(id)) << id;
  // Every id of the unicast ranges with low byte 0xFF is in the blocked lists.
  int blocked = 0;
  // Each true result adds 1. The loops above show that the listed ids are blocked, and the equal
  // count shows that the range holds no further ones.
  for (int id = MIN_EPON_UNICAST_ID; id <= MAX_EPON_UNICAST_ID; ++id) blocked += blocked_unicast_id(id);
  EXPECT_EQ(blocked, static_cast<int>(BLOCKED_EPON_UNICAST_IDS.size()));
}

TEST(NetworkInt, ReadsUpToThreeParts) {
  struct Case {
    const char* text;
    std::optional<Ints> want;
  } cases[] = {
      {"s100.c200.cx", Ints{100, 200, 65535}},
      {"S100.C200.CX", Ints{100, 200, 65535}},
      {"s0.c0.c0", Ints{0, 0, 0}},
      {"s100.c200", Ints{100, 200}},
      {"s1.c2.c3.c4", Ints{1, 2, 3}},
      {"s100.cq.c0", std::nullopt},
      {"s.c1.c2", std::nullopt},
      {"", std::nullopt},
  };
  // A part that is neither a number nor "x" voids the whole result, while a fourth part is
  // dropped: "s1.c2.c3.c4" gives {1, 2, 3}.
  for (const auto& c : cases) EXPECT_EQ(network_int(c.text), c.want) << c.text;
}

TEST(NetworkIndex, FirstMatchIgnoringCase) {
  json nets = json::parse(R"([{"TAG MATCH": "s1.c2.cx"}, {"NAME": "no match"}, {"TAG MATCH": "s5.c0.c0"},
                              {"TAG MATCH": "S5.C0.C0"}])");
  EXPECT_EQ(network_index(nets, "s1.c2.cX"), 0);
  // Entry 1 has no "TAG MATCH" but still counts, so the result is 2. Entry 3 matches too when case
  // is ignored, but comes later.
  EXPECT_EQ(network_index(nets, "S5.c0.c0"), 2);
  // 65535 means not found, also for an empty list and for null.
  EXPECT_EQ(network_index(nets, "s9.c0.c0"), 65535);
  EXPECT_EQ(network_index(json::array(), "s1.c2.cx"), 65535);
  EXPECT_EQ(network_index(nullptr, "s1.c2.cx"), 65535);
}

TEST(NetworkInletConvert, MovesTheSecondCVlanUp) {
  struct Case {
    TagMatch in, want;
  } cases[] = {
      {{100, 0, 200}, {100, 200, 65535}},
      {{100, 0, 65535}, {100, 65535, 65535}},
      {{100, 0, 0}, {100, 0, 0}},
      {{65535, 0, 200}, {65535, 0, 200}},
      {{100, 10, 200}, {100, 10, 200}},
  };
  for (auto c : cases) {
    // The conversion works in place and returns its argument, so it gets a copy and c.in stays
    // intact for the failure message.
    TagMatch m = c.in;
    EXPECT_EQ(&network_inlet_convert(m), &m);
    EXPECT_EQ(m, c.want) << network_log_string(c.in);
  }
}

TEST(NetworkStrings, AnyAndMissingPositions) {
  EXPECT_EQ(network_log_string({100, 65535, 0}), "s100.cx.c0");
  EXPECT_EQ(network_log_string({65535, 65535, 65535}), "sx.cx.cx");
  EXPECT_EQ(network_string({100, 65535, 0}), "s100.cX.c0");
  // Positions that were not given print as "?", unlike 65535, which prints as "X" or "x".
  EXPECT_EQ(network_string({100}), "s100.c?.c?");
  EXPECT_EQ(network_string({}), "s?.c?.c?");
}

TEST(NetworkConvert, Rules) {
  using Op = TagOperation;
  struct Case {
    const char* nni;
    const char* pon;
    Op nni_op, pon_op;
  } cases[] = {
      {"s100.c10.cx", "s0.c10.cx", {1, {}, {}}, {0, {}, {100, 0, 0}}},             // 1
      {"s0.c10.cx", "s200.c10.cx", {0, {}, {200, 0, 0}}, {1, {}, {}}},             // 2
      {"s100.c10.cx", "s200.c10.cx", {0, {200, 0, 0}, {}}, {0, {100, 0, 0}, {}}},  // 3
      {"s0.c10.cx", "s0.c0.cx", {1, {}, {}}, {0, {}, {0, 10, 0}}},                 // 4
      {"s0.c0.cx", "s0.c20.cx", {0, {}, {0, 20, 0}}, {1, {}, {}}},                 // 5
      {"s0.c10.cx", "s0.c20.cx", {0, {0, 20, 0}, {}}, {0, {0, 10, 0}, {}}},        // 6
      {"s100.c10.c5", "s100.c10.c5", {}, {}},                                      // 8
      {"s4095.cx.cx", "s4095.cx.cx", {}, {}},
      {"S0.C10.CX", "s0.c10.cx", {}, {}},
  };
  // In row 1 only the NNI side has S-VLAN 100, so its operation starts with 1 and the PON
  // operation carries {100, 0, 0}. In row 3 both sides have one, and each operation carries the
  // other side's id.
  for (const auto& c : cases) {
    NetworkConversion r = network_convert(c.nni, c.pon);
    EXPECT_TRUE(r.valid) << c.nni << " " << c.pon;
    EXPECT_FALSE(r.empty);
    EXPECT_EQ(r.nni_op, c.nni_op) << c.nni << " " << c.pon;
    EXPECT_EQ(r.pon_op, c.pon_op) << c.nni << " " << c.pon;
  }
  NetworkConversion one = network_convert("s100.c10.cx", "s0.c10.cx");
  EXPECT_EQ(one.nni_match, (TagMatch{100, 10, 65535}));
  EXPECT_EQ(one.pon_match, (TagMatch{0, 10, 65535}));
}

TEST(NetworkConvert, InvalidInputGivesTheEmptyResult) {
  for (auto [nni, pon] : std::vector<std::pair<const char*, const char*>>{
           {"s4096.c10.cx", "s0.c10.cx"},
           {"s100.c10.cx", "s0.c10.c4096"},
           {"s100.c10", "s0.c10.cx"},
           {"s100.c10.cx.c1", "s0.c10.cx"},
           {"s100.cy.cx", "s0.c10.cx"},
           {"", ""},
       }) {
    // 4096 is one above the 4095 accepted earlier. Two or four parts fail here although
    // network_int reads them.
    NetworkConversion r = network_convert(nni, pon);
    EXPECT_TRUE(r.empty) << nni << " " << pon;
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.nni_match, (TagMatch{0, 0, 0}));
    // The side that parsed is cleared as well: "s0.c10.cx" leaves no 10 behind.
    EXPECT_EQ(r.pon_match, (TagMatch{0, 0, 0}));
    EXPECT_EQ(r.nni_op, TagOperation{});
    EXPECT_EQ(r.pon_op, TagOperation{});
  }
  // Same S and C-VLAN but different second C-VLAN: no rule relates them.
  NetworkConversion r = network_convert("s0.c10.c1", "s0.c10.c2");
  EXPECT_TRUE(r.empty);
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.nni_op, TagOperation{});
  EXPECT_EQ(r.pon_op, TagOperation{});
}

}  // namespace
}  // namespace veltrin
