/*
 * Checks the row codecs against byte strings written out by hand and against their own decoding.
 * The hand-written bytes pin the wire layout, which a round trip alone cannot do, since encode and
 * decode could share the same mistake. The round trips then cover the remaining field types, and
 * further cases cover key tidying, refused values, short input and text padding. The js helper
 * supplies rows from JSON text and hx supplies bytes from hex text.
 */
#include "wuro/lib/omci/omci_helpers.h"

#include <gtest/gtest.h>

#include <string>

#include "wuro/lib/utils.h"
#include "testing/support/wuro/lib/test_values.h"

namespace wuro::omci {
namespace {

using test_values::hx;
using test_values::js;

using nlohmann::ordered_json;

// Priority 15 is 1111 and vid 4096 is the top bit of its 13, which gives F8 at the start of words
// 1 and 2. In word 3 the priority follows 2+10 bits, so its 1111 is the low half of byte 9.
TEST(VlanTaggingOperation, GoldenRowEncodesAndDecodesBack) {
  const auto& codec = VlanTaggingOperation::instance();
  ordered_json row = js(R"({"filter_outer_priority": 15, "filter_outer_vid": 4096,
                            "filter_inner_priority": 15, "filter_inner_vid": 4096,
                            "treatment_outer_priority": 15})");
  const Bytes golden = hx("F8 00 00 00 F8 00 00 00 00 0F 00 00 00 00 00 00");
  EXPECT_EQ(codec.encode(row), golden);

