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
static_assert(kDpoeRcUnsupported == static_cast<int>(dpoe::DpoeRc::Unsupported));

bool is_empty_rule(const json& rule) { return rule.is_null() || (rule.is_object() && rule.empty()); }

bool holds(const json& list, const json& rule) {
  return list.is_array() && std::any_of(list.begin(), list.end(), [&](const json& r) { return same_dpoe_rule(r, rule); });
}

// The code a refusal leaves in dev_rc: Unsupported when the ONU said so
// anywhere, else the first code that is not a success; none without codes.
std::optional<int> refusal_code(const DeviceReply& r) {
  const auto& codes = r.codes();
  if (std::find(codes.begin(), codes.end(), kDpoeRcUnsupported) != codes.end()) return kDpoeRcUnsupported;
  if (!r.failed().empty()) return r.failed().front().code;
  for (int c : codes)
    if (c != kRuleRcNoError) return c;
  return std::nullopt;
}

}  // namespace

bool same_dpoe_rule(const json& a, const json& b) {
  if (a == b) return true;
  const Bytes ea = dpoe::handle_rule_cfg(dpoe::Dpoe_Branch, dpoe::PORT_INGRESS_RULE_LEAF, a);
  return !ea.empty() && ea == dpoe::handle_rule_cfg(dpoe::Dpoe_Branch, dpoe::PORT_INGRESS_RULE_LEAF, b);
}

bool DpoePortRules::cacheHolds(const json& rule) const { return holds(rules_, rule); }

bool DpoePortRules::refused(const DpoeRulePort& p, const json& rule, const char* verb) {
  if (is_empty_rule(rule)) {
    ERROR("{} Unable to {} empty rule", p.log_ctxt, verb);
    return true;
  }
  if (!dpoe::is_rule_valid(rule)) {
    ERROR("{} Unable to {} invalid rule", p.log_ctxt, verb);
    return true;
  }
  if (!p.transport) {
    ERROR("{} Unable to acquire ONU OAM Transport", p.log_ctxt);
    return true;
  }
  return false;
}

bool DpoePortRules::tryRule(const DpoeRulePort& p, const json& rule, Op op, bool& already) {
  json sent = rule;
  sent["port"] = pon_ ? "pon" : "uni";
  DeviceReply last = DeviceReply::no_answer();
  for (int attempt = 0; attempt < kDpoeRuleTries; ++attempt) {
    if (attempt > 0) {
      // The ONU may have acted on the last try and lost its answer: a blind
      // retry would install the rule twice (or fail to delete it).
      const json now = getPortRules(p, true);
      if (!now.is_null() && holds(now, rule) == (op == Op::Add)) {
        already = true;
        return true;
      }
    }
    last = op == Op::Add ? p.transport->add_port_ingress_rule(sent, instance_)
                         : p.transport->delete_port_ingress_rule(sent, instance_);
    if (last.ok()) return true;
    const auto& codes = last.codes();
    if (std::find(codes.begin(), codes.end(), kDpoeRcUnsupported) != codes.end()) break;
  }
  if (auto code = refusal_code(last)) {
    p.dev_rc = *code;
    const char* what = op == Op::Add ? "add" : "remove";
    if (*code == kDpoeRcUnsupported)
      WARNING("{} Unable to {} rule", p.log_ctxt, what);
    else
      ERROR("{} Unable to {} rule", p.log_ctxt, what);
  }
  return false;
}

bool DpoePortRules::addRule(const DpoeRulePort& p, const json& rule) {
  if (refused(p, rule, "add")) return false;
  bool already = false;
  if (!tryRule(p, rule, Op::Add, already)) return false;
  // Found by the read before a retry: the cache holds what the port has.
  if (already) return true;
  if (!rules_.is_array()) rules_ = json::array();
  rules_.push_back(rule);
  return true;
}

bool DpoePortRules::removeRule(const DpoeRulePort& p, const json& rule) {
  if (refused(p, rule, "remove")) return false;
  bool already = false;
  if (!tryRule(p, rule, Op::Remove, already)) return false;
  if (already) return true;
  if (cacheHolds(rule)) {
    auto it = std::find_if(rules_.begin(), rules_.end(), [&](const json& r) { return same_dpoe_rule(r, rule); });
    rules_.erase(it);
  } else {
    getPortRules(p, true);
  }
  return true;
}

bool DpoePortRules::clearPortRules(const DpoeRulePort& p, const char* fail_text) {
  if (!p.transport) {
    ERROR("{} Unable to acquire ONU OAM Transport", p.log_ctxt);
    return false;
  }
  const DeviceReply r = p.transport->set_attribute("DPoE Actions", "Clear Port Ingress Rules", nullptr,
                                                   pon_ ? "Network PON Port" : "User Port", instance_);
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
  rules_ = json::array();
  return true;
}

json DpoePortRules::getPortRules(const DpoeRulePort& p, bool forceUpdate) {
  if (rules_.is_array() && !forceUpdate) return rules_;
  if (!p.transport) {
    ERROR("{} Unable to acquire ONU OAM Transport", p.log_ctxt);
    return nullptr;
  }
  const dpoe::DpoeListRc r =
      pon_ ? p.transport->get_pon_port_ingress_rules(instance_) : p.transport->get_uni_port_ingress_rules(instance_);
  p.dev_rc = r.rc;
  json got = r.list;
  // An answer without rules containers is a port without rules, not silence.
  if (got.is_null() && (r.rc == 0 || r.rc == kRuleRcNoError)) got = json::array();
  if (got.is_array()) rules_ = got;
  return got;
}

}  // namespace wuro
