#pragma once
// Bounded real-time waits for tests: for what another thread or process does,
// where no test clock applies. The caller fails the test on false.

#include <chrono>
#include <thread>

namespace common {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  // One last look: the condition may have come true during the last step.
  return pred();
}

}  // namespace common
