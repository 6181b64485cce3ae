/*
 * Decodes and encodes the layers that surround EAP in a frame: Ethernet, EAPOL and the RelayData
 * block. The Ethernet and EAPOL parsers return nothing on a short header, while RelayData::parse
 * reports an error with its reason. RelayData holds its values twice, as decoded fields and as the
 * raw block. Its public constructor builds the block from the fields, whereas parse fills the
 * fields from the block and keeps the received bytes for packing.
 */
#include "kesta/codec/frame_layers.h"

#include <fmt/format.h>

#include <cctype>

#include "kesta/codec/wire.h"

namespace kesta {

// Takes an int so that numbers outside a byte, such as -1, are refused rather than wrapped. The
// range test relies on the enumerators running without gaps from 0 to 8; a new type must keep
// that.
bool eapol_type_has_value(int value) {
  return value >= static_cast<int>(EapolType::EAP_PACKET) && value <= static_cast<int>(EapolType::EAPOL_ANNOUNCEMENT_REQ);
}

Ethernet::Ethernet(const MacAddress& destination, const MacAddress& source, uint16_t ether_type)
    : dst_(destination), src_(source), ether_type_(ether_type) {}

// The destination is converted first, so when both texts are bad the error names the destination.
Parsed<std::shared_ptr<const Ethernet>> Ethernet::from_text(std::string_view destination, std::string_view source,
                                                            uint16_t ether_type) {
  auto d = MacAddress::from_string(destination);
  if (!d) return d.error();
  auto s = MacAddress::from_string(source);
  if (!s) return s.error();
  return std::make_shared<const Ethernet>(d.value(), s.value(), ether_type);
}

Parsed<std::shared_ptr<const Ethernet>> Ethernet::parse(ByteView bytes) {
  // The fixed offsets below, up to byte 13, depend on this check; each address then gets exactly 6
  // bytes. Bytes after the header are left to the caller.
  if (bytes.size() < kEthernetHeaderLength) return Parsed<std::shared_ptr<const Ethernet>>::none();
  const auto d = MacAddress::from_bytes(bytes.subspan(0, 6));
  const auto s = MacAddress::from_bytes(bytes.subspan(6, 6));
  // High byte first: 0x88 and 0x8E give 0x888E.
  const auto type = static_cast<uint16_t>(bytes[12] << 8 | bytes[13]);
  return std::make_shared<const Ethernet>(d.value(), s.value(), type);
}

void Ethernet::pack_into(Bytes& out) const {
  wire::append(out, dst_.bytes());
  wire::append(out, src_.bytes());
  wire::put16(out, ether_type_);
}

std::string Ethernet::to_text() const {
  return fmt::format("Ethernet: dst: {}, src: {}, type: 0x{:04x}", dst(), src(), ether_type_);
}

Eapol::Eapol(uint8_t version, uint8_t packet_type, Bytes data)
    : version_(version), packet_type_(packet_type), data_(std::move(data)) {}

Parsed<std::shared_ptr<const Eapol>> Eapol::parse(ByteView bytes) {
  wire::Reader r(bytes);
  const auto version = r.u8();
  const auto type = r.u8();
  const auto length = r.u16();
  if (!length) return Parsed<std::shared_ptr<const Eapol>>::none();
  const ByteView rest = r.rest();
  // Handles both mismatches: a length of 5 with 3 bytes left keeps 3, and bytes beyond the length,
  // such as Ethernet padding, are left out.
  const ByteView body = rest.first(std::min<size_t>(*length, rest.size()));
  return std::make_shared<const Eapol>(*version, *type, Bytes(body.begin(), body.end()));
}

// Writes the header only, with the size of the body actually held. After a parse that ran short,
// this is less than the length field received.
void Eapol::pack_into(Bytes& out) const {
  out.push_back(version_);
  out.push_back(packet_type_);
  wire::put16(out, data_.size());
}

std::string Eapol::to_text() const {
  return fmt::format("Eapol: version: {}, type: {}, length: {}", version_, packet_type_, data_.size());
}

namespace {

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, so the cast is needed for bytes above
  // 0x7F where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Writes type, length and value. The length is one byte, so the value is limited to 255 bytes to
// match it.
void put_item(Bytes& out, CustomClientDataType t, std::string_view v) {
  const size_t n = std::min<size_t>(v.size(), 255);
  out.push_back(static_cast<uint8_t>(t));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

std::string cut(std::string s) {
  if (s.size() > 255) s.resize(255);
  return s;
}

}  // namespace

// Upper-casing and cutting happen before anything is encoded, so the stored fields and the raw
// block hold the same values.
RelayData::RelayData(RelayDataFields fields) {
  fields.uname_override = cut(upper(std::move(fields.uname_override)));
  for (std::string* s : {&fields.nas_id, &fields.nas_port_id, &fields.service_name, &fields.onu_id, &fields.olt_mac})
    *s = cut(std::move(*s));
  // Reserves the total length, which is known only after the items are written.
  Bytes raw(4, 0);
  put_item(raw, CustomClientDataType::UNAME_OVERRIDE, fields.uname_override);
  put_item(raw, CustomClientDataType::NAS_ID, fields.nas_id);
  put_item(raw, CustomClientDataType::NAS_PORT_ID, fields.nas_port_id);
  raw.push_back(static_cast<uint8_t>(CustomClientDataType::DEF_NAS_ID));
  raw.push_back(1);
  raw.push_back(fields.def_nas_id ? 1 : 0);
  put_item(raw, CustomClientDataType::SERVICE_NAME, fields.service_name);
  put_item(raw, CustomClientDataType::ONU_ID, fields.onu_id);
  put_item(raw, CustomClientDataType::OLT_MAC, fields.olt_mac);
  const size_t n = raw.size();
  // Fills the reserved bytes, most significant first; the total includes them. With all texts
  // empty it is 4 + 6 * 2 + 3 = 19, stored as 00 00 00 13.
  for (int i = 0; i < 4; ++i) raw[i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  fields_ = std::move(fields);
  raw_ = std::move(raw);
}

Parsed<std::shared_ptr<const RelayData>> RelayData::parse(ByteView bytes) {
  wire::Reader r(bytes);
  const auto total = r.u32();
  if (!total)
    return parse_error(ParseErrorKind::truncated,
                       fmt::format("RelayData length truncated: Required 4 bytes, but only {} available", bytes.size()));
  // The total counts its own field, so 4 is an empty block. A smaller value would make subspan(4)
  // below run past the block.
  if (*total < 4)
    return parse_error(ParseErrorKind::bad_length, fmt::format("RelayData length {} is shorter than its field", *total));
  if (*total > bytes.size())
    return parse_error(ParseErrorKind::truncated, fmt::format("RelayData truncated: Required {} bytes, but only {} available",
                                                              *total, bytes.size()));
  // Items are read from the block alone, so bytes following it in the input cannot be taken for an
  // item.
  const ByteView block = bytes.first(*total);
  wire::Reader items(block.subspan(4));
  RelayDataFields f;
  bool have_override = false;
  // An item needs at least its type and length bytes; a single leftover byte ends the loop.
  while (items.remaining() >= 2) {
    const uint8_t type = *items.u8();
    const uint8_t len = *items.u8();
    const auto value = items.bytes(len);
    if (!value)
      return parse_error(ParseErrorKind::truncated,
                         fmt::format("RelayData item {} truncated: Required {} bytes, but only {} available", type, len,
                                     items.remaining()));
    if (type == static_cast<uint8_t>(CustomClientDataType::DEF_NAS_ID)) {
      // A big-endian number of any width is non-zero when any byte is.
      f.def_nas_id = std::any_of(value->begin(), value->end(), [](uint8_t b) { return b != 0; });
      continue;
    }
    // Stays null for an unknown type, whose value has already been consumed, so the loop goes on
    // at the next item.
    std::string* field = nullptr;
    switch (static_cast<CustomClientDataType>(type)) {
      case CustomClientDataType::UNAME_OVERRIDE:
        field = &f.uname_override;
        // Records that the item was present, not that it has text: an empty override is accepted,
        // a missing one is refused below.
        have_override = true;
        break;
      case CustomClientDataType::NAS_ID:
        field = &f.nas_id;
        break;
      case CustomClientDataType::NAS_PORT_ID:
        field = &f.nas_port_id;
        break;
      case CustomClientDataType::SERVICE_NAME:
        field = &f.service_name;
        break;
      case CustomClientDataType::ONU_ID:
        field = &f.onu_id;
        break;
      case CustomClientDataType::OLT_MAC:
        field = &f.olt_mac;
        break;
      default:
        break;
    }
    if (!field) continue;
    if (!wire::valid_utf8(*value))
      return parse_error(ParseErrorKind::bad_value, fmt::format("RelayData item {} is not UTF-8", type));
    *field = wire::text_of(*value);
  }
  if (!have_override)
    return parse_error(ParseErrorKind::bad_value, "RelayData without a user-name override");
  // Only the field is upper-cased. The raw block keeps the letters as received, so packing
  // reproduces the input block.
  f.uname_override = upper(std::move(f.uname_override));
  // The constructor taking raw bytes is private, out of reach of make_shared, hence the plain new.
  // The block is copied, so the layer does not depend on the caller's buffer.
  return std::shared_ptr<const RelayData>(new RelayData(std::move(f), Bytes(block.begin(), block.end())));
}

void RelayData::pack_into(Bytes& out) const { wire::append(out, raw_); }

std::string RelayData::to_text() const {
  return fmt::format(
      "RelayData: len: {}, uname_override: '{}', def_nas_id: {}, nas_id: '{}', nas_port_id: '{}', service_name: '{}', "
      "onu_id: '{}', olt_mac: '{}'",
      raw_.size(), fields_.uname_override, fields_.def_nas_id, fields_.nas_id, fields_.nas_port_id,
      fields_.service_name, fields_.onu_id, fields_.olt_mac);
}

}  // namespace kesta
