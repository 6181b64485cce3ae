/*
 * Runs the worker threads that take entries off the OLT and ONU queues and hand them to the
 * passes. Worker::start() attaches to the queue and launches run(), which takes one entry after
 * another until stopped and gives each to Kind::process. An exception from a pass is logged and
 * the entry is still reported done, because the queues refuse new work for the same OLT or ONU,
 * and waiting callers stay blocked, until that report.
 */
#include "veltrin/devices/workers.h"

#include <algorithm>
#include <exception>

#include "common/daemon_logging.h"
#include "veltrin/log/exception_report.h"
#include "veltrin/log/veltrin_logger.h"

namespace veltrin {

namespace {

// Upper limit for one take; run() checks its stop conditions again after each.
constexpr auto kTakeWait = std::chrono::seconds(1);

void process_olt_entry(const WorkerParts<OltWorkQueue>& w, const OltWorkEntry& entry) {
  const int number = w.number;
  // A working copy that holds the OLTs not yet reported done; the loops below rely on that.
  std::vector<std::string> olts = entry.olt_mac_addrs.value_or(std::vector<std::string>{});
  const std::vector<std::string> new_olts = entry.new_olt_addrs.value_or(std::vector<std::string>{});
  const bool stats_cycle = entry.olt_gather_stats_cycle.value_or(false);
  bool found = !olts.empty();
  if (olts.empty()) {
    LOG_ERROR("OLT Worker {} - OLT Address Lookup Failed", number);
  }
  for (const auto& mac : olts) {
    bool known = false;
    try {
      known = w.passes.has_olt(mac);
    } catch (...) {
      // The entry's OLTs must still be reported done below.
      LOG_ALERT("OLT {}  OLT Worker {} - Aborted: {}", mac, number, report_caught_exception());
    }
    if (!known) {
      LOG_ERROR("OLT Worker {} - No OLT object found for OLT: {}", number, mac);
      // One unknown OLT refuses the whole entry, also for a pair: no pass runs, and the last loop
      // reports all its OLTs done.
      found = false;
      break;
    }
  }
  if (found && !entry.protect_pair) {
    while (!olts.empty()) {
      const std::string mac = olts.front();
      LOG_DEBUG("OLT {}  OLT Worker {} - Working ", mac, number);
      const bool is_new = std::find(new_olts.begin(), new_olts.end(), mac) != new_olts.end();
      try {
        w.passes.olt_main(mac, mac, stats_cycle, w.attrs, is_new, false);
      } catch (...) {
        LOG_ALERT("OLT {}  OLT Worker {} - Aborted: {}", mac, number, report_caught_exception());
      }
      // Reported right after its own pass, even a failed one, so the OLT can be queued again while
      // later ones still run. It then leaves the list, because a second report could remove the
      // row of a newer entry.
      w.queue.done(mac);
      olts.erase(olts.begin());
      LOG_DEBUG("OLT {}  OLT Worker {} - Done", mac, number);
    }
  } else if (found) {
    const std::string text = olt_list_text(entry);
    try {
      w.passes.cntl_process_olts_typeb(stats_cycle, *entry.protect_pair, olts, new_olts, w.attrs);
      LOG_DEBUG("OLTs {}  OLT Worker {} - Done", text, number);
    } catch (...) {
      LOG_ALERT("OLTs {}  OLT Worker {} - Aborted: {}", text, number, report_caught_exception());
    }
  }
  // Covers pairs and refused entries; after the single-OLT loop the list is empty and nothing is
  // reported twice.
  for (const auto& mac : olts) {
    w.queue.done(mac);
    LOG_DEBUG("OLT {}  OLT Worker {} - Done", mac, number);
  }
  // Once per entry, whatever happened above: this gives the slot back, and a skipped call would
  // shrink the queue's room for good.
  w.queue.entry_done();
  LOG_DEBUG("OLT Worker {} - Entry Done", number);
}

void process_onu_entry(const WorkerParts<OnuWorkQueue>& w, OnuWorkItem& item) {
  const int number = w.number;
  std::string olt_mac;
  std::string onu_id;
  OnuWorkQueueState waiting = OnuWorkQueueState::Waiting;
  // Claims the entry in one step against detach_worker(), which may be marking it Ignore. On
  // failure, waiting holds the state actually found.
  if (!item.state.compare_exchange_strong(waiting, OnuWorkQueueState::Working)) {
    if (waiting != OnuWorkQueueState::Ignore) {
      LOG_ERROR("ONU Worker {} - ONU Work entry not waiting - {}", number, onu_work_queue_state_name(waiting));
    }
    // Whoever moved it on owns it: marking or reporting it again could
    // finish a newer entry of the same ONU.
    return;
  }
  // The addresses reported done are those found before a look-up failed.
  const bool found = [&] {
    if (item.olt_addr.empty()) {
      LOG_ERROR("ONU Worker {} - OLT Address Lookup Failed", number);
      return false;
    }
    olt_mac = item.olt_addr;
    if (item.onu_id.empty()) {
      LOG_ERROR("ONU Worker {} - No ONU ID found in Work Queue entry", number);
      return false;
    }
    onu_id = item.onu_id;
    if (!w.passes.has_olt(olt_mac)) {
      LOG_ERROR("ONU Worker {} - No OLT object found for OLT: {}", number, olt_mac);
      return false;
    }
    if (!w.passes.has_onu(olt_mac, onu_id)) {
      LOG_ERROR("ONU Worker {} - No ONU object found for ONU: {}", number, onu_id);
      return false;
    }
    return true;
  }();
  if (found) {
    LOG_DEBUG("OLT {} ONU {}  ONU Worker {} - Working ", olt_mac, onu_id, number);
    try {
      w.passes.onu_main(w.attrs, item);
      LOG_DEBUG("OLT {} ONU {}  ONU Worker {} - Done", olt_mac, onu_id, number);
    } catch (...) {
      LOG_ALERT("OLT {} ONU {}  ONU Worker {} - Aborted: {}", olt_mac, onu_id, number, report_caught_exception());
    }
  }
  // Set before done(), so a thread woken by the report already sees the final state.
  item.state = OnuWorkQueueState::Done;
  w.queue.done(olt_mac, onu_id);
}

}  // namespace

void OltWork::process(const WorkerParts<Queue>& w, Item entry) {
  try {
    process_olt_entry(w, entry);
  } catch (...) {
    // Only a failing log line gets here; the thread goes on.
    LOG_ALERT("OLT Worker {} - Aborted: {}", w.number, report_caught_exception());
  }
}

void OnuWork::process(const WorkerParts<Queue>& w, Item entry) {
  // The by-value pointer keeps the item alive after done() has dropped the table's reference to
  // it.
  OnuWorkItem& item = *entry;
  try {
    process_onu_entry(w, item);
  } catch (...) {
    LOG_ALERT("ONU Worker {} - Aborted: {}", w.number, report_caught_exception());
    // Without this report the ONU would stay outstanding: later adds for it would be refused, and
    // onus_remaining() would run into its time-out.
    item.state = OnuWorkQueueState::Done;
    w.queue.done(item.olt_addr, item.onu_id);
  }
}

template <class Kind>
Worker<Kind>::Worker(int number, Queue& queue, ControllerAttrs& attrs, WorkerPasses& passes)
    : parts_{number, queue, attrs, passes} {}

template <class Kind>
Worker<Kind>::~Worker() {
  stop();
  // The thread uses this object through the captured pointer, so it must have ended before the
  // members go.
  thread_.join();
}

template <class Kind>
void Worker<Kind>::start() {
  // A second start() must not attach again, since the one thread detaches only once.
  if (thread_.running()) return;
  // Set before the thread exists, because run() tests it first and would otherwise end at once.
  running_ = true;
  // Attached here rather than in the thread, so entries added right after
  // start are never taken for orphans.
  Kind::attach(parts_.queue);
  thread_ = common::OwnedThread(std::string(Kind::kThreadName) + std::to_string(parts_.number),
                                common::with_exception_hook([this](std::stop_token st) {
                                  // Detaches on the thread's way out, also when run() leaves by an
                                  // exception, so the queue does not count a worker that is gone.
                                  struct Detach {
                                    Queue& q;
                                    ~Detach() { Kind::detach(q); }
                                  } detach{parts_.queue};
                                  run(st);
                                }));
}

// Returns without waiting: a blocked get() is woken by the stop request, while an entry being
// processed runs to its end.
template <class Kind>
void Worker<Kind>::stop() {
  running_ = false;
  thread_.request_stop();
}

template <class Kind>
void Worker<Kind>::run(std::stop_token st) {
  while (running_ && !st.stop_requested()) {
    std::optional<typename Kind::Item> entry = parts_.queue.get_work_queue().get(kTakeWait, st);
    // Empty after a time-out or a stop request; the loop condition tells which.
    if (!entry) continue;
    Kind::process(parts_, std::move(*entry));
  }
}

// The member templates are defined in this .cpp, so each Kind used elsewhere needs its
// instantiation here.
template class Worker<OltWork>;
template class Worker<OnuWork>;

}  // namespace veltrin
