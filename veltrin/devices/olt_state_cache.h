#pragma once
// The controller's OLT states in memory: one OltState per OLT, loaded from
// "OLT-STATE" on first use and written through to it when a pass updates it.

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "veltrin/devices/olt_state.h"

namespace veltrin {

class Collections;

// Any thread. The cache lock guards only the map: it is never held during a
// database read or while an OltState is locked.
class OltStateCache {
 public:
  // db and clock (null: the process default) are not owned and outlive
  // this object. The clock stamps "Time" and times the filter waits.
  explicit OltStateCache(Collections& db, common::Clock* clock = nullptr);
  OltStateCache(const OltStateCache&) = delete;
  OltStateCache& operator=(const OltStateCache&) = delete;

  // The OLT's object, loaded on a miss; null when the database gives
  // nothing (nothing is added then, and the next call tries again).
  // Shared: the OLT pass and its ONU passes hold it while a delete may drop
  // it from the map.
  std::shared_ptr<OltState> get(const std::string& olt_addr, std::string_view context = "");
  // A copy of the OLT's dictionary; empty when none.
  nlohmann::ordered_json get_dict(const std::string& olt_addr, std::string_view context = "");
  // Replaces the object's dictionary with `state` stamped with "Time"; with
  // update_db also writes each top-level section to "OLT-STATE" as one field
  // update with upsert. False for an empty state, no object, or a failed
  // write.
  bool update(const std::string& olt_addr, nlohmann::ordered_json state, bool update_db = true,
              std::string_view context = "");
  // Whether an object was removed.
  bool remove(const std::string& olt_addr, std::string_view context = "");

 private:
  Collections& db_;
  common::Clock& clock_;
  std::mutex mu_;  // guards states_
  std::map<std::string, std::shared_ptr<OltState>> states_;
};

}  // namespace veltrin
