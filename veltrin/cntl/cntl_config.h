#pragma once
// Applies the controller's own "CNTL-CFG" once per main-loop pass: device
// library tracing and log destinations, controller log levels, shutdown and
// pause, intervals, collection sizes, limits and thread counts, ONU and
// protection settings, mirrored into "CNTL-STATE"; and decides whether this
// pass is a statistics cycle; on "Shutdown" it says so and the main loop
// ends. Main loop thread only.

#include <nlohmann/json_fwd.hpp>

#include <functional>

#include "veltrin/cntl/cntl_state.h"

namespace wuro {
class OrvikApi;
class UpgradeManager;
}  // namespace wuro

namespace veltrin {

class Collections;
class ControllerAttrs;

// Plain value type.
struct CntlConfigResult {
  bool gather_stats_cycle = false;
  // Monotonic seconds on the attributes' clock of the last statistics cycle.
  double last_stats_time = 0;
  // "Shutdown" was applied: the state and alarms are written and the caller
  // ends the process with status 0 once it has stopped its threads.
  bool shutdown = false;
};

// Seams of cntl_config. Plain value type.
struct CntlConfigHooks {
  CntlAlarmEval alarm_eval;
};

// api and upg_mgr may be null: their steps are skipped. last_stats_time 0
// means no cycle yet, so the first pass is one. alarm_history is null when it
// could not be read; it is written on "Shutdown" only when it was read.
CntlConfigResult cntl_config(wuro::OrvikApi* api, const nlohmann::ordered_json& cntl_cfg,
                             const nlohmann::ordered_json& alarm_rules, nlohmann::ordered_json& cntl_state,
                             double last_stats_time, wuro::UpgradeManager* upg_mgr, ControllerAttrs& attrs,
                             Collections& db, nlohmann::ordered_json& alarm_history,
                             const CntlConfigHooks& hooks = {});

}  // namespace veltrin
