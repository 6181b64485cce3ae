#pragma once
// Real test peers (Kea, FreeRADIUS, pppoe, dhclient, wpa_supplicant,
// supervisord, tshark) as child processes: started by argument vector (never
// a shell) inside a named namespace, their stdout and stderr drained from a
// pipe, stopped by pid with a bounded wait.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace testkit::peers {

using Duration = common::Clock::duration;

// The program's path, looked up in PATH and then the sbin folders (a root
// shell's PATH may lack them); nullopt when it is not installed.
std::optional<std::string> find_program(std::string_view name);

// Skips a peer test whose program is missing, saying which and why.
#define TESTKIT_NEED_PROGRAM(name)                                                              \
  do {                                                                                          \
    if (!::testkit::peers::find_program(name))                                                  \
      GTEST_SKIP() << "peer test: " << (name) << " is not installed (scripts/setup installs it)"; \
  } while (0)

struct SpawnOptions {
  SpawnOptions(std::vector<std::string> argv_, std::string netns_ = "", std::vector<std::string> env_ = {},
               std::string cwd_ = "")
      : argv(std::move(argv_)), netns(std::move(netns_)), env(std::move(env_)), cwd(std::move(cwd_)) {}
  std::vector<std::string> argv;  // argv[0]: a path, or a name find_program resolves
  std::string netns;              // "" = the namespace the test runs in
  std::vector<std::string> env;   // "NAME=value", added to the inherited environment (replacing one of that name)
  std::string cwd;                // "" = unchanged
};

struct ExitStatus {
  int code = -1;   // the exit code when it exited
  int signal = 0;  // the signal that ended it, else 0
  bool ok() const { return signal == 0 && code == 0; }
};

// One running program in its own process group, so that what it forks
// (pppd under pppoe-server, supervisord's programs) goes with it. Any thread
// may start it (PR_SET_PDEATHSIG is left out: it fires when the starting
// thread ends, which would kill a peer started inside run_in_netns).
// Construction, stop and wait_exit: owner thread only. output and the waits
// on output: any thread.
class PeerProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit PeerProcess(SpawnOptions opts);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& program() const { return path_; }
  bool running();

  // Everything written to stdout and stderr so far.
  std::string output() const;
  // Waits until the output from byte `from` on holds text; false after limit
  // or once the program has closed its output without it.
  bool wait_for_output(std::string_view text, Duration limit, size_t from = 0);
  // The same for a pattern; the first match's groups go to groups.
  bool wait_for_output(const std::regex& re, Duration limit, std::vector<std::string>* groups = nullptr);

  // Waits for the program to end by itself; nullopt after limit.
  std::optional<ExitStatus> wait_exit(Duration limit);
  // SIGTERM to the group, SIGKILL after grace, then reaps. Idempotent.
  ExitStatus stop(Duration grace = std::chrono::seconds(3));

 private:
  void drain();
  void finish_drain();

  std::string path_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  int out_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: ends the drain thread when a grandchild keeps the pipe
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
  std::thread drain_;
};

// Readiness checks: true when the process holds a socket of that kind, found
// through its own namespace's tables and its open file descriptors.
bool holds_udp_socket(pid_t pid, uint16_t port, bool v6);
bool holds_packet_socket(pid_t pid, uint16_t ethertype);

// Polls pred every few milliseconds until it holds or limit passes.
bool wait_until(const std::function<bool()>& pred, Duration limit);

// Writes a file of the peer's configuration (0600: some hold secrets).
// Throws std::runtime_error.
void write_file(const std::string& path, std::string_view text);

}  // namespace testkit::peers
