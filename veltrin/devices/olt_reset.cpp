/*
 * Resets an OLT, or switches its PON port off when just a disable is forced. olt_reset compares
 * the reset counts of the state and the configuration, quiets discovery on a GPON port, drops the
 * registered ONUs and then hands over to reset_device or disable_pon_port. The steps share one
 * OltPassRun, whose olt_state carries the outcome back to the caller. An ONU's statistics must be
 * flushed before its state is deleted, because the flush starts from that state.
 */
#include "veltrin/devices/olt_reset.h"

#include <chrono>
#include <memory>
#include <string>

#include "common/dict_utils.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/olt_readout.h"
#include "veltrin/devices/onu_stats_scheduler.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"
#include "wuro/wuro3/olt_onu.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {

// GPON ONUs of this vendor do not take a Deactivate ONU-ID before a reset.
constexpr std::string_view kResetAtOnceVendor = "BFWS";

// A failed read of the mode counts as not GPON, so discovery is then left alone and no ONU is
// deactivated or reset.
bool is_gpon(DevOlt& olt) {
  const common::ReadResult m = olt.getPonMode();
  return m.has_value() && m.value() == "GPON";
}

// The ids of the ONUs the OLT reports registered, with their ONU-IDs.
std::vector<std::pair<std::string, json>> registered_onus(DevOlt& olt) {
  std::vector<std::pair<std::string, json>> out;
  const common::ReadResult r = olt.getOnuStates();
  // A failed read gives an empty list: the reset or disable still goes ahead, with no ONU dropped.
  if (!r.has_value() || !r.value().is_object()) return out;
  for (const auto& [id, row] : r.value().items())
    if (common::member(row, "state_str") == "Registered") out.emplace_back(id, common::member(row, "onu_id"));
  return out;
}

void drop_onus(OltPassRun& run, bool gpon) {
  for (const auto& [id, onu_id] : registered_onus(*run.olt)) {
    // The result is ignored on purpose of the flow here: an ONU whose flush failed still has its
    // state deleted below.
    _olt_flush_onu_stats(id, run);
    if (gpon) {
      if (id.substr(0, kResetAtOnceVendor.size()) == kResetAtOnceVendor) {
        if (std::shared_ptr<wuro::OltOnu> onu = run.steps.getOnuById(*run.olt, id)) onu->reset(true);
      } else if (onu_id.is_number_integer()) {
        // An ONU-ID that is null or otherwise not an integer gets no Deactivate, yet the ONU is
        // still dropped.
        run.olt->deactivateOnuId(onu_id.get<int>());
      }
    }
    run.attrs.delete_onu_state(id, "olt_reset");
  }
}

void copy_reset_count(OltPassRun& run) {
  // Makes the two counts equal, so olt_reset sees no change next time: state 0 and configuration 4
  // become 4 and 4.
  common::section(run.olt_state, "OLT")["Reset Count"] = common::member(run.olt_cfg, "OLT", "Reset Count");
}

OltStepResult reset_device(OltPassRun& run) {
  const std::string& mac = run.mac;
  Collections& db = run.attrs.get_db();
  if (is_25g_olt(run.olt_state)) {
    LOG_WARN("OLT {}  (25G) Skipping Reset of OLT", mac);
    // Copied although nothing was reset; otherwise the same difference would bring every later
    // pass back here.
    copy_reset_count(run);
    return {};
  }
  // Reads from the OLT, so it has to come before the reboot.
  _olt_dump_debug_information(*run.olt, run.olt_cfg, run.attrs);
  const std::string cntl_mac = run.attrs.get_address();
  if (run.api.reboot_device(run.olt)) {
    // Copied after an accepted reboot and not before, since a failed one must leave the counts
    // unequal for the next pass to retry.
    copy_reset_count(run);
    common::section(run.olt_state, "OLT")["PON Enable"] = false;
    const std::string text = "OLT " + mac + " Config File Reset";
    db.log_update("CNTL", "6-INFO", cntl_mac, text);
    db.log_update("OLT", "6-INFO", mac, text);
    run.attrs.get_pri_devices().prioritize_olt(mac);
    return {true, false};
  }
  LOG_ERROR("OLT {}  Failed Config File Reset", mac);
  const std::string text = "ERROR-OLT " + mac + " Config File Reset failed";
  db.log_update("CNTL", "1-ALERT", cntl_mac, text);
  db.log_update("OLT", "1-ALERT", mac, text);
  return {false, true};
}

