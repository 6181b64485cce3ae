#include "wuro/wuro3/upgrade_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/thread.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/wuro_log.h"

extern char** environ;

namespace wuro {

std::string_view UpgradeModeName(int mode) {
  switch (mode) {
    case 1: return "thread";
    case 2: return "process";
    case 3: return "inline";
    default: return "";
  }
}

std::optional<UpgradeModeEnum> UpgradeMode(std::string_view name) {
  if (name == "thread") return UpgradeModeEnum::Thread;
  if (name == "process") return UpgradeModeEnum::Process;
  if (name == "inline") return UpgradeModeEnum::Inline;
  return std::nullopt;
}

std::string_view upgrade_start_name(UpgradeStart s) {
  switch (s) {
    case UpgradeStart::Started: return "started";
    case UpgradeStart::InProgress: return "in progress";
    case UpgradeStart::Busy: return "busy";
    case UpgradeStart::ControllerLimit: return "controller limit";
    case UpgradeStart::OltLimit: return "OLT limit";
    case UpgradeStart::Failed: return "failed";
  }
  return "failed";
}

namespace {

std::string code_text(const nlohmann::ordered_json& code) {
  if (code.is_string()) return code.get<std::string>();
  return code.dump();
}

std::string default_helper_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "onu_fw_upgrade";
  std::string exe(buf, static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/onu_fw_upgrade";
}

// Console output to the null device and the library's loggers off, for the
// life of the object. Changes the whole process: helper processes only.
class ProcessSilence {
 public:
  ProcessSilence() {
    std::fflush(stdout);
    std::fflush(stderr);
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      saved_out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
      saved_err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
      ::close(null_fd);
    }
    wuro_was_ = wuro_logger().disabled();
    olt_was_ = olt_logger().disabled();
    wuro_logger().set_disabled(true);
    olt_logger().set_disabled(true);
  }
  ~ProcessSilence() {
    std::fflush(stdout);
    std::fflush(stderr);
    if (saved_out_ >= 0) {
      ::dup2(saved_out_, STDOUT_FILENO);
      ::close(saved_out_);
    }
    if (saved_err_ >= 0) {
      ::dup2(saved_err_, STDERR_FILENO);
      ::close(saved_err_);
    }
    wuro_logger().set_disabled(wuro_was_);
    olt_logger().set_disabled(olt_was_);
  }
  ProcessSilence(const ProcessSilence&) = delete;
  ProcessSilence& operator=(const ProcessSilence&) = delete;

 private:
  int saved_out_ = -1;
  int saved_err_ = -1;
  bool wuro_was_ = false;
  bool olt_was_ = false;
};

// Inline jobs run in the caller's thread: its kernel name comes back after.
class ScopedThreadName {
 public:
  ScopedThreadName(const std::string& name, bool restore) : restore_(restore) {
    if (restore_) saved_ = common::thread_name();
    common::set_thread_name(name);
  }
  ~ScopedThreadName() {
    if (restore_) common::set_thread_name(saved_);
  }

