#pragma once
// The OLT pass's statistics (counters, readings, ONU counts, PON bandwidth
// and flooding rates into "STATS", and "STATS-OLT" records on a cycle) and
// its events (OLT alarms and event records).

#include <nlohmann/json.hpp>

#include <string>

#include "veltrin/devices/dev_api.h"

namespace veltrin {

class ControllerAttrs;

// history: the OLT's alarm history, null when it could not be read.
void olt_stats(DevOlt& olt, nlohmann::ordered_json& olt_state, const nlohmann::ordered_json& alarm_cfg,
               bool gather_stats_cycle, nlohmann::ordered_json& history, ControllerAttrs& attrs);

// Whether every counter and state field the calculations need is present.
bool _chk_required_stats_fields(DevOlt& olt, const nlohmann::ordered_json& olt_state,
                                const nlohmann::ordered_json& stats);

// Fills the flooding rate fields of stats[record_name].
void _calc_flood_data_rate(const nlohmann::ordered_json& olt_state, const std::string& record_name,
                           DevFloodingLink& link, nlohmann::ordered_json& stats, const nlohmann::ordered_json& uptime);

// olt_alarm_cfg: the "OLT" section of the OLT alarm configuration.
void olt_events(DevOlt& olt, nlohmann::ordered_json& olt_state, const nlohmann::ordered_json& olt_alarm_cfg,
                nlohmann::ordered_json& history, ControllerAttrs& attrs);

}  // namespace veltrin