OltStepResult disable_pon_port(OltPassRun& run) {
  const std::string& mac = run.mac;
  if (is_25g_olt(run.olt_state)) {
    LOG_WARN("OLT {}  (25G) Skipping Disabling of PON Port", mac);
    return {};
  }
  // Without a port the disable is logged but not reported as failed, unlike a refused
  // disablePonPort.
  if (!run.olt->getPonPort()) {
    LOG_ERROR("OLT {}  Unable to Get PON Port for Disable", mac);
    return {};
  }
  Collections& db = run.attrs.get_db();
  if (run.olt->disablePonPort()) {
    LOG_INFO("OLT {}  Disabled PON Port", mac);
    db.log_update("OLT", "6-INFO", mac, "OLT PON Port Disabled");
    return {};
  }
  LOG_ERROR("OLT {}  Unable to Disable PON Port", mac);
  db.log_update("OLT", "1-ALERT", mac, "ERROR-Unable to Disable OLT PON Port");
  return {false, true};
}

}  // namespace

OltStepResult olt_reset(OltPassRun& run, bool forceReset, bool forceDisable) {
  // Any difference counts, not just a rise: state 4 against configuration 2 also resets.
  const bool count_changed =
      common::member(run.olt_state, "OLT", "Reset Count") != common::member(run.olt_cfg, "OLT", "Reset Count");
  if (!forceReset && !forceDisable && !count_changed) return {};
  const std::string& mac = run.mac;
  if (forceReset)
    LOG_NOTICE("OLT {}  Config Change Forced Reset", mac);
  else if (forceDisable)
    LOG_NOTICE("OLT {}  Config Change Forced PON Port Disable", mac);
  else
    LOG_NOTICE("OLT {}  Config File Reset", mac);

  const bool gpon = is_gpon(*run.olt);
  if (gpon && run.olt->getPonPort()) {
    run.olt->setDiscoveryState(false);
    // Lets ONUs still ranging settle before they are deactivated.
    run.attrs.clock().sleep_for(std::chrono::seconds(1));
  }
  drop_onus(run, gpon);

  // A changed count outranks forceDisable: with both, the OLT is reset and disablePonPort is not
  // called.
  if (forceReset || count_changed) return reset_device(run);
  return disable_pon_port(run);
}

OnuFlushResult _olt_flush_onu_stats(const std::string& onu_id, OltPassRun& run) {
  OnuFlushResult out;
  out.onu_state = run.attrs.get_onu_state(onu_id, "_olt_flush_onu_stats");
  if (out.onu_state.empty()) {
    LOG_ERROR("ONU {}  Get State Failed", onu_id);
    return out;
  }
  // The state goes in too, because the check after this looks there for the mark of a failed read.
  out.onu_cfg = run.attrs.get_db().db_get_config("ONU", onu_id, &out.onu_state);
  if (common::member(out.onu_state, "ONU", "CFG Read Failed") == true) return out;
  std::shared_ptr<wuro::OltOnu> onu = run.steps.getOnuById(*run.olt, onu_id);
  if (!onu) return out;
  if (std::shared_ptr<OnuStatsScheduler> stats = run.attrs.get_onu_stats_scheduler())
    stats->flush_onu(onu, onu_id, out.onu_cfg, out.onu_state, run.olt_cfg, *run.olt, run.attrs.get_max_services(),
                     false);
  // Also reached without a scheduler, so ok means that state, configuration and ONU were found,
  // not that statistics were written.
  out.ok = true;
  return out;
}

}  // namespace veltrin
