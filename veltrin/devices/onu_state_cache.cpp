/*
 * Keeps one shared OnuState per ONU id and writes updates through to the database. get() and
 * update() both reach the state through object(), which loads it on a miss, while remove() drops
 * the entry so that the next call loads afresh. An update goes to memory first, and the merged
 * result then accompanies the write when it is complete.
 */
#include "veltrin/devices/onu_state_cache.h"

#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"

namespace veltrin {

using json = nlohmann::ordered_json;

OnuStateCache::OnuStateCache(Collections& db) : db_(db) {}

std::shared_ptr<OnuState> OnuStateCache::object(const std::string& onu_id, std::string_view context) {
  {
    std::lock_guard lk(mu_);
    auto it = states_.find(onu_id);
    if (it != states_.end()) return it->second;
  }
  LOG_DEBUG("ONU: {}  ====> OnuState object was not present [{}]", onu_id, context);
  std::optional<json> stored = db_.db_get_state("ONU", onu_id);
  if (!stored || !stored->is_object() || stored->empty()) {
    LOG_ERROR("ONU: {}  Unable to retrieve ONU-STATE from the database", onu_id);
    return nullptr;
  }
  std::lock_guard lk(mu_);
  // The lock was released for the database read, so another thread may have added the ONU
  // meanwhile. try_emplace then keeps that entry and this thread's loaded copy is dropped, which
  // leaves all callers sharing one object.
  auto [it, added] = states_.try_emplace(onu_id);
  if (added) {
    it->second = std::make_shared<OnuState>(onu_id, *stored);
    LOG_DEBUG("ONU: {}  ====> onuStateInfo from database [{}]", onu_id, context);
  } else {
    LOG_DEBUG("ONU: {}  ====> onuState object found while adding [{}]", onu_id, context);
  }
  return it->second;
}

json OnuStateCache::get(const std::string& onu_id, std::string_view context) {
  std::shared_ptr<OnuState> obj = object(onu_id, context);
  if (!obj) return json::object();
  json dict = obj->get_dict();
  if (dict.empty())
    LOG_ERROR("ONU: {}  ====> onuStateInfo was not present on OnuState object", onu_id);
  else
    LOG_DEBUG("ONU: {}  ====> onuStateInfo from object  [{}]", onu_id, context);
  return dict;
}

bool OnuStateCache::update(const std::string& onu_id, const json& fields, std::string_view context) {
  if (!fields.is_object() || fields.empty()) return false;
  std::shared_ptr<OnuState> obj = object(onu_id, context);
  if (!obj) {
    LOG_ERROR("ONU: {}  No ONU-STATE object found [{}]", onu_id, context);
    return false;
  }
  json merged = obj->update(fields);
  if (merged.empty()) {
    LOG_ERROR("ONU: {}  Empty ONU-STATE [{}]", onu_id, context);
    return false;
  }
  // "_id" is the filter of the write, never one of its fields.
  json write = fields;
  write.erase("_id");
  // Fields that held nothing but "_id" leave nothing to write, which counts as success.
  if (write.empty()) return true;
  // The literal key in the given fields decides, not the merged state: "CNTL" passes the merged
  // state along, a dotted "CNTL.Version" does not.
  const bool complete = fields.contains("CNTL");
  if (!db_.db_update_state("ONU", onu_id, std::move(write), complete ? &merged : nullptr)) return false;
  LOG_DEBUG("ONU: {}  ====> Updated ONU-STATE dB [{}]", onu_id, context);
  return true;
}

bool OnuStateCache::remove(const std::string& onu_id, std::string_view context) {
  size_t removed;
  {
    std::lock_guard lk(mu_);
    removed = states_.erase(onu_id);
  }
  if (removed) LOG_DEBUG("ONU: {}  <=== Removed ONU-STATE object [{}]", onu_id, context);
  return removed != 0;
}

}  // namespace veltrin
