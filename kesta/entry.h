#pragma once
// The authenticator's process entry: the command line, the gate on the init
// file, and the run of the application until it ends.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kesta {

class SubsystemTables;

inline constexpr int kKestaExitOk = 0;
inline constexpr int kKestaExitFailure = 1;
inline constexpr int kKestaExitUsage = 2;

// Plain value type.
struct KestaArgs {
  std::string interface;
  std::string config = "VeltrinInit.json";
  bool debug = false;
  int max_threads = 1;
  std::optional<int> db_max_threads;
  bool timed = false;
  int leaks = 0;
  std::optional<std::string> pid_file;
};

struct ParsedKestaArgs {
  std::optional<KestaArgs> args;
  int exit_status = kKestaExitOk;  // when args is empty: 0 after the help, 2 after a usage error
};
ParsedKestaArgs parse_kesta_args(const std::vector<std::string>& argv, std::FILE* out = nullptr,
                                 std::FILE* err = nullptr);

// Read once by run_kesta. Plain value type.
struct KestaEntryOptions {
  std::FILE* out = nullptr;  // the program's prints; null: standard output
  std::string dump_directory = "/var/log/orvik";
  // Registers the subsystems' functions on the standard tables.
  std::function<void(SubsystemTables&)> register_subsystems;
};

// The whole run; returns the exit status. Main thread, once per process.
int run_kesta(const KestaArgs& args, const KestaEntryOptions& opts = {});

}  // namespace kesta
