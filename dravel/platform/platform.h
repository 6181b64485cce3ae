#pragma once
// The router platform as dravel reaches it: one object naming every service.
// The simulator in testing/router_sim implements it for the tests.

#include "dravel/platform/apphost.h"
#include "dravel/platform/cfgdb.h"
#include "dravel/platform/events.h"
#include "dravel/platform/ifmgr.h"
#include "dravel/platform/install.h"
#include "dravel/platform/inventory.h"
#include "dravel/platform/opdata.h"
#include "dravel/platform/pktio.h"
#include "dravel/platform/process.h"
#include "dravel/platform/status.h"
#include "dravel/platform/trace.h"

namespace dravel::platform {

// Any thread; each service states its own rule.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual EventSystem& events() = 0;
  virtual TraceService& trace() = 0;
  virtual ProcessManager& process_manager() = 0;
  virtual PlatformData& platform_data() = 0;
  virtual Apphost& apphost() = 0;
  virtual InstallService& install() = 0;
  virtual Cfgdb& cfgdb() = 0;
  virtual Opdata& opdata() = 0;
  virtual Pktio& pktio() = 0;
  virtual InterfaceManager& interface_manager() = 0;
  virtual Inventory& inventory() = 0;
};

}  // namespace dravel::platform
