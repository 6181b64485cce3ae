#pragma once
// Test helpers: a frame source fed by the test, waited on with the test
// clock, and answer frames from one ONU written out byte by byte.

#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <mutex>

#include "common/clock.h"
#include "wuro/lib/dpoe/dpoe_engine.h"

namespace wuro::dpoe {

// Frames handed in by the test, waited for on the test clock.
// Any thread.
class FakeSource final : public DpoeFrameSource {
 public:
  explicit FakeSource(common::Clock& c) : clock_(c) {}
  void push(Bytes f) {
    {
      std::lock_guard g(m_);
      q_.push_back(std::move(f));
    }
    cv_.notify_all();
  }
  std::optional<Bytes> next_frame(double timeout) override {
    std::unique_lock lk(m_);
    if (!clock_.wait_for(cv_, lk, common::Clock::seconds(timeout), [&] { return !q_.empty(); })) return std::nullopt;
    Bytes f = std::move(q_.front());
    q_.pop_front();
    return f;
  }
  void clear() override {
    std::lock_guard g(m_);
    q_.clear();
  }

 private:
  common::Clock& clock_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Bytes> q_;
};

// A frame from the ONU: Ethernet header, OAM subtype, flags, code, OUI,
// opcode and body (end marker included by the caller).
inline Bytes onu_frame(std::uint8_t op, const Bytes& body) {
  Bytes f = {0, 0, 0, 0, 0, 1, 0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0xA8, 0xC8, 0x03, 0x00, 0x50, 0xFE, 0x00, 0x10, 0x00, op};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace wuro::dpoe
