#pragma once
// The router simulator: every platform service dravel calls, in-process,
// on the clock the test gives, with its files in a directory of its own.
// Tests make calls fail by name (faults()), fire the platform's
// notifications, commit configuration changes, and watch the trace
// buffers, the router log and the container stand-in.
//
// Any thread. It must outlive everything dravel made through it.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "dravel/platform/platform.h"
#include "testing/router_sim/container.h"
#include "testing/router_sim/sim_apphost.h"
#include "testing/router_sim/sim_cfgdb.h"
#include "testing/router_sim/sim_events.h"
#include "testing/router_sim/sim_faults.h"
#include "testing/router_sim/sim_pktio.h"
#include "testing/router_sim/sim_process.h"
#include "testing/router_sim/sim_services.h"
#include "testing/router_sim/sim_trace.h"

namespace router_sim {

// The router paths the simulator fills in at start.
inline constexpr const char* kImageRouterPath = "/opt/router/halvo/ZQR/apphost/images/dravel-docker.tar.gz";
inline constexpr const char* kCfgdbLibraryRouterPath = "/usr/lib/router/libcfgdb.so";

// The image tarball the build makes from the staged programs.
std::string built_image_path();

class RouterSim final : public dravel::platform::Platform {
 public:
  // `dir` empty: a fresh temporary directory, removed at the end.
  explicit RouterSim(common::Clock& clock, std::string dir = "");
  ~RouterSim() override;
  RouterSim(const RouterSim&) = delete;
  RouterSim& operator=(const RouterSim&) = delete;

  dravel::platform::EventSystem& events() override;
  dravel::platform::TraceService& trace() override { return trace_; }
  dravel::platform::ProcessManager& process_manager() override { return process_; }
  dravel::platform::PlatformData& platform_data() override { return data_; }
  dravel::platform::Apphost& apphost() override { return apphost_; }
  dravel::platform::InstallService& install() override { return install_; }
  dravel::platform::Cfgdb& cfgdb() override { return cfgdb_; }
  dravel::platform::Opdata& opdata() override { return opdata_; }
  dravel::platform::Pktio& pktio() override { return pktio_; }
  dravel::platform::InterfaceManager& interface_manager() override { return ifmgr_; }
  dravel::platform::Inventory& inventory() override { return inventory_; }

  // Test side.
  const std::string& dir() const { return dir_; }
  common::Clock& clock() { return clock_; }
  Faults& faults() { return faults_; }
  // Values the platform-data and process calls answer; change under lock().
  PlatformValues& values() { return values_; }
  std::mutex& values_lock() { return values_m_; }
  SimTrace& trace_sim() { return trace_; }
  SimProcessManager& process_sim() { return process_; }
  SimPlatformData& data_sim() { return data_; }
  SimApphost& apphost_sim() { return apphost_; }
  SimInstall& install_sim() { return install_; }
  SimCfgdb& cfgdb_sim() { return cfgdb_; }
  SimOpdata& opdata_sim() { return opdata_; }
  SimPktio& pktio_sim() { return pktio_; }
  SimInterfaceManager& ifmgr_sim() { return ifmgr_; }
  SimInventory& inventory_sim() { return inventory_; }
  ContainerStandIn& container() { return *container_; }
  // The core of a manager dravel created under `name`, or null.
  std::shared_ptr<EvmCore> event_manager(const std::string& name) const;
  // Shorthand for local_path of a router path.
  std::string path(std::string_view router_path) const { return data_.local_path(router_path); }

 private:
  class Events;

  common::Clock& clock_;
  std::unique_ptr<struct OwnedDir> owned_dir_;
  std::string dir_;
  Faults faults_;
  PlatformValues values_;
  std::mutex values_m_;
  std::unique_ptr<Events> events_;
  SimTrace trace_;
  SimProcessManager process_;
  SimPlatformData data_;
  std::unique_ptr<ContainerStandIn> container_;
  SimApphost apphost_;
  SimInstall install_;
  SimCfgdb cfgdb_;
  SimOpdata opdata_;
  SimPktio pktio_;
  SimInterfaceManager ifmgr_;
  SimInventory inventory_;
};

}  // namespace router_sim
