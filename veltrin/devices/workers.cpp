#include "veltrin/devices/workers.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "common/daemon_logging.h"
#include "veltrin/log/veltrin_logger.h"

namespace veltrin {

namespace {

constexpr auto kTakeWait = std::chrono::seconds(1);

// Call inside a catch: the text for the ALERT line; the traceback goes to
// standard error.
std::string report_exception() {
  common::EscapedException x = common::describe_exception(std::current_exception());
  common::print_exception(x, stderr);
  return x.message.empty() ? x.type : x.message;
}

}  // namespace

OltWorker::OltWorker(int number, OltWorkQueue& queue, ControllerAttrs& attrs, WorkerPasses& passes)
    : number_(number), queue_(queue), attrs_(attrs), passes_(passes) {}

OltWorker::~OltWorker() {
  stop();
  thread_.join();
}

void OltWorker::start() {
  if (thread_.running()) return;
  running_ = true;
  thread_ = common::OwnedThread("OLT Worker " + std::to_string(number_), [this](std::stop_token st) { run(st); });
}

void OltWorker::stop() {
  running_ = false;
  thread_.request_stop();
}

void OltWorker::run(std::stop_token st) {
  while (running_ && !st.stop_requested()) {
    std::optional<OltWorkEntry> entry = queue_.get_work_queue().get(kTakeWait, st);
    if (!entry) continue;
    try {
      process(std::move(*entry));
    } catch (...) {
      // Only a failing log line gets here; the thread goes on.
      LOG_ALERT("OLT Worker {} - Aborted: {}", number_, report_exception());
    }
  }
}

void OltWorker::process(OltWorkEntry entry) {
  std::vector<std::string> olts = entry.olt_mac_addrs.value_or(std::vector<std::string>{});
  const std::vector<std::string> new_olts = entry.new_olt_addrs.value_or(std::vector<std::string>{});
  const bool stats_cycle = entry.olt_gather_stats_cycle.value_or(false);
  bool found = !olts.empty();
  if (olts.empty()) {
    LOG_ERROR("OLT Worker {} - OLT Address Lookup Failed", number_);
  }
  for (const auto& mac : olts) {
    bool known = false;
    try {
      known = passes_.has_olt(mac);
    } catch (...) {
      // The entry's OLTs must still be reported done below.
      LOG_ALERT("OLT {}  OLT Worker {} - Aborted: {}", mac, number_, report_exception());
    }
    if (!known) {
      LOG_ERROR("OLT Worker {} - No OLT object found for OLT: {}", number_, mac);
      found = false;
      break;
    }
  }
  if (found && !entry.protect_pair) {
    while (!olts.empty()) {
      const std::string mac = olts.front();
      LOG_DEBUG("OLT {}  OLT Worker {} - Working ", mac, number_);
      const bool is_new = std::find(new_olts.begin(), new_olts.end(), mac) != new_olts.end();
      try {
        passes_.olt_main(mac, mac, stats_cycle, attrs_, is_new, false);
      } catch (...) {
        LOG_ALERT("OLT {}  OLT Worker {} - Aborted: {}", mac, number_, report_exception());
      }
      queue_.done(mac);
      olts.erase(olts.begin());
      LOG_DEBUG("OLT {}  OLT Worker {} - Done", mac, number_);
    }
  } else if (found) {
    const std::string text = olt_list_text(entry);
    try {
      passes_.cntl_process_olts_typeb(stats_cycle, *entry.protect_pair, olts, new_olts, attrs_);
      LOG_DEBUG("OLTs {}  OLT Worker {} - Done", text, number_);
    } catch (...) {
      LOG_ALERT("OLTs {}  OLT Worker {} - Aborted: {}", text, number_, report_exception());
    }
  }
  for (const auto& mac : olts) {
    queue_.done(mac);
    LOG_DEBUG("OLT {}  OLT Worker {} - Done", mac, number_);
  }
  queue_.entry_done();
  LOG_DEBUG("OLT Worker {} - Entry Done", number_);
}

OnuWorker::OnuWorker(int number, OnuWorkQueue& queue, ControllerAttrs& attrs, WorkerPasses& passes)
    : number_(number), queue_(queue), attrs_(attrs), passes_(passes) {}

OnuWorker::~OnuWorker() {
  stop();
  thread_.join();
}

void OnuWorker::start() {
  if (thread_.running()) return;
  running_ = true;
  // Attached here rather than in the thread, so entries added right after
  // start are never taken for orphans.
  queue_.attach_worker();
  thread_ = common::OwnedThread("ONU Worker " + std::to_string(number_), [this](std::stop_token st) {
    run(st);
    queue_.detach_worker();
  });
}

void OnuWorker::stop() {
  running_ = false;
  thread_.request_stop();
}

void OnuWorker::run(std::stop_token st) {
  while (running_ && !st.stop_requested()) {
    std::optional<std::shared_ptr<OnuWorkItem>> entry = queue_.get_work_queue().get(kTakeWait, st);
    if (!entry) continue;
    OnuWorkItem& item = **entry;
    try {
      process(item);
    } catch (...) {
      LOG_ALERT("ONU Worker {} - Aborted: {}", number_, report_exception());
      item.state = OnuWorkQueueState::Done;
      queue_.done(item.olt_addr, item.onu_id);
    }
  }
}

void OnuWorker::process(OnuWorkItem& item) {
  std::string olt_mac;
  std::string onu_id;
  OnuWorkQueueState waiting = OnuWorkQueueState::Waiting;
  if (!item.state.compare_exchange_strong(waiting, OnuWorkQueueState::Working)) {
    if (waiting != OnuWorkQueueState::Ignore) {
      LOG_ERROR("ONU Worker {} - ONU Work entry not waiting - {}", number_, onu_work_queue_state_name(waiting));
    }
    // Whoever moved it on owns it: marking or reporting it again could
    // finish a newer entry of the same ONU.
    return;
  }
  // The addresses reported done are those found before a look-up failed.
  const bool found = [&] {
    if (item.olt_addr.empty()) {
      LOG_ERROR("ONU Worker {} - OLT Address Lookup Failed", number_);
      return false;
    }
    olt_mac = item.olt_addr;
    if (item.onu_id.empty()) {
      LOG_ERROR("ONU Worker {} - No ONU ID found in Work Queue entry", number_);
      return false;
    }
    onu_id = item.onu_id;
    if (!passes_.has_olt(olt_mac)) {
      LOG_ERROR("ONU Worker {} - No OLT object found for OLT: {}", number_, olt_mac);
      return false;
    }
    if (!passes_.has_onu(olt_mac, onu_id)) {
      LOG_ERROR("ONU Worker {} - No ONU object found for ONU: {}", number_, onu_id);
      return false;
    }
    return true;
  }();
  if (found) {
    LOG_DEBUG("OLT {} ONU {}  ONU Worker {} - Working ", olt_mac, onu_id, number_);
    try {
      passes_.onu_main(attrs_, item);
      LOG_DEBUG("OLT {} ONU {}  ONU Worker {} - Done", olt_mac, onu_id, number_);
    } catch (...) {
      LOG_ALERT("OLT {} ONU {}  ONU Worker {} - Aborted: {}", olt_mac, onu_id, number_, report_exception());
    }
  }
  item.state = OnuWorkQueueState::Done;
  queue_.done(olt_mac, onu_id);
}

}  // namespace veltrin
