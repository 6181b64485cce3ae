/*
 * Implements the simulated process manager, platform data and install service. Calls that return a
 * status first ask the fault table under the platform function's name, and an injected status ends
 * them before any state is read or changed. Getters then copy a value out under the shared values
 * mutex. Registrations store a manager's core with the callback, and the fire functions post a
 * copy of that callback to the core, so a registration must come before a fire. File copies go
 * through paths mapped into the simulator's directory, and install lists are snapshots of what the
 * test set.
 */
#include "testing/router_sim/sim_process.h"

#include <atomic>
#include <filesystem>
#include <fstream>

namespace router_sim {

using dravel::platform::kOk;
namespace fs = std::filesystem;

// The output is written on success only; an injected fault leaves it as the caller had it. The
// values have their own mutex, separate from m_, because SimPlatformData reads the same struct.
Status SimProcessManager::get_respawn_count(std::uint32_t& count) {
  if (Status s = faults_.check("procmgr_get_respawn_count"); s != kOk) return s;
  std::lock_guard g(values_m_);
  count = values_.respawn_count;
  return kOk;
}

Status SimProcessManager::get_node_role(std::uint32_t& role) {
  if (Status s = faults_.check("procmgr_get_node_role"); s != kOk) return s;
  std::lock_guard g(values_m_);
  role = values_.node_role;
  return kOk;
}

// An injected fault wins over the argument check. A later registration replaces the earlier core
// and callback together under m_, so a fire cannot pair the old core with the new callback.
Status SimProcessManager::register_standby_state_change(dravel::platform::EventManager& evm,
                                                        std::function<void(std::uint32_t)> cb) {
  if (Status s = faults_.check("procmgr_register_standby_state_change"); s != kOk) return s;
  auto core = core_of(evm);
  if (!core || !cb) return dravel::platform::kInvalidArgument;
  std::lock_guard g(m_);
  standby_core_ = std::move(core);
  standby_cb_ = std::move(cb);
  return kOk;
}

Status SimProcessManager::register_node_role_change(dravel::platform::EventManager& evm,
                                                    std::function<void(std::optional<std::uint32_t>)> cb) {
  // The fault name ends in "_evloop", unlike the method's name; a test has to use this exact
  // string to make the call fail.
  if (Status s = faults_.check("procmgr_register_node_role_change_evloop"); s != kOk) return s;
  auto core = core_of(evm);
  if (!core || !cb) return dravel::platform::kInvalidArgument;
  std::lock_guard g(m_);
  role_core_ = std::move(core);
  role_cb_ = std::move(cb);
  return kOk;
}

Status SimProcessManager::proc_ready() {
  if (Status s = faults_.check("procmgr_proc_ready"); s != kOk) return s;
  std::lock_guard g(m_);
  ready_ = true;
  return kOk;
}

// The callback is copied into the posted task, so replacing the registration afterwards does not
// change a notification already queued. The result is that of post, or false when nothing is
// registered.
bool SimProcessManager::fire_standby_state(std::uint32_t state) {
  std::lock_guard g(m_);
  if (!standby_core_) return false;
  return standby_core_->post([cb = standby_cb_, state] { cb(state); });
}

// An empty role is passed on as it is, so a test can also deliver a notification that carries no
// role.
bool SimProcessManager::fire_node_role(std::optional<std::uint32_t> role) {
  std::lock_guard g(m_);
  if (!role_core_) return false;
  return role_core_->post([cb = role_cb_, role] { cb(role); });
}

bool SimProcessManager::ready() const {
  std::lock_guard g(m_);
  return ready_;
}

Status SimPlatformData::get_chassis_base_mac(MacAddress& mac) {
  if (Status s = faults_.check("platform_get_chassis_base_mac"); s != kOk) return s;
  std::lock_guard g(values_m_);
  mac = values_.chassis_mac;
  return kOk;
}

Status SimPlatformData::get_hw_board_type(std::uint32_t& board_type) {
  if (Status s = faults_.check("platform_get_hw_board_type_revision"); s != kOk) return s;
  std::lock_guard g(values_m_);
  board_type = values_.board_type;
  return kOk;
}

Status SimPlatformData::get_my_nodeid(std::uint32_t& node_id) {
  if (Status s = faults_.check("platform_get_my_nodeid"); s != kOk) return s;
  std::lock_guard g(values_m_);
  node_id = values_.node_id;
  return kOk;
}

Status SimPlatformData::get_node_name_from_nodeid(std::uint32_t node_id, std::string& name) {
  if (Status s = faults_.check("platform_get_node_name_from_nodeid"); s != kOk) return s;
  std::lock_guard g(values_m_);
  // The simulator knows the name of its own node only; other ids give kNotFound and leave name
  // alone.
  if (node_id != values_.node_id) return dravel::platform::kNotFound;
  // Cuts the name to at most 31 characters. The default "0/RP0/CPU0" has 10 and passes unchanged.
  name = values_.node_name.substr(0, 31);
  return kOk;
}

Status SimPlatformData::get_validated_partner_node(std::uint32_t node_id, std::uint32_t& partner) {
  if (Status s = faults_.check("platform_get_validated_partner_node"); s != kOk) return s;
  std::lock_guard g(values_m_);
  if (node_id != values_.node_id) return dravel::platform::kNotFound;
  // Handed out as set: the default 0xFFFFFFFF is also returned with kOk.
  partner = values_.partner_node;
  return kOk;
}

Status SimPlatformData::nodeid_to_internal_ether_ip_addr(std::uint32_t node_id, std::uint32_t& addr) {
  if (Status s = faults_.check("nodeid_to_InternalEtherIPAddr"); s != kOk) return s;
  std::lock_guard g(values_m_);
  // A node other than the partner gives address 0 with kOk, not an error, so callers have to look
  // at the address itself.
  addr = node_id == values_.partner_node ? values_.partner_address : 0;
  return kOk;
}

namespace {

// reading: copyfile in mode 3 opens a regular file to read, in mode 5
// creates or truncates a file to write; the copy is a plain byte copy.
class SimCopyFile final : public dravel::platform::CopyFile {
 public:
  // Holds the mapped path and the mode but no open stream. A destination is therefore created or
  // truncated in copyfile_copy, not when it is opened.
  SimCopyFile(std::string path, int mode) : path(std::move(path)), mode(mode) {}
  std::string path;
  int mode;
};

}  // namespace

Made<dravel::platform::CopyFile> SimPlatformData::copyfile_open(const std::string& path, int mode) {
  if (Status s = faults_.check("copyfile_open"); s != kOk) return {nullptr, s};
  const std::string local = local_path(path);
  if (path.empty() || path.find("/../") != std::string::npos || path.ends_with("/.."))
    return {nullptr, dravel::platform::kInvalidArgument};
  // The error_code overloads report a missing path as false where the plain ones could throw.
  std::error_code ec;
  if (mode == dravel::platform::kCopyfileSource) {
    // The temporary stream only tests that the file can be opened for reading; it is closed again
    // at once.
    if (!fs::is_regular_file(local, ec) || !std::ifstream(local)) return {nullptr, dravel::platform::kNotFound};
  } else if (mode == dravel::platform::kCopyfileDestination) {
    // The target need not exist, but its parent directory must, and the target may not be a
    // directory. For "harddisk:/a/b" the directory root_/harddisk/a has to be there.
    if (!fs::is_directory(fs::path(local).parent_path(), ec) || fs::is_directory(local, ec))
      return {nullptr, dravel::platform::kNotFound};
  } else {
    return {nullptr, dravel::platform::kInvalidArgument};
  }
  return {std::make_unique<SimCopyFile>(local, mode), kOk};
}

Status SimPlatformData::copyfile_copy(dravel::platform::CopyFile& src, dravel::platform::CopyFile& dst) {
  if (Status s = faults_.check("copyfile"); s != kOk) return s;
  // Handles of another CopyFile implementation become null here and are refused, as are two
  // handles given in the wrong order.
  auto* a = dynamic_cast<SimCopyFile*>(&src);
  auto* b = dynamic_cast<SimCopyFile*>(&dst);
  if (!a || !b || a->mode != dravel::platform::kCopyfileSource || b->mode != dravel::platform::kCopyfileDestination)
    return dravel::platform::kInvalidArgument;
  std::ifstream in(a->path, std::ios::binary);
  std::ofstream out(b->path, std::ios::binary | std::ios::trunc);
  if (!in || !out) return dravel::platform::kFailed;
  out << in.rdbuf();
  return out.good() ? kOk : dravel::platform::kFailed;
}

std::string SimPlatformData::local_path(std::string_view p) const {
  // reading: the VRF namespaces are the host's own; every other router path
  // (absolute, or on "harddisk:") lies under the simulator's directory.
  if (p.starts_with("/var/run/netns/") || p.starts_with("/run/netns/")) return std::string(p);
  // The prefix is 9 characters long. Slashes after it are dropped too, so "harddisk:x" and
  // "harddisk:/x" both become root_/harddisk/x.
  if (p.starts_with("harddisk:")) {
    p.remove_prefix(9);
    while (p.starts_with('/')) p.remove_prefix(1);
    return root_ + "/harddisk/" + std::string(p);
  }
  if (p.starts_with('/')) return root_ + std::string(p);
  return root_ + "/" + std::string(p);
}

namespace {

// Owns a copy of its entry and refers to the simulator's fault table, which has to outlive it.
class SimPkgFile final : public dravel::platform::PkgFile {
 public:
  SimPkgFile(ImpactedFile f, Faults& faults) : f_(std::move(f)), faults_(faults) {}
  Status name(std::string& out) const override {
    if (Status s = faults_.check("pkg_file_get_name"); s != kOk) return s;
    out = f_.name;
    return kOk;
  }
  Status diff_tag(std::uint32_t& out) const override {
    if (Status s = faults_.check("pkg_file_get_diff_tag"); s != kOk) return s;
    out = f_.diff_tag;
    return kOk;
  }

