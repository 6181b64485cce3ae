#pragma once
// The passes the controller's workers run: the OLT pass over the device
// seam with the steps given, and the ONU pass through the same steps.

#include <functional>
#include <string>
#include <vector>

#include "veltrin/devices/olt_pass_steps.h"
#include "veltrin/devices/workers.h"

namespace veltrin {

// The steps built so far, over not_built() for the rest: what the
// controller runs.
OltPassSteps controller_steps();

// Any thread: every OLT and ONU worker calls it at once. Immutable after
// construction; the attributes outlive it.
class ControllerPasses final : public WorkerPasses {
 public:
  // stopping: true once the controller stops (a batch wait gives up); null:
  // never.
  ControllerPasses(ControllerAttrs& attrs, OltPassSteps steps = OltPassSteps::not_built(),
                   std::function<bool()> stopping = {});

  bool has_olt(const std::string& olt_mac) override;
  bool has_onu(const std::string& olt_mac, const std::string& onu_id) override;
  void olt_main(const std::string& olt_mac, const std::string& active_mac, bool gather_stats_cycle,
                ControllerAttrs& attrs, bool is_new, bool typeb) override;
  // The pair's pass is not built yet: it logs only.
  void cntl_process_olts_typeb(bool gather_stats_cycle, const nlohmann::ordered_json& protect_pair,
                               const std::vector<std::string>& olt_macs, const std::vector<std::string>& new_olt_addrs,
                               ControllerAttrs& attrs) override;
  void onu_main(ControllerAttrs& attrs, const OnuWorkItem& entry) override;

  const OltPassSteps& steps() const { return steps_; }

 private:
  std::shared_ptr<wuro::OltOnu> find_onu(const std::string& olt_mac, const std::string& onu_id);

  ControllerAttrs& attrs_;
  const OltPassSteps steps_;
  const std::function<bool()> stopping_;
};

}  // namespace veltrin
