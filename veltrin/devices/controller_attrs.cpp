/*
 * Keeps a controller's settings, device handles and JSON tables behind one non-recursive mutex.
 * Getters that take it return copies of values or of shared_ptrs, so a caller can go on using what
 * it got after another thread replaces the field. Work that may come back for the lock, such as
 * building the statistics scheduler, joining the purge timer or running the purge check, is done
 * with the mutex released. The purge is armed by kick_onu_purge_alarm_timer, fires once on a
 * OneShotTimer thread and needs another kick to run again. State calls bypass the mutex and go to
 * the caches, or for ONUs straight to the database when the ONU cache is off.
 */
#include "veltrin/devices/controller_attrs.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/daemon_logging.h"
#include "veltrin/devices/dev_wuro.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {

// The configured names differ from the enumerators: "Best Effort" has a space, and "Strict"
// selects Disallow.
constexpr std::array<std::pair<std::string_view, UpdatePolicy>, 3> kPolicies = {{
    {"Disabled", UpdatePolicy::NoCheck},
    {"Best Effort", UpdatePolicy::BestEffort},
    {"Strict", UpdatePolicy::Disallow},
}};

// Text for the refusal warning in set_srv_cfg_policy. It is not derived from kPolicies, so a
// policy added there has to be added here by hand.
constexpr std::string_view kPolicyNames = "['Disabled', 'Best Effort', 'Strict']";

}  // namespace

// Exact, case-sensitive match: "Strict" gives Disallow, while "strict" gives nullopt.
// set_srv_cfg_policy relies on the empty result to refuse a name.
std::optional<UpdatePolicy> cfg_policy_map(std::string_view name) {
  for (const auto& [n, p] : kPolicies) {
    if (n == name) return p;
  }
  return std::nullopt;
}

// The thread starts here and uses this, so the object must stay in place until it is joined;
// copying is deleted and the destructor cancels. The clock is held by reference and must outlive
// the thread.
OneShotTimer::OneShotTimer(common::Clock& clock, common::Clock::duration delay, std::function<void()> fn) {
  // Fixed before the thread exists, so a slow thread start does not lengthen the delay.
  const auto deadline = clock.now() + delay;
  thread_ = common::OwnedThread("CNTL Purge", common::with_exception_hook([this, &clock, deadline,
                                                                          fn = std::move(fn)](std::stop_token st) {
    std::mutex m;
    std::condition_variable cv;
    {
      // Must be created before lk is taken: if a stop was already requested, the constructor runs
      // the callback at once on this thread, and the callback locks m. It must also be destroyed
      // after lk, because its destructor waits for a callback running on another thread, which may
      // itself be waiting for m. The declaration order gives both.
      std::stop_callback wake(st, [&] {
        // Taking m keeps the notification from falling between the waiter's test of the predicate
        // and its going to sleep, where it would be lost.
        std::lock_guard<std::mutex> g(m);
        cv.notify_all();
      });
      std::unique_lock<std::mutex> lk(m);
      clock.wait_until(cv, lk, deadline, [&] { return st.stop_requested(); });
    }
    // Marked before the function runs, so the alarm worker may arm the next
    // timer as soon as the purge it queues is handled.
    ended_ = true;
    // The wait ends on the deadline or on a stop, so the token decides which it was. A stop that
    // arrives after the deadline but before this test still prevents the call.
    if (!st.stop_requested()) fn();
  }));
}

// Waits for the timer's thread, so it must not be called from the timer's own function, nor with a
// lock held that this function needs.
void OneShotTimer::cancel() {
  thread_.request_stop();
  thread_.join();
  // Set here as well, so that has_run() is true after a cancel whichever way the thread ended.
  ended_ = true;
}

