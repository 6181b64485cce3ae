/*
 * Builds six-byte hardware addresses from text, raw bytes or a local Linux interface, and turns
 * them back into text or a hash. Text is read strictly from left to right, and every refusal
 * quotes the whole input in the same message. The interface lookup walks the system's address list
 * and copies the address out before freeing that list.
 */
#include "kesta/codec/mac_address.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cstring>

namespace kesta {

namespace {

// Returns -1 for a character that is not a hex digit, which from_string uses to end a group.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

MessageParseError not_a_mac(std::string_view text) {
  return parse_error(ParseErrorKind::bad_value, fmt::format("'{}' does not appear to be a MAC address", text));
}

}  // namespace

Parsed<MacAddress> MacAddress::from_string(std::string_view text) {
  std::array<uint8_t, 6> b{};
  size_t pos = 0;
  for (size_t group = 0; group < 6; ++group) {
    if (group > 0) {
      if (pos >= text.size() || text[pos] != ':') return not_a_mac(text);
      ++pos;
    }
    int value = 0;
    size_t digits = 0;
    // Stopping at two digits keeps value at 255 or less, so it fits the byte: "a" gives 10 and
    // "1f" gives 1 * 16 + 15 = 31. A third digit is left for the colon or end check to refuse.
    while (pos < text.size() && digits < 2 && hex_digit(text[pos]) >= 0) {
      value = value * 16 + hex_digit(text[pos]);
      ++pos;
      ++digits;
    }
    if (digits == 0) return not_a_mac(text);
    b[group] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return not_a_mac(text);
  return MacAddress(b);
}

Parsed<MacAddress> MacAddress::from_bytes(ByteView bytes) {
  if (bytes.size() != 6) return Parsed<MacAddress>::none();
  std::array<uint8_t, 6> b{};
  std::memcpy(b.data(), bytes.data(), 6);
  return MacAddress(b);
}

Parsed<MacAddress> MacAddress::from_interface(std::string_view name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return parse_error(ParseErrorKind::unknown_type,
                       fmt::format("Unable to find interface '{}' in the local interfaces", name));
  bool found = false;
  std::optional<MacAddress> mac;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface can be listed several times, once per address, so the walk goes on after a name
    // match; the AF_PACKET entry is the one with the hardware address.
    if (!i->ifa_name || name != i->ifa_name) continue;
    found = true;
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      if (ll->sll_halen == 6) {
        std::array<uint8_t, 6> b{};
        std::memcpy(b.data(), ll->sll_addr, 6);
        mac = MacAddress(b);
      }
    }
  }
  freeifaddrs(list);
  if (!found)
    return parse_error(ParseErrorKind::unknown_type,
                       fmt::format("Unable to find interface '{}' in the local interfaces", name));
  if (!mac) return parse_error(ParseErrorKind::bad_value, fmt::format("Unable to find MAC address for '{}'", name));
  return *mac;
}

std::string MacAddress::text() const {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", bytes_[0], bytes_[1], bytes_[2], bytes_[3],
                     bytes_[4], bytes_[5]);
}

std::string MacAddress::display() const { return fmt::format("MacAddress.from_string('{}')", text()); }

}  // namespace kesta

size_t std::hash<kesta::MacAddress>::operator()(const kesta::MacAddress& m) const noexcept {
  uint64_t v = 0;
  // Packs the bytes big-endian into the low 48 bits, so different addresses give different
  // integers: 00:00:00:00:01:02 becomes 258.
  for (uint8_t b : m.bytes()) v = v << 8 | b;
  return std::hash<uint64_t>{}(v);
}
