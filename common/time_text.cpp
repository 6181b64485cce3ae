/*
 * Turns wall-clock times into UTC text and back, without using the local time zone. Both
 * directions leave whole seconds to the C calendar functions and handle the microseconds apart.
 */
#include "common/time_text.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace common {

std::string utc_text(Clock::wall_time t, Fraction f) {
  using namespace std::chrono;
  auto us_total = duration_cast<microseconds>(t.time_since_epoch()).count();
  int64_t secs = us_total / 1'000'000;
  int64_t us = us_total % 1'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. One
  // microsecond before the epoch gives secs 0 and us -1, which becomes -1 and 999999, or
  // 23:59:59.999999 on the day before.
  if (us < 0) {
    us += 1'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (f == Fraction::Always || us != 0) s += fmt::format(".{:06}", us);
  return s;
}

std::string utc_now_text(const Clock& c, Fraction f) { return utc_text(c.wall_now(), f); }

std::optional<Clock::wall_time> parse_utc_text(const std::string& s) {
  // Strict shape: YYYY-MM-DD HH:MM:SS[.ffffff]
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test comes first, as the separator tests index up to s[16].
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (!digits(0, 4, y) || !digits(5, 2, mo) || !digits(8, 2, d) || !digits(11, 2, h) || !digits(14, 2, mi) ||
      !digits(17, 2, se))
    return std::nullopt;
  // Second 60 passes, as in a leap second; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  int64_t us = 0;
  if (s.size() > 19) {
    if (s[19] != '.' || s.size() == 20 || s.size() > 26) return std::nullopt;
    int frac = 0;
    size_t n = s.size() - 20;
    if (!digits(20, n, frac)) return std::nullopt;
    us = frac;
    // Scales a short fraction to microseconds: ".5" has n = 1, so 5 is multiplied by ten five
    // times and gives 500000.
    for (size_t i = n; i < 6; ++i) us *= 10;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  std::time_t secs = timegm(&tm);
  using namespace std::chrono;
  return Clock::wall_time(duration_cast<Clock::duration>(seconds(secs) + microseconds(us)));
}

}  // namespace common
