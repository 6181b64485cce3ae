/*
 * Checks the dictionary lookups together with the warnings they log, and the record predicates
 * against entries of the dictionary itself. The fixture captures the "WURO" logger from before the
 * test body, so a test can compare the result as well as the number and wording of the lines. The
 * table tests fetch a record with get_attribute_info and pass it to the predicates, which means
 * that a changed dictionary entry can fail them just as changed code can.
 */
#include "wuro/lib/paxu/paxu_lookup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/support/common/logging_testing.h"

namespace wuro::paxu {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;

class PaxuLookupTest : public ::testing::Test {
 protected:
  // Counts since the start of the test or the last cap.clear(), so a test that checks one step
  // alone clears first.
  std::size_t warnings() const { return cap.count(Level::Warning, ""); }
  PaxuLookup lookup;
  LogCapture cap{"WURO"};
};

TEST_F(PaxuLookupTest, AttributeIdByNameOrCode) {
  EXPECT_EQ(lookup.get_attribute_id("Device", "Management Lock"), 0x002E);
  // Codes and names can be mixed: 0xDE is "Device" and 0x2E is "Management Lock", so these calls
  // reach the same record.
  EXPECT_EQ(lookup.get_attribute_id(0xDE, 0x2E), 0x002E);
  EXPECT_EQ(lookup.get_attribute_id(0xDE, "Management Lock"), 0x002E);
  EXPECT_EQ(lookup.get_attribute_id(std::string("PAXU"), std::string("Version")), 0x0001);
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(PaxuLookupTest, GapInTheLeafCodesWarnsWithTheLeafInDecimal) {
  // 0x24 is 36, a code that Device does not use. Leaves are logged in decimal, while
  // get_branch_name logs branches in hex.
  EXPECT_EQ(lookup.get_attribute_id("Device", 0x24), 0);
  EXPECT_EQ(cap.count_exact(Level::Warning, "Unknown Attribute Leaf for Branch: Device  Leaf: 36"), 1u);
  // One letter away from "Management Lock": names must match exactly, and the warning repeats the
  // name as it was given.
  EXPECT_EQ(lookup.get_attribute_info("Device", "Managment Lock"), nullptr);
  EXPECT_TRUE(cap.has(Level::Warning, "Unknown Attribute Leaf for Branch: Device  Leaf: Managment Lock"));
}

TEST_F(PaxuLookupTest, UnknownBranchCodeWarnsTwice) {
  EXPECT_EQ(lookup.get_attribute_info(0x99, 1), nullptr);
  auto lines = cap.lines();
  // The first line comes from get_branch_name, the second from resolve_branch, which has no name
  // to print. There is no third line, since without a branch the leaf is not searched.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Unknown Branch: 0x99");
  EXPECT_EQ(lines[1].message, "Unknown Attribute Branch: null  Leaf: 1");
  EXPECT_EQ(lines[1].level, static_cast<int>(Level::Warning));
}

TEST_F(PaxuLookupTest, BranchNamesAndIds) {
  EXPECT_EQ(lookup.get_branch_name(0x71), "PAXU");
  EXPECT_EQ(warnings(), 0u);
  EXPECT_EQ(lookup.get_branch_name(0x33), std::nullopt);
  EXPECT_EQ(cap.count_exact(Level::Warning, "Unknown Branch: 0x33"), 1u);
  cap.clear();

  EXPECT_EQ(lookup.get_branch_id("Rogue ONU"), 0x20);
  EXPECT_EQ(warnings(), 0u);
  // This name is in the table with code 0, so the result is 0 and not nullopt, although the
  // warning is the same as for a name that is missing.
  EXPECT_EQ(lookup.get_branch_id("End of Branches"), 0);
  EXPECT_EQ(cap.count_exact(Level::Warning, "Unknown Branch: End of Branches"), 1u);
  EXPECT_EQ(lookup.get_branch_id("Nowhere"), std::nullopt);
  EXPECT_EQ(cap.count_exact(Level::Warning, "Unknown Branch: Nowhere"), 1u);
}

TEST_F(PaxuLookupTest, BranchDictOfBranchesWithoutAttributes) {
  EXPECT_TRUE(lookup.get_branch_attribute_dict("Rogue ONU").empty());
  EXPECT_EQ(cap.count_exact(Level::Warning, "Unknown Attribute Branch: Rogue ONU"), 1u);
  cap.clear();
  // 0x20 is the code of "Rogue ONU". The code resolves to its name without a warning, and only the
  // missing attributes are logged, so the line is the same as for the name.
  EXPECT_TRUE(lookup.get_branch_attribute_dict(0x20).empty());
  EXPECT_EQ(cap.count_exact(Level::Warning, "Unknown Attribute Branch: Rogue ONU"), 1u);
  cap.clear();
  EXPECT_TRUE(lookup.get_branch_attribute_dict(0x33).empty());
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Unknown Branch: 0x33");
  // 0x33 is 51: the code is reported a second time, in decimal, by get_branch_attribute_dict
  // itself.
  EXPECT_EQ(lines[1].message, "Unknown Branch: 51");
  cap.clear();
  const auto& dev = lookup.get_branch_attribute_dict(0xDE);
  EXPECT_EQ(dev.name(), "Device");
  // Fixes the size of the Device branch, so adding or removing an attribute there means changing
  // this number too.
  EXPECT_EQ(dev.size(), 60u);
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(PaxuLookupTest, JsonArgumentsOfOtherKindsResolveToNothing) {
  json leaf_num = 0x2E, leaf_float = 46.0, leaf_list = json::array({1}), branch = "Device";
  EXPECT_EQ(lookup.get_attribute_id(PaxuRef::from_json(branch), PaxuRef::from_json(leaf_num)), 0x002E);
  // 46.0 has the same value as 0x2E, but a JSON float is not taken as a code, so nothing is found.
  EXPECT_EQ(lookup.get_attribute_id(PaxuRef::from_json(branch), PaxuRef::from_json(leaf_float)), 0);
  EXPECT_EQ(lookup.get_attribute_id(PaxuRef::from_json(branch), PaxuRef::from_json(leaf_list)), 0);
  EXPECT_TRUE(cap.has(Level::Warning, "Unknown Attribute Leaf for Branch: Device  Leaf: [1]"));
  json bool_branch = true;
  // true is not read as branch code 1; it stays text and appears as such in the warning.
  EXPECT_EQ(lookup.get_attribute_info(PaxuRef::from_json(bool_branch), 1), nullptr);
  EXPECT_TRUE(cap.has(Level::Warning, "Unknown Attribute Branch: true  Leaf: 1"));
  EXPECT_EQ(lookup.get_attribute_info("", 1), nullptr);
  EXPECT_TRUE(cap.has(Level::Warning, "Unknown Attribute Branch:   Leaf: 1"));
}

TEST_F(PaxuLookupTest, NamesAndDetails) {
  EXPECT_EQ(lookup.get_attribute_name("Device", 0x1B), "Running Firmware Version");
  EXPECT_EQ(lookup.get_attribute_name("Device", 0x24), "");
  EXPECT_EQ(lookup.get_attribute_detail("Device", "Stat Near Full"), "object-{OC}, stat-{VD}");
  // The stat flag decides here, not the format: "Stat Near Full" has a format, while "Stat Rx
  // CRC32" is a statistic without one.
  EXPECT_TRUE(lookup.is_attribute_stat("Device", "Stat Near Full"));
  EXPECT_EQ(lookup.get_attribute_detail("Generic", "Stat Rx CRC32"), "");
  EXPECT_TRUE(lookup.is_attribute_stat("Generic", 0x5002));
  EXPECT_EQ(lookup.get_attribute_detail("Device", "Action Reset"), "");
  EXPECT_EQ(lookup.obj_lookup_by_type(0x0C7A), "CorTag");
  EXPECT_EQ(lookup.obj_lookup_by_type(0x1234), std::nullopt);
  EXPECT_TRUE(lookup.is_attribute_secret("Security", "Receive Key B"));
  EXPECT_FALSE(lookup.is_attribute_secret("Security", "Encryption Mode"));
  EXPECT_EQ(warnings(), 1u);  // the one unknown leaf above; the object types log nothing
}

TEST_F(PaxuLookupTest, FormatPredicates) {
  using L = PaxuLookup;
  struct Case {
    const char* branch;
    const char* leaf;
    // A plain function pointer is enough because the attr_ predicates are static members.
    bool (*pred)(const PaxuAttribute*);
    bool expected;
  };
  // Some records appear more than once to separate close formats. "PON Link Table" passes the list
  // predicate and fails the single one; "Vendor OUI" is a string and an octet string but not a
  // character string.
  const Case cases[] = {
      {"Device", "Admin State", L::attr_is_uint, true},           // -{EN}
      {"PON Port", "MTU", L::attr_is_uint, true},                 // -{UI}
      {"Generic", "Sequence TLV", L::attr_is_uint, false},        // a record of EN and UI
      {"Generic", "Stat Rx CRC32", L::attr_is_uint, false},       // a statistic has no attr
      {"ETH Port", "Speed Capability", L::attr_is_uint_list, true},
      {"Environment and Sensors", "ASIC Temperature", L::attr_is_sint, true},
      {"PON Port", "MAC Address", L::attr_is_macaddr, true},
      {"MPCP", "Unprovisioned MAC Table", L::attr_is_macaddr_list, true},
      {"PON Link", "Base Link", L::attr_is_obj_context, true},
      {"PON Port", "PON Link Table", L::attr_is_obj_context_list, true},
      {"PON Port", "PON Link Table", L::attr_is_obj_context, false},
      {"Device", "Vendor Name", L::attr_is_char_str, true},
      {"Device", "Vendor Name", L::attr_is_str, true},
      {"Device", "Vendor OUI", L::attr_is_oct_str, true},
      {"Device", "Vendor OUI", L::attr_is_str, true},
      {"Device", "Vendor OUI", L::attr_is_char_str, false},
      {"PLOAM", "Unprovisioned OSN Table", L::attr_is_oct_str_list, true},
      {"Generic", "Action Create", L::attr_is_vd, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.pred(lookup.get_attribute_info(c.branch, c.leaf)), c.expected) << c.branch << " / " << c.leaf;
  // Predicates take the null record of a failed lookup as it is, so callers need no check of their
  // own.
  EXPECT_FALSE(L::attr_is_uint(nullptr));
  EXPECT_FALSE(L::attr_is_stat(nullptr));
  EXPECT_EQ(L::attr_get_name(nullptr), "");
}

TEST_F(PaxuLookupTest, AccessPredicates) {
  using L = PaxuLookup;
  struct Case {
    const char* branch;
    const char* leaf;
    bool readonly, readwrite, writeable;
  };
  // Two rules hold in each row: readwrite implies writeable, and readonly excludes both. All three
  // can be false, as for "Sequence TLV", which has neither access nor persistency.
  const Case cases[] = {
      {"Device", "Recovery Information", false, true, true},  // no access, persistency pers
      {"PLOAM", "DS FEC Mode", false, true, true},            // R with persistency
      {"Device", "Admin State", true, false, false},          // R, nothing else
      {"Device", "Management Lock", false, true, true},       // RW
      {"Device", "Action Reset", false, false, true},         // W
      {"Generic", "Sequence TLV", false, false, false},       // neither access nor persistency
      {"Generic", "Stat Rx CRC32", true, false, false},       // a statistic
  };
  for (const auto& c : cases) {
    const auto* a = lookup.get_attribute_info(c.branch, c.leaf);
    // Without this stop a misspelt leaf could go unnoticed: the predicates give false for null,
    // which is just what the "Sequence TLV" row expects.
    ASSERT_NE(a, nullptr) << c.leaf;
    EXPECT_EQ(L::attr_is_readonly(a), c.readonly) << c.leaf;
    EXPECT_EQ(L::attr_is_readwrite(a), c.readwrite) << c.leaf;
    EXPECT_EQ(L::attr_is_writeable(a), c.writeable) << c.leaf;
  }
  EXPECT_TRUE(lookup.is_attribute_readwrite("Device", "Recovery Information"));
}

TEST_F(PaxuLookupTest, PersistencyByOpcode) {
  using L = PaxuLookup;
  const auto* saved_only = lookup.get_attribute_info("Device", "Hardware Failure");  // s
  const auto* pers_syst = lookup.get_attribute_info("Device", "Vendor Name");        // py
  const auto* none = lookup.get_attribute_info("Device", "Management Lock");
  // The two records share no persistency bit, so each opcode that suits one must fail for the
  // other: 0x43 fits only saved_only, while 0x83 and 0xC3 fit only pers_syst.
  EXPECT_TRUE(L::attr_is_persistent(0x43, saved_only));
  EXPECT_FALSE(L::attr_is_persistent(0x83, saved_only));
  EXPECT_FALSE(L::attr_is_persistent(0xC3, saved_only));
  EXPECT_TRUE(L::attr_is_persistent(0x83, pers_syst));
  EXPECT_TRUE(L::attr_is_persistent(0xC3, pers_syst));
  EXPECT_FALSE(L::attr_is_persistent(0x43, pers_syst));
  EXPECT_FALSE(L::attr_is_persistent(0x03, pers_syst));   // plain Set Request
  EXPECT_FALSE(L::attr_is_persistent(0x99, pers_syst));   // not an opcode
  // "Management Lock" is readwrite by its access flag alone, and without a persistency bit even a
  // saving opcode gives false.
  EXPECT_FALSE(L::attr_is_persistent(0x43, none));
  EXPECT_TRUE(L::attr_is_persistent_saved(0x43, saved_only));
  // The narrower predicate accepts set_request_saved alone and also needs the saved bit, so either
  // one missing gives false.
  EXPECT_FALSE(L::attr_is_persistent_saved(0x83, saved_only));
  EXPECT_FALSE(L::attr_is_persistent_saved(0x43, pers_syst));
}

TEST_F(PaxuLookupTest, ObjectSupportAndSupportStatus) {
  using L = PaxuLookup;
  const auto* learning = lookup.get_attribute_info("L2 Switching Domain", "Learning Limit");
  EXPECT_TRUE(L::attr_does_obj_support(learning, "l2sd"));
  // The record sits in the "L2 Switching Domain" branch but also applies to PON links: the object
  // kinds are a set of their own, separate from the branch.
  EXPECT_TRUE(L::attr_does_obj_support(learning, "pon_link"));
  EXPECT_FALSE(L::attr_does_obj_support(learning, "device"));
  // The branch title is not accepted as an object kind; the short name "l2sd" is needed.
  EXPECT_FALSE(L::attr_does_obj_support(learning, "L2 Switching Domain"));
  EXPECT_FALSE(L::attr_does_obj_support(lookup.get_attribute_info("Generic", "Sequence TLV"), "device"));
  EXPECT_TRUE(L::attr_is_supported(learning));
  EXPECT_FALSE(L::attr_is_supported(lookup.get_attribute_info("Device", "Firmware Info")));   // deprecated
  EXPECT_FALSE(L::attr_is_supported(lookup.get_attribute_info("Device", "Bosa P/N")));        // none
  EXPECT_FALSE(L::attr_is_supported(lookup.get_attribute_info("Generic", "Threshold Crossing Alarm Table")));
}

TEST_F(PaxuLookupTest, SameNameInSeveralBranches) {
  struct Case {
    const char* branch;
    const char* leaf;
    std::uint16_t code;
  };
  // Leaf names and codes are unique only within a branch. "Encryption Mode" is 0x000B in PLOAM and
  // 0x0001 in Security, and 0x0001 is also "Admin State" in Device, so a leaf means nothing
  // without its branch.
  const Case cases[] = {
      {"Device", "Admin State", 0x0001},        {"L2 Switching Domain", "Admin State", 0x0001},
      {"PLOAM", "Encryption Mode", 0x000B},     {"Security", "Encryption Mode", 0x0001},
      {"ETH Port", "Speed Capability", 0x000A}, {"PLOAM", "Speed Capability", 0x00B6},
      {"MPCP", "Speed Capability", 0x000E},     {"Timing", "Stat Tx", 0x5001},
      {"PON Link", "Traffic Control Reference Table", 0x0007},
      {"Traffic Profile", "Traffic Control Reference Table", 0x000C},
      {"Queue", "Traffic Control Reference Table", 0x0003},
      {"Cascading", "Traffic Control Reference Table", 0x000A},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup.get_attribute_id(c.branch, c.leaf), c.code) << c.branch << " " << c.leaf;
  // The format depends on the branch as well: one "Speed Capability" is a list of numbers, the
  // other a list of down and up pairs.
  EXPECT_EQ(lookup.get_attribute_detail("ETH Port", "Speed Capability"), "-{UI}+");
  EXPECT_EQ(lookup.get_attribute_detail("PLOAM", "Speed Capability"), "-{down-{UI}, up-{UI}}+");
  // The name exists in four other branches of the table above, but a lookup stays in the branch it
  // was given and returns 0.
  EXPECT_EQ(lookup.get_attribute_id("ETH Port", "Traffic Control Reference Table"), 0);
}

TEST_F(PaxuLookupTest, LoggableValuesMaskSecrets) {
  const json key{{"Key Select", 1}, {"Key Value", "0123456789abcdef"}};
  // The mask replaces the entire JSON object, so the harmless "Key Select" number is hidden
  // together with the key.
  EXPECT_EQ(paxu_loggable_value(lookup.get_attribute_info("Security", "Transmit Key"), key), "********");
  EXPECT_EQ(paxu_loggable_value(lookup.get_attribute_info("PLOAM", "Registration ID"), "pw"), "********");
  EXPECT_EQ(paxu_loggable_value(lookup.get_attribute_info("PON Port", "MTU"), 1518), "1518");
  // Without a record the value is printed as JSON text, which is why the string keeps its quotes.
  EXPECT_EQ(paxu_loggable_value(nullptr, "x"), "\"x\"");
}

}  // namespace
}  // namespace wuro::paxu
