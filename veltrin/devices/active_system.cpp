/*
 * Keeps two tables, each behind its own mutex. One is a JSON object of ONU lists keyed by OLT, the
 * other an ordered list of distinct ONU ids. The getters return copies, so a caller can walk a
 * result while other threads change the table.
 */
#include "veltrin/devices/active_system.h"

#include <algorithm>
#include <utility>

namespace veltrin {

using json = nlohmann::ordered_json;

// The methods index by text key, which throws on a JSON array or number, so such a start value is
// dropped.
ActiveSystem::ActiveSystem(json table) : table_(table.is_object() ? std::move(table) : json::object()) {}

void ActiveSystem::clear() {
  std::lock_guard<std::mutex> g(m_);
  table_ = json::object();
}

void ActiveSystem::add_olt(const std::string& olt_mac) {
  std::lock_guard<std::mutex> g(m_);
  table_[olt_mac] = json::array();
}

// Never adds a key, so a late result for an OLT already removed cannot bring it back.
bool ActiveSystem::update_olt(const std::string& olt_mac, const json& onus) {
  if (!onus.is_array()) return false;
  std::lock_guard<std::mutex> g(m_);
  auto it = table_.find(olt_mac);
  if (it == table_.end()) return false;
  *it = onus;
  return true;
}

bool ActiveSystem::remove_olt(const std::string& olt_mac) {
  std::lock_guard<std::mutex> g(m_);
  return table_.erase(olt_mac) > 0;
}

json ActiveSystem::get_dict() {
  std::lock_guard<std::mutex> g(m_);
  return table_;
}

// The first of equal ids keeps its place: b, a, b becomes b, a.
ActiveOnus::ActiveOnus(std::vector<std::string> onus) {
  for (auto& id : onus) {
    if (std::find(onus_.begin(), onus_.end(), id) == onus_.end()) onus_.push_back(std::move(id));
  }
}

void ActiveOnus::clear() {
  std::lock_guard<std::mutex> g(m_);
  onus_.clear();
}

void ActiveOnus::add_onu(const std::string& onu_id) {
  std::lock_guard<std::mutex> g(m_);
  if (std::find(onus_.begin(), onus_.end(), onu_id) == onus_.end()) onus_.push_back(onu_id);
}

bool ActiveOnus::remove_onu(const std::string& onu_id) {
  std::lock_guard<std::mutex> g(m_);
  auto it = std::find(onus_.begin(), onus_.end(), onu_id);
  if (it == onus_.end()) return false;
  onus_.erase(it);
  return true;
}

bool ActiveOnus::is_onu_active(const std::string& onu_id) {
  std::lock_guard<std::mutex> g(m_);
  return std::find(onus_.begin(), onus_.end(), onu_id) != onus_.end();
}

std::vector<std::string> ActiveOnus::get_list() {
  std::lock_guard<std::mutex> g(m_);
  return onus_;
}

}  // namespace veltrin
