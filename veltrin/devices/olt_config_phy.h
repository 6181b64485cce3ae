#pragma once
// The PHY step of the configuration sequence: the PON port's physical-layer
// settings of "OLT-CFG" for the OLT's PON mode. Settings that the port takes
// only while disabled switch it off first (the PON enable step at the end of
// the sequence switches it on again); settings that take effect only after a
// reset end the step with one reset. Owner thread: the OLT pass's.

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "common/result.h"
#include "veltrin/devices/olt_pass_steps.h"

namespace veltrin {

OltStepResult olt_config_phy(OltPassRun& run);

// Compares "OLT-CFG" section.attribute with the device value that getter
// reads; on a configured difference switches the PON port off and sets it.
// The value read afresh afterwards goes into the state's section.attribute
// when update_state. True on failure (unreadable, disable or set failed).
bool _set_phy_attr(OltPassRun& run, const std::string& section, const std::string& attribute,
                   const std::function<bool(const nlohmann::ordered_json&)>& setter,
                   const std::function<common::ReadResult()>& getter, bool update_state = true);

}  // namespace veltrin
