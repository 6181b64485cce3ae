/*
 * Turns a timer's remaining time into the real time its loop may block. The time point overload
 * reduces to the duration one, which clamps at zero and applies the manual-clock cap, looking up
 * the installed clock on each call.
 */
#include "kesta/runtime/kesta_time.h"

#include <algorithm>

namespace kesta {

namespace {
bool manual_clock_installed() { return dynamic_cast<common::ManualClock*>(&common::default_clock()) != nullptr; }
constexpr LoopClock::duration kManualRealWait = std::chrono::milliseconds(1);
}  // namespace

LoopClock::duration LoopWaitTraits::to_wait_duration(const LoopClock::duration& d) {
  if (d <= LoopClock::duration::zero()) return LoopClock::duration::zero();
  // With a ManualClock, 10 s becomes 1 ms, while 0.5 ms stays as it is.
  return manual_clock_installed() ? std::min(d, kManualRealWait) : d;
}

LoopClock::duration LoopWaitTraits::to_wait_duration(const LoopClock::time_point& t) {
  const LoopClock::time_point now = LoopClock::now();
  // Saturate: a timer that never expires holds time_point::max().
  if (t == LoopClock::time_point::max()) return to_wait_duration(LoopClock::duration::max());
  return to_wait_duration(t > now ? t - now : LoopClock::duration::zero());
}

int64_t get_time_ns() { return common::default_clock().wall_now().time_since_epoch().count(); }

}  // namespace kesta
