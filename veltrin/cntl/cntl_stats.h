#pragma once
// The controller's own statistics: loop time, device counts, the alarm
// queue's length, the process's CPU, memory, descriptors and threads, and
// the database timings, kept in
// "CNTL-STATE" "STATS" every pass and written as a "STATS-CNTL" record on a
// statistics cycle. Also the host's network interfaces for "Networks".
// cntl_stats and _cntl_update_max_min: main loop thread only (the caller
// owns the documents); the network functions: any thread.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "veltrin/cntl/cntl_state.h"

namespace veltrin {

class Collections;
class ControllerAttrs;

// One reading of the process's resources. Plain value type.
struct ProcessFigures {
  double cpu_percent = 0;    // since the previous reading; 0 for the first
  int64_t physical_kib = 0;  // resident memory
  int64_t virtual_kib = 0;
  int64_t fds = 0;
  int64_t threads = 0;
};

// Reads a process's figures from its proc directory. Keeps the previous CPU
// reading, so: owner thread only.
class ProcessStats {
 public:
  // proc_dir: the process's directory ("/proc/self"). Elapsed time for the
  // CPU share comes from `clock`; ticks_per_second and page_size of 0 are the
  // system's.
  explicit ProcessStats(std::string proc_dir = "/proc/self", common::Clock& clock = common::default_clock(),
                        long ticks_per_second = 0, long page_size = 0);

  // nullopt, with the reason in `error`, when the figures cannot be read.
  std::optional<ProcessFigures> read(std::string& error);

 private:
  std::string dir_;
  common::Clock& clock_;
  long ticks_per_second_;
  long page_size_;
  std::optional<uint64_t> last_ticks_;
  common::Clock::time_point last_time_{};
};

// The one reader of this process, for the main loop (its only caller).
ProcessStats& process_stats();

// One address of an interface as the host lists it. Plain value type.
struct HostAddress {
  std::string interface;
  enum class Family { Link, IPv4, IPv6 } family = Family::Link;
  std::string address;  // MAC text for Link
  std::string netmask;  // empty for Link
};

// The host's addresses; nullopt when the platform cannot enumerate them.
std::optional<std::vector<HostAddress>> host_addresses();

// "Networks": interface -> {"MAC Address" (or null), "IPv4": [{"Address",
// "Netmask"}], "IPv6": [...]} for every interface but "lo"; IPv6 addresses
// without a "%" zone suffix.
nlohmann::ordered_json cntl_networks(const std::vector<HostAddress>& addresses);
// From host_addresses(); an empty object when they cannot be enumerated.
nlohmann::ordered_json cntl_get_networks();

// Controllers, OLTs and ONUs counted in the last statistics pass; the main
// loop keeps one across passes. Plain value type.
struct CntlDeviceCounts {
  int64_t controllers = 0;
  int64_t olts = 0;
  int64_t onus = 0;
  bool operator==(const CntlDeviceCounts&) const = default;
};

// Seams of cntl_stats. Plain value type.
struct CntlStatsHooks {
  // Null: no process figures this pass.
  ProcessStats* proc = &process_stats();
  CntlAlarmEval alarm_eval;
};

// Rebuilds the state's "STATS" (with "CNTL"."Gather Stats Cycle"), evaluates
// the "STATS" alarm rules on this pass's record, and on a statistics cycle
// writes the record to "STATS-CNTL" and clears the database timings.
void cntl_stats(ControllerAttrs& attrs, Collections& db, const std::string& cntl_mac,
                nlohmann::ordered_json& cntl_state, const nlohmann::ordered_json& alarm_rules,
                bool gather_stats_cycle, nlohmann::ordered_json& alarm_history, CntlDeviceCounts& counts,
                const CntlStatsHooks& hooks = {});

// Sets one statistic `key` to `value` in the record section and the new
// state section, with its " Max" and " Min" keys. `previous` is the same
// section of the state before this pass. On a statistics cycle the record
// gets the extremes of the interval just ended and the new state starts both
// at `value`; otherwise the new state widens them by `value` and the record
// gets none. With no earlier extreme, `value` is both.
void _cntl_update_max_min(const nlohmann::ordered_json& previous, nlohmann::ordered_json& record,
                          nlohmann::ordered_json& next, std::string_view key, const nlohmann::ordered_json& value,
                          bool gather_stats_cycle);

}  // namespace veltrin
