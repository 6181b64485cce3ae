#pragma once
// The common base of the OLT and ONU objects: identity, inventory, the shared
// options and the management interface.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "wuro/lib/interfaces.h"
#include "wuro/wuro3/options.h"
#include "wuro/wuro3/pon_mode.h"

namespace wuro {

class Link;

// MAC text in lower case, the one form device identities are kept and
// compared in, so that one device never gets two objects. Other text comes
// back lower-cased too; validity is the caller's check (is_valid_mac).
std::string canonical_mac(std::string_view mac);

// What a device's refresh learns of it. A value: copied whole.
struct DeviceInventory {
  PonMode mode = PonMode::Unknown;
  std::string model = "Unknown";
  std::string vendor;
  std::string manufacturer;
  std::string boot_version;
  std::string boot_crc;
  std::string firmware_crc;
  std::string software_version;
  std::string hardware_version;
  std::string serial_number;
  int max_bi_links = 0;
  int max_ds_links = 0;
};

// The identity fields (address, id, isOlt, options, mgmt_interface) are
// set by construction and by the owner thread before the device is handed
// out. The inventory is written by the device's owner thread (its refresh)
// and read from any thread: inventory() and mode() copy it under its lock.
class Device {
 public:
  // A null options gives a default Options; a null interface a new one on
  // the options' interface name.
  Device(std::string_view address, std::shared_ptr<const Options> options,
         std::shared_ptr<const MgmtInterface> mgmt_interface = nullptr);
  virtual ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Records the parent's address (an ONU's OLT).
  void setParent(const Device& parent);
  void setParent(std::string_view parent_address);
  // A null options is replaced by a default Options.
  void setOptions(std::shared_ptr<const Options> options);
  const std::shared_ptr<const Options>& getOptions() const { return options; }

  bool operator==(const Device& o) const { return address == o.address; }

  // Administrative disable and re-enable (an OLT: its PON port; a null
  // timeout: the options' enableTimeout). The device classes that support
  // them override these; here they log an ERROR and fail.
  virtual bool disable();
  virtual bool enable(std::optional<common::Clock::duration> timeout);

  // Any thread.
  DeviceInventory inventory() const;
  PonMode mode() const;

  std::string address;  // canonical MAC text with colons
  std::optional<std::string> parentAddr;
  bool isOlt = false;
  std::optional<std::string> ponMode;
  std::string id;
  // Shared: one Options serves the API object and every device built from it.
  std::shared_ptr<const Options> options;
  // Shared: every device and receive thread of the interface uses one value.
  std::shared_ptr<const MgmtInterface> mgmt_interface;
  // Shared: a link belongs to its ONU and is listed by its OLT as well.
  std::vector<std::shared_ptr<Link>> links;

 protected:
  // Changes the inventory in one hold of its lock; `f` must not block.
  template <typename F>
  void editInventory(F&& f) {
    std::lock_guard g(inventory_m_);
    f(inventory_);
  }

  // Guards inventory_ and whatever inventory a subclass keeps beside it.
  mutable std::mutex inventory_m_;

 private:
  DeviceInventory inventory_;
};

}  // namespace wuro
