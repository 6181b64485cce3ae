/*
 * Turns a RADIUS attribute area into typed attribute objects and back into wire bytes.
 * extract_attributes walks the area, checks each header and hands the value to get_attribute,
 * which picks the class by type number; adjacent EAP-Message attributes are joined first, since
 * the EAP parser needs the whole packet. Many values that do not suit their class are kept raw,
 * while malformed headers, wrong-sized numbers and some EAP failures end the decoding with an
 * error. Encoding cuts long values into pieces of at most 253 bytes.
 */
#include "kesta/codec/radius_attributes.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <cstring>

#include "kesta/codec/wire.h"

namespace kesta {

namespace {

constexpr uint8_t kEapMessageType = static_cast<uint8_t>(RadiusAttributeType::EAP_MESSAGE);

// The buffer has the IPv6 maximum size, terminator included, so IPv4 text fits too. A failed
// conversion gives an empty string.
std::string ip_text(int family, const void* bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, bytes, buf, sizeof buf)) return {};
  return buf;
}

std::string offset_text(int offset) {
  // Negative marks an attribute built here rather than parsed; offset 20 reads "20/0x14".
  if (offset < 0) return "local";
  return fmt::format("{}/0x{:02x}", offset, offset);
}

}  // namespace

std::string_view radius_attribute_type_name(uint8_t type) {
  switch (static_cast<RadiusAttributeType>(type)) {
    case RadiusAttributeType::USERNAME:
      return "USERNAME";
    case RadiusAttributeType::NAS_IP_ADDRESS:
      return "NAS_IP_ADDRESS";
    case RadiusAttributeType::NAS_PORT:
      return "NAS_PORT";
    case RadiusAttributeType::SERVICE_TYPE:
      return "SERVICE_TYPE";
    case RadiusAttributeType::STATE:
      return "STATE";
    case RadiusAttributeType::VENDOR_SPECIFIC:
      return "VENDOR_SPECIFIC";
    case RadiusAttributeType::CALLED_STATION_ID:
      return "CALLED_STATION_ID";
    case RadiusAttributeType::CALLING_STATION_ID:
      return "CALLING_STATION_ID";
    case RadiusAttributeType::NAS_IDENTIFIER:
      return "NAS_IDENTIFIER";
    case RadiusAttributeType::NAS_PORT_TYPE:
      return "NAS_PORT_TYPE";
    case RadiusAttributeType::EAP_MESSAGE:
      return "EAP_MESSAGE";
    case RadiusAttributeType::MESSAGE_AUTHENTICATOR:
      return "MESSAGE_AUTHENTICATOR";
    case RadiusAttributeType::NAS_PORT_ID:
      return "NAS_PORT_ID";
    case RadiusAttributeType::NAS_IPV6_ADDRESS:
      return "NAS_IPV6_ADDRESS";
  }
  return "";
}

size_t Attribute::length() const {
  const size_t n = value().size();
  // Rounds up, and counts an empty value as one piece because its header is still written. 253
  // value bytes take one piece and 255 bytes on the wire; 254 take two pieces and 258 bytes. This
  // must agree with what pack_into writes.
  const size_t pieces = n == 0 ? 1 : (n + kMaxAttributeValue - 1) / kMaxAttributeValue;
  return n + 2 * pieces;
}

void Attribute::pack_into(Bytes& out) const {
  const Bytes v = value();
  size_t at = 0;
  // The body runs once even for an empty value, which yields a bare header of length 2. n is at
  // most 253, so 2 + n fits the length byte.
  do {
    const size_t n = std::min(kMaxAttributeValue, v.size() - at);
    out.push_back(type_);
    out.push_back(static_cast<uint8_t>(2 + n));
    out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < v.size());
}

std::string Attribute::to_text() const {
  const size_t len = length();
  return fmt::format("RadiusAttribute: {} [{}/0x{:02x}], Offset: {}, Len: {}/0x{:02x}, Val: {}",
                     radius_attribute_type_name(type_), type_, type_, offset_text(offset_), len, len, value_text());
}

