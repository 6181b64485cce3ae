#pragma once
// The timer context: a managed timer tree on the main event manager, driven
// by the asynchronous event 129. The retry leaf (type 1) and the periodic
// leaf (type 2) run for 30 s; two one-shot leaves keep the main loop free
// where it would otherwise wait: the state ask 5 s after an activation
// (type 3) and the 1-s pause between connect attempts (type 4).
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>

#include "dravel/platform/events.h"

namespace dravel {

struct DravelCtx;

inline constexpr int kTimerLeafRetry = 1;
inline constexpr int kTimerLeafPeriodic = 2;
inline constexpr int kTimerLeafInfo = 3;
inline constexpr int kTimerLeafConnect = 4;
inline constexpr int kTimerAsyncCode = 129;

inline constexpr common::Clock::duration kRetryPeriod = std::chrono::seconds(30);
inline constexpr common::Clock::duration kPeriodicPeriod = std::chrono::seconds(30);
inline constexpr common::Clock::duration kInfoDelay = std::chrono::seconds(5);
inline constexpr common::Clock::duration kConnectPause = std::chrono::seconds(1);

struct DravelTimer {
  // Declared in the order they depend on one another: leaves go before the
  // tree, the tree before its event.
  std::unique_ptr<platform::AsyncEvent> event;
  std::unique_ptr<platform::TimerTree> tree;
  std::unique_ptr<platform::TimerLeaf> retry_leaf, periodic_leaf, info_leaf, connect_leaf;

  uint8_t retry_count = 0;
  std::function<void(DravelTimer&)> retry_handler;  // initially the copy retry
  std::function<void(DravelCtx&)> periodic_handler;
  std::function<void(DravelCtx&)> info_handler, connect_handler;
  DravelCtx* host = nullptr;
};

// 0, 22 (event or tree or periodic leaf failed) or -1 (no host context or
// no memory). The host context names the timer context once allocated.
int dravel_timer_init(DravelCtx* ctx, std::function<void(DravelCtx&)> periodic_handler);
// Retry leaf: start adds 1 to the retry count, stop sets it back to 0.
void dravel_timer_start(DravelTimer* t);
void dravel_timer_stop(DravelTimer* t);
// Periodic leaf.
void dravel_edm_timer_start(DravelTimer* t);
void dravel_edm_timer_stop(DravelTimer* t);
// One-shot leaves; false when the leaf is missing (the caller acts at once).
bool dravel_info_timer_start(DravelTimer* t);
bool dravel_connect_timer_start(DravelTimer* t);
void dravel_connect_timer_stop(DravelTimer* t);
// Runs the expired leaves' handlers.
void dravel_timer_handler(DravelTimer* t);
// Frees the leaves, the tree and the context.
void dravel_timer_destroy(DravelCtx& ctx);

}  // namespace dravel