// The OLT state cache always exists; the ONU one is created only on request. Its pointer is
// assigned nowhere else, which is why the ONU state methods can test it without the mutex.
ControllerAttrs::ControllerAttrs(Collections& db, std::string mac_address, std::string interface,
                                 std::string interface_namespace, std::string version, std::string working_dir,
                                 bool use_onu_cache, common::Clock& clock)
    : db_(db),
      clock_(clock),
      mac_address_(std::move(mac_address)),
      interface_(std::move(interface)),
      interface_namespace_(std::move(interface_namespace)),
      version_(std::move(version)),
      working_dir_(std::move(working_dir)),
      olt_work_queue_(clock, DFLT_NUM_OLT_THREADS),
      onu_work_queue_(clock),
      alarm_queue_(clock),
      olt_state_cache_(db, &clock) {
  if (use_onu_cache) {
    onu_state_cache_ = std::make_unique<OnuStateCache>(db);
    LOG_DEBUG("CNTL {}  ONU Cache is being used", mac_address_);
  }
}

// The timer has to be gone before any member is destroyed. Its callback uses alarm_queue_, which
// is declared after the timer pointer and so would be destroyed before it if this were left to
// member destruction.
ControllerAttrs::~ControllerAttrs() { stop_onu_purge_alarm_timer(); }

// A null API changes nothing. Otherwise the wrapper is built before locking, and both pointers
// change under one lock. This also replaces a seam set earlier through set_dev_api, so a fake has
// to be set after this call.
bool ControllerAttrs::set_wuro(std::shared_ptr<OrvikApi> api) {
  if (!api) return false;
  std::shared_ptr<DevApi> seam = wrap_wuro_api(api);
  std::lock_guard<std::mutex> g(lock_);
  wuro_ = std::move(api);
  dev_api_ = std::move(seam);
  return true;
}

// Replaces only the seam; get_wuro keeps returning the earlier API object.
bool ControllerAttrs::set_dev_api(std::shared_ptr<DevApi> api) {
  if (!api) return false;
  std::lock_guard<std::mutex> g(lock_);
  dev_api_ = std::move(api);
  return true;
}

// The returned shared_ptr keeps the seam alive for the caller even if a setter replaces it
// meanwhile. The other shared_ptr getters work the same way.
std::shared_ptr<DevApi> ControllerAttrs::get_dev_api() const {
  std::lock_guard<std::mutex> g(lock_);
  return dev_api_;
}

std::shared_ptr<OrvikApi> ControllerAttrs::get_wuro() const {
  std::lock_guard<std::mutex> g(lock_);
  return wuro_;
}

bool ControllerAttrs::set_upg_mgr(std::shared_ptr<UpgradeManager> mgr) {
  if (!mgr) return false;
  std::lock_guard<std::mutex> g(lock_);
  upg_mgr_ = std::move(mgr);
  return true;
}

std::shared_ptr<UpgradeManager> ControllerAttrs::get_upg_mgr() const {
  std::lock_guard<std::mutex> g(lock_);
  return upg_mgr_;
}

bool ControllerAttrs::set_swi_cfg(std::shared_ptr<SwitchCfg> cfg) {
  if (!cfg) return false;
  std::lock_guard<std::mutex> g(lock_);
  swi_cfg_ = std::move(cfg);
  return true;
}

std::shared_ptr<SwitchCfg> ControllerAttrs::get_swi_cfg() const {
  std::lock_guard<std::mutex> g(lock_);
  return swi_cfg_;
}

bool ControllerAttrs::set_typeb_arming_cache(std::shared_ptr<TypebArmingCache> cache) {
  if (!cache) return false;
  std::lock_guard<std::mutex> g(lock_);
  typeb_arming_cache_ = std::move(cache);
  return true;
}

std::shared_ptr<TypebArmingCache> ControllerAttrs::get_typeb_arming_cache() const {
  std::lock_guard<std::mutex> g(lock_);
  return typeb_arming_cache_;
}

// Generates a locked getter and setter for a setting that takes any value of its type. The setter
// returns true without a check, so that it has the same form as the ranged setters, which can
// refuse. A setting that needs a range or a side effect must be written out instead.
#define VELTRIN_PLAIN_SETTING(type, getter, setter, field) \
  type ControllerAttrs::getter() const {                    \
    std::lock_guard<std::mutex> g(lock_);                   \
    return field;                                           \
  }                                                         \
  bool ControllerAttrs::setter(type v) {                    \
    std::lock_guard<std::mutex> g(lock_);                   \
    field = v;                                              \
    return true;                                            \
  }

