#pragma once
// A customer-facing port of a DPoE ONU: every request goes to the ONU's
// 'User Port' object whose instance is the port number, over the ONU's
// DPoE transport. Values are cached; clear_cache forgets them all.
//
// Owner thread only (the ONU's).

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "wuro/wuro3/onu.h"

namespace wuro {

class DpoeOnu;

// 'Interface Port Auto Negotiation': what the port can do and what it
// advertises now (capability words).
struct DpoeAutoNeg {
  int max_capab = 0;
  int curr_capab = 0;
  bool operator==(const DpoeAutoNeg&) const = default;
};

class DpoeUniPort : public UniPort {
 public:
  // `index`: the port's position among the ONU's UNI ports.
  DpoeUniPort(int number, std::weak_ptr<Onu> onu, int index);

  void clear_cache();

  std::shared_ptr<DpoeOnu> getDpoeOnu() const;

  int index = 0;
  // A DPoE code, or nothing before the first request.
  std::optional<int> dev_rc = 0x80;
  std::string log_ctxt;

  // Caches, reset by clear_cache.
  std::optional<int> adminState;
  std::optional<std::string> speed;
  std::optional<std::string> duplex;
  std::optional<DpoeAutoNeg> auto_neg;
  std::optional<int> max_frame_size;
  std::optional<int> max_allowed;
  std::optional<int> min_guaranteed;
  std::optional<long long> bcast_rate_limit;
  std::optional<int> enc_mode;
  std::optional<bool> local_switching;

  // ---- port ingress rules ----
  bool addRule(const nlohmann::ordered_json& rule);
  bool removeRule(const nlohmann::ordered_json& rule);
  // Everything entering the port goes upstream on link index `lidx`.
  static nlohmann::ordered_json defaultDataPassingRule(int lidx);
  bool setDefaultDataPassingRule(int lidx = 0);
  bool clearDefaultDataPassingRule(int lidx = 0);
  bool clearPortRules();
  // A list of {"precedence", "clauses", "results"}, or null when nothing
  // was answered; cached.
  nlohmann::ordered_json getPortRules(bool forceUpdate = true);
  // Cached rules: null until read; clear_cache forgets them.
  nlohmann::ordered_json rules = nullptr;
};

}  // namespace wuro
