#pragma once
// The configuration step of the OLT pass: applies "OLT-CFG" to the device in
// a fixed order and stops at the first step that fails or resets the OLT.
// Every step compares the configured value with the device's and sets only
// a difference; what the device reports afterwards goes into the OLT state.
// Owner thread: the OLT pass's.

#include <nlohmann/json.hpp>

#include "veltrin/devices/olt_pass_steps.h"

namespace veltrin {

// The whole sequence; run.steps provides the reset, firmware, PHY and
// cascading steps.
OltStepResult olt_config(OltPassRun& run, const nlohmann::ordered_json& casc_cfg);

OltStepResult olt_config_ponmode(OltPassRun& run);
OltStepResult olt_config_encr(OltPassRun& run);
OltStepResult olt_config_enable_pon(OltPassRun& run);
// True on failure.
bool olt_config_mac_learning(OltPassRun& run);
bool olt_config_ds_policer(OltPassRun& run);

}  // namespace veltrin
