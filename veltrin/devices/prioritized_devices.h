#pragma once
// OLTs and ONUs whose configuration changed or which just appeared, so that
// the passes process them ahead of the rest.

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace veltrin {

// A plain value.
struct PrioritizedOlt {
  bool changed = false;  // the OLT itself was prioritised, not only its ONUs
  std::vector<std::string> onus;
  bool operator==(const PrioritizedOlt&) const = default;
};

// Any thread.
class PrioritizedDevices {
 public:
  void prioritize_olt(const std::string& olt_mac);
  void prioritize_onu(const std::string& olt_mac, const std::string& onu_id);
  // A copy of the table; with clear, the table is emptied.
  std::map<std::string, PrioritizedOlt> get_prioritized_olts(bool clear = false);
  // The OLT's ONUs. An entry made only through its ONUs goes; an OLT that
  // was itself prioritised stays with an empty list.
  std::vector<std::string> get_prioritized_onus(const std::string& olt_mac);
  // The OLT's ONUs; the entry goes.
  std::vector<std::string> remove_prioritized_olt(const std::string& olt_mac);

 private:
  std::mutex m_;
  std::map<std::string, PrioritizedOlt> table_;
};

}  // namespace veltrin
