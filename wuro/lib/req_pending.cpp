#include "wuro/lib/req_pending.h"

#include "wuro/lib/wuro_log.h"

namespace wuro {

bool ReqPending::tryLock() { return try_lock_for(TIMEOUT); }

bool ReqPending::try_lock_for(common::Clock::duration wait) {
  common::Clock& c = clock();
  {
    std::unique_lock lk(m_);
    if (c.wait_for(cv_, lk, wait, [&] { return !held_; })) {
      held_ = true;
      return true;
    }
  }
  ERROR("Unable to acquire ReqPending lock");
  return false;
}

void ReqPending::unlock() {
  bool was_held;
  {
    std::lock_guard g(m_);
    was_held = held_;
    held_ = false;
  }
  if (!was_held) {
    ERROR("ReqPending unlock failed, already unlocked");
    return;
  }
  cv_.notify_one();
}

}  // namespace wuro