  ordered_json back = codec.decode(golden);
  // Decoding yields one entry for each field, pads included, even though the row above named just
  // five.
  ASSERT_EQ(back.size(), codec.fields_desc().size());
  for (const auto& f : codec.fields_desc()) {
    // Fields the row left out were encoded as 0 and must come back as 0.
    uint64_t want = row.contains(f->name()) ? row[f->name()].get<uint64_t>() : 0;
    EXPECT_EQ(back[f->name()], want) << f->name();
  }
}

TEST(VlanTaggingOperation, EveryFieldLandsInItsOwnBits) {
  // One field at its maximum, all others zero: the row must hold exactly that
  // field's bits, so a misplaced or mis-sized field shows up.
  const auto& codec = VlanTaggingOperation::instance();
  // The hex follows from the bit offsets. filter_outer_vid starts at bit 4 and is 13 bits wide, so
  // it covers the low half of byte 0, all of byte 1 and the top bit of byte 2: 0F FF 80.
  struct Case {
    const char* field;
    uint64_t max;
    const char* hex;
  } cases[] = {
      {"filter_outer_priority", 15, "F0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"filter_outer_vid", 8191, "0F FF 80 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"filter_outer_tpid_de", 7, "00 00 70 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"pad1", 4095, "00 00 0F FF 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"filter_inner_vid", 8191, "00 00 00 00 0F FF 80 00 00 00 00 00 00 00 00 00"},
      {"pad2", 255, "00 00 00 00 00 00 0F F0 00 00 00 00 00 00 00 00"},
      {"filter_ether_type", 15, "00 00 00 00 00 00 00 0F 00 00 00 00 00 00 00 00"},
      {"treatment_tags_to_remove", 3, "00 00 00 00 00 00 00 00 C0 00 00 00 00 00 00 00"},
      {"treatment_outer_vid", 8191, "00 00 00 00 00 00 00 00 00 00 FF F8 00 00 00 00"},
      {"treatment_outer_tpid_de", 7, "00 00 00 00 00 00 00 00 00 00 00 07 00 00 00 00"},
      {"pad4", 4095, "00 00 00 00 00 00 00 00 00 00 00 00 FF F0 00 00"},
      {"treatment_inner_priority", 15, "00 00 00 00 00 00 00 00 00 00 00 00 00 0F 00 00"},
      {"treatment_inner_vid", 8191, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF F8"},
      {"treatment_inner_tpid_de", 7, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07"},
  };
  for (const auto& c : cases) {
    ordered_json row = ordered_json::object();
    row[c.field] = c.max;
    // The whole row is compared, so a bit that spills into a neighbouring field fails too.
    EXPECT_EQ(codec.encode(row), hx(c.hex)) << c.field;
    // Decodes the hand-written bytes and not the output of encode, so the two directions are
    // tested independently.
    EXPECT_EQ(codec.decode(hx(c.hex))[c.field], c.max) << c.field;
  }
}

TEST(OmciHelperClass, KeysMatchAfterTrailingBlanksAreRemoved) {
  const auto& codec = VlanTaggingOperation::instance();
  // The \t sits in a raw string, so it is the JSON parser that turns it into a real tab.
  Bytes b = codec.encode(js(R"({"treatment_inner_vid ": 100, "filter_outer_priority\t": 8})"));
  ordered_json back = codec.decode(b);
  EXPECT_EQ(back["treatment_inner_vid"], 100);
  EXPECT_EQ(back["filter_outer_priority"], 8);

  // The exact spelling wins over one that only matches once stripped.
  Bytes both = codec.encode(js(R"({"treatment_inner_vid ": 100, "treatment_inner_vid": 7})"));
  // The blank-tailed key comes first in the input, so a codec that simply took the first match
  // would give 100.
  EXPECT_EQ(codec.decode(both)["treatment_inner_vid"], 7);
  // Leading blanks are not removed: that name matches nothing.
  EXPECT_EQ(codec.decode(codec.encode(js(R"({" treatment_inner_vid": 100})")))["treatment_inner_vid"], 0);
}

// A wrong shape gives no bytes, while a wrong value inside a dictionary throws. Callers have to
// handle both.
TEST(OmciHelperClass, NonDictionaryEncodesToNothingAndBadValuesThrow) {
  const auto& codec = AccessControlRow0::instance();
  EXPECT_TRUE(codec.encode(js("[1, 2]")).empty());
  EXPECT_TRUE(codec.encode(js("\"row\"")).empty());
  // Each value is just outside what its field can hold: 16 bits end at 65535, the 10 bits of
  // row_key end at 1023, and an address part ends at 255.
  EXPECT_THROW(codec.encode(js(R"({"gem_port_id": 70000})")), EncodeError);
  EXPECT_THROW(codec.encode(js(R"({"row_key": 1024})")), EncodeError);
  EXPECT_THROW(codec.encode(js(R"({"src_ip": "300.1.1.1"})")), EncodeError);
}

TEST(AccessControlRow0, EmptyRowCarriesTheDefaultAddresses) {
  const auto& codec = AccessControlRow0::instance();
  Bytes b = codec.encode(ordered_json::object());
  // E0 is 224, so the two destination addresses are not zero even in an empty row.
  EXPECT_EQ(b, hx("0000 0000 0000 00000000 E0000000 E0000000 00000000 0000"));
  ordered_json row = codec.decode(b);
  EXPECT_EQ(row["src_ip"], "0.0.0.0");
  EXPECT_EQ(row["dst_ip_start"], "224.0.0.0");
  EXPECT_EQ(row["dst_ip_end"], "224.0.0.0");
}

// Uses a non-zero value for each field but the reserved one, so swapped fields would change the
// bytes.
TEST(AccessControlRow0, FullRowRoundTrips) {
  const auto& codec = AccessControlRow0::instance();
  ordered_json row = js(R"({"set_ctrl": 1, "row_part_id": 5, "test": 1, "row_key": 777, "gem_port_id": 1025,
                            "vlan_id": 100, "src_ip": "10.1.2.3", "dst_ip_start": "239.0.0.1",
                            "dst_ip_end": "239.255.255.254", "imputed_group_bandwidth": 123456,
                            "reserved0": 0})");
  Bytes b = codec.encode(row);
  // set_ctrl 01, row_part_id 101, test 1, row_key 11 0000 1001
  EXPECT_EQ(b, hx("6F09 0401 0064 0A010203 EF000001 EFFFFFFE 0001E240 0000"));
  // ordered_json compares objects in key order, so the row above has to list its keys in the order
  // of the codec's fields.
  EXPECT_EQ(codec.decode(b), row);
}

// A changed length here means a changed wire format: it would shift the step between rows wherever
// a table is cut by length().
TEST(RowCodecs, LengthsMatchTheirLayouts) {
  struct Case {
    // Held by reference, as the codecs are shared instances that live as long as the program.
    const OmciHelperClass& codec;
    size_t length;
  } cases[] = {
      {MeType::instance(), 2},
      {MsgType::instance(), 1},
      {VlanTaggingOperation::instance(), 16},
      {AccessControlRow0::instance(), 24},
      {ControlBlock::instance(), 16},
      {PktDropQThresholds::instance(), 8},
      {MpStatusRow::instance(), 18},
      {ConfigErrorListRow::instance(), 5},
      {DefaultMdLevelRow::instance(), 29},
      {RmepDatabaseRow::instance(), 16},
      {Ipv4MulticastAddressRow::instance(), 12},
      {Ipv6MulticastAddressRow::instance(), 24},
      {Ipv6AddressRow::instance(), 16},
      {CurrentAddressRow::instance(), 24},
      {CurrentOnLinkPrefixRow::instance(), 26},
      {TemperatureSensorValRow::instance(), 1},
      {TemperatureSensorDescRow::instance(), 25},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.codec.length(), c.length) << c.codec.name();
    // A row of defaults has exactly the codec's length on the wire.
    EXPECT_EQ(c.codec.encode(ordered_json::object()).size(), c.length) << c.codec.name();
  }
}

TEST(RowCodecs, FullRowsRoundTripThroughTheirBytes) {
  // Several values sit where a wrong type would show: 4000000000 does not fit a signed 32-bit
  // number, 65535 fills a 16-bit field, and -40 needs a signed byte. Addresses are written as
  // decode prints them, in lower case and with the IPv6 zeros shortened, because the comparison is
  // on text.
  struct Case {
    const OmciHelperClass& codec;
    const char* row;
  } cases[] = {
      {MeType::instance(), R"({"me_type": 268})"},
      {MsgType::instance(), R"({"msg_type": 73})"},
      {ControlBlock::instance(), R"({"threshold_data_id": 1, "parent_me_class": 11, "parent_me_instance": 257,
          "accumulation_disable": 0, "tca_disable": 65535, "control_fields": 3, "tci": 4097, "reserved": 0})"},
      {PktDropQThresholds::instance(), R"({"min_green": 1, "max_green": 2, "min_yellow": 3, "max_yellow": 65535})"},
      {MpStatusRow::instance(), R"({"port_id": 1, "level": 2, "direction": 1, "vlan_id": 100, "md": 3, "ma": 4,
          "mep_id": 8191, "mac_address": "00:11:22:aa:bb:cc"})"},
      {ConfigErrorListRow::instance(), R"({"vlan_id": 4094, "port_id": 2, "detected_configuration_error": 1})"},
      {RmepDatabaseRow::instance(), R"({"rmep_identifier": 5, "rmep_state": 3, "failed_ok_time": 4000000000,
          "mac_address": "02:00:00:00:00:01", "rdi": 1, "port_status": 2, "interface_status": 1})"},
      {Ipv4MulticastAddressRow::instance(), R"({"gem_port_id": 4000, "secondary_key": 1,
          "ip_multicast_da_range_start": "232.1.1.1", "ip_multicast_da_range_stop": "232.1.1.255"})"},
      {Ipv6AddressRow::instance(), R"({"address": "2001:db8::1"})"},
      {CurrentAddressRow::instance(), R"({"address": "fe80::1", "preferred_lifetime_rem": 3600,
          "valid_lifetime_rem": 7200})"},
      {CurrentOnLinkPrefixRow::instance(), R"({"prefix_length": 64, "auto_addr_flag": 1, "prefix": "2001:db8:1::",
          "preferred_lifetime": 1, "valid_lifetime": 2})"},
      {TemperatureSensorValRow::instance(), R"({"value": -40})"},
  };
  for (const auto& c : cases) {
    ordered_json row = js(c.row);
    Bytes b = c.codec.encode(row);
    // Stops before decoding, since decode accepts short input and would hide a row of the wrong
    // size.
    ASSERT_EQ(b.size(), c.codec.length()) << c.codec.name();
    EXPECT_EQ(c.codec.decode(b), row) << c.codec.name();
  }
}

