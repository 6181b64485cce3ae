/*
 * Holds one shared OltState per OLT address, loading it from the database on first use and writing
 * updates back on request. get is the way in for get_dict and update, so either may trigger a
 * load. The cache mutex guards only the map; each object locks its own contents, and callers may
 * keep an object after remove has dropped it from the map.
 */
#include "veltrin/devices/olt_state_cache.h"

#include "common/time_text.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"

namespace veltrin {

using json = nlohmann::ordered_json;

OltStateCache::OltStateCache(Collections& db, common::Clock* clock)
    : db_(db), clock_(clock ? *clock : common::default_clock()) {}

std::shared_ptr<OltState> OltStateCache::get(const std::string& olt_addr, std::string_view context) {
  {
    // Released before the database read, so a slow load does not hold up lookups of other OLTs.
    std::lock_guard lk(mu_);
    auto it = states_.find(olt_addr);
    if (it != states_.end()) return it->second;
  }
  LOG_DEBUG("OLT: {}  ====> OltState object was not present [{}]", olt_addr, context);
  std::optional<json> stored = db_.db_get_state("OLT", olt_addr);
  if (!stored || !stored->is_object() || stored->empty()) {
    LOG_ERROR("OLT: {}  Unable to retrieve OLT-STATE from the database", olt_addr);
    return nullptr;
  }
  std::lock_guard lk(mu_);
  // Another thread may have loaded the same OLT meanwhile. The first insertion wins and this copy
  // is discarded, so everyone shares one object and its reservations.
  auto [it, added] = states_.try_emplace(olt_addr);
  if (added) {
    it->second = std::make_shared<OltState>(olt_addr, *stored, false, &clock_);
    LOG_DEBUG("OLT: {}  ====> oltStateInfo from database [{}]", olt_addr, context);
  } else {
    LOG_DEBUG("OLT: {}  ====> OltState object found while adding [{}]", olt_addr, context);
  }
  return it->second;
}

json OltStateCache::get_dict(const std::string& olt_addr, std::string_view context) {
  std::shared_ptr<OltState> obj = get(olt_addr, context);
  json dict = obj ? obj->get_dict() : json::object();
  if (dict.empty())
    LOG_ERROR("OLT: {}  ====> oltStateInfo was not present on OltState object", olt_addr);
  else
    LOG_DEBUG("OLT: {}  ====> oltStateInfo from object  [{}]", olt_addr, context);
  return dict;
}

bool OltStateCache::update(const std::string& olt_addr, json state, bool update_db, std::string_view context) {
  if (!state.is_object() || state.empty()) return false;
  std::shared_ptr<OltState> obj = get(olt_addr, context);
  if (!obj) {
    LOG_ERROR("OLT: {}  No OLT-STATE object found [{}]", olt_addr, context);
    return false;
  }
  // Stamped before both writes, so memory and database carry the same time.
  state["Time"] = common::utc_now_text(clock_, common::Fraction::IfNonZero);
  if (obj->update(state).empty()) {
    LOG_ERROR("OLT: {}  Empty OLT-STATE [{}]", olt_addr, context);
    return false;
  }
  if (!update_db) return true;
  // Each top-level key is one "$set" field, so a written section replaces
  // the stored one whole. "_id" is the filter, never a field.
  json fields = state;
  fields.erase("_id");
  const bool complete = state.contains("CNTL");
  // The whole document goes along only when it has "CNTL". On failure the cached object already
  // holds the new state.
  if (!db_.db_update_state("OLT", olt_addr, std::move(fields), complete ? &state : nullptr)) return false;
  LOG_DEBUG("OLT: {}  ====> Updated OLT-STATE dB [{}]", olt_addr, context);
  return true;
}

bool OltStateCache::remove(const std::string& olt_addr, std::string_view context) {
  size_t removed;
  {
    std::lock_guard lk(mu_);
    // A later get builds a new object from the database, with no reservations or pending filters.
    removed = states_.erase(olt_addr);
  }
  if (removed) LOG_DEBUG("OLT: {}  <=== Removed OLT-STATE object [{}]", olt_addr, context);
  return removed != 0;
}

}  // namespace veltrin
