/*
 * Pins the DPoE attribute table and the lookups built over it. Some tests walk the table, checking
 * leaf counts, unique names and that lookups by id, name and record lead back to the same leaf;
 * others ask for chosen or unknown entries and compare both the result and the captured warning
 * text. The last test checks plain code tables in both directions, where several codes may share a
 * name. Expected values are literals, so a change to the tables needs a matching change here.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "testing/support/common/logging_testing.h"
#include "wuro/lib/dpoe/dpoe_attr_table.h"
#include "wuro/lib/dpoe/dpoe_lookup.h"

namespace wuro::dpoe {
namespace {

using common::logging::Level;
using common::logging::LogCapture;

TEST(DpoeAttrTable, LeafCountsPerBranch) {
  const std::map<std::string, std::pair<int, std::size_t>> expected = {
      {"Object Context", {0xD6, 6}}, {"Clause 30 Attributes", {0x07, 24}}, {"DPoE Attributes", {0xD7, 113}},
      {"OrViK Attributes", {0xB7, 55}}, {"DPoE Actions", {0xD9, 18}},
  };
  std::size_t total = 0;
  ASSERT_EQ(dpoe_attribute_dict().size(), expected.size());
  for (const auto& b : dpoe_attribute_dict()) {
    auto it = expected.find(std::string(b.name()));
    // Asserted rather than expected, because the next lines dereference the iterator.
    ASSERT_NE(it, expected.end()) << b.name();
    EXPECT_EQ(b.code(), it->second.first) << b.name();
    EXPECT_EQ(b.size(), it->second.second) << b.name();
    EXPECT_EQ(dpoe_branches_enum_key_to_val.find(b.name()), b.code()) << b.name();
    total += b.size();
  }
  // The five rows add up to 6 + 24 + 113 + 55 + 18 = 216, so adding a leaf means changing its
  // branch's row and this sum.
  EXPECT_EQ(total, 216u);
}

TEST(DpoeAttrTable, NamesUniqueWithinBranchAndRoundTripThroughLookup) {
  LogCapture cap("WURO");
  DpoeLookup lookup;
  for (const auto& b : dpoe_attribute_dict()) {
    std::set<std::string_view> names;
    for (const auto& l : b.leaves()) {
      // A repeated name would make the lookup by name ambiguous; insert reports it by returning
      // false in second.
      EXPECT_TRUE(names.insert(l.name).second) << b.name() << ": " << l.name;
      EXPECT_EQ(lookup.get_attribute_id(b.name(), l.name), l.leaf) << l.name;
      EXPECT_EQ(lookup.get_attribute_name(b.code(), l.leaf), l.name);
      // Compares addresses, not contents: the lookup must hand out the table's own record.
      EXPECT_EQ(lookup.get_attribute_info(b.code(), l.name), &l);
    }
  }
  EXPECT_EQ(cap.count(Level::Warning, ""), 0u);
}

TEST(DpoeAttrTable, RecordsCarryTheFormatsTheCodecsNeed) {
  DpoeLookup lookup;
  struct Case {
    const char* branch;
    const char* leaf;
    VcType format;
    std::uint32_t size;
    // Number of sub-records; of the rows below only the Struct and Seq ones have any.
    std::size_t fields;
  };
  const Case cases[] = {
      {"DPoE Attributes", "Encryption Key Expiry Time", VcType::Int, 2, 0},
      {"DPoE Attributes", "Device ID", VcType::MacAddress, 0, 0},
      {"DPoE Attributes", "Manufacturer Info", VcType::String, 64, 0},
      {"DPoE Attributes", "ONU Packet Buffer", VcType::Struct, 0, 9},
      {"DPoE Attributes", "Dynamic MAC Table", VcType::Seq, 0, 1},
      {"DPoE Attributes", "Port Ingress Rule", VcType::Complex, 0, 0},
      {"DPoE Actions", "Reset ONU", VcType::None, 0, 0},
      {"DPoE Actions", "Laser Tx Power Off", VcType::Int, 2, 0},
      {"OrViK Attributes", "Rx Bandwidth Reuqests", VcType::Int, 8, 0},
      {"Object Context", "Queue", VcType::Int, 4, 0},
  };
  for (const auto& c : cases) {
    const DpoeLeaf* r = lookup.get_attribute_info(c.branch, c.leaf);
    ASSERT_NE(r, nullptr) << c.leaf;
    EXPECT_EQ(r->format, c.format) << c.leaf;
    EXPECT_EQ(r->size, c.size) << c.leaf;
    EXPECT_EQ(r->fields.size(), c.fields) << c.leaf;
  }
  // Needs no null check of its own: the loop has already asserted this entry, and a failed ASSERT
  // leaves the test.
  const DpoeLeaf* mac = lookup.get_attribute_info("DPoE Attributes", "Dynamic MAC Table");
  EXPECT_EQ(mac->fields[0].format, VcType::MacAddress);
  // As an element of a sequence the MAC states its width of 6, while the plain MacAddress leaf
  // Device ID above has size 0.
  EXPECT_EQ(mac->fields[0].size, 6u);
  EXPECT_EQ(mac->objects, kObjUniPort);
  EXPECT_EQ(lookup.get_attribute_info("DPoE Attributes", "Rx Frames Green")->objects,
            kObjPonPort | kObjUniPort | kObjUcastLink | kObjMcastLink | kObjQueue);
  EXPECT_EQ(lookup.get_attribute_info("DPoE Attributes", "Queue Config")->support, DpoeSupport::Unsupported);
}

// Each TEST_F gets a fresh fixture, so the exact warning counts below start from zero and don't
// depend on test order.
class DpoeLookupTest : public ::testing::Test {
 protected:
  DpoeLookup lookup;
  LogCapture cap{"WURO"};
};

TEST_F(DpoeLookupTest, ReportThresholdsByName) {
  const DpoeLeaf* r = lookup.get_attribute_info("DPoE Attributes", "Report Thresholds");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->leaf, 0x000B);
  EXPECT_TRUE(DpoeLookup::attr_is_complex(r));
  EXPECT_FALSE(DpoeLookup::attr_is_int(r));
}

TEST_F(DpoeLookupTest, UnknownLeavesAndBranchesWarnAndGiveNothing) {
  EXPECT_EQ(lookup.get_attribute_info(0xD7, 0), nullptr);
  EXPECT_EQ(lookup.get_attribute_id(0xD7, 0), 0);
  // Two failed lookups give two warnings with the same text, in which the branch code 0xD7 has
  // become its name.
  EXPECT_EQ(cap.count_exact(Level::Warning, "Unknown Attribute Branch: DPoE Attributes  Leaf: 0"), 2u);

  // This spelling does exist under OrViK Attributes, so the miss shows that a lookup stays inside
  // the branch it was given.
  EXPECT_EQ(lookup.get_attribute_name("DPoE Attributes", "Rx Bandwidth Reuqests"), "");
  EXPECT_TRUE(cap.has(Level::Warning,
                      "Unknown Attribute Leaf for Branch: DPoE Attributes  Leaf: Rx Bandwidth Reuqests"));

  // A branch name without an attribute table is reported together with the leaf, while a code that
  // has no name, such as 0x42 below, is reported as an unknown branch in hex.
  EXPECT_EQ(lookup.get_attribute_info("Clause 30 Actions", 1), nullptr);
  EXPECT_TRUE(cap.has(Level::Warning, "Unknown Attribute Branch: Clause 30 Actions  Leaf: 1"));

  EXPECT_EQ(lookup.get_attribute_info(0x42, 1), nullptr);
  EXPECT_TRUE(cap.has(Level::Warning, "Unknown Branch: 0x42"));

  EXPECT_TRUE(lookup.get_branch_attribute_dict("Reserved").empty());
  EXPECT_EQ(cap.count_exact(Level::Warning, "Unknown Attribute Branch: Reserved"), 1u);
  EXPECT_EQ(lookup.get_branch_attribute_dict(0xB7).size(), 55u);
}

TEST_F(DpoeLookupTest, BranchNamesAndIds) {
  EXPECT_EQ(lookup.get_branch_name(0xD9), "DPoE Actions");
  // 0x100 is one more than a byte can hold; cut to eight bits it would be looked up as 0 and the
  // warning would show the wrong code.
  EXPECT_EQ(lookup.get_branch_name(0x100), std::nullopt);
  EXPECT_EQ(cap.count_exact(Level::Warning, "Unknown Branch: 0x100"), 1u);
  EXPECT_EQ(lookup.get_branch_id("OrViK Attributes"), 0xB7);
  EXPECT_EQ(cap.count(Level::Warning, ""), 1u);
  // This name yields 0 and a warning, whereas a name not known at all yields nullopt and a
  // warning, so callers can't treat the two as one result.
  EXPECT_EQ(lookup.get_branch_id("End of Branches"), 0);
  EXPECT_EQ(cap.count_exact(Level::Warning, "Unknown Branch: End of Branches"), 1u);
  EXPECT_EQ(lookup.get_branch_id("Nope"), std::nullopt);
  EXPECT_EQ(cap.count_exact(Level::Warning, "Unknown Branch: Nope"), 1u);
}

TEST_F(DpoeLookupTest, ObjectContextBranchReusesObjectTypeNames) {
  // Six types for the six leaves of the Object Context branch; the numbering skips 5.
  for (std::uint32_t t : {0u, 1u, 2u, 3u, 4u, 6u}) {
    auto name = DpoeLookup::obj_lookup_by_type(t);
    ASSERT_TRUE(name);
    EXPECT_EQ(lookup.get_attribute_id("Object Context", *name), t);
  }
  EXPECT_EQ(DpoeLookup::obj_lookup_by_type(8), std::nullopt);
  EXPECT_EQ(lookup.get_attribute_info("Clause 30 Attributes", "Rx Frames Green"), nullptr);
  EXPECT_TRUE(DpoeLookup::is_attribute_action(0xD9));
  EXPECT_TRUE(DpoeLookup::is_attribute_action(0x09));
  EXPECT_FALSE(DpoeLookup::is_attribute_action(0xD7));
  // A null record answers false, so the result of a failed lookup can be passed straight in.
  EXPECT_FALSE(DpoeLookup::attr_is_mac_addr(nullptr));
}

TEST(DpoeCodeTables, SharedNamesMapBackToTheLastCode) {
  // Codes 22, 23 and 32 share this name and the last one wins, so going from code to name and back
  // is not an identity: 22 gives "Reserved", which gives 32.
  EXPECT_EQ(RuleClauseFieldCodes.find("Reserved"), 32u);
  EXPECT_EQ(RuleClauseFieldCodesEnum.find(22), "Reserved");
  EXPECT_EQ(RuleClauseFieldCodesEnum.find(23), "Reserved");
  EXPECT_EQ(RuleClauseFieldCodes.find("LLID Value"), 33u);
  EXPECT_EQ(DPoEVariableResponseCodes.find("Timed Out"), 0xFFu);
  EXPECT_EQ(dpoe_rsp_code_enum_key_to_val.find("no_error"), 0x80u);
  EXPECT_EQ(DPoEOpcodes.find("Multicast Register Resp"), 7u);
}

}  // namespace
}  // namespace wuro::dpoe