TEST(RowCodecs, TextFieldsKeepTheirWidth) {
  const auto& md = DefaultMdLevelRow::instance();
  Bytes b = md.encode(js(R"({"primary_vlan_id": 10, "level": 3, "associated_vlans_list": "\u0000\u000b"})"));
  Bytes want = hx("000A 00 00 03 00 00 000B");
  // Nine bytes are spelt out above: 2, five single ones and the 2 of the list. The other 20 are
  // the zero fill of the text field.
  want.resize(29, 0);
  EXPECT_EQ(b, want);
  ordered_json back = md.decode(b);
  // The fill is not trimmed on decoding, so the length tells nothing about how many values were
  // set.
  EXPECT_EQ(back["associated_vlans_list"].get<std::string>().size(), 22u);

  const auto& v6 = Ipv6MulticastAddressRow::instance();
  Bytes m = v6.encode(js(R"({"gem_port_id": 1, "msb_ip_multicast_da": "abc"})"));
  ASSERT_EQ(m.size(), 24u);
  // The field starts at offset 12, after 2+2+4+4 bytes.
  EXPECT_EQ(Bytes(m.begin() + 12, m.begin() + 15), hx("61 62 63"));
  EXPECT_EQ(Bytes(m.begin() + 15, m.end()), Bytes(9, 0));
}

