#include "wuro/lib/omci/omci_masked_data.h"

#include <gtest/gtest.h>

#include <string>

#include "wuro/lib/utils.h"
#include "testing/support/wuro/lib/test_values.h"

namespace wuro::omci {
namespace {

using test_values::hx;
using test_values::js;

using nlohmann::ordered_json;

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A 44-byte baseline Get response written out by hand: transaction id,
// message type 0x29, device identifier 0x0A, class, instance, result, mask,
// 25 value bytes (zero-filled), optional-attribute and execution masks, trailer.
Bytes get_response(uint16_t cls, uint16_t instance, uint8_t result, uint16_t mask, const Bytes& values,
                   uint16_t optional_mask = 0, uint16_t exec_mask = 0) {
  Bytes m = {0x12, 0x34, 0x29, 0x0A, uint8_t(cls >> 8), uint8_t(cls), uint8_t(instance >> 8), uint8_t(instance),
             result, uint8_t(mask >> 8), uint8_t(mask)};
  Bytes v = values;
  v.resize(25, 0);
  m = cat(m, v);
  m = cat(m, {uint8_t(optional_mask >> 8), uint8_t(optional_mask), uint8_t(exec_mask >> 8), uint8_t(exec_mask)});
  return cat(m, hx("00 00 00 28"));
}

// A 44-byte MIB Upload Next response: class, instance and mask of the
// record at 8, 10 and 12, then 26 value bytes.
Bytes mib_record(uint16_t cls, uint16_t instance, uint16_t mask, const Bytes& values) {
  Bytes m = {0x00, 0x07, 0x2E, 0x0A, 0x00, 0x02, 0x00, 0x00, uint8_t(cls >> 8), uint8_t(cls),
             uint8_t(instance >> 8), uint8_t(instance), uint8_t(mask >> 8), uint8_t(mask)};
  Bytes v = values;
  v.resize(26, 0);
  return cat(cat(m, v), hx("00 00 00 28"));
}

constexpr const char* kExtVlan = "ExtendedVlanTaggingOperationConfigurationData";
constexpr const char* kExtVlanTable = "received_frame_vlan_tagging_operation_table";

TEST(MaskedDecode, TableAttributeTakesItsFourByteSize) {
  // Table (position 6) then associated_me_pointer (7): the pointer follows
  // the 4-byte size, not a 16-byte row.
  const EntityClass& ext = *getClassFromClassName(kExtVlan);
  uint16_t mask = ext.mask_for(kExtVlanTable, "associated_me_pointer");
  ASSERT_EQ(mask, 0x0600);
  const Bytes in = hx("00 00 00 30 01 02 AA BB");  // rest views it
  auto r = OrvikOmciMaskedDataStandalone("", ext, mask).decode(in);
  EXPECT_EQ(r.status, DecodeStatus::Ok);
  EXPECT_EQ(r.values["associated_me_pointer"], 0x0102);
  EXPECT_EQ(table_size_of(r.values[kExtVlanTable]), 48u);
  EXPECT_EQ(r.values[kExtVlanTable].get<std::string>().size(), 4u);
  EXPECT_EQ(Bytes(r.rest.begin(), r.rest.end()), hx("AA BB"));

  // The same through a whole Get response, with attributes before and after.
  uint16_t wide = ext.mask_for("association_type", "downstream_mode", kExtVlanTable, "associated_me_pointer",
                               "dscp_to_pbit_mapping");
  Bytes values = hx("02 01 00 00 00 10 FF FE");
  // The 24-byte mapping does not fit the 17 value bytes left.
  auto g = decode_get_response(get_response(171, 0x0101, 0, wide, values));
  EXPECT_EQ(g.class_id, 171);
  EXPECT_EQ(g.instance, 0x0101);
  EXPECT_EQ(g.values["association_type"], 2);
  EXPECT_EQ(g.values["downstream_mode"], 1);
  EXPECT_EQ(table_size_of(g.values[kExtVlanTable]), 16u);
  EXPECT_EQ(g.values["associated_me_pointer"], 0xFFFE);
  EXPECT_FALSE(g.values.contains("dscp_to_pbit_mapping"));
  EXPECT_EQ(g.status, DecodeStatus::Truncated);
}

TEST(MaskedDecode, IgnoredTablesStillConsumeTheirBytes) {
  const EntityClass& ext = *getClassFromClassName(kExtVlan);
  uint16_t mask = ext.mask_for("downstream_mode", kExtVlanTable, "associated_me_pointer");
  auto r = OrvikOmciMaskedDataStandalone("", ext, mask, true).decode(hx("01 00 00 00 10 12 34"));
  EXPECT_EQ(r.status, DecodeStatus::Ok);
  EXPECT_EQ(r.values, js(R"({"downstream_mode": 1, "associated_me_pointer": 4660})"));
  EXPECT_TRUE(r.rest.empty());
}

TEST(MaskedDecode, PositionsBeyondTheClassAreSkipped) {
  // GemPortNetworkCtp has 10 attributes: the low bit (position 16) names
  // nothing and takes no bytes.
  const Bytes in = hx("01 23 45 67");
  auto r = OrvikOmciMaskedDataStandalone("", "GemPortNetworkCtp", 0x8001).decode(in);
  EXPECT_EQ(r.status, DecodeStatus::Ok);
  EXPECT_EQ(r.values, js(R"({"port_id": 291})"));
  EXPECT_EQ(Bytes(r.rest.begin(), r.rest.end()), hx("45 67"));

  auto none = OrvikOmciMaskedDataStandalone("", "GemPortNetworkCtp", 0x003F).decode(hx("01 23"));
  EXPECT_EQ(none.values, ordered_json::object());
  EXPECT_EQ(none.rest.size(), 2u);
}

TEST(MaskedDecode, StopsAtTheFirstAttributeThatDoesNotFit) {
  // OnuG vendor_id (4), version (14): only 10 bytes.
  auto r = OrvikOmciMaskedDataStandalone("", "OnuG", 0xC000).decode(hx("41 42 43 44 31 32 33 34 35 36"));
  EXPECT_EQ(r.status, DecodeStatus::Truncated);
  EXPECT_EQ(r.values, js(R"({"vendor_id": "ABCD"})"));
  EXPECT_EQ(r.rest.size(), 6u);

  auto empty = OrvikOmciMaskedDataStandalone("", "OnuG", 0x8000).decode(Bytes{});
  EXPECT_EQ(empty.status, DecodeStatus::Truncated);
  EXPECT_TRUE(empty.values.empty());

  auto unknown = OrvikOmciMaskedDataStandalone("", 400, 0xFFFF).decode(hx("01 02"));
  EXPECT_EQ(unknown.status, DecodeStatus::UnknownClass);
  EXPECT_TRUE(unknown.values.empty());
  EXPECT_EQ(unknown.rest.size(), 2u);
}

TEST(MaskedDecode, ValueFormsByFieldType) {
  // MacBridgeConfigurationData: MAC, u16, 8-byte text, u32, u8, u16, u16, u16.
  Bytes v = hx("00 1A 2B 3C 4D 5E  80 00  41 00 42 00 00 00 00 FF  00 00 01 F4  04  00 02  00 02  00 0F");
  auto r = OrvikOmciMaskedDataStandalone("", 46, 0xFF00).decode(v);
  EXPECT_EQ(r.status, DecodeStatus::Ok);
  EXPECT_EQ(r.values["bridge_mac_address"], "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(r.values["bridge_priority"], 0x8000);
  // Fixed text keeps its NULs; a byte above 0x7F is one Latin-1 character.
  EXPECT_EQ(r.values["designated_root"], std::string("A\0B\0\0\0\0\xC3\xBF", 9));
  EXPECT_EQ(r.values["root_path_cost"], 500);
  EXPECT_EQ(r.values["forward_delay"], 15);
  EXPECT_TRUE(r.rest.empty());

  // IPv4 and IPv6 attributes.
  auto ip = OrvikOmciMaskedDataStandalone("", "IpHostConfigData", 0x1000).decode(hx("C0 A8 01 0A"));
  EXPECT_EQ(ip.values["ip_address"], "192.168.1.10");
  auto ip6 = OrvikOmciMaskedDataStandalone("", "Ipv6HostConfigData", 0x0800)
                 .decode(hx("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"));
  EXPECT_EQ(ip6.values["ipv6_address"], "2001:db8::1");
}

TEST(GetResponse, DecodesAFullBaselineResponse) {
  // PptpEthernetUni, all 15 attributes (17 bytes).
  Bytes values = hx("01 02 03 04 00 01 04 05 EE 00 00 00 02 00 00 00 00");
  auto g = decode_get_response(get_response(11, 0x0101, 0, 0xFFFE, values));
  EXPECT_EQ(g.status, DecodeStatus::Ok);
  EXPECT_EQ(g.result, 0);
  EXPECT_EQ(g.attribute_mask, 0xFFFE);
  EXPECT_EQ(g.values.size(), 15u);
  EXPECT_EQ(g.values["expected_type"], 1);
  EXPECT_EQ(g.values["config_ind"], 4);
  EXPECT_EQ(g.values["max_frame_size"], 1518);
  EXPECT_EQ(g.values["bridged_ip_ind"], 2);
  EXPECT_EQ(g.values["power_control"], 0);
}

TEST(GetResponse, ValuesNeverReachTheMasksBehindThem) {
  // vendor_id, version and serial_number need 26 bytes: the serial does not
  // fit the 25 value bytes, and the bytes after them are masks, not values.
  Bytes values = cat(hx("41 42 43 44"), Bytes(14, '1'));
  values = cat(values, hx("11 22 33 44 55 66 77"));
  auto g = decode_get_response(get_response(256, 0, 9, 0xE000, values, 0x1234, 0x0080));
  EXPECT_EQ(g.status, DecodeStatus::Truncated);
  EXPECT_EQ(g.result, 9);
  EXPECT_EQ(g.values["vendor_id"], "ABCD");
  EXPECT_EQ(g.values["version"], std::string(14, '1'));
  EXPECT_FALSE(g.values.contains("serial_number"));
  EXPECT_EQ(g.optional_attribute_mask, 0x1234);
  EXPECT_EQ(g.attribute_execution_mask, 0x0080);
}

// The same OnuG read answered in extended form: length, result, the three
// masks, then the values; the serial that cannot fit a baseline answer fits.
TEST(GetResponse, ExtendedAnswerIsReadByItsOwnLayout) {
  const Bytes values = cat(cat(hx("41 42 43 44"), Bytes(14, '1')), hx("53 45 52 49 41 4C 31 32"));
  Bytes m = hx("12 34 29 0B 01 00 00 00 00 21 09 E0 00 12 34 00 80");
  m = cat(m, values);
  auto g = decode_get_response(m);
  EXPECT_EQ(g.status, DecodeStatus::Ok);
  EXPECT_EQ(g.class_id, 256);
  EXPECT_EQ(g.result, 9);
  EXPECT_EQ(g.attribute_mask, 0xE000);
  EXPECT_EQ(g.optional_attribute_mask, 0x1234);
  EXPECT_EQ(g.attribute_execution_mask, 0x0080);
  EXPECT_EQ(g.values["vendor_id"], "ABCD");
  EXPECT_EQ(g.values["version"], std::string(14, '1'));
  EXPECT_EQ(g.values["serial_number"], "SERIAL12") << g.values.dump();

  // The length covers only the first attribute: the rest is cut, not read from behind it.
  Bytes shorter = m;
  shorter[9] = 0x0B;  // 7 bytes of masks and result, 4 of values
  auto cut = decode_get_response(shorter);
  EXPECT_EQ(cut.status, DecodeStatus::Truncated);
  EXPECT_EQ(cut.values["vendor_id"], "ABCD");
  EXPECT_FALSE(cut.values.contains("version"));
  // Masks cut short.
  EXPECT_EQ(decode_get_response(hx("12 34 29 0B 01 00 00 00 00 03 00 E0 00")).status, DecodeStatus::Truncated);
}

TEST(GetResponse, ShortAndUnknownMessages) {
  auto empty = decode_get_response(Bytes{});
  EXPECT_EQ(empty.status, DecodeStatus::Truncated);
  auto head = decode_get_response(hx("00 01 29 0A 01 00 00 00 05"));
  EXPECT_EQ(head.status, DecodeStatus::Truncated);
  EXPECT_EQ(head.class_id, 256);
  EXPECT_EQ(head.result, 5);
  EXPECT_TRUE(head.values.empty());

  // Cut inside the values: what is there is decoded.
  Bytes full = get_response(268, 1, 0, 0xE000, hx("01 23 80 01 01"));
  auto cut = decode_get_response(ByteView(full).first(14));
  EXPECT_EQ(cut.status, DecodeStatus::Truncated);
  EXPECT_EQ(cut.values, js(R"({"port_id": 291})"));
  EXPECT_EQ(cut.optional_attribute_mask, 0);

  auto unknown = decode_get_response(get_response(400, 0, 0, 0x8000, hx("01 02")));
  EXPECT_EQ(unknown.status, DecodeStatus::UnknownClass);
  EXPECT_EQ(unknown.class_id, 400);
  EXPECT_TRUE(unknown.values.empty());
}

TEST(MibUploadRecord, DecodesOneRecord) {
  // GemPortNetworkCtp 0x8001, all ten attributes (16 bytes).
  Bytes values = hx("04 00 80 01 01 80 00 00 00 00 00 40 00 00 00 00");
  auto r = decode_mib_upload_next(mib_record(268, 0x8001, 0xFFC0, values));
  EXPECT_EQ(r.status, DecodeStatus::Ok);
  EXPECT_EQ(r.class_id, 268);
  EXPECT_EQ(r.instance, 0x8001);
  EXPECT_EQ(r.attribute_mask, 0xFFC0);
  EXPECT_EQ(r.attributes, js(R"({"port_id": 1024, "tcont_pointer": 32769, "direction": 1,
      "traffic_management_pointer_upstream": 32768, "traffic_descriptor_profile_pointer": 0, "uni_counter": 0,
      "priority_queue_pointer_downstream": 64, "encryption_state": 0,
      "traffic_desc_profile_pointer_downstream": 0, "encryption_key_ring": 0})"));

  // Table attributes are left out by default, and their size still skipped.
  auto t = decode_mib_upload_next(mib_record(171, 1, 0x0600, hx("00 00 00 10 00 0B")));
  EXPECT_EQ(t.attributes, js(R"({"associated_me_pointer": 11})"));
  auto with = decode_mib_upload_next(mib_record(171, 1, 0x0600, hx("00 00 00 10 00 0B")), false);
  EXPECT_EQ(table_size_of(with.attributes[kExtVlanTable]), 16u);

  auto unknown = decode_mib_upload_next(mib_record(350, 0, 0x8000, hx("01")));
  EXPECT_EQ(unknown.status, DecodeStatus::UnknownClass);
  EXPECT_EQ(unknown.class_id, 350);
  EXPECT_EQ(decode_mib_upload_next(hx("00 07 2E 0A 00 02 00 00 01 0C 00")).status, DecodeStatus::Truncated);
}

TEST(TableSize, OnlyFromFourCharacters) {
  EXPECT_EQ(table_size_of(ordered_json(std::string("\0\0\x01\x00", 4))), 256u);
  EXPECT_EQ(table_size_of(ordered_json("\xC3\xBF\xC3\xBF\xC3\xBF\xC3\xBF")), 0xFFFFFFFFu);
  EXPECT_FALSE(table_size_of(ordered_json("abc")));
  EXPECT_FALSE(table_size_of(ordered_json(16)));
  EXPECT_FALSE(table_size_of(ordered_json()));
}

TEST(MaskedEncode, ValuesInPositionOrder) {
  Bytes out = hx("EE");
  OrvikOmciMaskedDataStandalone("", "GemPortNetworkCtp", 0xA000)
      .encode(out, js(R"({"direction": 2, "tcont_pointer": 5, "port_id": 291})"));
  EXPECT_EQ(out, hx("EE 01 23 02"));

  // A Set of every writable MacBridgeServiceProfile attribute decodes back.
  const EntityClass& msp = *getClassFromClassName("MacBridgeServiceProfile");
  ordered_json attrs = js(R"({"spanning_tree_ind": 1, "learning_ind": 1, "port_bridging_ind": 0, "priority": 32768,
      "max_age": 5120, "hello_time": 512, "forward_delay": 3840, "unknown_mac_address_discard": 1,
      "mac_learning_depth": 16, "dynamic_filtering_ageing_time": 300})");
  uint16_t mask = msp.mask_for_list(msp.get_attrs());
  Bytes b;
  OrvikOmciMaskedDataStandalone("", msp, mask).encode(b, attrs);
  EXPECT_EQ(b, hx("01 01 00 8000 1400 0200 0F00 01 10 0000012C"));
  EXPECT_EQ(OrvikOmciMaskedDataStandalone("", msp, mask).decode(b).values, attrs);
}

TEST(MaskedEncode, RowCodecAttributesTakeADictionary) {
  Bytes out;
  OrvikOmciMaskedDataStandalone("", kExtVlan, 0x0400)
      .encode(out, js(R"({"received_frame_vlan_tagging_operation_table": {"filter_outer_priority": 15,
          "filter_outer_vid": 4096, "filter_inner_priority": 15, "filter_inner_vid": 4096,
          "treatment_outer_priority": 15}})"));
  EXPECT_EQ(out, hx("F8 00 00 00 F8 00 00 00 00 0F 00 00 00 00 00 00"));

