/*
 * Tracks OLT and ONU work from the moment it is added until a worker reports it finished. Each
 * queue pairs a FIFO, which hands entries to the workers, with a table under m_, which keeps them
 * listed until done() and so refuses duplicates. The OLT side also counts entries against a bound
 * and signals room and completion through two events; its consumer calls done() for each OLT and
 * entry_done() once per entry. The ONU side keeps one table per OLT, so a batch ends when that
 * table disappears.
 */
#include "veltrin/devices/work_queues.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "veltrin/log/veltrin_logger.h"

namespace veltrin {

void WorkEvent::set() {
  {
    std::lock_guard<std::mutex> g(m_);
    set_ = true;
  }
  // Notified after the lock is released, so a woken thread does not run straight into a held
  // mutex.
  cv_.notify_all();
}

void WorkEvent::clear() {
  std::lock_guard<std::mutex> g(m_);
  set_ = false;
}

bool WorkEvent::is_set() const {
  std::lock_guard<std::mutex> g(m_);
  return set_;
}

// Returns the flag's value at the end of the wait and leaves it set; a caller that wants one
// wake-up per set() has to call clear() itself.
bool WorkEvent::wait(common::Clock::duration timeout) {
  std::unique_lock<std::mutex> lk(m_);
  return clock_.wait_for(cv_, lk, timeout, [this] { return set_; });
}

std::string olt_list_text(const OltWorkEntry& entry) {
  if (!entry.olt_mac_addrs) return "[]";
  return fmt::format("[{}]", fmt::join(*entry.olt_mac_addrs, ", "));
}

namespace {

// The entry as the log shows it: its present fields under their document names.
std::string olt_entry_text(const OltWorkEntry& entry) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (entry.olt_mac_addrs) j["oltMacAddrs"] = *entry.olt_mac_addrs;
  if (entry.olt_gather_stats_cycle) j["oltGatherStatsCycle"] = *entry.olt_gather_stats_cycle;
  if (entry.new_olt_addrs) j["newOltAddrs"] = *entry.new_olt_addrs;
  if (entry.protect_pair) j["protectPair"] = *entry.protect_pair;
  return j.dump();
}

}  // namespace

OltWorkQueue::OltWorkQueue(common::Clock& clock, int maxsize)
    : maxsize_(maxsize), fifo_(clock), done_event_(clock), queue_avail_event_(clock) {}

// Lowering the bound evicts nothing: entries over it stay, and ordinary adds are held off until
// enough of them finish. Neither event is touched here.
void OltWorkQueue::set_maxsize(int n) {
  std::lock_guard<std::mutex> g(m_);
  maxsize_ = n;
}

int OltWorkQueue::get_maxsize() const {
  std::lock_guard<std::mutex> g(m_);
  return maxsize_;
}

// The checks run in a fixed order: missing fields, room, duplicates. An ordinary entry for an OLT
// that is already queued therefore gets -1 while the queue is full and 0 once there is room.
int OltWorkQueue::add(const OltWorkEntry& entry, bool priority) {
  const std::string olts = olt_list_text(entry);
  if (!entry.olt_mac_addrs || !entry.olt_gather_stats_cycle || !entry.new_olt_addrs) {
    LOG_ERROR("OLTs {}  Unable to add work queue entry {} - missing fields", olts, olt_entry_text(entry));
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(m_);
    if (!priority && counter_ >= maxsize_) {
      // Cleared under m_, which entry_done() also holds when it sets the event, so a slot freed
      // after this refusal still shows up in queue_avail().
      queue_avail_event_.clear();
      LOG_DEBUG("OLTs {}  Held off - no room in the queue", olts);
      return -1;
    }
    // All OLTs are checked before the first is inserted, so a refused pair leaves no half entry in
    // the table.
    for (const auto& mac : *entry.olt_mac_addrs) {
      if (entries_.count(mac)) return 0;
    }
    // One row per OLT but one count per entry: a pair adds two rows and raises counter_ by 1.
    for (const auto& mac : *entry.olt_mac_addrs) entries_.emplace(mac, entry);
    ++counter_;
    // Cleared before the entry can be taken, so a done that empties the
    // table again is never lost behind this clear.
    done_event_.clear();
  }
  // Put only after the rows exist, so a worker that takes the entry at once finds them when it
  // calls done().
  fifo_.put(entry);
  LOG_DEBUG("OLTs {}  Entry added", olts);
  return 1;
}

