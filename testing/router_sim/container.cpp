/*
 * Runs one supervised process tree in a private mount namespace and lets callers run further
 * commands inside it. The expected order is register_app, activate, exec or stats as often as
 * wanted, deactivate, unregister. Registration leaves the parsed mounts in mounts_; activate turns
 * them into a list of steps that a forked child carries out before its exec. A drain thread then
 * copies the child's pipe into output_ and wakes waiters through cv_. The mutex m_ guards the
 * shared state, and helpers ending in _locked expect the caller to hold it.
 */
#include "testing/router_sim/container.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "common/command.h"

namespace router_sim {

namespace fs = std::filesystem;
using dravel::platform::kOk;

namespace {

// Refuses relative paths, parent steps, blanks, quotes and backslashes. For example "/data/../etc"
// fails on its second part, while "/data/a..b" passes because whole path parts are compared.
bool clean_absolute(const std::string& p) {
  if (p.empty() || p[0] != '/') return false;
  for (const auto& part : fs::path(p))
    if (part == "..") return false;
  return p.find_first_of(" \t\n\r\"'\\") == std::string::npos;
}

// The caller's PATH is searched first, then the usual system directories, so a bare environment
// still finds the program. An unset PATH leaves an empty first entry, which the loop skips rather
// than reading it as the current directory.
std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string d;
  while (std::getline(ss, d, ':')) {
    if (d.empty()) continue;
    const auto f = d + "/" + name;
    if (::access(f.c_str(), X_OK) == 0) return f;
  }
  return std::nullopt;
}

// One step the child takes before it execs supervisord; built before the
// fork, so that the child only makes system calls.
struct Step {
  // Steps run in vector order, so a mount's target has to be made by an earlier step or exist
  // already. Empty c and d are handed to mount as null pointers.
  enum Kind { mkdir_, touch_, mount_ } kind;
  std::string a, b, c, d;  // mkdir/touch: a; mount: source a, target b, type c, data d
  unsigned long flags = 0;
  std::string what;        // told on the pipe when the step fails
};

// Carries on after partial writes and EINTR. Other errors end it silently, since the failing child
// has no second channel to report on.
void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Ends the child with status 127 through _exit, which skips the exit handlers and stdio buffers
// copied from the parent. With errno 13 the text is "container: <what> e13".
[[noreturn]] void child_fail(int fd, const std::string& what) {
  // Only the pre-built text and the errno digits: no allocation after fork.
  const int e = errno;
  // 11 is the length of "container: " with its blank.
  write_all(fd, "container: ", 11);
  write_all(fd, what.c_str(), what.size());
  char num[16];
  int n = 0;
  int v = e;
  char rev[16];
  // Digits come out lowest first: 13 gives '3' then '1' in rev, and the copy into num turns them
  // round. The do loop makes 0 print one digit.
  do {
    rev[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 15);
  int k = 0;
  num[k++] = ' ';
  num[k++] = 'e';
  while (n > 0) num[k++] = rev[--n];
  num[k++] = '\n';
  write_all(fd, num, static_cast<size_t>(k));
  ::_exit(127);
}

// Parents of `p` below the first existing one that lies inside a writable
// layer (/etc and /opt are overlays inside the container), outermost first.
std::vector<std::string> parents_to_make(const std::string& p) {
  std::vector<std::string> out;
  // Nothing is tested for existence here: "/etc/halvo/veltrin/x" gives "/etc", "/etc/halvo" and
  // "/etc/halvo/veltrin". The caller filters by layer, and the child accepts directories that
  // exist already.
  for (fs::path q = fs::path(p).parent_path(); q != q.root_path() && !q.empty(); q = q.parent_path())
    out.insert(out.begin(), q.string());
  return out;
}

// The closing slash keeps a name such as "/etcetera/x" out. It also means "/etc" itself does not
// match, so callers testing a directory append a slash.
bool inside_layer(const std::string& p) {
  return p.starts_with("/etc/") || p.starts_with("/opt/");
}

// Divides until the value is below one step or the largest unit is reached. 1536 becomes "1.50KiB"
// in binary and "1.54kB" in decimal form; 512 stays "512B" without decimals.
std::string human_bytes(double b, bool binary) {
  const char* units_bin[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  const char* units_dec[] = {"B", "kB", "MB", "GB", "TB"};
  const double step = binary ? 1024.0 : 1000.0;
  int i = 0;
  while (b >= step && i < 4) {
    b /= step;
    ++i;
  }
  return i == 0 ? fmt::format("{:.0f}{}", b, binary ? units_bin[0] : units_dec[0])
                : fmt::format("{:.2f}{}", b, binary ? units_bin[i] : units_dec[i]);
}

// Times are in clock ticks and memory in pages, as the kernel gives them; stats converts them.
struct ProcStat {
  pid_t ppid = 0;
  unsigned long long utime = 0, stime = 0, starttime = 0;
  long long rss_pages = 0;
};

// Returns nothing for a process that has gone, which is normal while /proc is being walked.
std::optional<ProcStat> read_stat(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The command name stands in parentheses and may itself hold blanks or parentheses, so splitting
  // starts after the last one.
  auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> v;
  std::string w;
  while (in >> w) v.push_back(w);
  // Fields from the state on: state is field 3, so field n is v[n - 3].
  if (v.size() < 22) return std::nullopt;
  ProcStat st;
  // Field 4 is v[1]; the lines below take fields 14, 15, 22 and 24 by the same shift.
  st.ppid = static_cast<pid_t>(std::stol(v[1]));
  st.utime = std::stoull(v[11]);
  st.stime = std::stoull(v[12]);
  st.starttime = std::stoull(v[19]);
  st.rss_pages = std::stoll(v[21]);
  return st;
}

}  // namespace

// On failure `mounts` may already hold the entries accepted before the bad word, so a caller
// should use it only after true.
bool parse_run_options(const std::string& options, std::vector<ContainerMount>& mounts, std::string& why) {
  mounts.clear();
  if (options.size() > 511) {
    why = "run options longer than 511 characters";
    return false;
  }
  std::istringstream in(options);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  for (size_t i = 0; i < w.size(); ++i) {
    const auto& t = w[i];
    // Empty for the last word, so a trailing "-v" or "--network" falls through to the refusal at
    // the end.
    const std::string next = i + 1 < w.size() ? w[i + 1] : "";
    if (t == "--network" && next == "host") {
      ++i;
    } else if (t == "--cap-add=SYS_ADMIN" || t == "--cap-add=NET_ADMIN") {
    } else if (t == "--log-opt" && next == "max-size=100m") {
      ++i;
    } else if (t == "-v" && !next.empty()) {
      // The split is at the first colon; a later colon stays part of the target.
      const auto colon = next.find(':');
      if (colon == std::string::npos) {
        why = "mount without a target: " + next;
        return false;
      }
      ContainerMount m{next.substr(0, colon), next.substr(colon + 1)};
      if (!clean_absolute(m.source) || !clean_absolute(m.target)) {
        why = "mount paths must be plain absolute paths: " + next;
        return false;
      }
      mounts.push_back(std::move(m));
      ++i;
    } else {
      why = "run option not accepted: " + t;
      return false;
    }
  }
  return true;
}

// Throws when the directory cannot be made. `local_path` is kept and called again at each
// activation, so whatever it refers to must outlive this object.
ContainerStandIn::ContainerStandIn(std::string dir, std::function<std::string(std::string_view)> local_path)
    : dir_(std::move(dir)), local_path_(std::move(local_path)) {
  fs::create_directories(dir_);
}

// Stops a running container but does not unregister it, so the unpacked image stays on disk.
ContainerStandIn::~ContainerStandIn() {
  deactivate();
}

// Needs m_ held. A later success does not clear last_error_, so the text is meaningful only right
// after a failure.
Status ContainerStandIn::fail_locked(Status s, std::string why) {
  last_error_ = std::move(why);
  return s;
}

std::string ContainerStandIn::last_error() const {
  std::lock_guard g(m_);
  return last_error_;
}

Status ContainerStandIn::register_app(const std::string& image_path, const std::string& run_options) {
  std::lock_guard g(m_);
  if (registered_) return fail_locked(dravel::platform::kExists, "an image is registered already");
  // Parsed into a local vector, so a refused registration leaves mounts_ as it was.
  std::vector<ContainerMount> mounts;
  std::string why;
  if (!parse_run_options(run_options, mounts, why)) return fail_locked(dravel::platform::kInvalidArgument, why);
  for (const auto& m : mounts) {
    std::error_code ec;
    if (!fs::exists(local_path_(m.source), ec))
      return fail_locked(dravel::platform::kNotFound, "mount source missing: " + m.source);
  }
  const auto image = local_path_(image_path);
  std::error_code ec;
  if (!fs::is_regular_file(image, ec)) return fail_locked(dravel::platform::kNotFound, "image missing: " + image_path);
  // Clears what an earlier image or a broken unpack left, so that old files do not mix with the
  // new ones.
  fs::remove_all(image_dir(), ec);
  fs::create_directories(image_dir());
  auto r = common::run_command({"tar", "-xzf", image, "-C", image_dir()});
  if (!r.ok()) return fail_locked(dravel::platform::kFailed, "image unpack failed: " + r.err + r.error);
  // State changes only after the unpack succeeded; after a failure before this point the caller
  // may simply register again.
  mounts_ = std::move(mounts);
  registered_ = true;
  return kOk;
}

// Only as fresh as the last reap_locked call, so operations that depend on the answer reap first.
bool ContainerStandIn::alive_locked() const { return pid_ > 0 && !exited_; }

// Collects an exit without blocking. Once the child is reaped the kernel may reuse its pid, so
// exited_ keeps later calls from waiting for or signalling that number.
void ContainerStandIn::reap_locked() {
  if (pid_ <= 0 || exited_) return;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    exited_ = true;
    exit_status_ = st;
  }
}

Status ContainerStandIn::activate() {
  std::unique_lock g(m_);
  // Notices a container that ended by itself, so that it can be started again without a
  // deactivate.
  reap_locked();
  if (!registered_) return fail_locked(dravel::platform::kNotFound, "no image registered");
  // reading: activating a running container answers the code that counts as
  // success, "already active".
  if (alive_locked()) return dravel::platform::kApphostActivated;
  if (drain_.joinable()) drain_.join();
  const auto supervisord = find_in_path("supervisord");
  if (!supervisord) return fail_locked(dravel::platform::kNotFound, "supervisord is not installed");
  if (!fs::is_directory("/opt") || !fs::is_directory("/etc"))
    return fail_locked(dravel::platform::kNotFound, "/etc and /opt are needed as mount points");

  // Made on the host as a mount point only; the child covers it with a tmpfs in its own namespace.
  // Overlay needs its upper and work directories on one filesystem, and that tmpfs supplies it.
  const std::string scratch = dir_ + "/ns";
  fs::create_directories(scratch);
  std::vector<Step> steps;
  steps.push_back({Step::mount_, "tmpfs", scratch, "tmpfs", "mode=0755", 0, "tmpfs on the scratch directory"});
  // For "etc" the overlay data is lowerdir=/etc, upperdir=<scratch>/etc-u and
  // workdir=<scratch>/etc-w. Both directories must exist before the mount.
  for (const char* top : {"etc", "opt"}) {
    steps.push_back({Step::mkdir_, scratch + "/" + top + "-u", "", "", "", 0, "mkdir overlay upper"});
    steps.push_back({Step::mkdir_, scratch + "/" + top + "-w", "", "", "", 0, "mkdir overlay work"});
    // reading: /etc and /opt are overlays inside the container, so that its
    // mount points are made there and never on the host's own directories.
    steps.push_back({Step::mount_, "overlay", std::string("/") + top, "overlay",
                     fmt::format("lowerdir=/{0},upperdir={1}/{0}-u,workdir={1}/{0}-w", top, scratch), 0,
                     std::string("overlay on /") + top});
  }
  // Comes after the overlays, so these directories land in the upper layers. The tmpfs then hides
  // whatever the host keeps under the same names.
  for (const char* d : {"/etc/halvo", "/opt/halvo"}) {
    steps.push_back({Step::mkdir_, d, "", "", "", 0, std::string("mkdir ") + d});
    steps.push_back({Step::mount_, "tmpfs", d, "tmpfs", "mode=0755", 0, std::string("tmpfs on ") + d});
  }
  steps.push_back({Step::mkdir_, "/opt/halvo/veltrin", "", "", "", 0, "mkdir /opt/halvo/veltrin"});
  // Must follow the tmpfs on /opt/halvo, which would otherwise cover the image.
  steps.push_back({Step::mount_, image_dir(), "/opt/halvo/veltrin", "", "", MS_BIND | MS_REC, "bind the image"});
  // Comes last and in option order, so these binds lie on top of the earlier mounts.
  for (const auto& m : mounts_) {
    const auto src = local_path_(m.source);
    std::error_code ec;
    const bool is_dir = fs::is_directory(src, ec);
    // Checked again because the source may have gone since registration; failing here is cheaper
    // than failing in the child.
    if (!fs::exists(src, ec)) return fail_locked(dravel::platform::kNotFound, "mount source missing: " + m.source);
    // An existing target inside a layer still gets its mount point made: a path found on the host
    // under /etc/halvo is hidden by the fresh tmpfs and would be missing in the child.
    if (!fs::exists(m.target, ec) || inside_layer(m.target)) {
      if (!inside_layer(m.target))
        return fail_locked(dravel::platform::kNotFound, "mount target missing outside /etc and /opt: " + m.target);
      for (const auto& p : parents_to_make(m.target))
        if (inside_layer(p + "/")) steps.push_back({Step::mkdir_, p, "", "", "", 0, "mkdir " + p});
      // A bind needs a directory on a directory and a file on a file, hence the choice by source
      // type.
      steps.push_back({is_dir ? Step::mkdir_ : Step::touch_, m.target, "", "", "", 0, "mount point " + m.target});
    }
    steps.push_back({Step::mount_, src, m.target, "", "", MS_BIND | MS_REC, "bind " + m.source});
  }
  const std::string run_dir = "/opt/halvo";
  // argv points into this string, so both are set up before the fork and live until the exec.
  const std::string sup = *supervisord;
  const char* argv[] = {sup.c_str(), "-c", "/etc/supervisord.conf", nullptr};

  int pfd[2];
  // Close-on-exec keeps these ends out of programs started elsewhere in the process; a stray write
  // end would hold back end of file in the drain. The dup2 copies in the child lose the flag and
  // survive the exec.
  if (::pipe2(pfd, O_CLOEXEC) != 0) return fail_locked(dravel::platform::kFailed, "pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pfd[0]);
    ::close(pfd[1]);
    return fail_locked(dravel::platform::kFailed, "fork failed");
  }
  if (pid == 0) {
    // The new process group lets deactivate kill the child and its group together with a negative
    // pid.
    const int out = pfd[1];
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The signal mask survives exec; a SIGTERM blocked in the calling thread would stay blocked in
    // supervisord and a stop would time out.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::unshare(CLONE_NEWNS) != 0) child_fail(out, "unshare");
    // Must come before the first mount: where "/" is shared, the mounts below would otherwise
    // spread to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_fail(out, "private propagation");
    for (const auto& s : steps) {
      int rc = 0;
      if (s.kind == Step::mkdir_) {
        rc = ::mkdir(s.a.c_str(), 0755);
        // Existing directories are fine, as with "/etc" among the parents of a mount point.
        if (rc != 0 && errno == EEXIST) rc = 0;
      } else if (s.kind == Step::touch_) {
        // No O_TRUNC, so a file that is already there keeps its content beneath the bind.
        const int fd = ::open(s.a.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        rc = fd < 0 ? -1 : ::close(fd);
      } else {
        rc = ::mount(s.a.c_str(), s.b.c_str(), s.c.empty() ? nullptr : s.c.c_str(), s.flags,
                     s.d.empty() ? nullptr : s.d.c_str());
      }
      if (rc != 0) child_fail(out, s.what);
    }
    // Done after the mounts, so that the working directory is the new tmpfs and not the host
    // directory under it.
    if (::chdir(run_dir.c_str()) != 0) child_fail(out, "chdir");
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) child_fail(out, "dup2");
    ::execv(argv[0], const_cast<char* const*>(argv));
    // Descriptor 2 is the pipe by now, so the message reaches the drain like the earlier ones.
    child_fail(2, "exec supervisord");
  }
  ::close(pfd[1]);
  pid_ = pid;
  exited_ = false;
  exit_status_ = 0;
  // Waiters must not match text of an earlier run.
  output_.clear();
  out_fd_ = pfd[0];
  stop_drain_ = false;
  // The thread owns the descriptor and closes it. out_fd_ serves others only as a mark that output
  // may still come.
  drain_ = std::thread([this, fd = pfd[0]] {
    char buf[4096];
    // Polled with a short time-out so that deactivate can end the drain even
    // when a program left behind still holds the pipe open.
    while (!stop_drain_) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file: the last writer has closed its end.
      if (n <= 0) break;
      std::lock_guard g(m_);
      output_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
    // Setting out_fd_ to -1 wakes activate and deactivate, which both wait for it.
    std::lock_guard g(m_);
    out_fd_ = -1;
    cv_.notify_all();
  });
  // reading: activation answers once supervisord says it started (or after
  // a bounded wait), so that a stop right after it finds its handlers in place.
  cv_.wait_for(g, std::chrono::seconds(10), [&] {
    // A child that fails before its exec closes the pipe, which ends this wait early; its
    // "container: ..." line is then in output_.
    return output_.find("supervisord started with pid") != std::string::npos || out_fd_ < 0;
  });
  return kOk;
}

// pid_ stays set afterwards, so the state reads as exited until unregister, and activate may start
// a new run directly.
Status ContainerStandIn::deactivate() {
  std::unique_lock lk(m_);
  reap_locked();
  if (pid_ <= 0) return dravel::platform::kNotFound;
  if (!exited_) {
    ::kill(pid_, SIGTERM);
    // supervisord stops its programs, then itself; bounded, then forced.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!exited_ && std::chrono::steady_clock::now() < end) {
      // Waiting on cv_ releases m_, so the drain can keep emptying the pipe; supervisord could
      // otherwise block on a full pipe while it shuts down.
      cv_.wait_for(lk, std::chrono::milliseconds(10));
      reap_locked();
    }
    if (!exited_) {
      ::kill(-pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      exited_ = true;
      exit_status_ = st;
    }
  }
  // Its output ends once every writer is gone; a program left behind by a
  // forced stop could hold it open, so the wait is bounded too.
  cv_.wait_for(lk, std::chrono::seconds(5), [&] { return out_fd_ < 0; });
  // The drain sees this flag within one 100 ms poll. The lock is dropped before the join because
  // the thread takes m_ once more on its way out.
  stop_drain_ = true;
  lk.unlock();
  if (drain_.joinable()) drain_.join();
  return kOk;
}

// Needs a stopped container, since the image directory is bound into its namespace while it runs.
Status ContainerStandIn::unregister() {
  std::lock_guard g(m_);
  reap_locked();
  if (!registered_) return fail_locked(dravel::platform::kNotFound, "no image registered");
  if (alive_locked()) return fail_locked(dravel::platform::kBusy, "the container still runs");
  std::error_code ec;
  fs::remove_all(image_dir(), ec);
  registered_ = false;
  mounts_.clear();
  pid_ = -1;  // an exited container goes with its registration
  return kOk;
}

bool ContainerStandIn::registered() const {
  std::lock_guard g(m_);
  return registered_;
}

// A known pid decides first, so an exited container reports exited even though it is still
// registered.
int ContainerStandIn::state_index() const {
  std::lock_guard g(m_);
  const_cast<ContainerStandIn*>(this)->reap_locked();
  if (pid_ > 0) return exited_ ? kContainerExited : kContainerRunning;
  return registered_ ? kContainerCreated : kContainerUnknown;
}

pid_t ContainerStandIn::supervisord_pid() const {
  std::lock_guard g(m_);
  return alive_locked() ? pid_ : -1;
}

std::vector<ContainerMount> ContainerStandIn::mounts() const {
  std::lock_guard g(m_);
  return mounts_;
}

std::string ContainerStandIn::output() const {
  std::lock_guard g(m_);
  return output_;
}

// Searches everything since the last activate, so text printed before the call counts too.
bool ContainerStandIn::wait_output(std::string_view text, std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limit, [&] { return output_.find(text) != std::string::npos; });
}