 private:
  ImpactedFile f_;
  Faults& faults_;
};

// A snapshot of the impacted files: the entries are copied in, so a later set_impacted does not
// alter a list already handed out.
class SimInstallList final : public dravel::platform::InstallList {
 public:
  SimInstallList(const std::vector<ImpactedFile>& files, Faults& faults, std::shared_ptr<std::atomic<int>> alive)
      : faults_(faults), alive_(std::move(alive)) {
    for (const auto& f : files) files_.emplace_back(f, faults);
    ++*alive_;
  }
  // The counter is held by shared_ptr, so a list can still count itself out after the SimInstall
  // that made it is gone.
  ~SimInstallList() override { --*alive_; }
  Status size(std::uint32_t& out) const override {
    if (Status s = faults_.check("install_list_size"); s != kOk) return s;
    out = static_cast<std::uint32_t>(files_.size());
    return kOk;
  }
  // Positions count from 1: 1 gives files_[0], while 0 and size + 1 give kNotFound. The pointer
  // refers into the list and is valid only as long as the list lives.
  Status nth(std::uint32_t position, const dravel::platform::PkgFile*& out) const override {
    if (Status s = faults_.check("install_list_nth"); s != kOk) return s;
    if (position < 1 || position > files_.size()) return dravel::platform::kNotFound;
    out = &files_[position - 1];
    return kOk;
  }