// Removes the OLT's row only; the slot in the bound stays taken until entry_done().
bool OltWorkQueue::done(const std::string& olt_mac) {
  std::lock_guard<std::mutex> g(m_);
  const bool present = entries_.erase(olt_mac) > 0;
  if (entries_.empty()) done_event_.set();
  return present;
}

void OltWorkQueue::entry_done() {
  std::lock_guard<std::mutex> g(m_);
  counter_ = std::max(0, counter_ - 1);
  // With a bound of 2 and 3 entries outstanding after a prioritised add, the first call leaves 2
  // and signals nothing; the second leaves 1 and sets the event.
  if (counter_ < maxsize_) queue_avail_event_.set();
}

bool OltWorkQueue::olts_remaining(common::Clock::duration timeout) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (entries_.empty()) return false;
  }
  // Waits without m_, because done() needs that mutex to empty the table and set the event.
  const bool set = done_event_.wait(timeout);
  done_event_.clear();
  return !set;
}

// Takes the signal as it reports it, so one set gives a single true to successive calls. The event
// starts unset: on a fresh queue this waits out the time-out and returns false. It belongs after
// an add() that returned -1.
bool OltWorkQueue::queue_avail(common::Clock::duration timeout) {
  const bool set = queue_avail_event_.wait(timeout);
  queue_avail_event_.clear();
  return set;
}

bool OltWorkQueue::olt_queued(const std::string& olt_mac) const {
  std::lock_guard<std::mutex> g(m_);
  return entries_.count(olt_mac) > 0;
}

int OltWorkQueue::entries_outstanding() const {
  std::lock_guard<std::mutex> g(m_);
  return counter_;
}

std::string_view onu_work_queue_state_name(OnuWorkQueueState s) {
  switch (s) {
    case OnuWorkQueueState::Waiting: return "Waiting";
    case OnuWorkQueueState::Working: return "Working";
    case OnuWorkQueueState::Done: return "Done";
    case OnuWorkQueueState::Ignore: return "Ignore";
  }
  return "Unknown";
}

OnuWorkQueue::OnuWorkQueue(common::Clock& clock) : clock_(clock), fifo_(clock) {}

bool OnuWorkQueue::add(const std::string& olt_mac, const std::string& onu_id, const OnuWorkRequest& entry) {
  // Names the first missing field in this order. onu_cfg_info and onu_state_info are not optional
  // and go unchecked.
  const char* missing = !entry.olt_cfg_info            ? "oltCfgInfo"
                        : !entry.olt_state              ? "oltState"
                        : !entry.olt_active_mac         ? "oltActiveMac"
                        : !entry.olt_gather_stats_cycle ? "oltGatherStatsCycle"
                        : !entry.is_new_onu             ? "isNewOnu"
                                                        : nullptr;
  if (missing) {
    LOG_ERROR("OLT {} ONU {}  Unable to add work queue entry - missing {} field", olt_mac, onu_id, missing);
    return false;
  }
  // The table and the FIFO share this one item, so a state change made through either is seen
  // through both.
  auto item = std::make_shared<OnuWorkItem>();
  item->request = entry;
  item->onu_id = onu_id;
  item->olt_addr = olt_mac;
  bool outstanding = false;
  {
    std::lock_guard<std::mutex> g(m_);
    // May create the OLT's table, but a new table has no match and gets its first row below, so no
    // empty table stays behind.
    auto& table = tables_[olt_mac];
    outstanding = std::any_of(table.begin(), table.end(), [&](const auto& e) { return e.first == onu_id; });
    if (!outstanding) table.emplace_back(onu_id, item);
  }
  if (outstanding) {
    LOG_WARN("OLT {} ONU {}  ONU work entry still outstanding - not queued again", olt_mac, onu_id);
    return false;
  }
  // The row is in the table before the item is on the FIFO, so done() and detach_worker() can find
  // it from the first moment.
  fifo_.put(std::move(item));
  return true;
}

