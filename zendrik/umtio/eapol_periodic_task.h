#pragma once
// EapolPeriodicTask: ends the held, quiet and failure periods of CPEs whose
// EAPOL authentication failed. Thread "EapolPrdTask" looks at the listed
// CPEs every kHeldQuietCheckTime; an ended period puts the CPE in "Unknown".
//
// Any thread: add_held_quiet_cpe and each pass take the list's own lock; the
// entries change only through the forwarding table's lock operations.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "common/clock.h"
#include "common/thread.h"
#include "zendrik/util/log_poll_thread.h"

namespace zendrik {

class FDB;

class EapolPeriodicTask {
 public:
  static constexpr common::Clock::duration kHeldQuietCheckTime = std::chrono::seconds(2);

  // The table and the poll thread outlive the task.
  EapolPeriodicTask(const LogPollThread& log_poll, FDB& fdb, common::Clock& clock);
  ~EapolPeriodicTask();
  EapolPeriodicTask(const EapolPeriodicTask&) = delete;
  EapolPeriodicTask& operator=(const EapolPeriodicTask&) = delete;

  void start();
  // Stops and joins the thread; idempotent.
  void stop();

  void add_held_quiet_cpe(const std::string& mac);
  // One look at every listed CPE with the periods in force now.
  void run_pass();
  bool listed(const std::string& mac) const;
  // Passes finished by the thread; lets tests on the test clock wait for one.
  uint64_t passes() const { return passes_.load(); }

 private:
  RelayLog log_;
  FDB& fdb_;
  common::Clock& clock_;

  mutable std::mutex list_mu_;
  std::set<std::string> cpes_;

  std::mutex thread_mu_;
  std::condition_variable thread_cv_;
  std::atomic<uint64_t> passes_{0};
  common::OwnedThread thread_;
};

}  // namespace zendrik