// Row 2 starts at offset 29, so its primary_vlan_id is in bytes 29 and 30: 00 14 is 20.
TEST(RowCodecs, DecodeRowNeedsOneWholeRow) {
  const auto& md = DefaultMdLevelRow::instance();
  // A default-MD-level table of 58 bytes holds two rows.
  Bytes table(58, 0);
  table[0] = 0x00;
  table[1] = 0x0A;
  table[29] = 0x00;
  table[30] = 0x14;
  auto first = md.decode_row(ByteView(table).first(29));
  auto second = md.decode_row(ByteView(table).subspan(29));
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["primary_vlan_id"], 10);
  EXPECT_EQ((*second)["primary_vlan_id"], 20);
  // Dividing by length() gives the row count, as this row has a fixed size.
  EXPECT_EQ(table.size() / md.length(), 2u);

  // One byte short of a row is already refused, as are 15 bytes of 16 and no bytes at all.
  EXPECT_FALSE(md.decode_row(ByteView(table).first(28)));
  EXPECT_FALSE(VlanTaggingOperation::instance().decode_row(Bytes(15, 0xFF)));
  EXPECT_FALSE(MsgType::instance().decode_row(Bytes{}));
  // Bytes beyond one row are not read.
  auto one = MeType::instance().decode_row(hx("01 0C FF"));
  ASSERT_TRUE(one);
  // The third byte, FF, must leave no trace in the result.
  EXPECT_EQ(*one, js(R"({"me_type": 268})"));
}

TEST(TemperatureSensorDescRow, KeepsAllTwentyFiveCharacters) {
  const auto& codec = TemperatureSensorDescRow::instance();
  Bytes b = codec.encode(js(R"({"description": "CPU"})"));
  ASSERT_EQ(b.size(), 25u);
  std::string text = codec.decode(b)["description"];
  // The 22 zero bytes belong to the value, so the expected string is built with an explicit count:
  // a plain literal would end at the first zero.
  EXPECT_EQ(text, std::string("CPU") + std::string(22, '\0'));
}

}  // namespace
}  // namespace wuro::omci
