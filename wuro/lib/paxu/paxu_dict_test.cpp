/*
 * Holds the PAXU attribute dictionary to figures and records written out here, so adding or
 * dropping a row breaks the totals until they are changed too. Branch and column counts cover the
 * whole table, while the golden rows pin selected records down to their JSON form. Other tests
 * walk the same branches to tie the name index, the leaf order and the secret flags to the rows,
 * and a last one checks the object kind names. The tests only read constant tables, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "wuro/lib/paxu/paxu_defs.h"

namespace wuro::paxu {
namespace {

using json = nlohmann::ordered_json;

// Attribute counts of the branch table, the oracle for the rows.
const std::map<std::string, std::size_t> kBranchCounts = {
    {"Generic", 58}, {"Device", 60}, {"PON Port", 15}, {"ETH Port", 11}, {"PON Link", 18},
    {"ETH Channel", 2}, {"Traffic Profile", 14}, {"Traffic Control", 7}, {"Queue", 3},
    {"L2 Switching Domain", 22}, {"PLOAM", 60}, {"MPCP", 31}, {"LLDP", 8}, {"Cascading", 19},
    {"OMCI", 4}, {"OAM", 9}, {"Calibration Data", 61}, {"Environment and Sensors", 16}, {"Logging", 8},
    {"Control Frame Redirect", 6}, {"Security", 9}, {"PAXU", 2}, {"Timing", 9}, {"Protection Switching", 9},
    {"Power Management", 4}, {"Debug", 2}, {"Bist", 2}, {"Priority Map", 5}, {"MKA", 18}, {"Diagnostics", 14},
};

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed lookup is
// therefore recorded and the static empty attribute returned, which keeps the reference valid and
// lets the caller go on to its own comparison.
const PaxuAttribute& attr(std::string_view branch, std::uint16_t leaf) {
  const auto* b = paxu_attribute_dict.find(branch);
  EXPECT_NE(b, nullptr) << branch;
  static const PaxuAttribute kNone;
  if (!b) return kNone;
  const auto* a = b->find(leaf);
  EXPECT_NE(a, nullptr) << branch << " " << leaf;
  return a ? *a : kNone;
}

TEST(PaxuDict, BranchesAndTheirAttributeCounts) {
  // Equal sizes here plus the membership check on each branch below mean that a branch missing on
  // either side is noticed.
  ASSERT_EQ(paxu_attribute_dict.size(), kBranchCounts.size());
  std::size_t total = 0, stats = 0;
  for (const auto& b : paxu_attribute_dict.branches()) {
    SCOPED_TRACE(std::string(b.name()));
    // Has to be fatal, since at() on the next line would throw for a name that the oracle does not
    // hold.
    ASSERT_TRUE(kBranchCounts.contains(std::string(b.name())));
    EXPECT_EQ(b.size(), kBranchCounts.at(std::string(b.name())));
    EXPECT_EQ(paxu_branches_enum_key_to_val.at(b.name()), b.code());
    total += b.size();
    for (const auto& a : b) stats += a.stat;
  }
  EXPECT_EQ(total, 506u);
  EXPECT_EQ(stats, 127u);
  // These names must have no attribute table, so the lookup has to give null rather than an empty
  // branch.
  for (auto none : {"End of Branches", "Object Context", "Rogue ONU"}) EXPECT_EQ(paxu_attribute_dict.find(none), nullptr);
}

// The totals depend on each other. Of 506 rows 365 have an attr, which leaves 141 without; 15 of
// those are no statistic either, so 126 are pure statistics. The branch test counts 127
// statistics, and the one left over has both columns: Device 0x003B, Stat Near Full. Changing one
// row can therefore shift several figures at once.
TEST(PaxuDict, ColumnTotalsHold) {
  std::size_t with_attr = 0, no_access = 0, with_pers = 0, with_objects = 0, no_support = 0, no_support_cal = 0;
  std::size_t neither = 0;
  std::map<std::string, std::size_t> simple;
  std::set<std::string> composite_shapes;
  std::size_t composite = 0;
  for (const auto& b : paxu_attribute_dict.branches()) {
    for (const auto& a : b) {
      with_attr += !a.attr.empty();
      no_access += a.access == PaxuAccess::None;
      with_pers += a.persistency != 0;
      with_objects += !a.objects.empty();
      if (a.support == PaxuSupport::None) {
        ++no_support;
        // Splits the rows without a support status: 44 of the 52 lie in this branch, so 8 belong
        // to the others.
        no_support_cal += b.name() == "Calibration Data";
      }
      neither += a.attr.empty() && !a.stat;
      if (a.attr.empty()) continue;
      std::string f(a.attr);
      // A simple format is one unnamed value with an optional repeat sign. The longest is
      // "-{MAC}+" with 7 characters. The search for a second dash starts at 1 to skip the leading
      // one, and it rules out nested formats.
      bool is_simple = f.size() <= 7 && f.starts_with("-{") && f.find(',') == std::string::npos &&
                       f.find('-', 1) == std::string::npos;
      if (is_simple) {
        ++simple[f];
      } else {
        ++composite;
        composite_shapes.insert(f);
      }
    }
  }
  EXPECT_EQ(with_attr, 365u);
  EXPECT_EQ(no_access, 4u);
  EXPECT_EQ(with_pers, 134u);
  EXPECT_EQ(with_objects, 497u);
  EXPECT_EQ(no_support, 52u);
  EXPECT_EQ(no_support_cal, 44u);
  EXPECT_EQ(neither, 15u);
  const std::map<std::string, std::size_t> expected = {
      {"-{UI}", 103}, {"-{EN}", 72}, {"-{CA}", 23}, {"-{OC}+", 21}, {"-{OA}", 16}, {"-{OC}", 10}, {"-{SI}", 8},
      {"-{MAC}", 5},  {"-{UI}+", 3}, {"-{VD}", 1},  {"-{MAC}+", 1}, {"-{OA}+", 1},
  };
  // The simple counts add up to 264, and with the 101 composite ones they give the 365 rows that
  // have an attr.
  EXPECT_EQ(simple, expected);
  EXPECT_EQ(composite, 101u);
  EXPECT_EQ(composite_shapes.size(), 53u);
}

TEST(PaxuDict, NameIndexIsTheExactInverseOfEveryBranch) {
  std::size_t entries = 0;
  ASSERT_EQ(paxu_attr_name_lkup.size(), 30u);
  for (const auto& b : paxu_attribute_dict.branches()) {
    const auto* index = paxu_attr_name_lkup.find(b.name());
    ASSERT_NE(index, nullptr);
    // The index is keyed by name, so two attributes of one branch with the same name would leave
    // it smaller than the branch.
    EXPECT_EQ(index->size(), b.size()) << b.name() << ": a name occurs twice";
    entries += index->size();
    for (const auto& a : b) {
      EXPECT_EQ(paxu_attr_name_lkup.leaf(b.name(), a.name), a.leaf) << b.name() << " " << a.name;
      // Compares addresses, not contents: the lookup by leaf must return the very record that the
      // iteration visits.
      EXPECT_EQ(b.find(a.leaf), &a);
    }
    // The reverse direction: an index entry filed under a name other than its record's own would
    // fail here.
    for (const auto& [name, rec] : *index) EXPECT_EQ(rec->name, name);
  }
  EXPECT_EQ(entries, 506u);
  EXPECT_EQ(paxu_attr_name_lkup.find("Rogue ONU"), nullptr);
  EXPECT_EQ(paxu_attr_name_lkup.leaf("Device", "No Such Attribute"), std::nullopt);
}

// Each branch has to list its attributes first and its pure statistics after them, both with
// strictly rising leaves, which also rules out duplicates within each run.
TEST(PaxuDict, LeavesRunInAscendingOrderWithStatisticsLast) {
  for (const auto& b : paxu_attribute_dict.branches()) {
    SCOPED_TRACE(std::string(b.name()));
    int last_attr = -1, last_stat = -1;
    for (const auto& a : b) {
      EXPECT_NE(a.leaf, 0);
      // Leaves have 15 bits. The top bit of the 16-bit field in a frame is a flag, which
      // mask_paxu_secrets strips before its lookup.
      EXPECT_LE(a.leaf, 0x7FFF);
      // A row with both columns counts as an attribute. Device 0x003B is one, and the plain
      // attribute 0x003D comes after it, so testing stat alone would report a false order error.
      if (a.stat && a.attr.empty()) {
        EXPECT_GT(a.leaf, last_stat);
        last_stat = a.leaf;
      } else {
        // Still -1 means that no statistic has been seen in this branch yet.
        EXPECT_EQ(last_stat, -1) << a.name << " after a statistic";
        EXPECT_GT(a.leaf, last_attr);
        last_attr = a.leaf;
      }
    }
  }
  // Holes in the numbering must stay holes: the lookup may not return a neighbouring row for them.
  for (std::uint16_t gap : {0x0024, 0x0025, 0x0035}) EXPECT_EQ(paxu_attribute_dict.find("Device")->find(gap), nullptr);
  for (std::uint16_t gap : {0x5019, 0x501A}) EXPECT_EQ(paxu_attribute_dict.find("Generic")->find(gap), nullptr);
  EXPECT_EQ(paxu_attribute_dict.find("PLOAM")->find(0x0011), nullptr);
}

// One expected record: the branch and leaf to look up, and the JSON text that to_json must produce
// for it.
struct DictGolden {
  const char* branch;
  std::uint16_t leaf;
  const char* record;
};

// A column that is empty in the dictionary has no key in the record. Remote CLI State, for
// example, has no support_status, and Recovery Information has no access.
const DictGolden kGolden[] = {
    {"Device", 0x002E,
     R"J({"name":"Management Lock","attr":"expires_in-{UI},force-{EN}","access":"RW","objects":["device"],"support_status":"supported"})J"},
    {"Device", 0x003B,
     R"J({"name":"Stat Near Full","attr":"object-{OC}, stat-{VD}","stat":"-{UI}","access":"R","objects":["device"],"support_status":"supported"})J"},
    {"Device", 0x003D,
     R"J({"name":"Recovery Information","attr":"Clean Runtime Interval-{UI}, Recovery Bank-{UI}","persistency":["pers"],"objects":["device"],"support_status":"supported"})J"},
    {"Device", 0x0028,
     R"J({"name":"Remote CLI State","attr":"-{EN}","access":"RW","persistency":["saved","pers","syst"],"objects":["device"]})J"},
    {"Device", 0x0019,
     R"J({"name":"Selected Firmware Version","attr":"App Kind-{CA},Rlse Ver-{CA},Build SHA-{CA},Replicate Number-{UI},Board Type-{CA}","access":"R","objects":["device"],"support_status":"retired"})J"},
    {"Generic", 0x0001,
     R"J({"name":"Sequence TLV","attr":"Last Sequence-{EN}, Sequence Number-{UI}","support_status":"supported"})J"},
    {"Generic", 0x1001, R"J({"name":"Alarm High Threshold Crossing","access":"R","support_status":"unsupported"})J"},
    {"Generic", 0x5017,
     R"J({"name":"Stat Rx Overflow Octets","stat":"-{UI}","access":"R","objects":["eth_port","pon_port","pon_link"],"support_status":"supported"})J"},
    {"OMCI", 0x5001,
     R"J({"name":"Stat Tx","stat":"-{UI}","access":"R","objects":["pon_port","pon_link"],"support_status":"unsupported"})J"},
    {"Calibration Data", 0x000E,
     R"J({"name":"test results","attr":"-{-{-{-{-{UI}+}+}+}+}","access":"R","objects":["device"],"support_status":"deprecated"})J"},
    {"Calibration Data", 0x0010,
     R"J({"name":"Optical Power Rx","attr":"n_val-{UI}, corners-{{tc-{SI}, vcc-{UI}, rx_pwr-{UI}, c_val-{UI}}+}","access":"R","persistency":["syst"],"objects":["device"]})J"},
    {"Calibration Data", 0x0005,
     R"J({"name":"bridge temp","attr":"n_val-{SI}, corners-{{tc-{SI}, vcc-{UI}, c_val-{SI}}+}","access":"R","persistency":["syst"],"objects":["device"]})J"},
    {"L2 Switching Domain", 0x0005,
     R"J({"name":"Learning Limit","attr":"-{UI}","access":"RW","objects":["l2sd","pon_port","pon_link"],"support_status":"supported"})J"},
    {"L2 Switching Domain", 0x0002,
     R"J({"name":"Inlet Table","attr":"-{Source-{OC}, TagMatchList-{-{Tpid-{UI},Vid-{UI}}+}, TagOpPop-{UI}, TagOpSetList-{-{Tpid-{UI},Vid-{UI}}+}, TagOpPushList-{-{Tpid-{UI},Vid-{UI}}+}}+","access":"R","objects":["l2sd"],"support_status":"supported"})J"},
    {"PLOAM", 0x0007,
     R"J({"name":"ONU Serial Number (OSN)","attr":"-{OA}","access":"RW","objects":["pon_link","device"],"support_status":"supported"})J"},
    {"MKA", 0x0002,
     R"J({"name":"Connectivity Association Key","attr":"-{OA}","persistency":["pers"],"objects":["eth_chan"],"support_status":"supported"})J"},
    {"Control Frame Redirect", 0x0003,
     R"J({"name":"Capture Protocols","attr":"-{Protocol-{EN}, Action-{EN}}+","access":"RW","objects":["protocol_filter"],"support_status":"supported"})J"},
    {"Priority Map", 0x0003,
     R"J({"name":"Link Offsets","attr":"-{Priority Offset-{UI}+}","access":"RW","objects":["prm"],"support_status":"supported"})J"},
    {"Diagnostics", 0x000E,
     R"J({"name":"ASIC Temp","attr":"-{SI}","access":"R","objects":["device"],"support_status":"supported"})J"},
};

TEST(PaxuDict, GoldenRows) {
  for (const auto& g : kGolden) {
    SCOPED_TRACE(std::string(g.branch) + " " + std::to_string(g.leaf));
    // ordered_json keeps its keys in insertion order and compares them in that order, so the keys
    // of a golden record must stand in the order in which to_json writes them.
    EXPECT_EQ(to_json(attr(g.branch, g.leaf)), json::parse(g.record));
  }
}

// mask_paxu_secrets relies on this flag alone, so an attribute that lost it would appear readable
// in a dump. Comparing whole sets catches a missing flag as well as an extra one.
TEST(PaxuDict, SecretsAreTheKeysAndRegistrationIds) {
  std::set<std::pair<std::string, std::string>> secrets;
  for (const auto& b : paxu_attribute_dict.branches())
    for (const auto& a : b)
      if (a.secret) secrets.emplace(b.name(), a.name);
  const std::set<std::pair<std::string, std::string>> expected = {
      {"Security", "Transmit Key"},
      {"Security", "Receive Key A"},
      {"Security", "Receive Key B"},
      {"MKA", "Connectivity Association Key"},
      {"MKA", "Connectivity Association Key Name"},
      {"PLOAM", "Registration ID"},
      {"PLOAM", "Expected Registration ID"},
  };
  EXPECT_EQ(secrets, expected);
}

TEST(PaxuDict, ObjectKindsOfObjectTypes) {
  const std::map<std::string, std::string> expected = {
      {"Device", "device"},
      {"PON Port", "pon_port"},
      {"ETH Port", "eth_port"},
      {"PON Link", "pon_link"},
      {"ETH Channel", "eth_chan"},
      {"Traffic Profile", "traffic_profile"},
      {"Traffic Control", "traffic_control"},
      {"Queue", "queue"},
      {"L2 Switching Domain", "l2sd"},
      {"Protocol Filter", "protocol_filter"},
      {"Priority Map", "prm"},
  };
  for (const auto& [type, kind] : expected) {
    EXPECT_TRUE(paxu_object_types_enum_key_to_val.contains(type)) << type;
    // The kind strings are the ones in the objects column of the records, such as l2sd for L2
    // Switching Domain, so both spellings have to stay in step.
    EXPECT_EQ(object_kind_of_type(type), kind);
    auto k = object_kind_from_name(kind);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(k.has_value()) << kind;
    EXPECT_EQ(object_kind_name(*k), kind);
  }
  // Only the kind spelling is accepted: "device" is found, the type name "Device" is not.
  EXPECT_EQ(object_kind_from_name("Device"), std::nullopt);
}

}  // namespace
}  // namespace wuro::paxu
