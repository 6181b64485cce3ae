#pragma once
// The port ingress rules of one DPoE ONU port (the Network PON Port or a
// User Port): adding and removing with the retry rule, clearing, reading,
// the response-code handling and the upkeep of the port's rule cache. The
// PON port and the UNI ports hold their own cache and forward here.
//
// Owner thread only (the ONU's worker); the caches have no lock.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace wuro {

namespace dpoe {
class Wuro_Dpoe_Messages;
}

inline constexpr int kDpoeRuleTries = 3;
inline constexpr int kDpoeRcUnsupported = 0xA1;

// One port as the rule operations see it, for the length of one call:
// the ONU's transport (null: none), which port, its log prefix, its last
// response code and its rule cache (null until read).
struct DpoeRulePort {
  dpoe::Wuro_Dpoe_Messages* transport = nullptr;
  bool pon = false;  // the Network PON Port (port text "pon"); else User Port `instance`
  std::uint32_t instance = 0;
  const std::string& log_ctxt;
  std::optional<int>& dev_rc;
  nlohmann::ordered_json& rules;
};

// Two rules are the same when they encode to the same containers, so a
// rule as given and the same rule read back (names, defaults filled in)
// compare equal.
bool same_dpoe_rule(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// Up to kDpoeRuleTries tries while refused, none more after Unsupported;
// before each retry the port's rules are read, and a rule found there
// (add) or found gone (remove) ends the retry with success.
bool dpoe_add_port_rule(const DpoeRulePort& p, const nlohmann::ordered_json& rule);
// Success drops the rule from the cache, or reads the rules when the cache
// did not hold it.
bool dpoe_remove_port_rule(const DpoeRulePort& p, const nlohmann::ordered_json& rule);
// fail_text: the port's text for a refused clear.
bool dpoe_clear_port_rules(const DpoeRulePort& p, const char* fail_text);
// The cache unless unset or forced, else a read: the answer (an empty list
// when the port answered without rules), null when none came.
nlohmann::ordered_json dpoe_get_port_rules(const DpoeRulePort& p, bool forceUpdate);

}  // namespace wuro
