#pragma once
// The port ingress rules of one DPoE ONU port (the Network PON Port or a
// User Port): adding and removing with the retry rule, clearing, reading,
// the response-code handling and the port's cached rule list. The PON port
// and the UNI ports each hold one and forward to it.
//
// Owner thread only (the ONU's worker); the cache has no lock.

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

// What one call needs of its port: the ONU's transport (null: none), the
// port's log prefix and its last response code.
struct DpoeRulePort {
  dpoe::Wuro_Dpoe_Messages* transport = nullptr;
  const std::string& log_ctxt;
  std::optional<int>& dev_rc;
};

// Two rules are the same when they encode to the same containers, so a
// rule as given and the same rule read back (names, defaults filled in)
// compare equal.
bool same_dpoe_rule(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

class DpoePortRules {
 public:
  // pon: the Network PON Port (port text "pon"); else User Port `instance`.
  DpoePortRules(bool pon, std::uint32_t instance) : pon_(pon), instance_(instance) {}

  bool addRule(const DpoeRulePort& p, const nlohmann::ordered_json& rule);
  bool removeRule(const DpoeRulePort& p, const nlohmann::ordered_json& rule);
  // fail_text: the port's text for a refused clear.
  bool clearPortRules(const DpoeRulePort& p, const char* fail_text);
  // The cache unless unset or forced, else a read: the answer (an empty
  // list when the port answered without rules), null when none came.
  nlohmann::ordered_json getPortRules(const DpoeRulePort& p, bool forceUpdate);

  // Null until read.
  const nlohmann::ordered_json& cached() const { return rules_; }
  void clear_cache() { rules_ = nullptr; }

 private:
  enum class Op { Add, Remove };
  // The retry rule around one add or delete. `already`: the rule was found
  // (add) or found gone (remove) by the read before a retry.
  bool tryRule(const DpoeRulePort& p, const nlohmann::ordered_json& rule, Op op, bool& already);
  bool refused(const DpoeRulePort& p, const nlohmann::ordered_json& rule, const char* verb);
  bool cacheHolds(const nlohmann::ordered_json& rule) const;

  bool pon_;
  std::uint32_t instance_;
  nlohmann::ordered_json rules_ = nullptr;
};

}  // namespace wuro
