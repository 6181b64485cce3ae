#pragma once
// The one object through which the controller's threads share its settings,
// work queues, alarm queue, state caches and device tables. main builds it
// once; every other component gets a reference.

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/thread.h"
#include "veltrin/devices/active_system.h"
#include "veltrin/devices/dev_api.h"
#include "veltrin/devices/olt_state_cache.h"
#include "veltrin/devices/pass_waits.h"
#include "veltrin/devices/onu_state_cache.h"
#include "veltrin/devices/prioritized_devices.h"
#include "veltrin/devices/system_status.h"
#include "veltrin/devices/work_queues.h"

namespace wuro {
class OrvikApi;
class UpgradeManager;
}  // namespace wuro

namespace veltrin {

class Collections;
class ControllerAttrs;
// Built elsewhere and only held here: the device library's API object and
// firmware upgrade manager, and controller parts of their own.
using wuro::OrvikApi;
using wuro::UpgradeManager;
class SwitchCfg;
class OnuStatsScheduler;
class TypebArmingCache;

// GPON service configuration policies of the device library.
enum class UpdatePolicy { NoCheck, BestEffort, Disallow };
// "Disabled", "Best Effort" or "Strict"; nullopt for any other name.
std::optional<UpdatePolicy> cfg_policy_map(std::string_view name);

// Runs a function once after a delay on the given clock, on its own thread,
// unless cancelled first. Owner thread only; the function runs on the
// timer's thread.
class OneShotTimer {
 public:
  OneShotTimer(common::Clock& clock, common::Clock::duration delay, std::function<void()> fn);
  ~OneShotTimer() { cancel(); }
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Fired or cancelled: it will not run (again). Any thread.
  bool has_run() const { return ended_.load(); }
  // Stops it and waits for its thread; a function already running finishes.
  void cancel();

 private:
  std::atomic<bool> ended_{false};
  common::OwnedThread thread_;
};

// The timed ONU alarm-history purge check the purge timer runs: it queues the
// purge for the alarm worker. Given the attributes, the device type "ONU",
// the alarm history duration in days and the alarm queue.
using PurgeCheck = std::function<void(ControllerAttrs&, std::string_view device_type, int duration_days,
                                      WorkFifo<nlohmann::ordered_json>& alarm_queue)>;

// Any thread. The mutex is held only for one field operation; the queues,
// caches and tables have their own locks. The device-library objects are
// set once, before the threads that read them start.
class ControllerAttrs {
 public:
  // db and clock are not owned and outlive this object.
  ControllerAttrs(Collections& db, std::string mac_address, std::string interface, std::string interface_namespace,
                  std::string version, std::string working_dir, bool use_onu_cache = false,
                  common::Clock& clock = common::default_clock());
  ~ControllerAttrs();
  ControllerAttrs(const ControllerAttrs&) = delete;
  ControllerAttrs& operator=(const ControllerAttrs&) = delete;

  const std::string& get_address() const { return mac_address_; }
  const std::string& get_version() const { return version_; }
  const std::string& get_interface() const { return interface_; }
  const std::string& get_interface_namespace() const { return interface_namespace_; }
  const std::string& get_working_dir() const { return working_dir_; }
  bool uses_onu_cache() const { return onu_state_cache_ != nullptr; }
  common::Clock& clock() const { return clock_; }
  // The controller's collections, for the threads that share these
  // attributes.
  Collections& get_db() const { return db_; }

  // Each stores a non-null object and says whether it did. Shared: the
  // objects are also held by the main loop that built them.
  // Also makes the device seam forward to this API.
  bool set_wuro(std::shared_ptr<OrvikApi> api);
  std::shared_ptr<OrvikApi> get_wuro() const;
  // The seam the passes reach the devices through; a test sets a fake.
  // Null before set_wuro or set_dev_api.
  bool set_dev_api(std::shared_ptr<DevApi> api);
  std::shared_ptr<DevApi> get_dev_api() const;
  // Set before the threads that read them start; read-only afterwards.
  void set_pass_waits(const PassWaits& waits) { pass_waits_ = waits; }
  const PassWaits& get_pass_waits() const { return pass_waits_; }
  bool set_upg_mgr(std::shared_ptr<UpgradeManager> mgr);
  std::shared_ptr<UpgradeManager> get_upg_mgr() const;
  bool set_swi_cfg(std::shared_ptr<SwitchCfg> cfg);
  std::shared_ptr<SwitchCfg> get_swi_cfg() const;
  bool set_typeb_arming_cache(std::shared_ptr<TypebArmingCache> cache);
  std::shared_ptr<TypebArmingCache> get_typeb_arming_cache() const;

