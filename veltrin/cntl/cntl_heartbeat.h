#pragma once
// The controller's heartbeat: stamps "CNTL-STATE" "Time" at a fixed interval,
// independently of the main loop, with a field-wise update that leaves the
// loop's whole-document writes alone.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "common/thread.h"
#include "veltrin/cntl/cntl_main.h"

namespace veltrin {

class Collections;

// Owner thread only (start, stop, finish, alive); the thread it runs writes
// through the database, which outlives it. While its thread runs it is on
// the main loop's supervised list, so the loop restarts it if it dies.
class CntlHeartbeat final : public SupervisedThread {
 public:
  CntlHeartbeat(Collections& db, std::string cntl_mac, int interval_secs = 60,
                common::Clock& clock = common::default_clock());
  ~CntlHeartbeat() override;
  CntlHeartbeat(const CntlHeartbeat&) = delete;
  CntlHeartbeat& operator=(const CntlHeartbeat&) = delete;

  std::string thread_label() const override { return "Heartbeat"; }
  void start() override;
  // Clears the running flag, wakes the thread and joins it.
  void stop() override;
  // Clears the running flag and wakes the thread; never blocks.
  void finish();
  bool alive() const override;
  bool should_run() const override { return running_.load(); }
  // Completed "Time" writes; a failed write counts too.
  int beats() const { return beats_.load(); }

 private:
  void run(std::stop_token st);

  Collections& db_;
  const std::string mac_;
  const int interval_secs_;
  common::Clock& clock_;
  std::atomic<bool> running_{false};
  std::atomic<bool> body_running_{false};
  std::atomic<int> beats_{0};
  bool listed_ = false;
  std::mutex m_;
  std::condition_variable cv_;  // stop wakes the interval wait
  common::OwnedThread thread_;
};

}  // namespace veltrin
