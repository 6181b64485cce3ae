#pragma once
// The controller's main loop. Each pass re-reads the controller's
// configuration, sizes the worker pools, discovers and claims OLTs, puts
// them on the OLT work queue (Type-B pairs first, then prioritised OLTs,
// then the rest), waits until the workers are done with them, purges old
// alarms once an hour, publishes the system tables and writes "CNTL-STATE".
// It also restarts the controller threads it finds dead.

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "veltrin/cntl/cntl_config.h"
#include "veltrin/cntl/cntl_state.h"
#include "veltrin/cntl/cntl_stats.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/supervised_thread.h"
#include "veltrin/devices/work_queues.h"
#include "veltrin/devices/workers.h"

namespace wuro {
class OrvikApi;
class UpgradeManager;
}  // namespace wuro

namespace veltrin {

class ActiveSystem;
class Collections;
class ControllerAttrs;
class OnuStatsScheduler;
class PrimaryTakeovers;
class SwitchCfg;

inline constexpr int NUM_BONUS_OLT_THREADS = 4;
inline constexpr int kCntlPurgePeriodSecs = PURGE_PERIOD_MINS * 60;
inline constexpr int kCntlStatusPrintPeriodSecs = 900;
inline constexpr int kCntlDefaultLoopDelaySecs = 3;

// Clears the process-wide running flag; the loop ends after its current
// pass. Async-signal-safe: it only stores to a lock-free atomic.
void cntl_stop_running();
// Sets the flag again, for a second start in one process (and tests).
void cntl_set_running();
bool cntl_is_running();

// Threads started outside the main loop (the heartbeat) that the loop
// supervises while they are listed. Any thread; the loop calls into the
// listed threads under the list's lock, so a thread that leaves the list
// (its destructor) waits for a restart in progress.
class SupervisedThreads {
 public:
  void add(SupervisedThread* t);
  void remove(SupervisedThread* t);
  // Restarts every listed thread that died; how many it restarted.
  int restart_dead(const std::string& cntl_mac);

 private:
  std::mutex m_;
  std::vector<SupervisedThread*> threads_;
};
SupervisedThreads& cntl_supervised_threads();

// The steps of a pass and the parts the loop creates, each with its default
// named beside it. The alarm, listener, Type-B and statistics-scheduler
// parts default to doing nothing until they exist. Immutable once
// handed to the loop.
struct CntlMainServices {
  using json = nlohmann::ordered_json;

  // ---- Created at set-up ----
  // Null: a wuro::UpgradeManager in thread mode on the attributes' clock.
  std::function<std::shared_ptr<wuro::UpgradeManager>(ControllerAttrs&)> make_upgrade_manager;
  // Null: a SwitchCfg on the controller's database and the attributes' clock.
  std::function<std::shared_ptr<SwitchCfg>(ControllerAttrs&)> make_switch_cfg;
  // The Alarm Worker (worker id 1 on the alarm queue). Null: none.
  std::function<std::unique_ptr<SupervisedThread>(ControllerAttrs&)> make_alarm_worker;
  // Null: no scheduler.
  std::function<std::shared_ptr<OnuStatsScheduler>(ControllerAttrs&)> make_onu_stats_scheduler;
  // The configuration change listener. Null: none.
  std::function<std::unique_ptr<SupervisedThread>(Collections&, ControllerAttrs&)> make_cfg_listener;
  // What the workers run. Null: ControllerPasses with the steps not built
  // yet (controller_passes.h).
  // Not owned; outlives the loop.
  WorkerPasses* passes = nullptr;
  // "System Status" prints. Null: standard output.
  std::ostream* status_out = nullptr;

