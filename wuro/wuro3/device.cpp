#include "wuro/wuro3/device.h"

#include <cctype>

#include "common/text.h"
#include "wuro/lib/wuro_log.h"

namespace wuro {

std::string canonical_mac(std::string_view mac) { return common::lower(mac); }

Device::Device(std::string_view address_, std::shared_ptr<const Options> options_,
               std::shared_ptr<const MgmtInterface> mgmt_interface_)
    : address(canonical_mac(address_)),
      options(options_ ? std::move(options_) : std::make_shared<const Options>()),
      mgmt_interface(mgmt_interface_ ? std::move(mgmt_interface_)
                                     : std::make_shared<const MgmtInterface>(options->interface)) {}

Device::~Device() = default;

void Device::setParent(const Device& parent) { parentAddr = parent.address; }

void Device::setParent(std::string_view parent_address) { parentAddr = canonical_mac(parent_address); }

void Device::setOptions(std::shared_ptr<const Options> options_) {
  options = options_ ? std::move(options_) : std::make_shared<const Options>();
}

DeviceInventory Device::inventory() const {
  std::lock_guard g(inventory_m_);
  return inventory_;
}

PonMode Device::mode() const {
  std::lock_guard g(inventory_m_);
  return inventory_.mode;
}

bool Device::disable() {
  ERROR("Device {}  Disable is not available for this device", address);
  return false;
}

bool Device::enable(std::optional<common::Clock::duration>) {
  ERROR("Device {}  Enable is not available for this device", address);
  return false;
}

}  // namespace wuro
