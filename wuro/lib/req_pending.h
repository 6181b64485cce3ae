#pragma once
// ReqPending: the gate that allows one outstanding request per management
// transport. The PAXU, OMCI and DPoE transports hold it through the request
// engine's Exchange (request_engine.h), which frees it however the request
// ends.

#include <condition_variable>
#include <mutex>

#include "common/clock.h"

namespace wuro {

// Any thread; released by a thread other than the one that took it.
class ReqPending {
 public:
  static constexpr common::Clock::duration TIMEOUT = std::chrono::seconds(75);

  // A null clock means common::default_clock() at each call.
  explicit ReqPending(common::Clock* clock = nullptr) : clock_(clock) {}
  ReqPending(const ReqPending&) = delete;
  ReqPending& operator=(const ReqPending&) = delete;

  // Waits up to TIMEOUT for the gate; false (with an ERROR) on time-out.
  bool tryLock();
  // The same with another bound.
  bool try_lock_for(common::Clock::duration wait);
  // Never fails to the caller; releasing a free gate logs an ERROR.
  void unlock();

 private:
  common::Clock& clock() const { return clock_ ? *clock_ : common::default_clock(); }

  common::Clock* const clock_;
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace wuro
