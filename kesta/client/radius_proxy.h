#pragma once
// What the client side needs of the RADIUS side: the per-subscriber proxy
// that carries a state machine's requests to the active server, and the
// server session manager that hands proxies out. The RADIUS side
// implements these; the client side never reaches past them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kesta/codec/eap.h"
#include "kesta/codec/frame_layers.h"
#include "kesta/codec/radius_attributes.h"

namespace kesta {

class ClientSession;

// A server: its address text and port. Plain value type.
struct ServerKey {
  std::string address;
  uint16_t port = 0;
  bool operator==(const ServerKey&) const = default;
  std::string text() const { return address + ":" + std::to_string(port); }
};

// One request of a state machine: the EAP layer to carry, the subscriber's
// identity, the State of the last challenge (null before one), and the
// session's RADIUS configuration (its last RelayData block). Plain value type.
struct RadiusMessage {
  EapPtr packet;
  std::string identity;
  std::shared_ptr<const State> state;
  std::shared_ptr<const RelayData> radius_config;
};

// The subscriber's RADIUS proxy. send and the reports: the subscriber's
// loop; close: any thread. Answers come back through the session's
// rx_packet on its loop.
class RadiusProxy {
 public:
  virtual ~RadiusProxy() = default;
  // The key of the server it went to; nullopt when nothing was sent.
  virtual std::optional<ServerKey> send(const RadiusMessage& request) = 0;
  // nullopt keys are ignored.
  virtual void process_radius_response_success(const std::optional<ServerKey>& key) = 0;
  virtual void process_radius_response_timeout(const std::optional<ServerKey>& key) = 0;
  // Once; later calls do nothing.
  virtual void close() = 0;
  // For the session's text form and the dump.
  virtual std::string describe() const = 0;
};

// The RADIUS server session manager as the client side sees it. Any thread.
class RadiusProxySource {
 public:
  virtual ~RadiusProxySource() = default;
  // A proxy bound to the active server; null when the RADIUS side is closed.
  virtual std::shared_ptr<RadiusProxy> get_new_session(const std::shared_ptr<ClientSession>& session) = 0;
  virtual void release_client_proxy(RadiusProxy& proxy) = 0;
};

}  // namespace kesta
