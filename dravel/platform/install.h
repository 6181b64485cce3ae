#pragma once
// Install service: notifications of install operations and the package
// files they touch.

#include <cstdint>
#include <functional>
#include <string>

#include "dravel/platform/events.h"
#include "dravel/platform/status.h"

namespace dravel::platform {

struct InstallNotification {
  std::uint32_t operation_id = 0;
};

class PkgFile {
 public:
  virtual ~PkgFile() = default;
  // pkg_file_get_name: the package's name.
  virtual Status name(std::string& out) const = 0;
  // pkg_file_get_diff_tag: how the operation changes the file.
  virtual Status diff_tag(std::uint32_t& out) const = 0;
};

// A list of impacted files; freed with its handle.
class InstallList {
 public:
  virtual ~InstallList() = default;
  virtual Status size(std::uint32_t& out) const = 0;
  // install_list_nth, positions from 1.
  virtual Status nth(std::uint32_t position, const PkgFile*& out) const = 0;
};

// Any thread; the handler runs on the manager it was registered with.
class InstallService {
 public:
  virtual ~InstallService() = default;
  // install_notification_register_with_event_mgr (dravel's mask: 15).
  virtual Status notification_register(EventManager& evm, std::uint32_t mask,
                                       std::function<void(const InstallNotification&)> handler) = 0;
  // install_get_impacted_files of a category ("bin") of an operation.
  virtual Made<InstallList> get_impacted_files(std::uint32_t operation_id, const std::string& category) = 0;
};

}  // namespace dravel::platform
