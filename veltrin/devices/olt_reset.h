#pragma once
// The OLT's configured reset and the PON-port disable a configuration step
// asks for, and the flush of an ONU's statistics before its state is dropped.

#include <nlohmann/json.hpp>

#include <string>

#include "veltrin/devices/olt_pass_steps.h"

namespace veltrin {

// Resets the OLT when forced or when "OLT-CFG" "Reset Count" moved, or only
// disables its PON port (force_disable alone). OLT pass thread.
OltStepResult olt_reset(OltPassRun& run, bool forceReset = false, bool forceDisable = false);

struct OnuFlushResult {
  bool ok = false;
  nlohmann::ordered_json onu_cfg;
  nlohmann::ordered_json onu_state;
};

// Reads the ONU's state and configuration and flushes its statistics.
OnuFlushResult _olt_flush_onu_stats(const std::string& onu_id, OltPassRun& run);

}  // namespace veltrin
