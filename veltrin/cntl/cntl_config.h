#pragma once
// Applies the controller's own "CNTL-CFG" once per main-loop pass: device
// library tracing and log destinations, controller log levels, shutdown and
// pause, intervals, collection sizes, limits and thread counts, ONU and
// protection settings, mirrored into "CNTL-STATE"; and decides whether this
// pass is a statistics cycle. Main loop thread only.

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
};

// Seams of cntl_config. Plain value type.
struct CntlConfigHooks {
  CntlAlarmEval alarm_eval;
  // Ends the process on "Shutdown"; empty is std::exit. When it returns
  // (tests), cntl_config returns at once without a statistics cycle.
  std::function<void(int status)> exit;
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
