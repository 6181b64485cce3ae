#pragma once
// The OLT pass's identification steps: admission by the host switch seen
// over LLDP, the device read-out into the OLT state, the debug dump, and the
// 25G model check.

#include <nlohmann/json.hpp>

#include <string>

#include "veltrin/devices/dev_api.h"

namespace veltrin {

class ControllerAttrs;

// Whether "OLT-CFG" "Switch" admits the OLT, given the "Switch" section
// that the read-out wrote into the state.
bool cfg_olt_allowed(const nlohmann::ordered_json& olt_cfg, const nlohmann::ordered_json& olt_state);

// Reads the OLT into olt_state and applies the port settings that must be
// right first. True on failure; the fields written so far stay. The upgrade
// manager and switch configuration come from attrs.
bool olt_get_device(DevOlt& olt, nlohmann::ordered_json& olt_state, const nlohmann::ordered_json& olt_cfg,
                    ControllerAttrs& attrs, const std::string& cntl_mac, const std::string& cntl_version);

// Stores one "DEBUG-OLT" record of the OLT's debug information; true when
// one was stored.
bool _olt_dump_debug_information(DevOlt& olt, const nlohmann::ordered_json& olt_cfg, ControllerAttrs& attrs);

bool is_25g_olt(const nlohmann::ordered_json& olt_state);

}  // namespace veltrin
