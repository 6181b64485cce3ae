#pragma once
// Datagram endpoints over an event loop's UDP transport: an Endpoint keeps
// the datagrams received and sends through its transport;
// DatagramEndpointProtocol connects the transport's callbacks to it; the
// opening operations make the socket, the transport and the endpoint.
//
// Thread: an endpoint and its transport belong to the loop of the executor
// they were made with; every operation runs there.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "kesta/net/ip_address.h"

namespace kesta {

using Datagram = std::vector<uint8_t>;

// Plain value type.
struct HostPort {
  std::string host;
  uint16_t port = 0;
  std::string text() const;  // "{host}:{port}"
  bool operator==(const HostPort&) const = default;
};

// Plain value type.
struct ReceivedDatagram {
  Datagram data;
  HostPort sender;
};

// An endpoint or transport operation that cannot be done ("Endpoint is
// closed", "Transport is not available").
class EndpointIoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The transport side an endpoint sends through.
class DatagramTransport {
 public:
  virtual ~DatagramTransport() = default;
  // No address: to the connected peer. Never blocks; a full socket buffer
  // queues the datagram and pauses writing.
  virtual void sendto(const Datagram& data, const std::optional<HostPort>& address) = 0;
  // Sends what is queued, then closes.
  virtual void close() = 0;
  // Closes at once, dropping what is queued.
  virtual void abort() = 0;
  virtual std::optional<HostPort> sockname() const = 0;
  virtual std::optional<HostPort> peername() const = 0;
};

// The callbacks a transport makes.
class DatagramProtocol {
 public:
  virtual ~DatagramProtocol() = default;
  // The transport holds its protocol; `transport` lives until connection_lost.
  virtual void connection_made(std::shared_ptr<DatagramTransport> transport) = 0;
  // Once, after close or abort; `error` is set when a failure ended it.
  virtual void connection_lost(const std::optional<std::error_code>& error) = 0;
  virtual void datagram_received(const Datagram& data, const HostPort& sender) = 0;
  virtual void error_received(const std::error_code& error) = 0;
  virtual void pause_writing() = 0;
  virtual void resume_writing() = 0;
};

class Endpoint {
 public:
  // queue_size 0: unbounded.
  Endpoint(asio::any_io_executor executor, size_t queue_size = 0);
  virtual ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  void send(const Datagram& data, const std::optional<HostPort>& address);
  // Waits for the next datagram; EndpointIoError "Endpoint is closed" when
  // the endpoint is closed and nothing is left queued, also while waiting.
  asio::awaitable<ReceivedDatagram> receive();
  // nullopt at once when nothing is queued.
  std::optional<ReceivedDatagram> receive_no_wait();
  // Idempotent.
  void close();
  void abort();
  // Waits until a paused transport accepts writes again.
  asio::awaitable<void> drain();
  HostPort address() const;
  // A full queue drops the datagram with a warning.
  void feed_datagram(Datagram data, HostPort sender);

  const std::shared_ptr<DatagramTransport>& transport() const { return transport_; }
  // Records the local and peer names too.
  void set_transport(std::shared_ptr<DatagramTransport> t);
  size_t queue_size() const { return queue_size_; }
  size_t queued() const { return queue_.size(); }
  const std::string& local_socketname() const { return local_socketname_; }
  const std::string& peer_socketname() const { return peer_socketname_; }
  AddressFamily family() const { return family_; }
  void set_family(AddressFamily f) { family_ = f; }
  const std::optional<HostPort>& remote_address() const { return remote_address_; }
  void set_remote_address(std::optional<HostPort> a) { remote_address_ = std::move(a); }
  bool closed() const { return closed_; }
  // Whether writing is paused (a drain would wait).
  bool write_paused() const { return write_ready_ != nullptr; }
  void start_write_wait();
  void end_write_wait();

  std::string text() const;

 protected:
  virtual std::string kind() const { return ""; }

 private:
  class Signal;
  asio::any_io_executor executor_;
  const size_t queue_size_;
  std::deque<ReceivedDatagram> queue_;
  bool closed_ = false;
  std::shared_ptr<DatagramTransport> transport_;
  // Both shared with a waiting coroutine, which may outlive the swap.
  std::shared_ptr<Signal> data_ready_;
  std::shared_ptr<Signal> write_ready_;
  AddressFamily family_ = AddressFamily::IPv4;
  std::string local_socketname_;
  std::string peer_socketname_;
  std::optional<HostPort> remote_address_;
};

class LocalEndpoint : public Endpoint {
 public:
  using Endpoint::Endpoint;

 protected:
  std::string kind() const override { return "LocalEndpoint: "; }
};

class RemoteEndpoint : public Endpoint {
 public:
  using Endpoint::Endpoint;
  // To the connected peer.
  void send(const Datagram& data) { Endpoint::send(data, std::nullopt); }
  asio::awaitable<Datagram> receive();

 protected:
  std::string kind() const override { return "RemoteEndpoint: "; }
};

class DatagramEndpointProtocol : public DatagramProtocol {
 public:
  // The endpoint may go first: the callbacks then do nothing.
  explicit DatagramEndpointProtocol(std::weak_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  void connection_made(std::shared_ptr<DatagramTransport> transport) override;
  void connection_lost(const std::optional<std::error_code>& error) override;
  void datagram_received(const Datagram& data, const HostPort& sender) override;
  void error_received(const std::error_code& error) override;
  void pause_writing() override;
  void resume_writing() override;

 private:
  std::weak_ptr<Endpoint> endpoint_;
};

// Further options of an opening: an existing socket (made, say, inside a
// network namespace) is used as it is, with its family.
struct TransportOptions {
  std::optional<asio::ip::udp::socket> socket;
};

using EndpointMaker = std::function<std::shared_ptr<Endpoint>()>;

// Makes the endpoint and its transport: (host, port) is the remote address
// with `remote`, else the local one; none with an existing socket. Throws
// std::system_error when the socket cannot be made, bound or connected,
// std::invalid_argument for a host that is not an address.
std::shared_ptr<Endpoint> open_datagram_endpoint(const std::string& host, uint16_t port, const EndpointMaker& make,
                                                 bool remote, asio::any_io_executor executor,
                                                 TransportOptions options = {});
// Host empty: every address of the family ("0.0.0.0" or "::").
std::shared_ptr<LocalEndpoint> open_local_endpoint(asio::any_io_executor executor, const std::string& host = {},
                                                   uint16_t port = 0, AddressFamily family = AddressFamily::IPv4,
                                                   size_t queue_size = 0, TransportOptions options = {});
std::shared_ptr<RemoteEndpoint> open_remote_endpoint(asio::any_io_executor executor, const std::string& host,
                                                     uint16_t port, AddressFamily family = AddressFamily::IPv4,
                                                     size_t queue_size = 0, TransportOptions options = {});

}  // namespace kesta