  // Setters of ranged settings log a warning and keep the value in force
  // when refused.
  int get_max_services() const;
  bool set_max_services(int n);
  int get_max_fw_upgrades() const;
  bool set_max_fw_upgrades(int n);
  std::string get_srv_cfg_policy() const;
  bool set_srv_cfg_policy(const std::string& policy);
  int get_alarm_history_duration() const;
  bool set_alarm_history_duration(int days);
  int get_stats_sample() const;
  bool set_stats_sample(int seconds);
  int get_rt_stats_sample() const;
  bool set_rt_stats_sample(int seconds);
  int get_toggle_wait_time() const { return toggle_wait_time_.load(); }
  bool set_toggle_wait_time(int seconds);
  int get_upload_interval() const;
  bool set_upload_interval(int minutes);
  int get_olt_timeout() const;
  bool set_olt_timeout(int seconds);
  // A new value also becomes the OLT work queue's bound.
  int get_num_olt_threads() const;
  bool set_num_olt_threads(int n);
  int get_num_onu_threads() const;
  bool set_num_onu_threads(int n);
  bool is_paused() const;
  bool set_paused(bool paused);
  bool get_fast_failover() const;
  bool set_fast_failover(bool on);
  bool get_allow_unprov_onus() const;
  bool set_allow_unprov_onus(bool allow);

  void incr_fast_failover_changes_local();
  int get_fast_failover_changes_local() const;
  void set_fast_failover_changes_state(int count);
  int get_fast_failover_changes_state() const;

  OltWorkQueue& get_olt_work_queue() { return olt_work_queue_; }
  OnuWorkQueue& get_onu_work_queue() { return onu_work_queue_; }
  // One queue for every device; the alarm worker is its only consumer.
  WorkFifo<nlohmann::ordered_json>& get_alarm_queue(std::string_view /*device_type*/ = {},
                                                   std::string_view /*device_id*/ = {}) {
    return alarm_queue_;
  }
  // For the controller statistics.
  size_t get_alarm_queue_length() const { return alarm_queue_.size(); }
  PrioritizedDevices& get_pri_devices() { return pri_devices_; }
  OltStateCache& get_olt_state_cache() { return olt_state_cache_; }
  // Null when the ONU cache is off.
  OnuStateCache* get_onu_state_cache() { return onu_state_cache_.get(); }

  void set_curr_olts(std::vector<std::string> olts);
  std::vector<std::string> get_curr_olts() const;
  bool is_olt_on_controller(const std::string& olt_mac) const;
  // How many ONUs an OLT pass queues at once: the ONU threads shared among
  // the managed OLTs, rounded up; 1 without either.
  int get_max_num_onu_threads_per_olt() const;

  // make builds the scheduler with the device-library objects and this.
  void create_onu_stats_scheduler(const std::function<std::shared_ptr<OnuStatsScheduler>(ControllerAttrs&)>& make);
  // Null before create_onu_stats_scheduler.
  std::shared_ptr<OnuStatsScheduler> get_onu_stats_scheduler() const;

  // The OLT's cascading configuration, or an empty object.
  nlohmann::ordered_json get_casc_config_olt(const std::string& olt_mac) const;
  void set_casc_config_all(nlohmann::ordered_json table);
  // OLT MAC -> cascading status text; a copy.
  nlohmann::ordered_json get_casc_status() const;
  void set_casc_config_olt(const std::string& olt_mac, const std::string& status);
  void clear_casc_status();

  // What the purge timer runs when it fires; until set, it fires without
  // effect.
  void set_purge_check(PurgeCheck check);
  // Arms the one-shot purge timer (1 second with now, else 60 minutes)
  // unless one is pending.
  void kick_onu_purge_alarm_timer(bool now = false);
  void stop_onu_purge_alarm_timer();
  bool onu_purge_alarm_timer_pending() const;

