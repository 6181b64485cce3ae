#pragma once
// Injectable time: every wait, time-out and periodic task goes through a Clock
// so tests can run long protocol time-outs in milliseconds.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace common {

// Any thread.
class Clock {
 public:
  using duration = std::chrono::nanoseconds;
  // Monotonic time since an arbitrary epoch.
  using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;
  using wall_time = std::chrono::time_point<std::chrono::system_clock, duration>;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual wall_time wall_now() const = 0;
  virtual void sleep_for(duration d) = 0;

  // Waits on cv (lk held on entry and exit) until pred() holds or the deadline
  // of this clock passes. Returns pred(). A notify on cv wakes the waiter.
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                          time_point deadline, const std::function<bool()>& pred) = 0;

  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, duration d,
                const std::function<bool()>& pred) {
    return wait_until(cv, lk, now() + d, pred);
  }

  // Seconds as a double, the unit documents and log lines give time-outs in.
  static duration seconds(double s) {
    return std::chrono::duration_cast<duration>(std::chrono::duration<double>(s));
  }
  static double in_seconds(duration d) { return std::chrono::duration<double>(d).count(); }
};

class RealClock final : public Clock {
 public:
  time_point now() const override;
  wall_time wall_now() const override;
  void sleep_for(duration d) override;
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point deadline,
                  const std::function<bool()>& pred) override;
};

// Test clock: time moves only when advance() is called. With auto advance, a
// sleep or a wait that would block moves the clock to its own end instead:
// meant for tests of one thread's time-outs, where nothing else would wake it.
// Any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(wall_time wall_start = wall_time(std::chrono::seconds(1'700'000'000)));

  time_point now() const override;
  wall_time wall_now() const override;
  void sleep_for(duration d) override;
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point deadline,
                  const std::function<bool()>& pred) override;

  void advance(duration d);
  void set_auto_advance(bool on) { auto_advance_ = on; }
  // Only sleep_for moves the clock by itself (by the time slept); waits
  // with a deadline still need advance().
  void set_auto_advance_sleeps(bool on) { auto_advance_sleeps_ = on; }
  // Number of threads currently inside sleep_for or wait_until; lets a test
  // advance only once the thread under test is waiting.
  int waiters() const { return waiters_.load(); }
  // Blocks (real time, bounded) until at least n threads wait; false on time-out.
  bool await_waiters(int n, std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

 private:
  std::atomic<int64_t> now_ns_{0};
  int64_t wall_offset_ns_;
  std::atomic<bool> auto_advance_{false};
  std::atomic<bool> auto_advance_sleeps_{false};
  std::atomic<int> waiters_{0};
  mutable std::mutex m_;
  std::condition_variable cv_;  // wakes sleepers on advance()
};

// Process default; the real clock unless a test swaps it.
Clock& default_clock();
// Replaces the process default for the lifetime of the returned guard.
class ScopedDefaultClock {
 public:
  explicit ScopedDefaultClock(Clock& c);
  ~ScopedDefaultClock();
  ScopedDefaultClock(const ScopedDefaultClock&) = delete;
  ScopedDefaultClock& operator=(const ScopedDefaultClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace common
