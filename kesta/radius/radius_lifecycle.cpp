/*
 * Numbers RADIUS requests with one-byte identifiers, builds Access-Requests for subscribers and
 * heartbeats, and leads answers back to the proxy that asked. Allocation records a holder and a
 * request authenticator under the identifier; a subscriber's packed datagram is kept as well, for
 * retransmission. The parser fetches the authenticator back through this object, so the entries
 * must stay in place until an answer has been checked. Release removes them together, and the
 * freed handler lets queued requests try again. After close no request is built and no answer
 * accepted.
 */
#include "kesta/radius/radius_lifecycle.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/daemon_logging.h"
#include "kesta/client/client_session.h"
#include "kesta/codec/eap.h"
#include "kesta/radius/radius_client_session.h"

namespace kesta {

using namespace common::daemon_log;

namespace {

constexpr uint32_t kNasPortTypeEthernet = 15;
constexpr int kHeartbeatEapIdMax = 200;

// The dash-separated form of a MAC: "aa:bb:cc:01:02:03" becomes "aa-bb-cc-01-02-03".
std::string dashed(std::string text) {
  std::replace(text.begin(), text.end(), ':', '-');
  return text;
}

bool random_bytes(uint8_t* out, size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

// Uniform over 0..kHeartbeatEapIdMax: bytes above the range are drawn again.
std::optional<uint8_t> heartbeat_eap_id() {
  // A byte passes in 201 of 256 cases, so the limit of 64 draws only bounds the loop. Taking the
  // byte modulo 201 instead would make 0..54 twice as likely as the rest.
  for (int tries = 0; tries < 64; ++tries) {
    uint8_t b = 0;
    if (!random_bytes(&b, 1)) return std::nullopt;
    if (b <= kHeartbeatEapIdMax) return b;
  }
  return std::nullopt;
}

}  // namespace

// "aa:bb:cc:01:02:03" gives 1, then 1 * 256 + 2 = 258, then 258 * 256 + 3 = 66051. Three octets
// reach at most 16777215, so the number can't overflow.
std::optional<uint32_t> port_id_number(std::string_view port_id) {
  std::vector<std::string_view> groups;
  size_t start = 0;
  while (true) {
    const size_t colon = port_id.find(':', start);
    // The group is stored before the exit test, so the text after the last colon counts too, even
    // when it is empty.
    groups.push_back(port_id.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (groups.size() < 3) return std::nullopt;
  uint32_t number = 0;
  for (size_t i = groups.size() - 3; i < groups.size(); ++i) {
    const std::string_view g = groups[i];
    unsigned octet = 0;
    if (g.empty() || g.size() > 2) return std::nullopt;
    const auto [end, ec] = std::from_chars(g.data(), g.data() + g.size(), octet, 16);
    // from_chars stops at the first character that is no hex digit without reporting an error; the
    // end check is what turns down a group such as "1g".
    if (ec != std::errc{} || end != g.data() + g.size()) return std::nullopt;
    number = number * 256 + octet;
  }
  return number;
}

// Members are initialised in declaration order: bound_ reads opts.debug before opts is moved from,
// and prefix_ reads the already filled opts_.
RadiusLifecycle::RadiusLifecycle(asio::io_context& loop, RadiusLifecycleOptions opts, common::Clock& clock)
    : bound_("RadiusLifecycle", loop, opts.debug),
      opts_(std::move(opts)),
      clock_(clock),
      prefix_(fmt::format("{}: Lifecycle: {}", opts_.session_prefix, opts_.server_id)) {}

void RadiusLifecycle::start() {
  bound_.check_loop();
  // Only the starting point moves. Identifiers still held stay held, and allocate() steps over
  // them.
  next_ = 0;
}

void RadiusLifecycle::set_source_address(const std::optional<std::string>& address) {
  bound_.check_loop();
  // Cleared first, so an unreadable text leaves no address rather than the previous one.
  source_.reset();
  if (!address) return;
  if (auto v4 = NasIpAddress::from_text(*address)) {
    source_ = v4.value();
  } else if (auto v6 = NasIpv6Address::from_text(*address)) {
    source_ = v6.value();
  }
}

// An entry in the map is not enough: a heartbeat's entry stops counting once kHeartbeatHold has
// fully passed, a subscriber's once its proxy is gone or closed. Such entries stay in the map
// until allocate() reaches them, so the map's size is not the number held.
bool RadiusLifecycle::is_held(uint8_t identifier) const {
  const auto it = packet_id_to_client_.find(identifier);
  if (it == packet_id_to_client_.end()) return false;
  if (it->second.heartbeat) return clock_.now() - it->second.sent_at < kHeartbeatHold;
  const auto proxy = it->second.proxy.lock();
  return proxy && !proxy->closed();
}

size_t RadiusLifecycle::held_count() const {
  size_t n = 0;
  // The counter is wider than the identifier because a uint8_t would wrap to 0 and never reach
  // 256.
  for (size_t id = 0; id < kRadiusIdentifiers; ++id) n += is_held(static_cast<uint8_t>(id)) ? 1 : 0;
  return n;
}

void RadiusLifecycle::release(uint8_t identifier) {
  const auto it = packet_id_to_client_.find(identifier);
  if (it != packet_id_to_client_.end()) {
    // The holder's proxy leads to the kept datagram, so this lookup must come before the holder is
    // erased. The datagram goes only if it was sent under this same identifier.
    const auto kept = kept_.find(it->second.proxy);
    if (kept != kept_.end() && kept->second.identifier == identifier) kept_.erase(kept);
    packet_id_to_client_.erase(it);
  }
  packet_id_to_request_authenticator_.erase(identifier);
}

// Searches upwards from next_ and wraps: with next_ at 254 and both 254 and 255 held, it gives 0
// and sets next_ to 1. Starting after the last one given out puts off the reuse of a just freed
// identifier as long as possible.
std::optional<uint8_t> RadiusLifecycle::allocate(const std::shared_ptr<RadiusClientSession>& proxy, bool heartbeat,
                                                 RadiusAuthenticator& authenticator) {
  for (size_t step = 0; step < kRadiusIdentifiers; ++step) {
    const auto id = static_cast<uint8_t>((next_ + step) % kRadiusIdentifiers);
    if (is_held(id)) continue;
    // Drawn before either map is touched, so a failed draw leaves the old entries and next_ as
    // they were.
    if (!random_bytes(authenticator.data(), authenticator.size())) {
      LOG_ERROR("{}: No random bytes for a request authenticator", prefix_);
      return std::nullopt;
    }
    // Whatever was left here (a closed proxy, an expired heartbeat) goes.
    release(id);
    next_ = static_cast<uint8_t>((id + 1) % kRadiusIdentifiers);
    packet_id_to_client_[id] = Holder{proxy, heartbeat, clock_.now()};
    // The caller builds the packet with this same value; the answer is checked against the
    // recorded copy, so the two must not differ.
    packet_id_to_request_authenticator_[id] = authenticator;
    return id;
  }
  return std::nullopt;
}

std::string RadiusLifecycle::calling_station(const std::string& mac) const {
  return opts_.rfc3580 ? dashed(mac) : mac;
}

Outbound RadiusLifecycle::process_outbound(const RadiusTransmission& tx,
                                           const std::shared_ptr<RadiusClientSession>& proxy) {
  bound_.check_loop();
  Outbound out;
  if (closed_ || !proxy || !tx.request.packet) return out;
  const auto client = proxy->client_session();
  if (!client) return out;
  const RadiusMessage& request = tx.request;
  const std::string& mac = client->key();
  LOG_DEBUG("{}: Sending Radius Packet. MAC: {}, Username: {} ", prefix_, mac, request.identity);
  if (request.state)
    LOG_DEBUG("{}: process_outbound - Sending to RADIUS payload {} with state {}", prefix_, request.packet->to_text(),
              request.state->to_text());

  const auto kept = kept_.find(proxy);
  if (kept != kept_.end()) {
    // The same bytes under the same identifier let the server recognise a duplicate. A
    // retransmission with nothing kept here goes on below as a new request.
    if (tx.retransmission) {
      out.status = OutboundStatus::ready;
      out.identifier = kept->second.identifier;
      out.datagram = kept->second.datagram;
      return out;
    }
    // The proxy's next request: its earlier identifier is free again. No
    // waiter is told: this request takes one at once.
    release(kept->second.identifier);
  }

  RadiusAuthenticator authenticator{};
  const auto id = allocate(proxy, false, authenticator);
  if (!id) {
    out.status = OutboundStatus::wait;
    return out;
  }

  // Stands in when the request has no config, so that every field reads as its default. It must
  // outlive cfg, which may refer to it.
  RelayDataFields none;
  const RelayDataFields& cfg = request.radius_config ? request.radius_config->fields() : none;
  const std::string& override_name = cfg.uname_override;
  std::string user_name;
  // "DEFAULT" or an empty override gives the identity, or the MAC when the identity is empty too.
  // "CALLING-STATION-ID" gives the MAC, and any other text is sent as it stands.
  if (override_name == "DEFAULT" || override_name.empty()) {
    user_name = request.identity.empty() ? mac : request.identity;
  } else if (override_name == "CALLING-STATION-ID") {
    user_name = mac;
  } else {
    user_name = override_name;
  }
  std::vector<AttributePtr> attrs;
  attrs.push_back(std::make_shared<UserName>(user_name));
  attrs.push_back(std::make_shared<CallingStationId>(calling_station(mac)));
  attrs.push_back(std::make_shared<CalledStationId>(dashed(client->port_id())));
  attrs.push_back(std::make_shared<NasPortType>(kNasPortTypeEthernet));
  if (cfg.def_nas_id) attrs.push_back(std::make_shared<NasIdentifier>(cfg.nas_id.empty() ? opts_.server_id : cfg.nas_id));
  if (source_) attrs.push_back(source_);
  // NAS-Port goes out only beside a configured NAS-Port-Id, and only if the client's port id
  // yields a number.
  if (!cfg.nas_port_id.empty()) {
    attrs.push_back(std::make_shared<NasPortId>(cfg.nas_port_id));
    if (const auto number = port_id_number(client->port_id())) attrs.push_back(std::make_shared<NasPort>(*number));
  }
  attrs.push_back(std::make_shared<EapMessage>(request.packet));
  if (request.state) attrs.push_back(request.state);

  auto message = ServerMessage::create_radius_access_request(*id, authenticator, std::move(attrs), opts_.secret);
  if (!message) {
    LOG_WARN("{}: process_outbound - Access-Request not built: {}", prefix_,
                message.is_error() ? message.error().message : std::string("nothing"));
    // No answer can come for a request that was never built, so the identifier is given back at
    // once and a waiter may take it.
    release(*id);
    if (freed_) freed_();
    return out;
  }
  out.status = OutboundStatus::ready;
  out.identifier = *id;
  out.datagram = message->pack();
  // Stored only after a successful build, so a retransmission never finds an empty datagram.
  kept_[proxy] = Kept{*id, out.datagram};
  return out;
}

// Arguments and the EAP identifier are settled before allocate(), so a call that fails on them
// holds no identifier. Nothing goes into kept_: a repeated heartbeat is a new request with its own
// authenticator.
std::optional<std::pair<uint8_t, Bytes>> RadiusLifecycle::process_auth_user_testmessage_outbound(
    const std::optional<std::string>& user_name, const std::optional<std::string>& mac,
    const std::optional<std::string>& port_id) {
  bound_.check_loop();
  if (closed_) return std::nullopt;
  if (!user_name) {
    LOG_DEBUG("{}: process_auth_user_testmessage_outbound called with an invalid username: None", prefix_);
    return std::nullopt;
  }
  if (!mac) {
    LOG_DEBUG("{}: process_auth_user_testmessage_outbound called with an invalid MacAddr: None", prefix_);
    return std::nullopt;
  }
  if (!port_id) {
    LOG_DEBUG("{}: process_auth_user_testmessage_outbound called with an invalid Port ID: None", prefix_);
    return std::nullopt;
  }
  const auto eap_id = heartbeat_eap_id();
  if (!eap_id) return std::nullopt;
  RadiusAuthenticator authenticator{};
  // There is no proxy to tell when this entry ends, so the heartbeat flag makes is_held() go by
  // the send time instead.
  const auto id = allocate(nullptr, true, authenticator);
  if (!id) return std::nullopt;
  std::vector<AttributePtr> attrs;
  attrs.push_back(std::make_shared<UserName>(*user_name));
  attrs.push_back(std::make_shared<CallingStationId>(calling_station(*mac)));
  // A port id that is no MAC text has no number: the attribute is left out.
  if (const auto number = port_id_number(*port_id)) attrs.push_back(std::make_shared<NasPort>(*number));
  attrs.push_back(std::make_shared<CalledStationId>(opts_.server_id));
  attrs.push_back(std::make_shared<NasPortType>(kNasPortTypeEthernet));
  attrs.push_back(std::make_shared<NasIdentifier>(opts_.server_id));
  attrs.push_back(std::make_shared<EapMessage>(std::make_shared<const EapIdentity>(EapCode::REQUEST, *eap_id, *user_name)));
  LOG_DEBUG(
      "{}: process_auth_user_testmessage_outbound - Sending Radius Server test message. MAC Addr: {}, Port ID: {}, "
      "Username: {}",
      prefix_, *mac, *port_id, *user_name);
  auto message = ServerMessage::create_radius_access_request(*id, authenticator, std::move(attrs), opts_.secret);
  if (!message) {
    release(*id);
    return std::nullopt;
  }
  return std::make_pair(*id, message->pack());
}

// An error or an empty parse result returns before release(), so a bad datagram can't use up the
// identifier and the genuine answer is still accepted later.
Parsed<RadiusAnswer> RadiusLifecycle::receive_answer(ByteView datagram, int64_t receive_time_ns, const CodecLog& log) {
  bound_.check_loop();
  if (closed_) return Parsed<RadiusAnswer>::none();
  Parsed<ServerMessage> parsed = ServerMessage::parse(datagram, opts_.secret, *this, receive_time_ns, log);
  if (parsed.is_error()) return parsed.error();
  if (!parsed) return Parsed<RadiusAnswer>::none();
  RadiusAnswer answer;
  const uint8_t id = parsed->packet_id();
  // Read before release() erases the holder. The lock gives null if the proxy has gone in the
  // meantime, but the message is still returned.
  if (const auto it = packet_id_to_client_.find(id); it != packet_id_to_client_.end()) {
    answer.heartbeat = it->second.heartbeat;
    answer.proxy = it->second.proxy.lock();
  }
  answer.message = std::make_shared<const ServerMessage>(std::move(parsed.value()));
  release(id);
  // Runs after the entries are gone, so a handler that sends a queued request from here finds the
  // identifier free.
  if (freed_) freed_();
  return answer;
}

void RadiusLifecycle::release_heartbeat(uint8_t identifier) {
  bound_.check_loop();
  const auto it = packet_id_to_client_.find(identifier);
  // An identifier that has since passed to a subscriber's request is left alone when a heartbeat's
  // timer fires late.
  if (it == packet_id_to_client_.end() || !it->second.heartbeat) return;
  release(identifier);
  if (freed_) freed_();
}

// Finds the identifier through the kept datagram, so a proxy with no request outstanding changes
// nothing and wakes no waiter.
void RadiusLifecycle::release_proxy(const std::shared_ptr<RadiusClientSession>& proxy) {
  bound_.check_loop();
  const auto kept = kept_.find(proxy);
  if (kept == kept_.end()) return;
  release(kept->second.identifier);
  if (freed_) freed_();
}

std::optional<RadiusAuthenticator> RadiusLifecycle::request_authenticator(uint8_t identifier) const {
  bound_.check_loop();
  const auto it = packet_id_to_request_authenticator_.find(identifier);
  if (it == packet_id_to_request_authenticator_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<RadiusClientSession> RadiusLifecycle::packet_id_to_client(uint8_t identifier) const {
  bound_.check_loop();
  const auto it = packet_id_to_client_.find(identifier);
  return it == packet_id_to_client_.end() ? nullptr : it->second.proxy.lock();
}

void RadiusLifecycle::close() {
  bound_.check_loop();
  // start() does not clear this flag, so closing is final. The freed handler is not run, although
  // every identifier is dropped.
  closed_ = true;
  opts_.secret = SharedSecret();
  packet_id_to_client_.clear();
  packet_id_to_request_authenticator_.clear();
  kept_.clear();
}

}  // namespace kesta
