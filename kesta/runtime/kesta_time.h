#pragma once
// Time for the event loops: an asio timer over the process clock, so tests
// that install a ManualClock run long pauses in milliseconds.

#include <asio/basic_waitable_timer.hpp>
#include <asio/any_io_executor.hpp>

#include <cstdint>

#include "common/clock.h"

namespace kesta {

// The process default clock as an asio clock. Any thread.
struct LoopClock {
  using duration = common::Clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = common::Clock::time_point;
  static constexpr bool is_steady = true;
  static time_point now() { return common::default_clock().now(); }
};

// While a ManualClock is installed, a real wait lasts at most 1 ms, after
// which the loop reads the clock again: test time moves by advance(), not
// by the kernel's timers.
struct LoopWaitTraits {
  static LoopClock::duration to_wait_duration(const LoopClock::duration& d);
  static LoopClock::duration to_wait_duration(const LoopClock::time_point& t);
};

using Timer = asio::basic_waitable_timer<LoopClock, LoopWaitTraits, asio::any_io_executor>;

// Wall-clock time in nanoseconds since the epoch: the receive time stamp of
// frames and packets. Any thread.
int64_t get_time_ns();

}  // namespace kesta
