#pragma once
// Row codecs of the structured OMCI attributes: one table row (VLAN tagging
// rules, multicast access-control rows, 802.1ag status rows, IPv6 address
// rows, the supported ME classes and message types) or a fixed structure
// inside a plain attribute (queue drop thresholds, the extended-PM control
// block). Each turns a field dictionary into the attribute's bytes and back.

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "wuro/lib/bytes.h"
#include "wuro/lib/field_codec.h"

namespace wuro::omci {

// The record codec with one difference: when encoding, the keys of the given
// dictionary match the field names after trailing blanks are removed from
// them (callers' documents carry names such as "treatment_inner_vid ").
// Held privately so that no caller reaches the unforgiving base encode.
// Immutable after construction; share one instance across threads.
class OmciHelperClass : private OrvikHelperClass {
 public:
  OmciHelperClass(std::string name, FieldList fields_desc);

  using OrvikHelperClass::fields_desc;
  using OrvikHelperClass::length;
  using OrvikHelperClass::name;

  // One row from the front of data. Short input never throws: missing bytes
  // decode as 0 or as the text that is there; wire input goes through
  // decode_row instead.
  nlohmann::ordered_json decode(ByteView data) const { return OrvikHelperClass::decode(data); }
  // nullopt when data holds less than one row.
  std::optional<nlohmann::ordered_json> decode_row(ByteView data) const;

  // Absent names take the field defaults; a value that is not a dictionary
  // gives empty bytes. Throws EncodeError for a value that does not fit.
  Bytes encode(const nlohmann::ordered_json& row) const;
  void encode_into(Bytes& out, const nlohmann::ordered_json& row) const;
};

#define WURO_OMCI_ROW_CODEC(Name)                  \
  /* Immutable after construction. */              \
  class Name final : public OmciHelperClass {      \
   public:                                         \
    Name();                                        \
    static const Name& instance();                 \
  }

// Omci me_type_table: one 16-bit ME class id.
WURO_OMCI_ROW_CODEC(MeType);
// Omci message_type_table: one message type byte.
WURO_OMCI_ROW_CODEC(MsgType);
// Extended VLAN tagging rule: four 32-bit words of bit fields.
WURO_OMCI_ROW_CODEC(VlanTaggingOperation);
// Multicast dynamic and static access-control rows; addresses default to
// 0.0.0.0 (source) and 224.0.0.0 (destination range).
WURO_OMCI_ROW_CODEC(AccessControlRow0);
// control_block of the extended Ethernet PM classes (not a table).
WURO_OMCI_ROW_CODEC(ControlBlock);
// PriorityQueue packet_drop_queue_thresholds (not a table).
WURO_OMCI_ROW_CODEC(PktDropQThresholds);
WURO_OMCI_ROW_CODEC(MpStatusRow);
WURO_OMCI_ROW_CODEC(ConfigErrorListRow);
WURO_OMCI_ROW_CODEC(DefaultMdLevelRow);
// In the table each row is followed by a variable-length Sender ID TLV,
// which the table reader takes apart itself.
WURO_OMCI_ROW_CODEC(RmepDatabaseRow);
WURO_OMCI_ROW_CODEC(Ipv4MulticastAddressRow);
WURO_OMCI_ROW_CODEC(Ipv6MulticastAddressRow);
WURO_OMCI_ROW_CODEC(Ipv6AddressRow);
WURO_OMCI_ROW_CODEC(CurrentAddressRow);
WURO_OMCI_ROW_CODEC(CurrentOnLinkPrefixRow);
WURO_OMCI_ROW_CODEC(TemperatureSensorValRow);
WURO_OMCI_ROW_CODEC(TemperatureSensorDescRow);

#undef WURO_OMCI_ROW_CODEC

}  // namespace wuro::omci
