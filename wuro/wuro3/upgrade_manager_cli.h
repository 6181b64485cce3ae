#pragma once
// The developer command line of the upgrade manager, which is also the
// helper program that runs one process-mode job (--job).

#include <string>

#include "common/clock.h"

#include "wuro/wuro3/upgrade_manager.h"

namespace wuro {

// Immutable after construction.
struct UpgradeCliSettings {
  std::string default_olt_mac = "2a:ea:15:00:00:01";  // -o when not given
  JobRunner runner;  // the download each job runs; empty: run_firmware_download
  // Process-mode helper; empty: this program itself.
  std::string helper_path;
  // The clock of the "dpoe" transfer; null: the process default.
  common::Clock* clock = nullptr;
};

// Options: -b divisor, -d delay ms, -e entity id, -f file, -i interface,
// -w window, -o OLT MAC, -p process mode, -t thread mode (else inline),
// -u ONU id (a comma-separated list in thread and process modes), -q quiet,
// -r retries, -x extended OMCI, -v verbosity (repeatable). A job of the
// manager adds --job <status write fd>,<status read fd>,<result write fd> and
// --end-timeout, --omci-timeout, --ensure-min, --netns.
// "dpoe -f file -i interface -t ONU MAC [-v]": the DPoE file transfer on its
// own, then a reset of the ONU (-i defaults to the environment's
// ORVIK_DEFAULT_MANAGED_DEVICE_INTERFACE).
// Returns the exit code; 2 for every usage error, with the option named.
int onu_fw_upgrade_main(int argc, char** argv, const UpgradeCliSettings& settings);

// The number between the parentheses of an "FX Code", else the text there
// (the whole text without parentheses).
nlohmann::ordered_json fx_code_value(const std::string& fx_code);

}  // namespace wuro
