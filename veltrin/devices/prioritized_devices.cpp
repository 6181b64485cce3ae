/*
 * Collects OLT and ONU marks in one map keyed by OLT MAC and hands them out, with each method
 * holding the mutex for its whole body. A mark made while another thread takes entries therefore
 * lands in the batch taken or waits for the next one.
 */
#include "veltrin/devices/prioritized_devices.h"

#include <algorithm>
#include <utility>

namespace veltrin {

void PrioritizedDevices::prioritize_olt(const std::string& olt_mac) {
  std::lock_guard<std::mutex> g(m_);
  table_[olt_mac].changed = true;
}

void PrioritizedDevices::prioritize_onu(const std::string& olt_mac, const std::string& onu_id) {
  std::lock_guard<std::mutex> g(m_);
  // Indexing creates a missing entry with changed false, which get_prioritized_onus later reads as
  // made only through ONUs.
  auto& onus = table_[olt_mac].onus;
  if (std::find(onus.begin(), onus.end(), onu_id) == onus.end()) onus.push_back(onu_id);
}

std::map<std::string, PrioritizedOlt> PrioritizedDevices::get_prioritized_olts(bool clear) {
  std::lock_guard<std::mutex> g(m_);
  if (clear) return std::exchange(table_, {});
  return table_;
}

std::vector<std::string> PrioritizedDevices::get_prioritized_onus(const std::string& olt_mac) {
  std::lock_guard<std::mutex> g(m_);
  auto it = table_.find(olt_mac);
  if (it == table_.end()) return {};
  // Exchanged, not just moved from, because a flagged entry stays and its list must be empty.
  std::vector<std::string> onus = std::exchange(it->second.onus, {});
  if (!it->second.changed) table_.erase(it);
  return onus;
}

std::vector<std::string> PrioritizedDevices::remove_prioritized_olt(const std::string& olt_mac) {
  std::lock_guard<std::mutex> g(m_);
  auto it = table_.find(olt_mac);
  if (it == table_.end()) return {};
  std::vector<std::string> onus = std::move(it->second.onus);
  table_.erase(it);
  return onus;
}

}  // namespace veltrin