Bytes NumberAttribute::value() const {
  Bytes b;
  wuro::put_be(b, number_, 4);
  return b;
}

std::string NumberAttribute::value_text() const { return std::to_string(number_); }

std::string BytesAttribute::value_text() const { return hex_text(bytes_); }

std::string UnsupportedAttribute::to_text() const {
  // Unlike the base form, this prints the offset as it is, so an attribute built here shows -1,
  // and gives the length in decimal only.
  return fmt::format("UnsupportedAttribute: [{}/0x{:02x}], Offset: {}, Len: {}. Val: {}", type(), type(), offset(),
                     length(), hex_text(bytes()));
}

NasIpAddress::NasIpAddress(const std::array<uint8_t, 4>& address, int offset)
    : Attribute(static_cast<uint8_t>(RadiusAttributeType::NAS_IP_ADDRESS), offset),
      address_(address),
      text_(ip_text(AF_INET, address.data())) {}

Parsed<std::shared_ptr<const NasIpAddress>> NasIpAddress::from_text(std::string_view text) {
  std::array<uint8_t, 4> a{};
  const std::string s(text);
  // inet_pton needs a terminated string, hence the copy of the view, and returns 1 only on
  // success. The new attribute has the default offset -1, so its text form says "local".
  if (inet_pton(AF_INET, s.c_str(), a.data()) != 1) return Parsed<std::shared_ptr<const NasIpAddress>>::none();
  return std::make_shared<const NasIpAddress>(a);
}

NasIpv6Address::NasIpv6Address(const std::array<uint8_t, 16>& address, int offset)
    : Attribute(static_cast<uint8_t>(RadiusAttributeType::NAS_IPV6_ADDRESS), offset),
      address_(address),
      text_(ip_text(AF_INET6, address.data())) {}

Parsed<std::shared_ptr<const NasIpv6Address>> NasIpv6Address::from_text(std::string_view text) {
  std::array<uint8_t, 16> a{};
  const std::string s(text);
  if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1) return Parsed<std::shared_ptr<const NasIpv6Address>>::none();
  return std::make_shared<const NasIpv6Address>(a);
}

std::string MessageAuthenticator::value_text() const { return hex_text(value_); }

