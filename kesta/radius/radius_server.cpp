/*
 * Opens the UDP endpoint to a RADIUS server and asks the kernel which source address a route
 * prefers, each within a chosen network namespace. Both paths check the namespace name first, then
 * switch only while a socket is being set up, because a socket stays in the namespace it was made
 * in. route_source sends one netlink request and walks the reply; RadiusServer::start hands its
 * connected socket to a remote endpoint.
 */
#include "kesta/radius/radius_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "wuro/lib/netns.h"

namespace kesta {

namespace {

// Has to run before a NetworkNamespace is made from the name. An empty name passes and stands for
// the thread's own namespace.
void check_name(const std::string& ns) {
  // Names come from documents and become paths: only plain names switch.
  if (!ns.empty() && !wuro::isValidNamespaceName(ns))
    throw InvalidNamespaceName(fmt::format("Invalid namespace name '{}'", ns));
}

// The netlink walk in sizes, as NLMSG_OK and NLMSG_NEXT do it in ints.
bool nl_whole(const nlmsghdr* h, size_t left) {
  // The order matters: nlmsg_len may be read only once a full header is known to be there.
  // Refusing lengths below the header size also keeps the walk from standing still on a length of
  // 0.
  return left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
}
nlmsghdr* nl_next(nlmsghdr* h, size_t& left) {
  // The last message may lack its padding. With 45 bytes left and a length of 45, the aligned step
  // of 48 is cut to 45; otherwise left would wrap round to a huge size.
  const size_t step = std::min<size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
  left -= step;
  return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) + step);
}

// Closes the descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

RouteSource route_source(const std::string& address, const std::string& ns) {
  check_name(ns);
  RouteSource out;
  in6_addr v6{};
  in_addr v4{};
  int family = AF_UNSPEC;
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    family = AF_INET;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    family = AF_INET6;
  } else {
    // Text that is no IP address gives an empty result, not an exception.
    return out;
  }
  // Declared outside the block so that the descriptor outlives the namespace switch.
  Fd sock;
  {
    // The routing socket answers for the namespace it was made in.
    wuro::NetworkNamespace in(ns);
    sock.fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  }
  if (sock.fd < 0) throw std::system_error(errno, std::generic_category(), "netlink socket");
  // A reply that does not come within one second makes recv fail, which is reported below as no
  // route.
  timeval tv{1, 0};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr h;
    rtmsg r;
    char attrs[64];
  } req{};
  const size_t alen = family == AF_INET ? sizeof v4 : sizeof v6;
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.h.nlmsg_seq = 1;
  req.r.rtm_family = static_cast<unsigned char>(family);
  // The prefix length is in bits, 32 or 128, so the question is about this one host.
  req.r.rtm_dst_len = static_cast<unsigned char>(alen * 8);
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtmsg))));
  rta->rta_type = RTA_DST;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(alen));
  std::memcpy(RTA_DATA(rta), family == AF_INET ? static_cast<const void*>(&v4) : static_cast<const void*>(&v6), alen);
  // Header and rtmsg take 28 bytes; the address attribute adds 8 for IPv4 or 20 for IPv6, so 36 or
  // 48 bytes are sent.
  req.h.nlmsg_len = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtmsg))) + RTA_ALIGN(rta->rta_len);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    throw std::system_error(errno, std::generic_category(), "netlink send");

  std::vector<char> buf(8192);
  const ssize_t n = ::recv(sock.fd, buf.data(), buf.size(), 0);
  if (n <= 0) return out;
  size_t left = static_cast<size_t>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); nl_whole(h, left); h = nl_next(h, left)) {
    // A kernel error, such as no route to the host, ends the walk with route still false.
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return out;
    if (h->nlmsg_type != RTM_NEWROUTE) continue;
    out.route = true;
    auto* r = static_cast<rtmsg*>(NLMSG_DATA(h));
    // Signed on purpose: RTA_NEXT subtracts the aligned length, which can take the rest below
    // zero, and RTA_OK then ends the loop.
    int alen_left = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(r); RTA_OK(a, alen_left); a = RTA_NEXT(a, alen_left)) {
      out.attributes = true;
      if (a->rta_type != RTA_PREFSRC) continue;
      std::array<char, INET6_ADDRSTRLEN> text{};
      if (::inet_ntop(r->rtm_family, RTA_DATA(a), text.data(), text.size())) out.address = std::string(text.data());
      return out;
    }
    // Only the first route message counts. Without a preferred source, route is true and address
    // stays empty.
    return out;
  }
  return out;
}

// Port 0 selects the default RADIUS port.
RadiusServer::RadiusServer(asio::any_io_executor executor, AddressFamily family, std::string address, uint16_t port,
                           size_t rx_queue_size, std::string ns)
    : executor_(std::move(executor)),
      family_(family),
      address_(std::move(address)),
      port_(port == 0 ? kDefaultRadiusPort : port),
      rx_queue_size_(rx_queue_size),
      ns_(std::move(ns)) {}

// The constructor is private, so make_unique cannot reach it. The address text is not parsed until
// start.
std::unique_ptr<RadiusServer> RadiusServer::create_ipv4(asio::any_io_executor executor, std::string address,
                                                        uint16_t port, size_t rx_queue_size, std::string ns) {
  return std::unique_ptr<RadiusServer>(
      new RadiusServer(std::move(executor), AddressFamily::IPv4, std::move(address), port, rx_queue_size, std::move(ns)));
}

std::unique_ptr<RadiusServer> RadiusServer::create_ipv6(asio::any_io_executor executor, std::string address,
                                                        uint16_t port, size_t rx_queue_size, std::string ns) {
  return std::unique_ptr<RadiusServer>(
      new RadiusServer(std::move(executor), AddressFamily::IPv6, std::move(address), port, rx_queue_size, std::move(ns)));
}

std::shared_ptr<RemoteEndpoint> RadiusServer::start() {
  check_name(ns_);
  std::error_code ec;
  const asio::ip::address addr = asio::ip::make_address(address_, ec);
  if (ec) throw std::invalid_argument(fmt::format("Not an IP address: {}", address_));
  const asio::ip::udp::endpoint where(addr, port_);
  // Made outside the block but opened and connected inside it: the descriptor, and with it the
  // namespace, is fixed by open.
  asio::ip::udp::socket sock(executor_);
  {
    wuro::NetworkNamespace in(ns_);
    sock.open(where.protocol());
    sock.connect(where);
  }
  TransportOptions o;
  o.socket.emplace(std::move(sock));
  auto endpoint = open_remote_endpoint(executor_, address_, port_, family_, rx_queue_size_, std::move(o));
  endpoint->set_remote_address(HostPort{address_, port_});
  return endpoint;
}

}  // namespace kesta
