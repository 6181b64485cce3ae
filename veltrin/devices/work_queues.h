#pragma once
// The controller's OLT and ONU work queues. The main loop is the only
// producer of the OLT queue and the OLT workers consume it; the OLT passes
// are the only producers of the ONU queue and the ONU workers consume it.

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "veltrin/utils/default_docs.h"

namespace veltrin {

class OltState;

// An unbounded first-in first-out queue whose readers wait with a time-out
// on an injectable clock. Any thread.
template <class T>
class WorkFifo {
 public:
  explicit WorkFifo(common::Clock& clock) : clock_(clock) {}

  void put(T item) {
    {
      std::lock_guard<std::mutex> g(m_);
      q_.push_back(std::move(item));
    }
    cv_.notify_one();
  }

  // The oldest item, or nullopt when none came within the time-out or stop
  // was requested on st.
  std::optional<T> get(common::Clock::duration timeout, std::stop_token st = {}) {
    // Built before the lock: the callback runs at once when stop is already
    // requested, and it takes the mutex so a waiter cannot miss the wake-up.
    std::stop_callback wake(st, [this] {
      std::lock_guard<std::mutex> g(m_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(m_);
    clock_.wait_for(cv_, lk, timeout, [&] { return !q_.empty() || st.stop_requested(); });
    if (q_.empty() || st.stop_requested()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    return item;
  }

  // Takes every item at once.
  std::vector<T> take_all() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<T> out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
    q_.clear();
    return out;
  }

  size_t size() const {
    std::lock_guard<std::mutex> g(m_);
    return q_.size();
  }

 private:
  common::Clock& clock_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

// A flag that threads wait on until another sets it. Any thread.
class WorkEvent {
 public:
  explicit WorkEvent(common::Clock& clock) : clock_(clock) {}
  void set();
  void clear();
  bool is_set() const;
  // Whether the flag was set within the time-out.
  bool wait(common::Clock::duration timeout);

 private:
  common::Clock& clock_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

// One OLT, or the two OLTs of a Type-B pair. A field left empty counts as
// missing and the queue refuses the entry. Immutable once queued.
struct OltWorkEntry {
  std::optional<std::vector<std::string>> olt_mac_addrs;
  std::optional<bool> olt_gather_stats_cycle;
  std::optional<std::vector<std::string>> new_olt_addrs;
  // The pair record; present only for a Type-B pair.
  std::optional<nlohmann::ordered_json> protect_pair;
};

// The OLTs of an entry joined for the log prefix "OLTs {}".
std::string olt_list_text(const OltWorkEntry& entry);

// Any thread.
class OltWorkQueue {
 public:
  explicit OltWorkQueue(common::Clock& clock = common::default_clock(), int maxsize = DFLT_NUM_OLT_THREADS);

  void set_maxsize(int n);
  int get_maxsize() const;
  WorkFifo<OltWorkEntry>& get_work_queue() { return fifo_; }

  // 1 when added, 0 when one of its OLTs already stands in an entry (or a
  // field is missing), -1 when there is no room. A prioritised entry is never
  // held back by the bound, but it counts against it.
  int add(const OltWorkEntry& entry, bool priority = false);
  // True when the OLT was in the entries table.
  bool done(const std::string& olt_mac);
  // One entry finished, whatever OLTs it held.
  void entry_done();
  // True while OLTs remain after waiting at most the time-out; false at once
  // when none remain.
  bool olts_remaining(common::Clock::duration timeout);
  // True when room became available within the time-out.
  bool queue_avail(common::Clock::duration timeout);
  bool olt_queued(const std::string& olt_mac) const;
  // Entries added and not yet finished.
  int entries_outstanding() const;

 private:
  mutable std::mutex m_;
  int maxsize_;
  int counter_ = 0;
  std::map<std::string, OltWorkEntry> entries_;
  WorkFifo<OltWorkEntry> fifo_;
  WorkEvent done_event_;
  WorkEvent queue_avail_event_;
};

enum class OnuWorkQueueState { Waiting = 1, Working = 2, Done = 3, Ignore = 4 };
std::string_view onu_work_queue_state_name(OnuWorkQueueState s);

// What an OLT pass hands over for one ONU. A field left empty counts as
// missing. Immutable once queued.
struct OnuWorkRequest {
  std::optional<nlohmann::ordered_json> olt_cfg_info;
  // Shared by every ONU pass of the OLT; its own locks apply.
  std::shared_ptr<OltState> olt_state;
  nlohmann::ordered_json onu_cfg_info;
  nlohmann::ordered_json onu_state_info;
  std::optional<std::string> olt_active_mac;
  std::optional<bool> olt_gather_stats_cycle;
  std::optional<bool> is_new_onu;
};

// A queued ONU entry. The request and the addresses are fixed at the add;
// the state moves on from any thread.
struct OnuWorkItem {
  OnuWorkRequest request;
  std::string onu_id;
  std::string olt_addr;
  std::atomic<OnuWorkQueueState> state{OnuWorkQueueState::Waiting};
};

// Any thread. The ONU workers attach while they run; when the last one
// detaches, the entries still queued are marked Ignore and reported done, so
// an OLT pass waiting for its batch does not wait for ever.
class OnuWorkQueue {
 public:
  explicit OnuWorkQueue(common::Clock& clock = common::default_clock());

  // False when a required field is missing or the ONU's earlier entry is
  // not done yet: two passes of one ONU must never run at once.
  bool add(const std::string& olt_mac, const std::string& onu_id, const OnuWorkRequest& entry);
  // The ONU has an entry that is not done yet.
  bool onu_outstanding(const std::string& olt_mac, const std::string& onu_id) const;
  // Shared with the OLT's table until the entry is done.
  WorkFifo<std::shared_ptr<OnuWorkItem>>& get_work_queue() { return fifo_; }
  // True when the entry was present.
  bool done(const std::string& olt_mac, const std::string& onu_id);
  // Waits at most the time-out for the OLT's entries to be done; true while
  // some remain after it.
  bool onus_remaining(const std::string& olt_mac, common::Clock::duration timeout);
  size_t onus_pending(const std::string& olt_mac) const;

  void attach_worker();
  void detach_worker();

 private:
  common::Clock& clock_;
  mutable std::mutex m_;
  std::condition_variable cv_;  // an OLT's table emptied
  int workers_ = 0;
  // OLT MAC -> ONU id -> entry, in insertion order of the ONUs.
  std::map<std::string, std::vector<std::pair<std::string, std::shared_ptr<OnuWorkItem>>>> tables_;
  WorkFifo<std::shared_ptr<OnuWorkItem>> fifo_;
};

}  // namespace veltrin
