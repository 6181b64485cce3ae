#pragma once
// The OLT pass the workers run until the full OLT pass exists: it refreshes
// the OLT through the device library and records what the library reports
// in the OLT's "OLT-STATE" and SystemStatus entry. The ONU and Type-B passes
// only log.

#include <string>
#include <vector>

#include "veltrin/devices/workers.h"

namespace veltrin {

// Any thread: every OLT worker calls it at once. The attributes it is given
// hold the device seam (none: no OLT is known).
class RefreshPasses final : public WorkerPasses {
 public:
  // attrs: what has_olt reads; it outlives this object.
  explicit RefreshPasses(ControllerAttrs& attrs) : attrs_(attrs) {}

  bool has_olt(const std::string& olt_mac) override;
  bool has_onu(const std::string& olt_mac, const std::string& onu_id) override;
  void olt_main(const std::string& olt_mac, const std::string& active_mac, bool gather_stats_cycle,
                ControllerAttrs& attrs, bool is_new, bool typeb) override;
  void cntl_process_olts_typeb(bool gather_stats_cycle, const nlohmann::ordered_json& protect_pair,
                               const std::vector<std::string>& olt_macs, const std::vector<std::string>& new_olt_addrs,
                               ControllerAttrs& attrs) override;
  void onu_main(ControllerAttrs& attrs, const OnuWorkItem& entry) override;

 private:
  ControllerAttrs& attrs_;
};

}  // namespace veltrin
