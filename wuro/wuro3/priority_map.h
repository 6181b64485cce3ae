#pragma once
// One priority map of an OLT (PAXU object "Priority Map", from R3.1.0): the
// link offset used for each CoS of a data link's downstream traffic. The
// OLT owns a fixed table of maps; a map whose offsets are all zero is free.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "wuro/lib/orvik_lock.h"
#include "wuro/wuro3/olt_object.h"

namespace wuro {

class Olt;

inline constexpr std::size_t NUM_LINK_OFFSET_ENTRIES = 8;
inline constexpr std::size_t MAX_PRIORITY_MAP_NAME = 32;
// "None" 0, "CoS" 1.
std::optional<int> MapClassifierTypeEnum(const std::string& name);
std::optional<std::string> MapClassifierTypes(int code);

// Any thread: the caches are guarded by my_lock (1 s try-lock; a busy lock
// leaves them untouched). Nothing is sent under the lock.
class PriorityMap : public OltObject {
 public:
  // Reads the name and the offsets.
  PriorityMap(std::uint32_t map_id, Olt& olt);
  // A deep copy: its own offsets.
  PriorityMap(const PriorityMap& o);
  PriorityMap& operator=(const PriorityMap&) = delete;

  std::uint32_t getId() const { return map_id_; }
  std::string log_ctxt() const;
  bool operator==(const PriorityMap& o) const { return map_id_ == o.map_id_; }

  // Nullopt without an answer.
  std::optional<std::string> getName(bool forceUpdate = false);
  bool setName(const std::string& name = "");
  // The number; nullopt without an answer.
  std::optional<int> getClassifier(bool forceUpdate = false);
  // "None", "CoS", "" for another number; nullopt without an answer.
  std::optional<std::string> getClassifierName(bool forceUpdate = false);
  // A copy of the cached offsets; read when unknown or forced. Nullopt
  // without an answer.
  std::optional<std::vector<int>> getLinkOffsets(bool forceUpdate = false);
  // Always written, never compared: exactly 8 entries.
  bool setLinkOffsets(const std::optional<std::vector<int>>& offsets);
  // Known offsets, all zero. A map never read is not free: callers read it
  // first (isDefault is cache-only).
  bool isDefault() const;
  bool offsetsKnown() const;
  int getHighestOffset() const;

  nlohmann::ordered_json getInfo();
  std::string dumpText();
  void dump();
  // The classifier becomes 0 and the cached offsets unknown; with
  // update_olt eight zeros are written (the map becomes free).
  bool cleanup(bool update_olt = true);
  bool removeFromOlt(bool update_olt) override { return cleanup(update_olt); }

 protected:
  // For stand-ins that record what the OLT's reset and clean-up ask of them.
  PriorityMap() : map_id_(0), clock_(nullptr), my_lock_(false, nullptr) {}

 private:
  std::vector<int> cached_offsets() const;
  template <typename F>
  void edit(F&& f) {
    if (!my_lock_.tryLock()) return;
    f();
    my_lock_.unlock();
  }

  const std::uint32_t map_id_;
  const std::string olt_mac_;
  // Non-owning: the OLT owns its lists.
  std::weak_ptr<Olt> olt_;
  common::Clock* clock_;  // the OLT's; the OLT's services outlive its objects
  mutable OrvikLock my_lock_;
  // Under my_lock_.
  std::optional<int> classifier_ = 1;
  std::vector<int> link_offsets_;  // empty: unknown
  std::optional<std::string> name_ = "";
};

}  // namespace wuro
