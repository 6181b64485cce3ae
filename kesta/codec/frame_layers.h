#pragma once
// The layers of the frames on the veth pair to the relay: the Ethernet
// header, the EAPOL header and the RelayData block the relay puts in front
// of each subscriber's EAPOL frame. Every layer is immutable after
// construction.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kesta/codec/codec_types.h"
#include "kesta/codec/mac_address.h"
#include "kesta/codec/packet.h"

namespace kesta {

inline constexpr uint16_t kEtherTypeRelayData = 0x1738;  // received from the relay
inline constexpr uint16_t kEtherTypeEapol = 0x888E;      // sent to the subscriber

inline constexpr size_t kEthernetHeaderLength = 14;
inline constexpr size_t kEapolHeaderLength = 4;

enum class EapolType : uint8_t {
  EAP_PACKET = 0,
  EAPOL_START = 1,
  EAPOL_LOGOFF = 2,
  EAPOL_KEY = 3,
  EAPOL_ENCAPSULATED_ASF_ALERT = 4,
  EAPOL_MKA = 5,
  EAPOL_ANNOUNCEMENT_GENERIC = 6,
  EAPOL_ANNOUNCEMENT_SPECIFIC = 7,
  EAPOL_ANNOUNCEMENT_REQ = 8,
};

// Whether a number is one of the EAPOL packet types.
bool eapol_type_has_value(int value);

// Destination, source, EtherType: 6 + 6 + 2 bytes.
class Ethernet final : public Layer {
 public:
  static constexpr std::string_view kKind = "Ethernet";
  Ethernet(const MacAddress& destination, const MacAddress& source, uint16_t ether_type);
  // From MAC texts; a text that is not a MAC address is the error
  // "'{text}' does not appear to be a MAC address".
  static Parsed<std::shared_ptr<const Ethernet>> from_text(std::string_view destination, std::string_view source,
                                                           uint16_t ether_type);
  // The first 14 bytes; nothing when fewer are given.
  static Parsed<std::shared_ptr<const Ethernet>> parse(ByteView bytes);

  std::string_view kind() const override { return kKind; }
  size_t length() const override { return kEthernetHeaderLength; }
  void pack_into(Bytes& out) const override;
  std::string to_text() const override;

  const MacAddress& destination() const { return dst_; }
  const MacAddress& source() const { return src_; }
  // Lower-case colon texts.
  std::string dst() const { return dst_.text(); }
  std::string src() const { return src_.text(); }
  uint16_t ether_type() const { return ether_type_; }

 private:
  MacAddress dst_;
  MacAddress src_;
  uint16_t ether_type_;
};

// Version, packet type, body length (big-endian), body. The layer's own
// encoding is the 4-byte header; the body follows as the EAP layer.
class Eapol final : public Layer {
 public:
  static constexpr std::string_view kKind = "Eapol";
  Eapol(uint8_t version, uint8_t packet_type, Bytes data);
  // Nothing when fewer than 4 bytes are given. The body is the next "length"
  // bytes, fewer when the bytes end first.
  static Parsed<std::shared_ptr<const Eapol>> parse(ByteView bytes);

  std::string_view kind() const override { return kKind; }
  size_t length() const override { return kEapolHeaderLength; }
  // The header, with the body's length as its length field.
  void pack_into(Bytes& out) const override;
  std::string to_text() const override;

  uint8_t version() const { return version_; }
  uint8_t packet_type() const { return packet_type_; }
  const Bytes& data() const { return data_; }

 private:
  uint8_t version_;
  uint8_t packet_type_;
  Bytes data_;
};

enum class CustomClientDataType : uint8_t {
  UNAME_OVERRIDE = 1,
  NAS_ID = 2,
  NAS_PORT_ID = 3,
  DEF_NAS_ID = 4,
  SERVICE_NAME = 5,
  ONU_ID = 6,
  OLT_MAC = 7,
};

// The values of a RelayData block; absent items are empty (the flag false).
// Plain value type.
struct RelayDataFields {
  std::string uname_override;  // upper case
  bool def_nas_id = false;
  std::string nas_id;
  std::string nas_port_id;
  std::string service_name;
  std::string onu_id;
  std::string olt_mac;
  bool operator==(const RelayDataFields&) const = default;
};

// The RelayData block: a 4-byte big-endian total length (its own four bytes
// included) and type-length-value items. Its encoding is the block as it was
// received, so a message's layer offsets stay those of the frame.
class RelayData final : public Layer {
 public:
  static constexpr std::string_view kKind = "RelayData";
  // The seven items in type order; the user-name override is upper-cased.
  // Values longer than 255 bytes are cut to 255 (one length byte each).
  explicit RelayData(RelayDataFields fields);
  // From the block's first byte. Items 1, 2, 3, 5, 6 and 7 are UTF-8 text,
  // item 4 a flag (a non-zero big-endian number); other types are skipped,
  // a repeated type replaces the earlier value. Errors: a total length
  // below 4 (bad_length) or beyond the bytes given, an item longer than the
  // block (truncated), text that is not UTF-8 (bad_value), and a block
  // without a user-name override (bad_value).
  static Parsed<std::shared_ptr<const RelayData>> parse(ByteView bytes);

  std::string_view kind() const override { return kKind; }
  // The block's total length.
  size_t length() const override { return raw_.size(); }
  void pack_into(Bytes& out) const override;
  std::string to_text() const override;

  const RelayDataFields& fields() const { return fields_; }
  const std::string& uname_override() const { return fields_.uname_override; }
  bool def_nas_id() const { return fields_.def_nas_id; }
  const std::string& nas_id() const { return fields_.nas_id; }
  const std::string& nas_port_id() const { return fields_.nas_port_id; }
  const std::string& service_name() const { return fields_.service_name; }
  const std::string& onu_id() const { return fields_.onu_id; }
  const std::string& olt_mac() const { return fields_.olt_mac; }

 private:
  RelayData(RelayDataFields fields, Bytes raw) : fields_(std::move(fields)), raw_(std::move(raw)) {}

  RelayDataFields fields_;
  Bytes raw_;
};

}  // namespace kesta