  // The default-MD-level row is wider than its 4-byte field: it goes out whole.
  Bytes md;
  OrvikOmciMaskedDataStandalone("", "Dot1agDefaultMdLevel", 0x0800).encode(md, js(R"({"default_md_level_table":
      {"primary_vlan_id": 10}})"));
  EXPECT_EQ(md.size(), 29u);

  // Anything but a dictionary would put no bytes under a set mask bit.
  for (const char* bad : {R"("F8000000")", "[1]", "7", "null"}) {
    Bytes b;
    ordered_json v = ordered_json::object();
    v[kExtVlanTable] = js(bad);
    EXPECT_THROW(OrvikOmciMaskedDataStandalone("", kExtVlan, 0x0400).encode(b, v), EncodeError) << bad;
  }
}

TEST(MaskedEncode, RefusesWhatCannotBeSent) {
  Bytes b;
  OrvikOmciMaskedDataStandalone gem("", "GemPortNetworkCtp", 0xA000);
  EXPECT_THROW(gem.encode(b, js(R"({"port_id": 1})")), EncodeError);          // direction missing
  EXPECT_THROW(gem.encode(b, js(R"({"port_id": 65536, "direction": 1})")), EncodeError);
  EXPECT_THROW(gem.encode(b, js(R"({"port_id": "1", "direction": 1})")), EncodeError);
  EXPECT_THROW(gem.encode(b, js("[]")), EncodeError);
  EXPECT_THROW(OrvikOmciMaskedDataStandalone("", "GemPortNetworkCtp", 0x0001).encode(b, js("{}")), EncodeError);
  EXPECT_THROW(OrvikOmciMaskedDataStandalone("", 400, 0x8000).encode(b, js(R"({"x": 1})")), EncodeError);

  // Text is NUL-filled to its width, and cut to it.
  Bytes t;
  OrvikOmciMaskedDataStandalone("", "LargeString", 0x4000).encode(t, js(R"({"part_1": "abc"})"));
  EXPECT_EQ(t, cat(hx("61 62 63"), Bytes(22, 0)));
  Bytes longer;
  OrvikOmciMaskedDataStandalone("", "LargeString", 0x6000)
      .encode(longer, js(R"({"part_1": "0123456789012345678901234567", "part_2": "z"})"));
  ASSERT_EQ(longer.size(), 50u);
  EXPECT_EQ(longer[25], 'z');
}

TEST(CreateContents, SetByCreateAttributesWithDefaults) {
  // bridge_id_pointer, port_num, tp_type, tp_pointer, port_priority (left
  // out: 0), port_path_cost, port_spanning_tree_ind, deprecated1,
  // deprecated2, mac_learning_depth; the writable outbound_td_pointer is
  // not set by create and stays out.
  Bytes c = encode_create_contents("MacBridgePortConfigurationData",
                                   js(R"({"bridge_id_pointer": 513, "port_num": 8, "tp_type": 5, "tp_pointer": 6,
                                          "port_path_cost": 1, "outbound_td_pointer": 7})"));
  EXPECT_EQ(c, hx("0201 08 05 0006 0000 0001 00 00 00 00"));

  Bytes gem = encode_create_contents("GemInterworkingTp", js(R"({"gem_port_network_ctp_pointer": 266,
      "interworking_option": 6, "service_profile_pointer": 1, "interworking_tp_pointer": 0})"));
  EXPECT_EQ(gem, hx("010A 06 0001 0000 0000"));

  // Defaults other than 0: the null pointer.
  EXPECT_EQ(encode_create_contents("Ieee8021pMapperServiceProfile", ordered_json::object()),
            cat(Bytes(18, 0xFF), hx("00 00 00")));
  EXPECT_EQ(encode_create_contents("Ieee8021pMapperServiceProfile", ordered_json()),
            cat(Bytes(18, 0xFF), hx("00 00 00")));
  EXPECT_THROW(encode_create_contents("Ieee8021pMapperServiceProfile", js(R"({"tp_pointer": -1})")), EncodeError);
  EXPECT_THROW(encode_create_contents(400, ordered_json::object()), EncodeError);
}

TEST(CreateContents, StructuredAttributes) {
  // control_block is the last set-by-create attribute: left out, the
  // message's zero fill stands for it.
  EXPECT_TRUE(encode_create_contents("EthernetFrameExtendedPm", ordered_json::object()).empty());
  Bytes cb = encode_create_contents("EthernetFrameExtendedPm64Bit",
                                    js(R"({"control_block": {"parent_me_class": 11, "parent_me_instance": 257}})"));
  EXPECT_EQ(cb, hx("0000 000B 0101 0000 0000 0000 0000 0000"));
  EXPECT_THROW(encode_create_contents("EthernetFrameExtendedPm", js(R"({"control_block": "raw"})")), EncodeError);

  // One that is not last keeps its width, so the attributes after it stay in place.
  auto id = ECA(OrvikShortField("managed_entity_id"), {AttributeAccess::Readable, AttributeAccess::SetByCreate});
  auto rw_c = AccessSet{AttributeAccess::Readable, AttributeAccess::Writable, AttributeAccess::SetByCreate};
  EntityClass structured_first(
      9100, "StructuredFirst",
      {id, ECA(OrvikStrFixedLenField("thresholds", nullptr, 8), rw_c, false, false, &PktDropQThresholds::instance()),
       ECA(OrvikShortField("pointer", 65535), rw_c)},
      {EntityOperations::Create});
  EXPECT_EQ(encode_create_contents(structured_first, ordered_json::object()), cat(Bytes(8, 0), hx("FFFF")));
  EXPECT_EQ(encode_create_contents(structured_first, js(R"({"thresholds": {"max_yellow": 3}, "pointer": 1})")),
            hx("0000 0000 0000 0003 0001"));
}

TEST(CreateContents, LargerThanAMessageIsRefused) {
  auto id = ECA(OrvikShortField("managed_entity_id"), {AttributeAccess::Readable, AttributeAccess::SetByCreate});
  auto rw_c = AccessSet{AttributeAccess::Readable, AttributeAccess::Writable, AttributeAccess::SetByCreate};
  EntityClass wide(9101, "Wide",
                   {id, ECA(OrvikStrFixedLenField("a", nullptr, 20), rw_c),
                    ECA(OrvikStrFixedLenField("b", nullptr, 12), rw_c), ECA(OrvikByteField("c"), rw_c)},
                   {EntityOperations::Create});
  EXPECT_THROW(encode_create_contents(wide, ordered_json::object()), EncodeError);
  EntityClass exact(9102, "Exact",
                    {id, ECA(OrvikStrFixedLenField("a", nullptr, 20), rw_c),
                     ECA(OrvikStrFixedLenField("b", nullptr, 12), rw_c)},
                    {EntityOperations::Create});
  EXPECT_EQ(encode_create_contents(exact, ordered_json::object()).size(), 32u);

  // Every class of the catalogue that can be created fits, with defaults.
  for (const EntityClass* c : entity_classes()) {
    if (!classSupportsCreate(*c)) continue;
    EXPECT_NO_THROW(encode_create_contents(*c, ordered_json::object())) << c->name();
  }
}

}  // namespace
}  // namespace wuro::omci
