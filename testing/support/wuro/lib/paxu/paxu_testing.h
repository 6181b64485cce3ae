#pragma once
// Test helpers: a frame source the test feeds in place of the receive
// thread, waited on with the test clock.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "wuro/lib/bytes.h"
#include "wuro/lib/oam_sniffer.h"
#include "wuro/lib/paxu/paxu_messages.h"

namespace wuro::paxu {

inline Bytes bytes(std::initializer_list<int> l) {
  Bytes b;
  for (int v : l) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

// Frames queued by the test, oldest first. Each frame handed out may move a
// manual test clock on (set_step), to stand for answers spread over time.
// Any thread.
class QueueSource final : public FrameSource {
 public:
  explicit QueueSource(common::Clock& c) : clock_(c) {}
  std::optional<Bytes> get_frame_from_addr(common::Clock::duration timeout, bool, const std::string&) override {
    std::unique_lock lk(m_);
    if (timeout > common::Clock::duration::zero()) clock_.wait_for(cv_, lk, timeout, [&] { return !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    Bytes f = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    if (step_.count() > 0) static_cast<common::ManualClock&>(clock_).advance(step_);
    return f;
  }
  void addCallback(const std::string&, FrameRxCb h) override {
    std::lock_guard g(m_);
    cb_ = std::move(h);
  }
  void removeCallback(const std::string&) override {
    std::lock_guard g(m_);
    cb_ = nullptr;
  }
  void change_timeout_warnings(bool) override {}
  void clear_timeout_warnings() override {}

  // Straight into the answer queue, whatever handler is registered.
  void push(Bytes f) {
    std::lock_guard g(m_);
    q_.push_back(std::move(f));
    cv_.notify_all();
  }
  // As the receive thread would: the handler first, else the queue.
  void deliver(Bytes f) {
    FrameRxCb cb;
    {
      std::lock_guard g(m_);
      cb = cb_;
    }
    if (cb && cb(f)) return;
    push(std::move(f));
  }
  std::size_t queued() {
    std::lock_guard g(m_);
    return q_.size();
  }
  void set_step(common::Clock::duration d) { step_ = d; }

 private:
  common::Clock& clock_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Bytes> q_;
  FrameRxCb cb_;
  common::Clock::duration step_{0};
};

// True when a request can take the OLT's gate at once: no time passes on the
// test clock (a held gate waits 75 s). The gate is free again afterwards.
inline bool gate_is_free(Paxu_Messages& m, common::ManualClock& clock) {
  const auto t0 = clock.now();
  auto ex = m.open_exchange();
  return ex.has_value() && clock.now() == t0;
}

}  // namespace wuro::paxu
