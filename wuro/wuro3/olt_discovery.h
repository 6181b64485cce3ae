#pragma once
// The two discovery exchanges an OLT's refresh runs against its own OLT:
// unicast 1904.2 discovery (who manages it) and OAM discovery (its PAXU
// version).

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "wuro/lib/interfaces.h"
#include "wuro/lib/oam_discovery.h"

namespace wuro {

class GlobalSniffers;

// Any thread; each call runs on the caller's thread.
class OltDiscovery {
 public:
  virtual ~OltDiscovery() = default;
  // OLT MAC to the MAC of the host managing it ("" or null when none), as
  // getUmtOlts gives it; empty when nothing answered.
  virtual nlohmann::ordered_json umtOlts(const std::string& olt_mac, common::Clock::duration collect_time) = 0;
  virtual std::vector<DiscoveredOlt> oamOlts(const std::string& olt_mac, common::Clock::duration wait) = 0;
};

// Discovery over the interface's shared discovery threads and transmit
// socket. The sniffers must outlive the result.
std::unique_ptr<OltDiscovery> makeSnifferOltDiscovery(std::shared_ptr<GlobalSniffers> sniffers,
                                                      std::shared_ptr<const MgmtInterface> mgmt_interface,
                                                      bool verbose, common::Clock* clock = nullptr);

}  // namespace wuro
