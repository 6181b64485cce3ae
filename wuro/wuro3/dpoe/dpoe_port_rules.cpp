/*
 * Installs, removes, clears and reads ingress rules on one port over the transport, and keeps the
 * caller's rule list in step with the device. Add and remove both pass the same checks, then run
 * one shared retry loop that reads the port back before sending again. That read refreshes the
 * list as a side effect, so the callers edit the list themselves only when a send was accepted.
 * Refusal codes and read results end up in the caller's `dev_rc`, which, like the list, is reached
 * through references in the port struct.
 */
#include "wuro/wuro3/dpoe/dpoe_port_rules.h"

#include <algorithm>

#include "wuro/lib/device_reply.h"
#include "wuro/lib/dpoe/dpoe_defs.h"
#include "wuro/lib/dpoe/dpoe_messages.h"
#include "wuro/lib/dpoe/dpoe_rules.h"
#include "wuro/lib/wuro_log.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

constexpr int kRuleRcNoError = static_cast<int>(dpoe::DpoeRc::NoError);
// The header repeats the code as a plain number, and this breaks the build if it ever drifts from
// the enum.
static_assert(kDpoeRcUnsupported == static_cast<int>(dpoe::DpoeRc::Unsupported));

enum class RuleOp { Add, Remove };

bool is_empty_rule(const json& rule) { return rule.is_null() || (rule.is_object() && rule.empty()); }

// A list that is not an array, such as a cache still null, holds no rule.
bool list_holds(const json& list, const json& rule) {
  return list.is_array() && std::any_of(list.begin(), list.end(), [&](const json& r) { return same_dpoe_rule(r, rule); });
}

bool says_unsupported(const DeviceReply& r) {
  const auto& codes = r.codes();
  return std::find(codes.begin(), codes.end(), kDpoeRcUnsupported) != codes.end();
}

// The code a refusal leaves in dev_rc: Unsupported when the ONU said so
// anywhere, else the first code that is not a success; none without codes.
std::optional<int> refusal_code(const DeviceReply& r) {
  if (says_unsupported(r)) return kDpoeRcUnsupported;
  if (!r.failed().empty()) return r.failed().front().code;
  for (int c : r.codes())
    if (c != kRuleRcNoError) return c;
  return std::nullopt;
}

// Refused before anything is sent: ERROR and true.
bool refused_rule(const DpoeRulePort& p, const json& rule, const char* verb) {
  if (is_empty_rule(rule)) {
    ERROR("{} Unable to {} empty rule", p.log_ctxt, verb);
    return true;
  }
  if (!dpoe::is_rule_valid(rule)) {
    ERROR("{} Unable to {} invalid rule", p.log_ctxt, verb);
    return true;
  }
  // Checked last, so an empty or invalid rule is reported as such even when there is no transport.
  if (!p.transport) {
    ERROR("{} Unable to acquire ONU OAM Transport", p.log_ctxt);
    return true;
  }
  return false;
}

// The retry rule around one add or delete. `settled`: the read before a
// retry found the rule there (add) or gone (remove); the cache then holds
// that read.
bool try_rule(const DpoeRulePort& p, const json& rule, RuleOp op, bool& settled) {
  // Only this copy gets the "port" key; comparisons and the cache use the rule as the caller gave
  // it.
  json sent = rule;
  sent["port"] = p.pon ? "pon" : "uni";
  DeviceReply last = DeviceReply::no_answer();
  for (int attempt = 0; attempt < kDpoeRuleTries; ++attempt) {
    if (attempt > 0) {
      // The ONU may have acted on the last try and lost its answer: a blind
      // retry would install the rule twice.
      const json now = dpoe_get_port_rules(p, true);
      // For an add, found gives true == true; for a remove, gone gives false == false; both
      // settle. A null read proves nothing either way, so the request is sent again.
      if (!now.is_null() && list_holds(now, rule) == (op == RuleOp::Add)) {
        settled = true;
        return true;
      }
    }
    last = op == RuleOp::Add ? p.transport->add_port_ingress_rule(sent, p.instance)
                             : p.transport->delete_port_ingress_rule(sent, p.instance);
    if (last.ok()) return true;
    // Leaves only the loop: the code below still records and logs the refusal.
    if (says_unsupported(last)) break;
  }
  // Without a code nothing is logged here, and `dev_rc` keeps what it held, possibly from the read
  // before a retry.
  if (auto code = refusal_code(last)) {
    p.dev_rc = *code;
    const char* what = op == RuleOp::Add ? "add" : "remove";
    if (*code == kDpoeRcUnsupported)
      WARNING("{} Unable to {} rule", p.log_ctxt, what);
    else
      ERROR("{} Unable to {} rule", p.log_ctxt, what);
  }
  return false;
}

}  // namespace

