#pragma once
// The authenticator's Ethernet address value: the key of a subscriber's
// session and the addresses of the frames it sends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kesta/codec/codec_types.h"

namespace kesta {

// Six bytes. Immutable value type; equal when the bytes are equal.
class MacAddress {
 public:
  MacAddress() = default;
  explicit MacAddress(const std::array<uint8_t, 6>& bytes) : bytes_(bytes) {}

  // Six groups of one or two hexadecimal digits of either case joined by
  // ":"; anything else is the error "'{text}' does not appear to be a MAC address".
  static Parsed<MacAddress> from_string(std::string_view text);
  // Exactly six bytes, or nothing.
  static Parsed<MacAddress> from_bytes(ByteView bytes);
  // The link-layer address of a local interface (in the caller's network
  // namespace). Errors: "Unable to find interface '{name}' in the local
  // interfaces" and "Unable to find MAC address for '{name}'".
  static Parsed<MacAddress> from_interface(std::string_view name);

  const std::array<uint8_t, 6>& bytes() const { return bytes_; }
  // Six lower-case hexadecimal pairs joined by ":".
  std::string text() const;
  // "MacAddress.from_string('{text}')".
  std::string display() const;

  friend bool operator==(const MacAddress&, const MacAddress&) = default;
  friend auto operator<=>(const MacAddress&, const MacAddress&) = default;

 private:
  std::array<uint8_t, 6> bytes_{};
};

}  // namespace kesta

template <>
struct std::hash<kesta::MacAddress> {
  size_t operator()(const kesta::MacAddress& m) const noexcept;
};
