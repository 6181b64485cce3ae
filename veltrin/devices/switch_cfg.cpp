#include "veltrin/devices/switch_cfg.h"

#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"

namespace veltrin {

using json = nlohmann::ordered_json;

SwitchCfg::SwitchCfg(Collections& db, common::Clock& clock) : db_(db), clock_(clock) {}

json SwitchCfg::get(const std::string& switch_id) {
  {
    std::unique_lock lk(m_);
    if (!clock_.wait_for(cv_, lk, kLockWait, [&] { return !busy_; })) {
      LOG_ERROR("Unable to acquire SwitchCfg lock");
      return nullptr;
    }
    busy_ = true;
  }
  // Released however the read ends; the database is not read under the
  // mutex, so a waiter's time-out stays on time.
  struct Release {
    SwitchCfg& s;
    ~Release() { s.release(); }
  } release{*this};
  json state = {{"SWI", json::object()}};
  return db_.db_get_config("SWI", switch_id, &state);
}

void SwitchCfg::release() noexcept {
  try {
    bool was_busy = false;
    {
      std::lock_guard g(m_);
      was_busy = busy_;
      busy_ = false;
    }
    if (!was_busy) {
      LOG_ERROR("SwitchCfg unlock failed, already unlocked");
      return;
    }
    cv_.notify_one();
  } catch (...) {
    LOG_ERROR("SwitchCfg unlock failed");
  }
}

}  // namespace veltrin
