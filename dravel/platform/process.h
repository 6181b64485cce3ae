#pragma once
// Process manager and platform data (node, board, chassis, partner, files).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dravel/platform/events.h"
#include "dravel/platform/status.h"

namespace dravel::platform {

// Node roles of the role-change event.
inline constexpr std::uint32_t kNodeRoleActive = 1;
inline constexpr std::uint32_t kNodeRoleStandby = 2;

// Any thread; the callbacks run on the manager they were registered with.
class ProcessManager {
 public:
  virtual ~ProcessManager() = default;
  virtual Status get_respawn_count(std::uint32_t& count) = 0;
  virtual Status get_node_role(std::uint32_t& role) = 0;
  // procmgr_register_standby_state_change: cb gets the new standby state.
  virtual Status register_standby_state_change(EventManager& evm, std::function<void(std::uint32_t state)> cb) = 0;
  // procmgr_register_node_role_change_evloop: cb gets the new role, or none
  // for an event without data.
  virtual Status register_node_role_change(EventManager& evm,
                                           std::function<void(std::optional<std::uint32_t> role)> cb) = 0;
  virtual Status proc_ready() = 0;
};

using MacAddress = std::array<std::uint8_t, 6>;

// A file opened for copyfile.
class CopyFile {
 public:
  virtual ~CopyFile() = default;
};

// copyfile modes dravel uses.
inline constexpr int kCopyfileSource = 3;
inline constexpr int kCopyfileDestination = 5;

// Any thread.
class PlatformData {
 public:
  virtual ~PlatformData() = default;
  virtual Status get_chassis_base_mac(MacAddress& mac) = 0;
  // platform_get_hw_board_type_revision.
  virtual Status get_hw_board_type(std::uint32_t& board_type) = 0;
  virtual Status get_my_nodeid(std::uint32_t& node_id) = 0;
  // platform_get_node_name_from_nodeid; the name has at most 31 characters.
  virtual Status get_node_name_from_nodeid(std::uint32_t node_id, std::string& name) = 0;
  // platform_get_validated_partner_node; 0xFFFFFFFF when there is none.
  virtual Status get_validated_partner_node(std::uint32_t node_id, std::uint32_t& partner) = 0;
  // nodeid_to_InternalEtherIPAddr: IPv4 address in host order, 0 when none.
  virtual Status nodeid_to_internal_ether_ip_addr(std::uint32_t node_id, std::uint32_t& addr) = 0;
  // copyfile: open `path` in `mode` (3 to read, 5 to write), then copy.
  virtual Made<CopyFile> copyfile_open(const std::string& path, int mode) = 0;
  virtual Status copyfile_copy(CopyFile& src, CopyFile& dst) = 0;
  // Where a router path ("/data/disk1/dravel", "/tmp/ca.pem",
  // "/usr/lib/router/libcfgdb.so", ...) lies on this host. dravel opens,
  // checks and writes files, and names them in the commands it runs itself,
  // through this mapping; what it hands to the platform (run options,
  // copyfile paths, commands run in the container) keeps the router paths.
  virtual std::string local_path(std::string_view router_path) const = 0;
};

}  // namespace dravel::platform
