#include "wuro/wuro3/downstream_sla.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/sla_checks.h"

namespace wuro {

using json = nlohmann::ordered_json;

json DownstreamSla::getInfo() const {
  return json{{"Guaranteed Rate", guarRate},
              {"Guar Burst Size", guarBurstSize},
              {"Best Effort Rate", bestEffortRate},
              {"BE Burst Size", bestEffortBurstSize}};
}

std::string DownstreamSla::dumpText() const {
  return fmt::format("{:24}: {} (kbps)\n{:24}: {} (Bytes)\n{:24}: {} (kbps)\n{:24}: {} (Bytes)\n\n", "Guaranteed Rate",
                     guarRate, "Guar Burst Size", guarBurstSize, "Best Effort Rate", bestEffortRate, "BE Burst Size",
                     bestEffortBurstSize);
}

void DownstreamSla::dump() const { std::fputs(dumpText().c_str(), stdout); }

bool DownstreamSla::validate() const { return validate_w_err().first; }

std::pair<bool, std::string> DownstreamSla::validate_w_err() const {
  namespace sc = sla_checks;
  bool ok = true;
  std::string last;
  for (std::string text : {sc::range_failure("Guaranteed Rate", guarRate, {128, 10000000}, true),
                           sc::range_failure("Best Effort Rate", bestEffortRate, {0, 10000000}),
                           sc::range_failure("Guaranteed Burst Size", guarBurstSize, {0, 1000000}),
                           sc::range_failure("Best Effort Burst Size", bestEffortBurstSize, {0, 1000000})}) {
    if (text.empty()) continue;
    ERROR("{}", text);
    ok = false;
    last = std::move(text);
  }
  return {ok, last};
}

json DownstreamSla::mapToProfileFields() const {
  return json{{"Guaranteed Rate", guarRate},
              {"Best Effort Rate", bestEffortRate},
              {"Guaranteed MBS", guarBurstSize},
              {"Best Effort MBS", bestEffortBurstSize}};
}

}  // namespace wuro
