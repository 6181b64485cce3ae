/*
 * Checks that same_dpoe_rule treats a rule built by the rule helpers and the same rule in its
 * read-back form as equal, and tells apart rules that differ in link, user port or kind. The
 * expected read-back forms are written out by hand through read_back, so the table compares the
 * helpers' output with fixed data. The table is then run in both argument orders.
 */
#include "wuro/wuro3/dpoe/dpoe_port_rules.h"

#include <gtest/gtest.h>

#include "wuro/wuro3/dpoe/dpoe_onu_pon_port.h"
#include "wuro/wuro3/dpoe/dpoe_uni_port.h"

namespace wuro {
namespace {

using json = nlohmann::ordered_json;

// A rule as the ONU's answer decodes: names, every clause field filled in.
json read_back(int precedence, json clause, json results) {
  // json::array keeps the single clause wrapped in a one-element list, the shape a rule's clauses
  // need.
  return {{"precedence", precedence}, {"clauses", json::array({std::move(clause)})}, {"results", std::move(results)}};
}

// The cache compares a rule as given with the same rule read back; a
// mismatch would make the retry install a rule twice or miss a removal.
TEST(DpoePortRules, SameRuleByItsContainers) {
  // Link 2 sits in the clause's match_value and user port 0 in the Queue result's object_instance,
  // so the two arguments of dpoe_pon_default_rule are checked by different fields.
  const json pon_read = read_back(10,
                                  {{"field_code", "LLID Index"}, {"field_instance", 0}, {"msb_mask", 0},
                                   {"lsb_mask", 0}, {"operator", "=="}, {"match_value_length", 1},
                                   {"match_value", 2}},
                                  {{{"result_type", "Forward"}},
                                   {{"result_type", "Queue"}, {"object_type", "User Port"},
                                    {"object_instance", 0}, {"queue_number", 0}}});
  // Here the link index is in the Queue result's object_instance; the clause carries no link
  // number.
  const json uni_read = read_back(11,
                                  {{"field_code", "LLID Index"}, {"field_instance", 0}, {"msb_mask", 0},
                                   {"lsb_mask", 0}, {"operator", "T"}, {"match_value_length", 0},
                                   {"match_value", ""}},
                                  {{{"result_type", "Forward"}},
                                   {{"result_type", "Queue"}, {"object_type", "Unicast Logical Link"},
                                    {"object_instance", 1}, {"queue_number", 0}}});
  json with_port = dpoe_pon_default_rule(2, 0);
  with_port["port"] = "pon";
  struct Case {
    const char* what;
    json a, b;
    bool same;
  };
  const Case cases[] = {
      {"given and read back", dpoe_pon_default_rule(2, 0), pon_read, true},
      {"the port text is not part of the rule", with_port, dpoe_pon_default_rule(2, 0), true},
      {"another link index", dpoe_pon_default_rule(3, 0), pon_read, false},
      {"another user port", dpoe_pon_default_rule(2, 1), pon_read, false},
      {"multicast against default", dpoe_pon_multicast_rule(2, 0), dpoe_pon_default_rule(2, 0), false},
      {"upstream default read back", DpoeUniPort::defaultDataPassingRule(1), uni_read, true},
      {"upstream default of another link", DpoeUniPort::defaultDataPassingRule(0), uni_read, false},
      {"two different invalid rules", {{"precedence", nullptr}}, {{"precedence", 300}}, false},
      {"an invalid rule and itself", {{"precedence", nullptr}}, {{"precedence", nullptr}}, true},
  };
  // Swapping the arguments catches a comparison that normalizes just one side.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(same_dpoe_rule(c.a, c.b), c.same);
    EXPECT_EQ(same_dpoe_rule(c.b, c.a), c.same);
  }
}

}  // namespace
}  // namespace wuro
