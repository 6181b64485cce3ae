#pragma once
// RADIUS attributes (RFC 2865, EAP-Message and Message-Authenticator of
// RFC 3579): one class per type the authenticator uses, any other type kept
// raw, and the factory that decodes an attribute area. Every attribute is
// immutable after construction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kesta/codec/codec_types.h"
#include "kesta/codec/eap.h"
#include "kesta/codec/packet.h"

namespace kesta {

enum class RadiusAttributeType : uint8_t {
  USERNAME = 1,
  NAS_IP_ADDRESS = 4,
  NAS_PORT = 5,
  SERVICE_TYPE = 6,
  STATE = 24,
  VENDOR_SPECIFIC = 26,
  CALLED_STATION_ID = 30,
  CALLING_STATION_ID = 31,
  NAS_IDENTIFIER = 32,
  NAS_PORT_TYPE = 61,
  EAP_MESSAGE = 79,
  MESSAGE_AUTHENTICATOR = 80,
  NAS_PORT_ID = 87,
  NAS_IPV6_ADDRESS = 95,
};

// The enumerator's name ("USERNAME", ...); "" for a number outside it.
std::string_view radius_attribute_type_name(uint8_t type);

// The most value bytes one attribute holds (its length byte counts 2 more).
inline constexpr size_t kMaxAttributeValue = 253;

class Attribute;
// Shared for the reason of LayerPtr.
using AttributePtr = std::shared_ptr<const Attribute>;

// Wire form: type, length (the 2 header bytes included), value.
class Attribute : public Layer {
 public:
  uint8_t type() const { return type_; }
  // Offset of the type byte from the start of the attribute area the
  // attribute was parsed from; -1 for one built here.
  int offset() const override { return offset_; }
  // The value bytes on the wire.
  virtual Bytes value() const = 0;
  // A value longer than one attribute holds (the gathered pieces of an
  // EAP-Message that was kept raw) is written as consecutive attributes of
  // its type, 253 value bytes each but the last.
  size_t length() const override;
  void pack_into(Bytes& out) const override;
  // "RadiusAttribute: {type name} [{type}/0x{type:02x}], Offset:
  // {offset}/0x{offset:02x}, Len: {length}/0x{length:02x}, Val: {value}";
  // an attribute built here shows "Offset: local".
  std::string to_text() const override;
  // Whether the encoding fits the one length byte (EapMessage always fits:
  // it is cut into pieces).
  virtual bool fits() const { return value().size() <= kMaxAttributeValue; }

  // The attribute of a type from its value bytes. A type outside the
  // fourteen, or a value its class refuses as a bad value (text that is not
  // UTF-8, an address of the wrong size, a Message-Authenticator that is not
  // 16 bytes, an EAP request or response of a type without a layer),
  // gives an UnsupportedAttribute with the raw value. Errors: a number that
  // is not 4 bytes, an EAP packet too short for its header or whose code is
  // not 1 to 4.
  static Parsed<AttributePtr> get_attribute(uint8_t type, ByteView value, int offset);
  // Every attribute of an attribute area, in order; consecutive EAP-Message
  // attributes are gathered into one (its EAP length rewritten with the
  // gathered length when that is more than 253). Errors: fewer than 2 bytes
  // for a header ("Truncated RADIUS TLV header: Required 2 bytes, but only
  // {n} available"), a length below 2 or beyond the area ("Truncated RADIUS
  // TLV data: Attr Type: {type}, Required {length} bytes, but only {n}
  // available"), and those of get_attribute.
  static Parsed<std::vector<AttributePtr>> extract_attributes(ByteView area);

 protected:
  Attribute(uint8_t type, int offset) : type_(type), offset_(offset) {}
  // The value as the text form shows it.
  virtual std::string value_text() const = 0;

 private:
  uint8_t type_;
  int offset_;
};

// UTF-8 text.
class TextAttribute : public Attribute {
 public:
  const std::string& text() const { return text_; }
  Bytes value() const override { return Bytes(text_.begin(), text_.end()); }

