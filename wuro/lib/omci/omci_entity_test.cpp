/*
 * Checks mask arithmetic, look-ups, attribute flags and alarm decoding, mostly against the real
 * catalogue; the layout-refusal test is the one that builds classes of its own. Fixed cases pin
 * down known classes, while several tests walk entity_classes() so that a newly added class is
 * covered without being listed. The catalogue is only read, so the tests do not depend on the
 * order they run in. Changing a class's attributes, flags or alarms can require matching changes
 * to the expected lists here.
 */
#include "wuro/lib/omci/omci_entity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wuro::omci {
namespace {

using nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using Ints = std::vector<int>;

// Throws for an unknown name instead of handing back null, so a misspelt class fails the test with
// that name as the message rather than crashing on a dereference.
const EntityClass& cls(std::string_view name) {
  const EntityClass* c = getClassFromClassName(name);
  if (!c) throw std::invalid_argument(std::string(name));
  return *c;
}

TEST(AttributeMask, FollowsThePositionRule) {
  const EntityClass& gem = cls("GemPortNetworkCtp");
  EXPECT_EQ(gem.attribute_index("port_id"), 1);
  EXPECT_EQ(gem.mask_for("port_id"), 0x8000);
  EXPECT_EQ(gem.attribute_index("tcont_pointer"), 2);
  EXPECT_EQ(gem.mask_for("tcont_pointer"), 0x4000);
  // port_id gives 0x8000 and direction, at position 3, gives 1 << 13 = 0x2000; together they make
  // 0xA000.
  EXPECT_EQ(gem.mask_for("port_id", "direction"), 0xA000);
  EXPECT_EQ(gem.mask_for("encryption_key_ring"), 0x0040);  // position 10
  // Unknown names and managed_entity_id (position 0) contribute no bit.
  EXPECT_EQ(gem.mask_for("port_id", "no_such_attribute", "managed_entity_id"), 0x8000);
  // The names come in reverse position order, yet the mask is the same as above.
  EXPECT_EQ(gem.mask_for_list(Strings{"direction", "port_id"}), 0xA000);
  EXPECT_EQ(gem.mask_for_list(Strings{}), 0);

  // A class with all 16 positions: the last one is the low bit.
  const EntityClass& ani = cls("AniG");
  EXPECT_EQ(ani.mask_for("sr_indication"), 0x8000);
  EXPECT_EQ(ani.mask_for("upper_transmit_power_threshold"), 0x0001);
  // Each name can add one bit at most, so 0xFFFF also proves that all 16 positions are filled.
  EXPECT_EQ(ani.mask_for_list(ani.get_attrs()), 0xFFFF);
}

TEST(AttributeMask, PositionsFromMask) {
  // 0x0100 and 0x0080 lie on either side of the byte boundary where the two look-up tables meet,
  // and 0x0180 takes one position from each.
  struct Case {
    uint16_t mask;
    Ints positions;
  } cases[] = {
      {0x0000, {}},
      {0x8000, {1}},
      {0x0100, {8}},
      {0x0080, {9}},
      {0x0001, {16}},
      {0xA001, {1, 3, 16}},
      {0x0180, {8, 9}},
      {0xFFFF, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
  };
  for (const auto& c : cases) EXPECT_EQ(EntityClass::attribute_indices_from_mask(c.mask), c.positions) << c.mask;

  // Names back from a mask agree with the mask built from names.
  const EntityClass& onu = cls("OnuG");
  // 0x5A5A stands for positions 2, 4, 5, 7, 10, 12, 13 and 15. The mask conversion knows nothing
  // of the class, so positions the class does not have come back null from attribute_at and are
  // skipped.
  for (int pos : EntityClass::attribute_indices_from_mask(0x5A5A))
    if (const auto* a = onu.attribute_at(pos)) {
      EXPECT_TRUE(onu.mask_for(a->name()) & 0x5A5A) << a->name();
    }
}

TEST(EntityClass, AttributesInPositionOrder) {
  const EntityClass& tcont = cls("Tcont");
  EXPECT_EQ(tcont.get_attrs(), (Strings{"alloc_id", "mode_indicator", "policy"}));
  EXPECT_EQ(tcont.attributes().at(0).name(), "managed_entity_id");
  // attributes() does hold an entry at 0, but attribute_at hides it. Position 4 is one past the
  // class's three attributes.
  EXPECT_EQ(tcont.attribute_at(0), nullptr);
  EXPECT_EQ(tcont.attribute_at(4), nullptr);
  ASSERT_NE(tcont.attribute_at(3), nullptr);
  EXPECT_EQ(tcont.attribute_at(3)->name(), "policy");
  EXPECT_EQ(tcont.attribute("alloc_id")->field().default_value(), 255);
  EXPECT_EQ(tcont.attribute("nothing"), nullptr);
  // NoData consists of managed_entity_id alone, the smallest layout the constructor accepts.
  EXPECT_TRUE(cls("NoData").get_attrs().empty());
}

TEST(EntityClass, RefusesLayoutsTheMaskCannotAddress) {
  auto id = [] { return ECA(OrvikShortField("managed_entity_id"), {AttributeAccess::Readable}); };
  auto attr = [](std::string name) { return ECA(OrvikByteField(std::move(name)), {AttributeAccess::Readable}); };
  // This vector ends up with 18 entries, the id and 17 attributes. Dropping the last leaves 17,
  // the most the constructor takes, so the two vectors test both sides of the limit.
  std::vector<ECA> seventeen{id()};
  for (int i = 1; i <= 17; ++i) seventeen.push_back(attr("a" + std::to_string(i)));
  std::vector<ECA> sixteen(seventeen.begin(), seventeen.end() - 1);

  EXPECT_NO_THROW(EntityClass(9000, "Sixteen", sixteen, {EntityOperations::Get}));
  EXPECT_THROW(EntityClass(9001, "Seventeen", seventeen, {EntityOperations::Get}), std::invalid_argument);
  // The only attribute is at position 0 under the wrong name.
  EXPECT_THROW(EntityClass(9002, "NoId", {attr("a")}, {EntityOperations::Get}), std::invalid_argument);
  // The name is right here, but the field is one byte wide instead of two.
  EXPECT_THROW(EntityClass(9003, "ByteId", {ECA(OrvikByteField("managed_entity_id"), {AttributeAccess::Readable})},
                           {EntityOperations::Get}),
               std::invalid_argument);
  // The second x fails when the name index is filled, after the checks on position 0 and on the
  // count have passed.
  EXPECT_THROW(EntityClass(9004, "Twice", {id(), attr("x"), attr("x")}, {EntityOperations::Get}),
               std::invalid_argument);
  // Position 0 is valid, so the refusal comes from the width check on each attribute: a string
  // field has no fixed size.
  EXPECT_THROW(EntityClass(9005, "Variable", {id(), ECA(OrvikStringField("s"), {AttributeAccess::Readable})},
                           {EntityOperations::Get}),
               std::invalid_argument);
}

TEST(ClassLookup, ByNameAndById) {
  const EntityClass* onu = getClassFromClassName("OnuG");
  ASSERT_NE(onu, nullptr);
  EXPECT_EQ(onu->class_id(), 256);
  EXPECT_EQ(getClassFromClassType(256), onu);
  EXPECT_EQ(getClassNameFromClassType(256), "OnuG");
  // Names are matched with exact case.
  EXPECT_EQ(getClassFromClassName("onug"), nullptr);
  EXPECT_EQ(getClassFromClassName(""), nullptr);
  EXPECT_EQ(getClassFromClassType(400), nullptr);
  EXPECT_EQ(getClassFromClassType(-1), nullptr);
  // Cut down to 16 bits this id would become 256 and wrongly find OnuG, so the look-up has to
  // compare the full int.
  EXPECT_EQ(getClassFromClassType(256 + 65536), nullptr);
  EXPECT_EQ(getClassNameFromClassType(400), "Unsupported (400)");
  EXPECT_EQ(getClassNameFromClassType(65535), "Unsupported (65535)");

  // ClassRef takes any of the three forms.
  EXPECT_EQ(ClassRef("OnuG").get(), onu);
  EXPECT_EQ(ClassRef(std::string("OnuG")).get(), onu);
  EXPECT_EQ(ClassRef(256).get(), onu);
  EXPECT_EQ(ClassRef(*onu).get(), onu);
  // The const char* constructor replaces null with an empty name, because building a string_view
  // from a null pointer is undefined.
  EXPECT_FALSE(ClassRef(static_cast<const char*>(nullptr)));
  // 0 is class id 0, not a null name.
  ASSERT_TRUE(ClassRef(0));
  // A literal 0 could also convert to a pointer, but int is an exact match, so overload resolution
  // picks the id constructor. The assertion before this guards the dereference.
  EXPECT_EQ(ClassRef(0)->name(), "NoData");
}

TEST(ClassOperations, CreateSetDeleteFollowMandatoryOperations) {
  struct Case {
    const char* cls;
    bool create, set, del;
  } cases[] = {
      {"GemPortNetworkCtp", true, true, true},
      {"MacBridgeServiceProfile", true, true, true},
      {"OnuG", false, true, false},
      {"Tcont", false, true, false},
      {"PriorityQueue", false, true, false},
      {"SoftwareImage", false, false, false},
      {"Omci", false, false, false},
      // Create and Delete are optional for CircuitPack, and optional ones are refused.
      {"CircuitPack", false, true, false},
      {"NoSuchClass", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classSupportsCreate(c.cls), c.create) << c.cls;
    EXPECT_EQ(classSupportsSet(c.cls), c.set) << c.cls;
    EXPECT_EQ(classSupportsDelete(c.cls), c.del) << c.cls;
  }
  // Shows that Create really is listed for CircuitPack, so the false expected above comes from
  // looking at mandatory operations alone and not from a missing entry.
  EXPECT_TRUE(cls("CircuitPack").optional_operations().contains(EntityOperations::Create));
  EXPECT_TRUE(cls("CircuitPack").optional_operations().contains(EntityOperations::Test));
  EXPECT_TRUE(cls("OntData").mandatory_operations().contains(EntityOperations::MibUpload));
  EXPECT_TRUE(cls("OntData").mandatory_operations().contains(EntityOperations::GetAllAlarmsNext));
}

TEST(TableAttributes, FlagsAndRowCodecs) {
  const char* ext = "ExtendedVlanTaggingOperationConfigurationData";
  EXPECT_TRUE(isTableAttribute(ext, "received_frame_vlan_tagging_operation_table"));
  EXPECT_FALSE(isTableAttribute(ext, "associated_me_pointer"));
  EXPECT_FALSE(isTableAttribute(ext, "nothing"));
  EXPECT_FALSE(isTableAttribute("Nothing", "received_frame_vlan_tagging_operation_table"));
  // Compares addresses: the attribute must point at the one shared codec object, not at an equal
  // copy.
  EXPECT_EQ(getTableAttrHelper(ext, "received_frame_vlan_tagging_operation_table"),
            &VlanTaggingOperation::instance());
  // The same codec must be reached through ClassRef's id constructor.
  EXPECT_EQ(getAttrHelper(171, "received_frame_vlan_tagging_operation_table"), &VlanTaggingOperation::instance());

  // A structured attribute that is not a table has a row codec but no table codec.
  EXPECT_EQ(getAttrHelper("PriorityQueue", "packet_drop_queue_thresholds"), &PktDropQThresholds::instance());
  // The attribute has a codec, as the line above shows, but getTableAttrHelper returns it only
  // when is_table() holds.
  EXPECT_EQ(getTableAttrHelper("PriorityQueue", "packet_drop_queue_thresholds"), nullptr);
  EXPECT_EQ(getAttrHelper("EthernetFrameExtendedPm64Bit", "control_block"), &ControlBlock::instance());
  // A table without row codec.
  EXPECT_TRUE(isTableAttribute("MacBridgePortFilterTableData", "mac_filter_table"));
  EXPECT_EQ(getTableAttrHelper("MacBridgePortFilterTableData", "mac_filter_table"), nullptr);
  EXPECT_EQ(getAttrHelper("OnuG", "vendor_id"), nullptr);

  // The names follow attribute position, since the function walks attributes() in order.
  EXPECT_EQ(getTableAttrNames("Dot1agCfmStack"), (Strings{"mp_status_table", "configuration_error_list_table"}));
  EXPECT_EQ(getTableAttrNames("OnuG"), Strings{});
  EXPECT_EQ(getTableAttrNames("Nothing"), Strings{});

  const ordered_json& all = getAllTableAttrNames();
  // A class without tables is left out rather than mapped to an empty list. all is const, so
  // absence must be tested with contains().
  EXPECT_FALSE(all.contains("OnuG"));
  EXPECT_EQ(all["Omci"], ordered_json::parse(R"(["me_type_table", "message_type_table"])"));
  EXPECT_EQ(all["Dot1agMepCcmDatabase"].size(), 12u);
  // Feeds each listed name back through isTableAttribute, so the summary and the single look-up
  // cannot drift apart.
  for (const auto& [name, tables] : all.items())
    for (const auto& t : tables) EXPECT_TRUE(isTableAttribute(name, t.get<std::string>())) << name;
  EXPECT_EQ(&getAllTableAttrNames(), &all);  // computed once
}

TEST(TableAttributes, EveryRowCodecFitsItsAttribute) {
  // Rows written by Set go out at the codec's length; where the field width
  // differs (size-only fields such as the Omci tables) the row must still
  // fit a Set's values.
  for (const EntityClass* c : entity_classes())
    for (const auto& a : c->attributes()) {
      // Past this line helper() is set, so request_size() below is the codec's length and not the
      // field width.
      if (!a.helper()) continue;
      EXPECT_EQ(a.field().default_value(), nullptr) << c->name() << "." << a.name();
      EXPECT_LE(a.request_size(), 29u) << c->name() << "." << a.name();
      // Responses use the field width and requests the codec's length, so for a plain structured
      // attribute the two must agree or Get and Set would differ in size. A table is exempt
      // because its response carries the table size instead of a row.
      if (!a.is_table()) {
        EXPECT_EQ(a.size(), a.helper()->length()) << c->name() << "." << a.name();
      }
    }
}

TEST(ReadOnlyAttributes, NeitherWritableNorSetByCreate) {
  // alloc_id and policy drop out because each is writable or set by create.
  EXPECT_EQ(getReadOnlyAttrNames("Tcont"), Strings{"mode_indicator"});
  EXPECT_EQ(getReadOnlyAttrNames("GemInterworkingTp"), (Strings{"pptp_counter", "operational_state"}));
  // Write-only attributes are not read-only.
  EXPECT_EQ(getReadOnlyAttrNames("Onu3G"),
            (Strings{"flash_memory_performance_value", "latest_restart_reason", "total_num_of_status_snapshots",
                     "num_of_valid_status_snapshots", "next_status_snapshot_index", "status_snapshot_record_table",
                     "most_recent_status_snapshot"}));
  EXPECT_EQ(getReadOnlyAttrNames("NoSuchClass"), Strings{});
  // Empty for another reason than the line above: the class exists, but its sole attribute is
  // managed_entity_id, which is skipped.
  EXPECT_EQ(getReadOnlyAttrNames("NoData"), Strings{});
}

TEST(SecretAttributes, PasswordsSharedSecretsAndKeysAreFlagged) {
  struct Case {
    const char* cls;
    Strings secrets;
  } cases[] = {
      {"AuthenticationSecurityMethod", {"password"}},
      {"OnuG", {"logical_password"}},
      {"Dot1XConfigurationProfile", {"shared_secret_auth1", "shared_secret_auth2", "shared_secret_auth3"}},
      {"EnhancedSecurityControl",
       {"onu_authentication_result_table", "olt_authentication_result_table", "broadcast_key_table"}},
  };
  size_t flagged = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(getSecretAttrNames(c.cls), c.secrets) << c.cls;
    for (const auto& s : c.secrets) EXPECT_TRUE(isSecretAttribute(c.cls, s)) << s;
    flagged += c.secrets.size();
  }
  // No other attribute of the catalogue is flagged, and none of the names
  // that look like a password or secret was missed.
  size_t total = 0;
  for (const EntityClass* c : entity_classes())
    for (const auto& a : c->attributes()) {
      if (a.is_secret()) ++total;
      // This works in one direction only. Secrets whose names contain neither word, such as
      // broadcast_key_table, are covered by the list above alone.
      bool looks_secret = a.name().find("password") != std::string::npos ||
                          a.name().find("secret") != std::string::npos;
      // username_and_password is a pointer to the ME that holds them.
      if (looks_secret && a.name() != "username_and_password") {
        EXPECT_TRUE(a.is_secret()) << a.name();
      }
    }
  // Each listed class has matched its full list, so equal totals mean no other class has a flagged
  // attribute. A new secret attribute must therefore also be added to cases.
  EXPECT_EQ(total, flagged);
  EXPECT_FALSE(isSecretAttribute("OnuG", "logical_onu_id"));
  EXPECT_FALSE(isSecretAttribute("Nothing", "password"));
}

TEST(BitPositions, FromMask) {
  // 0b1011 has bits 0, 1 and 3 set; starting at 1 moves them to 1, 2 and 4. With increment 2, bits
  // 0 and 2 of 0b101 land on 0 and 4. In the last row bit 0 gives 63 and bit 63 gives 63 - 63 = 0,
  // so the expected order depends on the sort.
  struct Case {
    uint64_t mask;
    int lsb, inc;
    Ints positions;
  } cases[] = {
      {0, 0, 1, {}},
      {0b1011, 0, 1, {0, 1, 3}},
      {0b1011, 1, 1, {1, 2, 4}},
      {0b101, 0, 2, {0, 4}},
      {uint64_t{1} << 63, 0, 1, {63}},
      {(uint64_t{1} << 63) | 1, 63, -1, {0, 63}},
  };
  for (const auto& c : cases) EXPECT_EQ(bitpos_from_mask(c.mask, c.lsb, c.inc), c.positions) << c.mask;

  EXPECT_EQ(bitpos_from_alarm_mask(uint64_t{1} << 63), Ints{0});
  EXPECT_EQ(bitpos_from_alarm_mask(1), Ints{63});
  // Bit 62 is alarm 63 - 62 = 1 and bit 58 is alarm 5. Bits are scanned from the low end, so 5 is
  // found before 1.
  EXPECT_EQ(bitpos_from_alarm_mask((uint64_t{1} << 62) | (uint64_t{1} << 58)), (Ints{1, 5}));
  EXPECT_EQ(bitpos_from_alarm_mask(0), Ints{});
}

TEST(Alarms, BitmapToNames) {
  EXPECT_EQ(alarmBitmapToAlarms(11, uint64_t{1} << 63), Strings{"LAN-LOS"});
  EXPECT_EQ(alarmBitmapToAlarms(11, 0), Strings{});
  // Alarm numbers without a name, and classes without an alarm table.
  EXPECT_EQ(alarmBitmapToAlarms(11, (uint64_t{1} << 63) | (uint64_t{1} << 62)),
            (Strings{"LAN-LOS", "Unknown 1"}));
  EXPECT_EQ(alarmBitmapToAlarms(262, uint64_t{1} << 63), Strings{"Unknown 0"});
  // Class id 400 is not in the catalogue, yet the bit is reported rather than dropped: bit 0 is
  // alarm 63.
  EXPECT_EQ(alarmBitmapToAlarms(400, 1), Strings{"Unknown 63"});
  // OnuG alarms 7 (Dying gasp) and 13 (Inv-Image).
  EXPECT_EQ(alarmBitmapToAlarms(256, (uint64_t{1} << (63 - 7)) | (uint64_t{1} << (63 - 13))),
            (Strings{"Dying gasp", "Inv-Image"}));
  // Numbers the table marks "Reserved" keep that name here.
  EXPECT_EQ(alarmBitmapToAlarms(268, (uint64_t{1} << 63) | (uint64_t{1} << 58)),
            (Strings{"Reserved", "End-to-end loss of continuity"}));
}

TEST(Alarms, NamesLeaveOutReserved) {
  EXPECT_EQ(getAlarmNames("GemPortNetworkCtp"), Strings{"End-to-end loss of continuity"});
  EXPECT_EQ(getAlarmNames(160).size(), 8u);  // EquipmentExtensionPackage: 0 is Reserved
  // An index into this list is not an alarm number: number 0 is left out, so the first name
  // belongs to a later number.
  EXPECT_EQ(getAlarmNames(160).front(), "Sense point 1");
  EXPECT_EQ(getAlarmNames("MacBridgePortPerfMonHistData"),
            (Strings{"Delay exceeded discard", "MTU exceeded discard", "Received and discarded"}));
  EXPECT_EQ(getAlarmNames("Tcont"), Strings{});
  EXPECT_EQ(getAlarmNames("Nothing"), Strings{});
  // The raw table keeps its Reserved entries, so it has six rows where getAlarmNames returned a
  // single name.
  EXPECT_EQ(getAlarmTypesFromClassStr("GemPortNetworkCtp").size(), 6u);
  EXPECT_EQ(getAlarmTypesFromClassType(268).at(5), "End-to-end loss of continuity");
  EXPECT_TRUE(getAlarmTypesFromClassType(400).empty());
  EXPECT_TRUE(getAlarmTypesFromClassStr("Nothing").empty());

  const ordered_json& all = getAllAlarmNames();
  EXPECT_EQ(all["PptpEthernetUni"], ordered_json::parse(R"(["LAN-LOS"])"));
  EXPECT_EQ(all["GemPortNetworkCtp"], ordered_json::parse(R"(["End-to-end loss of continuity"])"));
  EXPECT_FALSE(all.contains("Tcont"));
  // Every class with an alarm table has a name that is not Reserved, so all are listed, in class-id order.
  size_t with_alarms = 0;
  // Starts below the smallest possible class id, so that even id 0 would pass the first
  // comparison.
  int last_id = -1;
  for (const EntityClass* c : entity_classes())
    if (!c->alarms().empty()) {
      ++with_alarms;
      ASSERT_TRUE(all.contains(c->name())) << c->name();
    }
  // Each class with alarms was found above, so equal counts rule out extra keys.
  EXPECT_EQ(all.size(), with_alarms);
  // ordered_json iterates in insertion order, which is catalogue order; a plain json object would
  // come back sorted by name and break the id check.
  for (const auto& [name, names] : all.items()) {
    int id = getClassFromClassName(name)->class_id();
    // Strictly greater, so a repeated id would fail as well as a wrong order.
    EXPECT_GT(id, last_id);
    last_id = id;
  }
}

}  // namespace
}  // namespace wuro::omci
