#pragma once
// The receive queue: parsed frames, stamped with their receive time, from
// the receive thread (its only writer) to the dispatch loop (its only
// reader). Unbounded first-in first-out. Any thread.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "common/clock.h"
#include "zendrik/parser/packet.h"

namespace zendrik {

class ReceiveQueue {
 public:
  explicit ReceiveQueue(common::Clock& clock) : clock_(clock) {}

  void push(Packet p) {
    {
      std::lock_guard lk(m_);
      q_.push_back(std::move(p));
    }
    cv_.notify_one();
  }

  // The oldest packet; nothing when none came within `wait` (on the clock)
  // or the queue was woken for shutdown.
  std::optional<Packet> pop(common::Clock::duration wait) {
    std::unique_lock lk(m_);
    clock_.wait_for(cv_, lk, wait, [&] { return !q_.empty() || woken_; });
    if (q_.empty()) return std::nullopt;
    Packet p = std::move(q_.front());
    q_.pop_front();
    return p;
  }

  // Ends every wait in progress and every later one at once.
  void wake() {
    {
      std::lock_guard lk(m_);
      woken_ = true;
    }
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard lk(m_);
    return q_.size();
  }

 private:
  common::Clock& clock_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Packet> q_;
  bool woken_ = false;
};

}  // namespace zendrik
