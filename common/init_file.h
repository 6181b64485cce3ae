#pragma once
// The init file "VeltrinInit.json", the one local configuration file of the
// three daemons. The controller merges it over its built-in defaults and
// writes those defaults when the file is missing; the authenticator and the
// relay read it as it stands. All functions: any thread (they share nothing),
// but cntl_get_init ends the process on an unparsable file.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace common {

inline constexpr std::string_view kInitFileName = "VeltrinInit.json";

// Exit status after an init file that cannot be parsed: a fatal error, so the
// process supervisor sees a failure and restarts or flags the daemon.
inline constexpr int kInitFileUnparsableStatus = 1;

// The controller's built-in init defaults, keys sorted at every level, with
// "CNTL"."CFG Version" = cfg_version. A new copy each call.
nlohmann::ordered_json init_file_defaults(std::string_view cfg_version);

// Merges `over` into `base` in place: objects key by key at every depth, keys
// only `over` has are added, any other value of `over` replaces the one in
// `base` (lists whole), except that a non-object never replaces an object.
void merge_init(nlohmann::ordered_json& base, const nlohmann::ordered_json& over);

enum class InitReadStatus {
  Ok,
  Missing,       // no such file
  OpenFailed,    // permission refused opening or reading it
  ReadFailed,    // any other failure to read it (a directory, an I/O error)
  InvalidJson,   // not JSON (or not UTF-8)
};

// Immutable after construction.
struct InitRead {
  InitReadStatus status = InitReadStatus::Missing;
  nlohmann::ordered_json value;  // the parsed document when Ok (may be null)
  std::string error;             // reason when not Ok
};

// Reads and parses the file; never throws.
InitRead read_init_document(const std::string& path);

// The file name joined to the program directory; an absolute name unchanged.
std::string init_file_path(const std::string& file_name, const std::string& program_dir);

// The controller's read: defaults with the file merged over them (or written
// out, mode 0600, when the file is missing), then cntl_validate_init.
// nullopt when a type check fails. An unparsable file prints its message and
// ends the process with kInitFileUnparsableStatus. Messages go to `out`
// (standard output when null): logging does not exist yet.
std::optional<nlohmann::ordered_json> cntl_get_init(const std::string& file_name, const std::string& program_dir,
                                                    std::string_view cfg_version, std::FILE* out = nullptr);

// True when "Logging"."FileCount"/"FileSize" are integers and the
// "Local Copy" flags booleans (each when present); prints the first failure.
bool cntl_validate_init(const nlohmann::ordered_json& init, std::FILE* out = nullptr);

// The authenticator's and the relay's read: the document as it stands, with
// "JSON File" = path added to a non-empty object. nullopt (after the printed
// reason) when the file is missing, unreadable, not JSON or not an object.
std::optional<nlohmann::ordered_json> read_config(const std::string& path, std::FILE* out = nullptr);

}  // namespace common
