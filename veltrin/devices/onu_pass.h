#pragma once
// The ONU pass: the work done for one registered ONU in one pass of its
// OLT (admission, the firmware-upgrade skip, a commanded reset, the GPON or
// EPON configuration sequence, statistics, events and alarms, the state
// write), and the OLT pass's preparation of each ONU it found. A pass runs
// on an ONU worker or inline on the OLT pass's thread; two passes of one
// ONU never run at once (the ONU work queue refuses the second).

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "veltrin/devices/olt_pass_steps.h"
#include "veltrin/devices/onu_config_steps.h"

namespace wuro {
class OltOnu;
}  // namespace wuro

namespace veltrin {

class ControllerAttrs;
class DevOlt;
struct OnuWorkItem;

// Reads the ONU's state and configuration and decides whether it counts as
// registered; an unregistered one is taken off the pass (and, when it is
// listed or EPON, configured as inactive).
OnuPrepResult olt_onu_prep(OltPassRun& run, const PassOnu& onu);

// One ONU pass. onu null: nothing to work on (logged).
void onu_main(ControllerAttrs& attrs, const OnuWorkItem& item, const std::shared_ptr<wuro::OltOnu>& onu,
              const OnuConfigSteps& steps);
// The OLT pass's onu_main step running on these configuration steps.
std::function<void(ControllerAttrs&, const OnuWorkItem&, const std::shared_ptr<wuro::OltOnu>&)> onu_main_with(
    OnuConfigSteps steps);

// Sets "OLT"."Reg Disallowed"; false when the ONU is refused (whether or not
// the refusal on the OLT succeeded).
bool onu_admit(OnuPass& p);

// True when a commanded reset was carried out, whatever its outcome.
bool onu_config_reset(OnuPass& p);

// The controller, PON mode and active OLT keys; removes the other
// technology's keys.
void onu_update_basic_onu_state(ControllerAttrs& attrs, DevOlt& olt, const std::string& olt_active_mac,
                                nlohmann::ordered_json& onu_state);

// The GPON and EPON configuration sequences.
OnuStepResult onu_config_gpon(OnuPass& p);
OnuStepResult onu_config_epon(OnuPass& p);

// A pass cut short puts the ONU's protocol filters and downstream mappings
// back into the OLT state, so that the OLT pass keeps the OLT resources the
// ONU still uses.
void _onu_config_update_olt_state(OnuPass& p);

// The bookkeeping after any reset of the ONU.
void _onu_common_reset(const std::string& olt_mac, const std::string& onu_id, ControllerAttrs& attrs,
                       OltState* olt_state);

// alarm_cfg: the "GPON" or "EPON" section of the ONU's alarm configuration.
void onu_events(OnuPass& p, const nlohmann::ordered_json& alarm_cfg, bool clear_alarms);

}  // namespace veltrin
