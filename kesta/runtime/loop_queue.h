#pragma once
// A bounded queue on one event loop with one awaiting taker. A put never
// waits: a full queue refuses. Loop thread only; held by shared_ptr so that
// a taker still suspended in take() keeps a replaced queue alive.

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "kesta/runtime/kesta_time.h"

namespace kesta {

template <class T>
class LoopQueue {
 public:
  LoopQueue(asio::any_io_executor ex, size_t capacity) : capacity_(capacity), wake_(ex) {}

  // False when full (the item is not taken).
  bool try_put(T item) {
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    wake_.cancel();
    return true;
  }
  size_t size() const { return items_.size(); }
  size_t capacity() const { return capacity_; }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  // The taker waiting now (if any) gives up with nullopt; later takes wait anew.
  void cancel_taker() {
    ++generation_;
    wake_.cancel();
  }
  bool taker_waiting() const { return waiting_; }

  // The next item, or nullopt once cancel_taker is called while waiting.
  static asio::awaitable<std::optional<T>> take(std::shared_ptr<LoopQueue> q) {
    const uint64_t gen = q->generation_;
    while (q->items_.empty() && q->generation_ == gen) {
      q->waiting_ = true;
      q->wake_.expires_at(LoopClock::time_point::max());
      std::error_code ec;
      co_await q->wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      q->waiting_ = false;
    }
    if (q->generation_ != gen) co_return std::nullopt;
    T item = std::move(q->items_.front());
    q->items_.pop_front();
    co_return item;
  }

 private:
  size_t capacity_;
  std::deque<T> items_;
  Timer wake_;
  uint64_t generation_ = 0;
  bool waiting_ = false;
};

}  // namespace kesta
