#pragma once
// The ONU statistics scheduler as the OLT and ONU passes use it: flushing an
// ONU's counters before its state goes, pausing after a reset, and the
// real-time gathering an ONU's configuration switches on and off. The
// scheduler itself (its timers and records) implements this.
//
// Any thread: the OLT and ONU workers call it at once.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>

#include "common/clock.h"

namespace wuro {
class OltOnu;
}  // namespace wuro

namespace veltrin {

class DevOlt;

class OnuStatsScheduler {
 public:
  virtual ~OnuStatsScheduler() = default;

  // Whether a timer was started.
  virtual bool start_rt_stats_gathering(const std::string& olt_addr, const std::string& onu_id) = 0;
  // (whether an entry existed, its next write time; the epoch when none).
  virtual std::pair<bool, common::Clock::wall_time> stop_rt_stats_gathering(const std::string& olt_addr, const std::string& onu_id,
                                                          bool pause = false) = 0;
  // An entry exists with a timer.
  virtual bool is_rt_stats_gathering(const std::string& onu_id) = 0;
  virtual bool pause_stats_gathering(const std::string& olt_addr, const std::string& onu_id) = 0;
  // Writes what the ONU's counters hold now, before its state is dropped
  // or it is reset.
  virtual void flush_onu(const std::shared_ptr<wuro::OltOnu>& onu, const std::string& onu_id,
                         const nlohmann::ordered_json& onu_cfg, const nlohmann::ordered_json& onu_state,
                         const nlohmann::ordered_json& olt_cfg, DevOlt& olt, int num_services, bool reset) = 0;
};

}  // namespace veltrin
