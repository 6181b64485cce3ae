#pragma once
// The interface manager's client: its event manager and thread
// "pon_ifmon_thd", the event connection whose open binds the control client,
// and the link-state handler that hands each interface's state, with its
// parsed place, to the port table on that thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/thread.h"
#include "dravel/platform/ifmgr.h"

namespace dravel {

struct DravelCtx;
struct DravelIfmon;

// name, rack, slot, instance, port, handle, sub-interface handle, link up.
using DravelLinkStateFn = std::function<void(DravelCtx&, const std::string& ifname, uint32_t rack, uint32_t slot,
                                             uint32_t instance, uint32_t port, uint32_t ifhandle,
                                             uint32_t sub_ifhandle, int link_up)>;

struct DravelIfmonOps {
  // Any thread (the frame bridge asks from the packet I/O thread).
  int (*get_parent)(DravelIfmon* m, uint32_t ifhandle, uint32_t& parent);
};

struct DravelIfmon {
  DravelCtx* host = nullptr;
  const DravelIfmonOps* ops = nullptr;
  DravelLinkStateFn link_state;
  std::unique_ptr<platform::EventManager> evm;
  std::unique_ptr<platform::IfEventConn> conn;
  std::unique_ptr<platform::IfCtrlClient> ctrl;
  int connid = -1;
  common::OwnedThread thread;
  ~DravelIfmon();
};

// 0, 12 (no host context or memory) or 22.
int dravel_connect_to_ifmon(DravelCtx* ctx, DravelLinkStateFn link_state);
// 0 or 22; the place of an interface name.
int dravel_ifmon_parse(DravelIfmon* m, const std::string& ifname, uint32_t& rack, uint32_t& slot, uint32_t& instance,
                       uint32_t& port);
// 0 with the parent's handle (0: none), or the look-up's error.
int dravel_ifmon_get_parent(DravelIfmon* m, uint32_t ifhandle, uint32_t& parent);

}  // namespace dravel
