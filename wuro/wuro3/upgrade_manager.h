#pragma once
// ONU firmware downloads run side by side with the rest of the library: one
// job per (OLT id, ONU id), as a thread, as a helper process or inline in the
// caller, with the newest status record and the result of every job kept per
// OLT.

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "wuro/lib/fw_upgrade_status.h"
#include "wuro/lib/orvik_lock.h"

namespace wuro {

enum class UpgradeModeEnum : int { Thread = 1, Process = 2, Inline = 3 };

// Number to name: 1 "thread", 2 "process", 3 "inline"; "" for other numbers.
std::string_view UpgradeModeName(int mode);
// Name to mode.
std::optional<UpgradeModeEnum> UpgradeMode(std::string_view name);

// The optional arguments of a download; the defaults are the OMCI
// download's constants.
struct FwDownloadOptions {
  int window_size = 256;
  int backoff_divisor = 2;
  int backoff_delay_ms = 5000;
  int max_retries = 4;
  int verbose = 0;
  bool quiet = true;
  common::Clock::duration end_download_timeout{};  // zero: automatic
  common::Clock::duration omci_timeout = std::chrono::seconds(3);
  bool ensure_min = false;
  std::optional<std::string> mgmt_netns;
  bool extended = false;
};

// Everything one download needs.
struct FwDownloadArgs {
  std::string interface;
  std::string olt_id;  // the OLT MAC
  std::string onu_id;  // XGS-PON serial (OMCI download) or ONU MAC with ":" (DPoE download)
  int entity_id = 0;
  std::string file;
  FwDownloadOptions opts;
  // Asked to stop (the manager going away): the download ends between two
  // sections or blocks, within one response time-out. Never crosses a
  // process boundary: a helper process is stopped with SIGTERM.
  std::stop_token stop;
};

// Runs one download: posts status records through `post` (may be empty) and
// returns the outcome. May throw; the job body turns an exception into the
// exception record.
using JobRunner = std::function<DownloadOutcome(const FwDownloadArgs&, const StatusPost& post)>;

// The download the ONU id selects: the OMCI download for a serial, the DPoE
// download for an id holding ":" (the ONU MAC).
DownloadOutcome run_firmware_download(const FwDownloadArgs& args, const StatusPost& post);

// The job body, shared by the three modes; either queue may be null. Quiet
// is always passed to the download. In process mode (the helper) quiet also
// sends the process's console output to the null device and switches its
// loggers off while the body runs; inline it keeps only the body's own
// messages out of the log; a job thread logs them. Nothing process-wide is
// touched outside process mode. Never throws.
DownloadOutcome run_upgrade_job(const FwDownloadArgs& args, const JobRunner& runner, MailboxQueue* status_q,
                                MailboxQueue* result_q, UpgradeModeEnum mode, common::Clock& clock);

// The helper's arguments for one job; `fds` is "status_write,status_read,result_write".
std::vector<std::string> upgrade_job_argv(const std::string& helper, const FwDownloadArgs& args,
                                          const std::string& fds);

// The ONU ids of a query, or busy: the manager's lock stayed taken for the
// whole bounded wait, so the lists are unknown, which is never "none".
// Immutable after construction.
struct UpgradeList {
  bool busy = false;
  std::vector<std::string> onus;
};

// How a request to start a job ended.
enum class UpgradeStart {
  Started,
  InProgress,       // the ONU's job was already running: nothing new started
  Busy,             // the lock stayed taken for the whole bounded wait
  ControllerLimit,  // limits.total jobs already run
  OltLimit,         // limits.per_olt jobs already run on the job's OLT
  Failed,           // the job could not be started
};
std::string_view upgrade_start_name(UpgradeStart s);

// Limits that the manager checks in the same lock hold that starts the job,
// so competing callers never run more than the limit. Immutable after
// construction.
struct UpgradeLimits {
  std::optional<std::size_t> total;    // jobs in progress over every OLT
  std::optional<std::size_t> per_olt;  // jobs in progress on the job's OLT
};

// The tables live in the creating process and are touched only under the
// manager's lock, taken with a bounded wait. Any thread.
class UpgradeManager {
 public:
  struct Settings {
    // The helper program of process mode; empty: "onu_fw_upgrade" next to
    // the running executable.
    std::string helper_path;
    // The download of thread and inline modes; empty: run_firmware_download.
    JobRunner runner;
    common::Clock* clock = nullptr;  // null: common::default_clock()
    common::Clock::duration lock_timeout = OrvikLock::DEFAULT_TIMEOUT;
  };