 private:
  bool restore_;
  std::string saved_;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

void erase_value(std::vector<std::string>& v, const std::string& s) { std::erase(v, s); }

}  // namespace

DownloadOutcome run_upgrade_job(const FwDownloadArgs& args, const JobRunner& runner, MailboxQueue* status_q,
                                MailboxQueue* result_q, UpgradeModeEnum mode, common::Clock& clock) {
  const auto start = clock.now();
  const bool log_own = !(args.opts.quiet && mode == UpgradeModeEnum::Inline);
  std::string code_for_log;
  try {
    ScopedThreadName name("FW " + args.onu_id, mode == UpgradeModeEnum::Inline);
    std::optional<ProcessSilence> silence;
    if (args.opts.quiet && mode == UpgradeModeEnum::Process) silence.emplace();
    NetworkNamespace ns(args.opts.mgmt_netns.value_or(""));
    if (log_own)
      INFO("UPG-MGR - Firmware download started for OLT {}, ONU {} (pid {}).", args.olt_id, args.onu_id,
           static_cast<long>(::getpid()));
    StatusPost post;
    if (status_q) post = [status_q](const FwUpgradeStatus& r) { status_q->put(r); };
    DownloadOutcome out = runner(args, post);
    if (log_own) {
      if (out.ok)
        INFO("UPG-MGR - Firmware download completed successfully for OLT {}, ONU {}.", args.olt_id, args.onu_id);
      else
        ERROR("UPG-MGR - Firmware download failed with fx_code '{}' for OLT {}, ONU {}.", code_text(out.code),
              args.olt_id, args.onu_id);
    }
    if (result_q) result_q->put(nlohmann::ordered_json::array({args.olt_id, args.onu_id, out.ok, out.code}));
    return out;
  } catch (const std::exception& e) {
    code_for_log = upgrade_exception_text(e.what());
  } catch (...) {
    code_for_log = upgrade_exception_text("unknown error");
  }
  if (log_own)
    ERROR("UPG-MGR - Exception in firmware download process '{}' for OLT {}, ONU {}.", code_for_log, args.olt_id,
          args.onu_id);
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - start);
  if (status_q)
    status_q->put(make_exception_record(args.entity_id, args.file, code_for_log, upgrade_duration_text(elapsed)));
  if (result_q) result_q->put(nlohmann::ordered_json::array({args.olt_id, args.onu_id, false, code_for_log}));
  return DownloadOutcome{false, code_for_log};
}

std::vector<std::string> upgrade_job_argv(const std::string& helper, const FwDownloadArgs& a,
                                          const std::string& fds) {
  const auto& o = a.opts;
  std::vector<std::string> v = {helper,
                                "--job",
                                fds,
                                "-i",
                                a.interface,
                                "-o",
                                a.olt_id,
                                "-u",
                                a.onu_id,
                                "-e",
                                std::to_string(a.entity_id),
                                "-f",
                                a.file,
                                "-w",
                                std::to_string(o.window_size),
                                "-b",
                                std::to_string(o.backoff_divisor),
                                "-d",
                                std::to_string(o.backoff_delay_ms),
                                "-r",
                                std::to_string(o.max_retries),
                                // The helper's command line takes seconds.
                                "--end-timeout",
                                fmt::format("{}", common::Clock::in_seconds(o.end_download_timeout)),
                                "--omci-timeout",
                                fmt::format("{}", common::Clock::in_seconds(o.omci_timeout))};
  for (int i = 0; i < o.verbose; ++i) v.push_back("-v");
  if (o.quiet) v.push_back("-q");
  if (o.extended) v.push_back("-x");
  if (o.ensure_min) v.push_back("--ensure-min");
  if (o.mgmt_netns) {
    v.push_back("--netns");
    v.push_back(*o.mgmt_netns);
  }
  return v;
}

UpgradeManager::UpgradeManager(UpgradeModeEnum mode, Settings s)
    : upgrade_mode_(mode),
      helper_path_(s.helper_path.empty() ? default_helper_path() : s.helper_path),
      runner_(s.runner ? std::move(s.runner) : JobRunner(run_firmware_download)),
      clock_(s.clock),
      lock_timeout_(s.lock_timeout),
      lock_(false, s.clock) {}

