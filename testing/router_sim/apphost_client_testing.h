#pragma once
// A test's own client of the simulated application manager: callbacks that
// collect notifications and responses on the loop, and waits for them.
// Any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "dravel/platform/apphost.h"

namespace router_sim {

class ApphostClient {
 public:
  dravel::platform::ApphostNotificationCb notification_cb() {
    return [this](const dravel::platform::ApphostNotification& n) {
      std::lock_guard g(m_);
      notes_.push_back(n);
      cv_.notify_all();
    };
  }
  dravel::platform::ApphostResponseCb response_cb() {
    return [this](const dravel::platform::ApphostResponse& r) {
      std::lock_guard g(m_);
      resps_.push_back(r);
      cv_.notify_all();
    };
  }
  // The n-th (from 1) response of `type`, waited for in real time.
  std::optional<dravel::platform::ApphostResponse> response(int type, std::size_t n = 1,
                                                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(m_);
    std::optional<dravel::platform::ApphostResponse> found;
    cv_.wait_for(lk, limit, [&] {
      std::size_t k = 0;
      for (const auto& r : resps_)
        if (r.type == type && ++k == n) {
          found = r;
          return true;
        }
      return false;
    });
    return found;
  }
  bool notification(int type, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& n : notes_)
        if (n.type == type) return true;
      return false;
    });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<dravel::platform::ApphostNotification> notes_;
  std::vector<dravel::platform::ApphostResponse> resps_;
};

}  // namespace router_sim
