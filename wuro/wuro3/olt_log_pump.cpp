#include "wuro/wuro3/olt_log_pump.h"

#include <exception>

#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_events.h"

namespace wuro {

OltLogger::OltLogger(OltsFn olts, common::Clock* clock) : olts_(std::move(olts)), clock_(clock) {}

OltLogger::~OltLogger() {
  stop();
  join();
}

void OltLogger::start() {
  std::lock_guard g(m_);
  if (thread_.running()) return;
  stop_ = false;
  thread_ = common::OwnedThread("OLT Logger", [this](std::stop_token st) { run(st); });
}

void OltLogger::stop() {
  {
    std::lock_guard g(m_);
    stop_ = true;
    cv_.notify_all();
  }
  // Outside m_: the stop callback takes it on this thread.
  thread_.request_stop();
}

void OltLogger::join() { thread_.join(); }

bool OltLogger::running() const {
  std::lock_guard g(m_);
  return thread_.running() && !stop_;
}

std::unique_lock<std::mutex> OltLogger::hold() {
  {
    std::lock_guard g(m_);
    if (pump_id_ == std::this_thread::get_id()) return {};
  }
  return std::unique_lock<std::mutex>(pass_m_);
}

std::uint64_t OltLogger::passes() const {
  std::lock_guard g(m_);
  return passes_;
}

bool OltLogger::wait_passes(std::uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limit, [&] { return passes_ >= n; });
}

void OltLogger::pass() {
  std::lock_guard p(pass_m_);
  {
    std::lock_guard g(m_);
    if (stop_) return;
  }
  for (const auto& olt : olts_ ? olts_() : std::vector<std::shared_ptr<Olt>>{}) {
    if (!olt) continue;
    try {
      if (auto events = OltEvents::of(*olt)) events->processLogEvents();
    } catch (const std::exception& e) {
      // A callback that throws must not end the pump for every OLT.
      ERROR("OLT {}  Log event processing failed: {}", olt->address, e.what());
    }
  }
}

void OltLogger::run(std::stop_token st) {
  {
    std::lock_guard g(m_);
    pump_id_ = std::this_thread::get_id();
  }
  std::stop_callback wake(st, [this] {
    std::lock_guard g(m_);
    stop_ = true;
    cv_.notify_all();
  });
  for (;;) {
    try {
      pass();
    } catch (const std::exception& e) {
      ERROR("OLT Logger pass failed: {}", e.what());
    }
    std::unique_lock lk(m_);
    ++passes_;
    cv_.notify_all();
    if (stop_) break;
    clock().wait_for(cv_, lk, kPassInterval, [this] { return stop_; });
    if (stop_) break;
  }
  std::lock_guard g(m_);
  pump_id_ = {};
}

}  // namespace wuro