bool same_dpoe_rule(const json& a, const json& b) {
  if (a == b) return true;
  const Bytes ea = dpoe::handle_rule_cfg(dpoe::Dpoe_Branch, dpoe::PORT_INGRESS_RULE_LEAF, a);
  // Without the empty check, two different rules that both encode to nothing would count as the
  // same.
  return !ea.empty() && ea == dpoe::handle_rule_cfg(dpoe::Dpoe_Branch, dpoe::PORT_INGRESS_RULE_LEAF, b);
}

bool dpoe_add_port_rule(const DpoeRulePort& p, const json& rule) {
  if (refused_rule(p, rule, "add")) return false;
  bool settled = false;
  if (!try_rule(p, rule, RuleOp::Add, settled)) return false;
  // The read has already put the rule in the cache; pushing it again would list it twice.
  if (settled) return true;
  if (!p.rules.is_array()) p.rules = json::array();
  p.rules.push_back(rule);
  return true;
}

bool dpoe_remove_port_rule(const DpoeRulePort& p, const json& rule) {
  if (refused_rule(p, rule, "remove")) return false;
  bool settled = false;
  if (!try_rule(p, rule, RuleOp::Remove, settled)) return false;
  if (settled) return true;
  auto it = p.rules.is_array() ? std::find_if(p.rules.begin(), p.rules.end(),
                                              [&](const json& r) { return same_dpoe_rule(r, rule); })
                               : p.rules.end();
  if (p.rules.is_array() && it != p.rules.end())
    p.rules.erase(it);
  else
    dpoe_get_port_rules(p, true);
  return true;
}

bool dpoe_clear_port_rules(const DpoeRulePort& p, const char* fail_text) {
  if (!p.transport) {
    ERROR("{} Unable to acquire ONU OAM Transport", p.log_ctxt);
    return false;
  }
  const DeviceReply r = p.transport->set_attribute("DPoE Actions", "Clear Port Ingress Rules", nullptr,
                                                   p.pon ? "Network PON Port" : "User Port", p.instance);
  if (!r.ok()) {
    if (auto code = refusal_code(r)) {
      p.dev_rc = *code;
      if (*code == kDpoeRcUnsupported)
        WARNING("{} {}", p.log_ctxt, fail_text);
      else
        ERROR("{} {}", p.log_ctxt, fail_text);
    }
    return false;
  }
  // An empty array, unlike null, counts as read, so the next unforced read is answered from the
  // cache.
  p.rules = json::array();
  return true;
}

json dpoe_get_port_rules(const DpoeRulePort& p, bool forceUpdate) {
  if (p.rules.is_array() && !forceUpdate) return p.rules;
  if (!p.transport) {
    ERROR("{} Unable to acquire ONU OAM Transport", p.log_ctxt);
    return nullptr;
  }
  const dpoe::DpoeListRc r = p.pon ? p.transport->get_pon_port_ingress_rules(p.instance)
                                   : p.transport->get_uni_port_ingress_rules(p.instance);
  p.dev_rc = r.rc;
  json got = r.list;
  // An answer without rule containers is a port without rules, not silence.
  if (got.is_null() && (r.rc == 0 || r.rc == kRuleRcNoError)) got = json::array();
  // A read that yields no list leaves the old cache in place, though `dev_rc` has already changed.
  if (got.is_array()) p.rules = got;
  return got;
}

}  // namespace wuro
