#include "wuro/wuro3/sla_checks.h"

#include <fmt/format.h>

#include <algorithm>

namespace wuro::sla_checks {

std::string range_text(Range r) { return fmt::format("[{}, {}]", r.lo, r.hi); }

std::string fraction_text(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string range_failure(const char* name, std::int64_t v, Range r, bool allow_zero) {
  if ((allow_zero && v == 0) || (v >= r.lo && v <= r.hi)) return {};
  if (allow_zero) return fmt::format("{} ({}) out of range [0] or {}", name, v, range_text(r));
  return fmt::format("{} ({}) out of range {}", name, v, range_text(r));
}

std::string grant_order_failure(std::int64_t max_grant_period, std::int64_t min_grant_period) {
  if (min_grant_period <= max_grant_period) return {};
  return fmt::format("Max Grant Period ({}) must be larger than Min Grant Period ({})", max_grant_period,
                     min_grant_period);
}

std::string fixed_grant_failure(std::int64_t fixed_rate, std::int64_t max_grant_period, bool gpon) {
  if (fixed_rate <= 0) return {};
  const double bytes = static_cast<double>(fixed_rate) * static_cast<double>(max_grant_period) / 80.0;
  const Range r{gpon ? 50 : 2000, 150000};
  if (bytes >= static_cast<double>(r.lo) && bytes <= static_cast<double>(r.hi)) return {};
  return fmt::format("Fixed Rate * Maximum Grant Period is {} Bytes, but must be in range [{}, {}] Bytes",
                     fraction_text(bytes), r.lo, r.hi);
}

std::string all_rates_zero_failure(std::int64_t fixed_rate, std::int64_t guar_rate, std::int64_t best_effort_rate) {
  if (fixed_rate != 0 || guar_rate != 0 || best_effort_rate != 0) return {};
  return "Fixed Rate, Guaranteed Rate, and Best Effort Rate can not all be set to 0";
}

bool service_limit_applies(std::int64_t fixed_rate, std::int64_t guar_rate, std::int64_t best_effort_rate,
                           std::int64_t service_limit, std::int64_t max_grant_period) {
  return fixed_rate != 0 && (guar_rate != 0 || best_effort_rate != 0) && service_limit != 0 && max_grant_period != 0;
}

std::string service_limit_failure(std::int64_t fixed_rate, std::int64_t guar_rate, std::int64_t best_effort_rate,
                                  std::int64_t service_limit, std::int64_t max_grant_period) {
  if (!service_limit_applies(fixed_rate, guar_rate, best_effort_rate, service_limit, max_grant_period)) return {};
  const std::int64_t total = guar_rate + best_effort_rate;
  if (static_cast<double>(fixed_rate) <= static_cast<double>(total) * 15.0 / 1000.0) return {};
  if (fixed_rate > total)
    return fmt::format("Fixed Rate ({}) exceeds sum of Guaranteed and Best Effort rates ({})", fixed_rate, total);
  const double largest = static_cast<double>(std::max(guar_rate, best_effort_rate)) *
                         static_cast<double>(max_grant_period * 100) / 10000000.0;
  if (largest < 150.0 && static_cast<double>(service_limit) > largest)
    return fmt::format("Service Limit ({}) too large given configured rates.  It must not exceed ({}) kBytes",
                       service_limit, fraction_text(largest));
  return {};
}

}  // namespace wuro::sla_checks
