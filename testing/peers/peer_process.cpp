/*
 * Runs a program as a child in its own process group, optionally in another network namespace, and
 * collects its output. The constructor forks, waits until exec has succeeded or failed, then
 * starts a thread that moves the output pipe into output_. That thread and the waiting methods
 * share output_ and eof_ under mu_, with cv_ announcing changes. Process state is polled without
 * reaping; wait_exit or stop reaps once and keeps the result in status_. The free functions find
 * programs, poll conditions, write files and look up a process's sockets in /proc.
 */
#include "testing/peers/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

extern char** environ;

namespace testkit::peers {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

ExitStatus from_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// Socket inodes the process holds open.
std::set<unsigned long> socket_inodes(pid_t pid) {
  std::set<unsigned long> out;
  std::error_code ec;
  // If the process is gone, ec is set and the result is empty. ec2 covers a descriptor that closes
  // between the listing and the readlink.
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code ec2;
    const std::string target = std::filesystem::read_symlink(e.path(), ec2).string();
    // A link reads like "socket:[12345]"; the prefix is 8 characters long, and stoul stops at the
    // closing bracket.
    if (!ec2 && target.rfind("socket:[", 0) == 0) out.insert(std::stoul(target.substr(8)));
  }
  return out;
}

// Lines of a /proc/<pid>/net table after its heading.
std::vector<std::string> net_table(pid_t pid, const char* table) {
  // This path shows the tables of the namespace that pid is in, so the caller need not enter it.
  // An unreadable table gives no lines.
  std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
  std::vector<std::string> lines;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

std::optional<std::string> find_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    if (::access(std::string(name).c_str(), X_OK) == 0) return std::string(name);
    return std::nullopt;
  }
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  // PATH is searched first. The system directories follow, so daemons in sbin are found even when
  // an ordinary user's PATH leaves them out.
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    const std::string p = dir + "/" + std::string(name);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

PeerProcess::PeerProcess(SpawnOptions opts) {
  if (opts.argv.empty()) throw std::runtime_error("peer: empty argument vector");
  auto path = find_program(opts.argv[0]);
  if (!path) throw std::runtime_error("peer: program not found: " + opts.argv[0]);
  path_ = *path;

  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls are allowed in a threaded process.
  int ns_fd = -1;
  if (!opts.netns.empty()) {
    ns_fd = ::open(("/run/netns/" + opts.netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) throw std::runtime_error(fmt::format("peer: cannot open namespace {}: {}", opts.netns, errno_text(errno)));
  }
  // out carries stdout and stderr together. err only reports a failed start: the child writes its
  // errno there, while a successful exec closes it through O_CLOEXEC and the parent reads end of
  // file.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    if (ns_fd >= 0) ::close(ns_fd);
    throw std::runtime_error("peer: pipe: " + errno_text(errno));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    if (ns_fd >= 0) ::close(ns_fd);
    throw std::runtime_error("peer: pipe: " + errno_text(errno));
  }
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  std::vector<char*> argv;
  for (auto& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  // An entry of opts.env replaces the inherited one of the same name: the
  // program would read the first of two.
  auto named = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& e : opts.env)
      if (std::string_view(e).substr(0, e.find('=')) == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e)
    if (!named(*e)) env_store.emplace_back(*e);
  for (const auto& e : opts.env) env_store.push_back(e);
  std::vector<char*> envp;
  // The pointers are taken only once env_store is complete; a later push_back could move the
  // strings and leave them dangling.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();

  const pid_t pid = ::fork();
  if (pid == 0) {
    auto fail = [&](int e) {
      (void)!::write(err[1], &e, sizeof e);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    // The signal mask and ignored signals survive exec, so the peer would otherwise inherit the
    // test's. With SIGTERM blocked, stop would have to wait out its grace.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNET) != 0) fail(errno);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    if (::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) fail(errno);
    if (cwd && ::chdir(cwd) != 0) fail(errno);
    // Sockets and files of the test process stay out of the peer.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    ::execve(path_.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. err[1] is still open then, as close_range merely marked it
    // to close on exec.
    fail(errno);
  }
  const int fork_errno = errno;
  // The parent drops its write ends too; while it held them, neither pipe could reach end of file.
  if (ns_fd >= 0) ::close(ns_fd);
  if (null_fd >= 0) ::close(null_fd);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("peer: fork: " + errno_text(fork_errno));
  }
  pid_ = pid;
  int child_errno = 0;
  ssize_t n;
  // Blocks until the child has called exec or failed. Once the constructor returns, setpgid has
  // therefore run and stop can signal the group.
  do n = ::read(err[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  ::close(err[0]);
  // The failed child is reaped here because the destructor does not run for an object whose
  // constructor throws.
  if (n > 0) {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    ::close(out[0]);
    throw std::runtime_error(fmt::format("peer: cannot start {} in namespace '{}': {}", path_, opts.netns,
                                         errno_text(child_errno)));
  }
  out_fd_ = out[0];
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since drain reads both descriptors without a lock.
  drain_ = std::thread([this] { drain(); });
}

PeerProcess::~PeerProcess() { stop(); }

// Reads all the time, so the peer cannot block on a full pipe. Output is handled before the wake
// event, which therefore counts only when the pipe has nothing to read. Each way out sets eof_,
// which releases the waiting methods.
void PeerProcess::drain() {
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lk(mu_);
        output_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EOF: every writer has gone
    }
    if (p[1].revents & POLLIN) break;
  }
  std::lock_guard lk(mu_);
  eof_ = true;
  cv_.notify_all();
}

