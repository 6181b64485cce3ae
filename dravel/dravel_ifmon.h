#pragma once
// The interface manager's client: its event manager and thread
// "pon_ifmon_thd", the event connection whose open binds the control client.
// Records reach the link-state hook on that thread.

#include <memory>

#include "common/thread.h"
#include "dravel/platform/ifmgr.h"

namespace dravel {

struct DravelCtx;

struct DravelIfmon {
  DravelCtx* host = nullptr;
  std::unique_ptr<platform::EventManager> evm;
  std::unique_ptr<platform::IfEventConn> conn;
  std::unique_ptr<platform::IfCtrlClient> ctrl;
  int connid = -1;
  common::OwnedThread thread;
  ~DravelIfmon();
};

// 0, 12 (no host context or memory) or 22.
int dravel_connect_to_ifmon(DravelCtx* ctx);

}  // namespace dravel
