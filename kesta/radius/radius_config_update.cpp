/*
 * Runs one configuration pass: it builds a candidate from the section, copies the running servers'
 * state into it, lets the selection pick the active index and merges the candidate into the
 * running config. The active key is read on both sides of the merge, and only a difference moves
 * the client proxies.
 */
#include "kesta/radius/radius_config_update.h"

#include <fmt/format.h>

#include "common/daemon_logging.h"
#include "common/time_text.h"
#include "kesta/radius/radius_server_selection.h"
#include "kesta/radius/radius_session_manager.h"

namespace kesta {

using json = nlohmann::ordered_json;
using namespace common::daemon_log;

bool apply_radius_section(RadiusServerSessionManager& manager, RadiusServerConfig& running,
                          const RadiusConfigOrigin& origin, const json& section) {
  const std::string prefix = fmt::format("Authenticator {}: RadiusConfigMonitor: ", origin.device_id);
  const json state = running.current_auth_state(common::utc_now_text(common::default_clock(), common::Fraction::IfNonZero));
  RadiusServerConfig fresh(origin, section);
  if (!fresh.valid()) return false;
  fresh.set_active_index(running.active_index());
  json list;
  {
    // Carry-over comes first, so the copied list already holds the running state. As a copy, it
    // can go to the selection once the lock is released.
    std::scoped_lock lk(fresh.lock());
    carry_over_server_state(fresh.server_ref_list(), state["Servers"], std::nullopt);
    list = fresh.server_list();
  }
  fresh.set_active_index(select_active_server(list, state, prefix));
  // With kNoServerKey in place of a missing address, going from no active server to one also
  // counts as a change.
  const ServerKey before = running.active_server_address().value_or(kNoServerKey);
  running.merge_config(&manager, fresh);
  const auto index = running.active_index();
  const ServerKey after = running.active_server_address().value_or(kNoServerKey);
  if (!(after == before)) {
    LOG_NOTICE("{}Changing server key from {} to {} w/ index: {}", prefix, before.text(), after.text(),
               index ? std::to_string(*index) : "None");
    manager.update_radius_client_proxies(after);
    if (index) {
      // The new active server's threshold counts start afresh; the totals go on.
      json counters = running.get_config_ts(after)["Server Data"];
      for (const char* k : {"Current Auth Complete", "Current Auth Timeout", "Monitoring Auth Complete",
                            "Monitoring Auth Timeout"})
        counters[k] = 0;
      running.modify_stats(after, counters);
    }
  }
  return true;
}

}  // namespace kesta
