#pragma once
// The lease expiry timer of the forwarding table: thread "FDBClnup" marks
// leases that ran out. Owner thread only; the thread is stopped and joined
// by stop() or the destructor, before the table may go.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/clock.h"
#include "common/thread.h"

namespace zendrik {

class FDB;

class FDBCleanup {
 public:
  static constexpr common::Clock::duration kPeriod = std::chrono::seconds(60);

  FDBCleanup(FDB& fdb, common::Clock& clock) : fdb_(fdb), clock_(clock) {}
  ~FDBCleanup() { stop(); }
  FDBCleanup(const FDBCleanup&) = delete;
  FDBCleanup& operator=(const FDBCleanup&) = delete;

  // Does nothing when neither DHCPv4 nor DHCPv6 is on.
  void start();
  void stop() { thread_.join(); }
  bool running() const { return thread_.running(); }
  // Expiry passes done; lets tests on the test clock wait for one.
  uint64_t passes() const { return passes_.load(); }

 private:
  FDB& fdb_;
  common::Clock& clock_;
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<uint64_t> passes_{0};
  common::OwnedThread thread_;
};

}  // namespace zendrik
