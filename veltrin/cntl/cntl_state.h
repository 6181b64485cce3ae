#pragma once
// The controller's own "CNTL-STATE" document at start-up and after a state
// reset: read over its skeleton, with this process's identity in "CNTL".
// Stateless functions; the caller owns the document (main loop thread).

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string_view>

namespace veltrin {

class Collections;
class ControllerAttrs;

// The controller's alarm rules of one kind ("STATE" or "STATS") evaluated on
// `subject`, updating the state's "Alarm" section and the alarm history
// (null when the history could not be read). `subject` may be the state
// itself. Called only when rules exist; an empty function evaluates nothing.
using CntlAlarmEval =
    std::function<void(std::string_view rule_type, const nlohmann::ordered_json& rules,
                       const nlohmann::ordered_json& subject, nlohmann::ordered_json& state,
                       nlohmann::ordered_json& history)>;

// This controller's "CNTL-STATE" over the skeleton, its "CNTL" section filled
// by cntl_init_state; null when the database cannot be read.
nlohmann::ordered_json cntl_get_state(ControllerAttrs& attrs, Collections& db);

// "Interface" (without namespace), "Version", "Start Time" (UTC now on the
// attributes' clock), "Loop Count" 0 and "System Name" (the host name).
void cntl_init_state(nlohmann::ordered_json& state, const ControllerAttrs& attrs);

void cntl_set_wuro_version(nlohmann::ordered_json& state, std::string_view version);

}  // namespace veltrin
