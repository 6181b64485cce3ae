/*
 * Marks DHCP leases whose end has passed as EXPIRED, from a thread that sleeps in one-second steps
 * and goes through the table once per kPeriod. A pass changes the state field and asks for a
 * database write of the changed entries; the entries themselves stay in the table. The table's mu_
 * guards entries and fields, while m_ serves the timer's sleep and its wake-up on stop.
 */
#include "zendrik/umtio/fdb_cleanup.h"

#include <fmt/format.h>

#include <stop_token>

#include "common/daemon_logging.h"
#include "common/logging.h"
#include "common/time_text.h"
#include "zendrik/umtio/fdb.h"

namespace zendrik {

void FDB::dhcp_mark_expired() {
  static common::logging::Logger& l = common::logging::get_logger("Zendrik");
  std::vector<std::shared_ptr<FdbEntry>> all;
  {
    // The shared pointers are copied first so that mu_ can be taken anew for each entry below:
    // other threads get their turn in between, and an entry removed meanwhile stays valid here.
    std::lock_guard lk(mu_);
    for (auto& [mac, e] : entries_) all.push_back(e);
  }
  const auto now = clock_.wall_now();
  const std::string now_text = common::utc_text(now);
  for (auto& e : all) {
    bool changed = false;
    {
      std::lock_guard lk(mu_);
      auto& f = e->fields;
      if (flags_.dhcpv4) {
        const nlohmann::ordered_json st = f.value("dhcp_state", nlohmann::ordered_json());
        const nlohmann::ordered_json exp = f.value("dhcp_expire_time", nlohmann::ordered_json());
        const bool ended = st == "EXPIRED" || st == "Release" || st == "NAK";
        if (!ended && exp.is_string()) {
          auto t = common::parse_utc_text(exp.get<std::string>());
          // Text that does not parse leaves the state alone, and a lease that ends exactly now
          // waits for the next pass.
          if (t && *t < now) {
            f["dhcp_state"] = "EXPIRED";
            changed = true;
            l.logf(common::logging::Level::Debug, "FDB: DHCPv4: CPE {} lease expired", e->mac);
          }
        }
      }
      if (flags_.dhcpv6) {
        const nlohmann::ordered_json st = f.value("dhcpv6_state", nlohmann::ordered_json());
        const nlohmann::ordered_json valid = f.value("dhcpv6_valid_lifetime", nlohmann::ordered_json());
        // Compared as text, so the end time must have the same form as now_text. An empty text
        // would sort before any time and is ruled out first.
        if (st != "EXPIRED" && valid.is_string() && !valid.get_ref<const std::string&>().empty() &&
            valid.get<std::string>() < now_text) {
          f["dhcpv6_state"] = "EXPIRED";
          changed = true;
          l.logf(common::logging::Level::Debug, "FDB: DHCPv6: CPE {} lease expired", e->mac);
        }
      }
    }
    if (changed) mark_fdb_entry_mongo_write(e->mac);
  }
}

void FDBCleanup::start() {
  if (thread_.running() || !(fdb_.flags().dhcpv4 || fdb_.flags().dhcpv6)) return;
  thread_ = common::OwnedThread("FDBClnup", common::with_exception_hook([this](std::stop_token st) {
    // Taking m_ keeps the notify from falling between the sleeper's check of the stop flag and its
    // sleep, where it would be lost.
    std::stop_callback wake(st, [this] {
      std::lock_guard lk(m_);
      cv_.notify_all();
    });
    auto next = clock_.now() + kPeriod;
    while (!st.stop_requested()) {
      {
        // One-second steps: the stop flag is looked at each second.
        std::unique_lock lk(m_);
        clock_.wait_for(cv_, lk, std::chrono::seconds(1), [&] { return st.stop_requested(); });
      }
      if (st.stop_requested()) break;
      if (clock_.now() < next) continue;
      // Counted on from the planned time, not from now, so delays do not add up: a pass planned
      // for second 60 and run at 60.4 is followed by one at 120.
      next += kPeriod;
      try {
        fdb_.dhcp_mark_expired();
      } catch (const std::exception& e) {
        common::logging::get_logger("Zendrik").logf(common::logging::Level::Error, "FDB: lease expiry pass failed: {}",
                                                    e.what());
      }
      // Raised after the work, so whoever reads n knows that pass n is over. A pass that threw
      // counts too.
      passes_.fetch_add(1);
    }
  }));
}

}  // namespace zendrik
