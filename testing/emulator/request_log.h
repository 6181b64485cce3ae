#pragma once
// What an emulated device (or the emulator itself) received, for tests to
// read back: the newest `keep` entries, oldest first, and a count of every
// entry since construction or the last clear. Benchmarks set keep to 0 so a
// long run records nothing but the count.
//
// Not locked: the owner guards it with its own mutex and waits on its own
// condition variable.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

namespace testkit::emu {

inline constexpr std::size_t kDefaultKeep = 100000;

template <class T>
class RequestLog {
 public:
  explicit RequestLog(std::size_t keep = kDefaultKeep) : keep_(keep) {}

  void set_keep(std::size_t keep) {
    keep_ = keep;
    trim();
  }
  void add(T entry) {
    ++count_;
    if (keep_ == 0) return;
    kept_.push_back(std::move(entry));
    trim();
  }
  void clear() {
    kept_.clear();
    count_ = 0;
  }
  // Entries added since construction or the last clear, kept or not.
  std::size_t count() const { return count_; }
  // The number the oldest kept entry had (entries are numbered from 0).
  std::size_t first() const { return count_ - kept_.size(); }
  std::vector<T> items() const { return {kept_.begin(), kept_.end()}; }
  template <class Pred>
  std::vector<T> items_if(Pred pred) const {
    std::vector<T> out;
    for (const auto& e : kept_)
      if (pred(e)) out.push_back(e);
    return out;
  }
  // The entry numbered n, or null when it is not kept.
  const T* at(std::size_t n) const {
    if (n < first() || n >= count_) return nullptr;
    return &kept_[n - first()];
  }

 private:
  void trim() {
    while (kept_.size() > keep_) kept_.pop_front();
  }
  std::size_t keep_;
  std::deque<T> kept_;
  std::size_t count_ = 0;
};

// The record and in-flight check of a device that answers requests one at a
// time. A request is in flight from its arrival until the last frame of its
// answer is sent; one the device leaves unanswered is done at once. A request
// arriving while another is in flight is an overlap: the library sent it
// before the earlier answer reached it.
//
// Any thread. m_ guards the members below it and, in the device deriving
// from this, the device's own state; cv_ is notified on every change.
template <class Req>
class RecordedExchanges {
 public:
  // Record of requests, oldest first (the newest `keep` of them).
  std::vector<Req> requests() const {
    std::lock_guard g(m_);
    return requests_.items();
  }
  // Requests recorded since construction or the last clear, kept or not.
  std::size_t request_count() const {
    std::lock_guard g(m_);
    return requests_.count();
  }
  void clear_requests() {
    std::lock_guard g(m_);
    requests_.clear();
  }
  // Waits (real time, bounded) until at least n requests are recorded.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return requests_.count() >= n; });
  }
  std::uint64_t overlaps() const {
    std::lock_guard g(m_);
    return overlaps_;
  }
  bool in_flight() const {
    std::lock_guard g(m_);
    return !open_.empty();
  }
  std::uint64_t answers_sent() const {
    std::lock_guard g(m_);
    return answers_;
  }
  // Waits (real time, bounded) until n requests have been answered.
  bool wait_answers(std::uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return answers_ >= n; });
  }

 protected:
  explicit RecordedExchanges(std::size_t keep) : requests_(keep) {}
  ~RecordedExchanges() = default;

  // The answer to request seq has gone out in full.
  void finish(std::uint64_t seq) {
    std::lock_guard g(m_);
    if (open_.erase(seq)) ++answers_;
    cv_.notify_all();
  }

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  RequestLog<Req> requests_;
  std::set<std::uint64_t> open_;  // requests in flight, by arrival number
  std::uint64_t arrivals_ = 0;
  std::uint64_t overlaps_ = 0;
  std::uint64_t answers_ = 0;
};

}  // namespace testkit::emu
