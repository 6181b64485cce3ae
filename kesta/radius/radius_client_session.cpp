/*
 * Posts each request from the subscriber's loop to the loop of the server session it points at,
 * and passes matched answers and outcome reports on as direct calls. The mutex covers the pointers
 * to manager, server and client, while the record of the last send is touched by send alone and
 * needs no lock. Closing is one-way: the flag stops later work at once, and the client and server
 * references go in a step posted afterwards.
 */
#include "kesta/radius/radius_client_session.h"

#include <asio/post.hpp>
#include <fmt/format.h>

#include "common/daemon_logging.h"
#include "kesta/client/client_session.h"
#include "kesta/runtime/kesta_time.h"

namespace kesta {

using namespace common::daemon_log;

// Copying the key lets log lines and describe name the subscriber even after client_ has expired;
// a null client reads "None".
RadiusClientSession::RadiusClientSession(std::weak_ptr<RadiusProxySource> manager,
                                         std::shared_ptr<RadiusServerLink> server,
                                         const std::shared_ptr<ClientSession>& client, asio::io_context& loop,
                                         bool debug)
    : loop_(loop),
      bound_("RadiusClientSession", loop, debug),
      client_key_(client ? client->key() : std::string("None")),
      manager_(std::move(manager)),
      server_(std::move(server)),
      client_(client) {}

std::shared_ptr<ClientSession> RadiusClientSession::client_session() const {
  std::lock_guard lk(m_);
  return client_.lock();
}

std::shared_ptr<RadiusServerLink> RadiusClientSession::server_session() const {
  std::lock_guard lk(m_);
  return server_;
}

void RadiusClientSession::set_server_session(std::shared_ptr<RadiusServerLink> server) {
  std::lock_guard lk(m_);
  server_ = std::move(server);
}

// Takes m_ through server_session, so a caller that already holds m_ would deadlock.
std::string RadiusClientSession::log_line(std::string_view message) const {
  const auto server = server_session();
  if (!server) return fmt::format("RadiusClientSession: {}: {}", client_key_, message);
  return fmt::format("RadiusClientSession: {}/{}/{}: {}", server->device_id(), server->server_key().text(), client_key_,
                     message);
}

std::string RadiusClientSession::describe() const {
  const auto server = server_session();
  return fmt::format("RadiusClientSession: Server: {}, Client: {}, Closed: {}",
                     server ? server->server_key().text() : std::string("None"), client_key_, closed());
}

std::optional<ServerKey> RadiusClientSession::send(const RadiusMessage& request) {
  bound_.check_loop();
  // Read once: the manager may move the proxy while this runs.
  const auto server = server_session();
  if (closed() || !server || server->closed()) return std::nullopt;
  RadiusTransmission tx{request, false};
  // Packet and state are compared by pointer, so an equal request built anew counts as new. If the
  // same message goes to A and then, after a move, to B, last_server_ is still A and the flag
  // stays false.
  tx.retransmission = last_packet_ && request.packet == last_packet_ && request.state == last_state_ &&
                      last_server_.lock() == server;
  last_packet_ = request.packet;
  last_state_ = request.state;
  last_server_ = server;
  LOG_INFO("{}", log_line(fmt::format("Sending packet to radius server: {}", server->server_key().text())));
  // The key is returned without waiting for this, so it tells where the request was queued, not
  // that it went out. The captures keep both sessions alive until then.
  asio::post(server->event_loop(), [server, tx = std::move(tx), self = shared_from_this()] {
    server->send_radius_message(tx, self);
  });
  return server->server_key();
}

void RadiusClientSession::rx_packet(std::shared_ptr<const ServerMessage> answer) {
  bound_.check_loop();
  if (closed() || !answer) return;
  const auto client = client_session();
  if (!client || client->closed()) return;
  client->rx_packet(SessionItem{std::move(answer), get_time_ns()});
}

void RadiusClientSession::process_radius_response_success(const std::optional<ServerKey>& key) {
  const auto server = server_session();
  if (closed() || !server || server->closed() || !key) return;
  LOG_INFO("{}", log_line(fmt::format("Rx Success: key: {}", key->text())));
  server->process_radius_response_success(*key);
}

void RadiusClientSession::process_radius_response_timeout(const std::optional<ServerKey>& key) {
  const auto server = server_session();
  if (closed() || !server || server->closed() || !key) return;
  LOG_INFO("{}", log_line(fmt::format("Rx Timeout: key: {}", key->text())));
  server->process_radius_response_timeout(*key);
}

void RadiusClientSession::close() {
  // Only the first caller gets false back and goes on; a repeated close ends here.
  if (closed_.exchange(true)) return;
  LOG_INFO("{}", log_line("Closing"));
  std::shared_ptr<RadiusProxySource> manager;
  {
    std::lock_guard lk(m_);
    manager = manager_.lock();
  }
  // Called without m_ held, since an accessor the manager calls on this proxy would lock it again.
  if (manager) manager->release_client_proxy(*this);
  {
    std::lock_guard lk(m_);
    manager_.reset();
  }
  // The server's request side frees the identifier this proxy holds.
  if (const auto server = server_session())
    asio::post(server->event_loop(), [server, self = shared_from_this()] { server->release_radius_client(self); });
  // Until this runs, a closed proxy can still return its client and server.
  asio::post(loop_, [self = shared_from_this()] {
    std::lock_guard lk(self->m_);
    self->client_.reset();
    self->server_.reset();
  });
}

}  // namespace kesta
