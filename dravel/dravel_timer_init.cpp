/*
 * Runs four timer leaves from one tree that reports through an asynchronous event on the main
 * loop. dravel_timer_init builds the event, then the tree on it, then the leaves, as each step
 * needs the one before. When the event is dispatched, dravel_timer_handler drains the expired
 * leaves and calls the handler that matches each type; a handler that was not set is skipped. Init
 * may leave leaves missing, so the start and stop functions check for them.
 */
#include "dravel/dravel_timer_init.h"

#include "dravel/dravel_host.h"

namespace dravel {

int dravel_timer_init(DravelCtx* ctx, std::function<void(DravelCtx&)> periodic_handler) {
  if (!ctx) {
    DRAVEL_ERR("dravel_timer_init: dravel_ptr is NULL");
    return -1;
  }
  auto t = dravel_alloc<DravelTimer>();
  if (!t) {
    DRAVEL_ERR("dravel_timer_init: timer_ptr mem alloc failed");
    return -1;
  }
  t->host = ctx;
  t->periodic_handler = std::move(periodic_handler);
  DravelTimer* tp = t.get();
  // The context is handed over before the steps that return 22, so after such a failure ctx->timer
  // still exists, partly filled, until dravel_timer_destroy. Moving the owner does not move the
  // object, so tp stays valid for the event's callback.
  ctx->timer = std::move(t);
  if (!ctx->main_evloop) {
    DRAVEL_ERR("timer event async attach failed");
    return 22;
  }
  auto ev = ctx->main_evloop->async_attach(kTimerAsyncCode, [tp] { dravel_timer_handler(tp); });
  if (!ev) {
    DRAVEL_ERR("timer event async attach failed");
    return 22;
  }
  tp->event = std::move(ev.handle);
  auto tree = ctx->main_evloop->timer_tree_new(*tp->event);
  if (!tree) {
    DRAVEL_ERR("timer event mtimer_tree_new() failed");
    return 22;
  }
  tp->tree = std::move(tree.handle);
  auto retry = tp->tree->leaf_new(kTimerLeafRetry);
  // A missing retry, info or connect leaf is only traced; a missing periodic leaf ends the setup
  // with 22, before the info and connect leaves are made.
  if (!retry) DRAVEL_ERR("retry_periodic mtimer_leaf_new() failed");
  tp->retry_leaf = std::move(retry.handle);
  auto periodic = tp->tree->leaf_new(kTimerLeafPeriodic);
  if (!periodic) {
    DRAVEL_ERR("opdata_periodic mtimer_leaf_new() failed");
    return 22;
  }
  tp->periodic_leaf = std::move(periodic.handle);
  auto info = tp->tree->leaf_new(kTimerLeafInfo);
  if (!info) DRAVEL_ERR("info mtimer_leaf_new() failed");
  tp->info_leaf = std::move(info.handle);
  auto connect = tp->tree->leaf_new(kTimerLeafConnect);
  if (!connect) DRAVEL_ERR("connect mtimer_leaf_new() failed");
  tp->connect_leaf = std::move(connect.handle);
  return 0;
}

void dravel_timer_start(DravelTimer* t) {
  if (!t) {
    DRAVEL_ERR("dravel_timer_start: timer_ptr is NULL");
    return;
  }
  if (t->retry_leaf) t->retry_leaf->start(kRetryPeriod);
  // Counts the request even when there is no leaf to start.
  ++t->retry_count;
  DRAVEL_EVT("Start the Re-try timer (retry count %d)", t->retry_count);
}

void dravel_timer_stop(DravelTimer* t) {
  if (!t) {
    DRAVEL_ERR("dravel_timer_stop: timer_ptr is NULL");
    return;
  }
  if (t->retry_leaf) t->retry_leaf->stop();
  DRAVEL_EVT("Stop the Re-try timer");
  t->retry_count = 0;
}

void dravel_edm_timer_start(DravelTimer* t) {
  if (!t) {
    DRAVEL_ERR("dravel_edm_timer_start: timer_ptr is NULL");
    return;
  }
  if (t->periodic_leaf) t->periodic_leaf->start(kPeriodicPeriod);
  DRAVEL_EVT("OPDATA timer started now");
}

void dravel_edm_timer_stop(DravelTimer* t) {
  if (!t) {
    DRAVEL_ERR("dravel_edm_timer_stop: timer_ptr is NULL");
    return;
  }
  if (t->periodic_leaf) t->periodic_leaf->stop();
  DRAVEL_EVT("OPDATA timer is stopped");
}

bool dravel_info_timer_start(DravelTimer* t) {
  // A missing context is not traced here; the result alone tells the caller that no expiry will
  // come.
  if (!t || !t->info_leaf) return false;
  t->info_leaf->start(kInfoDelay);
  return true;
}

bool dravel_connect_timer_start(DravelTimer* t) {
  if (!t || !t->connect_leaf) return false;
  t->connect_leaf->start(kConnectPause);
  return true;
}

void dravel_connect_timer_stop(DravelTimer* t) {
  if (t && t->connect_leaf) t->connect_leaf->stop();
}

void dravel_timer_handler(DravelTimer* t) {
  if (!t || !t->tree || !t->host) {
    DRAVEL_ERR("Timer_hdlr: ctx/ec ptr is NULL");
    return;
  }
  // One event may stand for several expired leaves, so the loop goes on until none is left.
  while (platform::TimerLeaf* leaf = t->tree->next_expired()) {
    // Stopped before the handler runs, so a handler that starts its own leaf again, as a retry
    // may, is not undone.
    leaf->stop();
    switch (leaf->type()) {
      case kTimerLeafPeriodic:
        if (t->periodic_handler) t->periodic_handler(*t->host);
        // The next period counts from the handler's return. The leaf and context are still used
        // here, so a handler must not destroy them.
        leaf->start(kPeriodicPeriod);
        break;
      case kTimerLeafRetry:
        if (t->retry_handler) t->retry_handler(*t);
        break;
      case kTimerLeafInfo:
        if (t->info_handler) t->info_handler(*t->host);
        break;
      case kTimerLeafConnect:
        if (t->connect_handler) t->connect_handler(*t->host);
        break;
      default:
        break;
    }
  }
}

void dravel_timer_destroy(DravelCtx& ctx) {
  if (!ctx.timer) {
    DRAVEL_ERR("dravel_timer_destroy: timer_ptr is NULL");
    return;
  }
  ctx.timer.reset();
}

}  // namespace dravel
