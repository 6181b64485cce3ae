#include "veltrin/cntl/cntl_refresh_pass.h"

#include <fmt/ranges.h>

#include <memory>

#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/dev_api.h"
#include "veltrin/log/veltrin_logger.h"
#include "wuro/wuro3/pon_mode.h"

namespace veltrin {

using json = nlohmann::ordered_json;

bool RefreshPasses::has_olt(const std::string& olt_mac) {
  std::shared_ptr<DevApi> api = attrs_.get_dev_api();
  return api && api->getOltByAddress(olt_mac) != nullptr;
}

bool RefreshPasses::has_onu(const std::string&, const std::string&) {
  // This pass queues no ONU entries, so there is nothing to find.
  return false;
}

void RefreshPasses::olt_main(const std::string& olt_mac, const std::string&, bool, ControllerAttrs& attrs, bool is_new,
                             bool) {
  // Taken first, so an OLT prioritised while it is being processed is
  // queued again.
  attrs.get_pri_devices().remove_prioritized_olt(olt_mac);
  std::shared_ptr<DevApi> api = attrs.get_dev_api();
  std::shared_ptr<DevOlt> olt = api ? api->getOltByAddress(olt_mac) : nullptr;
  if (!olt) {
    LOG_ERROR("OLT {}  No OLT object found", olt_mac);
    return;
  }
  if (!olt->refresh()) {
    LOG_ERROR("OLT {}  OLT refresh failed", olt_mac);
    return;
  }
  json st = attrs.get_olt_state(olt_mac, "olt_main");
  if (!st.is_object()) st = json::object();
  auto section = [&](const char* name) -> json& {
    if (!st[name].is_object()) st[name] = json::object();
    return st[name];
  };
  section("CNTL")["MAC Address"] = attrs.get_address();
  section("CNTL")["Version"] = attrs.get_version();
  json& o = section("OLT");
  // One copy: the OLT's worker may be refreshing it meanwhile.
  const wuro::OltInventory inv = olt->inventory();
  o["FW Version"] = inv.firmware_version;
  o["PON Mode"] = wuro::pon_mode_text(inv.mode);
  o["Model"] = inv.model;
  o["Vendor"] = inv.vendor;
  o["Manufacturer"] = inv.manufacturer;
  o["Serial Number"] = inv.serial_number;
  section("NNI")["MAC Address"] = olt->address();
  // The cache replaces its whole dictionary with what it is given and writes
  // the local copy from it: the sections not refreshed here go along.
  if (!attrs.update_olt_state(olt_mac, st, true, "olt_main")) LOG_ERROR("OLT {}  OLT-STATE update failed", olt_mac);
  if (auto ss = attrs.get_system_status()) ss->add_olt(olt_mac);
  if (auto as = attrs.get_active_system()) as->update_olt(olt_mac, json::array());
  LOG_DEBUG("OLT {}  Refreshed{}", olt_mac, is_new ? " (new)" : "");
}

void RefreshPasses::cntl_process_olts_typeb(bool, const json&, const std::vector<std::string>& olt_macs,
                                            const std::vector<std::string>&, ControllerAttrs&) {
  LOG_DEBUG("OLTs {}  Type-B pass not processed yet", fmt::join(olt_macs, ","));
}

void RefreshPasses::onu_main(ControllerAttrs&, const OnuWorkItem& entry) {
  LOG_DEBUG("OLT {} ONU {}  ONU pass not processed yet", entry.olt_addr, entry.onu_id);
}

}  // namespace veltrin
