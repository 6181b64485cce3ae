#pragma once
// The range and consistency checks that SLAs and traffic profiles share.
// Each check appends its failure text; callers decide what is logged.

#include <cstdint>
#include <optional>
#include <string>

namespace wuro::sla_checks {

struct Range {
  std::int64_t lo;
  std::int64_t hi;
};

// "[1, 200]"
std::string range_text(Range r);
// The way the fractional sizes appear in the texts: 12.5, 2500.0.
std::string fraction_text(double v);

// Empty when `v` lies in `r` (or, with allow_zero, is 0); else the failure
// text "{name} ({v}) out of range [lo, hi]", or "... out of range [0] or
// [lo, hi]" with allow_zero.
std::string range_failure(const char* name, std::int64_t v, Range r, bool allow_zero = false);

// The texts of the cross checks; empty when they pass.
std::string grant_order_failure(std::int64_t max_grant_period, std::int64_t min_grant_period);
// The fixed grant (fixed_rate x max_grant_period / 80 bytes) must fit the
// PON's grant sizes; GPON takes smaller grants than EPON.
std::string fixed_grant_failure(std::int64_t fixed_rate, std::int64_t max_grant_period, bool gpon);
std::string all_rates_zero_failure(std::int64_t fixed_rate, std::int64_t guar_rate, std::int64_t best_effort_rate);
// Whether the service-limit check has all it needs (every value non-zero).
bool service_limit_applies(std::int64_t fixed_rate, std::int64_t guar_rate, std::int64_t best_effort_rate,
                           std::int64_t service_limit, std::int64_t max_grant_period);
std::string service_limit_failure(std::int64_t fixed_rate, std::int64_t guar_rate, std::int64_t best_effort_rate,
                                  std::int64_t service_limit, std::int64_t max_grant_period);

}  // namespace wuro::sla_checks
