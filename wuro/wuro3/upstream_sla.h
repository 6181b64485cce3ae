#pragma once
// A link's upstream bandwidth contract as the controller sees it; the OLT
// holds it as the fields of a shared Traffic Profile.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace wuro {

// A value; any thread.
struct UpstreamSla {
  int maxGrantPeriod = 10;  // 100 us
  int minGrantPeriod = 0;   // 100 us
  int serviceLimit = 128;   // kB, the largest grant
  int fixedRate = 0;        // kbps reserved
  int guarRate = 128;       // kbps; 0 disables
  int bestEffortRate = 10000000;
  int maxBurstSize = 409600;  // bytes
  int priority = 1;
  int bestEffortBurstSize = 409600;
  int serviceWeight = 0;  // kB
  int bestEffortPriority = 1;
  int grantLimit = 8;

  UpstreamSla() = default;
  explicit UpstreamSla(int maxGrantPeriod_, int minGrantPeriod_ = 0, int serviceLimit_ = 128, int fixedRate_ = 0,
              int guarRate_ = 128, int bestEffortRate_ = 10000000, int maxBurstSize_ = 409600, int priority_ = 1,
              int bestEffortBurstSize_ = 409600, int serviceWeight_ = 0, int bestEffortPriority_ = 1,
              int grantLimit_ = 8);

  bool operator==(const UpstreamSla&) const = default;

  // Display names to values.
  nlohmann::ordered_json getInfo() const;
  std::string dumpText() const;
  void dump() const;
  // `pon_mode` "GPON" allows smaller fixed grants than the other modes.
  bool validate(std::string_view pon_mode = "GPON") const;
  // Every check runs and logs its failure; the text is the last failure's.
  std::pair<bool, std::string> validate_w_err(std::string_view pon_mode = "GPON") const;
  // Profile field names to values, in the profile's field order.
  nlohmann::ordered_json mapToProfileFields() const;
};

}  // namespace wuro
