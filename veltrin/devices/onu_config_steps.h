#pragma once
// The steps of the ONU pass that other parts of the controller provide: the
// MIB checks and the GPON and EPON configuration steps, the event handling
// of GPON events, the inline statistics, the EPON laser check and the two
// loaders that put an ONU's protocol filters and downstream mappings back
// into its OLT's state. Each default is a step that is not built yet: it
// logs at DEBUG, touches neither the device nor the database, and reports
// no failure (no reset, no upgrade). Tests replace steps to drive the
// pass's branches.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/clock.h"

namespace wuro {
class OltOnu;
}  // namespace wuro

namespace veltrin {

class ControllerAttrs;
class DevApi;
class DevOlt;
class OltState;
struct OnuConfigSteps;

// What one ONU pass works on; the steps read and change it. Owned by the
// thread running the pass (an ONU worker or the OLT pass).
struct OnuPass {
  using json = nlohmann::ordered_json;

  OnuPass(ControllerAttrs& attrs_, DevApi& api_, std::shared_ptr<DevOlt> olt_, std::shared_ptr<OltState> olt_state_,
          std::shared_ptr<wuro::OltOnu> onu_, const OnuConfigSteps& steps_, const json& olt_cfg_, const json& onu_cfg_,
          json& onu_state_, std::string onu_id_, std::string olt_mac_, std::string active_mac_)
      : attrs(attrs_),
        api(api_),
        olt(std::move(olt_)),
        olt_state(std::move(olt_state_)),
        onu(std::move(onu_)),
        steps(steps_),
        olt_cfg(olt_cfg_),
        onu_cfg(onu_cfg_),
        onu_state(onu_state_),
        onu_id(std::move(onu_id_)),
        olt_mac(std::move(olt_mac_)),
        active_mac(std::move(active_mac_)) {}
  OnuPass(const OnuPass&) = delete;
  OnuPass& operator=(const OnuPass&) = delete;

  ControllerAttrs& attrs;
  DevApi& api;
  std::shared_ptr<DevOlt> olt;
  // Shared with every ONU pass of the OLT; its own lock guards each call.
  std::shared_ptr<OltState> olt_state;
  std::shared_ptr<wuro::OltOnu> onu;
  const OnuConfigSteps& steps;
  const json& olt_cfg;
  const json& onu_cfg;
  json& onu_state;
  std::string onu_id;
  std::string olt_mac;
  std::string active_mac;
  bool gather_stats_cycle = false;
  bool is_new = false;
  // Listed in the OLT configuration's "ONUs".
  bool inventoried = false;
  // GPON: the current MIB state, whether the MIB was reset, the software
  // images (null unless read in this pass), registrations since the last.
  json mib_state = json::object();
  bool mib_was_reset = false;
  json sw_images;
  int new_reg_count = 0;
  common::Clock::time_point started{};
};

// (reset hit, failure, upgrade started) of a step or a sequence.
struct OnuStepResult {
  bool reset_hit = false;
  bool failed = false;
  bool upgrade_started = false;
};

// Immutable once the passes run; every step is called on the thread
// running the ONU's pass. A bool step returns true on failure.
struct OnuConfigSteps {
  using json = nlohmann::ordered_json;
  using Step = std::function<bool(OnuPass&)>;
  using ResultStep = std::function<OnuStepResult(OnuPass&)>;

  // ---- GPON MIB ----
  ResultStep gpon_onu_chk_rst_mib_state;
  ResultStep gpon_onu_get_cur_mib_state;

  // ---- GPON sequence ----
  Step gpon_device_info;
  ResultStep gpon_firmware;
  ResultStep gpon_datalinks;
  Step gpon_service;
  Step gpon_learning;
  Step gpon_uni_eth;
  Step gpon_uni_veip;
  Step gpon_uni_pots;
  // Threshold and performance-monitoring MEs; reports no failure.
  std::function<void(OnuPass&)> gpon_pm_mes;

  // ---- EPON sequence ----
  Step epon_device_info;
  ResultStep epon_firmware;
  ResultStep epon_datalinks;
  Step epon_service;
  Step epon_sla;
  Step epon_onu_learning;
  Step epon_encryption;
  Step epon_uni;
  Step epon_enable_links;

  // ---- Both ----
  Step ds_mapping;
  // Reports no failure.
  std::function<void(OnuPass&)> networks;
  Step gpon_sla;
  Step service_learning;
  // After a successful encryption step (EPON).
  std::function<void(OnuPass&)> performKeySwitchOnu;

  // ---- Events, statistics, laser ----
  std::function<void(OnuPass&, const json& event)> gpon_onu_handle_event;
  std::function<void(OnuPass&, const json& alarm_cfg, bool gather_stats)> onu_stats;
  std::function<void(OnuPass&)> dpoe_onu_laser_off_check;

  // ---- OLT state loaders ----
  std::function<void(OnuPass&)> load_protocol_filters;
  std::function<void(OnuPass&)> load_ds_mappings;

  // The defaults described above.
  static OnuConfigSteps not_built();
};

}  // namespace veltrin