 protected:
  TextAttribute(RadiusAttributeType type, std::string text, int offset)
      : Attribute(static_cast<uint8_t>(type), offset), text_(std::move(text)) {}
  std::string value_text() const override { return text_; }

 private:
  std::string text_;
};

// 4 bytes, big-endian.
class NumberAttribute : public Attribute {
 public:
  uint32_t number() const { return number_; }
  Bytes value() const override;

 protected:
  NumberAttribute(RadiusAttributeType type, uint32_t number, int offset)
      : Attribute(static_cast<uint8_t>(type), offset), number_(number) {}
  std::string value_text() const override;

 private:
  uint32_t number_;
};

// Bytes carried unchanged, shown in hex.
class BytesAttribute : public Attribute {
 public:
  const Bytes& bytes() const { return bytes_; }
  Bytes value() const override { return bytes_; }

 protected:
  BytesAttribute(uint8_t type, Bytes bytes, int offset) : Attribute(type, offset), bytes_(std::move(bytes)) {}
  std::string value_text() const override;

 private:
  Bytes bytes_;
};

#define KESTA_TEXT_ATTRIBUTE(Name, Type)                                                                    \
  class Name final : public TextAttribute {                                                                \
   public:                                                                                                  \
    static constexpr std::string_view kKind = #Name;                                                        \
    explicit Name(std::string text, int offset = -1) : TextAttribute(Type, std::move(text), offset) {}      \
    std::string_view kind() const override { return kKind; }                                                \
  };
#define KESTA_NUMBER_ATTRIBUTE(Name, Type)                                                                  \
  class Name final : public NumberAttribute {                                                              \
   public:                                                                                                  \
    static constexpr std::string_view kKind = #Name;                                                        \
    explicit Name(uint32_t number, int offset = -1) : NumberAttribute(Type, number, offset) {}              \
    std::string_view kind() const override { return kKind; }                                                \
  };

KESTA_TEXT_ATTRIBUTE(UserName, RadiusAttributeType::USERNAME)
KESTA_TEXT_ATTRIBUTE(CalledStationId, RadiusAttributeType::CALLED_STATION_ID)
KESTA_TEXT_ATTRIBUTE(CallingStationId, RadiusAttributeType::CALLING_STATION_ID)
KESTA_TEXT_ATTRIBUTE(NasIdentifier, RadiusAttributeType::NAS_IDENTIFIER)
KESTA_TEXT_ATTRIBUTE(NasPortId, RadiusAttributeType::NAS_PORT_ID)
KESTA_NUMBER_ATTRIBUTE(NasPort, RadiusAttributeType::NAS_PORT)
KESTA_NUMBER_ATTRIBUTE(ServiceType, RadiusAttributeType::SERVICE_TYPE)
KESTA_NUMBER_ATTRIBUTE(NasPortType, RadiusAttributeType::NAS_PORT_TYPE)

#undef KESTA_TEXT_ATTRIBUTE
#undef KESTA_NUMBER_ATTRIBUTE

// The State of an Access-Challenge, returned unchanged in the next request.
class State final : public BytesAttribute {
 public:
  static constexpr std::string_view kKind = "State";
  explicit State(Bytes bytes, int offset = -1)
      : BytesAttribute(static_cast<uint8_t>(RadiusAttributeType::STATE), std::move(bytes), offset) {}
  std::string_view kind() const override { return kKind; }
};

class VendorSpecific final : public BytesAttribute {
 public:
  static constexpr std::string_view kKind = "VendorSpecific";
  explicit VendorSpecific(Bytes bytes, int offset = -1)
      : BytesAttribute(static_cast<uint8_t>(RadiusAttributeType::VENDOR_SPECIFIC), std::move(bytes), offset) {}
  std::string_view kind() const override { return kKind; }
};

// Any type outside the fourteen, or a value its class refused: the raw
// bytes. Text form "UnsupportedAttribute: [{type}/0x{type:02x}], Offset:
// {offset}, Len: {length}. Val: {hex}".
class UnsupportedAttribute final : public BytesAttribute {
 public:
  static constexpr std::string_view kKind = "UnsupportedAttribute";
  UnsupportedAttribute(uint8_t type, Bytes bytes, int offset = -1) : BytesAttribute(type, std::move(bytes), offset) {}
  std::string_view kind() const override { return kKind; }
  std::string to_text() const override;
};

// 4 bytes on the wire; the value is the dotted text.
class NasIpAddress final : public Attribute {
 public:
  static constexpr std::string_view kKind = "NasIpAddress";
  explicit NasIpAddress(const std::array<uint8_t, 4>& address, int offset = -1);
  // Nothing unless the text is an IPv4 address.
  static Parsed<std::shared_ptr<const NasIpAddress>> from_text(std::string_view text);
  std::string_view kind() const override { return kKind; }
  const std::string& address() const { return text_; }
  Bytes value() const override { return Bytes(address_.begin(), address_.end()); }

