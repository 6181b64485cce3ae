#pragma once
// Runs an external program with an argument vector, never through a shell.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace common {

struct CommandResult {
  bool started = false;      // false: the program could not be run at all
  bool timed_out = false;    // killed after the time-out
  int exit_code = -1;        // valid when exited normally
  int term_signal = 0;       // set when ended by a signal
  std::string out;
  std::string err;
  std::string error;         // why it could not be run or waited for

  bool ok() const { return started && !timed_out && term_signal == 0 && exit_code == 0; }
};

struct CommandOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Written to the program's standard input, then closed. Secrets go here,
  // never into argv, which other users can read.
  std::optional<std::string> input;
  // Extra environment entries "NAME=value", added to the inherited environment.
  std::vector<std::string> env;
};

// argv[0] is looked up in PATH when it has no '/'.
CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& opts = {});

}  // namespace common
