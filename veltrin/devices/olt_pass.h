#pragma once
// One pass over one OLT: state, configuration and alarm rules, admission,
// the device read-out, reset and configuration, statistics, ONU discovery
// and the ONU passes (queued in batches or inline), network reconciliation,
// events, alarms and the final "OLT-STATE" write. The pass is a straight
// run: each step lets it go on or ends it.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "veltrin/devices/olt_pass_steps.h"

namespace veltrin {

class ControllerAttrs;

// How long one wait for a batch of queued ONUs lasts before the pass looks
// whether the controller is stopping.
inline constexpr common::Clock::duration kOnuBatchPoll = std::chrono::seconds(1);

// Any thread; one pass per OLT at a time (the OLT work queue sees to it).
// stopping: true once the controller stops; a batch wait then gives up.
// Null: never.
void olt_main(ControllerAttrs& attrs, const std::string& olt_mac, const std::string& active_mac,
              bool gather_stats_cycle, bool new_olt, bool typeb, const OltPassSteps& steps,
              const std::function<bool()>& stopping = {});

// The common end of a pass: the OLT's ONU list in the active system, the
// state through the cache into "OLT-STATE", and the DEBUG elapsed line.
void _end_olt_loop(ControllerAttrs& attrs, const std::string& olt_mac, const nlohmann::ordered_json& olt_state,
                   common::Clock::time_point started, const std::vector<std::string>& active_onus);

// After a reset: the ONUs dropped without touching the OLT, the reset flag
// cleared, the management time-out written again.
void _post_olt_reset_cleanup(DevOlt& olt, ControllerAttrs& attrs);

// The inline ONU passes, in list order from the front; stops when the OLT
// reports a reset.
void process_onus(OltPassRun& run, std::vector<PassOnu> onus);

// Moves the OLT's newly prioritised ONUs to the front of `remaining`; one
// no longer there is looked up on the OLT and appended.
void _add_prio_onus(OltPassRun& run, std::vector<PassOnu>& remaining);

// "H:MM:SS.ffffff" (no fraction when it is zero).
std::string elapsed_text(common::Clock::duration d);

}  // namespace veltrin
