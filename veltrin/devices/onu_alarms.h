#pragma once
// ONU alarms as the OLT and ONU passes raise them: OMCI alarms of one
// managed entity (GPON) and DPoE events (EPON), weighed against the ONU's
// alarm configuration and put on the alarm queue, which the alarm worker
// alone applies to "Alarm" and "Alarm History". Any thread.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace veltrin {

class ControllerAttrs;

// alarm_cfg: the "GPON" section of the ONU's alarm configuration. Puts one
// UpdateGponOnuAlarmState entry for the entity (an empty map clears its
// alarms).
void hdl_gpon_alarms(const std::string& onu_id, const nlohmann::ordered_json& alarm_cfg, const std::string& me_name,
                     int me_instance, const std::vector<std::string>& alarm_types, ControllerAttrs& attrs);

// event: {"detail": {"event_type", "raised", "object_type_str",
// "object_instance"}}; alarm_cfg: the "EPON" section.
void hdl_dpoe_alarm(const nlohmann::ordered_json& event, const std::string& onu_id,
                    const nlohmann::ordered_json& onu_state, const nlohmann::ordered_json& alarm_cfg,
                    ControllerAttrs& attrs);

}  // namespace veltrin
