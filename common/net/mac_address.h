#pragma once
// Ethernet addresses: the checked text form and the address of an interface.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common::net {

// True for six colon-separated pairs of hex digits, in either case.
bool valid_mac_text(std::string_view text);

// Six address bytes. Immutable value type.
class MacAddress {
 public:
  MacAddress() = default;
  explicit MacAddress(const std::array<uint8_t, 6>& bytes) : bytes_(bytes) {}
  // nullopt unless valid_mac_text(text).
  static std::optional<MacAddress> parse(std::string_view text);
  // nullopt unless exactly six bytes.
  static std::optional<MacAddress> from_bytes(std::span<const uint8_t> bytes);

  const std::array<uint8_t, 6>& bytes() const { return bytes_; }
  // Lower-case "aa:bb:cc:dd:ee:ff", the canonical form for documents and filters.
  std::string text() const;
  bool is_zero() const;
  friend bool operator==(const MacAddress&, const MacAddress&) = default;
  friend auto operator<=>(const MacAddress&, const MacAddress&) = default;

 private:
  std::array<uint8_t, 6> bytes_{};
};

// The hardware address of an interface in the namespace `ns` ("" = the
// caller's own). Names longer than the kernel's 15 bytes are cut, as the
// kernel would see them. nullopt when the interface or namespace is missing.
std::optional<MacAddress> interface_mac(const std::string& name, const std::string& ns = "");

}  // namespace common::net
