#pragma once
// What the controller manages now. ActiveSystem: per managed OLT, the ids of
// the ONUs active in its last pass, published as "CNTL-STATE" "System".
// ActiveOnus: the active ONUs collected during one OLT pass.

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace veltrin {

// Any thread: written by the main loop and the OLT workers.
class ActiveSystem {
 public:
  // A table that is not an object starts empty.
  explicit ActiveSystem(nlohmann::ordered_json table = nlohmann::ordered_json::object());

  void clear();
  // The OLT's list becomes empty, also when it was present.
  void add_olt(const std::string& olt_mac);
  // False when the OLT is absent or onus is not a list; the old list stays.
  bool update_olt(const std::string& olt_mac, const nlohmann::ordered_json& onus);
  bool remove_olt(const std::string& olt_mac);
  nlohmann::ordered_json get_dict();

 private:
  std::mutex m_;
  nlohmann::ordered_json table_;
};

// Any thread.
class ActiveOnus {
 public:
  explicit ActiveOnus(std::vector<std::string> onus = {});

  void clear();
  // Appends when absent.
  void add_onu(const std::string& onu_id);
  bool remove_onu(const std::string& onu_id);
  bool is_onu_active(const std::string& onu_id);
  std::vector<std::string> get_list();

 private:
  std::mutex m_;
  std::vector<std::string> onus_;
};

}  // namespace veltrin
