/*
 * Runs a child process with its three standard streams on pipes and returns its output and how it
 * ended. run_command builds the spawn attributes, starts the child, then moves data in a single
 * poll loop until both output pipes close or the deadline passes. After that it waits for the
 * exit, under the same deadline, and kills the process group on a time-out. System call errors are
 * reported in CommandResult, not thrown.
 */
#include "common/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace common {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  // Close-on-exec keeps the parent's ends out of the child; the copies that dup2 makes on 0, 1 and
  // 2 stay open. A child holding the write end of its own input would not see it end.
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

std::string errno_text(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& opts) {
  CommandResult r;
  if (argv.empty()) {
    r.error = "empty argument vector";
    return r;
  }
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) {
    r.error = errno_text("pipe", errno);
    return r;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts its own process group so a time-out can kill what it started too.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  std::vector<char*> cenv;
  for (char** e = environ; e && *e; ++e) cenv.push_back(*e);
  for (const auto& e : opts.env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = -1;
  int rc = argv[0].find('/') == std::string::npos
               ? posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data())
               : posix_spawn(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) {
    r.error = errno_text(("cannot run " + argv[0]).c_str(), rc);
    return r;
  }
  r.started = true;
  // While the parent holds the child's write ends, the reads below would not see end of file.
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);

  const std::string input = opts.input.value_or("");
  size_t written = 0;
  if (input.empty()) in.close_end(1);
  // A blocking write of long input could stall here while the child stalls on a full output pipe
  // that nobody reads.
  if (in.fd[1] >= 0) ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  char buf[4096];
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Rounding down means 0.9 ms left counts as elapsed, so poll is not given 0 or a negative
    // time, which would mean no wait or no limit.
    if (left.count() <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd p[3];
    int n = 0;
    int io = -1, oo = -1, eo = -1;
    if (in.fd[1] >= 0) { io = n; p[n++] = {in.fd[1], POLLOUT, 0}; }
    if (out.fd[0] >= 0) { oo = n; p[n++] = {out.fd[0], POLLIN, 0}; }
    if (err.fd[0] >= 0) { eo = n; p[n++] = {err.fd[0], POLLIN, 0}; }
    int pr = ::poll(p, n, static_cast<int>(left.count()));
    if (pr < 0) {
      if (errno == EINTR) continue;
      r.error = errno_text("poll", errno);
      break;
    }
    if (io >= 0 && p[io].revents) {
      ssize_t w = ::write(in.fd[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // Any other write error ends the input, and the output is still collected.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written >= input.size()) in.close_end(1);
    }
    auto drain = [&](int idx, Pipe& pp, std::string& dst) {
      // A hang-up also sets revents; read then returns what is left and finally 0, which closes
      // the end.
      if (idx < 0 || !p[idx].revents) return;
      ssize_t k = ::read(pp.fd[0], buf, sizeof buf);
      if (k > 0) dst.append(buf, static_cast<size_t>(k));
      else if (k == 0 || (errno != EAGAIN && errno != EINTR)) pp.close_end(0);
    };
    drain(oo, out, r.out);
    drain(eo, err, r.err);
  }
  in.close_end(1);

  int status = 0;
  // Output closed does not mean exited: keep honouring the time-out.
  for (;;) {
    if (!r.timed_out) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) {
        r.error = errno_text("waitpid", errno);
        return r;
      }
      if (std::chrono::steady_clock::now() < deadline) {
        ::usleep(1000);
        continue;
      }
      r.timed_out = true;
    }
    ::kill(-pid, SIGKILL);
    // The negative pid above addresses the child's whole group. SIGKILL cannot be caught, so this
    // wait can block until the child is reaped and status is filled in.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    break;
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

}  // namespace common
