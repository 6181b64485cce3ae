/*
 * Runs the controller's main loop: a pass reads and applies the configuration, finds the OLTs,
 * queues them for the worker threads, waits until they are done and stores the state. cntl_main
 * builds one CntlMain, calls setup() once, run_pass() until the running flag is cleared, and
 * finish() at the end. The state document goes by reference through the steps of a pass and is
 * written last. Loop and workers meet in the OLT work queue and the active-system table, so an OLT
 * is listed there before it is queued. A step supplied through the services replaces the built-in
 * one.
 */
#include "veltrin/cntl/cntl_main.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <iostream>
#include <set>

#include "common/daemon_logging.h"
#include "common/dict_utils.h"
#include "common/thread.h"
#include "veltrin/cntl/cntl_cascading.h"
#include "veltrin/cntl/cntl_olts.h"
#include "veltrin/devices/controller_passes.h"
#include "veltrin/devices/switch_cfg.h"
#include "veltrin/devices/workers.h"
#include "veltrin/log/exception_report.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"
#include "wuro/wuro3/orvik_api.h"
#include "wuro/wuro3/upgrade_manager.h"

namespace veltrin {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// cntl_main looks at it between passes and once a second during the delay; the constructor hands
// it to the batch waits of the OLT passes. The dispatch loops do not test it, so the loop ends
// only after the current pass has returned.
std::atomic<bool> g_running{true};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler may only touch a lock-free flag");

// The longest single wait for room in the queue. dispatch_singles checks after each one whether
// the prioritised devices have changed.
constexpr auto kSpaceWait = 5s;
constexpr auto kDoneWait = 1s;

using common::member;

// A whole number from a JSON number (a real is cut), else the default.
int64_t whole(const json& v, int64_t dflt) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return dflt;
}

// Only a JSON true counts; the number 1 and the text "true" do not.
bool is_true(const json& v) { return v.is_boolean() && v.get<bool>(); }

using common::section;

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

void erase_all(std::vector<std::string>& v, const std::string& x) { v.erase(std::remove(v.begin(), v.end(), x), v.end()); }

// A pair is an object keyed by OLT address. Anything else gives an empty list, which
// dispatch_pairs then refuses for not holding two addresses.
std::vector<std::string> pair_macs(const json& pair) {
  std::vector<std::string> out;
  if (pair.is_object())
    for (auto it = pair.begin(); it != pair.end(); ++it) out.push_back(it.key());
  return out;
}

// Returned as a set so that dispatch_singles can compare two snapshots with ==.
std::set<std::string> prioritized_keys(PrioritizedDevices& pd) {
  std::set<std::string> out;
  for (const auto& [mac, entry] : pd.get_prioritized_olts(false)) out.insert(mac);
  return out;
}

// Local date and time with milliseconds.
std::string local_time_text(common::Clock::wall_time t) {
  const auto since = t.time_since_epoch();
  const std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:03}", buf, ms);
}

// Hours:minutes:seconds with microseconds.
std::string duration_text(common::Clock::duration d) {
  // 3725000042 microseconds give s = 3725 and the text 1:02:05.000042. Hours are not wrapped at
  // 24.
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  const int64_t s = us / 1'000'000;
  return fmt::format("{}:{:02}:{:02}.{:06}", s / 3600, (s / 60) % 60, s % 60, us % 1'000'000);
}

}  // namespace

void cntl_stop_running() { g_running.store(false); }
void cntl_set_running() { g_running.store(true); }
bool cntl_is_running() { return g_running.load(); }

void SupervisedThreads::add(SupervisedThread* t) {
  std::lock_guard<std::mutex> g(m_);
  // Adding a thread twice keeps one entry, so it is looked at once per pass.
  if (std::find(threads_.begin(), threads_.end(), t) == threads_.end()) threads_.push_back(t);
}

void SupervisedThreads::remove(SupervisedThread* t) {
  // The same mutex is held while restart_dead calls start(). Once this returns, the loop is not
  // inside t and will not call it again, so the owner may destroy it.
  std::lock_guard<std::mutex> g(m_);
  threads_.erase(std::remove(threads_.begin(), threads_.end(), t), threads_.end());
}

