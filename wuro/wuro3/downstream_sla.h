#pragma once
// A link's downstream bandwidth contract as the controller sees it; the OLT
// holds it as four fields of a shared Traffic Profile.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <utility>

namespace wuro {

// A value; any thread.
struct DownstreamSla {
  int guarRate = 128;  // kbps; 0 disables
  int guarBurstSize = 256000;  // bytes
  int bestEffortRate = 10000000;
  int bestEffortBurstSize = 256000;

  DownstreamSla() = default;
  explicit DownstreamSla(int guarRate_, int guarBurstSize_ = 256000, int bestEffortRate_ = 10000000,
                int bestEffortBurstSize_ = 256000)
      : guarRate(guarRate_), guarBurstSize(guarBurstSize_), bestEffortRate(bestEffortRate_),
        bestEffortBurstSize(bestEffortBurstSize_) {}

  bool operator==(const DownstreamSla&) const = default;

  nlohmann::ordered_json getInfo() const;
  std::string dumpText() const;
  void dump() const;
  bool validate() const;
  std::pair<bool, std::string> validate_w_err() const;
  nlohmann::ordered_json mapToProfileFields() const;
};

}  // namespace wuro
