#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "wuro/lib/dpoe/dpoe_codec.h"
#include "wuro/lib/dpoe/dpoe_rules.h"

namespace wuro::dpoe {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kDefaultRule = cat({
    {0xD7, 0x05, 0x01, 0x02, 0x01, 0x0C},
    {0xD7, 0x05, 0x01, 0x07, 0x02, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00},
    {0xD7, 0x05, 0x01, 0x02, 0x03, 0x02},
    {0xD7, 0x05, 0x01, 0x06, 0x03, 0x03, 0x00, 0x00, 0x00, 0x00},
    {0xD7, 0x05, 0x01, 0x01, 0x00},
});

// The rules read back from an answer carrying these containers.
json read_back(const Bytes& containers) {
  DpoeLookup lookup;
  Bytes frame = cat({{0xD6, 0x00, 0x03, 0x01, 0x01}, containers, {0x00, 0x00}});
  json parts = json::array();
  for (const auto& r : get_tlvs_from_frame(frame, lookup)) parts.push_back(r.value.value());
  return _xlate_rules(parts);
}

TEST(DpoeRules, DefaultRuleEncodesAndReadsBackByName) {
  EXPECT_EQ(handle_rule_cfg(0xD7, 0x0501, json::object()), kDefaultRule);
  EXPECT_TRUE(is_rule_valid(json::object()));
  const json expected = json::array({{
      {"precedence", 12},
      {"clauses",
       {{{"field_code", "LLID Index"},
         {"field_instance", 0},
         {"msb_mask", 0},
         {"lsb_mask", 0},
         {"operator", "T"},
         {"match_value_length", 0},
         {"match_value", ""}}}},
      {"results",
       {{{"result_type", "Forward"}},
        {{"result_type", "Queue"}, {"object_type", "D-ONU"}, {"object_instance", 0}, {"queue_number", 0}}}},
  }});
  const json rules = read_back(kDefaultRule);
  EXPECT_EQ(rules, expected);
  // What was read back encodes to the same containers.
  EXPECT_EQ(handle_rule_cfg(0xD7, 0x0501, rules[0]), kDefaultRule);
}

TEST(DpoeRules, SetOfPortIngressRuleIsNotWrappedAgain) {
  DpoeLookup lookup;
  json attrs = json::array({{{"branch", "DPoE Attributes"}, {"leaf", "Port Ingress Rule"}, {"value", {{"precedence", 12}}}},
                            {{"branch", "DPoE Actions"}, {"leaf", "Add Port Ingress Rule"}}});
  EXPECT_EQ(handle_dpoe_set(attrs, lookup), cat({kDefaultRule, {0xD9, 0x05, 0x02, 0x80}}));
  // An invalid rule leaves only the action.
  attrs[0]["value"] = {{"precedence", nullptr}};
  LogCapture cap("WURO");
  EXPECT_EQ(handle_dpoe_set(attrs, lookup), (Bytes{0xD9, 0x05, 0x02, 0x80}));
  EXPECT_EQ(cap.count(Level::Error, ""), 1u);
}

TEST(DpoeRules, ClauseAndResultEncodings) {
  struct Case {
    json rule;
    Bytes part;  // the container value expected second (clause) or third (first result)
    std::size_t index;
  };
  const Case cases[] = {
      {{{"clauses", {{{"field_code", "C-VLAN Tag"}, {"operator", "=="}, {"match_value_length", 2}, {"match_value", 100}}}}},
       {0x02, 0x08, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x64}, 1},
      {{{"clauses", {{{"field_code", 15}, {"operator", 1}, {"match_value_length", 4}, {"match_value", "10.0.0.1"}}}}},
       {0x02, 0x0F, 0x00, 0x00, 0x00, 0x01, 0x04, 0x0A, 0x00, 0x00, 0x01}, 1},
      {{{"clauses",
         {{{"field_code", "L2 Destination MAC address"}, {"operator", "=="}, {"match_value_length", 6},
           {"match_value", "01:00:5e:00:00:01"}}}}},
       {0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x06, 0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 1},
      {{{"results", {{{"result_type", "Set"}, {"field_code", "LLID Value"}, {"value", 5}}}}},
       {0x03, 0x04, 0x21, 0x00, 0x00, 0x00, 0x00, 0x05}, 2},
      {{{"results", {{{"result_type", "Queue"}, {"object_type", "Unicast Logical Link"}, {"object_instance", 1},
                      {"queue_number", 2}, {"field_code", "nonsense ignored"}}}}},
       {0x03, 0x03, 0x00, 0x02, 0x01, 0x02}, 2},
      {{{"results", {{{"result_type", 6}, {"field_code", "S-VLAN Tag"}, {"field_instance", 1}}}}},
       {0x03, 0x06, 0x07, 0x01}, 2},
      {{{"results", {{{"result_type", "Copy"}, {"field_code", 8}, {"msb_mask", 4}, {"lsb_mask", 12}}}}},
       {0x03, 0x05, 0x08, 0x00, 0x04, 0x0C}, 2},
      {{{"results", {{{"result_type", "Increment Counter"}, {"index", 0x102}}}}}, {0x03, 0x0B, 0x01, 0x02}, 2},
      {{{"results", {{{"result_type", "Discard"}}}}}, {0x03, 0x01}, 2},
  };
  DpoeLookup lookup;
  for (const auto& c : cases) {
    Bytes out = handle_rule_cfg(0xD7, 0x0501, c.rule);
    auto recs = get_tlvs_from_frame(cat({{0xD6, 0x00, 0x03, 0x01, 0x01}, out, {0, 0}}), lookup);
    ASSERT_GT(recs.size(), c.index) << c.rule.dump();
    // Re-encode the decoded part alone: the same bytes as the container value.
    Bytes containers = out;
    std::size_t off = 0;
    for (std::size_t i = 0; i < c.index; ++i) off += 4 + containers[off + 3];
    EXPECT_EQ(Bytes(containers.begin() + off + 4, containers.begin() + off + 4 + containers[off + 3]), c.part)
        << c.rule.dump();
    // And the rule read back encodes to the same containers.
    json rules = read_back(out);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(handle_rule_cfg(0xD7, 0x0501, rules[0]), out) << rules.dump();
  }
}

TEST(DpoeRules, DecodedValuesByFieldCode) {
  auto clause_value = [](Bytes part) { return _extract_rule_val(part)["Clause"]["match_value"]; };
  EXPECT_EQ(clause_value({0x02, 0x0D, 0, 0, 0, 1, 4, 192, 168, 1, 2}), "192.168.1.2");
  EXPECT_EQ(clause_value({0x02, 0x02, 0, 0, 0, 1, 6, 0xAA, 0xBB, 0xCC, 0, 0, 1}), "aa:bb:cc:00:00:01");
  Bytes v6 = {0x02, 0x10, 0, 0, 0, 1, 16, 0x20, 0x01, 0x0D, 0xB8};
  v6.resize(7 + 16);
  v6.back() = 1;
  EXPECT_EQ(clause_value(v6), "2001:db8::1");
  EXPECT_EQ(clause_value({0x02, 0x07, 0, 0, 0, 1, 1, 9}), 9);
  // Widths no rule names stay as hex.
  EXPECT_EQ(clause_value({0x02, 0x18, 0, 0, 0, 1, 3, 0xAB, 0x00, 0x01}), "ab0001");
  EXPECT_EQ(clause_value({0x02, 0x07, 0, 0, 0, 1, 4, 1, 2}), "0102");  // cut short
  EXPECT_EQ(_extract_rule_val(Bytes{0x02, 0x07, 0, 0}), (json{{"Clause", json::object()}}));
  EXPECT_EQ(_extract_rule_val(Bytes{0x09, 1}), json::object());
  EXPECT_EQ(_extract_rule_val(Bytes{0x03, 0x63}), (json{{"Result", {{"result_type", 0x63}}}}));
  EXPECT_EQ(_extract_rule_val(Bytes{0x03, 0x03, 0x00, 0x09, 1, 2}),
            (json{{"Result", {{"result_type", "Queue"}, {"object_type", 9}, {"object_instance", 1}, {"queue_number", 2}}}}));
}

TEST(DpoeRules, RefusedRules) {
  struct Case {
    json rule;
    const char* error;
  };
  const Case cases[] = {
      {{{"precedence", nullptr}}, "No precedence in Port Ingress Rule"},
      {{{"precedence", 256}}, "precedence: 256 does not fit 1 byte(s)"},
      {{{"clauses", {{{"field_code", "C-VLAN Tag"}, {"operator", "=="}, {"match_value_length", 1}, {"match_value", 300}}}}},
       "Port Ingress Rule Field Code: C-VLAN Tag Value: 300 is too large for the field size (1)"},
      {{{"clauses", {{{"field_code", 8}, {"operator", 1}, {"match_value_length", 6}, {"match_value", "abc"}}}}},
       "Port Ingress Rule Field Code: C-VLAN Tag Value: \"abc\" does not match the field size (6)"},
      {{{"clauses", {{{"field_code", 8}, {"operator", 1}, {"match_value_length", 0}, {"match_value", 5}}}}},
       "does not match the field size (0)"},
      {{{"clauses", {{{"field_code", "Bogus"}}}}}, "Unknown Field Code 'Bogus' in Port Ingress Rule Clause"},
      {{{"clauses", {{{"field_code", 34}}}}}, "Unknown Field Code '34' in Port Ingress Rule Clause"},
      {{{"clauses", {{{"field_code", 1.5}}}}}, "Unexpected Field Code value format in Port Ingress Rule Clause"},
      {{{"clauses", {{{"operator", "<>"}, {"field_code", "Bogus"}}}}}, "Unknown Operator '<>' in Port Ingress Rule Clause"},
      {{{"clauses", {{{"operator", true}}}}}, "Unexpected Operator value format in Port Ingress Rule Clause"},
      {{{"results", {{{"result_type", "Drop"}}}}}, "Unknown Result Type 'Drop' in Port Ingress Rule Result"},
      {{{"results", {json::object()}}}, "Unexpected Result Type value format in Port Ingress Rule Result"},
      {{{"results", {{{"result_type", "Delete"}, {"field_code", "Bogus"}}}}},
       "Unsupported Field Code 'Bogus' in Port Ingress Rule Result"},
      {{{"results", {{{"result_type", "Delete"}, {"field_code", 40}}}}}, "Unknown Field Code '40' in Port Ingress Rule Result"},
      {{{"results", {{{"result_type", "Queue"}, {"object_type", "Port"}}}}},
       "Unsupported Object Type 'Port' in Port Ingress Rule Result"},
      {{{"results", {{{"result_type", "Queue"}, {"object_type", 8}}}}}, "Unknown Object Type '8' in Port Ingress Rule Result"},
      {{{"results", {{{"result_type", "Queue"}, {"object_type", nullptr}}}}},
       "Unexpected Object Type value format in Port Ingress Rule Result"},
      {{{"results", {{{"result_type", "Set"}, {"field_code", "MPLS Label Stack Entry"}}}}},
       "Unsupported Field Code 'MPLS Label Stack Entry' in Port Ingress Rule Value"},
      {{{"results", {{{"result_type", "Set"}, {"field_code", "LLID Value"}, {"value", 70000}}}}},
       "Value: 70000 is too large for the field size (2)"},
  };
  for (const auto& c : cases) {
    LogCapture cap("WURO");
    EXPECT_TRUE(handle_rule_cfg(0xD7, 0x0501, c.rule).empty()) << c.rule.dump();
    EXPECT_FALSE(is_rule_valid(c.rule));
    EXPECT_EQ(cap.count(Level::Error, ""), 2u) << c.rule.dump();  // once per call
    EXPECT_TRUE(cap.has(Level::Error, c.error)) << c.rule.dump();
  }
}

TEST(DpoeRules, Regrouping) {
  const json header = {{"Header", {{"precedence", 5}}}};
  const json clause = {{"Clause", {{"field_code", "LLID Index"}}}};
  const json result = {{"Result", {{"result_type", "Forward"}}}};
  const json term = {{"Terminator", json::object()}};
  // Header, Clause, Terminator, Header, Result without a terminator: one rule.
  json rules = _xlate_rules(json::array({header, clause, term, header, result}));
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0], (json{{"precedence", 5}, {"clauses", {clause["Clause"]}}}));
  // A second Header closes the rule before it; empty parts are skipped.
  rules = _xlate_rules(json::array({header, json::object(), result, header, clause, term}));
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0], (json{{"precedence", 5}, {"results", {result["Result"]}}}));
  EXPECT_EQ(rules[1], (json{{"precedence", 5}, {"clauses", {clause["Clause"]}}}));
  // A lone Terminator closes an empty rule.
  EXPECT_EQ(_xlate_rules(json::array({term})), json::array({json::object()}));
}

}  // namespace
}  // namespace wuro::dpoe