VELTRIN_PLAIN_SETTING(int, get_alarm_history_duration, set_alarm_history_duration, alarm_history_duration_)
VELTRIN_PLAIN_SETTING(int, get_stats_sample, set_stats_sample, stats_sample_)
VELTRIN_PLAIN_SETTING(int, get_rt_stats_sample, set_rt_stats_sample, rt_stats_sample_)
VELTRIN_PLAIN_SETTING(int, get_upload_interval, set_upload_interval, upload_interval_)
VELTRIN_PLAIN_SETTING(int, get_olt_timeout, set_olt_timeout, olt_timeout_)
VELTRIN_PLAIN_SETTING(bool, is_paused, set_paused, paused_)
VELTRIN_PLAIN_SETTING(bool, get_fast_failover, set_fast_failover, fast_failover_)
VELTRIN_PLAIN_SETTING(bool, get_allow_unprov_onus, set_allow_unprov_onus, allow_unprov_onus_)

#undef VELTRIN_PLAIN_SETTING

bool ControllerAttrs::set_toggle_wait_time(int seconds) {
  // Needs no mutex because the field is atomic; the getter in the header loads it the same way.
  toggle_wait_time_ = seconds;
  return true;
}

int ControllerAttrs::get_max_services() const {
  std::lock_guard<std::mutex> g(lock_);
  return max_services_;
}

// Accepts 1 to 8 inclusive, so 0 and 9 are refused. Checking and storing under one lock means the
// warning shows the value really in force.
bool ControllerAttrs::set_max_services(int n) {
  std::lock_guard<std::mutex> g(lock_);
  if (n < 1 || n > 8) {
    LOG_WARN("CNTL {}  'Max Services' value: {} must be in the range (1-8) - keeping existing value: {}", mac_address_,
             n, max_services_);
    return false;
  }
  max_services_ = n;
  return true;
}

int ControllerAttrs::get_max_fw_upgrades() const {
  std::lock_guard<std::mutex> g(lock_);
  return max_fw_upgrades_;
}

// Same pattern as set_max_services, with 1 to 16 accepted.
bool ControllerAttrs::set_max_fw_upgrades(int n) {
  std::lock_guard<std::mutex> g(lock_);
  if (n < 1 || n > 16) {
    LOG_WARN("CNTL {}  'Max FW Upgrades' value: {} must be in the range (1-16) - keeping existing value: {}",
             mac_address_, n, max_fw_upgrades_);
    return false;
  }
  max_fw_upgrades_ = n;
  return true;
}

std::string ControllerAttrs::get_srv_cfg_policy() const {
  std::lock_guard<std::mutex> g(lock_);
  return srv_cfg_policy_;
}

// The mapping serves only as a validity test, and the name itself is stored. As the default
// "Disabled" is in the table too, what get_srv_cfg_policy returns can be passed to cfg_policy_map
// without getting nullopt.
bool ControllerAttrs::set_srv_cfg_policy(const std::string& policy) {
  std::lock_guard<std::mutex> g(lock_);
  if (!cfg_policy_map(policy)) {
    LOG_WARN("CNTL {}  'Service Config Policy' value: '{}'' must be one of {} - keeping existing value: '{}'",
             mac_address_, policy, kPolicyNames, srv_cfg_policy_);
    return false;
  }
  srv_cfg_policy_ = policy;
  return true;
}

int ControllerAttrs::get_num_olt_threads() const {
  std::lock_guard<std::mutex> g(lock_);
  return num_olt_threads_;
}

// The smallest accepted value is 1. The queue bound and the field change under the same lock, so
// two concurrent callers cannot leave them with different values.
bool ControllerAttrs::set_num_olt_threads(int n) {
  std::lock_guard<std::mutex> g(lock_);
  if (n < 1) {
    LOG_WARN("CNTL: {}  'OLT Threads' value: {} must be greater than one - keeping existing value: {}", mac_address_,
             n, num_olt_threads_);
    return false;
  }
  // The queue's own lock inside this one: the one nesting the design allows.
  olt_work_queue_.set_maxsize(n);
  num_olt_threads_ = n;
  return true;
}

int ControllerAttrs::get_num_onu_threads() const {
  std::lock_guard<std::mutex> g(lock_);
  return num_onu_threads_;
}