int SupervisedThreads::restart_dead(const std::string& cntl_mac) {
  std::lock_guard<std::mutex> g(m_);
  int n = 0;
  for (SupervisedThread* t : threads_) {
    // A thread that ended on purpose has should_run() false and is left alone; only one that died
    // while wanted is started.
    if (t->alive() || !t->should_run()) continue;
    LOG_ERROR("CNTL {}  {} thread is not running - restarting", cntl_mac, t->thread_label());
    // Runs with m_ held, so start() must not call add() or remove() for a thread already on the
    // list. CntlHeartbeat keeps to this by adding itself only while it is not listed.
    t->start();
    ++n;
  }
  return n;
}

SupervisedThreads& cntl_supervised_threads() {
  // Built at the first call, so it is ready for any user whatever the order in which other statics
  // are initialised.
  static SupervisedThreads threads;
  return threads;
}

// Moves pairs with at least one prioritised OLT to the front. The walk runs backwards, so those
// keep their order and the others come out reversed: A, B, C, D with B and D prioritised become B,
// D, C, A. Without prioritised OLTs the order is unchanged.
std::vector<json> cntl_order_pairs(std::vector<json> pairs, const std::vector<std::string>& prioritized) {
  if (prioritized.empty()) return pairs;
  std::deque<json> out;
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    const std::vector<std::string> macs = pair_macs(*it);
    const bool pri = std::any_of(macs.begin(), macs.end(), [&](const std::string& m) { return contains(prioritized, m); });
    if (pri)
      out.push_front(std::move(*it));
    else
      out.push_back(std::move(*it));
  }
  return {std::make_move_iterator(out.begin()), std::make_move_iterator(out.end())};
}

