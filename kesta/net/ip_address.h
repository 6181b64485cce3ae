#pragma once
// Decoding of a configured server address: "a.b.c.d", "a.b.c.d:port",
// an IPv6 literal, or "[IPv6]:port".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesta {

enum class AddressFamily { Unspecified, IPv4, IPv6 };

// Plain value type.
struct DecodedAddress {
  AddressFamily family = AddressFamily::Unspecified;
  std::string address;  // empty with the unspecified family
  std::optional<uint16_t> port;
  bool operator==(const DecodedAddress&) const = default;
};

DecodedAddress ip_address_decode(std::string_view text);

}  // namespace kesta
