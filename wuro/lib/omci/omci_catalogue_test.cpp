// The catalogue against rows of the class tables it was transcribed from:
// totals, and a set of classes and alarm tables compared field by field in
// the tables' own notation, so that a slip in names, widths, access rights,
// flags, defaults or row codecs shows.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "wuro/lib/omci/omci_entity.h"

namespace wuro::omci {
namespace {

// Turns catalogue classes back into the notation of the class tables and compares the result with
// golden rows kept as string literals. Attributes, access rights and alarms are rendered to text,
// so one string comparison covers names, order, widths and defaults together. Operations are
// compared as sets instead: the row's letters are parsed on one side and the class's bits unpacked
// on the other, which makes the order of the letters irrelevant. Golden rows cover a selection of
// classes, while the remaining tests walk entity_classes() and check totals, limits and the two
// lookup maps. The tests only read the catalogue, so they do not depend on the order in which they
// run.
struct GoldenClass {
  int id;
  const char* name;
  // Mandatory letters separated by spaces, then the optional ones, if there are any, in one pair
  // of parentheses at the end. "G S RB (C D T)" makes Get, Set and Reboot mandatory and Create,
  // Delete and Test optional.
  const char* operations;
  // Access of the attribute at index 0, the entity id. It is kept apart because attributes_text
  // starts at index 1 and would not show it.
  const char* id_access;
  // Must equal the output of attributes_text character for character, including the "; "
  // separators, the backquotes and the order of the marks: table, opt, =default, (row codec).
  const char* attributes;
};

// The alarm counterpart of a golden class row: the id finds the class, the name confirms that it
// is the intended one, and the text is matched against alarms_text.
struct GoldenAlarms {
  int id;
  const char* name;
  // Entries of the form number, space, quoted name, joined by "; ". Gaps and the starting number
  // matter, because the numbers are part of the compared text.
  const char* alarms;
};

// Rows copied from the class tables.
const GoldenClass kGoldenClasses[] = {
    {2, "OntData", "G S GA GAN MU MUN MR", "R",
     R"(`mib_data_sync` u8 RW)"},
    {6, "CircuitPack", "G S RB (C D T)", "RC",
     R"(`type` u8 RC; `number_of_ports` u8 R opt; `serial_number` s8 R; `version` s14 R; `vendor_id` s4 R; `administrative_state` u8 RWC; `operational_state` u8 R opt; `bridged_or_ip_ind` u8 RW opt; `equipment_id` s20 R opt; `card_configuration` u8 RWC; `total_tcont_buffer_number` u8 R; `total_priority_queue_number` u8 R; `total_traffic_scheduler_number` u8 R; `power_sched_override` u32 RW opt)"},
    {11, "PptpEthernetUni", "G S", "RC",
     R"(`expected_type` u8 RW; `sensed_type` u8 R; `autodetection_config` u8 RW; `ethernet_loopback_config` u8 RW; `administrative_state` u8 RW =1; `operational_state` u8 R opt =1; `config_ind` u8 R =4; `max_frame_size` u16 RW =1518; `dte_dce_ind` u8 RW; `pause_time` u16 RW opt; `bridged_ip_ind` u8 RW opt =2; `arc` u8 RW opt; `arc_interval` u8 RW opt; `pppoe_filter` u8 RW opt; `power_control` u8 RW opt)"},
    {47, "MacBridgePortConfigurationData", "C D G S", "RC",
     R"(`bridge_id_pointer` u16 RWC; `port_num` u8 RWC; `tp_type` u8 RWC; `tp_pointer` u16 RWC; `port_priority` u16 RWC opt; `port_path_cost` u16 RWC; `port_spanning_tree_ind` u8 RWC; `deprecated1` u8 RWC opt; `deprecated2` u8 RWC opt; `port_mac_address` MAC R opt; `outbound_td_pointer` u16 RW opt; `inbound_td_pointer` u16 RW opt; `mac_learning_depth` u8 RWC opt)"},
    {130, "Ieee8021pMapperServiceProfile", "C D G S", "RC",
     R"(`tp_pointer` u16 RWC =65535; `interwork_tp_pointer_for_p_bit_priority_0` u16 RWC =65535; `interwork_tp_pointer_for_p_bit_priority_1` u16 RWC =65535; `interwork_tp_pointer_for_p_bit_priority_2` u16 RWC =65535; `interwork_tp_pointer_for_p_bit_priority_3` u16 RWC =65535; `interwork_tp_pointer_for_p_bit_priority_4` u16 RWC =65535; `interwork_tp_pointer_for_p_bit_priority_5` u16 RWC =65535; `interwork_tp_pointer_for_p_bit_priority_6` u16 RWC =65535; `interwork_tp_pointer_for_p_bit_priority_7` u16 RWC =65535; `unmarked_frame_option` u8 RWC; `dscp_to_p_bit_mapping` s24 RW; `default_p_bit_assumption` u8 RWC; `tp_type` u8 RWC opt)"},
    {148, "AuthenticationSecurityMethod", "C D G S", "R",
     R"(`validation_scheme` u8 RW; `username_1` s25 RW; `password` s25 RW; `realm` s25 RW; `username_2` s25 RW opt)"},
    {171, "ExtendedVlanTaggingOperationConfigurationData", "C D G S GN", "RC",
     R"(`association_type` u8 RWC; `received_vlan_tagging_operation_table_max_size` u16 R; `input_tpid` u16 RW; `output_tpid` u16 RW; `downstream_mode` u8 RW; `received_frame_vlan_tagging_operation_table` s16 RW table (VlanTaggingOperation); `associated_me_pointer` u16 RWC; `dscp_to_pbit_mapping` s24 RW opt)"},
    {253, "SecurityKeyManagement", "G S", "RC",
     R"(`key_association` u8 RW; `num_large_strings_used` u8 R =1; `large_string_ptr` u16 R; `large_string_mes_ptrs` s22 R opt; `key_generate_update` u8 W; `key_remove` u8 W; `key_type` u8 RW =1; `app_daemon_ptr` u16 RW)"},
    {256, "OnuG", "G S T RB ST", "R",
     R"(`vendor_id` s4 R; `version` s14 R; `serial_number` s8 R; `traffic_management_option` u8 R; `deprecated` u8 R opt; `battery_backup` u8 RW; `administrative_state` u8 RW; `operational_state` u8 R opt; `onu_survival_time` u8 R opt; `logical_onu_id` s24 R opt; `logical_password` s12 R opt; `credentials_status` u8 RW opt; `extended_tc_layer_options` u16 R opt)"},
    {268, "GemPortNetworkCtp", "C D G S", "RC",
     R"(`port_id` u16 RWC; `tcont_pointer` u16 RWC; `direction` u8 RWC; `traffic_management_pointer_upstream` u16 RWC; `traffic_descriptor_profile_pointer` u16 RWC opt; `uni_counter` u8 R opt; `priority_queue_pointer_downstream` u16 RWC; `encryption_state` u8 R opt; `traffic_desc_profile_pointer_downstream` u16 RWC opt; `encryption_key_ring` u8 RWC opt)"},
    {277, "PriorityQueue", "G S", "R",
     R"(`queue_configuration_option` u8 R; `maximum_queue_size` u16 R; `allocated_queue_size` u16 RW; `discard_block_counter_reset_interval` u16 RW opt; `threshold_value_for_discarded_blocks` u16 RW opt; `related_port` u32 R; `traffic_scheduler_pointer` u16 RW; `weight` u8 RW; `back_pressure_operation` u16 RW; `back_pressure_time` u32 RW; `back_pressure_occur_queue_threshold` u16 RW; `back_pressure_clear_queue_threshold` u16 RW; `packet_drop_queue_thresholds` s8 RW opt (PktDropQThresholds); `packet_drop_max_p` u16 RW opt =255; `queue_drop_w_q` u8 RW opt =9; `drop_precedence_colour_marking` u8 RW opt)"},
    {281, "MulticastGemInterworkingTp", "C D G S GN", "RC",
     R"(`gem_port_network_ctp_pointer` u16 RWC; `interworking_option` u8 RWC; `service_profile_pointer` u16 RWC; `interworking_tp_pointer` u16 RC; `pptp_counter` u8 R opt; `operational_state` u8 R opt; `gal_profile_pointer` u16 RWC; `gal_loopback_configuration` u8 RWC; `ipv4_multicast_address_table` s12 RW table opt (Ipv4MulticastAddressRow); `ipv6_multicast_address_table` s24 RW table opt (Ipv6MulticastAddressRow))"},
    {304, "Dot1agMepCcmDatabase", "G GN", "R",
     R"(`rmep1_database_table` s4 R table (RmepDatabaseRow); `rmep2_database_table` s4 R table opt (RmepDatabaseRow); `rmep3_database_table` s4 R table opt (RmepDatabaseRow); `rmep4_database_table` s4 R table opt (RmepDatabaseRow); `rmep5_database_table` s4 R table opt (RmepDatabaseRow); `rmep6_database_table` s4 R table opt (RmepDatabaseRow); `rmep7_database_table` s4 R table opt (RmepDatabaseRow); `rmep8_database_table` s4 R table opt (RmepDatabaseRow); `rmep9_database_table` s4 R table opt (RmepDatabaseRow); `rmep10_database_table` s4 R table opt (RmepDatabaseRow); `rmep11_database_table` s4 R table opt (RmepDatabaseRow); `rmep12_database_table` s4 R table opt (RmepDatabaseRow))"},
    {309, "MulticastOperationsProfile", "C D G S GN", "RC",
     R"(`igmp_version` u8 RWC; `igmp_function` u8 RWC; `immediate_leave` u8 RWC; `upstream_igmp_tci` u16 RWC opt; `upstream_igmp_tag_control` u8 RWC opt; `upstream_igmp_rate` u32 RWC opt; `dynamic_access_control_list_table` s24 RW table (AccessControlRow0); `static_access_control_list_table` s24 RW table (AccessControlRow0); `lost_groups_list_table` s4 R table opt; `robustness` u8 RWC opt; `querier_ip_address` u32 RWC opt; `query_interval` u32 RWC opt; `query_max_response_time` u32 RWC opt; `last_member_query_interval` u32 RW opt; `unauthorized_join_request_behaviour` u8 RW opt; `downstream_igmp_and_multicast_tci` s3 RWC opt)"},
    {347, "Ipv6HostConfigData", "G S GN T", "R",
     R"(`ip_options` u8 RW; `mac_address` MAC R; `onu_identifier` s25 RW; `ipv6_link_local_address` IPv6 R; `ipv6_address` IPv6 RW; `default_router` IPv6 RW; `primary_dns` IPv6 RW; `secondary_dns` IPv6 RW; `current_address_table` s24 R table (CurrentAddressRow); `current_default_router_table` s16 R table (Ipv6AddressRow); `current_dns_table` s16 R table (Ipv6AddressRow); `dhcp_unique_id` s25 R; `on_link_prefix` s17 RW opt; `current_on_link_prefix_table` s26 R table opt (CurrentOnLinkPrefixRow); `relay_agent_options` u16 RW opt)"},
    {440, "TimeStatusMessage", "G S", "R",
     R"(`domain_number` u8 RW; `flag_field` u8 RW; `currentUtcOffset` u16 RW; `priority1` u8 RW; `clockClass` u8 RW; `accuracy` u8 RW; `offsetScaledLogVariance` u16 RW; `priority2` u8 RW; `steps_removed` u16 RW; `time_source` u8 RW)"},
    {459, "OnuOperationalPerfMonHistData", "C D G S GN", "RC",
     R"(`interval_end_time` u8 R; `threshold_data_half_id` u16 RWC; `temperature_sensor_value` s1 R table (TemperatureSensorValRow); `temperature_sensor_description` s25 R table (TemperatureSensorDescRow); `cpu_percent_utilization` u8 R; `ram_size_available` u32 R; `ram_utilization` u32 R; `flash_size_available` u32 R; `flash_utilization` u32 R; `software_errors` u32 R; `errors_in_operations` u32 R)"},
};

// Some lists start at 0 and others at 1, so the number cannot be taken from the position in the
// list. "Reserved" entries are stored like named ones and have to be spelled out here.
const GoldenAlarms kGoldenAlarms[] = {
    {5, "Cardholder", R"(0 "Plug-in circuit pack missing"; 1 "Plug-in type mismatch alarm"; 2 "Improper card removal"; 3 "Plug-in equipment ID mismatch alarm"; 4 "Protection switch")"},
    {160, "EquipmentExtensionPackage", R"(0 "Reserved"; 1 "Sense point 1"; 2 "Sense point 2"; 3 "Sense point 3"; 4 "Sense point 4"; 5 "Sense point 5"; 6 "Sense point 6"; 7 "Sense point 7"; 8 "Sense point 8")"},
    {256, "OnuG", R"(0 "Equipment alarm"; 1 "Powering alarm"; 2 "Battery missing"; 3 "Battery failure"; 4 "Battery low"; 5 "Physical intrusion"; 6 "ONU self-test failure"; 7 "Dying gasp"; 8 "Temperature yellow"; 9 "Temperature red"; 10 "Voltage yellow"; 11 "Voltage red"; 12 "ONU manual power-off"; 13 "Inv-Image"; 14 "PSE overload yellow"; 15 "PSE overload red")"},
    {263, "AniG", R"(0 "Low received optical power"; 1 "High received optical power"; 2 "SF"; 3 "SD"; 4 "Low transmit optical power"; 5 "High transmit optical power"; 6 "Laser bias current")"},
    {268, "GemPortNetworkCtp", R"(0 "Reserved"; 1 "Reserved"; 2 "Reserved"; 3 "Reserved"; 4 "Reserved"; 5 "End-to-end loss of continuity")"},
    {296, "EthernetPerfMonHistData3", R"(1 "Drop events"; 2 "Undersize packets"; 3 "Fragments"; 4 "Jabbers")"},
    {403, "Rs232Rs485PerfMonHistData", R"(1 "Incoming packets"; 2 "Incoming bits"; 3 "Outcoming packets"; 4 "Outcoming bits")"},
};

// Appends the letters in the fixed order R, W, C, whatever order the rights were declared in, so
// golden rows must say "RWC" and not "RCW". An empty set gives an empty string.
std::string access_text(AccessSet a) {
  std::string s;
  if (a.contains(AttributeAccess::Readable)) s += 'R';
  if (a.contains(AttributeAccess::Writable)) s += 'W';
  if (a.contains(AttributeAccess::SetByCreate)) s += 'C';
  return s;
}

// Finds the notation from the dynamic type of the field, and the first cast that succeeds decides.
// If a field class is ever derived from another one tested here, its cast has to come before that
// of its base.
std::string type_text(const OrvikField& f) {
  if (dynamic_cast<const OrvikByteField*>(&f)) return "u8";
  if (dynamic_cast<const OrvikShortField*>(&f)) return "u16";
  if (dynamic_cast<const OrvikIntField*>(&f)) return "u32";
  if (dynamic_cast<const OrvikLongField*>(&f)) return "u64";
  if (dynamic_cast<const OrvikMACField*>(&f)) return "MAC";
  if (dynamic_cast<const OrvikIPField*>(&f)) return "IPv4";
  if (dynamic_cast<const OrvikIPv6Field*>(&f)) return "IPv6";
  // Only fixed-length strings carry their width in the notation: a 25-byte field gives "s25". The
  // width of the other kinds is implied by their name.
  if (dynamic_cast<const OrvikStrFixedLenField*>(&f)) return "s" + std::to_string(f.sz());
  // No golden row contains this mark, so a field of an unlisted type in a golden class shows up as
  // a text mismatch instead of passing unnoticed.
  return "?";
}

// One class's attributes in the tables' notation.
std::string attributes_text(const EntityClass& c) {
  std::ostringstream out;
  const auto& attrs = c.attributes();
  // Index 0 holds the entity id, which the golden rows list separately as id_access.
  for (size_t i = 1; i < attrs.size(); ++i) {
    const auto& a = attrs[i];
    // The separator goes before every attribute but the first, so the text has no trailing "; "
    // and matches the literal exactly.
    if (i > 1) out << "; ";
    out << '`' << a.name() << "` " << type_text(a.field()) << ' ' << access_text(a.access());
    if (a.is_table()) out << " table";
    if (a.is_optional()) out << " opt";
    const auto& d = a.field().default_value();
    // Zero and non-numeric defaults print nothing, so a row without "=" means one of these or no
    // default at all. A default of 1518 prints as " =1518".
    if (d.is_number() && d != 0) out << " =" << d.dump();
    // The codec's name goes in parentheses after the default. A table without a codec, such as
    // lost_groups_list_table, ends after its other marks.
    if (a.helper()) out << " (" << a.helper()->name() << ')';
  }
  return out.str();
}

// Parses one half of an operations string, chosen by the flag. For "G S RB (C D T)" the mandatory
// half is "G S RB " and the optional half is "C D T)", whose last token loses its parenthesis
// before the lookup.
std::set<EntityOperations> operations_of(std::string text, bool optional) {
  static const std::map<std::string, EntityOperations> letters = {
      {"C", EntityOperations::Create},         {"D", EntityOperations::Delete},
      {"G", EntityOperations::Get},            {"S", EntityOperations::Set},
      {"GN", EntityOperations::GetNext},       {"T", EntityOperations::Test},
      {"RB", EntityOperations::Reboot},        {"ST", EntityOperations::SynchronizeTime},
      {"GA", EntityOperations::GetAllAlarms},  {"GAN", EntityOperations::GetAllAlarmsNext},
      {"MU", EntityOperations::MibUpload},     {"MUN", EntityOperations::MibUploadNext},
      {"MR", EntityOperations::MibReset},
  };
  auto open = text.find('(');
  // Without a parenthesis, open is npos: the optional half is then empty, and substr(0, npos)
  // returns the whole text as the mandatory half.
  std::string part = optional ? (open == std::string::npos ? "" : text.substr(open + 1)) : text.substr(0, open);
  std::set<EntityOperations> out;
  std::istringstream in(part);
  for (std::string t; in >> t;) {
    if (!t.empty() && t.back() == ')') t.pop_back();
    // at() throws for a letter missing from the map, so a typo in a golden row fails the test
    // instead of dropping an operation silently.
    out.insert(letters.at(t));
  }
  return out;
}

// Treats each bit position as the numeric value of an operation. Bits for which the letter map has
// no entry are kept as well, so a stray bit makes the sets differ.
std::set<EntityOperations> operations_in(const OperationSet& s) {
  std::set<EntityOperations> out;
  for (unsigned v = 0; v < 32; ++v)
    if (s.bits() & (1u << v)) out.insert(static_cast<EntityOperations>(v));
  return out;
}

// Writes the entries in the order in which alarms() yields them, so the golden text has to list
// them in that same order.
std::string alarms_text(const EntityClass& c) {
  std::ostringstream out;
  bool first = true;
  for (const auto& [n, name] : c.alarms()) {
    if (!first) out << "; ";
    first = false;
    out << n << " \"" << name << '"';
  }
  return out.str();
}

TEST(Catalogue, HoldsAllClassesOfBothBlocks) {
  auto all = entity_classes();
  EXPECT_EQ(all.size(), 122u);
  size_t low = 0, high = 0, attributes_low = 0, attributes_high = 0;
  for (const EntityClass* c : all) {
    // Splits the list where the two data blocks part. An id between 172 and 250 or above 459 fails
    // the check below and is then counted in the high block.
    bool is_low = c->class_id() <= 171;
    EXPECT_TRUE(is_low || (c->class_id() >= 251 && c->class_id() <= 459)) << c->name();
    (is_low ? low : high)++;
    (is_low ? attributes_low : attributes_high) += c->attributes().size() - 1;
  }
  // The two halves add up to the total above: 55 + 67 = 122. Adding a class means changing its
  // block's count, the total, both map sizes and the block's attribute count, which leaves out the
  // entity id.
  EXPECT_EQ(low, 55u);
  EXPECT_EQ(high, 67u);
  EXPECT_EQ(attributes_low, 437u);
  EXPECT_EQ(attributes_high, 599u);

  // Both maps hold exactly the listed classes.
  const auto& by_name = entity_classes_name_map();
  const auto& by_id = entity_id_to_class_map();
  // Asserted before the lookups, because the loop below proves that the listed classes are present
  // but would not notice an additional entry.
  ASSERT_EQ(by_name.size(), 122u);
  ASSERT_EQ(by_id.size(), 122u);
  for (const EntityClass* c : all) {
    // Comparing pointers catches two classes that share a name or an id: a key holds just one of
    // them, so the lookup for the other returns the wrong object.
    EXPECT_EQ(by_name.at(c->name()), c);
    EXPECT_EQ(by_id.at(c->class_id()), c);
  }

  // Both ends of the vendor range are reached through their constants and two ids inside it
  // through literals, so a shift of either the constants or the table shows as a wrong name.
  EXPECT_EQ(getClassFromClassType(VARDO_VEND_SPEC_BASE)->name(), "SshServerOperation");
  EXPECT_EQ(getClassFromClassType(252)->name(), "SshServerPortData");
  EXPECT_EQ(getClassFromClassType(253)->name(), "SecurityKeyManagement");
  EXPECT_EQ(getClassFromClassType(VARDO_VEND_SPEC_LAST)->name(), "SecurityKeyG");
  EXPECT_EQ(getClassFromClassName("OntData")->class_id(), 2);
}

TEST(Catalogue, EveryAttributeIsWellFormed) {
  for (const EntityClass* c : entity_classes()) {
    const auto& attrs = c->attributes();
    // One entity id plus at most 16 attributes, which is as many as the 16-bit OMCI attribute mask
    // can address.
    ASSERT_LE(attrs.size(), 17u) << c->name();
    EXPECT_EQ(attrs[0].size(), 2u) << c->name();
    // The id may be set by create, as the "RC" rows show, but it must not be writable afterwards.
    EXPECT_FALSE(attrs[0].writable()) << c->name();
    // The size check below uses response_size() and not the field width, because a table row may
    // be wider than the limit: current_on_link_prefix_table has rows of 26 bytes.
    for (size_t i = 1; i < attrs.size(); ++i) {
      const auto& a = attrs[i];
      EXPECT_FALSE(a.access().empty()) << c->name() << "." << a.name();
      // Attribute numbers start at 1 and equal the position in the vector. A name used twice in a
      // class fails here, since the map can give only one index for it.
      EXPECT_EQ(c->attribute_name_to_index_map().at(a.name()), static_cast<int>(i));
      // Every attribute fits a Get response.
      EXPECT_LE(a.response_size(), 25u) << c->name() << "." << a.name();
      // Tables and structured attributes are text fields.
      if (a.is_table() || a.helper()) {
        // The first character is enough, as no other notation that type_text returns starts with a
        // lower-case "s".
        EXPECT_EQ(type_text(a.field()).front(), 's') << a.name();
      }
    }
  }
}

TEST(Catalogue, OnlyCircuitPackHasOptionalOperations) {
  for (const EntityClass* c : entity_classes()) {
    // Comparing the two conditions checks both directions: CircuitPack must have optional
    // operations, and every other class must have none.
    EXPECT_EQ(c->optional_operations().empty(), c->name() != "CircuitPack") << c->name();
    EXPECT_TRUE(c->mandatory_operations().contains(EntityOperations::Get)) << c->name();
  }
}

TEST(Catalogue, GoldenClassesMatchTheirRows) {
  for (const auto& g : kGoldenClasses) {
    // Adds the class name to each failure reported in this pass of the loop; the expectations
    // below do not print it themselves.
    SCOPED_TRACE(g.name);
    const EntityClass* c = getClassFromClassType(g.id);
    // A missing class ends the whole test here, so the golden rows after it are not compared in
    // that run.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name(), g.name);
    EXPECT_EQ(getClassFromClassName(g.name), c);
    EXPECT_EQ(access_text(c->attributes()[0].access()), g.id_access);
    EXPECT_EQ(operations_in(c->mandatory_operations()), operations_of(g.operations, false));
    EXPECT_EQ(operations_in(c->optional_operations()), operations_of(g.operations, true));
    EXPECT_EQ(attributes_text(*c), g.attributes);
  }
}

TEST(Catalogue, AlarmTables) {
  size_t tables_low = 0, tables_high = 0, alarms_low = 0, alarms_high = 0, reserved = 0;
  for (const EntityClass* c : entity_classes()) {
    // Classes without alarms are skipped so that they do not count as tables.
    if (c->alarms().empty()) continue;
    bool is_low = c->class_id() <= 171;
    (is_low ? tables_low : tables_high)++;
    (is_low ? alarms_low : alarms_high) += c->alarms().size();
    for (const auto& [n, name] : c->alarms()) {
      EXPECT_LT(n, 64) << c->name();
      // The comparison yields 0 or 1, so this counts the placeholder entries of both blocks.
      reserved += name == "Reserved";
    }
  }
  EXPECT_EQ(tables_low, 22u);
  EXPECT_EQ(tables_high, 23u);
  EXPECT_EQ(alarms_low, 105u);
  EXPECT_EQ(alarms_high, 98u);
  // One entry from EquipmentExtensionPackage and five from GemPortNetworkCtp, both of which are
  // golden rows below. A placeholder added to any other class changes this sum.
  EXPECT_EQ(reserved, 6u);

  for (const auto& g : kGoldenAlarms) {
    const EntityClass* c = getClassFromClassType(g.id);
    ASSERT_NE(c, nullptr) << g.name;
    EXPECT_EQ(c->name(), g.name);
    EXPECT_EQ(alarms_text(*c), g.alarms) << g.name;
  }
}

TEST(Catalogue, EdgesOfTheVocabulary) {
  // Omci table rows: one class id, one message type.
  EXPECT_EQ(getTableAttrHelper("Omci", "me_type_table"), &MeType::instance());
  // Codecs are compared by address: the attribute has to refer to the shared instance itself, and
  // an equal second object would not do.
  EXPECT_EQ(getTableAttrHelper("Omci", "message_type_table"), &MsgType::instance());
  // The vlan filter list holds 12 TCIs of 16 bits.
  EXPECT_EQ(getClassFromClassName("VlanTaggingFilterData")->attribute("vlan_filter_list")->size(), 24u);
  // Two tables whose rows are a signed byte and a 25-byte description.
  EXPECT_EQ(getTableAttrNames(459), (std::vector<std::string>{"temperature_sensor_value",
                                                              "temperature_sensor_description"}));
  // Here the class is given by its id, while the Omci lookups above go by name, so both forms of
  // the call are exercised.
  EXPECT_EQ(getTableAttrHelper(459, "temperature_sensor_value"), &TemperatureSensorValRow::instance());
  // Names kept as stored documents spell them.
  EXPECT_NE(getClassFromClassName("OnuManufacturingData")->attribute("firmare_revision"), nullptr);
  // The same class also has names such as steps_removed and domain_number, so no single spelling
  // style can be assumed when names are edited.
  EXPECT_NE(getClassFromClassName("TimeStatusMessage")->attribute("currentUtcOffset"), nullptr);
}

}  // namespace
}  // namespace wuro::omci