 protected:
  std::string value_text() const override { return text_; }

 private:
  std::array<uint8_t, 4> address_;
  std::string text_;
};

// 16 bytes on the wire (length 18); the value is the IPv6 text.
class NasIpv6Address final : public Attribute {
 public:
  static constexpr std::string_view kKind = "NasIpv6Address";
  explicit NasIpv6Address(const std::array<uint8_t, 16>& address, int offset = -1);
  // Nothing unless the text is an IPv6 address.
  static Parsed<std::shared_ptr<const NasIpv6Address>> from_text(std::string_view text);
  std::string_view kind() const override { return kKind; }
  const std::string& address() const { return text_; }
  Bytes value() const override { return Bytes(address_.begin(), address_.end()); }

 protected:
  std::string value_text() const override { return text_; }

 private:
  std::array<uint8_t, 16> address_;
  std::string text_;
};

inline constexpr size_t kMessageAuthenticatorLength = 16;
using MessageAuthenticatorValue = std::array<uint8_t, kMessageAuthenticatorLength>;

// HMAC-MD5 over the packet (RFC 3579); length always 18, shown in hex.
class MessageAuthenticator final : public Attribute {
 public:
  static constexpr std::string_view kKind = "MessageAuthenticator";
  // Sixteen zero bytes: the placeholder a request is signed with.
  explicit MessageAuthenticator(const MessageAuthenticatorValue& value = {}, int offset = -1)
      : Attribute(static_cast<uint8_t>(RadiusAttributeType::MESSAGE_AUTHENTICATOR), offset), value_(value) {}
  std::string_view kind() const override { return kKind; }
  const MessageAuthenticatorValue& digest() const { return value_; }
  Bytes value() const override { return Bytes(value_.begin(), value_.end()); }

 protected:
  std::string value_text() const override;

 private:
  MessageAuthenticatorValue value_;
};

// An EAP packet in EAP-Message attributes: cut into pieces of 253 bytes
// (the last one holds the rest; no empty piece), each its own attribute of
// type 79. The encoding is made once, at construction.
class EapMessage final : public Attribute {
 public:
  static constexpr std::string_view kKind = "EapMessage";
  explicit EapMessage(EapPtr eap, int offset = -1);
  std::string_view kind() const override { return kKind; }
  const EapPtr& eap_message() const { return eap_; }
  // Every piece with its header: what pack_into writes.
  Bytes value() const override { return pieces_; }
  // The sum over the pieces of (2 + piece length).
  size_t length() const override { return pieces_.size(); }
  void pack_into(Bytes& out) const override;
  bool fits() const override { return true; }
  // Pieces on the wire.
  size_t piece_count() const;

 protected:
  std::string value_text() const override;

 private:
  EapPtr eap_;
  Bytes pieces_;
};

}  // namespace kesta