EapMessage::EapMessage(EapPtr eap, int offset)
    : Attribute(kEapMessageType, offset), eap_(std::move(eap)) {
  // A null packet gives no pieces, so the attribute then writes nothing. An EAP packet of 300
  // bytes becomes pieces of 253 and 47, which with their headers make 304 bytes.
  const Bytes packet = eap_ ? eap_->pack() : Bytes{};
  for (size_t at = 0; at < packet.size(); at += kMaxAttributeValue) {
    const size_t n = std::min(kMaxAttributeValue, packet.size() - at);
    pieces_.push_back(kEapMessageType);
    pieces_.push_back(static_cast<uint8_t>(2 + n));
    pieces_.insert(pieces_.end(), packet.begin() + static_cast<std::ptrdiff_t>(at),
                   packet.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
}

// pieces_ already contains the headers; the base version would wrap them in a second set.
void EapMessage::pack_into(Bytes& out) const { wire::append(out, pieces_); }

size_t EapMessage::piece_count() const {
  size_t n = 0;
  // Hops from header to header by the length bytes, each at least 3 here, so the walk moves on
  // every time. For a 300-byte packet it stops at 0 and 255 and returns 2.
  for (size_t at = 0; at + 1 < pieces_.size(); at += pieces_[at + 1]) ++n;
  return n;
}

std::string EapMessage::value_text() const { return eap_ ? eap_->to_text() : std::string(); }

Parsed<AttributePtr> Attribute::get_attribute(uint8_t type, ByteView value, int offset) {
  // Copies the bytes, because value may be a view of the gathered buffer in extract_attributes,
  // which does not outlive that call.
  auto unsupported = [&]() -> Parsed<AttributePtr> {
    return AttributePtr(std::make_shared<const UnsupportedAttribute>(type, Bytes(value.begin(), value.end()), offset));
  };
  auto text = [&]() -> std::optional<std::string> {
    if (!wire::valid_utf8(value)) return std::nullopt;
    return wire::text_of(value);
  };
  auto number = [&]() -> Parsed<uint32_t> {
    // A wrong size here is an error that also stops extract_attributes, whereas an address of the
    // wrong size is kept raw.
    if (value.size() != 4)
      return parse_error(ParseErrorKind::bad_length,
                         fmt::format("Invalid RADIUS number attribute: Attr Type: {}, Required 4 bytes, but found {}",
                                     type, value.size()));
    return static_cast<uint32_t>(wuro::get_be(value));
  };
  switch (static_cast<RadiusAttributeType>(type)) {
    case RadiusAttributeType::USERNAME:
    case RadiusAttributeType::CALLED_STATION_ID:
    case RadiusAttributeType::CALLING_STATION_ID:
    case RadiusAttributeType::NAS_IDENTIFIER:
    case RadiusAttributeType::NAS_PORT_ID: {
      auto t = text();
      if (!t) return unsupported();
      switch (static_cast<RadiusAttributeType>(type)) {
        case RadiusAttributeType::USERNAME:
          return AttributePtr(std::make_shared<const UserName>(std::move(*t), offset));
        case RadiusAttributeType::CALLED_STATION_ID:
          return AttributePtr(std::make_shared<const CalledStationId>(std::move(*t), offset));
        case RadiusAttributeType::CALLING_STATION_ID:
          return AttributePtr(std::make_shared<const CallingStationId>(std::move(*t), offset));
        case RadiusAttributeType::NAS_IDENTIFIER:
          return AttributePtr(std::make_shared<const NasIdentifier>(std::move(*t), offset));
        // Only NAS_PORT_ID is left here, since the outer cases admit just these five types.
        default:
          return AttributePtr(std::make_shared<const NasPortId>(std::move(*t), offset));
      }
    }
    case RadiusAttributeType::NAS_PORT:
    case RadiusAttributeType::SERVICE_TYPE:
    case RadiusAttributeType::NAS_PORT_TYPE: {
      auto n = number();
      if (!n) return n.error();
      if (type == static_cast<uint8_t>(RadiusAttributeType::NAS_PORT))
        return AttributePtr(std::make_shared<const NasPort>(n.value(), offset));
      if (type == static_cast<uint8_t>(RadiusAttributeType::SERVICE_TYPE))
        return AttributePtr(std::make_shared<const ServiceType>(n.value(), offset));
      return AttributePtr(std::make_shared<const NasPortType>(n.value(), offset));
    }
    case RadiusAttributeType::NAS_IP_ADDRESS: {
      if (value.size() != 4) return unsupported();
      std::array<uint8_t, 4> a{};
      std::memcpy(a.data(), value.data(), 4);
      return AttributePtr(std::make_shared<const NasIpAddress>(a, offset));
    }
    case RadiusAttributeType::NAS_IPV6_ADDRESS: {
      if (value.size() != 16) return unsupported();
      std::array<uint8_t, 16> a{};
      std::memcpy(a.data(), value.data(), 16);
      return AttributePtr(std::make_shared<const NasIpv6Address>(a, offset));
    }
    case RadiusAttributeType::STATE:
      return AttributePtr(std::make_shared<const State>(Bytes(value.begin(), value.end()), offset));
    case RadiusAttributeType::VENDOR_SPECIFIC:
      return AttributePtr(std::make_shared<const VendorSpecific>(Bytes(value.begin(), value.end()), offset));
    case RadiusAttributeType::MESSAGE_AUTHENTICATOR: {
      if (value.size() != kMessageAuthenticatorLength) return unsupported();
      MessageAuthenticatorValue v{};
      std::memcpy(v.data(), value.data(), v.size());
      return AttributePtr(std::make_shared<const MessageAuthenticator>(v, offset));
    }
    case RadiusAttributeType::EAP_MESSAGE: {
      auto eap = Eap::parse(value);
      if (eap) return AttributePtr(std::make_shared<const EapMessage>(eap.value(), offset));
      // An empty result from the parser becomes an error here, reporting the first byte as the
      // code, or 0 when there are no bytes.
      if (eap.is_none())
        return parse_error(ParseErrorKind::bad_value,
                           fmt::format("Invalid EAP-Message: EAP code {}", value.empty() ? 0 : value[0]));
      const ParseErrorKind k = eap.error().kind;
      // These two kinds keep the packet raw instead of failing the whole area; if it is longer
      // than 253 bytes, Attribute::pack_into cuts it up again. Other kinds are passed on with a
      // prefix added to the message.
      if (k == ParseErrorKind::unknown_type || k == ParseErrorKind::bad_value) return unsupported();
      return parse_error(k, fmt::format("Invalid EAP-Message: {}", eap.error().message));
    }
  }
  return unsupported();
}

// An empty area gives an empty list. The first error ends the walk and drops the attributes
// decoded so far.
Parsed<std::vector<AttributePtr>> Attribute::extract_attributes(ByteView area) {
  std::vector<AttributePtr> out;
  size_t pos = 0;
  // The header at pos, checked; the caller knows pos < area.size().
  auto header = [&](uint8_t& type, uint8_t& len) -> std::optional<MessageParseError> {
    const size_t left = area.size() - pos;
    if (left < 2)
      return parse_error(ParseErrorKind::truncated,
                         fmt::format("Truncated RADIUS TLV header: Required 2 bytes, but only {} available", left));
    type = area[pos];
    len = area[pos + 1];
    // A length below 2 would never move the walk on.
    if (len < 2 || len > left)
      return parse_error(ParseErrorKind::truncated,
                         fmt::format("Truncated RADIUS TLV data: Attr Type: {}, Required {} bytes, but only {} available",
                                     type, len, left));
    return std::nullopt;
  };
  while (pos < area.size()) {
    uint8_t type = 0;
    uint8_t len = 0;
    if (auto e = header(type, len)) return *e;
    if (type != kEapMessageType) {
      // header has made sure that len is at least 2 and stays within the area, so len - 2 cannot
      // wrap and the subspan is in range.
      auto a = get_attribute(type, area.subspan(pos + 2, len - 2), static_cast<int>(pos));
      if (!a) return a.error();
      out.push_back(std::move(a.value()));
      pos += len;
      continue;
    }
    const size_t first = pos;
    Bytes gathered;
    for (;;) {
      wire::append(gathered, area.subspan(pos + 2, len - 2));
      pos += len;
      // Only directly adjacent EAP-Message attributes are joined. Another type ends the run, and a
      // later EAP-Message starts a new object.
      if (pos >= area.size() || area[pos] != kEapMessageType) break;
      if (auto e = header(type, len)) return *e;
    }
    if (gathered.size() > kMaxAttributeValue) {
      // The EAP length of a packet that spans pieces is taken from the pieces.
      if (gathered.size() > 0xffff)
        return parse_error(ParseErrorKind::bad_length,
                           fmt::format("EAP-Message of {} bytes is longer than an EAP length holds", gathered.size()));
      // More than 253 bytes are present, so indexes 2 and 3 exist. They take the length in
      // big-endian order: 300 is 0x012c, written as 0x01 and 0x2c.
      gathered[2] = static_cast<uint8_t>(gathered.size() >> 8);
      gathered[3] = static_cast<uint8_t>(gathered.size());
    }
    // The joined attribute records the offset of its first piece, as pos is already past the run.
    auto a = get_attribute(kEapMessageType, gathered, static_cast<int>(first));
    if (!a) return a.error();
    out.push_back(std::move(a.value()));
  }
  return out;
}

}  // namespace kesta
