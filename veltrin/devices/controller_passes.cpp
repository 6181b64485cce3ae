/*
 * Connects the controller's workers to the functions that do the work on OLTs and ONUs. A table of
 * callables, OltPassSteps, is first filled with logging placeholders and then overlaid with the
 * real functions; ControllerPasses keeps its own copy and passes it to the OLT pass. For ONU work
 * it first finds the ONU object through the device API and then calls the matching step from the
 * same table.
 */
#include "veltrin/devices/controller_passes.h"

#include <fmt/ranges.h>

#include <utility>

#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/olt_cascading.h"
#include "veltrin/devices/olt_config.h"
#include "veltrin/devices/olt_config_phy.h"
#include "veltrin/devices/olt_firmware.h"
#include "veltrin/devices/olt_onus.h"
#include "veltrin/devices/olt_pass.h"
#include "veltrin/devices/olt_reset.h"
#include "veltrin/devices/onu_pass.h"
#include "veltrin/log/veltrin_logger.h"
#include "wuro/wuro3/olt_onu.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {

void log_not_built(std::string_view step, const std::string& olt_mac) {
  LOG_DEBUG("OLT {}  {} not built yet", olt_mac, step);
}

}  // namespace

// Gives the listed steps something callable, so a pass can run through them without testing for
// empty functions. The placeholders log and return a neutral result such as a default
// OltStepResult, an empty ONU list or false. getOnuById is the exception: it does its real lookup
// here.
OltPassSteps OltPassSteps::not_built() {
  OltPassSteps s;
  s.olt_reset = [](OltPassRun& r, bool, bool) {
    log_not_built("olt_reset", r.mac);
    return OltStepResult{};
  };
  s.olt_config = [](OltPassRun& r, const json&) {
    log_not_built("olt_config", r.mac);
    return OltStepResult{};
  };
  s.olt_config_firmware = [](OltPassRun& r) {
    log_not_built("olt_config_firmware", r.mac);
    return OltStepResult{};
  };
  s.olt_config_phy = [](OltPassRun& r) {
    log_not_built("olt_config_phy", r.mac);
    return OltStepResult{};
  };
  s.olt_config_cascading = [](OltPassRun& r, const json&) {
    log_not_built("olt_config_cascading", r.mac);
    return false;
  };
  s.olt_get_onus = [](OltPassRun& r) {
    log_not_built("olt_get_onus", r.mac);
    return std::vector<PassOnu>{};
  };
  s.olt_onu_prep = [](OltPassRun& r, const PassOnu&) {
    log_not_built("olt_onu_prep", r.mac);
    return OnuPrepResult{};
  };
  // The work item carries both ids, so this logs them itself; log_not_built takes only an OLT
  // address.
  s.onu_main = [](ControllerAttrs&, const OnuWorkItem& e, const std::shared_ptr<wuro::OltOnu>&) {
    LOG_DEBUG("OLT {} ONU {}  onu_main not built yet", e.olt_addr, e.onu_id);
  };
  s.olt_onu_config_inactive = [](OltPassRun& r, const PassOnu&, json&, json&) {
    log_not_built("olt_onu_config_inactive", r.mac);
    return false;
  };
  // Reports the OLT still there and removes nothing.
  s.olt_config_network = [](OltPassRun& r) {
    log_not_built("olt_config_network", r.mac);
    return true;
  };
  s.olt_config_sla = [](OltPassRun& r) { log_not_built("olt_config_sla", r.mac); };
  s._cleanup_priority_maps = [](OltPassRun& r) { log_not_built("_cleanup_priority_maps", r.mac); };
  s.performKeySwitches = [](DevOlt& olt) { log_not_built("performKeySwitches", olt.address()); };
  // Searches this OLT's ONUs only and returns the first match. An empty id is turned away before
  // the list is fetched, and null entries are skipped.
  s.getOnuById = [](DevOlt& olt, const std::string& onu_id) -> std::shared_ptr<wuro::OltOnu> {
    if (onu_id.empty()) return nullptr;
    for (auto& onu : olt.getOnus())
      if (onu && onu->matchesOnuId(onu_id)) return onu;
    return nullptr;
  };
  return s;
}

