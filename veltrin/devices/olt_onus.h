#pragma once
// ONU discovery and admission on the OLT: the OLT pass's step that sorts
// every ONU the OLT knows into the state's "ONU States" lists, provisions
// new ONUs, pre-provisions absent configured ones, removes those that left,
// and returns the registered ONUs for the ONU passes. OLT pass thread only,
// before any ONU pass of the OLT starts.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "veltrin/devices/olt_pass_steps.h"

namespace veltrin {

// The registered ONU objects (those deleted in this pass left out); appends
// to run.new_onu_ids and run.active and rewrites run.olt_state's "ONU
// States", "ONUs", "_internal"."ONU Wait List" and "OLT"."Loss of Signal".
std::vector<PassOnu> olt_get_onus(OltPassRun& run);

struct OnuAdmission {
  bool allowed = false;
  // GPON: the ONU's "Expected Registration ID", "ANY" for none.
  std::string exp_reg_id = "ANY";
  // The ONU has a configuration document of its own (not the default).
  bool own_cfg = false;
};

// Whether the ONU may register on this OLT; `prev_states` is the "ONU
// States" of the previous pass. Refusals update run.olt_state's lists and
// the system status.
OnuAdmission olt_allow_onu(OltPassRun& run, const std::string& onu_id, const nlohmann::ordered_json& prev_states);

// Deletes the ONU from the OLT; on success it also leaves `registered`.
bool _olt_delete_onu(OltPassRun& run, const std::string& onu_id, std::vector<PassOnu>& registered);

// The wait list's time text, "%m/%d/%Y, %H:%M:%S:%f" in UTC with every
// field zero-padded, and its reading (nullopt for any other text).
std::string onu_wait_time_text(common::Clock::wall_time t);
std::optional<common::Clock::wall_time> parse_onu_wait_time_text(const std::string& text);

}  // namespace veltrin
