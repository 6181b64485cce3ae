/*
 * Waits two seconds at a time and then looks through a list of CPEs, returning those whose held,
 * quiet or failure period is over to the state "Unknown". The list only says whom to look at:
 * start times, state and failure count are read from the forwarding table on each pass, and the
 * periods from its current configuration. A CPE leaves the list once a period has ended or its
 * entry is gone, and has to be added again after its next failure.
 */
#include "zendrik/umtio/eapol_periodic_task.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stop_token>
#include <vector>

#include "common/daemon_logging.h"
#include "common/time_text.h"
#include "zendrik/umtio/fdb.h"
#include "zendrik/util/zendrik_logging.h"

namespace zendrik {

namespace eapol_periodic_impl {

using json = nlohmann::ordered_json;

// A missing key, a null and a value that is not text all count as no time, so a period whose start
// was cleared never ends.
std::optional<common::Clock::wall_time> time_field(const json& f, const char* key) {
  auto it = f.find(key);
  if (it == f.end() || !it->is_string()) return std::nullopt;
  return common::parse_utc_text(it->get<std::string>());
}

// The period began at `start` and is over at `now`.
bool ended(const std::optional<common::Clock::wall_time>& start, common::Clock::duration period,
           common::Clock::wall_time now) {
  // The end itself counts as over: a period of 60 seconds begun at 12:00:00 has ended at 12:01:00.
  return start && *start + period <= now;
}

}  // namespace eapol_periodic_impl

EapolPeriodicTask::EapolPeriodicTask(const LogPollThread& log_poll, FDB& fdb, common::Clock& clock)
    : log_(log_poll, kFeatureEapol), fdb_(fdb), clock_(clock) {}

EapolPeriodicTask::~EapolPeriodicTask() { stop(); }

void EapolPeriodicTask::add_held_quiet_cpe(const std::string& mac) {
  std::lock_guard lk(list_mu_);
  cpes_.insert(mac);
}

bool EapolPeriodicTask::listed(const std::string& mac) const {
  std::lock_guard lk(list_mu_);
  return cpes_.count(mac) > 0;
}

void EapolPeriodicTask::run_pass() {
  using namespace eapol_periodic_impl;
  using Lvl = common::logging::Level;
  // Held for the whole pass, including the table calls, so add_held_quiet_cpe waits until the pass
  // is done.
  std::lock_guard lk(list_mu_);
  if (cpes_.empty()) return;
  const FdbAuthFailureCfg cfg = fdb_.auth_failure_cfg();
  const auto now = clock_.wall_now();
  for (auto it = cpes_.begin(); it != cpes_.end();) {
    const std::string mac = *it;
    auto entry = fdb_.find_entry(mac);
    if (!entry) {
      log_.cpe(Lvl::Debug, mac, "No fdb entry found for held/quiet monitoring");
      it = cpes_.erase(it);
      continue;
    }
    const json f = fdb_.fields(*entry);
    const json state = f.value("eapol_state", json());
    json update = json::object();
    bool state_change = false;
    bool failure_change = false;
    if (state == json("Held") && ended(time_field(f, "held_period_start_time"), cfg.held_period, now)) {
      // The end of the held period also wipes the failure count, while the quiet period below
      // leaves it, so that failures can add up across quiet periods.
      state_change = failure_change = true;
      update["held_period_start_time"] = nullptr;
      log_.cpe(Lvl::Debug, mac, "Held Period expired");
    }
    if (state == json("Quiet") && ended(time_field(f, "quiet_period_start_time"), cfg.quiet_period, now)) {
      state_change = true;
      update["quiet_period_start_time"] = nullptr;
      log_.cpe(Lvl::Debug, mac, "Quiet Period expired");
    }
    const json count = f.value("failure_count", json(0));
    // A failure period of zero switches this expiry off, and with a count of 0 there is nothing to
    // reset.
    if (count.is_number_integer() && count.get<int64_t>() != 0 && cfg.failure_period > common::Clock::duration::zero() &&
        ended(time_field(f, "eapol_last_failure_time"), cfg.failure_period, now)) {
      failure_change = true;
      log_.cpe(Lvl::Debug, mac, "Failure Period expired");
    }
    if (!state_change && !failure_change) {
      ++it;
      continue;
    }
    update["eapol_state"] = "Unknown";
    if (failure_change) {
      update["eapol_last_failure_time"] = nullptr;
      update["failure_count"] = 0;
    }
    fdb_.lock_and_update_fdb_fields(*entry, update);
    fdb_.mark_fdb_entry_mongo_write(mac);
    log_.cpe(Lvl::Debug, mac, "state changed to Unknown");
    if (failure_change) log_.cpe(Lvl::Debug, mac, "Resetting Failure Count");
    it = cpes_.erase(it);
  }
}

void EapolPeriodicTask::start() {
  if (thread_.running()) return;
  thread_ = common::OwnedThread("EapolPrdTask", common::with_exception_hook([this](std::stop_token st) {
    // Wakes the wait at once on a stop request. Taking the mutex first keeps the notification from
    // falling between the waiter's check and its sleep, where it would be lost.
    std::stop_callback wake(st, [this] {
      std::lock_guard lk(thread_mu_);
      thread_cv_.notify_all();
    });
    while (!st.stop_requested()) {
      {
        std::unique_lock lk(thread_mu_);
        clock_.wait_for(thread_cv_, lk, kHeldQuietCheckTime, [&] { return st.stop_requested(); });
      }
      if (st.stop_requested()) break;
      run_pass();
      passes_.fetch_add(1);
    }
  }));
}

void EapolPeriodicTask::stop() { thread_.join(); }

}  // namespace zendrik
