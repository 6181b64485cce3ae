#pragma once
// Interface manager: an event connection whose open binds a control client,
// which registers a notification handler and the interface-state attribute.
// Record parsing and name look-ups come with port admission.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dravel/platform/events.h"
#include "dravel/platform/status.h"

namespace dravel::platform {

// An open that is still under way; not a failure.
inline constexpr Status kIfmgrOpenInProgress = 0x21200e00;

struct IfAttribute {
  std::uint32_t id = 0;  // 1: link state (3 up)
  std::uint32_t value = 0;
};

struct IfRecord {
  std::uint32_t ifhandle = 0;
  std::string name;
  std::uint32_t present = 1;  // 0: the interface was removed
  std::vector<IfAttribute> attributes;
};

struct IfMessage {
  int opcode = 0;  // 20: link-state records
  std::vector<IfRecord> records;
};

class IfCtrlClient {
 public:
  virtual ~IfCtrlClient() = default;  // unbinds
  // conn_ctx_to_connid.
  virtual Status connid(int& out) = 0;
  // The handler of notification messages, under `name` with room for `entries`.
  virtual Status register_notify_handler(const std::string& name, int entries,
                                         std::function<void(const IfMessage&)> handler) = 0;
  // ifcfg_attr_register of one attribute (49: interface state); `status`
  // gets one entry per registration, non-zero for a refused one.
  virtual Status attr_register(std::uint32_t attribute, std::vector<Status>& status) = 0;
};

class IfEventConn {
 public:
  virtual ~IfEventConn() = default;
  // event_conn_notify: events of `mask` (0x6000: close) go to on_event.
  virtual Status notify(std::uint32_t mask, std::function<void(std::uint32_t event)> on_event) = 0;
  // event_conn_open: runs the open function on the connection's manager.
  virtual Status open() = 0;
};

// Owner thread of the manager given.
class InterfaceManager {
 public:
  virtual ~InterfaceManager() = default;
  // event_conn_create of `kind` (14); `open_fn` answers the connection id to
  // watch, or -1.
  virtual Made<IfEventConn> event_conn_create(EventManager& evm, int kind, std::function<int()> open_fn) = 0;
  // Control-client bind of `kind` (11).
  virtual Made<IfCtrlClient> ctrl_bind(int kind) = 0;
};

}  // namespace dravel::platform
