#pragma once
// Interface manager: an event connection whose open binds a control client,
// which registers a notification handler and the interface-state attribute.
// Names parse into node fields, instance and port; sub-interfaces have a
// parent.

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

struct IfParsedName {
  std::vector<std::uint32_t> node_fields;
  std::uint32_t instance = 0;
  std::uint32_t port = 0;
};

// Owner thread of the manager given; the name and parent calls any thread.
class InterfaceManager {
 public:
  virtual ~InterfaceManager() = default;
  // event_conn_create of `kind` (14); `open_fn` answers the connection id to
  // watch, or -1.
  virtual Made<IfEventConn> event_conn_create(EventManager& evm, int kind, std::function<int()> open_fn) = 0;
  // Control-client bind of `kind` (11).
  virtual Made<IfCtrlClient> ctrl_bind(int kind) = 0;
  // ifcfg_ifname_parse.
  virtual Status ifname_parse(const std::string& name, IfParsedName& out) = 0;
  // nodeid_extract_slot_fields: the two slot fields of a node.
  virtual void nodeid_extract_slot_fields(const std::vector<std::uint32_t>& node_fields, std::uint32_t& first,
                                          std::uint32_t& second) = 0;
  // nodeid_inst_to_SPAid.
  virtual std::uint32_t nodeid_inst_to_spaid(std::uint32_t instance) = 0;
  // The parent interface's handle (0: none); an error for an unknown handle.
  virtual Status get_parent(std::uint32_t ifhandle, std::uint32_t& parent) = 0;
};

}  // namespace dravel::platform
