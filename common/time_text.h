#pragma once
// UTC time texts written to documents: "%Y-%m-%d %H:%M:%S.%f".

#include <optional>
#include <string>

#include "common/clock.h"

namespace common {

enum class Fraction {
  Always,      // always six digits of microseconds
  IfNonZero,   // leave ".%f" out when the microseconds are zero
};

std::string utc_text(Clock::wall_time t, Fraction f = Fraction::Always);
// Now on the given clock (tests pass a ManualClock).
std::string utc_now_text(const Clock& c = default_clock(), Fraction f = Fraction::Always);
// Accepts the text with or without fraction (1 to 6 digits); nullopt when malformed.
std::optional<Clock::wall_time> parse_utc_text(const std::string& s);

}  // namespace common
