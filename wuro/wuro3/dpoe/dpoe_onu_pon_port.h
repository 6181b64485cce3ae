#pragma once
// The network-facing port (number 0) of a DPoE ONU: over DPoE OAM on the
// Network PON Port it installs and removes port ingress rules (each link's
// downstream default data-passing rule, the multicast receive rules),
// keeps the port's rule cache, reads its frame counters and switches the
// ONU's laser off for a while.
//
// Owner thread only (the ONU's worker; the links call it from there too).

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "wuro/wuro3/dpoe/dpoe_port_rules.h"
#include "wuro/wuro3/onu.h"

namespace wuro {

class DpoeOnu;

inline constexpr long long kLaserOffMinMs = 1;
inline constexpr long long kLaserOffMaxMs = 65534;
inline constexpr int kLaserOffPermanent = 65535;

// The PON port's rule templates: everything of link `lidx` (downstream
// default) or of multicast LLID `llid` goes to User Port `port`'s queue.
nlohmann::ordered_json dpoe_pon_default_rule(int lidx, int port);
nlohmann::ordered_json dpoe_pon_multicast_rule(int llid, int port);

class DpoeOnuPonPort : public OnuPonPort {
 public:
  DpoeOnuPonPort(int number, std::weak_ptr<Onu> onu);

  void clear_cache() { rules = nullptr; }

  // Zeros kept; empty without an answer.
  nlohmann::ordered_json getPktCounters();
  nlohmann::ordered_json getXcastCounters();
  // True once the Set is handed to the transport (no answer awaited).
  bool disableLaser(long long time_msecs = 30, bool permanent = false);

  bool addRule(const nlohmann::ordered_json& rule);
  bool removeRule(const nlohmann::ordered_json& rule);
  bool setDefaultDataPassingRule(int lidx = 0, int port = 0);
  bool clearDefaultDataPassingRule(int lidx = 0, int port = 0);
  bool setMulticastRule(int llid = 0, int port = 0);
  bool clearMulticastRule(int llid = 0, int port = 0);
  bool clearPortRules();
  // A list of rule tables, or null when nothing was answered.
  nlohmann::ordered_json getPortRules(bool forceUpdate = true);
  // raw: the code as stored; else its name ("Unknown" when unset).
  nlohmann::ordered_json getLastReturnCode(bool raw = true) const;

  std::shared_ptr<DpoeOnu> getDpoeOnu() const;

  // A code, or nothing before the first request.
  std::optional<int> dev_rc = 0x80;
  // Cached rules: null until read.
  nlohmann::ordered_json rules = nullptr;

 private:
  DpoeRulePort port(dpoe::Wuro_Dpoe_Messages* t) {
    return DpoeRulePort{t, true, static_cast<std::uint32_t>(number), log_ctxt, dev_rc, rules};
  }
  void logTemplateFailure(const char* text);
};

}  // namespace wuro