OltPassSteps controller_steps() {
  // The placeholders must come first, since assigning them later would wipe out the real steps.
  // Those not replaced below, such as olt_config_network and olt_config_sla, keep their logging
  // version.
  OltPassSteps s = OltPassSteps::not_built();
  s.olt_reset = [](OltPassRun& r, bool force_reset, bool force_disable) {
    return olt_reset(r, force_reset, force_disable);
  };
  s.olt_config_firmware = [](OltPassRun& r) { return olt_config_firmware(r); };
  s.olt_config = [](OltPassRun& r, const json& casc_cfg) { return olt_config(r, casc_cfg); };
  s.olt_config_phy = [](OltPassRun& r) { return olt_config_phy(r); };
  s.olt_config_cascading = [](OltPassRun& r, const json& casc_cfg) { return olt_config_cascading(r, casc_cfg); };
  s.olt_get_onus = [](OltPassRun& r) { return olt_get_onus(r); };
  s.olt_onu_prep = [](OltPassRun& r, const PassOnu& o) { return olt_onu_prep(r, o); };
  // The ONU pass itself is real, but it is given the placeholder set of ONU configuration steps.
  s.onu_main = onu_main_with(OnuConfigSteps::not_built());
  return s;
}

ControllerPasses::ControllerPasses(ControllerAttrs& attrs, OltPassSteps steps, std::function<bool()> stopping)
    : attrs_(attrs), steps_(std::move(steps)), stopping_(std::move(stopping)) {}

// The API is fetched anew for each call because it can be null until it is set; the local shared
// pointer keeps it alive during the lookup.
bool ControllerPasses::has_olt(const std::string& olt_mac) {
  std::shared_ptr<DevApi> api = attrs_.get_dev_api();
  return api && api->getOltByAddress(olt_mac) != nullptr;
}

// A missing API, an unknown OLT and an unknown ONU all end in null. The search goes through the
// step table, so a replaced getOnuById also changes what has_onu reports.
std::shared_ptr<wuro::OltOnu> ControllerPasses::find_onu(const std::string& olt_mac, const std::string& onu_id) {
  std::shared_ptr<DevApi> api = attrs_.get_dev_api();
  std::shared_ptr<DevOlt> olt = api ? api->getOltByAddress(olt_mac) : nullptr;
  return olt ? steps_.getOnuById(*olt, onu_id) : nullptr;
}

bool ControllerPasses::has_onu(const std::string& olt_mac, const std::string& onu_id) {
  return find_onu(olt_mac, onu_id) != nullptr;
}

void ControllerPasses::olt_main(const std::string& olt_mac, const std::string& active_mac, bool gather_stats_cycle,
                                ControllerAttrs& attrs, bool is_new, bool typeb) {
  // The qualification is needed: a plain olt_main would name this member and not the free
  // function.
  veltrin::olt_main(attrs, olt_mac, active_mac, gather_stats_cycle, is_new, typeb, steps_, stopping_);
}

void ControllerPasses::cntl_process_olts_typeb(bool, const json&, const std::vector<std::string>& olt_macs,
                                               const std::vector<std::string>&, ControllerAttrs&) {
  LOG_DEBUG("OLTs {}  Type-B pass not built yet", fmt::join(olt_macs, ","));
}

void ControllerPasses::onu_main(ControllerAttrs& attrs, const OnuWorkItem& entry) {
  // The ONU is looked up when the item is run, not when it was queued. It may be gone by then, so
  // the step can receive a null pointer.
  steps_.onu_main(attrs, entry, find_onu(entry.olt_addr, entry.onu_id));
}

}  // namespace veltrin