void PeerProcess::finish_drain() {
  if (!drain_.joinable()) return;
  {
    // Whatever the program wrote just before it ended is still in the pipe.
    std::unique_lock lk(mu_);
    // The limit matters when a descendant outside the group still holds the pipe: end of file
    // would not come, and the wake event ends the thread instead.
    cv_.wait_for(lk, std::chrono::milliseconds(200), [&] { return eof_; });
  }
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // The thread uses both descriptors, so they are closed only after the join.
  drain_.join();
  ::close(out_fd_);
  ::close(wake_fd_);
  out_fd_ = wake_fd_ = -1;
}

bool PeerProcess::running() {
  if (status_) return false;
  // With WNOHANG, waitid also returns 0 when nothing has ended. The zeroed si_pid tells that case
  // apart.
  siginfo_t si{};
  // WNOWAIT: the zombie keeps the pid, so the group can still be signalled safely.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_) return false;
  return true;
}

std::string PeerProcess::output() const {
  std::lock_guard lk(mu_);
  return output_;
}

bool PeerProcess::wait_for_output(std::string_view text, Duration limit, size_t from) {
  std::unique_lock lk(mu_);
  auto found = [&] { return output_.size() > from && output_.find(text, from) != std::string::npos; };
  // Each chunk wakes a new search of the collected text, so a match split over two reads is found.
  // End of file stops the wait early, and the last search decides.
  cv_.wait_for(lk, limit, [&] { return found() || eof_; });
  return found();
}

bool PeerProcess::wait_for_output(const std::regex& re, Duration limit, std::vector<std::string>* groups) {
  std::unique_lock lk(mu_);
  std::smatch m;
  auto found = [&] { return std::regex_search(output_, m, re); };
  cv_.wait_for(lk, limit, [&] { return found() || eof_; });
  // m points into output_, which may have grown during the wait, so the search is repeated and the
  // groups are copied while the lock is still held.
  if (!found()) return false;
  if (groups) {
    groups->clear();
    for (const auto& g : m) groups->push_back(g.str());
  }
  return true;
}

std::optional<ExitStatus> PeerProcess::wait_exit(Duration limit) {
  if (status_) return status_;
  // On timeout nothing is signalled or reaped, and the call can be repeated.
  if (!wait_until([&] { return !running(); }, limit)) return std::nullopt;
  int st = 0;
  ::waitpid(pid_, &st, 0);
  status_ = from_wait_status(st);
  finish_drain();
  return status_;
}

// May be called repeatedly: once status_ is set, no more signals are sent. The order is SIGTERM to
// the group, up to grace for the leader, SIGKILL to whatever is left, and only then waitpid, which
// frees the pid.
ExitStatus PeerProcess::stop(Duration grace) {
  if (pid_ <= 0) return {};
  if (!status_) {
    if (running()) {
      ::kill(-pid_, SIGTERM);
      if (!wait_until([&] { return !running(); }, grace)) ::kill(-pid_, SIGKILL);
    }
    // Children left behind in the group (the leader is still a zombie, so the
    // group id cannot have been reused).
    ::kill(-pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = from_wait_status(st);
  }
  finish_drain();
  return *status_;
}

// The table lists the sockets of the whole namespace, so a matching port counts only if its inode
// is among the descriptors of pid.
bool holds_udp_socket(pid_t pid, uint16_t port, bool v6) {
  const auto held = socket_inodes(pid);
  for (const auto& line : net_table(pid, v6 ? "udp6" : "udp")) {
    // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode"
    std::istringstream in(line);
    std::string sl, local, remote, st, queues, tr, retr, uid, timeout;
    unsigned long inode = 0;
    if (!(in >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode)) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The port is in hex after the last colon: "00000000:0043" gives 0x43 = 67.
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && held.count(inode)) return true;
  }
  return false;
}

bool holds_packet_socket(pid_t pid, uint16_t ethertype) {
  const auto held = socket_inodes(pid);
  for (const auto& line : net_table(pid, "packet")) {
    // "sk RefCnt Type Proto Iface R Rmem User Inode"
    std::istringstream in(line);
    std::string sk, ref, type, proto, iface, r, rmem, user;
    unsigned long inode = 0;
    if (!(in >> sk >> ref >> type >> proto >> iface >> r >> rmem >> user >> inode)) continue;
    // The protocol column is hex as well: "0800" matches ethertype 0x0800.
    if (std::stoul(proto, nullptr, 16) == ethertype && held.count(inode)) return true;
  }
  return false;
}

bool wait_until(const std::function<bool()>& pred, Duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so pred runs at least once even with a limit of zero.
  return pred();
}

void write_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(fmt::format("cannot write {}: {}", path, errno_text(errno)));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure too, since retrying could loop forever. errno is saved first
    // because close may change it.
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      throw std::runtime_error(fmt::format("cannot write {}: {}", path, errno_text(e)));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace testkit::peers
