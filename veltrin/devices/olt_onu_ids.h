#pragma once
// The identifiers the controller gives ONUs to register with (GPON: the ONU
// id, which is also the OMCC Alloc id; EPON: the base LLID), the check of
// the OMCC ids ONUs registered with, and the operator's per-ONU disable and
// enable commands of "OLT-CFG" "ONUs". All run inside ONU discovery, on the
// OLT pass's thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "veltrin/devices/olt_pass_steps.h"

namespace veltrin {

class OltState;

// GPON: ONUs whose OMCC id conflicts with the configuration are deleted
// from the OLT, taken off `registered` and marked "Deregistered" in
// `onu_states` (the OLT's ONU state table) for the rest of discovery.
void olt_check_omcc(OltPassRun& run, nlohmann::ordered_json& onu_states, std::vector<PassOnu>& registered);

// The configured "ALLOC ID (OMCC)" of the ONU, or nullopt.
std::optional<int> olt_config_omcc(const std::string& onu_id, const nlohmann::ordered_json& olt_cfg);

// The configured id, else the smallest free one; nullopt (with an ERROR)
// when every id is in use.
std::optional<int> olt_get_omccId(const nlohmann::ordered_json& olt_cfg, const nlohmann::ordered_json& olt_state,
                                  const std::string& onu_id);

// Every LLID in use, sorted and distinct.
std::vector<std::int64_t> _olt_get_current_dpoe_llids(const nlohmann::ordered_json& olt_cfg, const OltState& state,
                                                      int service_count);

struct BaseLlidChoice {
  // Nullopt (with an ERROR) when no unblocked LLID is free.
  std::optional<std::int64_t> llid;
  bool configured = false;
};
BaseLlidChoice _olt_get_dpoe_base_llid(const nlohmann::ordered_json& olt_cfg, const OltState& state,
                                       const std::string& onu_id, int service_count);

// The commands, in the order discovery runs them. `onu_states` and
// `registered` as for olt_check_omcc.
void olt_enable_all_onus(OltPassRun& run);
void olt_disable_onu(OltPassRun& run, nlohmann::ordered_json& onu_states, std::vector<PassOnu>& registered);
void olt_enable_onu(OltPassRun& run);

bool _onu_has_been_disabled(const nlohmann::ordered_json& olt_cfg, const nlohmann::ordered_json& olt_state,
                            const std::string& onu_id);

}  // namespace veltrin