// Zero is valid here, unlike for the OLT threads; get_max_num_onu_threads_per_olt then answers 1.
bool ControllerAttrs::set_num_onu_threads(int n) {
  std::lock_guard<std::mutex> g(lock_);
  if (n < 0) {
    LOG_WARN("CNTL: {}  'ONU Threads' value: {} must be zero or greater - keeping existing value: {}", mac_address_,
             n, num_onu_threads_);
    return false;
  }
  num_onu_threads_ = n;
  return true;
}

// The local count can only be stepped up by one and starts at 0. The state count is a separate
// field, set outright and starting at 65535; nothing here compares or synchronises the two.
void ControllerAttrs::incr_fast_failover_changes_local() {
  std::lock_guard<std::mutex> g(lock_);
  ++fast_failover_changes_local_;
}

int ControllerAttrs::get_fast_failover_changes_local() const {
  std::lock_guard<std::mutex> g(lock_);
  return fast_failover_changes_local_;
}

void ControllerAttrs::set_fast_failover_changes_state(int count) {
  std::lock_guard<std::mutex> g(lock_);
  fast_failover_changes_state_ = count;
}

int ControllerAttrs::get_fast_failover_changes_state() const {
  std::lock_guard<std::mutex> g(lock_);
  return fast_failover_changes_state_;
}

// Replaces the whole list. Its size also feeds get_max_num_onu_threads_per_olt, so a duplicate
// entry would count as another OLT there.
void ControllerAttrs::set_curr_olts(std::vector<std::string> olts) {
  std::lock_guard<std::mutex> g(lock_);
  curr_olts_ = std::move(olts);
}

std::vector<std::string> ControllerAttrs::get_curr_olts() const {
  std::lock_guard<std::mutex> g(lock_);
  return curr_olts_;
}

// Compares the text exactly, so the address must be written the same way as in the list given to
// set_curr_olts.
bool ControllerAttrs::is_olt_on_controller(const std::string& olt_mac) const {
  std::lock_guard<std::mutex> g(lock_);
  return std::find(curr_olts_.begin(), curr_olts_.end(), olt_mac) != curr_olts_.end();
}

int ControllerAttrs::get_max_num_onu_threads_per_olt() const {
  std::lock_guard<std::mutex> g(lock_);
  const int olts = static_cast<int>(curr_olts_.size());
  // Also keeps the division below from dividing by zero before any OLT is known.
  if (olts == 0 || num_onu_threads_ <= 0) return 1;
  // Integer division rounded up: 10 threads and 4 OLTs give (10 + 3) / 4 = 3, and 2 threads and 5
  // OLTs give 6 / 5 = 1. The result is at least 1, but the shares together can exceed the thread
  // count, here 4 * 3 = 12 for 10 threads.
  return (num_onu_threads_ + olts - 1) / olts;
}

// Until make returns, get_onu_stats_scheduler still gives the previous scheduler or null, so make
// must not expect to find the new one there. If make throws, the previous one stays.
void ControllerAttrs::create_onu_stats_scheduler(
    const std::function<std::shared_ptr<OnuStatsScheduler>(ControllerAttrs&)>& make) {
  // Built outside the lock: the scheduler may read settings as it starts.
  std::shared_ptr<OnuStatsScheduler> s = make(*this);
  std::lock_guard<std::mutex> g(lock_);
  onu_stats_scheduler_ = std::move(s);
}

std::shared_ptr<OnuStatsScheduler> ControllerAttrs::get_onu_stats_scheduler() const {
  std::lock_guard<std::mutex> g(lock_);
  return onu_stats_scheduler_;
}

json ControllerAttrs::get_casc_config_olt(const std::string& olt_mac) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = casc_config_.find(olt_mac);
  return it == casc_config_.end() ? json::object() : *it;
}

// Anything but an object, such as null or an array, becomes an empty table, so the lookup by key
// in get_casc_config_olt works on an object.
void ControllerAttrs::set_casc_config_all(json table) {
  std::lock_guard<std::mutex> g(lock_);
  casc_config_ = table.is_object() ? std::move(table) : json::object();
}

