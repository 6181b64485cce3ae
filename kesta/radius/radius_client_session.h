#pragma once
// A subscriber's RADIUS proxy: carries its state machine's requests to the
// server session it points at, and hands the answers back to the
// subscriber's session.
//
// send, rx_packet and the reports: the subscriber's loop. close,
// set_server_session and the accessors: any thread.

#include <asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kesta/client/radius_proxy.h"
#include "kesta/codec/server_message.h"
#include "kesta/radius/radius_server_link.h"
#include "kesta/runtime/event_loop.h"

namespace kesta {

class ClientSession;

class RadiusClientSession final : public RadiusProxy, public std::enable_shared_from_this<RadiusClientSession> {
 public:
  // The manager and the subscriber session own the proxy, so it holds them
  // weakly; `server` may be null (nothing is sent then).
  RadiusClientSession(std::weak_ptr<RadiusProxySource> manager, std::shared_ptr<RadiusServerLink> server,
                      const std::shared_ptr<ClientSession>& client, asio::io_context& loop, bool debug);

  // RadiusProxy.
  std::optional<ServerKey> send(const RadiusMessage& request) override;
  void process_radius_response_success(const std::optional<ServerKey>& key) override;
  void process_radius_response_timeout(const std::optional<ServerKey>& key) override;
  void close() override;
  // "RadiusClientSession: Server: {address}:{port}, Client: {key}, Closed: {flag}".
  std::string describe() const override;

  // An answer that the receive dispatch matched to this proxy.
  void rx_packet(std::shared_ptr<const ServerMessage> answer);

  std::shared_ptr<ClientSession> client_session() const;
  std::shared_ptr<RadiusServerLink> server_session() const;
  // The manager moves proxies between servers with this.
  void set_server_session(std::shared_ptr<RadiusServerLink> server);
  bool closed() const { return closed_.load(); }
  asio::io_context& event_loop() const { return loop_; }
  const std::string& client_key() const { return client_key_; }
  // "RadiusClientSession: {device}/{address}:{port}/{key}: {message}", or
  // "RadiusClientSession: {key}: {message}" without a server session.
  std::string log_line(std::string_view message) const;

 private:
  asio::io_context& loop_;
  LoopBound bound_;
  const std::string client_key_;
  mutable std::mutex m_;
  std::weak_ptr<RadiusProxySource> manager_;
  std::shared_ptr<RadiusServerLink> server_;
  std::weak_ptr<ClientSession> client_;
  std::atomic<bool> closed_{false};
  // What the last send carried and where it went: the same request to the
  // same server again is a retransmission. Subscriber's loop only.
  EapPtr last_packet_;
  std::shared_ptr<const State> last_state_;
  std::weak_ptr<RadiusServerLink> last_server_;
};

}  // namespace kesta
