#pragma once
// The per-pass picture of every OLT the controller discovered (its claim
// class) and of the ONU states its passes reported, published as
// "CNTL-STATE" "System Status":
//   OLT MAC -> {"OLT State": class name, "ONUs": {ONU id: state text},
//               "ONU Active Count": entries of "ONUs"}.

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

enum class CntlOltState {
  Unspecified = 1,
  Primary = 2,
  Secondary = 3,
  Excluded = 4,
  Others = 5,
  Reset = 6,
  Disallowed = 7,
};

// nullopt for a value outside the enumeration.
std::optional<std::string_view> cntl_olt_state_name(CntlOltState s);
std::optional<CntlOltState> cntl_olt_state_from_name(std::string_view name);

// Any thread: written by the main loop and by every OLT and ONU worker.
class SystemStatus {
 public:
  // A table that is not an object starts empty.
  explicit SystemStatus(nlohmann::ordered_json table = nlohmann::ordered_json::object());

  void clear();
  // Adds the OLT when absent; an existing record stays as it is. False for
  // an invalid class.
  bool add_olt(const std::string& olt_mac, CntlOltState state = CntlOltState::Unspecified);
  // False when the OLT is absent or the class invalid.
  bool set_olt_state(const std::string& olt_mac, CntlOltState state);
  // Unspecified when the OLT is absent.
  CntlOltState get_olt_state(const std::string& olt_mac);
  bool remove_olt(const std::string& olt_mac);
  // False when the OLT is absent: only OLTs discovery added take ONU states.
  bool set_onu_state(const std::string& olt_mac, const std::string& onu_id, std::string_view state = "Unspecified");
  bool remove_onu(const std::string& olt_mac, const std::string& onu_id);
  void remove_all_onus(const std::string& olt_mac);
  bool is_onu_present(const std::string& olt_mac, const std::string& onu_id);
  // Counts every listed ONU, whatever its state.
  void update_active_count(const std::string& olt_mac);
  nlohmann::ordered_json get_dict();

 private:
  std::mutex m_;
  nlohmann::ordered_json table_;
};

}  // namespace veltrin