  explicit UpgradeManager(UpgradeModeEnum mode = UpgradeModeEnum::Process) : UpgradeManager(mode, Settings{}) {}
  UpgradeManager(UpgradeModeEnum mode, Settings settings);
  // Asks every job thread to stop and joins them (a download ends within
  // one response time-out), and ends running helper processes.
  ~UpgradeManager();
  UpgradeManager(const UpgradeManager&) = delete;
  UpgradeManager& operator=(const UpgradeManager&) = delete;

  // Inline: the download's (ok, code). Otherwise (true, null) when the job
  // started or was already running, (false, null) when the lock was busy or
  // the job could not start.
  DownloadOutcome download_firmware(const std::string& interface, const std::string& olt_id,
                                    const std::string& onu_id, int entity_id, const std::string& file,
                                    const FwDownloadOptions& opts = {});
  // Thread and process modes: checks the limits and starts the job in one
  // lock hold. Inline mode starts nothing (Failed).
  UpgradeStart start_download(const FwDownloadArgs& args, const UpgradeLimits& limits = {});

  // Copies, or busy. No OLT id: every OLT's list.
  UpgradeList get_inprogress(const std::optional<std::string>& olt_id = std::nullopt);
  UpgradeList get_completed(const std::optional<std::string>& olt_id = std::nullopt);
  // The in-progress ONU ids, or nullopt while the lock stays busy: a caller
  // must read that as "may be upgrading", never as "none".
  std::optional<std::vector<std::string>> try_get_inprogress(const std::optional<std::string>& olt_id = std::nullopt);
  // The newest status record, or {}.
  FwUpgradeStatus get_status(const std::string& olt_id, const std::string& onu_id);
  // Forgets a finished download; an ONU still in progress is left alone.
  void cleanup(const std::string& olt_id, const std::string& onu_id);

  UpgradeModeEnum upgrade_mode() const { return upgrade_mode_; }
  const std::string& helper_path() const { return helper_path_; }

 private:
  // Shared with the job thread, which may outlive the manager's tables.
  struct ThreadState {
    std::atomic<bool> ended{false};
  };
  struct Job {
    std::jthread thread;                   // thread mode
    std::shared_ptr<ThreadState> state;    // thread mode
    pid_t pid = -1;                        // process mode
    int entity_id = 0;
    std::string filename;
    bool result = false;
    bool ended = false;
  };
  // Shared: a thread-mode job writes into the queues it was given.
  using QueueTable = std::map<std::string, std::map<std::string, std::shared_ptr<MailboxQueue>>>;

  void refresh_locked();
  UpgradeList list_locked(const std::map<std::string, std::vector<std::string>>& table,
                          const std::optional<std::string>& olt_id) const;
  void cleanup_locked(const std::string& olt_id, const std::string& onu_id);
  bool start_thread_locked(const FwDownloadArgs& args, Job& job, std::shared_ptr<MailboxQueue> status_q,
                           std::shared_ptr<MailboxQueue> result_q, std::string& id);
  bool start_process_locked(const FwDownloadArgs& args, Job& job, MailboxQueue& status_q, MailboxQueue& result_q,
                            std::string& id);
  common::Clock& clock() const { return clock_ ? *clock_ : common::default_clock(); }

  const UpgradeModeEnum upgrade_mode_;
  const std::string helper_path_;
  const JobRunner runner_;
  common::Clock* const clock_;
  const common::Clock::duration lock_timeout_;

  std::map<std::string, std::vector<std::string>> inprogress_;
  std::map<std::string, std::vector<std::string>> completed_;
  std::map<std::string, std::map<std::string, Job>> processes_;
  std::map<std::string, std::map<std::string, FwUpgradeStatus>> upgrade_status_;
  QueueTable status_q_;
  QueueTable result_q_;
  // Jobs cleaned up after their result but before they ended: reaped later.
  std::vector<Job> leftover_;
  OrvikLock lock_;
};

}  // namespace wuro
