#include "common/clock.h"

#include <thread>

namespace common {

Clock::time_point RealClock::now() const {
  return std::chrono::time_point_cast<duration>(std::chrono::steady_clock::now());
}

Clock::wall_time RealClock::wall_now() const {
  return std::chrono::time_point_cast<duration>(std::chrono::system_clock::now());
}

void RealClock::sleep_for(duration d) {
  if (d > duration::zero()) std::this_thread::sleep_for(d);
}

bool RealClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                           time_point deadline, const std::function<bool()>& pred) {
  return cv.wait_until(lk, deadline, pred);
}

ManualClock::ManualClock(wall_time wall_start) : wall_offset_ns_(wall_start.time_since_epoch().count()) {}

Clock::time_point ManualClock::now() const { return time_point(duration(now_ns_.load())); }

Clock::wall_time ManualClock::wall_now() const {
  return wall_time(duration(wall_offset_ns_ + now_ns_.load()));
}

void ManualClock::advance(duration d) {
  {
    std::lock_guard g(m_);
    now_ns_ += d.count();
  }
  cv_.notify_all();
}

void ManualClock::sleep_for(duration d) {
  if (auto_advance_ || auto_advance_sleeps_) {
    advance(d);
    return;
  }
  if (d <= duration::zero()) return;
  const auto target = now() + d;
  std::unique_lock lk(m_);
  ++waiters_;
  cv_.wait(lk, [&] { return now() >= target; });
  --waiters_;
}

bool ManualClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                             time_point deadline, const std::function<bool()>& pred) {
  // The caller's condition variable is not ours to notify, so the waiter looks
  // at the test time again every millisecond of real time; notifications on cv
  // still wake it at once. A call whose predicate already holds never counts
  // as a waiter: a test that awaits one would otherwise act too early.
  bool counted = false;
  bool held;
  while (!(held = pred())) {
    if (auto_advance_ && now() < deadline) {
      lk.unlock();
      advance(deadline - now());
      lk.lock();
      continue;
    }
    if (now() >= deadline) break;
    if (!counted) {
      ++waiters_;
      counted = true;
    }
    cv.wait_for(lk, std::chrono::milliseconds(1));
  }
  if (counted) --waiters_;
  return held;
}

bool ManualClock::await_waiters(int n, std::chrono::milliseconds real_limit) const {
  const auto end = std::chrono::steady_clock::now() + real_limit;
  while (waiters_.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

namespace {
RealClock g_real;
std::atomic<Clock*> g_default{&g_real};
}  // namespace

Clock& default_clock() { return *g_default.load(); }

ScopedDefaultClock::ScopedDefaultClock(Clock& c) : previous_(g_default.exchange(&c)) {}
ScopedDefaultClock::~ScopedDefaultClock() { g_default.store(previous_); }

}  // namespace common