std::vector<ExecRecord> ContainerStandIn::exec_records() const {
  std::lock_guard g(m_);
  return execs_;
}

// Holds the lock only to pick the root pid; /proc is read without it, so processes may vanish
// midway and are then left out.
std::array<std::string, 6> ContainerStandIn::stats() const {
  pid_t root;
  {
    std::lock_guard g(m_);
    const_cast<ContainerStandIn*>(this)->reap_locked();
    root = alive_locked() ? pid_ : -1;
  }
  if (root <= 0) return {"0.00%", "0B / 0B", "0B / 0B", "0B / 0B", "0.00%", "0"};
  // supervisord and its descendants, from the parent links in /proc.
  std::map<pid_t, ProcStat> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto st = read_stat(static_cast<pid_t>(std::stol(n)))) all[static_cast<pid_t>(std::stol(n))] = *st;
  }
  std::vector<pid_t> mine{root};
  // `mine` grows while it is walked, which brings in grandchildren too. An index is used because
  // push_back may move the elements.
  for (size_t i = 0; i < mine.size(); ++i)
    for (const auto& [p, st] : all)
      if (st.ppid == mine[i]) mine.push_back(p);
  const long tick = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  double mem_total = 0;
  {
    std::ifstream mi("/proc/meminfo");
    for (std::string k; mi >> k;) {
      double v;
      std::string unit;
      mi >> v >> unit;
      // The kernel gives this in kB, hence the factor 1024.
      if (k == "MemTotal:") mem_total = v * 1024;
    }
  }
  double cpu_ticks = 0, rss = 0, rd = 0, wr = 0;
  for (pid_t p : mine) {
    auto it = all.find(p);
    if (it == all.end()) continue;
    cpu_ticks += static_cast<double>(it->second.utime + it->second.stime);
    rss += static_cast<double>(it->second.rss_pages) * static_cast<double>(page);
    // A file that cannot be opened adds nothing to the sums.
    std::ifstream io(fmt::format("/proc/{}/io", p));
    for (std::string k; io >> k;) {
      double v;
      io >> v;
      if (k == "read_bytes:") rd += v;
      if (k == "write_bytes:") wr += v;
    }
  }
  double rx = 0, tx = 0;
  {
    std::ifstream nd(fmt::format("/proc/{}/net/dev", root));
    std::string line;
    // Two heading lines come first.
    std::getline(nd, line);
    std::getline(nd, line);
    while (std::getline(nd, line)) {
      auto c = line.find(':');
      if (c == std::string::npos) continue;
      std::string name = line.substr(0, c);
      name.erase(0, name.find_first_not_of(' '));
      if (name == "lo") continue;
      std::istringstream f(line.substr(c + 1));
      std::vector<double> v;
      for (double x; f >> x;) v.push_back(x);
      if (v.size() >= 9) {
        // After the colon come eight receive columns and then the transmit ones, so bytes in are
        // v[0] and bytes out v[8].
        rx += v[0];
        tx += v[8];
      }
    }
  }
  const auto root_it = all.find(root);
  // starttime counts ticks since boot. With uptime 500, starttime 44000 and 100 ticks a second the
  // age is 500 - 440 = 60 seconds; 300 CPU ticks then give 3 / 60, or 5.00%.
  const double age = root_it == all.end() ? 0 : uptime - static_cast<double>(root_it->second.starttime) / tick;
  // reading: the six texts in the runtime's usual forms; CPU over the
  // container's whole life, memory against the host's total.
  const double cpu = age > 0 ? 100.0 * cpu_ticks / tick / age : 0;
  std::array<std::string, 6> out{
      fmt::format("{:.2f}%", cpu),
      human_bytes(rss, true) + " / " + human_bytes(mem_total, true),
      human_bytes(rx, false) + " / " + human_bytes(tx, false),
      human_bytes(rd, false) + " / " + human_bytes(wr, false),
      fmt::format("{:.2f}%", mem_total > 0 ? 100.0 * rss / mem_total : 0.0),
      std::to_string(mine.size())};
  // Caps each text at 31 characters.
  for (auto& s : out) s = s.substr(0, 31);
  return out;
}

