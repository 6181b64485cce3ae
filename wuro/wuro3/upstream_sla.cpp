#include "wuro/wuro3/upstream_sla.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/sla_checks.h"

namespace wuro {

using json = nlohmann::ordered_json;
namespace sc = sla_checks;

UpstreamSla::UpstreamSla(int maxGrantPeriod_, int minGrantPeriod_, int serviceLimit_, int fixedRate_, int guarRate_,
                         int bestEffortRate_, int maxBurstSize_, int priority_, int bestEffortBurstSize_,
                         int serviceWeight_, int bestEffortPriority_, int grantLimit_)
    : maxGrantPeriod(maxGrantPeriod_), minGrantPeriod(minGrantPeriod_), serviceLimit(serviceLimit_),
      fixedRate(fixedRate_), guarRate(guarRate_), bestEffortRate(bestEffortRate_), maxBurstSize(maxBurstSize_),
      priority(priority_), bestEffortBurstSize(bestEffortBurstSize_), serviceWeight(serviceWeight_),
      bestEffortPriority(bestEffortPriority_), grantLimit(grantLimit_) {}

json UpstreamSla::getInfo() const {
  return json{{"Max Grant Period", maxGrantPeriod}, {"Min Grant Period", minGrantPeriod},
              {"Service Limit", serviceLimit},      {"Fixed Rate", fixedRate},
              {"Guaranteed Rate", guarRate},        {"Best Effort Rate", bestEffortRate},
              {"Max Burst Size", maxBurstSize},     {"BE Max Burst Size", bestEffortBurstSize},
              {"Priority", priority},               {"Service Weight", serviceWeight},
              {"Best Effort Priority", bestEffortPriority}, {"Grant Limit", grantLimit}};
}

std::string UpstreamSla::dumpText() const {
  std::string out;
  const auto line = [&out](const char* name, int v, const char* unit) {
    out += *unit ? fmt::format("{:24}: {} ({})\n", name, v, unit) : fmt::format("{:24}: {}\n", name, v);
  };
  line("Max Grant Period", maxGrantPeriod, "100 usecs");
  line("Min Grant Period", minGrantPeriod, "100 usecs");
  line("Service Limit", serviceLimit, "kBytes");
  line("Fixed Rate", fixedRate, "kbps");
  line("Guaranteed Rate", guarRate, "kbps");
  line("Best Effort Rate", bestEffortRate, "kbps");
  line("Max Burst Size", maxBurstSize, "Bytes");
  line("BE Max Burst Size", bestEffortBurstSize, "Bytes");
  line("Priority", priority, "");
  line("Service Weight", serviceWeight, "kBytes");
  line("Best Effort Priority", bestEffortPriority, "");
  line("Grant Limit", grantLimit, "grants");
  return out + "\n";
}

void UpstreamSla::dump() const { std::fputs(dumpText().c_str(), stdout); }

bool UpstreamSla::validate(std::string_view pon_mode) const { return validate_w_err(pon_mode).first; }

std::pair<bool, std::string> UpstreamSla::validate_w_err(std::string_view pon_mode) const {
  bool ok = true;
  std::string last;
  const auto check = [&](std::string text, bool log = true) {
    if (text.empty()) return;
    if (log) ERROR("{}", text);
    ok = false;
    last = std::move(text);
  };
  check(sc::range_failure("Fixed Rate", fixedRate, {0, 8000000}));
  check(sc::range_failure("Guaranteed Rate", guarRate, {128, 10000000}, true));
  check(sc::range_failure("Best Effort Rate", bestEffortRate, {128, 10000000}, true));
  check(sc::range_failure("Guar Max Burst Size", maxBurstSize, {16000, 1000000}));
  check(sc::range_failure("Best Effort Max Burst Size", bestEffortBurstSize, {16000, 1000000}));
  check(sc::range_failure("Max Grant Period", maxGrantPeriod, {1, 200}));
  check(sc::range_failure("Min Grant Period", minGrantPeriod, {0, 100}));
  check(sc::range_failure("Priority", priority, {1, 8}));
  check(sc::range_failure("Service Limit", serviceLimit, {2, 150}));
  check(sc::range_failure("Best Effort Priority", bestEffortPriority, {1, 8}));
  check(sc::range_failure("Grant Limit", grantLimit, {1, 15}));
  check(sc::grant_order_failure(maxGrantPeriod, minGrantPeriod));
  check(sc::fixed_grant_failure(fixedRate, maxGrantPeriod, pon_mode == "GPON"));
  check(sc::all_rates_zero_failure(fixedRate, guarRate, bestEffortRate));
  // The service-limit verdict goes back to the caller without a log line of its own.
  check(sc::service_limit_failure(fixedRate, guarRate, bestEffortRate, serviceLimit, maxGrantPeriod), false);
  return {ok, ok ? std::string() : last};
}

json UpstreamSla::mapToProfileFields() const {
  return json{{"Maximum Grant Period", maxGrantPeriod},
              {"Minimum Grant Period", minGrantPeriod},
              {"Service Limit", serviceLimit},
              {"Service Weight", serviceWeight},
              {"Fixed Rate", fixedRate},
              {"Guaranteed Rate", guarRate},
              {"Best Effort Rate", bestEffortRate},
              {"Guaranteed MBS", maxBurstSize},
              {"Best Effort MBS", bestEffortBurstSize},
              {"Priority", priority},
              {"Best Effort Priority", bestEffortPriority},
              {"Grant Limit", grantLimit}};
}

}  // namespace wuro
