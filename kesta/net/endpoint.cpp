/*
 * Gives coroutines an awaitable UDP endpoint on top of callback-style transport and protocol
 * objects. Incoming datagrams go from UdpTransport through DatagramEndpointProtocol into the
 * endpoint's queue, where receive() takes them; send() goes straight to the transport, which
 * queues when the socket buffer is full. The protocol refers to the endpoint weakly, while the
 * transport's pending handlers keep the transport alive. There are no locks, so calls on an
 * endpoint belong on the thread that runs its executor.
 */
#include "kesta/net/endpoint.h"

#include <fmt/format.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>

#include "common/daemon_logging.h"

namespace kesta {

using common::daemon_log::LOG_DEBUG;
using common::daemon_log::LOG_INFO;
using common::daemon_log::LOG_WARN;
using udp = asio::ip::udp;

std::string HostPort::text() const { return fmt::format("{}:{}", host, port); }

// A one-shot wake-up for coroutines of one loop: a timer that never
// expires on its own and is cancelled to wake its waiters.
class Endpoint::Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void set() {
    // The flag goes first and stays set, so a wait() that begins after the cancel returns at once
    // instead of sleeping forever.
    set_ = true;
    timer_.cancel();
  }
  bool is_set() const { return set_; }
  asio::awaitable<void> wait() {
    // Cancelling ends the wait with an error code, which is ignored: the flag alone decides
    // whether to go on.
    while (!set_) {
      std::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

namespace {

HostPort host_port_of(const udp::endpoint& e) { return {e.address().to_string(), e.port()}; }

// The loop's UDP transport: a receive that stays posted while the socket is
// open, and sends that never block (a full buffer queues and pauses).
class UdpTransport final : public DatagramTransport, public std::enable_shared_from_this<UdpTransport> {
 public:
  UdpTransport(udp::socket socket, std::unique_ptr<DatagramProtocol> protocol)
      : socket_(std::move(socket)), protocol_(std::move(protocol)) {
    socket_.non_blocking(true);
  }

  // Separate from the constructor because shared_from_this() needs an owning shared_ptr. The
  // protocol learns of its transport before the first receive is posted.
  void start() {
    protocol_->connection_made(shared_from_this());
    receive_next();
  }

  void sendto(const Datagram& data, const std::optional<HostPort>& address) override {
    if (closing_ || !protocol_) return;
    std::optional<udp::endpoint> to;
    if (address) {
      std::error_code ec;
      auto a = asio::ip::make_address(address->host, ec);
      // Only numeric addresses are accepted; a host name is reported to the protocol and the
      // datagram is dropped.
      if (ec) {
        protocol_->error_received(ec);
        return;
      }
      to = udp::endpoint(a, address->port);
    }
    // While older datagrams wait, new ones join the back of the queue, so the sending order holds.
    if (!pending_.empty()) {
      pending_.push_back({data, to});
      return;
    }
    if (!try_send(data, to)) {
      pending_.push_back({data, to});
      // Reached only when the queue was empty, so the protocol is paused once per backlog and
      // resumed once it has drained.
      protocol_->pause_writing();
      wait_writable();
    }
  }

  void close() override {
    if (closing_) return;
    closing_ = true;
    // With datagrams still queued, the socket stays open and the handler in wait_writable()
    // finishes after sending the last one.
    if (pending_.empty()) finish(std::nullopt);
  }

  void abort() override {
    closing_ = true;
    // Unlike close(), drops what is queued. It also cuts short a close() that is still waiting for
    // the queue to drain.
    pending_.clear();
    finish(std::nullopt);
  }

  std::optional<HostPort> sockname() const override {
    std::error_code ec;
    auto e = socket_.local_endpoint(ec);
    if (ec) return std::nullopt;
    return host_port_of(e);
  }
  std::optional<HostPort> peername() const override {
    std::error_code ec;
    auto e = socket_.remote_endpoint(ec);
    if (ec) return std::nullopt;
    return host_port_of(e);
  }

 private:
  struct Pending {
    // An owned copy, since the caller's buffer is only borrowed for the length of sendto().
    Datagram data;
    std::optional<udp::endpoint> to;
  };

  // False when the socket buffer is full; other failures go to the protocol.
  bool try_send(const Datagram& data, const std::optional<udp::endpoint>& to) {
    std::error_code ec;
    if (to)
      socket_.send_to(asio::buffer(data), *to, 0, ec);
    else
      socket_.send(asio::buffer(data), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    // A failed datagram counts as handled, so it is not retried and cannot hold up those behind
    // it.
    if (ec) protocol_->error_received(ec);
    return true;
  }

  void wait_writable() {
    socket_.async_wait(udp::socket::wait_write, [self = shared_from_this()](std::error_code ec) {
      if (ec || !self->protocol_) return;
      while (!self->pending_.empty()) {
        Pending& p = self->pending_.front();
        // The buffer filled again: the datagram stays at the front and the wait is armed anew.
        if (!self->try_send(p.data, p.to)) {
          self->wait_writable();
          return;
        }
        self->pending_.pop_front();
      }
      self->protocol_->resume_writing();
      if (self->closing_) self->finish(std::nullopt);
    });
  }

  void receive_next() {
    socket_.async_receive_from(asio::buffer(buf_), from_, [self = shared_from_this()](std::error_code ec, size_t n) {
      if (!self->protocol_) return;
      if (ec == asio::error::operation_aborted || !self->socket_.is_open()) return;
      // An error other than cancellation does not end reception; the next receive is posted below.
      if (ec)
        self->protocol_->error_received(ec);
      else
        self->protocol_->datagram_received(Datagram(self->buf_.begin(), self->buf_.begin() + n),
                                           host_port_of(self->from_));
      if (self->protocol_ && !self->closing_) self->receive_next();
    });
  }

  // The protocol hears of the end from the loop, never inside the caller's close.
  void finish(const std::optional<std::error_code>& error) {
    // close(), abort() and the write handler can each get here, but the connection is reported
    // lost just once.
    if (!protocol_ || finishing_) return;
    finishing_ = true;
    std::error_code ignored;
    socket_.close(ignored);
    asio::post(socket_.get_executor(), [self = shared_from_this(), error] {
      // Moving the protocol out first leaves protocol_ null, which tells handlers that are still
      // to run that the connection is over.
      std::unique_ptr<DatagramProtocol> p = std::move(self->protocol_);
      p->connection_lost(error);
    });
  }

  udp::socket socket_;
  std::unique_ptr<DatagramProtocol> protocol_;  // null once the connection is lost
  std::deque<Pending> pending_;
  // Larger than the biggest UDP payload, so no datagram is cut short.
  std::array<uint8_t, 65536> buf_{};
  udp::endpoint from_;
  // No new sends are accepted, though queued ones may still go out; finishing_ means the socket is
  // closed too.
  bool closing_ = false;
  bool finishing_ = false;
};

}  // namespace

Endpoint::Endpoint(asio::any_io_executor executor, size_t queue_size)
    : executor_(std::move(executor)), queue_size_(queue_size), data_ready_(std::make_shared<Signal>(executor_)) {}

Endpoint::~Endpoint() {
  // The posted receive holds a reference to the transport, so without the abort the socket would
  // outlive the endpoint.
  if (transport_) transport_->abort();
}

void Endpoint::set_transport(std::shared_ptr<DatagramTransport> t) {
  transport_ = std::move(t);
  if (!transport_) return;
  auto local = transport_->sockname();
  auto peer = transport_->peername();
  // Kept as text so that text() can still name the endpoint after the transport is gone.
  local_socketname_ = local ? local->text() : "";
  peer_socketname_ = peer ? peer->text() : "";
}

std::string Endpoint::text() const {
  return fmt::format("{}Socket: {}, Peer: {}, Address: {}", kind(), local_socketname_, peer_socketname_,
                     remote_address_ ? remote_address_->text() : "");
}

void Endpoint::send(const Datagram& data, const std::optional<HostPort>& address) {
  if (closed_) throw EndpointIoError("Endpoint is closed");
  if (!transport_) throw EndpointIoError("Transport is not available");
  transport_->sendto(data, address);
}

asio::awaitable<ReceivedDatagram> Endpoint::receive() {
  // One datagram wakes all waiting coroutines; the first takes it and the rest find the queue
  // empty and wait again. Datagrams queued before close() are still handed out before the
  // exception.
  while (queue_.empty()) {
    // close() wakes every waiter, so no end marker is queued: a peer's
    // empty datagram stays a datagram.
    if (closed_) throw EndpointIoError("Endpoint is closed");
    // Held locally because feed_datagram() replaces data_ready_ while waiters are still suspended
    // on the old signal.
    std::shared_ptr<Signal> s = data_ready_;
    co_await s->wait();
  }
  ReceivedDatagram d = std::move(queue_.front());
  queue_.pop_front();
  co_return d;
}

std::optional<ReceivedDatagram> Endpoint::receive_no_wait() {
  if (queue_.empty()) {
    if (closed_) throw EndpointIoError("Endpoint is closed");
    return std::nullopt;
  }
  ReceivedDatagram d = std::move(queue_.front());
  queue_.pop_front();
  return d;
}

void Endpoint::close() {
  if (closed_) return;
  closed_ = true;
  std::shared_ptr<DatagramTransport> t = std::move(transport_);
  // This signal is set and not replaced, so later waits on it would not block.
  data_ready_->set();
  if (t) t->close();
}

void Endpoint::abort() {
  if (closed_) throw EndpointIoError("Endpoint is closed");
  if (transport_) transport_->abort();
  // Only the endpoint's own state is left to change here: the transport is already closing and
  // ignores the second close.
  close();
}

asio::awaitable<void> Endpoint::drain() {
  // Tested again after waking, because writing may have been paused anew in the meantime. With no
  // pause in force it returns at once.
  while (write_ready_) {
    std::shared_ptr<Signal> s = write_ready_;
    co_await s->wait();
  }
}

HostPort Endpoint::address() const {
  if (!transport_) throw EndpointIoError("Transport is not available");
  auto a = transport_->sockname();
  if (!a) throw EndpointIoError("Transport is not available");
  return *a;
}

void Endpoint::feed_datagram(Datagram data, HostPort sender) {
  // A size of 0 means no limit. With a size of 2 and two datagrams waiting, the third is dropped
  // and the older two are kept.
  if (queue_size_ > 0 && queue_.size() >= queue_size_) {
    LOG_WARN("Authenticator: Endpoint {} queue is full", text());
    return;
  }
  queue_.push_back({std::move(data), std::move(sender)});
  // Wakes the current waiters and installs a fresh signal for later ones. After close() the signal
  // stays set and must not be swapped for an unset one.
  if (!data_ready_->is_set()) {
    data_ready_->set();
    data_ready_ = std::make_shared<Signal>(executor_);
  }
}

void Endpoint::start_write_wait() {
  if (!write_ready_) write_ready_ = std::make_shared<Signal>(executor_);
}

void Endpoint::end_write_wait() {
  if (!write_ready_) return;
  // Waiters in drain() hold their own reference, so the member can be reset right after waking
  // them.
  write_ready_->set();
  write_ready_.reset();
}

asio::awaitable<Datagram> RemoteEndpoint::receive() {
  ReceivedDatagram d = co_await Endpoint::receive();
  co_return std::move(d.data);
}

void DatagramEndpointProtocol::connection_made(std::shared_ptr<DatagramTransport> transport) {
  if (auto e = endpoint_.lock()) e->set_transport(std::move(transport));
}

void DatagramEndpointProtocol::connection_lost(const std::optional<std::error_code>&) {
  LOG_INFO("DatagramEndpointProtocol: connection lost");
  if (auto e = endpoint_.lock()) {
    // Releases coroutines in drain() even though their datagrams may never have been sent;
    // otherwise they would wait forever.
    e->end_write_wait();
    e->close();
  }
}

void DatagramEndpointProtocol::datagram_received(const Datagram& data, const HostPort& sender) {
  LOG_DEBUG("DatagramEndpointProtocol: Rx Packet: {}:{}, {} bytes", sender.host, sender.port, data.size());
  if (auto e = endpoint_.lock()) e->feed_datagram(data, sender);
}

void DatagramEndpointProtocol::error_received(const std::error_code& error) {
  auto e = endpoint_.lock();
  LOG_WARN("Datagram Endpoint Protocol: Endpoint {} received an error: {}", e ? e->text() : "", error.message());
}

void DatagramEndpointProtocol::pause_writing() {
  if (auto e = endpoint_.lock()) e->start_write_wait();
}

void DatagramEndpointProtocol::resume_writing() {
  if (auto e = endpoint_.lock()) e->end_write_wait();
}

std::shared_ptr<Endpoint> open_datagram_endpoint(const std::string& host, uint16_t port, const EndpointMaker& make,
                                                 bool remote, asio::any_io_executor executor,
                                                 TransportOptions options) {
  std::shared_ptr<Endpoint> endpoint = make();
  udp::socket sock(executor);
  // A socket passed in is used as it stands: host, port and remote are ignored, and the family
  // comes from its local address if it has one.
  if (options.socket) {
    sock = std::move(*options.socket);
    std::error_code ec;
    auto local = sock.local_endpoint(ec);
    if (!ec) endpoint->set_family(local.address().is_v6() ? AddressFamily::IPv6 : AddressFamily::IPv4);
  } else {
    std::error_code ec;
    asio::ip::address addr = asio::ip::make_address(host, ec);
    if (ec) throw std::invalid_argument(fmt::format("Not an IP address: {}", host));
    udp::endpoint where(addr, port);
    sock.open(where.protocol());
    endpoint->set_family(addr.is_v6() ? AddressFamily::IPv6 : AddressFamily::IPv4);
    if (remote) {
      // Connecting a UDP socket exchanges no packets. It fixes the peer, so sends need no address
      // and datagrams from other senders are filtered out.
      sock.connect(where);
      endpoint->set_remote_address(HostPort{host, port});
    } else {
      sock.bind(where);
    }
  }
  auto transport = std::make_shared<UdpTransport>(std::move(sock), std::make_unique<DatagramEndpointProtocol>(endpoint));
  // Hands the transport to the endpoint before returning, so the caller can send at once.
  transport->start();
  return endpoint;
}

std::shared_ptr<LocalEndpoint> open_local_endpoint(asio::any_io_executor executor, const std::string& host,
                                                   uint16_t port, AddressFamily family, size_t queue_size,
                                                   TransportOptions options) {
  const std::string where = !host.empty() ? host : family == AddressFamily::IPv6 ? "::" : "0.0.0.0";
  auto made = std::make_shared<LocalEndpoint>(executor, queue_size);
  made->set_family(family);
  open_datagram_endpoint(where, port, [&] { return made; }, false, executor, std::move(options));
  return made;
}

std::shared_ptr<RemoteEndpoint> open_remote_endpoint(asio::any_io_executor executor, const std::string& host,
                                                     uint16_t port, AddressFamily family, size_t queue_size,
                                                     TransportOptions options) {
  auto made = std::make_shared<RemoteEndpoint>(executor, queue_size);
  made->set_family(family);
  // The endpoint is made here so that its concrete type can be returned, as the shared function
  // returns only the base. An invalid host throws, since there is no wildcard to fall back on.
  open_datagram_endpoint(host, port, [&] { return made; }, true, executor, std::move(options));
  return made;
}

}  // namespace kesta
