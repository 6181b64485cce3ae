#pragma once
// The OLT log pump: once a second it hands every managed OLT's queued log
// events to that OLT's log callbacks, so the callbacks run on this thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/thread.h"

namespace wuro {

class Olt;

// start, stop, finish and join: owner thread only (the library entry);
// hold: any thread.
class OltLogger {
 public:
  // The library's current OLT list, taken afresh for every pass.
  using OltsFn = std::function<std::vector<std::shared_ptr<Olt>>()>;
  static constexpr common::Clock::duration kPassInterval = std::chrono::seconds(1);

  explicit OltLogger(OltsFn olts, common::Clock* clock = nullptr);
  // Stops and joins.
  ~OltLogger();
  OltLogger(const OltLogger&) = delete;
  OltLogger& operator=(const OltLogger&) = delete;

  // Starts the thread "OLT Logger"; a second start does nothing.
  void start();
  // End the loop after the pass in progress; never block.
  void stop();
  void finish() { stop(); }
  // Waits for the thread to end (after stop).
  void join();
  bool running() const;

  // Waits for the pass in progress to end and keeps the next one from
  // starting while the lock is held, so an OLT being removed is not pumped
  // during its clean-up. On the pump thread itself (from a log callback) it
  // returns an empty lock: the pass is already in this thread's hands.
  std::unique_lock<std::mutex> hold();

  // Passes completed since start.
  std::uint64_t passes() const;
  // Blocks (real time, bounded) until `n` passes have completed.
  bool wait_passes(std::uint64_t n, std::chrono::milliseconds limit) const;

 private:
  void run(std::stop_token st);
  void pass();
  common::Clock& clock() const { return clock_ ? *clock_ : common::default_clock(); }

  const OltsFn olts_;
  common::Clock* const clock_;
  std::mutex pass_m_;  // held through one pass
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  std::uint64_t passes_ = 0;
  std::thread::id pump_id_;
  common::OwnedThread thread_;
};

}  // namespace wuro
