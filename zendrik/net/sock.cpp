#include "zendrik/net/sock.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/net/bpf_filter.h"
#include "common/net/mac_address.h"
#include "zendrik/net/net_log.h"

namespace zendrik {

namespace lg = common::logging;

namespace {
constexpr std::string_view kSockPrefix = "UmtRxThread: ";
}

Sock::Sock(std::string interface, uint16_t ethertype, std::string ns)
    : raw_(std::move(interface), ethertype, std::move(ns)) {
  // The raw socket asks for nanosecond receive times (SO_TIMESTAMPNS) and
  // the kernel's tag auxdata as part of opening; any refusal ends the open.
  if (const int e = raw_.open(); e != 0) {
    component_log(lg::Level::Error, kSockPrefix, "Could not bind address: {} error {}", raw_.interface(),
                  std::strerror(e));
    throw SockError(fmt::format("Could not bind address: {} error {}", raw_.interface(), std::strerror(e)));
  }
  // Reads follow a readiness wait; the time-out only guards against a
  // frame taken by nobody else between the two.
  (void)raw_.set_receive_timeout(std::chrono::milliseconds(100));
  if (auto m = common::net::interface_mac(raw_.interface(), raw_.netns())) mac_ = m->text();
}

IntfState Sock::is_up() const {
  ifreq ifr{};
  const std::string& name = raw_.interface();
  std::memcpy(ifr.ifr_name, name.data(), std::min<size_t>(name.size(), IFNAMSIZ - 1));
  // The socket belongs to the interface's namespace, so the query does too.
  if (::ioctl(raw_.fd(), SIOCGIFFLAGS, &ifr) == 0)
    return (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING) ? IntfState::Up : IntfState::Down;
  const int e = errno;
  if (e == ENODEV || e == ENXIO) {
    component_log(lg::Level::Debug, kSockPrefix, "Socket {}  Interface does not exist!", name);
    return IntfState::Removed;
  }
  component_log(lg::Level::Error, kSockPrefix, "Socket {}  Interface problem! - {}", name, std::strerror(e));
  return IntfState::Down;
}

bool Sock::rebind_socket(bool quiet) {
  const int e = raw_.rebind();
  if (e == 0) return true;
  if (quiet) return false;
  component_log(lg::Level::Error, kSockPrefix, "Exception binding address {} to socket, err {}", raw_.interface(),
                std::strerror(e));
  throw SockError(fmt::format("binding {}: {}", raw_.interface(), std::strerror(e)));
}

bool Sock::attach_filter(const std::string& text) {
  std::string error;
  try {
    common::net::BpfProgramFilter filter(text);
    if (const int e = raw_.attach_filter(filter); e == 0) return true;
    else error = std::strerror(e);
  } catch (const std::exception& ex) {
    error = ex.what();
  }
  component_log(lg::Level::Error, kSockPrefix, "Exception attaching filter to socket Error: {}", error);
  return false;
}

int Sock::send(std::span<const uint8_t> frame) const {
  if (frame.empty()) return EINVAL;
  const ssize_t n = ::send(raw_.fd(), frame.data(), frame.size(), 0);
  if (n < 0) return errno;
  return static_cast<size_t>(n) == frame.size() ? 0 : EMSGSIZE;
}

std::string umt_filter_text(const std::string& controller_mac) {
  auto mac = common::net::MacAddress::parse(controller_mac);
  if (!mac) return {};
  // Byte 14 is the subtype in an untagged outer header; 236 is Encap Channel.
  return fmt::format("ether dst {} && ether proto {} && ether[14] == 236", mac->text(), kUmtEtherType);
}

UmtSock::UmtSock(const std::string& interface, const std::string& ns, const std::string& controller_mac)
    : Sock(interface, kUmtEtherType, ns) {
  const std::string text = umt_filter_text(controller_mac);
  if (text.empty()) {
    component_log(lg::Level::Error, kSockPrefix, "Exception attaching filter to socket Error: {}",
                  fmt::format("'{}' does not appear to be a MAC address", controller_mac));
    return;
  }
  filtered_ = attach_filter(text);
}

}  // namespace zendrik
