// The port ingress rules of a DPoE UNI port; the rule logic itself is the
// one both port kinds share.

#include "wuro/lib/dpoe/dpoe_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/dpoe/dpoe_port_rules.h"
#include "wuro/wuro3/dpoe/dpoe_uni_port.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

// Yields null when the port has no ONU, so callers must cope with a missing transport. The result
// is shared ownership, which each caller keeps in a local while the rule call runs.
std::shared_ptr<dpoe::Wuro_Dpoe_Messages> uni_transport(const DpoeUniPort& p) {
  auto u = p.getDpoeOnu();
  return u ? u->getOamTransport() : nullptr;
}

// The transport goes in as a raw pointer that keeps nothing alive, so the caller's shared pointer
// must outlast every use of the returned value.
DpoeRulePort uni_rule_port(DpoeUniPort& p, dpoe::Wuro_Dpoe_Messages* t) {
  return DpoeRulePort{t, false, static_cast<std::uint32_t>(p.number), p.log_ctxt, p.dev_rc, p.rules};
}

// Severity follows dev_rc as it stands at this moment, so call it straight after the failed
// operation, before another one can change the code.
void log_uni_template_failure(const DpoeUniPort& p, const char* text) {
  if (p.dev_rc == kDpoeRcUnsupported)
    WARNING("{} {}", p.log_ctxt, text);
  else
    ERROR("{} {}", p.log_ctxt, text);
}

}  // namespace

// Setting and clearing both build the rule here, so the same lidx gives an identical rule for
// removal. With lidx 2, object_instance is 2 while field_instance stays 0.
json DpoeUniPort::defaultDataPassingRule(int lidx) {
  // The clause always matches and has no value bytes; the link index is
  // carried by the Queue result alone (the encoder refuses a value at
  // length 0).
  return {{"precedence", 11},
          {"clauses",
           json::array({{{"field_code", "LLID Index"},
                         {"field_instance", 0},
                         {"operator", "T"},
                         {"match_value_length", 0},
                         {"match_value", ""}}})},
          {"results", json::array({{{"result_type", "Forward"}},
                                   {{"result_type", "Queue"},
                                    {"object_type", "Unicast Logical Link"},
                                    {"object_instance", lidx},
                                    {"queue_number", 0}}})}};
}

bool DpoeUniPort::addRule(const json& rule) {
  auto t = uni_transport(*this);
  return dpoe_add_port_rule(uni_rule_port(*this, t.get()), rule);
}

bool DpoeUniPort::removeRule(const json& rule) {
  auto t = uni_transport(*this);
  return dpoe_remove_port_rule(uni_rule_port(*this, t.get()), rule);
}

bool DpoeUniPort::setDefaultDataPassingRule(int lidx) {
  if (addRule(defaultDataPassingRule(lidx))) return true;
  log_uni_template_failure(*this, "Unable to add default Upstream Data Passing rule");
  return false;
}

// Pass the lidx used when the rule was set; another index describes a different rule.
bool DpoeUniPort::clearDefaultDataPassingRule(int lidx) {
  if (removeRule(defaultDataPassingRule(lidx))) return true;
  log_uni_template_failure(*this, "Unable to clear default Upstream Data Passing rule");
  return false;
}

bool DpoeUniPort::clearPortRules() {
  auto t = uni_transport(*this);
  return dpoe_clear_port_rules(uni_rule_port(*this, t.get()), "Unable to clear Port Rules");
}

json DpoeUniPort::getPortRules(bool forceUpdate) {
  // An empty array counts as cached and is returned as is; only a non-array value or forceUpdate
  // leads to a read.
  if (rules.is_array() && !forceUpdate) return rules;
  auto t = uni_transport(*this);
  return dpoe_get_port_rules(uni_rule_port(*this, t.get()), forceUpdate);
}

}  // namespace wuro