bool OnuWorkQueue::onu_outstanding(const std::string& olt_mac, const std::string& onu_id) const {
  std::lock_guard<std::mutex> g(m_);
  auto t = tables_.find(olt_mac);
  if (t == tables_.end()) return false;
  return std::any_of(t->second.begin(), t->second.end(), [&](const auto& e) { return e.first == onu_id; });
}

bool OnuWorkQueue::done(const std::string& olt_mac, const std::string& onu_id) {
  bool present = false;
  {
    std::lock_guard<std::mutex> g(m_);
    auto t = tables_.find(olt_mac);
    if (t == tables_.end()) return false;
    auto& table = t->second;
    auto it = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == onu_id; });
    if (it != table.end()) {
      table.erase(it);
      present = true;
    }
    // An empty table must go, since onus_remaining() takes the missing key as the end of the
    // batch.
    if (table.empty()) tables_.erase(t);
  }
  cv_.notify_all();
  return present;
}

bool OnuWorkQueue::onus_remaining(const std::string& olt_mac, common::Clock::duration timeout) {
  std::unique_lock<std::mutex> lk(m_);
  // Another OLT's done() also wakes this wait; the predicate then sends it back to sleep for the
  // rest of the time-out.
  return !clock_.wait_for(cv_, lk, timeout, [&] { return tables_.count(olt_mac) == 0; });
}

size_t OnuWorkQueue::onus_pending(const std::string& olt_mac) const {
  std::lock_guard<std::mutex> g(m_);
  auto t = tables_.find(olt_mac);
  return t == tables_.end() ? 0 : t->second.size();
}

void OnuWorkQueue::attach_worker() {
  std::lock_guard<std::mutex> g(m_);
  ++workers_;
}

void OnuWorkQueue::detach_worker() {
  std::vector<std::shared_ptr<OnuWorkItem>> ignored;
  {
    std::lock_guard<std::mutex> g(m_);
    if (--workers_ > 0) return;
    // Keeps the count from going negative after an unmatched detach.
    workers_ = 0;
    // No consumer is left: nobody would finish what is still queued. The
    // tables hold every unfinished entry, also one not yet on the queue.
    for (auto t = tables_.begin(); t != tables_.end();) {
      auto& table = t->second;
      for (auto e = table.begin(); e != table.end();) {
        // Reset for each entry, because a failed exchange overwrites it with the state it found.
        OnuWorkQueueState waiting = OnuWorkQueueState::Waiting;
        // Competes with a worker's own Waiting to Working exchange, so only one side gets the
        // entry. One already Working keeps its row until its worker calls done().
        if (e->second->state.compare_exchange_strong(waiting, OnuWorkQueueState::Ignore)) {
          ignored.push_back(e->second);
          e = table.erase(e);
        } else {
          ++e;
        }
      }
      t = table.empty() ? tables_.erase(t) : std::next(t);
    }
    // What stays on the queue is now Ignore; a later worker would skip it.
    fifo_.take_all();
  }
  cv_.notify_all();
  // Logged outside m_; the pointers in ignored keep the items alive although their rows are gone.
  for (const auto& item : ignored) {
    LOG_WARN("OLT {} ONU {}  ONU work entry ignored - no ONU Worker left", item->olt_addr, item->onu_id);
  }
}

}  // namespace veltrin
