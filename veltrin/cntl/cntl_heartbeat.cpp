/*
 * Runs a thread that writes the current UTC time into the controller's state, waits out the
 * interval on the given clock and repeats until finish() ends it. running_ says whether the thread
 * should run and body_running_ whether its body still does; the main loop restarts it when the
 * first holds without the second.
 */
#include "veltrin/cntl/cntl_heartbeat.h"

#include <chrono>

#include "common/daemon_logging.h"
#include "common/time_text.h"
#include "veltrin/log/exception_report.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"

namespace veltrin {

CntlHeartbeat::CntlHeartbeat(Collections& db, std::string cntl_mac, int interval_secs, common::Clock& clock)
    : db_(db), mac_(std::move(cntl_mac)), interval_secs_(interval_secs), clock_(clock) {}

CntlHeartbeat::~CntlHeartbeat() {
  // Off the list first: the loop may be restarting it right now.
  if (listed_) cntl_supervised_threads().remove(this);
  finish();
  thread_.join();
}

void CntlHeartbeat::start() {
  finish();
  thread_.join();  // a dead body has returned already; a live one was asked to end
  running_ = true;
  // Set before the thread exists, so a supervisor asking early does not take a thread that is just
  // starting for a dead one.
  body_running_ = true;
  thread_ = common::OwnedThread("CNTL Heartbeat", common::with_exception_hook([this](std::stop_token st) { run(st); }));
  if (!listed_) {
    cntl_supervised_threads().add(this);
    listed_ = true;
  }
}

void CntlHeartbeat::finish() {
  {
    // Cleared under the mutex, so the change cannot slip between the waiter's check and its sleep
    // and leave stop() waiting out the interval.
    std::lock_guard<std::mutex> g(m_);
    running_ = false;
  }
  cv_.notify_all();
  thread_.request_stop();
}

void CntlHeartbeat::stop() {
  finish();
  thread_.join();
}

bool CntlHeartbeat::alive() const { return body_running_.load(); }

void CntlHeartbeat::run(std::stop_token st) {
  common::set_thread_name("CNTL Heartbeat");
  try {
    while (running_ && !st.stop_requested()) {
      nlohmann::ordered_json fields = {{"Time", common::utc_now_text(clock_, common::Fraction::IfNonZero)}};
      if (!db_.db_update_state("CNTL", mac_, std::move(fields)))
        LOG_WARN("CNTL {}  Heartbeat update of CNTL-STATE failed", mac_);
      ++beats_;
      std::unique_lock<std::mutex> lk(m_);
      clock_.wait_for(cv_, lk, std::chrono::seconds(interval_secs_),
                      [&] { return !running_.load() || st.stop_requested(); });
    }
  } catch (...) {
    // The main loop sees it dead and starts it again.
    const std::string why = report_caught_exception();
    LOG_ALERT("CNTL {}  Heartbeat thread ended: {}", mac_, why);
  }
  body_running_ = false;
}

}  // namespace veltrin
