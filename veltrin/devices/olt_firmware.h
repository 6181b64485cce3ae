#pragma once
// The OLT's four firmware banks: downloads of the configured files into the
// spare banks, and the switch to the configured bank through a reset.

#include "veltrin/devices/olt_pass_steps.h"

namespace veltrin {

// OLT pass thread. The reset goes through run.steps.olt_reset.
OltStepResult olt_config_firmware(OltPassRun& run);

}  // namespace veltrin
