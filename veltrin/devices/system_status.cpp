/*
 * Keeps one JSON object of OLT records under a mutex and lets callers change or query it by OLT
 * MAC and ONU id. The constructor takes over the records of a stored table, add_olt creates new
 * ones, and the other setters act only on a record that already exists. Classes are stored as
 * text, which get_olt_state turns back into the enum. The active count is a stored number, so
 * update_active_count has to run after ONUs are added or removed singly.
 */
#include "veltrin/devices/system_status.h"

#include <array>
#include <cstdint>
#include <utility>

#include "veltrin/log/veltrin_logger.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {

// The position is the enum value minus one, so the order must match CntlOltState: Primary is 2 and
// sits at index 1.
constexpr std::array<std::string_view, 7> kNames = {"Unspecified", "Primary", "Secondary", "Excluded",
                                                     "Others",      "Reset",   "Disallowed"};

}  // namespace

std::optional<std::string_view> cntl_olt_state_name(CntlOltState s) {
  const int v = static_cast<int>(s);
  // A cast can put other integers into the enum; without this check 0 would give index -1 and 8
  // would read past the seven names.
  if (v < 1 || v > static_cast<int>(kNames.size())) return std::nullopt;
  return kNames[v - 1];
}

std::optional<CntlOltState> cntl_olt_state_from_name(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<CntlOltState>(i + 1);
  }
  return std::nullopt;
}

SystemStatus::SystemStatus(json table) : table_(json::object()) {
  if (!table.is_object()) return;
  // A stored record that is not a document cannot be updated in place.
  for (auto it = table.begin(); it != table.end(); ++it) {
    // Later calls use string keys on each record, which throws on text or numbers. The parameter
    // is taken by value, so moving out of it leaves the caller's table alone.
    if (it->is_object()) table_[it.key()] = std::move(*it);
  }
}

void SystemStatus::clear() {
  std::lock_guard<std::mutex> g(m_);
  table_ = json::object();
}

bool SystemStatus::add_olt(const std::string& olt_mac, CntlOltState state) {
  const auto name = cntl_olt_state_name(state);
  if (!name) {
    LOG_ERROR("OLT {}  Invalid state value {} passed to add_olt()", olt_mac, static_cast<int>(state));
    return false;
  }
  std::lock_guard<std::mutex> g(m_);
  if (!table_.contains(olt_mac)) {
    table_[olt_mac] = json{{"OLT State", *name}, {"ONUs", json::object()}, {"ONU Active Count", 0}};
  }
  return true;
}

bool SystemStatus::set_olt_state(const std::string& olt_mac, CntlOltState state) {
  const auto name = cntl_olt_state_name(state);
  if (!name) {
    LOG_ERROR("OLT {}  Invalid state value {} passed to set_olt_state()", olt_mac, static_cast<int>(state));
    return false;
  }
  std::lock_guard<std::mutex> g(m_);
  auto it = table_.find(olt_mac);
  if (it == table_.end()) return false;
  (*it)["OLT State"] = *name;
  return true;
}

CntlOltState SystemStatus::get_olt_state(const std::string& olt_mac) {
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = table_.find(olt_mac);
    if (it != table_.end()) {
      const json& s = it->value("OLT State", json());
      if (s.is_string()) {
        if (auto v = cntl_olt_state_from_name(s.get<std::string>())) return *v;
      }
      // A record whose class is missing, not text or an unknown name gives Unspecified without the
      // error logged for an absent OLT.
      return CntlOltState::Unspecified;
    }
  }
  LOG_ERROR("Unknown OLT {} passed to get_olt_state()", olt_mac);
  return CntlOltState::Unspecified;
}

bool SystemStatus::remove_olt(const std::string& olt_mac) {
  std::lock_guard<std::mutex> g(m_);
  return table_.erase(olt_mac) > 0;
}

bool SystemStatus::set_onu_state(const std::string& olt_mac, const std::string& onu_id, std::string_view state) {
  std::lock_guard<std::mutex> g(m_);
  auto it = table_.find(olt_mac);
  if (it == table_.end()) return false;
  json& onus = (*it)["ONUs"];
  // A loaded record may lack "ONUs" or hold another type there. Indexing has just added a null in
  // the first case, and this turns either into an object.
  if (!onus.is_object()) onus = json::object();
  onus[onu_id] = std::string(state);
  return true;
}

bool SystemStatus::remove_onu(const std::string& olt_mac, const std::string& onu_id) {
  std::lock_guard<std::mutex> g(m_);
  auto it = table_.find(olt_mac);
  if (it == table_.end()) return false;
  json& onus = (*it)["ONUs"];
  // Erasing by key throws on a value that is not an object, so the type test must come first.
  return onus.is_object() && onus.erase(onu_id) > 0;
}

void SystemStatus::remove_all_onus(const std::string& olt_mac) {
  std::lock_guard<std::mutex> g(m_);
  auto it = table_.find(olt_mac);
  if (it == table_.end()) return;
  (*it)["ONUs"] = json::object();
  (*it)["ONU Active Count"] = 0;
}

bool SystemStatus::is_onu_present(const std::string& olt_mac, const std::string& onu_id) {
  std::lock_guard<std::mutex> g(m_);
  auto it = table_.find(olt_mac);
  if (it == table_.end()) return false;
  const json& onus = (*it)["ONUs"];
  return onus.is_object() && onus.contains(onu_id);
}

void SystemStatus::update_active_count(const std::string& olt_mac) {
  std::lock_guard<std::mutex> g(m_);
  auto it = table_.find(olt_mac);
  if (it == table_.end()) return;
  const json& onus = (*it)["ONUs"];
  (*it)["ONU Active Count"] = onus.is_object() ? static_cast<int64_t>(onus.size()) : 0;
}

json SystemStatus::get_dict() {
  std::lock_guard<std::mutex> g(m_);
  return table_;
}

}  // namespace veltrin