// Queues the addresses in olts and takes the accepted ones out, so what is left is what the caller
// must try again. queue.add answers 1 for accepted, 0 for an OLT still being processed and -1 for
// no room; only the last makes this return true.
bool _enqueue_olt(std::vector<std::string>& olts, OltWorkQueue& queue, bool gather_stats_cycle,
                  const std::vector<std::string>& new_olts, ActiveSystem& active, const std::string& cntl_mac,
                  ControllerAttrs&, bool priority, const json* pair) {
  // A pair travels as one entry of two addresses. The number of tries is rounded up: three single
  // OLTs give 3, the two addresses of a pair give (2 + 2 - 1) / 2 = 1.
  const size_t size = pair ? 2 : 1;
  // Each entry is tried once per call: one refused because its OLT is still
  // queued would otherwise be retried at once, for as long as it stays.
  size_t tries = (olts.size() + size - 1) / size;
  while (!olts.empty() && tries-- > 0) {
    const size_t n = std::min(size, olts.size());
    std::vector<std::string> macs(olts.begin(), olts.begin() + static_cast<std::ptrdiff_t>(n));
    OltWorkEntry entry;
    entry.olt_mac_addrs = macs;
    entry.olt_gather_stats_cycle = gather_stats_cycle;
    entry.new_olt_addrs = new_olts;
    if (pair) entry.protect_pair = *pair;
    // Listed before the add: a worker that finishes the OLT at once updates
    // its list, which it cannot do for an OLT not listed yet.
    const json table = active.get_dict();
    // Remembers which addresses this call listed. A refusal takes only those off again, since one
    // listed earlier may belong to work still going on.
    std::vector<std::string> added;
    for (const auto& m : macs)
      if (!table.contains(m)) {
        active.add_olt(m);
        added.push_back(m);
      }
    const int r = queue.add(entry, priority);
    if (r != 1)
      for (const auto& m : added) active.remove_olt(m);
    // Leaves before the erase below, so the refused addresses stay at the front for the next call.
    if (r == -1) return true;
    if (r == 0) {
      // Goes to the back while the erase below removes the front copy: A, B with A refused becomes
      // B, A, and B gets its turn.
      olts.insert(olts.end(), macs.begin(), macs.end());
      LOG_WARN("CNTL {} OLTs {} Still Processing", cntl_mac, olt_list_text(entry));
    } else {
      for (const auto& m : macs) {
        if (contains(added, m))
          LOG_INFO(">>> OLT {}  (Added)", m);
        else
          LOG_DEBUG(">>> OLT {}  (Existing)", m);
      }
    }
    olts.erase(olts.begin(), olts.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return false;
}

CntlMain::CntlMain(json& state, ControllerAttrs& attrs, Collections& db, CntlMainServices services)
    : state_(state),
      attrs_(attrs),
      db_(db),
      services_(std::move(services)),
      clock_(attrs.clock()),
      mac_(attrs.get_address()),
      takeovers_(std::make_unique<PrimaryTakeovers>()) {
  // Passes handed in are not owned here and must outlive the workers, which are built with a
  // reference to them.
  if (services_.passes) {
    passes_ = services_.passes;
  } else {
    // A batch wait of an OLT pass gives up once the loop is told to stop.
    own_passes_ = std::make_unique<ControllerPasses>(attrs_, OltPassSteps::not_built(), [] { return !cntl_is_running(); });
    passes_ = own_passes_.get();
  }
}

// Covers the case where setup() throws. After a normal end this is the second call of finish(),
// which must therefore stand being repeated.
CntlMain::~CntlMain() { finish(); }

std::vector<int> CntlMain::olt_worker_numbers() const {
  std::vector<int> out;
  for (const auto& w : olt_workers_) out.push_back(w->number());
  return out;
}

// Must run once before the first pass, which relies on the tables and helper objects set up here.
// Helpers without a maker in the services are left out, except the upgrade manager and the switch
// configuration, which have a built-in version.
void CntlMain::setup() {
  if (services_.make_upgrade_manager) {
    upg_mgr_ = services_.make_upgrade_manager(attrs_);
  } else {
    wuro::UpgradeManager::Settings s;
    s.clock = &clock_;
    upg_mgr_ = std::make_shared<wuro::UpgradeManager>(wuro::UpgradeModeEnum::Thread, std::move(s));
  }
  attrs_.set_upg_mgr(upg_mgr_);
  attrs_.set_swi_cfg(services_.make_switch_cfg ? services_.make_switch_cfg(attrs_)
                                              : std::make_shared<SwitchCfg>(db_, clock_));

  // Tests for the key first, because operator[] on a JSON object would add a missing one to the
  // state. A table of the wrong type counts as empty.
  auto table = [&](const char* key) {
    return state_.is_object() && state_.contains(key) && state_[key].is_object() ? state_[key] : json::object();
  };
  // Starts from the tables in the state handed in, so an OLT known before a restart and gone since
  // is still noticed by remove_lost_olts.
  attrs_.init_active_system(table("System"));
  attrs_.init_system_status(table("System Status"));

  if (services_.make_alarm_worker) alarm_worker_ = services_.make_alarm_worker(attrs_);
  if (alarm_worker_) alarm_worker_->start();
  if (services_.make_onu_stats_scheduler) attrs_.create_onu_stats_scheduler(services_.make_onu_stats_scheduler);
  if (services_.make_cfg_listener) cfg_listener_ = services_.make_cfg_listener(db_, attrs_);
  if (cfg_listener_) cfg_listener_->start();

  LOG_INFO("CNTL {}  Running PON Controller Version: {}", mac_, attrs_.get_version());
  common::set_thread_name("CNTL Main");
  if (is_true(member(state_, "CNTL", "Pause"))) LOG_INFO("CNTL {}  Paused", mac_);
}

void CntlMain::supervise() {
  // These two are owned by this object and checked here, apart from the shared list.
  for (SupervisedThread* t : {alarm_worker_.get(), cfg_listener_.get()}) {
    if (!t || t->alive() || !t->should_run()) continue;
    LOG_ERROR("CNTL {}  {} thread is not running - restarting", mac_, t->thread_label());
    t->start();
  }
  cntl_supervised_threads().restart_dead(mac_);
}

// One turn of the loop; returns the seconds to wait before the next, or 0 after a shutdown. A
// failed read skips the work on OLTs and state but still supervises the threads and closes the
// take-over bookkeeping.
int CntlMain::run_pass() {
  const common::Clock::time_point started = clock_.now();
  LOG_DEBUG("***** Main Loop Starting for {} *****", mac_);
  supervise();

  bool cfg_ok = false;
  if (db_.db_create_defaults()) {
    json cfg = db_.db_get_config("CNTL", mac_, &state_);
    // The read reports its failure through the state document; an empty configuration is treated
    // as a failure too.
    read_failed_ = is_true(member(state_, "CNTL", "CFG Read Failed")) || cfg.empty();
    if (read_failed_) {
      LOG_ALERT("CNTL {}  Configuration Read Failed - Aborting Controller processing", mac_);
    } else {
      // Replaced only after a good read, so cfg_ holds the last usable configuration while reads
      // fail.
      cfg_ = std::move(cfg);
      cfg_read_ = true;
      cfg_ok = true;
    }
  } else {
    LOG_ALERT("CNTL {} Unable to create defaults - Aborting Controller processing", mac_);
  }

  if (cfg_ok) {
    // A state without "Interface" has not been initialised yet, so this normally runs in the first
    // pass only.
    if (!section(state_, "CNTL").contains("Interface")) {
      if (services_.cntl_init_state) {
        services_.cntl_init_state(state_, attrs_);
      } else {
        cntl_init_state(state_, attrs_);
        cntl_set_wuro_version(state_, wuro::OrvikApi::getVersion());
      }
    }

    // Stays null when the read fails. The is_object() tests further on then keep it from being
    // purged or written over the stored history.
    json history;
    if (auto h = db_.db_get_alarm_history("CNTL", mac_, attrs_.get_version())) {
      history = std::move(*h);
    } else {
      LOG_WARN("CNTL {}  Alarm History Read Failed", mac_);
    }
    json rules = services_.alarm_get_config ? services_.alarm_get_config(attrs_, cfg_, state_) : json();
    bool stats_cycle = false;
    const json& alarm_cfg = member(state_, "CNTL", "CNTL-ALARM-CFG");
    // Without its alarm rules the controller's configuration is not applied in this pass: no
    // statistics cycle is decided and the last cycle time stays. The OLTs are still processed,
    // under the "Pause" value already in the state.
    if (alarm_cfg.is_string() && alarm_cfg.get<std::string>().find("Not Found") != std::string::npos) {
      LOG_ALERT("CNTL {}  Alarm Configuration Read Failed", mac_);
    } else {
      CntlConfigResult r;
      if (services_.cntl_config) {
        r = services_.cntl_config(cfg_, rules, state_, last_stats_time_, attrs_, db_, history);
      } else {
        CntlConfigHooks hooks;
        hooks.alarm_eval = services_.alarm_eval;
        r = cntl_config(attrs_.get_wuro().get(), cfg_, rules, state_, last_stats_time_, upg_mgr_.get(), attrs_, db_,
                        history, hooks);
      }
      stats_cycle = r.gather_stats_cycle;
      last_stats_time_ = r.last_stats_time;
      if (r.shutdown) {
        // The state is written; the loop ends, stops its threads and the
        // program exits with status 0.
        cntl_stop_running();
        return 0;
      }
    }

    // Looks at the state and not at the configuration, as cntl_config has just mirrored the
    // setting there. A paused pass still publishes its tables and stores the state.
    if (!is_true(member(state_, "CNTL", "Pause"))) {
      if (services_.chk_alarm_history_cfg) services_.chk_alarm_history_cfg(attrs_, cfg_, state_, history);
      // Comes before the dispatch, which waits for the workers to empty the queue.
      size_workers(cfg_);

      std::vector<std::string> new_olts;
      // A copy of the table as the last pass left it, for discovery to compare with.
      const json active_last = attrs_.get_active_system()->get_dict();
      std::vector<std::string> managed;
      if (services_.cntl_get_olts) {
        managed = services_.cntl_get_olts(attrs_, db_, cfg_, state_, active_last, new_olts);
      } else if (auto api = attrs_.get_wuro()) {
        managed = cntl_get_olts(*api, mac_, cfg_, state_, active_last, new_olts, attrs_, db_, takeovers_.get());
      }
      attrs_.set_curr_olts(managed);

      if (services_.cntl_check_cascading_groups) {
        services_.cntl_check_cascading_groups(attrs_, db_, cfg_, state_, managed);
      } else if (auto api = attrs_.get_wuro()) {
        cntl_check_cascading_groups(*api, attrs_, db_, cfg_, state_, managed);
      }

      // No value and an empty list differ: without a value nothing is removed or queued in this
      // pass, while an empty list just means that each OLT is handled singly.
      std::optional<std::vector<json>> pairs =
          services_.cntl_check_typeb_peers ? services_.cntl_check_typeb_peers(attrs_, managed) : std::vector<json>{};
      // OLTs the pairing dropped count as removed in this pass.
      attrs_.set_curr_olts(managed);
      if (pairs) {
        // The order matters. dispatch_pairs takes the paired OLTs out of managed so that
        // dispatch_singles sees only the rest; removing lost OLTs after that would take the paired
        // ones for lost.
        remove_lost_olts(managed);
        dispatch_pairs(*pairs, managed, stats_cycle, new_olts);
        dispatch_singles(managed, stats_cycle, new_olts);
      }
      purge_alarms(history);
    }

    // Fills "System Status" in the state, which print_status prints and finish_state stores, so it
    // has to come first.
    publish_system_tables();
    print_status();
    finish_state(rules, history, stats_cycle, started);
  }

  if (!is_true(member(state_, "CNTL", "Pause"))) {
    const std::string took = duration_text(clock_.now() - started);
    if (cfg_read_ && is_true(member(cfg_, "CNTL", "Show Loop Time")))
      LOG_INFO("***** Main Loop time is {}", took);
    else
      LOG_DEBUG("***** Main Loop time is {}", took);
    LOG_DEBUG("***** Main Loop Ending *****");
  }

  // Every pass ends here, the ones that claimed nothing too: a take-over is
  // only ever compared with the pass just before it.
  takeovers_->end_pass();

  // After a failed read the default delay applies, even though cfg_ may still hold an earlier one.
  if (!cfg_read_ || read_failed_) return kCntlDefaultLoopDelaySecs;
  return static_cast<int>(whole(member(cfg_, "CNTL", "Loop Delay"), kCntlDefaultLoopDelaySecs));
}

void CntlMain::size_workers(const json& cfg) {
  // Negative counts are taken as 0, and the bonus workers are added on top: a configured 0 still
  // leaves NUM_BONUS_OLT_THREADS of them.
  const auto want_olt = static_cast<size_t>(
      std::max<int64_t>(0, whole(member(cfg, "CNTL", "OLT Threads"), 0)) + NUM_BONUS_OLT_THREADS);
  const auto want_onu = static_cast<size_t>(std::max<int64_t>(0, whole(member(cfg, "CNTL", "ONU Threads"), 0)));
  // A database client for each thread before more threads start; shrunk
  // only once the surplus workers were told to stop.
  db_.db().set_pool_size(common::mongo::controller_pool_size(std::max(want_olt, olt_workers_.size()),
                                                             std::max(want_onu, onu_workers_.size())));
  while (olt_workers_.size() < want_olt) {
    // The number is the position in the list, so the current workers are numbered 0 upwards
    // without gaps. A new one may reuse the number of a retired worker that is still finishing.
    auto w = std::make_unique<OltWorker>(static_cast<int>(olt_workers_.size()), attrs_.get_olt_work_queue(), attrs_,
                                         *passes_);
    w->start();
    olt_workers_.push_back(std::move(w));
  }
  while (olt_workers_.size() > want_olt) {
    // Told to stop but kept until finish(), where it is joined. Destroying it here would hold up
    // the pass for the entry it is working on.
    olt_workers_.back()->stop();
    retired_olt_workers_.push_back(std::move(olt_workers_.back()));
    olt_workers_.pop_back();
  }
  while (onu_workers_.size() < want_onu) {
    auto w = std::make_unique<OnuWorker>(static_cast<int>(onu_workers_.size()), attrs_.get_onu_work_queue(), attrs_,
                                         *passes_);
    w->start();
    onu_workers_.push_back(std::move(w));
  }
  while (onu_workers_.size() > want_onu) {
    onu_workers_.back()->stop();
    retired_onu_workers_.push_back(std::move(onu_workers_.back()));
    onu_workers_.pop_back();
  }
  db_.db().set_pool_size(common::mongo::controller_pool_size(want_olt, want_onu));
}

void CntlMain::remove_lost_olts(const std::vector<std::string>& managed) {
  std::shared_ptr<ActiveSystem> active = attrs_.get_active_system();
  // A copy, so the loop is not disturbed by workers that update the table meanwhile.
  const json table = active->get_dict();
  std::vector<std::string> removed;
  for (auto it = table.begin(); it != table.end(); ++it) {
    const std::string& olt = it.key();
    if (contains(managed, olt)) continue;
    LOG_WARN("CNTL {}  OLT {} removed", mac_, olt);
    const std::string text = "OLT " + olt + " Removed from system";
    db_.log_update("OLT", "1-ALERT", olt, "OLT Removed");
    db_.log_update("CNTL", "1-ALERT", mac_, text);
    // The value under an OLT lists its ONUs; each one gets a record of its own, as it is lost
    // together with the OLT.
    if (it->is_array())
      for (const auto& onu : *it)
        if (onu.is_string()) db_.log_update("ONU", "1-ALERT", onu.get<std::string>(), text);
    if (auto api = attrs_.get_wuro())
      if (auto obj = api->getOltByAddress(olt)) api->delete_device(obj, false);
    attrs_.delete_olt_state(olt, "OLT removed");
    removed.push_back(olt);
  }
  // The table entries go last. If a step above throws, the OLTs are still listed and the next pass
  // handles them again.
  for (const auto& olt : removed) active->remove_olt(olt);
}

void CntlMain::dispatch_pairs(const std::vector<json>& pairs, std::vector<std::string>& managed, bool stats_cycle,
                              const std::vector<std::string>& new_olts) {
  if (pairs.empty()) return;
  OltWorkQueue& q = attrs_.get_olt_work_queue();
  const std::set<std::string> pri = prioritized_keys(attrs_.get_pri_devices());
  const std::vector<json> ordered = cntl_order_pairs(pairs, std::vector<std::string>(pri.begin(), pri.end()));
  std::shared_ptr<ActiveSystem> active = attrs_.get_active_system();
  for (const json& pair : ordered) {
    std::vector<std::string> macs = pair_macs(pair);
    // Done before the checks, so the OLTs of a refused pair are not processed as single ones
    // either.
    for (const auto& m : macs) erase_all(managed, m);
    if (macs.size() != 2) {
      LOG_ERROR("CNTL {}  Invalid protection pair {}", mac_, pair.dump());
      continue;
    }
    bool known = true;
    for (const auto& m : macs) {
      if (passes_->has_olt(m)) continue;
      LOG_ERROR("CNTL {} OLT {}  Not found in WURO, so protected OLTs {} and {} will not be processed", mac_, m,
                macs[0], macs[1]);
      known = false;
      break;
    }
    if (!known) continue;
    while (true) {
      // Tried until the queue takes the pair: a full queue leaves both addresses in macs, and a
      // pair still being processed is put back. The priority flag stays false, since the order of
      // the pairs already puts the urgent ones first.
      _enqueue_olt(macs, q, stats_cycle, new_olts, *active, mac_, attrs_, false, &pair);
      if (macs.empty()) break;
      q.queue_avail(kSpaceWait);
    }
  }
}

// Queues the unpaired OLTs and returns when all of them are done. Each round reads the prioritised
// devices afresh, so one that becomes urgent during the pass overtakes those not queued yet.
void CntlMain::dispatch_singles(std::vector<std::string>& managed, bool stats_cycle,
                                const std::vector<std::string>& new_olts) {
  OltWorkQueue& q = attrs_.get_olt_work_queue();
  PrioritizedDevices& pd = attrs_.get_pri_devices();
  std::shared_ptr<ActiveSystem> active = attrs_.get_active_system();
  std::vector<std::string> ordinary = managed;
  std::vector<std::string> prioritized;
  while (true) {
    // Prioritised OLTs that are already in the queue. They cannot be added now but must be looked
    // at again before the pass ends.
    std::set<std::string> waiting;
    for (const std::string& m : prioritized_keys(pd)) {
      if (!contains(managed, m)) {
        // A priority for an OLT that is not handled singly in this pass is dropped, or the loop
        // would wait for it without end.
        pd.remove_prioritized_olt(m);
      } else if (!q.olt_queued(m)) {
        // Moved from one list to the other, so the OLT is not queued a second time as an ordinary
        // one.
        erase_all(ordinary, m);
        if (!contains(prioritized, m)) {
          prioritized.push_back(m);
          LOG_INFO("CNTL {}  Prioritizing OLT {}", mac_, m);
        }
      } else {
        waiting.insert(m);
      }
    }
    const bool full = _enqueue_olt(prioritized, q, stats_cycle, new_olts, *active, mac_, attrs_, true);
    // Ordinary OLTs get a try only if the prioritised ones met no full queue; otherwise they could
    // take the next free place.
    if (!full) _enqueue_olt(ordinary, q, stats_cycle, new_olts, *active, mac_, attrs_, false);
    if (!ordinary.empty()) {
      // Waits for room, but goes round early when the set of prioritised OLTs is no longer the one
      // this round saw.
      while (!q.queue_avail(kSpaceWait) && prioritized_keys(pd) == waiting) {
      }
      continue;
    }
    // Reached once no ordinary OLT is left to queue. The short wait lets the loop pick up a new
    // priority while the last OLTs are still being processed.
    const bool remaining = q.olts_remaining(kDoneWait);
    // A waiting OLT still prioritised once it is done was prioritised again
    // during its pass: it goes round once more.
    if (!remaining && prioritized.empty() && waiting.empty()) break;
  }
}

void CntlMain::purge_alarms(json& history) {
  const common::Clock::time_point now = clock_.now();
  // The first pass purges at once, as last_purge_ is still empty; later ones wait for the period
  // to run out.
  if (last_purge_ && now - *last_purge_ < std::chrono::seconds(kCntlPurgePeriodSecs)) return;
  const int days = attrs_.get_alarm_history_duration();
  if (services_.hdl_purge_old_alarms && history.is_object()) services_.hdl_purge_old_alarms(mac_, history, days);
  if (services_.chk_alarm_history_timed_purge) services_.chk_alarm_history_timed_purge(attrs_, "OLT", days);
  // The ONU timer is started once, together with the first purge.
  if (!last_purge_) attrs_.kick_onu_purge_alarm_timer(true);
  last_purge_ = now;
}

void CntlMain::publish_system_tables() {
  std::shared_ptr<SystemStatus> status = attrs_.get_system_status();
  std::shared_ptr<ActiveSystem> active = attrs_.get_active_system();
  const json before = status->get_dict();
  // The counts are brought up to date first and the table is then read again, so the state gets
  // the new numbers. The earlier copy only supplies the keys.
  for (auto it = before.begin(); it != before.end(); ++it) status->update_active_count(it.key());
  state_["System"] = active->get_dict();
  const json now = status->get_dict();
  state_["System Status"] = now;
  json& olts = section(state_, "OLTs");
  // operator[] adds a missing key as null, which this test then turns into an empty list.
  if (!olts["Disallowed"].is_array()) olts["Disallowed"] = json::array();
  json& disallowed = olts["Disallowed"];
  for (auto it = now.begin(); it != now.end(); ++it) {
    const std::string olt = it.key();
    // An entry without a readable state counts as "Unspecified" and so comes off the disallowed
    // list. An OLT missing from the status table is not visited and keeps its place there.
    const json& cls = it->is_object() ? it->value("OLT State", json("Unspecified")) : json("Unspecified");
    auto at = std::find(disallowed.begin(), disallowed.end(), json(olt));
    if (cls == "Disallowed") {
      if (at == disallowed.end()) disallowed.push_back(olt);
    } else if (at != disallowed.end()) {
      disallowed.erase(at);
    }
  }
}

void CntlMain::print_status() {
  // Compared and printed without regard to key order: discovery rebuilds
  // the table in the order the OLTs answered.
  const nlohmann::json status = nlohmann::json(state_["System Status"]);
  const common::Clock::time_point now = clock_.now();
  if (!last_status_ || *last_status_ != status || !last_print_ ||
      now - *last_print_ > std::chrono::seconds(kCntlStatusPrintPeriodSecs)) {
    std::ostream& out = services_.status_out ? *services_.status_out : std::cout;
    out << local_time_text(clock_.wall_now()) << "          Veltrin      System Status " << status.dump(4) << '\n';
    out.flush();
    last_print_ = now;
  }
  last_status_ = status;
}

void CntlMain::finish_state(const json& rules, json& history, bool stats_cycle, common::Clock::time_point started) {
  const bool have_rules = rules.is_object() && !rules.empty();
  // The state is both what the rules are checked against and where the alarms are entered, hence
  // passed twice.
  if (have_rules && services_.alarm_eval) services_.alarm_eval("STATE", rules, state_, state_, history);

  json& cntl = section(state_, "CNTL");
  // A missing or non-numeric count starts from 0, so the first pass writes 1.
  cntl["Loop Count"] = whole(cntl.value("Loop Count", json(0)), 0) + 1;
  cntl["Loop Time"] = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - started).count();
  const json& wanted = member(cfg_, "CNTL", "Write Stats Count");
  const json configured = wanted.is_number() ? wanted : json(0);
  // Changing the configured number, say from 3 to 4, asks for a statistics record at once. The new
  // number is kept in the state so that the next pass does not write another. stats_cycle is a
  // copy here and last_stats_time_ is untouched, so the regular interval does not shift.
  if (!cntl.contains("Write Stats Count") || cntl["Write Stats Count"] != configured) {
    stats_cycle = true;
    cntl["Write Stats Count"] = configured;
    LOG_INFO("CNTL {}  Writing statistics record", mac_);
  }

  if (services_.cntl_stats) {
    services_.cntl_stats(attrs_, db_, state_, rules, stats_cycle, history, counts_);
  } else {
    CntlStatsHooks hooks;
    hooks.alarm_eval = services_.alarm_eval;
    cntl_stats(attrs_, db_, mac_, state_, rules, stats_cycle, history, counts_, hooks);
  }
  // Comes after the alarm evaluation and the statistics step, both of which are given the history
  // and may add to it.
  if (history.is_object()) db_.db_put_alarm_history("CNTL", mac_, history);

  const json casc = attrs_.get_casc_status();
  if (casc.is_object() && !casc.empty()) {
    json& cascading = section(state_, "Cascading");
    if (cascading.contains("Groups") && cascading["Groups"].is_object())
      for (auto& group : cascading["Groups"]) {
        if (!group.is_object() || !group.contains("Members") || !group["Members"].is_object()) continue;
        // A member without a reported status becomes "Unknown" instead of keeping the value of an
        // earlier pass.
        for (auto it = group["Members"].begin(); it != group["Members"].end(); ++it)
          *it = casc.contains(it.key()) ? casc[it.key()] : json("Unknown");
      }
  }

  // Read once, so the attributes and the state get the same number even if another change is
  // counted meanwhile.
  const int changes = attrs_.get_fast_failover_changes_local();
  attrs_.set_fast_failover_changes_state(changes);
  json& protection = section(state_, "Protection");
  protection["Fast Failover Changes"] = changes;
  // cntl_config compares the setting with this mirror on the next pass; a state without the key
  // counts as a change.
  protection["Fast Failover"] = attrs_.get_fast_failover();

  // Writes the whole document, so whatever a pass wants stored must be in state_ by now.
  db_.db_put_state("CNTL", mac_, state_);
}

void CntlMain::finish() {
  attrs_.stop_onu_purge_alarm_timer();
  // All workers are told to stop before the first one is joined, so they finish side by side and
  // the waits do not add up.
  for (auto& w : olt_workers_) w->stop();
  for (auto& w : onu_workers_) w->stop();
  // Each join takes at most the entry its worker is on.
  olt_workers_.clear();
  onu_workers_.clear();
  // Workers dropped by size_workers are joined here as well.
  retired_olt_workers_.clear();
  retired_onu_workers_.clear();
  if (cfg_listener_) cfg_listener_->stop();
  if (alarm_worker_) alarm_worker_->stop();
  // A purge the worker was handling may have armed the timer again.
  attrs_.stop_onu_purge_alarm_timer();
}

void cntl_main(json& state, ControllerAttrs& attrs, Collections& db, CntlMainServices services) {
  CntlMain loop(state, attrs, db, std::move(services));
  loop.setup();
  common::Clock& clock = attrs.clock();
  while (cntl_is_running()) {
    // Set anew each time round, so a pass that throws is followed by the default wait.
    int delay = kCntlDefaultLoopDelaySecs;
    try {
      delay = loop.run_pass();
    } catch (...) {
      // A pass that fails is logged and the next one tries again.
      const std::string why = report_caught_exception();
      LOG_ALERT("CNTL {}  Main Loop pass aborted: {}", attrs.get_address(), why);
    }
    // In steps of a second, so a stop is seen soon.
    for (int i = 0; i < delay && cntl_is_running(); ++i) clock.sleep_for(1s);
  }
  loop.finish();
}

}  // namespace veltrin
