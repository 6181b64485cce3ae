/*
 * Checks the UTC text functions in both directions: each sample is formatted, compared, then
 * parsed back to the same microsecond count. It also checks that malformed text is refused and
 * that the current time comes from the clock passed in.
 */
#include "common/time_text.h"

#include <gtest/gtest.h>

namespace common {
namespace {

using namespace std::chrono;

TEST(TimeText, FormatsUtcWithAndWithoutFraction) {
  struct Case {
    int64_t us;
    Fraction f;
    const char* text;
  };
  // The samples include the epoch, a single microsecond that needs leading zeros, and a leap day.
  const Case cases[] = {
      {0, Fraction::Always, "1970-01-01 00:00:00.000000"},
      {0, Fraction::IfNonZero, "1970-01-01 00:00:00"},
      {1'700'000'000'000'001, Fraction::IfNonZero, "2023-11-14 22:13:20.000001"},
      {1'700'000'000'123'456, Fraction::Always, "2023-11-14 22:13:20.123456"},
      {951'782'400'000'000, Fraction::Always, "2000-02-29 00:00:00.000000"},
  };
  for (const auto& c : cases) {
    Clock::wall_time t{microseconds(c.us)};
    EXPECT_EQ(utc_text(t, c.f), c.text);
    auto back = parse_utc_text(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(duration_cast<microseconds>(back->time_since_epoch()).count(), c.us) << c.text;
  }
}

TEST(TimeText, RejectsMalformedText) {
  // The texts fail on length, separator, month range, an empty or seven-digit fraction, and a
  // letter among the digits.
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14 22:13:20", "2023-11-14 22:13:20.",
                          "2023-11-14 22:13:20.1234567", "2023-11-14 22:1x:20"}) {
    EXPECT_FALSE(parse_utc_text(bad)) << bad;
  }
  auto short_frac = parse_utc_text("2023-11-14 22:13:20.5");
  ASSERT_TRUE(short_frac);
  EXPECT_EQ(utc_text(*short_frac), "2023-11-14 22:13:20.500000");
}

TEST(TimeText, NowComesFromTheGivenClock) {
  // The clock is set by hand, so the expected text is exact: 250 ms reads as .250000.
  ManualClock clock(Clock::wall_time(seconds(1'700'000'000)));
  clock.advance(milliseconds(250));
  EXPECT_EQ(utc_now_text(clock), "2023-11-14 22:13:20.250000");
}

}  // namespace
}  // namespace common
