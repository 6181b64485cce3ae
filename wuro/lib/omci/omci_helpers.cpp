/*
 * Defines the row codecs as ordered field lists on top of a shared record codec, and adds two
 * rules of its own around that base. Encoding first tidies the keys of the caller's dictionary and
 * then hands it to the base, which looks fields up by name. Decoding through decode_row first
 * checks that a whole row is there and passes on exactly that many bytes. The order and widths in
 * a field list are the wire layout, so reordering or resizing one field moves those after it. Each
 * codec is reached through instance(), which returns one shared constant object.
 */
#include "wuro/lib/omci/omci_helpers.h"

#include <string_view>
#include <utility>

namespace wuro::omci {

using nlohmann::ordered_json;

namespace {

// Strips spaces and tabs from the end only. A key made of nothing but blanks becomes the empty
// string.
std::string_view without_trailing_blanks(std::string_view key) {
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  return key;
}

// Lets encode_into skip the copy of the dictionary in the usual case where no key needs tidying.
bool has_blank_tailed_key(const ordered_json& row) {
  for (const auto& item : row.items()) {
    const std::string& k = item.key();
    if (!k.empty() && (k.back() == ' ' || k.back() == '\t')) return true;
  }
  return false;
}

// A key spelt exactly wins over one that only matches once its blanks go.
ordered_json normalised_keys(const ordered_json& row) {
  // Works in two passes so that the position of a key in the input does not matter: {"vid ": 100,
  // "vid": 7} gives 7 in either order.
  ordered_json out = ordered_json::object();
  for (const auto& item : row.items())
    if (without_trailing_blanks(item.key()).size() == item.key().size()) out[item.key()] = item.value();
  // Exact keys come round again here, but contains already finds them. When several blank-tailed
  // spellings reduce to one name, the first in the input wins.
  for (const auto& item : row.items()) {
    std::string key(without_trailing_blanks(item.key()));
    if (!out.contains(key)) out[key] = item.value();
  }
  return out;
}

}  // namespace

OmciHelperClass::OmciHelperClass(std::string name, FieldList fields_desc)
    : OrvikHelperClass(std::move(name), std::move(fields_desc)) {}

// The way to read wire input: a short row is reported as nullopt, where plain decode would fill
// the absent bytes in.
std::optional<ordered_json> OmciHelperClass::decode_row(ByteView data) const {
  if (data.size() < length()) return std::nullopt;
  // Cuts the view to one row, so trailing bytes, such as the next rows of a table, cannot affect
  // the result. Callers step through a table by length().
  return OrvikHelperClass::decode(data.first(length()));
}

// Returns an empty buffer when row is not an object, so a caller that needs a full row has to
// check the size.
Bytes OmciHelperClass::encode(const ordered_json& row) const {
  Bytes out;
  out.reserve(length());
  encode_into(out, row);
  return out;
}

void OmciHelperClass::encode_into(Bytes& out, const ordered_json& row) const {
  // Leaves out as it was. An empty object is different: it passes this test and gives a full row
  // of defaults.
  if (!row.is_object()) return;
  if (has_blank_tailed_key(row))
    OrvikHelperClass::encode_into(out, normalised_keys(row));
  else
    OrvikHelperClass::encode_into(out, row);
}

// Defines instance() for one codec. The local static is built on the first call, and the language
// makes that safe when several threads call at once. The reference stays valid until static
// objects are destroyed at exit.
#define WURO_OMCI_ROW_INSTANCE(Name)    \
  const Name& Name::instance() {        \
    static const Name codec;            \
    return codec;                       \
  }

// Two bytes, high byte first: 01 0C is 268.
MeType::MeType() : OmciHelperClass("MeType", {OrvikShortField("me_type")}) {}
WURO_OMCI_ROW_INSTANCE(MeType)

MsgType::MsgType() : OmciHelperClass("MsgType", {OrvikByteField("msg_type")}) {}
WURO_OMCI_ROW_INSTANCE(MsgType)

VlanTaggingOperation::VlanTaggingOperation()
    : OmciHelperClass("VlanTaggingOperation",
                      {
                          // word 1
                          OrvikBitField("filter_outer_priority", 0, 4),
                          OrvikBitField("filter_outer_vid", 0, 13),
                          OrvikBitField("filter_outer_tpid_de", 0, 3),
                          OrvikBitField("pad1", 0, 12),
                          // word 2
                          OrvikBitField("filter_inner_priority", 0, 4),
                          OrvikBitField("filter_inner_vid", 0, 13),
                          OrvikBitField("filter_inner_tpid_de", 0, 3),
                          OrvikBitField("pad2", 0, 8),
                          OrvikBitField("filter_ether_type", 0, 4),
                          // word 3
                          OrvikBitField("treatment_tags_to_remove", 0, 2),
                          OrvikBitField("pad3", 0, 10),
                          OrvikBitField("treatment_outer_priority", 0, 4),
                          OrvikBitField("treatment_outer_vid", 0, 13),
                          OrvikBitField("treatment_outer_tpid_de", 0, 3),
                          // word 4
                          OrvikBitField("pad4", 0, 12),
                          OrvikBitField("treatment_inner_priority", 0, 4),
                          OrvikBitField("treatment_inner_vid", 0, 13),
                          OrvikBitField("treatment_inner_tpid_de", 0, 3),
                      }) {}
// Fields are packed from the top bit down with no gaps, and each word has to add up to 32 bits:
// 4+13+3+12, 4+13+3+8+4, 2+10+4+13+3 and 12+4+13+3. The pad fields are therefore part of the
// layout and cannot be dropped. Priority 15 with vid 4096 in word 1 gives 1111 then 1000000000000,
// which is F8 00 00 00.
WURO_OMCI_ROW_INSTANCE(VlanTaggingOperation)

AccessControlRow0::AccessControlRow0()
    : OmciHelperClass("AccessControlRow0", {
                                               OrvikBitField("set_ctrl", 0, 2),
                                               OrvikBitField("row_part_id", 0, 3),
                                               OrvikBitField("test", 0, 1),
                                               OrvikBitField("row_key", 0, 10),
                                               OrvikShortField("gem_port_id"),
                                               OrvikShortField("vlan_id"),
                                               OrvikIPField("src_ip", "0.0.0.0"),
                                               OrvikIPField("dst_ip_start", "224.0.0.0"),
                                               OrvikIPField("dst_ip_end", "224.0.0.0"),
                                               OrvikIntField("imputed_group_bandwidth"),
                                               OrvikShortField("reserved0"),
                                           }) {}
// The four bit fields fill the first 16 bits (2+3+1+10), so the fields after them start on a byte
// boundary. The row is 24 bytes: 2+2+2, three addresses of 4, then 4+2. An address absent from the
// dictionary is encoded from the default given here.
WURO_OMCI_ROW_INSTANCE(AccessControlRow0)

ControlBlock::ControlBlock()
    : OmciHelperClass("ControlBlock", {
                                          OrvikShortField("threshold_data_id"),
                                          OrvikShortField("parent_me_class"),
                                          OrvikShortField("parent_me_instance"),
                                          OrvikShortField("accumulation_disable"),
                                          OrvikShortField("tca_disable"),
                                          OrvikShortField("control_fields"),
                                          OrvikShortField("tci"),
                                          OrvikShortField("reserved"),
                                      }) {}
// Eight 16-bit fields, 16 bytes in all. The reserved field keeps the length right and shows up in
// decoded dictionaries like the others.
WURO_OMCI_ROW_INSTANCE(ControlBlock)

PktDropQThresholds::PktDropQThresholds()
    : OmciHelperClass("PktDropQThresholds", {
                                                OrvikShortField("min_green"),
                                                OrvikShortField("max_green"),
                                                OrvikShortField("min_yellow"),
                                                OrvikShortField("max_yellow"),
                                            }) {}
// Four 16-bit values make 8 bytes, the green pair before the yellow pair.
WURO_OMCI_ROW_INSTANCE(PktDropQThresholds)

MpStatusRow::MpStatusRow()
    : OmciHelperClass("MpStatusRow", {
                                         OrvikShortField("port_id"),
                                         OrvikByteField("level"),
                                         OrvikByteField("direction"),
                                         OrvikShortField("vlan_id"),
                                         OrvikShortField("md"),
                                         OrvikShortField("ma"),
                                         OrvikShortField("mep_id"),
                                         OrvikMACField("mac_address"),
                                     }) {}
// 18 bytes: 2+1+1, four 16-bit fields, then 6 for the MAC address.
WURO_OMCI_ROW_INSTANCE(MpStatusRow)

ConfigErrorListRow::ConfigErrorListRow()
    : OmciHelperClass("ConfigErrorListRow", {
                                                OrvikShortField("vlan_id"),
                                                OrvikShortField("port_id"),
                                                OrvikByteField("detected_configuration_error"),
                                            }) {}
// 5 bytes, with no padding after the last single byte.
WURO_OMCI_ROW_INSTANCE(ConfigErrorListRow)

DefaultMdLevelRow::DefaultMdLevelRow()
    : OmciHelperClass("DefaultMdLevelRow", {
                                               OrvikShortField("primary_vlan_id"),
                                               OrvikByteField("table_control"),
                                               OrvikByteField("status"),
                                               OrvikByteField("level"),
                                               OrvikByteField("mhf_creation"),
                                               OrvikByteField("sender_id_permission"),
                                               OrvikStrFixedLenField("associated_vlans_list", nullptr, 22),
                                           }) {}
// 29 bytes: 2, five single bytes, then 22 bytes of text. That text is raw 16-bit values, which the
// fixups for Dot1agDefaultMdLevel turn into a list of up to 11 numbers and back, so the width 22
// has to agree with the sizes used there.
WURO_OMCI_ROW_INSTANCE(DefaultMdLevelRow)

RmepDatabaseRow::RmepDatabaseRow()
    : OmciHelperClass("RmepDatabaseRow", {
                                             OrvikShortField("rmep_identifier"),
                                             OrvikByteField("rmep_state"),
                                             OrvikIntField("failed_ok_time"),
                                             OrvikMACField("mac_address"),
                                             OrvikByteField("rdi"),
                                             OrvikByteField("port_status"),
                                             OrvikByteField("interface_status"),
                                         }) {}
// 16 bytes: 2+1+4+6+1+1+1. This is the fixed front of a table entry, so length() is not the
// distance from one entry to the next.
WURO_OMCI_ROW_INSTANCE(RmepDatabaseRow)

Ipv4MulticastAddressRow::Ipv4MulticastAddressRow()
    : OmciHelperClass("Ipv4MulticastAddressRow", {
                                                     OrvikShortField("gem_port_id"),
                                                     OrvikShortField("secondary_key"),
                                                     OrvikIPField("ip_multicast_da_range_start", "224.0.0.0"),
                                                     OrvikIPField("ip_multicast_da_range_stop", "224.0.0.0"),
                                                 }) {}
// 12 bytes: two 16-bit fields and two addresses of 4 bytes.
WURO_OMCI_ROW_INSTANCE(Ipv4MulticastAddressRow)

Ipv6MulticastAddressRow::Ipv6MulticastAddressRow()
    : OmciHelperClass("Ipv6MulticastAddressRow",
                      {
                          OrvikShortField("gem_port_id"),
                          OrvikShortField("secondary_key"),
                          OrvikStrFixedLenField("lsb_ip_multicast_da_range_start", nullptr, 4),
                          OrvikStrFixedLenField("lsb_ip_multicast_da_range_stop", nullptr, 4),
                          OrvikStrFixedLenField("msb_ip_multicast_da", nullptr, 12),
                      }) {}
// 24 bytes. The last 4 bytes of the start and stop addresses come first, followed by the 12
// leading bytes that both share. A full start address is therefore the msb field followed by the
// lsb start field. The three parts are raw text, not address notation.
WURO_OMCI_ROW_INSTANCE(Ipv6MulticastAddressRow)

Ipv6AddressRow::Ipv6AddressRow() : OmciHelperClass("Ipv6AddressRow", {OrvikIPv6Field("address", "", 16)}) {}
// A single 16-byte address, which decodes to the usual text form such as 2001:db8::1.
WURO_OMCI_ROW_INSTANCE(Ipv6AddressRow)

CurrentAddressRow::CurrentAddressRow()
    : OmciHelperClass("CurrentAddressRow", {
                                               OrvikIPv6Field("address", "", 16),
                                               OrvikIntField("preferred_lifetime_rem"),
                                               OrvikIntField("valid_lifetime_rem"),
                                           }) {}
// 24 bytes: an address of 16, then two 32-bit lifetimes.
WURO_OMCI_ROW_INSTANCE(CurrentAddressRow)

CurrentOnLinkPrefixRow::CurrentOnLinkPrefixRow()
    : OmciHelperClass("CurrentOnLinkPrefixRow", {
                                                    OrvikByteField("prefix_length"),
                                                    OrvikByteField("auto_addr_flag"),
                                                    OrvikIPv6Field("prefix", "", 16),
                                                    OrvikIntField("preferred_lifetime"),
                                                    OrvikIntField("valid_lifetime"),
                                                }) {}
// 26 bytes: 1+1+16+4+4, so the prefix starts at offset 2.
WURO_OMCI_ROW_INSTANCE(CurrentOnLinkPrefixRow)

TemperatureSensorValRow::TemperatureSensorValRow()
    : OmciHelperClass("TemperatureSensorValRow", {OrvikS8Field("value")}) {}
// One signed byte, so D8 reads as -40 and not as 216.
WURO_OMCI_ROW_INSTANCE(TemperatureSensorValRow)

TemperatureSensorDescRow::TemperatureSensorDescRow()
    : OmciHelperClass("TemperatureSensorDescRow", {OrvikStrFixedLenField("description", nullptr, 25)}) {}
// Fixed at 25 bytes. Shorter text is filled up with zero bytes, and these stay in the decoded
// string.
WURO_OMCI_ROW_INSTANCE(TemperatureSensorDescRow)

#undef WURO_OMCI_ROW_INSTANCE

}  // namespace wuro::omci
