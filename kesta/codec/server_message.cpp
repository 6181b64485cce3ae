/*
 * Builds and signs RADIUS requests and checks the answers to them. A request gets a zeroed
 * Message-Authenticator when it is created, and pack() fills in the HMAC once the whole packet is
 * laid out. An answer runs through ServerMessage::parse in a fixed order: lookup of the request
 * authenticator by identifier, the code, the MD5 Response Authenticator, the attribute walk, then
 * the HMAC. The caller must therefore have stored the authenticator under the identifier before
 * the answer is parsed. An answer that fails a check is logged and gives an empty result, while
 * malformed bytes give an error.
 */
#include "kesta/codec/server_message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "kesta/codec/wire.h"

namespace kesta {

// The length field comes from the number given at construction, not from what is appended later,
// so the caller must follow up with exactly that many attribute bytes. With 300 bytes of
// attributes the field holds 320, bytes 01 40.
void Radius::pack_into(Bytes& out) const {
  out.push_back(static_cast<uint8_t>(code_));
  out.push_back(identifier_);
  wire::put16(out, kRadiusHeaderLength + attributes_length_);
  wire::append(out, authenticator_);
}

std::string Radius::to_text() const {
  return fmt::format("{}: code: {}, packet_id: {}, length: {}, authenticator: {}", kind(), static_cast<int>(code_),
                     identifier_, kRadiusHeaderLength + attributes_length_, hex_text(authenticator_));
}

// Each constructor fixes its own code and takes none from the caller, so a header's kind and its
// code cannot disagree.
#define KESTA_RADIUS_KIND_CTOR(Name, Code)                                                        \
  Name::Name(uint8_t identifier, const RadiusAuthenticator& authenticator, size_t attributes_length) \
      : Radius(Code, identifier, authenticator, attributes_length) {}
KESTA_RADIUS_KIND_CTOR(RadiusAccessRequest, RadiusType::ACCESS_REQUEST)
KESTA_RADIUS_KIND_CTOR(RadiusAccessAccept, RadiusType::ACCESS_ACCEPT)
KESTA_RADIUS_KIND_CTOR(RadiusAccessReject, RadiusType::ACCESS_REJECT)
KESTA_RADIUS_KIND_CTOR(RadiusAccessChallenge, RadiusType::ACCESS_CHALLENGE)
#undef KESTA_RADIUS_KIND_CTOR

std::shared_ptr<const Radius> Radius::make(RadiusType code, uint8_t identifier, const RadiusAuthenticator& authenticator,
                                           size_t attributes_length) {
  // The code may be an unchecked byte from the wire, so values without a name in the enum also
  // arrive here. They end in the default branch together with the accounting and status codes.
  switch (code) {
    case RadiusType::ACCESS_REQUEST:
      return std::make_shared<const RadiusAccessRequest>(identifier, authenticator, attributes_length);
    case RadiusType::ACCESS_ACCEPT:
      return std::make_shared<const RadiusAccessAccept>(identifier, authenticator, attributes_length);
    case RadiusType::ACCESS_REJECT:
      return std::make_shared<const RadiusAccessReject>(identifier, authenticator, attributes_length);
    case RadiusType::ACCESS_CHALLENGE:
      return std::make_shared<const RadiusAccessChallenge>(identifier, authenticator, attributes_length);
    default:
      return nullptr;
  }
}

namespace {

MessageParseError header_truncated(size_t n) {
  return parse_error(ParseErrorKind::truncated,
                     fmt::format("RADIUS packet header truncated. Needed {} bytes, but only found {}",
                                 kRadiusHeaderLength, n));
}

// Needs at least 20 bytes, which the callers check first: the field starts after code, identifier
// and the two length bytes and ends at 4 + 16 = 20.
RadiusAuthenticator authenticator_at(ByteView datagram) {
  RadiusAuthenticator a{};
  std::memcpy(a.data(), datagram.data() + 4, a.size());
  return a;
}

// Narrower than Radius::make, which also builds an Access-Request; a request is never taken as an
// answer.
bool is_answer(uint8_t code) {
  return code == static_cast<uint8_t>(RadiusType::ACCESS_ACCEPT) ||
         code == static_cast<uint8_t>(RadiusType::ACCESS_REJECT) ||
         code == static_cast<uint8_t>(RadiusType::ACCESS_CHALLENGE);
}

}  // namespace

Parsed<std::shared_ptr<const Radius>> Radius::parse(ByteView bytes) {
  // Must come first: the reads below need the full header, and the unsigned subtraction would wrap
  // on a shorter input.
  if (bytes.size() < kRadiusHeaderLength) return header_truncated(bytes.size());
  auto h = make(static_cast<RadiusType>(bytes[0]), bytes[1], authenticator_at(bytes), bytes.size() - kRadiusHeaderLength);
  if (!h) return Parsed<std::shared_ptr<const Radius>>::none();
  return h;
}

// The entry stays in the map after a lookup, so a repeated answer to the same identifier can still
// be checked.
std::optional<RadiusAuthenticator> RequestAuthenticatorMap::request_authenticator(uint8_t identifier) const {
  auto it = map_.find(identifier);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

// The header must not be null, as the identifier is read from it while the members are set up.
// That read uses the member, not the moved-from parameter, and works because header_ is declared
// before packet_id_.
ServerMessage::ServerMessage(std::shared_ptr<const Radius> header, std::vector<AttributePtr> attributes,
                             SharedSecret secret, std::optional<int64_t> timestamp_ns)
    : Packet(timestamp_ns),
      header_(std::move(header)),
      packet_id_(header_->identifier()),
      attributes_(std::move(attributes)),
      secret_(std::move(secret)) {
  add_layer(header_);
  // Layers keep one attribute per kind, whereas attributes_ keeps them all in order; pack() reads
  // the latter, so repeated kinds are still written.
  for (const AttributePtr& a : attributes_) add_layer(a);
}

Parsed<ServerMessage> ServerMessage::create_radius_access_request(uint8_t identifier,
                                                                  const RadiusAuthenticator& request_authenticator,
                                                                  std::vector<AttributePtr> attributes,
                                                                  SharedSecret secret) {
  // Callers may pass null for an optional attribute; the loops below dereference every entry.
  std::erase(attributes, nullptr);
  // Added before the sum so that its 18 bytes count in the length field; signing later overwrites
  // the zeros without changing any size.
  attributes.push_back(std::make_shared<const MessageAuthenticator>());
  size_t total = 0;
  for (const AttributePtr& a : attributes) {
    if (!a->fits())
      return parse_error(ParseErrorKind::bad_length,
                         fmt::format("RADIUS attribute {} of {} bytes does not fit one attribute", a->kind(),
                                     a->value().size()));
    total += a->length();
  }
  // Exactly 4096 is allowed: 4076 bytes of attributes pass and 4077 do not.
  if (kRadiusHeaderLength + total > kRadiusMaxLength)
    return parse_error(ParseErrorKind::bad_length, fmt::format("RADIUS packet of {} bytes is longer than {}",
                                                               kRadiusHeaderLength + total, kRadiusMaxLength));
  auto header = std::make_shared<const RadiusAccessRequest>(identifier, request_authenticator, total);
  return ServerMessage(std::move(header), std::move(attributes), std::move(secret), std::nullopt);
}

Bytes ServerMessage::pack() const {
  Bytes out;
  header_->pack_into(out);
  std::vector<size_t> signatures;
  for (const AttributePtr& a : attributes_) {
    // Taken before the attribute is written, so out.size() is its start and 2 skips type and
    // length. Directly after the header that gives 22. Indexes are stored because iterators would
    // not survive the growth of the buffer.
    if (a->kind() == MessageAuthenticator::kKind) signatures.push_back(out.size() + 2);
    a->pack_into(out);
  }
  if (signatures.empty()) return out;
  // A parsed message carries a real digest here, so the field is cleared first; the HMAC is
  // defined over zeros in its place.
  for (size_t at : signatures) std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), kMessageAuthenticatorLength, 0);
  const wire::Digest d = wire::hmac_md5(secret_.bytes(), out);
  for (size_t at : signatures) std::copy(d.begin(), d.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

Parsed<ServerMessage> ServerMessage::parse(ByteView datagram, const SharedSecret& secret,
                                           const RequestAuthenticatorSource& lifecycle, int64_t receive_time_ns,
                                           const CodecLog& log) {
  using common::logging::Level;
  if (datagram.size() < kRadiusHeaderLength) return header_truncated(datagram.size());
  const uint8_t code = datagram[0];
  const uint8_t id = datagram[1];
  const auto request_auth = lifecycle.request_authenticator(id);
  if (!request_auth) {
    log.log(Level::Warning,
            fmt::format("Cannot validate radius packet. Request authenticator not found for packet_id: {}", id));
    return Parsed<ServerMessage>::none();
  }
  // Comes after the lookup, so an unknown identifier is reported as such whatever the code is.
  if (!is_answer(code)) {
    log.log(Level::Info, fmt::format("Cannot validate radius packet: {}", hex_text(datagram)));
    return Parsed<ServerMessage>::none();
  }
  // The request authenticator stands where the answer carries its own 16 bytes, which ties the
  // answer to this request. A 38-byte answer hashes 4 + 16 + 18 bytes and then the secret.
  const wire::Digest expected =
      wire::md5({datagram.first(4), *request_auth, datagram.subspan(kRadiusHeaderLength), secret.bytes()});
  if (!std::equal(expected.begin(), expected.end(), datagram.begin() + 4)) {
    log.log(Level::Info, fmt::format("Invalid Response-Authenticator found in radius packet: {}", hex_text(datagram)));
    return Parsed<ServerMessage>::none();
  }
  auto attributes = Attribute::extract_attributes(datagram.subspan(kRadiusHeaderLength));
  // Attributes are walked only once the digest matches; a failure here is passed on as an error,
  // not as an empty result.
  if (!attributes) return attributes.error();

  std::shared_ptr<const MessageAuthenticator> signature;
  for (const AttributePtr& a : attributes.value())
    if (a->kind() == MessageAuthenticator::kKind) signature = std::static_pointer_cast<const MessageAuthenticator>(a);
  // Every request carries one, so every genuine answer does too; an answer
  // without it is protected by the MD5 Response Authenticator alone, which
  // a chosen-prefix forgery defeats.
  if (!signature) {
    log.log(Level::Warning, "Cannot validate radius packet. Message-Authenticator not in list of attributes");
    return Parsed<ServerMessage>::none();
  }
  // Worked on as a copy because the datagram is a read-only view and the header built below still
  // needs the authenticator it arrived with.
  Bytes copy(datagram.begin(), datagram.end());
  std::copy(request_auth->begin(), request_auth->end(), copy.begin() + 4);
  // Attribute offsets count from the end of the header. With a 3-byte State in front the digest
  // starts at 20 + 3 + 2 = 25.
  const size_t at = kRadiusHeaderLength + static_cast<size_t>(signature->offset()) + 2;
  std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(at), kMessageAuthenticatorLength, 0);
  const wire::Digest mac = wire::hmac_md5(secret.bytes(), copy);
  if (!std::equal(mac.begin(), mac.end(), signature->digest().begin())) {
    log.log(Level::Warning, fmt::format("Invalid Message-Authenticator found in radius packet: {}", hex_text(copy)));
    return Parsed<ServerMessage>::none();
  }
  // Cannot be null, since is_answer let through only codes that make() knows; the constructor
  // relies on that.
  auto header = Radius::make(static_cast<RadiusType>(code), id, authenticator_at(datagram),
                             datagram.size() - kRadiusHeaderLength);
  return ServerMessage(std::move(header), std::move(attributes.value()), secret, receive_time_ns);
}

std::string ServerMessage::to_text() const { return "ServerMessage: " + Packet::to_text(); }

}  // namespace kesta
