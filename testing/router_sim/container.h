#pragma once
// The container stand-in behind the simulated application manager.
// Register checks the run options and unpacks the image; activate forks a
// child in a new mount namespace (private propagation, tmpfs on /etc/halvo
// and /opt/halvo, the image bound at /opt/halvo/veltrin, the "-v" mounts
// bound) that execs the real supervisord with its output on a pipe; exec
// runs a command by argument vector inside that namespace with a standard
// input of its own. Needs root. Any thread (one lock orders the operations).

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dravel/platform/status.h"

namespace router_sim {

using dravel::platform::Status;

struct ContainerMount {
  std::string source;  // router path, as in the run options
  std::string target;  // path inside the container
};

// What exec was asked to run: the argument vector and only the size of the
// standard input, which may hold a secret.
struct ExecRecord {
  std::vector<std::string> argv;
  std::size_t stdin_bytes = 0;
  int exit_code = -1;
  std::string output;  // standard output and error together
};

// The runtime's state indexes (response 12's second index).
inline constexpr int kContainerUnknown = 0;
inline constexpr int kContainerCreated = 1;
inline constexpr int kContainerRunning = 3;
inline constexpr int kContainerExited = 5;

class ContainerStandIn {
 public:
  // `dir`: the stand-in's own directory; `local_path` maps router paths.
  ContainerStandIn(std::string dir, std::function<std::string(std::string_view)> local_path);
  ~ContainerStandIn();
  ContainerStandIn(const ContainerStandIn&) = delete;
  ContainerStandIn& operator=(const ContainerStandIn&) = delete;

  Status register_app(const std::string& image_path, const std::string& run_options);
  Status activate();
  Status deactivate();
  Status unregister();
  Status exec(const std::vector<std::string>& argv, const std::string& input);

  bool registered() const;
  int state_index() const;
  // CPU percentage, memory usage, network I/O, block I/O, memory percentage,
  // process ids; from /proc of supervisord and its descendants.
  std::array<std::string, 6> stats() const;

  // Test side.
  std::vector<ContainerMount> mounts() const;
  std::string image_dir() const { return dir_ + "/image"; }
  std::string output() const;  // supervisord's standard output so far
  bool wait_output(std::string_view text, std::chrono::milliseconds limit) const;
  std::vector<ExecRecord> exec_records() const;
  pid_t supervisord_pid() const;
  // Why the last register or activate failed, for test messages.
  std::string last_error() const;

 private:
  Status fail_locked(Status s, std::string why);
  void reap_locked();
  bool alive_locked() const;

  std::string dir_;
  std::function<std::string(std::string_view)> local_path_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool registered_ = false;
  std::vector<ContainerMount> mounts_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_status_ = 0;
  int out_fd_ = -1;
  std::string output_;
  std::thread drain_;  // reads supervisord's output; joined by deactivate
  std::atomic<bool> stop_drain_{false};
  std::vector<ExecRecord> execs_;
  std::string last_error_;
};

// Splits run options into words and checks them: "--network host",
// "--cap-add=SYS_ADMIN", "--cap-add=NET_ADMIN", "--log-opt max-size=100m"
// and "-v source:target"; anything else is refused. Returns the mounts, or
// an error text in `why`.
bool parse_run_options(const std::string& options, std::vector<ContainerMount>& mounts, std::string& why);

}  // namespace router_sim