// The lock is not held while the command runs, so other operations can go on meanwhile. Refusals
// before the fork leave no entry in execs_.
Status ContainerStandIn::exec(const std::vector<std::string>& argv, const std::string& input) {
  pid_t root;
  {
    std::lock_guard g(m_);
    reap_locked();
    if (!alive_locked()) return fail_locked(dravel::platform::kNotFound, "the container does not run");
    root = pid_;
  }
  if (argv.empty() || argv[0].empty()) return dravel::platform::kInvalidArgument;
  // Opened before the fork; the descriptor keeps the namespace in being even if supervisord exits
  // meanwhile.
  const int ns = ::open(fmt::format("/proc/{}/ns/mnt", root).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) return dravel::platform::kFailed;
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(ns);
    return dravel::platform::kFailed;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(ns);
    ::close(in[0]);
    ::close(in[1]);
    return dravel::platform::kFailed;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only the mount namespace is joined; network and process ids stay those of the caller.
    if (::setns(ns, CLONE_NEWNS) != 0) child_fail(out[1], "setns");
    if (::chdir("/") != 0) child_fail(out[1], "chdir");
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) child_fail(out[1], "dup2");
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(args[0], const_cast<char* const*>(args.data()));
    child_fail(2, "exec");
  }
  ::close(ns);
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return dravel::platform::kFailed;
  }
  // Write the input while reading the output, so that neither side blocks
  // the other; a program that closes its input early must not raise SIGPIPE here.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // With SIGPIPE blocked in this thread, a write to a closed pipe fails with EPIPE and leaves the
  // signal pending.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  std::string output;
  size_t sent = 0;
  int wfd = in[1];
  // Closing at once gives the program end of file instead of a read that never returns.
  if (input.empty()) {
    ::close(wfd);
    wfd = -1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool timed_out = false;
  for (;;) {
    pollfd p[2] = {{out[0], POLLIN, 0}, {wfd, POLLOUT, 0}};
    const int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      timed_out = true;
      break;
    }
    // An interrupted poll leaves revents at zero, so the turn does nothing and the remaining time
    // is worked out afresh.
    if (::poll(p, wfd >= 0 ? 2 : 1, left) < 0 && errno != EINTR) break;
    if (wfd >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = ::write(wfd, input.data() + sent, input.size() - sent);
      if (w > 0) sent += static_cast<size_t>(w);
      // Closing after the last byte, or after an error, is what tells the program that its input
      // has ended.
      if (w < 0 || sent == input.size()) {
        ::close(wfd);
        wfd = -1;
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      // End of file comes only because the parent closed its own copy of out[1] after the fork.
      if (n <= 0) break;
      output.append(buf, static_cast<size_t>(n));
    }
  }
  if (wfd >= 0) ::close(wfd);
  ::close(out[0]);
  timespec zero{0, 0};
  // Takes up a SIGPIPE left pending by a write; restoring the old mask with it still pending would
  // deliver it.
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Without the kill the waitpid below could block for as long as the program runs.
  if (timed_out) ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // The exit code is -1 after a signal. A program that cannot be executed is recorded with 127 and
  // child_fail's text as its output.
  ExecRecord rec{argv, input.size(), WIFEXITED(st) ? WEXITSTATUS(st) : -1, output};
  const bool ok = !timed_out && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  std::lock_guard g(m_);
  execs_.push_back(std::move(rec));
  return ok ? kOk : dravel::platform::kFailed;
}

}  // namespace router_sim
