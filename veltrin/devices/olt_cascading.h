#pragma once
// The cascading step of the OLT configuration sequence: brings the OLT's
// cascading role, ids, master times, shaping, multicast MAC, VLAN and slave
// table in line with the OLT's cascading configuration (ControllerAttrs'
// per-OLT table; empty when the OLT is in no group), records them under
// "Cascading" in the OLT state and leaves the OLT's one-line status text in
// ControllerAttrs. Owner thread: the OLT pass's.

#include <nlohmann/json.hpp>

#include <string>

#include "veltrin/devices/olt_pass_steps.h"

namespace veltrin {

// "Master" when "Slave Port IDs" is a non-empty list or "No Slaves", else
// "Slave" for a non-empty configuration, else "Disabled".
std::string casc_role(const nlohmann::ordered_json& casc_cfg);

// True on failure.
bool olt_config_cascading(OltPassRun& run, const nlohmann::ordered_json& casc_cfg);

}  // namespace veltrin
