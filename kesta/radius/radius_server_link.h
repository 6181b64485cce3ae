#pragma once
// What a subscriber's proxy needs of the server session it points at. The
// server session implements it; the proxies never reach past it.

#include <asio/io_context.hpp>

#include <memory>
#include <string>

#include "kesta/client/radius_proxy.h"

namespace kesta {

class RadiusClientSession;

// One transmission of a state machine's request. A retransmission is the
// same request sent again to the same server: the request side then resends
// the datagram it kept, so that a server that has already seen it answers
// from its duplicate cache. Plain value type.
struct RadiusTransmission {
  RadiusMessage request;
  bool retransmission = false;
};

// server_key, device_id: immutable. closed, event_loop and the reports:
// any thread. send_radius_message and release_radius_client: the server's
// own loop only (post them there).
class RadiusServerLink {
 public:
  virtual ~RadiusServerLink() = default;
  virtual const ServerKey& server_key() const = 0;
  virtual const std::string& device_id() const = 0;
  virtual bool closed() const = 0;
  virtual asio::io_context& event_loop() = 0;
  virtual void send_radius_message(const RadiusTransmission& tx, const std::shared_ptr<RadiusClientSession>& proxy) = 0;
  // The proxy has closed: whatever identifier it holds is free again.
  virtual void release_radius_client(const std::shared_ptr<RadiusClientSession>& proxy) = 0;
  // Keys other than the server's own are ignored.
  virtual void process_radius_response_success(const ServerKey& key) = 0;
  virtual void process_radius_response_timeout(const ServerKey& key) = 0;
};

}  // namespace kesta