  // OLT MAC -> ONU id -> {"time", "reg_id"}.
  nlohmann::ordered_json get_olt_ranging(const std::string& olt_mac) const;
  nlohmann::ordered_json get_onu_ranging(const std::string& olt_mac, const std::string& onu_id) const;
  void set_onu_ranging(const std::string& olt_mac, const std::string& onu_id, int64_t time,
                       const std::string& reg_id = "");
  // Without an ONU id the whole OLT goes.
  void del_onu_ranging(const std::string& olt_mac, const std::string& onu_id = "");

  // The context only labels debug lines. Empty when nothing is known.
  nlohmann::ordered_json get_onu_state(const std::string& onu_id, std::string_view context = "");
  bool update_onu_state(const std::string& onu_id, const nlohmann::ordered_json& state,
                        std::string_view context = "");
  bool delete_onu_state(const std::string& onu_id, std::string_view context = "");
  nlohmann::ordered_json get_olt_state(const std::string& olt_mac, std::string_view context = "");
  // Null when none can be loaded.
  std::shared_ptr<OltState> get_olt_state_obj(const std::string& olt_mac, std::string_view context = "");
  bool update_olt_state(const std::string& olt_mac, const nlohmann::ordered_json& state, bool update_db = true,
                        std::string_view context = "");
  bool delete_olt_state(const std::string& olt_mac, std::string_view context = "");

  void init_active_system(nlohmann::ordered_json table = nlohmann::ordered_json::object());
  void init_system_status(nlohmann::ordered_json table = nlohmann::ordered_json::object());
  // Null until created. Shared: a later init replaces the table while a
  // worker may still hold the old one.
  std::shared_ptr<ActiveSystem> get_active_system() const;
  std::shared_ptr<SystemStatus> get_system_status() const;

 private:
  Collections& db_;
  common::Clock& clock_;
  const std::string mac_address_;
  const std::string interface_;
  const std::string interface_namespace_;
  const std::string version_;
  const std::string working_dir_;

  mutable std::mutex lock_;
  int max_services_ = 8;
  int max_fw_upgrades_ = 4;
  std::string srv_cfg_policy_ = "Disabled";
  int alarm_history_duration_ = 90;
  int stats_sample_ = 300;
  int rt_stats_sample_ = 1;
  int upload_interval_ = 60;
  int olt_timeout_ = 300;
  std::atomic<int> toggle_wait_time_{65535};
  int num_olt_threads_ = DFLT_NUM_OLT_THREADS;
  int num_onu_threads_ = 0;
  bool paused_ = false;
  bool allow_unprov_onus_ = true;
  bool fast_failover_ = false;
  int fast_failover_changes_local_ = 0;
  int fast_failover_changes_state_ = 65535;
  std::vector<std::string> curr_olts_;
  nlohmann::ordered_json casc_config_ = nlohmann::ordered_json::object();
  nlohmann::ordered_json casc_status_ = nlohmann::ordered_json::object();
  nlohmann::ordered_json active_ranging_info_ = nlohmann::ordered_json::object();
  std::shared_ptr<OnuStatsScheduler> onu_stats_scheduler_;
  std::shared_ptr<OrvikApi> wuro_;
  std::shared_ptr<DevApi> dev_api_;
  PassWaits pass_waits_;
  std::shared_ptr<UpgradeManager> upg_mgr_;
  std::shared_ptr<SwitchCfg> swi_cfg_;
  std::shared_ptr<TypebArmingCache> typeb_arming_cache_;
  std::shared_ptr<ActiveSystem> active_system_;
  std::shared_ptr<SystemStatus> system_status_;
  PurgeCheck purge_check_;
  std::unique_ptr<OneShotTimer> onu_purge_alarm_timer_;

  OltWorkQueue olt_work_queue_;
  OnuWorkQueue onu_work_queue_;
  WorkFifo<nlohmann::ordered_json> alarm_queue_;
  PrioritizedDevices pri_devices_;
  OltStateCache olt_state_cache_;
  std::unique_ptr<OnuStateCache> onu_state_cache_;
};

}  // namespace veltrin
