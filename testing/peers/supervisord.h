#pragma once
// supervisord as the container's process supervisor: it runs in the
// foreground with its stdout on the launcher's pipe. The programs' logs
// ("stdout_logfile=/dev/fd/1") go to supervisord's stdout, and only a pipe
// keeps them: on a regular file each program's log opens it at offset 0 and
// overwrites the others' lines. Owner thread only.

#include <memory>
#include <string>
#include <vector>

#include "testing/peers/peer_process.h"
#include "testing/support/common/logging_testing.h"

namespace testkit::peers {

struct SupervisedProgram {
  std::string name;     // [program:<name>]
  std::string command;  // supervisord splits it like a shell would, but runs no shell
  std::string directory;
  unsigned startretries = 0;  // 0: leave supervisord's default
};

struct SupervisordOptions {
  std::string netns;  // where supervisord itself runs
  // The whole configuration file as given (for a file another program
  // wrote); when empty it is built from programs in the same layout.
  std::string config_text;
  std::vector<SupervisedProgram> programs;
  Duration ready_limit = std::chrono::seconds(10);
};

// The layout: "[supervisord]", "nodaemon=true", then per program its
// section, directory, command, stdout_logfile=/dev/fd/1,
// stdout_logfile_maxbytes=0, redirect_stderr=true, autostart=true and
// startretries when set.
std::string supervisord_config(const std::vector<SupervisedProgram>& programs);

class Supervisord {
 public:
  // Starts it and waits until it runs. Throws std::runtime_error.
  explicit Supervisord(SupervisordOptions opts);
  ~Supervisord();

  // True once supervisord reports the program RUNNING.
  bool wait_running(const std::string& program, Duration limit);
  std::string config_file() const { return dir_.file("supervisord.conf"); }
  PeerProcess& process() { return *proc_; }

 private:
  SupervisordOptions opts_;
  common::logging::TempDir dir_;
  std::unique_ptr<PeerProcess> proc_;
};

}  // namespace testkit::peers