UpgradeManager::~UpgradeManager() {
  // Every job is told first, then waited for: the jobs wind down side by
  // side, so the whole shutdown takes one job's stop time, not their sum.
  auto tell = [](Job& job) {
    if (job.thread.joinable()) job.thread.request_stop();
    if (job.pid > 0 && !job.ended) ::kill(job.pid, SIGTERM);
  };
  auto finish = [](Job& job) {
    if (job.thread.joinable()) job.thread.join();
    if (job.pid > 0 && !job.ended) {
      int st = 0;
      while (::waitpid(job.pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
  };
  for (auto& [olt, jobs] : processes_)
    for (auto& [onu, job] : jobs) tell(job);
  for (auto& job : leftover_) tell(job);
  for (auto& [olt, jobs] : processes_)
    for (auto& [onu, job] : jobs) finish(job);
  for (auto& job : leftover_) finish(job);
}

DownloadOutcome UpgradeManager::download_firmware(const std::string& interface, const std::string& olt_id,
                                                  const std::string& onu_id, int entity_id, const std::string& file,
                                                  const FwDownloadOptions& opts) {
  FwDownloadArgs args{interface, olt_id, onu_id, entity_id, file, opts, {}};
  if (upgrade_mode_ == UpgradeModeEnum::Inline)
    return run_upgrade_job(args, runner_, nullptr, nullptr, UpgradeModeEnum::Inline, clock());
  const UpgradeStart s = start_download(args);
  return {s == UpgradeStart::Started || s == UpgradeStart::InProgress, nullptr};
}

UpgradeStart UpgradeManager::start_download(const FwDownloadArgs& args, const UpgradeLimits& limits) {
  const std::string& olt_id = args.olt_id;
  const std::string& onu_id = args.onu_id;
  if (upgrade_mode_ == UpgradeModeEnum::Inline) {
    ERROR("UPG-MGR - Inline mode starts no jobs (OLT {}, ONU {}).", olt_id, onu_id);
    return UpgradeStart::Failed;
  }
  if (!lock_.tryLock(lock_timeout_)) {
    ERROR("UPG-MGR - Failed to acquire lock for firmware download for OLT {}, ONU {}.", olt_id, onu_id);
    return UpgradeStart::Busy;
  }
  // The check for a running job, the limits and the insertion of the new
  // one happen under this one hold, so competing callers never both start
  // a job for one ONU, nor together pass a limit.
  struct Unlock {
    OrvikLock& l;
    ~Unlock() { l.unlock(); }
  } unlock{lock_};

  if (contains(inprogress_[olt_id], onu_id)) {
    INFO("UPG-MGR - ONU firmware upgrade in-progress for OLT {}, ONU {}.", olt_id, onu_id);
    return UpgradeStart::InProgress;
  }
  if (limits.total) {
    std::size_t running = 0;
    for (const auto& [olt, onus] : inprogress_) running += onus.size();
    if (running >= *limits.total) {
      INFO("UPG-MGR - {} downloads in progress, the most allowed: OLT {}, ONU {} waits.", running, olt_id, onu_id);
      return UpgradeStart::ControllerLimit;
    }
  }
  if (limits.per_olt && inprogress_[olt_id].size() >= *limits.per_olt) {
    INFO("UPG-MGR - {} downloads in progress on OLT {}, the most allowed: ONU {} waits.", inprogress_[olt_id].size(),
         olt_id, onu_id);
    return UpgradeStart::OltLimit;
  }
  if (contains(completed_[olt_id], onu_id)) {
    INFO("UPG-MGR - ONU firmware upgrade previously completed, cleaning up");
    cleanup_locked(olt_id, onu_id);
  }
  // Cleanup may have dropped the OLT's tables.
  inprogress_[olt_id];
  completed_[olt_id];
  processes_[olt_id];
  upgrade_status_[olt_id];

  std::string error;
  std::shared_ptr<MailboxQueue> status_q = MailboxQueue::create(&error);
  std::shared_ptr<MailboxQueue> result_q = status_q ? MailboxQueue::create(&error) : nullptr;
  Job job;
  job.entity_id = args.entity_id;
  job.filename = args.file;
  std::string id;
  bool started = false;
  if (status_q && result_q) {
    started = upgrade_mode_ == UpgradeModeEnum::Thread ? start_thread_locked(args, job, status_q, result_q, id)
                                                       : start_process_locked(args, job, *status_q, *result_q, id);
  }
  if (!started || id.empty()) {
    ERROR("UPG-MGR - Failed to start firmware download process for OLT {}, ONU {}.", olt_id, onu_id);
    return UpgradeStart::Failed;
  }
  status_q_[olt_id][onu_id] = std::move(status_q);
  result_q_[olt_id][onu_id] = std::move(result_q);
  processes_[olt_id][onu_id] = std::move(job);
  inprogress_[olt_id].push_back(onu_id);
  INFO("UPG-MGR - ONU firmware upgrade started for OLT {}, ONU {}, pid {}.", olt_id, onu_id, id);
  return UpgradeStart::Started;
}

bool UpgradeManager::start_thread_locked(const FwDownloadArgs& args, Job& job, std::shared_ptr<MailboxQueue> status_q,
                                         std::shared_ptr<MailboxQueue> result_q, std::string& id) {
  auto state = std::make_shared<ThreadState>();
  common::Clock* clk = &clock();
  try {
    job.thread = std::jthread([args, runner = runner_, status_q, result_q, state, clk](std::stop_token stop) {
      FwDownloadArgs a = args;
      a.stop = std::move(stop);
      run_upgrade_job(a, runner, status_q.get(), result_q.get(), UpgradeModeEnum::Thread, *clk);
      state->ended.store(true);
    });
  } catch (const std::system_error& e) {
    ERROR("UPG-MGR - Cannot create download thread: {}", e.what());
    return false;
  }
  job.state = std::move(state);
  id = fmt::format("{}", static_cast<unsigned long>(job.thread.native_handle()));
  return true;
}

bool UpgradeManager::start_process_locked(const FwDownloadArgs& args, Job& job, MailboxQueue& status_q,
                                          MailboxQueue& result_q, std::string& id) {
  const int sw = status_q.write_fd(), sr = status_q.read_fd(), rw = result_q.write_fd();
  const auto argv_s = upgrade_job_argv(helper_path_, args, fmt::format("{},{},{}", sw, sr, rw));
  std::vector<char*> argv;
  for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // dup2 onto itself clears close-on-exec in the child only.
  posix_spawn_file_actions_adddup2(&fa, sw, sw);
  posix_spawn_file_actions_adddup2(&fa, sr, sr);
  posix_spawn_file_actions_adddup2(&fa, rw, rw);
  // The caller's thread may block signals or ignore SIGPIPE; the helper starts clean.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, helper_path_.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ERROR("UPG-MGR - Cannot start {}: {}", helper_path_, std::strerror(rc));
    return false;
  }
  // The helper holds the write ends now.
  status_q.close_write();
  result_q.close_write();
  job.pid = pid;
  id = std::to_string(pid);
  return true;
}

void UpgradeManager::refresh_locked() {
  auto reaped = [](Job& job) {
    if (job.thread.joinable()) {
      if (!job.state || !job.state->ended.load()) return false;
      job.thread.join();
      return true;
    }
    if (job.pid > 0) {
      int st = 0;
      pid_t r = ::waitpid(job.pid, &st, WNOHANG);
      return r == job.pid || (r < 0 && errno == ECHILD);
    }
    return true;
  };
  std::erase_if(leftover_, reaped);

  // Liveness first, then the queues: a job that posted its result before it
  // ended counts as a normal completion.
  for (auto& [olt, jobs] : processes_)
    for (auto& [onu, job] : jobs)
      if (!job.ended && reaped(job)) job.ended = true;

  for (auto& [olt, queues] : status_q_)
    for (auto& [onu, q] : queues)
      if (auto rec = q->take_newest()) upgrade_status_[olt][onu] = std::move(*rec);

  auto complete = [this](const std::string& olt, const std::string& onu) {
    erase_value(inprogress_[olt], onu);
    auto& done = completed_[olt];
    if (!contains(done, onu)) done.push_back(onu);
  };
  for (auto& [olt, queues] : result_q_)
    for (auto& [onu, q] : queues) {
      if (!q->take_newest()) continue;
      auto jobs = processes_.find(olt);
      if (jobs != processes_.end()) {
        auto job = jobs->second.find(onu);
        if (job != jobs->second.end()) job->second.result = true;
      }
      complete(olt, onu);
    }

  for (auto& [olt, jobs] : processes_) {
    for (auto it = jobs.begin(); it != jobs.end();) {
      Job& job = it->second;
      if (!job.ended) {
        ++it;
        continue;
      }
      if (!job.result) {
        const std::string text = upgrade_exception_text(UNEXPECTED_TERMINATION);
        ERROR("UPG-MGR - Exception in firmware download process '{}' for OLT {}, ONU {}.", text, olt, it->first);
        upgrade_status_[olt][it->first] = make_exception_record(job.entity_id, job.filename, text, "");
        complete(olt, it->first);
      }
      it = jobs.erase(it);
    }
  }
}

UpgradeList UpgradeManager::list_locked(const std::map<std::string, std::vector<std::string>>& table,
                                        const std::optional<std::string>& olt_id) const {
  UpgradeList out;
  if (olt_id) {
    auto it = table.find(*olt_id);
    if (it != table.end()) out.onus = it->second;
  } else {
    for (const auto& [olt, onus] : table) out.onus.insert(out.onus.end(), onus.begin(), onus.end());
  }
  return out;
}

UpgradeList UpgradeManager::get_inprogress(const std::optional<std::string>& olt_id) {
  if (!lock_.tryLock(lock_timeout_)) return UpgradeList{true, {}};
  refresh_locked();
  UpgradeList out = list_locked(inprogress_, olt_id);
  lock_.unlock();
  return out;
}

std::optional<std::vector<std::string>> UpgradeManager::try_get_inprogress(const std::optional<std::string>& olt_id) {
  UpgradeList l = get_inprogress(olt_id);
  if (l.busy) return std::nullopt;
  return std::move(l.onus);
}

UpgradeList UpgradeManager::get_completed(const std::optional<std::string>& olt_id) {
  if (!lock_.tryLock(lock_timeout_)) return UpgradeList{true, {}};
  refresh_locked();
  UpgradeList out = list_locked(completed_, olt_id);
  lock_.unlock();
  return out;
}

FwUpgradeStatus UpgradeManager::get_status(const std::string& olt_id, const std::string& onu_id) {
  FwUpgradeStatus out = FwUpgradeStatus::object();
  if (!lock_.tryLock(lock_timeout_)) return out;
  refresh_locked();
  auto olt = upgrade_status_.find(olt_id);
  if (olt != upgrade_status_.end()) {
    auto onu = olt->second.find(onu_id);
    if (onu != olt->second.end()) out = onu->second;
  }
  lock_.unlock();
  return out;
}

void UpgradeManager::cleanup(const std::string& olt_id, const std::string& onu_id) {
  if (!lock_.tryLock(lock_timeout_)) return;
  refresh_locked();
  cleanup_locked(olt_id, onu_id);
  lock_.unlock();
}

void UpgradeManager::cleanup_locked(const std::string& olt_id, const std::string& onu_id) {
  auto ip = inprogress_.find(olt_id);
  // Forgetting a running job would leave it in progress for ever.
  if (ip != inprogress_.end() && contains(ip->second, onu_id)) return;

  if (auto c = completed_.find(olt_id); c != completed_.end()) erase_value(c->second, onu_id);
  if (auto s = upgrade_status_.find(olt_id); s != upgrade_status_.end()) s->second.erase(onu_id);
  if (auto p = processes_.find(olt_id); p != processes_.end()) {
    if (auto j = p->second.find(onu_id); j != p->second.end()) {
      // Its result is in but it has not ended yet.
      leftover_.push_back(std::move(j->second));
      p->second.erase(j);
    }
  }
  if (auto q = status_q_.find(olt_id); q != status_q_.end()) q->second.erase(onu_id);
  if (auto q = result_q_.find(olt_id); q != result_q_.end()) q->second.erase(onu_id);

  if (ip != inprogress_.end() && ip->second.empty()) {
    inprogress_.erase(ip);
    ip = inprogress_.end();
  }
  if (ip == inprogress_.end()) {
    // The other tables go only with the OLT's last finished ONU, so the
    // status of ONUs not yet cleaned up stays.
    auto c = completed_.find(olt_id);
    if (c != completed_.end() && !c->second.empty()) return;
    if (c != completed_.end()) completed_.erase(c);
    upgrade_status_.erase(olt_id);
    if (auto p = processes_.find(olt_id); p != processes_.end()) {
      for (auto& [onu, job] : p->second) leftover_.push_back(std::move(job));
      processes_.erase(p);
    }
    status_q_.erase(olt_id);
    result_q_.erase(olt_id);
  }
}

}  // namespace wuro
