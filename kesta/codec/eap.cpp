/*
 * Turns received bytes into EAP layers and writes those layers back in wire form. Eap::parse
 * settles the header first, then hands the type data to parse_type_data, which checks it and
 * builds the layer for that type. Packing runs the other way: EapRequestResponse::pack_into writes
 * the header and type byte, then calls the layer's own pack_type_data. The length field is
 * computed from the stored members, so a layer's type_data_length and pack_type_data must change
 * together.
 */
#include "kesta/codec/eap.h"

#include <fmt/format.h>

#include <algorithm>

#include "kesta/codec/wire.h"

namespace kesta {

namespace {

// length counts the whole packet, these four bytes included, not just what follows them.
void put_header(Bytes& out, EapCode code, uint8_t identifier, size_t length) {
  out.push_back(static_cast<uint8_t>(code));
  out.push_back(identifier);
  wire::put16(out, length);
}

std::string code_text(EapCode c) { return std::to_string(static_cast<int>(c)); }

MessageParseError bad_type_data(std::string_view kind, std::string_view why) {
  return parse_error(ParseErrorKind::bad_value, fmt::format("{}: {}", kind, why));
}

// data starts after the type byte and ends at the EAP length. A type number outside EapType
// matches no case and reaches the unknown_type error below the switch.
Parsed<EapPtr> parse_type_data(EapCode code, uint8_t id, uint8_t type, ByteView data) {
  switch (static_cast<EapType>(type)) {
    case EapType::IDENTITY:
      if (!wire::valid_utf8(data)) return bad_type_data(EapIdentity::kKind, "identity is not UTF-8");
      return EapPtr(std::make_shared<const EapIdentity>(code, id, wire::text_of(data)));
    case EapType::LEGACY_NAK:
      return EapPtr(std::make_shared<const EapLegacyNak>(code, id, Bytes(data.begin(), data.end())));
    case EapType::MD5_CHALLENGE: {
      if (data.empty()) return bad_type_data(EapMd5Challenge::kKind, "no value length");
      const size_t n = data[0];
      // n counts only the value, so the length byte is added. Type data 04 a1b2c3d4 6b657374 has n
      // = 4 and 9 bytes: the challenge is bytes 1 to 4, the extra data bytes 5 to 8.
      if (data.size() < 1 + n)
        return bad_type_data(EapMd5Challenge::kKind,
                             fmt::format("value length {} beyond the {} bytes of type data", n, data.size()));
      return EapPtr(std::make_shared<const EapMd5Challenge>(code, id, Bytes(data.begin() + 1, data.begin() + 1 + n),
                                                            Bytes(data.begin() + 1 + n, data.end())));
    }
    case EapType::TLS:
    case EapType::TTLS:
    case EapType::PEAP: {
      // The three types share one layout, so the flags check and the split are done once, before
      // the type picks the class.
      if (data.empty()) return bad_type_data("EAP TLS-like", "no flags");
      Bytes rest(data.begin() + 1, data.end());
      const auto t = static_cast<EapType>(type);
      if (t == EapType::TLS) return EapPtr(std::make_shared<const EapTLS>(code, id, data[0], std::move(rest)));
      if (t == EapType::TTLS) return EapPtr(std::make_shared<const EapTTLS>(code, id, data[0], std::move(rest)));
      return EapPtr(std::make_shared<const EapPEAP>(code, id, data[0], std::move(rest)));
    }
  }
  return parse_error(ParseErrorKind::unknown_type, fmt::format("Unsupported EAP type: {}", type));
}

}  // namespace

Parsed<EapPtr> Eap::parse(ByteView bytes) {
  wire::Reader r(bytes);
  const auto code = r.u8();
  const auto id = r.u8();
  const auto length = r.u16();
  // length is read last, so its presence also vouches for code and id, which are dereferenced
  // below without checks of their own.
  if (!length)
    return parse_error(ParseErrorKind::truncated,
                       fmt::format("EAP header truncated: Required 4 bytes, but only {} available", bytes.size()));
  if (*code == static_cast<uint8_t>(EapCode::SUCCESS)) return EapPtr(std::make_shared<const EapSuccess>(*id));
  if (*code == static_cast<uint8_t>(EapCode::FAILURE)) return EapPtr(std::make_shared<const EapFailure>(*id));
  // Codes such as 5 and 6 leave here with no value and no error. This comes before the length
  // checks, so 05010004 is not reported as bad_length.
  if (*code != static_cast<uint8_t>(EapCode::REQUEST) && *code != static_cast<uint8_t>(EapCode::RESPONSE))
    return Parsed<EapPtr>::none();
  // The smallest request or response is 5 bytes. Without this check the unsigned subtraction for
  // the type data below would wrap on a length of 4 or less.
  if (*length < kEapHeaderLength + 1)
    return parse_error(ParseErrorKind::bad_length, fmt::format("EAP length {} leaves no room for a type", *length));
  // Together with the check above, this guarantees that the type byte and the type data lie inside
  // bytes.
  if (*length > bytes.size())
    return parse_error(ParseErrorKind::truncated,
                       fmt::format("EAP packet truncated: Required {} bytes, but only {} available", *length,
                                   bytes.size()));
  const uint8_t type = *r.u8();
  // Cuts at the EAP length, not at the end of the input. With length 12 the type data is the 7
  // bytes from offset 5.
  const ByteView data = bytes.subspan(kEapHeaderLength + 1, *length - kEapHeaderLength - 1);
  return parse_type_data(static_cast<EapCode>(*code), *id, type, data);
}

// length() reaches the subclass through type_data_length, so the length field is known before any
// type data is written. An empty identity in request 1 gives 01 01 00 05 01.
void EapRequestResponse::pack_into(Bytes& out) const {
  put_header(out, code(), identifier(), length());
  out.push_back(static_cast<uint8_t>(packet_type()));
  pack_type_data(out);
}

EapIdentity::EapIdentity(EapCode code, uint8_t identifier, std::string identity)
    : EapRequestResponse(code, identifier), identity_(std::move(identity)) {}

// No length prefix or terminator is written; the EAP length alone marks where the identity ends.
void EapIdentity::pack_type_data(Bytes& out) const { out.insert(out.end(), identity_.begin(), identity_.end()); }

std::string EapIdentity::to_text() const {
  return fmt::format("EapIdentity: code: {}, packet_id: {}, identity: '{}'", code_text(code()), identifier(),
                     identity_);
}

EapLegacyNak::EapLegacyNak(EapCode code, uint8_t identifier, Bytes desired_types)
    : EapRequestResponse(code, identifier), desired_types_(std::move(desired_types)) {}

void EapLegacyNak::pack_type_data(Bytes& out) const { wire::append(out, desired_types_); }

std::string EapLegacyNak::to_text() const {
  return fmt::format("EapLegacyNak: code: {}, packet_id: {}, desired_types: 0x{}", code_text(code()), identifier(),
                     hex_text(desired_types_));
}

EapMd5Challenge::EapMd5Challenge(EapCode code, uint8_t identifier, Bytes challenge, Bytes extra_data)
    : EapRequestResponse(code, identifier), challenge_(std::move(challenge)), extra_data_(std::move(extra_data)) {
  // Cutting here rather than while packing keeps the length byte, type_data_length and the bytes
  // written in agreement. A 300-byte challenge without extra data packs to 4 + 1 + 1 + 255 = 261
  // bytes.
  if (challenge_.size() > 255) challenge_.resize(255);
}

// The order mirrors the MD5 case of parse_type_data: the length byte covers the challenge only,
// and the extra data runs to the end of the packet.
void EapMd5Challenge::pack_type_data(Bytes& out) const {
  out.push_back(static_cast<uint8_t>(challenge_.size()));
  wire::append(out, challenge_);
  wire::append(out, extra_data_);
}

std::string EapMd5Challenge::to_text() const {
  return fmt::format("EapMd5Challenge: code: {}, packet_id: {}, challenge: {}, extra_data: '{}'", code_text(code()),
                     identifier(), hex_text(challenge_), hex_text(extra_data_));
}

EapTlsLike::EapTlsLike(EapCode code, uint8_t identifier, uint8_t flags, Bytes data)
    : EapRequestResponse(code, identifier), flags_(flags), data_(std::move(data)) {}

void EapTlsLike::pack_type_data(Bytes& out) const {
  out.push_back(flags_);
  wire::append(out, data_);
}

std::string EapTlsLike::to_text() const {
  static constexpr size_t kShown = 128;
  // The size printed is that of the full data; only the hex is shortened, to at most 256 digits.
  // first() needs a count within the span, hence the min.
  const bool cut = data_.size() > kShown;
  const ByteView shown = ByteView(data_).first(std::min(data_.size(), kShown));
  return fmt::format("{}: packet_id: {}, flags: {}/0x{:02x}, extra_data: {} : '{}{}'", kind(), identifier(), flags_,
                     flags_, data_.size(), hex_text(shown), cut ? "..." : "");
}

EapTLS::EapTLS(EapCode code, uint8_t identifier, uint8_t flags, Bytes data)
    : EapTlsLike(code, identifier, flags, std::move(data)) {}
EapTTLS::EapTTLS(EapCode code, uint8_t identifier, uint8_t flags, Bytes data)
    : EapTlsLike(code, identifier, flags, std::move(data)) {}
EapPEAP::EapPEAP(EapCode code, uint8_t identifier, uint8_t flags, Bytes data)
    : EapTlsLike(code, identifier, flags, std::move(data)) {}

// Success and Failure have no type byte, so the header is the entire packet and its length field
// is 4.
void EapSuccess::pack_into(Bytes& out) const { put_header(out, code(), identifier(), kEapHeaderLength); }
std::string EapSuccess::to_text() const { return fmt::format("EapSuccess: packet_id: {}", identifier()); }

void EapFailure::pack_into(Bytes& out) const { put_header(out, code(), identifier(), kEapHeaderLength); }
std::string EapFailure::to_text() const { return fmt::format("EapFailure: packet_id: {}", identifier()); }

}  // namespace kesta
