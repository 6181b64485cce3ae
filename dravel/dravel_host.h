#pragma once
// The host context: all of dravel's state, allocated zero-filled at start-up
// and kept for the life of the process. Written by the main thread only,
// except the port table (under `table_lock`) and the bridge counters (each
// written by one thread).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/command.h"
#include "common/thread.h"
#include "dravel/dravel_utls.h"
#include "dravel/platform/platform.h"

namespace dravel {

struct DravelTimer;

// Application states, `app_state`.
enum AppState : uint32_t {
  kNotReady = 0,
  kInitialising = 1,
  kInitialized = 2,
  kClientRegistering = 3,
  kClientRegistered = 4,
  kRegistering = 5,
  kRegistered = 6,
  kActivating = 7,
  kActivated = 8,
  kDeactivating = 9,
  kDeactivated = 10,
};

inline constexpr uint32_t kStandbyDown = 0;
inline constexpr uint32_t kStandbyReady = 2;

// What later parts of dravel plug in (frame bridge, port table, standby copy,
// configuration item, operational data). An empty hook does nothing; where
// an answer is needed: network set-up succeeds, veth close finds nothing
// open, verify accepts, apply succeeds and a get fails with 0x40828800.
// Start-up fills the configuration hooks with the item's verify and apply
// (dravel_cfg_file.h) before a test's own hooks.
// Main thread unless the hook says otherwise.
struct DravelHooks {
  std::function<int(DravelCtx&)> network_init;    // veth side of the bridge; 0 = set up
  std::function<void(DravelCtx&)> network_deinit;  // removes the veth pair
  // Stops the veth reader and closes the socket; true when one was open.
  std::function<bool(DravelCtx&)> veth_close;
  std::function<void(DravelCtx&)> standby_copy;
  std::function<void(DravelCtx&)> deferred_port_deletions;
  // Configuration item verify (true: accepted) and apply (0: done).
  std::function<bool(DravelCtx&, const platform::CfgItem&)> cfg_verify;
  std::function<int(DravelCtx&, const platform::CfgItem&)> cfg_apply;
  // Operational-data read.
  std::function<platform::Status(DravelCtx&, platform::OpdataGetRequest&)> opdata_get;
  // A frame from a router port (packet I/O thread).
  std::function<void(DravelCtx&, uint32_t ifhandle, const unsigned char* frame, std::size_t len)> port_receive;
  // Link state of an interface: name, rack, slot, instance, port, handle,
  // sub-interface handle, link up (interface-manager thread; a removed
  // interface comes with link up 0).
  std::function<void(DravelCtx&, const std::string& ifname, uint32_t rack, uint32_t slot, uint32_t instance,
                     uint32_t port, uint32_t ifhandle, uint32_t sub_ifhandle, int link_up)>
      intf_notify;
  // One inventory entry of a port: rack, slot, instance, port, handle, the
  // entry's name and product id (inventory thread).
  std::function<void(DravelCtx&, uint32_t rack, uint32_t slot, uint32_t instance, uint32_t port, uint32_t ifhandle,
                     const std::string& name, const std::string& product_id)>
      inv_mgr_cb;
};

// One entry of the port table (64 entries, under `table_lock`).
struct DravelPortEntry {
  uint32_t ifhandle = 0;
  uint32_t sub_ifhandle = 0;
  uint32_t rack = 0, slot = 0, instance = 0, port = 0;
  uint32_t state = 0;  // 0 free, 1, 2, 3 or 5
  std::array<uint8_t, 6> mac{};
  uint32_t valid = 0;
  uint64_t egress = 0, ingress = 0, umt_tx = 0, umt_rx = 0;
  uint8_t deferral_ticks = 0;
  // Cascaded OLTs reach the router through the master's port, so a port
  // holds several OLT MACs, oldest first; `mac` mirrors the oldest.
  std::array<std::array<uint8_t, 6>, 16> macs{};
  uint8_t mac_count = 0;
};
inline constexpr std::size_t kPortTableSize = 64;

// Runs a command by argument vector and hands back how it ended and what it
// printed. Empty: the real run. A test (or a router without a standby to
// reach) puts a recorder here.
using DravelCmdRunner = std::function<common::CommandResult(const std::vector<std::string>& argv)>;

// What the port table and the frame bridge ask of packet I/O (protocol 61),
// the interface manager and the inventory. An empty operation is missing.
// Called on the thread of the caller, with `table_lock` held for attach and
// detach; none of them may take `table_lock`.
struct DravelPortOps {
  std::function<int(uint32_t ifhandle)> attach;
  std::function<int(uint32_t ifhandle)> detach;
  std::function<int(uint32_t ifhandle, const unsigned char* frame, std::size_t len)> send;
  // The parent of a sub-interface; false without an answer.
  std::function<bool(uint32_t ifhandle, uint32_t& parent)> parent_ifhandle;
  // Inventory query of a port; place packed rack, slot, instance, port.
  std::function<int(uint32_t place, uint32_t ifhandle)> inventory_query;
};

struct DravelPktio;
struct DravelIfmon;
struct DravelInvsvc;

struct DravelCtx {
  // The router's services; not owned, outlives the context.
  platform::Platform* platform = nullptr;
  // Without a platform (unit tests): where router paths lie.
  std::string root;
  std::unique_ptr<platform::EventManager> main_evloop;

