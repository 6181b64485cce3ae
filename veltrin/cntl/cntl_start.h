#pragma once
// The controller's start-up: command line, pid file, SIGTERM, the retry loop
// that waits until the init file, the interface, the schema validator and the
// database are usable, then the controller's state and configuration, the
// device library and the main loop. cntl_start runs on the process's main
// thread (it names that thread "CNTL"); nothing in here is for other threads
// except the SIGTERM handler it installs.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/init_file.h"
#include "common/mongo_db.h"
#include "veltrin/log/veltrin_logger.h"

namespace wuro {
class OrvikApi;
struct Options;
}  // namespace wuro

namespace veltrin {

class Collections;
class ControllerAttrs;

inline constexpr int CNTL_HB_INTERVAL = 60;  // seconds
// The "-i" value that means no interface was given.
inline constexpr std::string_view kNoInterfaceArg = "EMPTY";
// Retry-loop sleeps: before the MAC address is known, and afterwards.
inline constexpr int kStartSleepNoMac = 5;
inline constexpr int kStartSleepWithMac = 10;

inline constexpr int kExitStopped = 0;
inline constexpr int kExitFailed = 1;

// The command line. Plain value type.
struct CntlArgs {
  std::string config{common::kInitFileName};
  std::string interface{kNoInterfaceArg};
  std::string pid_file;  // empty: no pid file
  bool verbose = false;
};

// Either the arguments, or the status to exit with at once (0 after --help,
// CLI11's status after a bad command line). Plain value type.
struct CntlArgsParse {
  std::optional<CntlArgs> args;
  int exit_status = 0;
};

// Help and errors go to out and err (null: standard output and error).
CntlArgsParse cntl_parse_args(int argc, const char* const* argv, std::FILE* out = nullptr, std::FILE* err = nullptr);

// The directory that holds the running program (that of /proc/self/exe);
// empty when it cannot be read.
std::string cntl_program_dir();

// Writes the process id as decimal text, no line end, replacing the file.
// False (with the reason in *error) when it cannot be written.
bool cntl_write_pid_file(const std::string& path, std::string* error = nullptr);

// The OLT-facing interface: the "-i" value unless it is "EMPTY", else the
// init file's "interface" when it is non-empty text; empty for none.
std::string cntl_pick_interface(const std::string& interface_arg, const nlohmann::ordered_json& init);
// The init file's "interface_namespace" as text, empty when absent.
std::string cntl_pick_namespace(const nlohmann::ordered_json& init);
// "ns:interface" with a namespace, else the interface.
std::string cntl_interface_display(const std::string& interface, const std::string& ns);
// Off only when "MongoDB"."validate_cfg" is the boolean false.
bool cntl_validation_on(const nlohmann::ordered_json& init);

// The device library's settings: the interface and namespace found, verbose
// from the command line, ONU discovery and ONU re-acquisition off, the log
// file options from the init file's "Logging" section, the "WURO" and "OLT"
// log destinations and "CNTL"."Force Report Thresholds" from CNTL-CFG.
wuro::Options cntl_wuro_options(const std::string& interface, const std::string& ns, bool verbose,
                                const nlohmann::ordered_json& init, const nlohmann::ordered_json& cntl_cfg);

// Stops a started heartbeat and waits for it. Owner thread only.
class CntlStartedHeartbeat {
 public:
  virtual ~CntlStartedHeartbeat() = default;
  virtual void stop() = 0;
};

// What start-up reaches outside itself. Null or empty members take the real
// one named beside them. Immutable after construction.
struct CntlStartServices {
  common::Clock* clock = nullptr;  // retry sleeps; null: common::default_clock()
  std::function<unsigned()> euid;  // null: geteuid
  std::string program_dir;         // empty: cntl_program_dir()
  std::FILE* out = nullptr;        // the VELTRIN: prints; null: standard output
  VeltrinLogDestinations log_destinations;
  common::mongo::DbMongoOptions db_options;
  // Installs the SIGTERM handler and its watcher; tests of the function
  // in-process leave the process's signals alone.
  bool install_sigterm = true;
  // null: wuro::getHwAddr
  std::function<std::string(const std::string& interface, const std::string& ns)> get_hw_addr;
  // False ends start-up with status 0 (SIGTERM); null: the main loop's
  // running flag.
  std::function<bool()> running;
  // null: a wuro::OrvikApi on the options.
  std::function<std::shared_ptr<wuro::OrvikApi>(std::shared_ptr<const wuro::Options>)> make_api;
  // null: the CntlHeartbeat thread on the controller's database.
  std::function<std::unique_ptr<CntlStartedHeartbeat>(Collections& db, const std::string& mac, int interval)>
      start_heartbeat;
  // The main loop; returns once the running flag is cleared. null: cntl_main.
  std::function<void(nlohmann::ordered_json& state, ControllerAttrs& attrs, Collections& db)> run_main;
};

// The whole start-up, main loop and clean-up of the program. Returns the exit
// status: 0 after SIGTERM or the "Shutdown" configuration key (the main loop
// has stopped its threads by then), 1 when the controller's state or
// configuration cannot be read or the process is not root. The init file's
// own fatal errors end the process from inside.
int cntl_start(const CntlArgs& args, const CntlStartServices& services = {});

}  // namespace veltrin
