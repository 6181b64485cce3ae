/*
 * Checks, without a network or a device, the counter tables, VLAN tag rules, serial conversion,
 * frame bytes and instance lists of the PAXU message code. The counter tests resolve table rows
 * through the attribute dictionary, so a wrong branch or leaf name shows up here. The tag tests go
 * from validation to the finished inlet record: isTagListValid and isTagOpsValid decide, and
 * buildInlet applies both before it builds. Refused tags are checked by return value and by the
 * logged ERROR, which needs a LogCapture opened before the call.
 */
#include <gtest/gtest.h>

#include <set>

#include "testing/support/common/logging_testing.h"
#include "wuro/lib/paxu/paxu_ec.h"
#include "wuro/lib/paxu/paxu_lookup.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/utils.h"

namespace wuro::paxu {
namespace {

using json = nlohmann::ordered_json;
using common::logging::Level;
using common::logging::LogCapture;

// Expected tag words with the TPID in the upper 16 bits: S(100) is 0x88A80064 and C(10) is
// 0x8100000A. They are written out here so the test does not lean on the code under test.
constexpr std::uint32_t S(std::uint32_t vid) { return (0x88A8u << 16) | vid; }
constexpr std::uint32_t C(std::uint32_t vid) { return (0x8100u << 16) | vid; }

TEST(WuroPaxuCounters, EveryMapEntryNamesAStatisticOfItsObject) {
  const PaxuLookup lookup;
  struct Map {
    const char* what;
    const std::vector<PaxuCounter>& rows;
    std::size_t size;
    std::vector<const char*> kinds;
  };
  // The sizes pin the tables: adding or removing a row means changing the number here, and the
  // item totals in the network tests with it.
  const Map maps[] = {
      {"nni", nni_port_counters(), 57, {"eth_port"}},
      {"eth chan", eth_chan_counters(), 21, {"eth_chan"}},
      {"pon port", pon_port_counters(), 41, {"pon_port"}},
      {"ploam", ploam_counters(), 21, {"pon_link"}},
      {"mpcp", mpcp_counters(), 14, {"pon_port"}},
  };
  for (const auto& m : maps) {
    EXPECT_EQ(m.rows.size(), m.size) << m.what;
    std::set<std::string> names;
    for (const auto& c : m.rows) {
      // Results are keyed by counter name, so a repeated name would make one counter hide another.
      EXPECT_TRUE(names.insert(c.name).second) << m.what << ": " << c.name << " twice";
      const PaxuAttribute* a = lookup.get_attribute_info(PaxuRef(c.branch), PaxuRef(c.leaf));
      // Fatal, because the checks below use the entry.
      ASSERT_NE(a, nullptr) << m.what << ": " << c.branch << "/" << c.leaf;
      // This one counter is read from an attribute that is not marked as a statistic. It still has
      // to be supported by the PON port.
      if (c.name != "PON FEC Seconds") {
        EXPECT_TRUE(PaxuLookup::attr_is_stat(a)) << c.leaf;
      }
      for (const char* k : m.kinds)
        EXPECT_TRUE(PaxuLookup::attr_does_obj_support(a, k)) << m.what << ": " << c.branch << "/" << c.leaf << " on " << k;
    }
  }
}

// Four PLOAM counters exist on links and not on the port. The comparison works both ways: a listed
// name must lack port support, and an unlisted one must have it.
TEST(WuroPaxuCounters, PloamCountersLeftOutPerPortAreLinkCounters) {
  const PaxuLookup lookup;
  const std::set<std::string> link_only{"Good Key Exchanges", "Bad Key Exchanges", "TX PLOAM DS Ranging Time",
                                        "PLOAM Timeouts"};
  for (const auto& c : ploam_counters()) {
    const PaxuAttribute* a = lookup.get_attribute_info(PaxuRef(c.branch), PaxuRef(c.leaf));
    ASSERT_NE(a, nullptr) << c.leaf;
    EXPECT_EQ(PaxuLookup::attr_does_obj_support(a, "pon_port"), !link_only.count(c.name)) << c.name;
  }
}

TEST(WuroPaxuCounters, OnlyEncryptionAndMkaCountersAreGated) {
  std::size_t gated = 0;
  for (const auto& c : nni_port_counters()) {
    // Derives the gate from branch and leaf instead of from a list of names, so a new MKA or
    // encryption row without a min_release fails here.
    const bool secure = c.branch == "MKA" || c.leaf.find("Encrypted") != std::string::npos ||
                        c.leaf.find("Plain") != std::string::npos || c.leaf.find("Security") != std::string::npos;
    EXPECT_EQ(c.min_release, secure ? "R3.2.0" : "") << c.name;
    // The bool adds 1 for a gated row. The total of 14 is the difference between the 57 and 43
    // items in the network test.
    gated += !c.min_release.empty();
  }
  EXPECT_EQ(gated, 14u);
  // For Ethernet channels the gate does not depend on the leaf: the entire table needs R3.2.0.
  for (const auto& c : eth_chan_counters()) EXPECT_EQ(c.min_release, "R3.2.0") << c.name;
}

TEST(WuroPaxuCounters, PonPortBranchFollowsTheName) {
  std::map<std::string, std::string> branch;
  // A name missing from the table reads as an empty string below, so it fails the comparison.
  for (const auto& c : pon_port_counters()) branch[c.name] = c.branch;
  EXPECT_EQ(branch["TX OAM"], "OAM");
  EXPECT_EQ(branch["TX OMCI"], "OMCI");
  EXPECT_EQ(branch["RX OMCI"], "OMCI");
  EXPECT_EQ(branch["OMCI MIC Errors"], "OMCI");
  EXPECT_EQ(branch["PON FEC Seconds"], "PON Port");
  EXPECT_EQ(branch["TX Frames 64"], "Generic");
}

TEST(WuroPaxuTags, MatchListValidation) {
  struct Case {
    json list;
    bool ok;
    const char* message;  // part of the ERROR for a refusal
  };
  // 0 stands for "no tag here" and 0xFFFF for "anything". The accepted lists show the allowed
  // shapes: nothing definite may follow either of them, except that an outer 0 can be followed by
  // an inner VID, as in [0, 10, 20]. The refusals go through shape, count, type and range.
  const Case cases[] = {
      {json::array({100, 0xFFFF, 0xFFFF}), true, ""},
      {json::array({0xFFFF, 0xFFFF, 0xFFFF}), true, ""},
      {json::array({0, 0, 0}), true, ""},
      {json::array({0, 0xFFFF, 0xFFFF}), true, ""},
      {json::array({0, 10, 0}), true, ""},
      {json::array({0, 10, 0xFFFF}), true, ""},
      {json::array({0, 10, 20}), true, ""},
      {json::array({100, 0, 0}), true, ""},
      {json::array({100, 10, 4094}), true, ""},
      {json::array({100, 0, 7}), false, "Invalid VLAN tag specification"},
      {json::array({0xFFFF, 10, 0xFFFF}), false, "Invalid VLAN tag specification"},
      {json::array({0xFFFF, 0xFFFF, 0}), false, "Invalid VLAN tag specification"},
      {json::array({0, 0, 5}), false, "Invalid VLAN tag specification"},
      {json::array({0, 0xFFFF, 0}), false, "Invalid VLAN tag specification"},
      {json::array({100, 0xFFFF, 5}), false, "Invalid VLAN tag specification"},
      {json::array({100, 10}), false, "Invalid VLAN tag specification"},
      {nullptr, false, "Invalid VLAN tag specification"},
      {json::array({1, 2, 3, 4}), false, "A maximum of three VLAN tags are supported"},
      {json::array({"100", 0, 0}), false, "VLAN IDs must be numeric"},
      {json::array({4095, 0, 0}), false, "valid VLAN ID range is (0 - 4094)"},
      {json::array({-1, 0, 0}), false, "valid VLAN ID range is (0 - 4094)"},
  };
  for (const auto& c : cases) {
    // A new capture per case keeps an earlier refusal from satisfying a later check.
    LogCapture cap("WURO");
    EXPECT_EQ(isTagListValid("tagMatch", c.list), c.ok) << c.list.dump();
    if (c.ok) {
      // An accepted list must not log anything.
      EXPECT_TRUE(cap.lines().empty()) << c.list.dump();
    } else {
      // The message carries the caller's name for the list and the list itself, so a log line can
      // be traced back to its input.
      EXPECT_TRUE(cap.has(Level::Error, std::string("Illegal tagMatch value : ") + c.list.dump() + " - " + c.message))
          << c.list.dump();
    }
  }
}

TEST(WuroPaxuTags, TagOperationValidation) {
  struct Case {
    PaxuTagOps ops;
    bool allow_pcp;
    bool ok;
    const char* message;
  };
  // A set or push list is empty or names one tag, in slot 0 or slot 1. With PCP allowed, the top
  // four bits are PCP and DEI: 0xE064 is nibble 14 with VID 100 and passes, 0xF064 and 0x1064 have
  // the lowest nibble bit set and fail as DEI, 0xEFFF has VID 4095, and 0x10064 does not fit in 16
  // bits.
  const Case cases[] = {
      {{0, {}, {}}, false, true, ""},
      {{0, {100, 0, 0}, {}}, false, true, ""},
      {{1, {0, 200, 0}, {300, 0, 0}}, false, true, ""},
      {{3, {}, {}}, false, true, ""},
      {{0, {100, 200, 0}, {}}, false, false, "Invalid SET tag specification"},
      {{0, {0, 0, 0}, {}}, false, false, "Invalid SET tag specification"},
      {{0, {100, 0, 5}, {}}, false, false, "Invalid SET tag specification"},
      {{0, {100, 0}, {}}, false, false, "Invalid SET tag specification"},
      {{0, {}, {100, 200, 0}}, false, false, "Invalid PUSH tag specification"},
      {{4, {}, {}}, false, false, "Can't pop more than three VLAN tags"},
      {{0, {4095, 0, 0}, {}}, false, false, "when PCP bits are not allowed"},
      {{0, {0xE064, 0, 0}, {}}, false, false, "when PCP bits are not allowed"},
      {{0, {0xE064, 0, 0}, {}}, true, true, ""},
      {{0, {0, 0x2064, 0}, {}}, true, true, ""},
      {{0, {0xF064, 0, 0}, {}}, true, false, "DEI must be 0"},
      {{0, {0x1064, 0, 0}, {}}, true, false, "DEI must be 0"},
      {{0, {0xEFFF, 0, 0}, {}}, true, false, "valid VLAN ID range is (0 - 4094)"},
      {{0, {0x10064, 0, 0}, {}}, true, false, "valid VLAN ID range is (0 - 4094)"},
  };
  for (const auto& c : cases) {
    LogCapture cap("WURO");
    const std::string what = json(c.ops.set).dump() + " " + json(c.ops.push).dump() + " pop " + std::to_string(c.ops.pop);
    EXPECT_EQ(isTagOpsValid(c.ops, c.allow_pcp), c.ok) << what;
    if (!c.ok) {
      EXPECT_TRUE(cap.has(Level::Error, c.message)) << what;
    }
  }
}

TEST(WuroPaxuTags, InletTagMatchLists) {
  // The source is opaque to buildInlet and has to come back unchanged.
  const json source{{"branch", 0x0C}, {"leaf", 0x0011}, {"value", 7}};
  struct Case {
    json match;
    std::vector<std::uint32_t> tags;
  };
  // A trailing 0 closes the tag stack and a short list leaves it open: [0, 10, 0] gives C(10), 0,
  // while [0, 10, 0xFFFF] gives C(10) alone. An empty list matches whatever tags are present.
  const Case cases[] = {
      {json::array({0xFFFF, 0xFFFF, 0xFFFF}), {}},
      {json::array({0, 0xFFFF, 0xFFFF}), {0}},
      {json::array({0, 0, 0}), {0, 0, 0}},
      {json::array({0, 10, 0}), {C(10), 0}},
      {json::array({0, 10, 0xFFFF}), {C(10)}},
      {json::array({0, 10, 20}), {C(10), C(20)}},
      {json::array({100, 0xFFFF, 0xFFFF}), {S(100)}},
      {json::array({100, 0, 0}), {S(100), 0, 0}},
      {json::array({100, 10, 0}), {S(100), C(10), 0}},
      {json::array({100, 10, 0xFFFF}), {S(100), C(10)}},
      {json::array({100, 10, 20}), {S(100), C(10), C(20)}},
  };
  for (const auto& c : cases) {
    // Called without operations, so the checks below also pin the defaults: pop 0 and two empty
    // arrays.
    auto inlet = buildInlet(source, c.match);
    ASSERT_TRUE(inlet) << c.match.dump();
    EXPECT_EQ((*inlet)["tag_match"], json(c.tags)) << c.match.dump();
    EXPECT_EQ((*inlet)["source"], source);
    EXPECT_EQ((*inlet)["tag_op_pop"], 0);
    EXPECT_EQ((*inlet)["tag_op_set"], json::array());
    EXPECT_EQ((*inlet)["tag_op_push"], json::array());
  }
}

TEST(WuroPaxuTags, InletOperationsAndRefusals) {
  const json source{{"branch", 0x0C}, {"leaf", 0x0ECA}, {"value", 0}};
  // The slot picks the tag type: 0x2064 in slot 1 gives a C-tag, 300 in slot 0 an S-tag. The PCP
  // bits of 0x2064 stay in the word, 0x81002064.
  auto inlet = buildInlet(source, json::array({100, 0xFFFF, 0xFFFF}), PaxuTagOps{1, {0, 0x2064, 0}, {300, 0, 0}}, true);
  ASSERT_TRUE(inlet);
  EXPECT_EQ((*inlet)["tag_op_pop"], 1);
  EXPECT_EQ((*inlet)["tag_op_set"], json::array({C(0x2064)}));
  EXPECT_EQ((*inlet)["tag_op_push"], json::array({S(300)}));

  LogCapture cap("WURO");
  // Either a bad match list or a bad operation leaves the caller without an inlet; no partial
  // record is returned.
  EXPECT_FALSE(buildInlet(source, json::array({100, 0, 7})));
  EXPECT_TRUE(cap.has(Level::Error, "Illegal tagMatch value : [100,0,7]"));
  EXPECT_FALSE(buildInlet(source, json::array({100, 0, 0}), PaxuTagOps{0, {0xE064, 0, 0}, {}}, false));
  EXPECT_TRUE(cap.has(Level::Error, "when PCP bits are not allowed"));
}

TEST(WuroPaxuSerial, VendorAndNumberBecomeOneWord) {
  // Goes through octets_to_text because the serial number reaches the conversion as text.
  EXPECT_EQ(onu_serial_to_u64(octets_to_text(Bytes{'A', 'B', 'C', 'D', 0x12, 0x34, 0x56, 0x78})),
            0x4142434412345678u);
  // Bytes above 0x7F come as two-byte characters in the text.
  EXPECT_EQ(onu_serial_to_u64(octets_to_text(Bytes{'O', 'R', 'V', 'K', 0x9A, 0xBC, 0xDE, 0xF0})),
            0x4F52564B9ABCDEF0u);
  // Nine bytes here and three below: a length other than eight gives no value, with no cutting or
  // padding.
  EXPECT_FALSE(onu_serial_to_u64("ABCD1234x"));
  EXPECT_FALSE(onu_serial_to_u64("ABC"));
}

TEST(WuroPaxuFrames, InfoTemplateBytes) {
  const Bytes body{0x01, 0x10, 0xAA};
  // The address argument lands in bytes 6 to 11, and the body follows unchanged after 18 header
  // bytes. The result has 21 bytes, so this template is not padded.
  EXPECT_EQ(info_template("02:00:00:00:01:02", body),
            (Bytes{0x01, 0x80, 0xC2, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02, 0x88, 0x09, 0x03, 0x00,
                   0x50, 0x00, 0x01, 0x10, 0xAA}));
  LogCapture cap("WURO");
  // An empty result is the sign of an unreadable address.
  EXPECT_TRUE(info_template("not a mac", body).empty());
}

TEST(WuroPaxuFrames, LaserEnableFrameBytes) {
  // The first two addresses form the outer header. The other two appear in the inner frame in
  // swapped order, the fourth argument before the third.
  auto f = epon_laser_enable_frame("02:00:00:00:01:01", "02:00:00:00:00:aa", "02:00:00:00:01:0f", "0a:0b:0c:0d:0e:0f");
  // 57 bytes of content, then three zeros up to 60. The spaces in the text only group the fields.
  const Bytes want = *HexToByte(
      "02 00 00 00 01 01  02 00 00 00 00 aa  a8 c8  ec"
      "00 06 00 01 7f fe ff ff"
      "0a 0b 0c 0d 0e 0f  02 00 00 00 01 0f  88 09  03  00 50  fe"
      "00 10 00  03"
      "d6 00 01 01 00"
      "d9 06 05 02 00 00"
      "00"
      "00 00 00");  // padding to 60 bytes
  EXPECT_EQ(f, want);
  LogCapture cap("WURO");
  // One bad address is enough to give an empty frame, even when the other three can be read.
  EXPECT_TRUE(epon_laser_enable_frame("02:00:00:00:01:01", "bad", "02:00:00:00:01:0f", "0a:0b:0c:0d:0e:0f").empty());
}

TEST(WuroPaxuBulk, InstanceListsFollowTheTablesRead) {
  json inst = Wuro_Paxu_Messages::getDefaultObjectInstances();
  // ordered_json keeps insertion order, so this pins the order of the object types as well as
  // their names.
  std::vector<std::string> order;
  for (auto it = inst.begin(); it != inst.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"Device", "PON Port", "ETH Port", "ETH Channel", "PON Link",
                                             "Traffic Profile", "Traffic Control", "L2 Switching Domain",
                                             "Protocol Filter", "Priority Map"}));
  EXPECT_EQ(inst["Priority Map"], json::array({1, 2, 3}));
  // The shape follows the instance read: object type, instance "0", table name, list of numbers.
  // Table and object names differ in places: "Filter Table" feeds "Protocol Filter".
  const json info{{"Device", {{"0", {{"Traffic Profile Table", {3u, 5u}}, {"Filter Table", {9u}}}}}},
                  {"PON Port", {{"0", {{"PON Link Table", {1u, 2u}}, {"Priority Map Table", {4u}}}}}},
                  {"ETH Port", {{"0", {{"ETH Chan Table", {0u, 1u}}}}}}};
  json up = Wuro_Paxu_Messages::updateObjectInstances(inst, info);
  EXPECT_EQ(up["Traffic Profile"], json::array({3u, 5u}));
  EXPECT_EQ(up["Protocol Filter"], json::array({9u}));
  EXPECT_EQ(up["PON Link"], json::array({1u, 2u}));
  // The list read replaces the default [1, 2, 3] and is not merged with it.
  EXPECT_EQ(up["Priority Map"], json::array({4u}));
  EXPECT_EQ(up["ETH Channel"], json::array({0u, 1u}));
  EXPECT_EQ(up["Traffic Control"], json::array());  // not read: kept
  // With null instead of a read result, the lists come back unchanged.
  EXPECT_EQ(Wuro_Paxu_Messages::updateObjectInstances(inst, nullptr), inst);
}

}  // namespace
}  // namespace wuro::paxu
