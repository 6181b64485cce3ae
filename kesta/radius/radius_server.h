#pragma once
// The UDP endpoint of one RADIUS server: a socket made inside the server's
// network namespace (where it stays), connected to the server, under a
// remote endpoint on the session's loop. Also the preferred source address
// of the route to the server, asked of that namespace's routing table.
//
// Owner thread only: the session's loop (the namespace switch is per thread).

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "kesta/net/endpoint.h"
#include "kesta/net/ip_address.h"

namespace kesta {

inline constexpr uint16_t kDefaultRadiusPort = 1812;
inline constexpr size_t kDefaultRxQueueSize = 1024;

// A namespace name that would not be a plain name under /run/netns.
class InvalidNamespaceName : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the kernel says of the route to an address.
struct RouteSource {
  bool route = false;               // a route was returned
  bool attributes = false;          // it had attributes
  std::optional<std::string> address;  // its first preferred source
};

// The route to `address` in namespace `ns` (empty: the thread's own).
// Throws InvalidNamespaceName for a bad name, std::runtime_error when the
// namespace cannot be entered or the routing socket opened.
RouteSource route_source(const std::string& address, const std::string& ns);

class RadiusServer {
 public:
  static std::unique_ptr<RadiusServer> create_ipv4(asio::any_io_executor executor, std::string address,
                                                   uint16_t port = kDefaultRadiusPort,
                                                   size_t rx_queue_size = kDefaultRxQueueSize, std::string ns = {});
  static std::unique_ptr<RadiusServer> create_ipv6(asio::any_io_executor executor, std::string address,
                                                   uint16_t port = kDefaultRadiusPort,
                                                   size_t rx_queue_size = kDefaultRxQueueSize, std::string ns = {});

  // Throws InvalidNamespaceName before any switch, std::runtime_error or
  // std::system_error when the namespace, the socket or the connect fails.
  std::shared_ptr<RemoteEndpoint> start();

  AddressFamily family() const { return family_; }
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  const std::string& ns() const { return ns_; }

 private:
  RadiusServer(asio::any_io_executor executor, AddressFamily family, std::string address, uint16_t port,
               size_t rx_queue_size, std::string ns);

  asio::any_io_executor executor_;
  AddressFamily family_;
  std::string address_;
  uint16_t port_;
  size_t rx_queue_size_;
  std::string ns_;
};

}  // namespace kesta
