#pragma once
// The steps of the OLT pass that other parts of the controller provide: the
// configured reset and the configuration sequence, ONU discovery and the ONU
// pass, network and SLA reconciliation, the inactive-ONU configuration, and
// two device operations the library does not offer yet. Each default is a
// step that is not built yet: it logs, touches neither the device nor the
// database, and lets the pass run on (no reset, no failure, no ONUs, nothing
// removed). Tests replace steps to drive the pass's branches.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "veltrin/devices/active_system.h"
#include "veltrin/devices/dev_api.h"

namespace wuro {
class OltOnu;
}  // namespace wuro

namespace veltrin {

class ControllerAttrs;
class OltState;
struct OnuWorkItem;
struct OltPassSteps;

// One ONU the discovery returned, under the id the pass knows it by.
struct PassOnu {
  std::string id;
  std::shared_ptr<wuro::OltOnu> onu;
};

// What one OLT pass works on; the steps read and change it. Owned by the
// pass's thread; the ONU passes it queues see only the shared OltState.
struct OltPassRun {
  using json = nlohmann::ordered_json;

  OltPassRun(ControllerAttrs& attrs_, DevApi& api_, std::shared_ptr<DevOlt> olt_, const OltPassSteps& steps_,
             std::string mac_, std::string active_mac_, bool gather_stats_cycle_ = false, bool new_olt_ = false,
             bool typeb_ = false)
      : attrs(attrs_),
        api(api_),
        olt(std::move(olt_)),
        steps(steps_),
        mac(std::move(mac_)),
        active_mac(std::move(active_mac_)),
        gather_stats_cycle(gather_stats_cycle_),
        new_olt(new_olt_),
        typeb(typeb_) {}
  OltPassRun(const OltPassRun&) = delete;
  OltPassRun& operator=(const OltPassRun&) = delete;

  ControllerAttrs& attrs;
  DevApi& api;
  std::shared_ptr<DevOlt> olt;
  const OltPassSteps& steps;
  std::string mac;
  std::string active_mac;
  bool gather_stats_cycle = false;
  bool new_olt = false;
  bool typeb = false;

  json olt_state = json::object();
  json olt_cfg = json::object();
  json alarm_cfg = json::object();
  // Null when it could not be read; nothing is written then.
  json history;
  bool allowed = true;
  bool reset_hit = false;
  // Null before the ONU processing takes it from the cache.
  std::shared_ptr<OltState> olt_state_obj;
  // Any thread: the ONU passes of this OLT may remove from it.
  ActiveOnus active{};
  std::vector<std::string> new_onu_ids;
};

// (reset hit, failure) of the reset and configuration steps.
struct OltStepResult {
  bool reset_hit = false;
  bool failed = false;
};

// olt_onu_prep's answer for one ONU.
struct OnuPrepResult {
  nlohmann::ordered_json onu_state;
  nlohmann::ordered_json onu_cfg;
  bool registered = false;
};

// Immutable once the pass runs; every step is called on the OLT pass's
// thread, onu_main also on the ONU workers'.
struct OltPassSteps {
  using json = nlohmann::ordered_json;

  // ---- Reset, configuration and firmware ----
  std::function<OltStepResult(OltPassRun&, bool force_reset, bool force_disable)> olt_reset;
  std::function<OltStepResult(OltPassRun&, const json& casc_cfg)> olt_config;
  // Called by olt_config; here so the sequence can reach it.
  std::function<OltStepResult(OltPassRun&)> olt_config_firmware;
  // Called by olt_config: the PON PHY settings, and the cascading settings
  // (true on failure).
  std::function<OltStepResult(OltPassRun&)> olt_config_phy;
  std::function<bool(OltPassRun&, const json& casc_cfg)> olt_config_cascading;

  // ---- ONUs ----
  // The registered ONUs; appends to run.new_onu_ids and run.active.
  std::function<std::vector<PassOnu>(OltPassRun&)> olt_get_onus;
  std::function<OnuPrepResult(OltPassRun&, const PassOnu&)> olt_onu_prep;
  // One ONU pass; onu is null when the worker's look-up found none.
  std::function<void(ControllerAttrs&, const OnuWorkItem&, const std::shared_ptr<wuro::OltOnu>& onu)> onu_main;
  // Called by olt_onu_prep; true on failure.
  std::function<bool(OltPassRun&, const PassOnu&, json& onu_cfg, json& onu_state)> olt_onu_config_inactive;

  // ---- Networks, SLAs and priority maps ----
  // False only when the OLT went away during the step.
  std::function<bool(OltPassRun&)> olt_config_network;
  std::function<void(OltPassRun&)> olt_config_sla;
  std::function<void(OltPassRun&)> _cleanup_priority_maps;

  // ---- Device operations the library lacks ----
  // Applies the downstream keys the key exchange collected (EPON).
  std::function<void(DevOlt&)> performKeySwitches;
  // The OLT's ONU of that id, or null. Default: the ONU of the OLT's list
  // that matches the id.
  std::function<std::shared_ptr<wuro::OltOnu>(DevOlt&, const std::string& onu_id)> getOnuById;

  // The defaults described above.
  static OltPassSteps not_built();
};

}  // namespace veltrin