json ControllerAttrs::get_casc_status() const {
  std::lock_guard<std::mutex> g(lock_);
  return casc_status_;
}

// Writes the status table that get_casc_status returns, not the configuration table. An entry is
// added for a new OLT and overwritten for a known one.
void ControllerAttrs::set_casc_config_olt(const std::string& olt_mac, const std::string& status) {
  std::lock_guard<std::mutex> g(lock_);
  casc_status_[olt_mac] = status;
}

void ControllerAttrs::clear_casc_status() {
  std::lock_guard<std::mutex> g(lock_);
  casc_status_ = json::object();
}

// Takes effect for a timer that is already armed too, because the callback reads the check when it
// fires.
void ControllerAttrs::set_purge_check(PurgeCheck check) {
  std::lock_guard<std::mutex> g(lock_);
  purge_check_ = std::move(check);
}

// The check run by the timer must not call this itself: has_run() is already true by then, so the
// timer would be replaced and its thread would end up waiting for itself.
void ControllerAttrs::kick_onu_purge_alarm_timer(bool now) {
  // Declared before the guard so that it is destroyed after it. Its destructor joins the old
  // thread, whose callback may be waiting for lock_; joining with the lock held would deadlock.
  std::unique_ptr<OneShotTimer> finished;
  std::lock_guard<std::mutex> g(lock_);
  if (onu_purge_alarm_timer_ && !onu_purge_alarm_timer_->has_run()) return;
  // A timer that has run has at most its last lines to go: joined below,
  // after the lock is released.
  finished = std::move(onu_purge_alarm_timer_);
  const auto delay = now ? std::chrono::nanoseconds(std::chrono::seconds(1))
                         : std::chrono::nanoseconds(std::chrono::minutes(PURGE_PERIOD_MINS));
  // The check and the duration are read at firing time, not when the timer is armed: if the
  // duration goes from 90 to 30 days in between, the purge uses 30.
  onu_purge_alarm_timer_ = std::make_unique<OneShotTimer>(clock_, delay, [this] {
    PurgeCheck check;
    int days = 0;
    {
      std::lock_guard<std::mutex> g2(lock_);
      check = purge_check_;
      days = alarm_history_duration_;
    }
    // Runs without the lock, since the check gets this object and its locking getters would
    // otherwise block on a mutex this thread already holds.
    if (check) check(*this, "ONU", days, alarm_queue_);
  });
}

// Moving the pointer out under the lock leaves each timer to a single caller. A second concurrent
// caller finds null and returns at once, perhaps before the first has finished joining. A later
// kick can arm a new timer.
void ControllerAttrs::stop_onu_purge_alarm_timer() {
  std::unique_ptr<OneShotTimer> timer;
  {
    std::lock_guard<std::mutex> g(lock_);
    timer = std::move(onu_purge_alarm_timer_);
  }
  // Joined outside the lock: a firing timer takes the lock itself.
  if (timer) timer->cancel();
}

// Turns false just before the check starts, so false does not mean that the check has finished.
bool ControllerAttrs::onu_purge_alarm_timer_pending() const {
  std::lock_guard<std::mutex> g(lock_);
  return onu_purge_alarm_timer_ && !onu_purge_alarm_timer_->has_run();
}

json ControllerAttrs::get_olt_ranging(const std::string& olt_mac) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = active_ranging_info_.find(olt_mac);
  return it == active_ranging_info_.end() ? json::object() : *it;
}

// An unknown OLT and an unknown ONU give the same empty object.
json ControllerAttrs::get_onu_ranging(const std::string& olt_mac, const std::string& onu_id) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = active_ranging_info_.find(olt_mac);
  if (it == active_ranging_info_.end()) return json::object();
  auto o = it->find(onu_id);
  return o == it->end() ? json::object() : *o;
}

// Indexing creates the OLT and ONU entries as needed; a repeated call for the same ONU replaces
// both its time and its reg_id.
void ControllerAttrs::set_onu_ranging(const std::string& olt_mac, const std::string& onu_id, int64_t time,
                                      const std::string& reg_id) {
  std::lock_guard<std::mutex> g(lock_);
  active_ranging_info_[olt_mac][onu_id] = json{{"time", time}, {"reg_id", reg_id}};
}

