#pragma once
// The waits between the transmissions of one request of a subscriber's
// state machine. Plain functions and value types.

#include <cstdint>
#include <functional>
#include <vector>

#include "common/clock.h"

namespace kesta {

// The RADIUS configuration's retransmission values.
struct RetransmitSettings {
  uint32_t count = 3;  // resends after the first transmission
  common::Clock::duration timeout = std::chrono::seconds(5);
  common::Clock::duration backoff = std::chrono::seconds(5);
};

// The shortest computed wait: a time-out and a back-off of 0 would
// otherwise resend back to back, up to count + 1 times per subscriber.
inline constexpr common::Clock::duration kMinRetransmitWait = std::chrono::seconds(1);

// count + 1 waits: k * backoff + (timeout - 0.1 s) + U(0, 0.2 s) for k = 0..count,
// each at least kMinRetransmitWait. `uniform` gives a value in [0, 1).
std::vector<common::Clock::duration> make_retransmit_schedule(const RetransmitSettings& s,
                                                              const std::function<double()>& uniform);

}  // namespace kesta
