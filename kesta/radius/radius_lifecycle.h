#pragma once
// The request side of a server session: numbers the requests, draws their
// request authenticators, builds the Access-Requests and remembers which
// proxy each identifier belongs to until its answer arrives.
//
// An identifier is held from its first transmission until a valid answer
// to it arrives, its proxy sends its next request or closes, or (a
// heartbeat) kHeartbeatHold has passed. Only free identifiers are given
// out, so a request never takes over another's entry; when all 256 are
// held, process_outbound says so with OutboundStatus::wait and the caller
// keeps the request queued until the freed handler runs. An answer
// consumes its entries, so a replay of it finds no request authenticator.
//
// Owner thread only: the server session's loop (checked in debug mode).

#include <asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.h"
#include "kesta/codec/server_message.h"
#include "kesta/radius/radius_server_link.h"
#include "kesta/runtime/event_loop.h"

namespace kesta {

class RadiusClientSession;

inline constexpr size_t kRadiusIdentifiers = 256;
inline constexpr common::Clock::duration kHeartbeatHold = std::chrono::seconds(3);
inline constexpr std::string_view kDefaultServerId = "44-44-44-44-44-44:";

// Read once at construction. Plain value type.
struct RadiusLifecycleOptions {
  std::string session_prefix;
  std::string server_id{kDefaultServerId};
  bool rfc3580 = false;
  SharedSecret secret;
  bool debug = false;
};

enum class OutboundStatus {
  ready,    // datagram holds the request
  wait,     // every identifier is held: keep the request and try again once one is freed
  refused,  // closed, no subscriber session, or the request cannot be encoded
};

struct Outbound {
  OutboundStatus status = OutboundStatus::refused;
  uint8_t identifier = 0;
  Bytes datagram;
};

// A valid answer with what its identifier was held for. proxy is null for
// a heartbeat, and for a proxy that has gone.
struct RadiusAnswer {
  std::shared_ptr<const ServerMessage> message;
  std::shared_ptr<RadiusClientSession> proxy;
  bool heartbeat = false;
};

// The number of a port id: its last three ":"-separated hexadecimal
// groups as one number (the last three octets of a MAC text). Nothing when
// they are not hexadecimal octets.
std::optional<uint32_t> port_id_number(std::string_view port_id);

class RadiusLifecycle final : public RequestAuthenticatorSource {
 public:
  RadiusLifecycle(asio::io_context& loop, RadiusLifecycleOptions opts, common::Clock& clock = common::default_clock());

  // The session enters STARTING: the sequence begins again at 0.
  void start();
  // The preferred source address towards the server (an IPv4 or IPv6 text),
  // kept for the endpoint's life; nullopt or an unreadable text: none.
  void set_source_address(const std::optional<std::string>& address);
  void set_rfc3580(bool on) { opts_.rfc3580 = on; }
  // Runs each time an identifier becomes free.
  void set_identifier_freed_handler(std::function<void()> handler) { freed_ = std::move(handler); }

  // The Access-Request of a subscriber's request. A retransmission to this
  // server gives the datagram kept from its first transmission, unchanged;
  // anything else frees the proxy's earlier identifier and takes a new one.
  Outbound process_outbound(const RadiusTransmission& tx, const std::shared_ptr<RadiusClientSession>& proxy);
  // The heartbeat's identifier and Access-Request; nullopt when closed, an
  // argument is missing, or every identifier is held.
  std::optional<std::pair<uint8_t, Bytes>> process_auth_user_testmessage_outbound(
      const std::optional<std::string>& user_name, const std::optional<std::string>& mac,
      const std::optional<std::string>& port_id);

  // A datagram from the server, checked by the codec against the recorded
  // request authenticator. A valid answer takes its identifier's entries out
  // of both maps and frees it.
  Parsed<RadiusAnswer> receive_answer(ByteView datagram, int64_t receive_time_ns, const CodecLog& log = {});

  // The heartbeat's timer ran out (or its answer was handled elsewhere).
  void release_heartbeat(uint8_t identifier);
  // A closed proxy: its identifier and kept datagram go.
  void release_proxy(const std::shared_ptr<RadiusClientSession>& proxy);

  // RequestAuthenticatorSource.
  std::optional<RadiusAuthenticator> request_authenticator(uint8_t identifier) const override;
  // Null for a heartbeat, an unknown identifier, or a proxy that has gone.
  std::shared_ptr<RadiusClientSession> packet_id_to_client(uint8_t identifier) const;
  bool is_held(uint8_t identifier) const;
  size_t held_count() const;
  uint8_t next_identifier() const { return next_; }

  void close();
  bool closed() const { return closed_; }
  const std::string& log_prefix() const { return prefix_; }

 private:
  struct Holder {
    std::weak_ptr<RadiusClientSession> proxy;
    bool heartbeat = false;
    common::Clock::time_point sent_at{};
  };
  struct Kept {
    uint8_t identifier = 0;
    Bytes datagram;
  };

  std::optional<uint8_t> allocate(const std::shared_ptr<RadiusClientSession>& proxy, bool heartbeat,
                                  RadiusAuthenticator& authenticator);
  void release(uint8_t identifier);
  std::string calling_station(const std::string& mac) const;

  LoopBound bound_;
  RadiusLifecycleOptions opts_;
  common::Clock& clock_;
  const std::string prefix_;
  uint8_t next_ = 0;
  bool closed_ = false;
  AttributePtr source_;
  std::map<uint8_t, Holder> packet_id_to_client_;
  std::map<uint8_t, RadiusAuthenticator> packet_id_to_request_authenticator_;
  std::map<std::weak_ptr<RadiusClientSession>, Kept, std::owner_less<>> kept_;
  std::function<void()> freed_;
};

}  // namespace kesta