  uint32_t node_id = 0;
  uint32_t board_type = 0;
  uint32_t standby_state = 0;
  uint32_t app_state = 0;

  uint32_t configured = 0, vrf_configured = 0, pem_configured = 0, db_password_configured = 0;
  std::string json_path;  // at most 1,023 characters
  std::string vrf;        // at most 63 characters
  std::string pem_path;   // at most 1,023 characters
  uint32_t pending_vrf_configured = 0, pending_tls = 0, pending_db_password = 0;
  uint32_t verify_accepted = 0, reconfig = 0, changed = 0, json_copy_failed = 0, pem_copy_failed = 0;
  std::string old_vrf;
  std::string db_password;  // at most 80 characters; never traced
  uint32_t keyring_push_pending = 0;
  // One exec of the password tool at a time: set while a request 10 is
  // unanswered.
  uint32_t keyring_exec_in_flight = 0;

  // Configuration item: the private staging directory (mkdtemp, 0700) as
  // this host's path and as the router path handed to copyfile; empty until
  // the first staging.
  std::string staging_dir, staging_router_dir;

  std::string network_state;
  std::array<uint8_t, 6> chassis_mac{};
  std::atomic<uint64_t> app_net_ingress{0}, app_net_egress{0}, broadcast_sent{0};

  std::unique_ptr<DravelLock> table_lock;
  std::array<DravelPortEntry, kPortTableSize> port_table{};
  DravelPortOps port_ops;

  // Frame bridge: the raw socket on veth_pon_zqrns (0 when closed) and its
  // reader; frames from a port dropped for a tag other than VLAN 4090.
  std::atomic<int> veth_socket{0};
  common::OwnedThread veth_reader;
  std::atomic<uint64_t> bad_tag_drops{0};

  DravelCmdRunner cmd_runner;

  std::unique_ptr<DravelTimer> timer;

  uint32_t info_valid = 0;
  std::string apphost_app_state;  // at most 31 characters
  std::string container_state;    // at most 31 characters
  uint32_t stats_valid = 0;
  std::array<std::string, 6> container_stats;

  DravelHooks hooks;

  // Connect attempts made in a row without success.
  int connect_attempts = 0;
  // Set when the process is to end (the connect attempts ran out); the main
  // loop returns it.
  std::optional<int> exit_status;

  // Registrations of start-up steps 17 and 19.
  std::unique_ptr<platform::CfgdbConn> cfgdb_conn;
  std::unique_ptr<platform::CfgVerifyApplyFns> cfgdb_fns;
  std::unique_ptr<platform::OpdataConn> opdata_conn;
  std::unique_ptr<platform::OpdataFns> opdata_fns;

  // Worker contexts with their threads; last, so they stop first.
  std::unique_ptr<DravelPktio> pktio;
  std::unique_ptr<DravelIfmon> ifmon;
  std::unique_ptr<DravelInvsvc> invsvc;

  DravelCtx();
  ~DravelCtx();
  DravelCtx(const DravelCtx&) = delete;
  DravelCtx& operator=(const DravelCtx&) = delete;

  // Where the router path p lies on this host.
  std::string path(const std::string& p) const {
    return platform ? platform->platform_data().local_path(p) : root + p;
  }
};

}  // namespace dravel