  // ---- Steps of a pass ----
  // The controller's alarm rules (alarm_get_config of "CNTL"); it records
  // the rule set's name, or one containing "Not Found", in
  // state["CNTL"]["CNTL-ALARM-CFG"]. Null: no rules (null).
  std::function<json(ControllerAttrs&, const json& cntl_cfg, json& state)> alarm_get_config;
  // Rule evaluation with the alarm updates (alarm_check + alarm_update).
  // Called only with rules. Null: nothing evaluated.
  CntlAlarmEval alarm_eval;
  // chk_alarm_history_cfg of the controller. Null: nothing.
  std::function<void(ControllerAttrs&, const json& cntl_cfg, json& state, json& history)> chk_alarm_history_cfg;
  // hdl_purge_old_alarms of "CNTL"; whether entries went. Null: nothing.
  std::function<bool(const std::string& cntl_mac, json& history, int days)> hdl_purge_old_alarms;
  // chk_alarm_history_timed_purge of "OLT". Null: nothing.
  std::function<void(ControllerAttrs&, std::string_view device_type, int days)> chk_alarm_history_timed_purge;
  // Null: cntl_config.
  std::function<CntlConfigResult(const json& cntl_cfg, const json& rules, json& state, double last_stats_time,
                                 ControllerAttrs&, Collections&, json& history)>
      cntl_config;
  // Null: cntl_init_state followed by cntl_set_wuro_version.
  std::function<void(json& state, ControllerAttrs&)> cntl_init_state;
  // Null: cntl_stats.
  std::function<void(ControllerAttrs&, Collections&, json& state, const json& rules, bool stats_cycle,
                     json& history, CntlDeviceCounts& counts)>
      cntl_stats;
  // Discovery and claiming; appends first claims to new_olts. Null:
  // cntl_get_olts on the attributes' OrvikApi (no OLTs without one).
  std::function<std::vector<std::string>(ControllerAttrs&, Collections&, const json& cntl_cfg, json& state,
                                         const json& active_system, std::vector<std::string>& new_olts)>
      cntl_get_olts;
  // Null: cntl_check_cascading_groups on the attributes' OrvikApi.
  std::function<void(ControllerAttrs&, Collections&, const json& cntl_cfg, json& state,
                     const std::vector<std::string>& managed)>
      cntl_check_cascading_groups;
  // The Type-B pair records; drops invalid pair members from managed.
  // nullopt when an OLT-CFG cannot be read. Null: no pairs.
  std::function<std::optional<std::vector<json>>(ControllerAttrs&, std::vector<std::string>& managed)>
      cntl_check_typeb_peers;
};

// The pair records in dispatch order: unchanged when no OLT is prioritised;
// otherwise taken from the end, a pair with a prioritised member put at the
// front and any other at the back. A pair record's two keys are its OLTs.
std::vector<nlohmann::ordered_json> cntl_order_pairs(std::vector<nlohmann::ordered_json> pairs,
                                                     const std::vector<std::string>& prioritized);

// Puts the OLTs of `olts` on the queue, one entry each (two for a pair),
// removing the queued ones from the list. An entry refused because one of
// its OLTs is still queued goes to the end of the list with a warning and
// is not tried again in this call. New OLTs are added to `active`. True
// when the queue had no room; the unqueued OLTs stay in the list.
bool _enqueue_olt(std::vector<std::string>& olts, OltWorkQueue& queue, bool gather_stats_cycle,
                  const std::vector<std::string>& new_olts, ActiveSystem& active, const std::string& cntl_mac,
                  ControllerAttrs& attrs, bool priority = false, const nlohmann::ordered_json* pair = nullptr);

// The loop's set-up, passes and ending one by one; cntl_main runs them.
// Owner thread only (the main loop's); the state, attributes and database
// outlive it.
class CntlMain {
 public:
  CntlMain(nlohmann::ordered_json& state, ControllerAttrs& attrs, Collections& db, CntlMainServices services = {});
  ~CntlMain();
  CntlMain(const CntlMain&) = delete;
  CntlMain& operator=(const CntlMain&) = delete;

  void setup();
  // One pass, after setup; the seconds to sleep before the next. A pass
  // that applies "Shutdown" ends there and clears the running flag.
  int run_pass();
  // Stops the purge timer, the workers, the listener and the alarm worker.
  void finish();

  size_t olt_worker_count() const { return olt_workers_.size(); }
  size_t onu_worker_count() const { return onu_workers_.size(); }
  // Numbers of the running OLT workers, in list order.
  std::vector<int> olt_worker_numbers() const;
  SupervisedThread* alarm_worker() const { return alarm_worker_.get(); }
  SupervisedThread* cfg_listener() const { return cfg_listener_.get(); }

 private:
  using json = nlohmann::ordered_json;

  void supervise();
  void size_workers(const json& cfg);
  void remove_lost_olts(const std::vector<std::string>& managed);
  void dispatch_pairs(const std::vector<json>& pairs, std::vector<std::string>& managed, bool stats_cycle,
                      const std::vector<std::string>& new_olts);
  void dispatch_singles(std::vector<std::string>& managed, bool stats_cycle,
                        const std::vector<std::string>& new_olts);
  void purge_alarms(json& history);
  void publish_system_tables();
  void print_status();
  void finish_state(const json& rules, json& history, bool stats_cycle, common::Clock::time_point started);

  json& state_;
  ControllerAttrs& attrs_;
  Collections& db_;
  CntlMainServices services_;
  common::Clock& clock_;
  std::string mac_;

  std::unique_ptr<WorkerPasses> own_passes_;
  WorkerPasses* passes_ = nullptr;
  std::shared_ptr<wuro::UpgradeManager> upg_mgr_;
  std::unique_ptr<SupervisedThread> alarm_worker_;
  std::unique_ptr<SupervisedThread> cfg_listener_;
  std::unique_ptr<PrimaryTakeovers> takeovers_;

  std::vector<std::unique_ptr<OltWorker>> olt_workers_;
  std::vector<std::unique_ptr<OnuWorker>> onu_workers_;
  // Stopped workers end by themselves within a second; they are joined at
  // finish so no thread outlives what it uses.
  std::vector<std::unique_ptr<OltWorker>> retired_olt_workers_;
  std::vector<std::unique_ptr<OnuWorker>> retired_onu_workers_;

  json cfg_;
  bool cfg_read_ = false;
  bool read_failed_ = false;
  double last_stats_time_ = 0;
  std::optional<common::Clock::time_point> last_purge_;
  CntlDeviceCounts counts_;
  std::optional<nlohmann::json> last_status_;  // key order does not count
  std::optional<common::Clock::time_point> last_print_;
};

// Set-up, then passes while the running flag is set, each followed by the
// loop delay, then the ending. Returns once the flag is cleared.
void cntl_main(nlohmann::ordered_json& state, ControllerAttrs& attrs, Collections& db,
               CntlMainServices services = {});

}  // namespace veltrin
