/*
 * Turns the retransmission settings into a list of waits, drawing one random jitter for each.
 */
#include "kesta/client/retransmit_schedule.h"

#include <algorithm>

namespace kesta {

using D = common::Clock::duration;

std::vector<D> make_retransmit_schedule(const RetransmitSettings& s, const std::function<double()>& uniform) {
  std::vector<D> waits;
  waits.reserve(static_cast<size_t>(s.count) + 1);
  const D random_span = std::chrono::milliseconds(200);
  for (uint64_t k = 0; k <= s.count; ++k) {
    const D jitter = std::chrono::duration_cast<D>(random_span * uniform());
    // With the default settings and a draw of 0.5, jitter is 0.1 s and the waits are 5, 10, 15 and
    // 20 s.
    const D w = static_cast<D::rep>(k) * s.backoff + (s.timeout - std::chrono::milliseconds(100)) + jitter;
    waits.push_back(std::max(w, kMinRetransmitWait));
  }
  return waits;
}

}  // namespace kesta
