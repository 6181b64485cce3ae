/*
 * Declares three services that share their inputs by reference. SimProcessManager and
 * SimPlatformData read one PlatformValues under one mutex passed in with it, so code that changes
 * a value while they are in use must hold that mutex, and both then see the change. Values, mutex
 * and fault table have to outlive the objects. Registrations and install data are each object's
 * own state, guarded by its private m_.
 */
#pragma once
// Process manager, platform data and install service of the simulator: the
// values the test sets, and the callbacks it fires onto the managers dravel
// registered them with. Any thread.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dravel/platform/install.h"
#include "dravel/platform/process.h"
#include "testing/router_sim/sim_events.h"
#include "testing/router_sim/sim_faults.h"

namespace router_sim {

using dravel::platform::MacAddress;

// The defaults describe an active node without a partner address; a test overwrites what it needs.
struct PlatformValues {
  std::uint32_t respawn_count = 0;
  std::uint32_t node_role = dravel::platform::kNodeRoleActive;
  MacAddress chassis_mac{0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
  std::uint32_t board_type = 27065;
  std::uint32_t node_id = 0x100;
  std::string node_name = "0/RP0/CPU0";
  std::uint32_t partner_node = 0xFFFFFFFF;
  std::uint32_t partner_address = 0;
};

// Takes two different locks for two kinds of state: values_m_ for the numbers the test sets, m_
// for registrations and the ready flag. No method holds both at once.
class SimProcessManager final : public dravel::platform::ProcessManager {
 public:
  SimProcessManager(PlatformValues& values, std::mutex& values_m, Faults& faults)
      : values_(values), values_m_(values_m), faults_(faults) {}
  Status get_respawn_count(std::uint32_t& count) override;
  Status get_node_role(std::uint32_t& role) override;
  Status register_standby_state_change(dravel::platform::EventManager& evm,
                                       std::function<void(std::uint32_t)> cb) override;
  Status register_node_role_change(dravel::platform::EventManager& evm,
                                   std::function<void(std::optional<std::uint32_t>)> cb) override;
  Status proc_ready() override;

  // Test side: the notifications, delivered on the registered manager;
  // false when nothing is registered.
  bool fire_standby_state(std::uint32_t state);
  bool fire_node_role(std::optional<std::uint32_t> role);
  // Turns true with the first successful proc_ready and does not go back.
  bool ready() const;

 private:
  PlatformValues& values_;
  std::mutex& values_m_;
  Faults& faults_;
  mutable std::mutex m_;
  // Shared ownership keeps a core usable for posting even if the manager it came from is dropped.
  std::shared_ptr<EvmCore> standby_core_, role_core_;
  std::function<void(std::uint32_t)> standby_cb_;
  std::function<void(std::optional<std::uint32_t>)> role_cb_;
  bool ready_ = false;
};

// Has no mutex of its own: root_ is set in the constructor and not changed later, and the rest is
// read under values_m_.
class SimPlatformData final : public dravel::platform::PlatformData {
 public:
  SimPlatformData(std::string root, PlatformValues& values, std::mutex& values_m, Faults& faults)
      : root_(std::move(root)), values_(values), values_m_(values_m), faults_(faults) {}
  Status get_chassis_base_mac(MacAddress& mac) override;
  Status get_hw_board_type(std::uint32_t& board_type) override;
  Status get_my_nodeid(std::uint32_t& node_id) override;
  Status get_node_name_from_nodeid(std::uint32_t node_id, std::string& name) override;
  Status get_validated_partner_node(std::uint32_t node_id, std::uint32_t& partner) override;
  Status nodeid_to_internal_ether_ip_addr(std::uint32_t node_id, std::uint32_t& addr) override;
  Made<dravel::platform::CopyFile> copyfile_open(const std::string& path, int mode) override;
  Status copyfile_copy(dravel::platform::CopyFile& src, dravel::platform::CopyFile& dst) override;
  std::string local_path(std::string_view router_path) const override;

 private:
  std::string root_;
  PlatformValues& values_;
  std::mutex& values_m_;
  Faults& faults_;
};

struct ImpactedFile {
  std::string name;
  std::uint32_t diff_tag = 0;
};

// Keeps one notification handler and a table of files by operation and category. A test fills the
// table with set_impacted before it calls fire_install, so that the handler finds the files when
// it asks.
class SimInstall final : public dravel::platform::InstallService {
 public:
  explicit SimInstall(Faults& faults) : faults_(faults) {}
  Status notification_register(dravel::platform::EventManager& evm, std::uint32_t mask,
                               std::function<void(const dravel::platform::InstallNotification&)> handler) override;
  Made<dravel::platform::InstallList> get_impacted_files(std::uint32_t operation_id,
                                                        const std::string& category) override;

  // Test side.
  void set_impacted(std::uint32_t operation_id, const std::string& category, std::vector<ImpactedFile> files);
  bool fire_install(std::uint32_t operation_id);
  std::uint32_t mask() const;
  // Lists handed out and not yet freed.
  int lists_alive() const { return *alive_; }

 private:
  Faults& faults_;
  mutable std::mutex m_;
  std::shared_ptr<EvmCore> core_;
  std::function<void(const dravel::platform::InstallNotification&)> handler_;
  std::uint32_t mask_ = 0;
  // The key is the pair of operation id and category, so one operation can list different files
  // per category.
  std::map<std::pair<std::uint32_t, std::string>, std::vector<ImpactedFile>> impacted_;
  std::shared_ptr<std::atomic<int>> alive_ = std::make_shared<std::atomic<int>>(0);  // shared with the lists
};

}  // namespace router_sim