void ControllerAttrs::del_onu_ranging(const std::string& olt_mac, const std::string& onu_id) {
  std::lock_guard<std::mutex> g(lock_);
  if (onu_id.empty()) {
    active_ranging_info_.erase(olt_mac);
    return;
  }
  auto it = active_ranging_info_.find(olt_mac);
  // Erasing an unknown ONU does nothing. Removing the last ONU leaves an empty object under the
  // OLT, which get_olt_ranging reports just like an unknown OLT.
  if (it != active_ranging_info_.end()) it->erase(onu_id);
}

// Both sources end in one test: a missing database document is turned into null, and null or an
// empty document is logged as an error and returned as an empty object. Callers can therefore test
// the result with empty().
json ControllerAttrs::get_onu_state(const std::string& onu_id, std::string_view context) {
  json state;
  if (onu_state_cache_) {
    state = onu_state_cache_->get(onu_id, context);
  } else {
    LOG_DEBUG("ONU: {}  Reading ONU-STATE {}", onu_id, context);
    state = db_.db_get_state("ONU", onu_id).value_or(json());
  }
  if (state.is_null() || state.empty()) {
    LOG_ERROR("ONU: {}  Unable to retrieve ONU-STATE from the database", onu_id);
    return json::object();
  }
  return state;
}

bool ControllerAttrs::update_onu_state(const std::string& onu_id, const json& state, std::string_view context) {
  // Refuses the empty object that get_onu_state returns on failure, so that writing a failed read
  // back cannot overwrite a stored document.
  if (!state.is_object() || state.empty()) return false;
  if (onu_state_cache_) return onu_state_cache_->update(onu_id, state, context);
  LOG_DEBUG("ONU: {}  Updating ONU-STATE {}", onu_id, context);
  // Only a complete document replaces the local copy.
  return db_.db_update_state("ONU", onu_id, state, state.contains("CNTL") ? &state : nullptr);
}

// Only drops the cache entry. With the cache off there is nothing to drop, and the call reports
// success without touching the database.
bool ControllerAttrs::delete_onu_state(const std::string& onu_id, std::string_view context) {
  if (onu_state_cache_) return onu_state_cache_->remove(onu_id, context);
  return true;
}

json ControllerAttrs::get_olt_state(const std::string& olt_mac, std::string_view context) {
  return olt_state_cache_.get_dict(olt_mac, context);
}

std::shared_ptr<OltState> ControllerAttrs::get_olt_state_obj(const std::string& olt_mac, std::string_view context) {
  return olt_state_cache_.get(olt_mac, context);
}

bool ControllerAttrs::update_olt_state(const std::string& olt_mac, const json& state, bool update_db,
                                       std::string_view context) {
  // Same guard as in update_onu_state: an empty or non-object state reaches neither the cache nor
  // the database.
  if (!state.is_object() || state.empty()) return false;
  return olt_state_cache_.update(olt_mac, state, update_db, context);
}

bool ControllerAttrs::delete_olt_state(const std::string& olt_mac, std::string_view context) {
  return olt_state_cache_.remove(olt_mac, context);
}

// The table is built before locking and then swapped in, so readers get either the old object or
// the complete new one.
void ControllerAttrs::init_active_system(json table) {
  auto a = std::make_shared<ActiveSystem>(std::move(table));
  std::lock_guard<std::mutex> g(lock_);
  active_system_ = std::move(a);
}

// Swapped in the same way as the active system, but independently of it: a reader fetching both
// may see one replaced and the other not.
void ControllerAttrs::init_system_status(json table) {
  auto s = std::make_shared<SystemStatus>(std::move(table));
  std::lock_guard<std::mutex> g(lock_);
  system_status_ = std::move(s);
}

std::shared_ptr<ActiveSystem> ControllerAttrs::get_active_system() const {
  std::lock_guard<std::mutex> g(lock_);
  return active_system_;
}

std::shared_ptr<SystemStatus> ControllerAttrs::get_system_status() const {
  std::lock_guard<std::mutex> g(lock_);
  return system_status_;
}

}  // namespace veltrin
