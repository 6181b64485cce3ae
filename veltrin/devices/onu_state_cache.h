#pragma once
// The controller's ONU states in memory, used when the init file's
// "Local Copy"."ONU-STATE" is on: one OnuState per ONU, loaded from
// "ONU-STATE" on first use; updates are written through as field updates.

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "veltrin/devices/onu_state.h"

namespace veltrin {

class Collections;

// Any thread. The cache lock guards only the map: it is never held during a
// database read or while an OnuState is locked.
class OnuStateCache {
 public:
  // db: not owned, outlives this object.
  explicit OnuStateCache(Collections& db);
  OnuStateCache(const OnuStateCache&) = delete;
  OnuStateCache& operator=(const OnuStateCache&) = delete;

  // A copy of the ONU's state, loaded on a miss; empty when the database
  // gives nothing (nothing is added then, and the next call tries again).
  nlohmann::ordered_json get(const std::string& onu_id, std::string_view context = "");
  // Applies the fields in memory (OnuState::update) and writes them
  // unchanged to "ONU-STATE" as one field update with upsert. False for
  // empty fields, no object, or a failed write. "Time" is not stamped.
  bool update(const std::string& onu_id, const nlohmann::ordered_json& fields, std::string_view context = "");
  // Whether an object was removed; the next read comes from the database.
  bool remove(const std::string& onu_id, std::string_view context = "");

 private:
  // The ONU's object, loaded on a miss; null when the database gives nothing.
  std::shared_ptr<OnuState> object(const std::string& onu_id, std::string_view context);

  Collections& db_;
  std::mutex mu_;  // guards states_
  // Shared: a reader or writer keeps using an object that a delete drops.
  std::map<std::string, std::shared_ptr<OnuState>> states_;
};

}  // namespace veltrin