 private:
  Faults& faults_;
  std::vector<SimPkgFile> files_;
  std::shared_ptr<std::atomic<int>> alive_;  // the service's count of lists not yet freed
};

}  // namespace

// The mask is only recorded, for a test to read through mask(); fire_install does not filter by
// it.
Status SimInstall::notification_register(dravel::platform::EventManager& evm, std::uint32_t mask,
                                         std::function<void(const dravel::platform::InstallNotification&)> handler) {
  if (Status s = faults_.check("install_notification_register_with_event_mgr"); s != kOk) return s;
  auto core = core_of(evm);
  if (!core || !handler) return dravel::platform::kInvalidArgument;
  std::lock_guard g(m_);
  core_ = std::move(core);
  handler_ = std::move(handler);
  mask_ = mask;
  return kOk;
}

Made<dravel::platform::InstallList> SimInstall::get_impacted_files(std::uint32_t operation_id,
                                                                  const std::string& category) {
  if (Status s = faults_.check("install_get_impacted_files"); s != kOk) return {nullptr, s};
  std::lock_guard g(m_);
  auto it = impacted_.find({operation_id, category});
  // Lets an unknown pair of operation and category yield an empty list with kOk. Being static, it
  // can also be bound by reference beside it->second without a copy.
  static const std::vector<ImpactedFile> none;
  return {std::make_unique<SimInstallList>(it == impacted_.end() ? none : it->second, faults_, alive_), kOk};
}

void SimInstall::set_impacted(std::uint32_t operation_id, const std::string& category,
                              std::vector<ImpactedFile> files) {
  std::lock_guard g(m_);
  impacted_[{operation_id, category}] = std::move(files);
}

// Carries just the operation id; the handler fetches the files itself through get_impacted_files.
// Since that call takes m_, the handler is posted to the core and not called here under the lock.
bool SimInstall::fire_install(std::uint32_t operation_id) {
  std::lock_guard g(m_);
  if (!core_) return false;
  return core_->post([h = handler_, operation_id] { h(dravel::platform::InstallNotification{operation_id}); });
}

std::uint32_t SimInstall::mask() const {
  std::lock_guard g(m_);
  return mask_;
}

}  // namespace router_sim
