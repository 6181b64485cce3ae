#include "common/net/mac_address.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "common/net/netns.h"

namespace common::net {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool valid_mac_text(std::string_view text) { return MacAddress::parse(text).has_value(); }

std::optional<MacAddress> MacAddress::parse(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  std::array<uint8_t, 6> b{};
  for (size_t i = 0; i < 6; ++i) {
    const size_t at = i * 3;
    if (i > 0 && text[at - 1] != ':') return std::nullopt;
    const int hi = hex_value(text[at]);
    const int lo = hex_value(text[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return MacAddress(b);
}

std::optional<MacAddress> MacAddress::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 6) return std::nullopt;
  std::array<uint8_t, 6> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return MacAddress(b);
}

std::string MacAddress::text() const {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", bytes_[0], bytes_[1], bytes_[2], bytes_[3],
                     bytes_[4], bytes_[5]);
}

bool MacAddress::is_zero() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t v) { return v == 0; });
}

std::optional<MacAddress> interface_mac(const std::string& name, const std::string& ns) {
  int fd;
  try {
    ScopedNetns in(ns);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (fd < 0) return std::nullopt;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min<size_t>(name.size(), IFNAMSIZ - 1));
  const int rc = ::ioctl(fd, SIOCGIFHWADDR, &ifr);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  std::array<uint8_t, 6> b{};
  std::memcpy(b.data(), ifr.ifr_hwaddr.sa_data, 6);
  return MacAddress(b);
}

}  // namespace common::net
