#pragma once
// The relay's entry: the command line, the decision whether to run at all,
// the exception hook, the signals and the bridge's run; and the utilities
// the bridge shares with it.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace zendrik {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Plain value type.
struct ZendrikArgs {
  std::string config = "VeltrinInit.json";  // relative to the working directory
  std::optional<std::string> pid_file;
};

// The parsed command line, or the exit status (2 after a usage message on
// `err`) for one that does not parse. There is no help option.
struct ParsedArgs {
  std::optional<ZendrikArgs> args;
  int exit_status = kExitOk;
};
ParsedArgs parse_args(const std::vector<std::string>& argv, std::FILE* err = stderr);

// The init document with "JSON File" = path; nullopt (after the printed
// reason) when it cannot be read, is not an object, or is an empty object.
std::optional<nlohmann::ordered_json> read_config(const std::string& path, std::FILE* out = nullptr);

// The interface's MAC text inside the namespace ("" = no switch); empty
// after an ERROR line when it cannot be had.
std::string get_device_id(const std::string& interface, const std::string& ns);

// True when the name matches ^[a-z0-9_-]+$.
bool validate_interface_name(const std::string& name);

// Steps of the start-up; the exit status. Installs the exception hook and
// the signal handlers for SIGINT and SIGTERM (the first sets the shutdown,
// later ones do nothing). Main thread only, once per process.
int startup(const ZendrikArgs& args);

}  // namespace zendrik
