// ME classes 0 to 171 as data; built into EntityClass objects by omci_catalogue.cpp.
// Names, widths, access rights and defaults are the wire contract and the keys
// of stored MIB images: change them only together with the stored documents.

#include "wuro/lib/omci/omci_catalogue_data.h"

namespace wuro::omci::detail {

namespace {

constexpr AttrSpec kOntDataAttrs[] = {
    {"mib_data_sync", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
};
constexpr AttrSpec kPonIfLineCardAttrs[] = {
    {"serial_number", FieldKind::Str, 8, kR, 0, 0, RowCodec::None},
    {"version", FieldKind::Str, 14, kR, 0, 0, RowCodec::None},
    {"vendor_id", FieldKind::Str, 4, kR, kOpt, 0, RowCodec::None},
};
constexpr AttrSpec kCardholderAttrs[] = {
    {"actual_plugin_unit_type", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"expected_plugin_unit_type", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"expected_port_count", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"expected_equipment_id", FieldKind::Str, 20, kR | kW, kOpt, 0, RowCodec::None},
    {"actual_equipment_id", FieldKind::Str, 20, kR, kOpt, 0, RowCodec::None},
    {"protection_profile_pointer", FieldKind::U8, 1, kR, kOpt, 0, RowCodec::None},
    {"invoke_protection_switch", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"arc", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"arc_interval", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
};
constexpr AlarmSpec kCardholderAlarms[] = {
    {0, "Plug-in circuit pack missing"},
    {1, "Plug-in type mismatch alarm"},
    {2, "Improper card removal"},
    {3, "Plug-in equipment ID mismatch alarm"},
    {4, "Protection switch"},
};
constexpr AttrSpec kCircuitPackAttrs[] = {
    {"type", FieldKind::U8, 1, kR | kC, 0, 0, RowCodec::None},
    {"number_of_ports", FieldKind::U8, 1, kR, kOpt, 0, RowCodec::None},
    {"serial_number", FieldKind::Str, 8, kR, 0, 0, RowCodec::None},
    {"version", FieldKind::Str, 14, kR, 0, 0, RowCodec::None},
    {"vendor_id", FieldKind::Str, 4, kR, 0, 0, RowCodec::None},
    {"administrative_state", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"operational_state", FieldKind::U8, 1, kR, kOpt, 0, RowCodec::None},
    {"bridged_or_ip_ind", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"equipment_id", FieldKind::Str, 20, kR, kOpt, 0, RowCodec::None},
    {"card_configuration", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"total_tcont_buffer_number", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"total_priority_queue_number", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"total_traffic_scheduler_number", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"power_sched_override", FieldKind::U32, 4, kR | kW, kOpt, 0, RowCodec::None},
};
constexpr AlarmSpec kCircuitPackAlarms[] = {
    {0, "Equipment alarm"},
    {1, "Powering alarm"},
    {2, "Self-test failure"},
    {3, "Laser end of life"},
    {4, "Temperature yellow"},
    {5, "Temperature red"},
};
constexpr AttrSpec kSoftwareImageAttrs[] = {
    {"version", FieldKind::Str, 14, kR, 0, 0, RowCodec::None},
    {"is_committed", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"is_active", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"is_valid", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"product_code", FieldKind::Str, 25, kR, kOpt, 0, RowCodec::None},
    {"image_hash", FieldKind::Str, 16, kR, kOpt, 0, RowCodec::None},
};
constexpr AttrSpec kPptpEthernetUniAttrs[] = {
    {"expected_type", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"sensed_type", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"autodetection_config", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"ethernet_loopback_config", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"administrative_state", FieldKind::U8, 1, kR | kW, 0, 1, RowCodec::None},
    {"operational_state", FieldKind::U8, 1, kR, kOpt, 1, RowCodec::None},
    {"config_ind", FieldKind::U8, 1, kR, 0, 4, RowCodec::None},
    {"max_frame_size", FieldKind::U16, 2, kR | kW, 0, 1518, RowCodec::None},
    {"dte_dce_ind", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"pause_time", FieldKind::U16, 2, kR | kW, kOpt, 0, RowCodec::None},
    {"bridged_ip_ind", FieldKind::U8, 1, kR | kW, kOpt, 2, RowCodec::None},
    {"arc", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"arc_interval", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"pppoe_filter", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"power_control", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
};
constexpr AlarmSpec kPptpEthernetUniAlarms[] = {
    {0, "LAN-LOS"},
};
constexpr AttrSpec kEthernetPerfMonHistDataAttrs[] = {
    {"interval_end_time", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"threshold_data_half_id", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"fcs_errors", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"excessive_collision_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"late_collision_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"frames_too_long", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"buffer_overflows_on_receive", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"buffer_overflows_on_transmit", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"single_collision_frame_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"multiple_collisions_frame_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"sqe_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"deferred_transmission_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"internal_mac_transmit_error_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"carrier_sense_error_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"alignment_error_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"internal_mac_receive_error_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
};
constexpr AlarmSpec kEthernetPerfMonHistDataAlarms[] = {
    {0, "FCS errors"},
    {1, "Excessive collision counter"},
    {2, "Late collision counter"},
    {3, "Frames too long"},
    {4, "Buffer overflows on receive"},
    {5, "Buffer overflows on transmit"},
    {6, "Single collision frame counter"},
    {7, "Multiple collision frame counter"},
    {8, "SQE counter"},
    {9, "Deferred transmission counter"},
    {10, "Internal MAC transmit error counter"},
    {11, "Carrier sense error counter"},
    {12, "Alignment error counter"},
    {13, "Internal MAC receive error counter"},
};
constexpr AttrSpec kMacBridgeServiceProfileAttrs[] = {
    {"spanning_tree_ind", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"learning_ind", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"port_bridging_ind", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"priority", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"max_age", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"hello_time", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"forward_delay", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"unknown_mac_address_discard", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"mac_learning_depth", FieldKind::U8, 1, kR | kW | kC, kOpt, 0, RowCodec::None},
    {"dynamic_filtering_ageing_time", FieldKind::U32, 4, kR | kW | kC, kOpt, 0, RowCodec::None},
};
constexpr AttrSpec kMacBridgeConfigurationDataAttrs[] = {
    {"bridge_mac_address", FieldKind::Mac, 6, kR, 0, 0, RowCodec::None},
    {"bridge_priority", FieldKind::U16, 2, kR, 0, 0, RowCodec::None},
    {"designated_root", FieldKind::Str, 8, kR, 0, 0, RowCodec::None},
    {"root_path_cost", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"bridge_port_count", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"root_port_num", FieldKind::U16, 2, kR, 0, 0, RowCodec::None},
    {"hello_time", FieldKind::U16, 2, kR, kOpt, 0, RowCodec::None},
    {"forward_delay", FieldKind::U16, 2, kR, kOpt, 0, RowCodec::None},
};
constexpr AttrSpec kMacBridgePortConfigurationDataAttrs[] = {
    {"bridge_id_pointer", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"port_num", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"tp_type", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"tp_pointer", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"port_priority", FieldKind::U16, 2, kR | kW | kC, kOpt, 0, RowCodec::None},
    {"port_path_cost", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"port_spanning_tree_ind", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"deprecated1", FieldKind::U8, 1, kR | kW | kC, kOpt, 0, RowCodec::None},
    {"deprecated2", FieldKind::U8, 1, kR | kW | kC, kOpt, 0, RowCodec::None},
    {"port_mac_address", FieldKind::Mac, 6, kR, kOpt, 0, RowCodec::None},
    {"outbound_td_pointer", FieldKind::U16, 2, kR | kW, kOpt, 0, RowCodec::None},
    {"inbound_td_pointer", FieldKind::U16, 2, kR | kW, kOpt, 0, RowCodec::None},
    {"mac_learning_depth", FieldKind::U8, 1, kR | kW | kC, kOpt, 0, RowCodec::None},
};
constexpr AlarmSpec kMacBridgePortConfigurationDataAlarms[] = {
    {0, "Port blocking"},
};
constexpr AttrSpec kMacBridgePortDesignationDataAttrs[] = {
    {"designated_bridge_root_port_cost", FieldKind::Str, 24, kR, 0, 0, RowCodec::None},
    {"port_state", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
};
constexpr AttrSpec kMacBridgePortFilterTableDataAttrs[] = {
    {"mac_filter_table", FieldKind::Str, 4, kR | kW, kTable, 0, RowCodec::None},
};
constexpr AttrSpec kMacBridgePortBridgeTableDataAttrs[] = {
    {"bridge_table", FieldKind::Str, 4, kR | kW, kTable, 0, RowCodec::None},
};
constexpr AttrSpec kMacBridgePerfMonHistDataAttrs[] = {
    {"interval_end_time", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"threshold_data_half_id", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"bridge_learning_entry_discard_count", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
};
constexpr AlarmSpec kMacBridgePerfMonHistDataAlarms[] = {
    {0, "Bridge learning entry discard"},
};
constexpr AttrSpec kMacBridgePortPerfMonHistDataAttrs[] = {
    {"interval_end_time", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"threshold_data_half_id", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"forwarded_frame_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"delay_exceeded_discard_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"mtu_exceeded_discard_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"received_frame_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"received_and_discarded_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
};
constexpr AlarmSpec kMacBridgePortPerfMonHistDataAlarms[] = {
    {1, "Delay exceeded discard"},
    {2, "MTU exceeded discard"},
    {4, "Received and discarded"},
};
constexpr AttrSpec kPptpPotsUniAttrs[] = {
    {"administrative_state", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"deprecated", FieldKind::U16, 2, kR | kW, kOpt, 0, RowCodec::None},
    {"arc", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"arc_interval", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"impedance", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"transmission_path", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"rx_gain", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"tx_gain", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"operational_state", FieldKind::U8, 1, kR, kOpt, 0, RowCodec::None},
    {"hook_state", FieldKind::U8, 1, kR, kOpt, 0, RowCodec::None},
    {"pots_holdover_time", FieldKind::U16, 2, kR | kW, kOpt, 0, RowCodec::None},
    {"nominal_feed_voltage", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"loss_of_softswitch", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
};
constexpr AttrSpec kVoiceServiceProfileAttrs[] = {
    {"announcement_type", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"jitter_target", FieldKind::U16, 2, kR | kW | kC, kOpt, 0, RowCodec::None},
    {"jitter_buffer_max", FieldKind::U16, 2, kR | kW | kC, kOpt, 0, RowCodec::None},
    {"echo_cancel_ind", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"pstn_protocol_variant", FieldKind::U16, 2, kR | kW | kC, kOpt, 0, RowCodec::None},
    {"dtmf_digit_levels", FieldKind::U16, 2, kR | kW | kC, kOpt, 32768, RowCodec::None},
    {"dtmf_digit_duration", FieldKind::U16, 2, kR | kW | kC, kOpt, 0, RowCodec::None},
    {"hook_flash_minimum_time", FieldKind::U16, 2, kR | kW | kC, kOpt, 0, RowCodec::None},
    {"hook_flash_maximum_time", FieldKind::U16, 2, kR | kW | kC, kOpt, 0, RowCodec::None},
    {"tone_pattern_table", FieldKind::Str, 4, kR | kW, kTable, 0, RowCodec::None},
    {"tone_event_table", FieldKind::Str, 4, kR | kW, kTable, 0, RowCodec::None},
    {"ringing_pattern_table", FieldKind::Str, 4, kR | kW, kTable, 0, RowCodec::None},
    {"ringing_event_table", FieldKind::Str, 4, kR | kW, kTable, 0, RowCodec::None},
    {"network_specific_extensions_ptr", FieldKind::U16, 2, kR | kW | kC, kOpt, 65535, RowCodec::None},
};
constexpr AlarmSpec kVoiceServiceProfileAlarms[] = {
    {0, "File not found"},
};
constexpr AttrSpec kVlanTaggingOperationConfigurationDataAttrs[] = {
    {"upstream_vlan_tagging_operation_mode", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"upstream_vlan_tag_tci_value", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"downstream_vlan_tagging_operation_mode", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"association_type", FieldKind::U8, 1, kR | kW | kC, kOpt, 0, RowCodec::None},
    {"associated_me_pointer", FieldKind::U16, 2, kR | kW | kC, kOpt, 0, RowCodec::None},
};
constexpr AttrSpec kMacBridgePortFilterPreAssignTableAttrs[] = {
    {"ipv4_multicast_filtering", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"ipv6_multicast_filtering", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"ipv4_broadcast_filtering", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"rarp_filtering", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"ipx_filtering", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"netbeui_filtering", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"appletalk_filtering", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"bridge_management_information_filtering", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"arp_filtering", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"pppoe_broadcast_filtering", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
};
constexpr AttrSpec kPptpVideoUniAttrs[] = {
    {"administrative_state", FieldKind::U8, 1, kR | kW, 0, 1, RowCodec::None},
    {"operational_state", FieldKind::U8, 1, kR, kOpt, 1, RowCodec::None},
    {"arc", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"arc_interval", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"power_control", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
};
constexpr AlarmSpec kPptpVideoUniAlarms[] = {
    {0, "Video-LOS"},
    {1, "Video-OOR-low"},
    {2, "Video-OOR-high"},
};
constexpr AttrSpec kPptpLctUniAttrs[] = {
    {"administrative_state", FieldKind::U8, 1, kR | kW, 0, 1, RowCodec::None},
};
constexpr AttrSpec kVlanTaggingFilterDataAttrs[] = {
    {"vlan_filter_list", FieldKind::Str, 24, kR | kW | kC, 0, 0, RowCodec::None},
    {"forward_operation", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"number_of_entries", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
};
constexpr AttrSpec kEthernetPerfMonHistData2Attrs[] = {
    {"interval_end_time", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"threshold_data_half_id", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"pppoe_filtered_frame_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
};
constexpr AlarmSpec kEthernetPerfMonHistData2Alarms[] = {
    {0, "PPPoE filtered frame counter"},
};
constexpr AttrSpec kPptpVideoAniAttrs[] = {
    {"administrative_state", FieldKind::U8, 1, kR | kW, 0, 1, RowCodec::None},
    {"operational_state", FieldKind::U8, 1, kR, kOpt, 1, RowCodec::None},
    {"arc", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"arc_interval", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"frequency_range_low", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"frequency_range_high", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"signal_capability", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"optical_signal_level", FieldKind::U8, 1, kR, kOpt, 0, RowCodec::None},
    {"pilot_signal_level", FieldKind::U8, 1, kR, kOpt, 0, RowCodec::None},
    {"signal_level_min", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"signal_level_max", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"pilot_frequency", FieldKind::U32, 4, kR | kW, kOpt, 0, RowCodec::None},
    {"acc_mode", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"acc_setting", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"video_lower_optical_threshold", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"video_upper_optical_threshold", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
};
constexpr AlarmSpec kPptpVideoAniAlarms[] = {
    {0, "Video LOS"},
    {1, "Video OOR low"},
    {2, "Video OOR high"},
};
constexpr AttrSpec kPptp80211UniAttrs[] = {
    {"administrative_state", FieldKind::U8, 1, kR | kW, 0, 1, RowCodec::None},
    {"expected_type", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"operational_state", FieldKind::U8, 1, kR, kOpt, 1, RowCodec::None},
    {"dot11_supported_data_rates_tx", FieldKind::Str, 8, kR, 0, 0, RowCodec::None},
    {"dot11_supported_data_rates_rx", FieldKind::Str, 8, kR, 0, 0, RowCodec::None},
    {"dot11_tx_power_levels", FieldKind::Str, 16, kR, 0, 0, RowCodec::None},
    {"arc", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
    {"arc_interval", FieldKind::U8, 1, kR | kW, kOpt, 0, RowCodec::None},
};
constexpr AttrSpec kIeee8021pMapperServiceProfileAttrs[] = {
    {"tp_pointer", FieldKind::U16, 2, kR | kW | kC, 0, 65535, RowCodec::None},
    {"interwork_tp_pointer_for_p_bit_priority_0", FieldKind::U16, 2, kR | kW | kC, 0, 65535, RowCodec::None},
    {"interwork_tp_pointer_for_p_bit_priority_1", FieldKind::U16, 2, kR | kW | kC, 0, 65535, RowCodec::None},
    {"interwork_tp_pointer_for_p_bit_priority_2", FieldKind::U16, 2, kR | kW | kC, 0, 65535, RowCodec::None},
    {"interwork_tp_pointer_for_p_bit_priority_3", FieldKind::U16, 2, kR | kW | kC, 0, 65535, RowCodec::None},
    {"interwork_tp_pointer_for_p_bit_priority_4", FieldKind::U16, 2, kR | kW | kC, 0, 65535, RowCodec::None},
    {"interwork_tp_pointer_for_p_bit_priority_5", FieldKind::U16, 2, kR | kW | kC, 0, 65535, RowCodec::None},
    {"interwork_tp_pointer_for_p_bit_priority_6", FieldKind::U16, 2, kR | kW | kC, 0, 65535, RowCodec::None},
    {"interwork_tp_pointer_for_p_bit_priority_7", FieldKind::U16, 2, kR | kW | kC, 0, 65535, RowCodec::None},
    {"unmarked_frame_option", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"dscp_to_p_bit_mapping", FieldKind::Str, 24, kR | kW, 0, 0, RowCodec::None},
    {"default_p_bit_assumption", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"tp_type", FieldKind::U8, 1, kR | kW | kC, kOpt, 0, RowCodec::None},
};
constexpr AttrSpec kOltGAttrs[] = {
    {"olt_vendor_id", FieldKind::Str, 4, kR | kW, 0, 0, RowCodec::None},
    {"equipment_id", FieldKind::Str, 20, kR | kW, 0, 0, RowCodec::None},
    {"version", FieldKind::Str, 14, kR | kW, 0, 0, RowCodec::None},
    {"time_of_day", FieldKind::Str, 14, kR | kW, kOpt, 0, RowCodec::None},
};
constexpr AttrSpec kOnuPowerSheddingAttrs[] = {
    {"restore_power_time_reset_interval", FieldKind::U16, 2, kR | kW, 0, 0, RowCodec::None},
    {"data_class_shedding_interval", FieldKind::U16, 2, kR | kW, 0, 0, RowCodec::None},
    {"voice_class_shedding_interval", FieldKind::U16, 2, kR | kW, 0, 0, RowCodec::None},
    {"video_overlay_class_shedding_interval", FieldKind::U16, 2, kR | kW, 0, 0, RowCodec::None},
    {"video_return_class_shedding_interval", FieldKind::U16, 2, kR | kW, 0, 0, RowCodec::None},
    {"dsl_class_shedding_interval", FieldKind::U16, 2, kR | kW, 0, 0, RowCodec::None},
    {"atm_class_shedding_interval", FieldKind::U16, 2, kR | kW, 0, 0, RowCodec::None},
    {"ces_class_shedding_interval", FieldKind::U16, 2, kR | kW, 0, 0, RowCodec::None},
    {"frame_class_shedding_interval", FieldKind::U16, 2, kR | kW, 0, 0, RowCodec::None},
    {"sdh_sonet_class_shedding_interval", FieldKind::U16, 2, kR | kW, 0, 0, RowCodec::None},
    {"shedding_status", FieldKind::U16, 2, kR | kW, kOpt, 0, RowCodec::None},
};
constexpr AttrSpec kIpHostConfigDataAttrs[] = {
    {"ip_options", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"mac_address", FieldKind::Mac, 6, kR, 0, 0, RowCodec::None},
    {"onu_identifier", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"ip_address", FieldKind::Ipv4, 4, kR | kW, 0, 0, RowCodec::None},
    {"mask", FieldKind::Ipv4, 4, kR | kW, 0, 0, RowCodec::None},
    {"gateway", FieldKind::Ipv4, 4, kR | kW, 0, 0, RowCodec::None},
    {"primary_dns", FieldKind::Ipv4, 4, kR | kW, 0, 0, RowCodec::None},
    {"secondary_dns", FieldKind::Ipv4, 4, kR | kW, 0, 0, RowCodec::None},
    {"current_address", FieldKind::Ipv4, 4, kR, kOpt, 0, RowCodec::None},
    {"current_mask", FieldKind::Ipv4, 4, kR, kOpt, 0, RowCodec::None},
    {"current_gateway", FieldKind::Ipv4, 4, kR, kOpt, 0, RowCodec::None},
    {"current_primary_dns", FieldKind::Ipv4, 4, kR, kOpt, 0, RowCodec::None},
    {"current_secondary_dns", FieldKind::Ipv4, 4, kR, kOpt, 0, RowCodec::None},
    {"domain_name", FieldKind::Str, 25, kR, 0, 0, RowCodec::None},
    {"host_name", FieldKind::Str, 25, kR, 0, 0, RowCodec::None},
    {"relay_agent_options", FieldKind::U16, 2, kR | kW, kOpt, 0, RowCodec::None},
};
constexpr AttrSpec kIpHostPerfMonHistDataAttrs[] = {
    {"interval_end_time", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"threshold_data_half_id", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"icmp_errors", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"dns_errors", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"dhcp_timeouts", FieldKind::U16, 2, kR, kOpt, 0, RowCodec::None},
    {"ip_address_conflict", FieldKind::U16, 2, kR, kOpt, 0, RowCodec::None},
    {"out_of_memory", FieldKind::U16, 2, kR, kOpt, 0, RowCodec::None},
    {"internal_error", FieldKind::U16, 2, kR, kOpt, 0, RowCodec::None},
};
constexpr AlarmSpec kIpHostPerfMonHistDataAlarms[] = {
    {1, "IPNPM ICMP error"},
    {2, "IPNPM DNS error"},
    {3, "DHCP timeout"},
    {4, "IP address conflict"},
    {5, "Out of memory"},
    {6, "Internal error"},
};
constexpr AttrSpec kTcpUdpConfigDataAttrs[] = {
    {"port_id", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"protocol", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"tos_diffserv_field", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"ip_host_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
};
constexpr AttrSpec kNetworkAddressAttrs[] = {
    {"security_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"address_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
};
constexpr AttrSpec kVoIPConfigDataAttrs[] = {
    {"available_signalling_protocols", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"signalling_protocol_used", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"avail_voip_config_methods", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"voip_config_method_used", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"voip_config_address_ptr", FieldKind::U16, 2, kR | kW, 0, 65535, RowCodec::None},
    {"voip_config_state", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"retrieve_profile", FieldKind::U8, 1, kW, 0, 0, RowCodec::None},
    {"profile_version", FieldKind::Str, 25, kR, 0, 0, RowCodec::None},
};
constexpr AlarmSpec kVoIPConfigDataAlarms[] = {
    {0, "VCD config server name"},
    {1, "VCD config server reach"},
    {2, "VCD config server connect"},
    {3, "VCD config server validate"},
    {4, "VCD config server auth"},
    {5, "VCD config server timeout"},
    {6, "VCD config server fail"},
    {7, "VCD config file error"},
    {8, "VCD subscription name"},
    {9, "VCD subscription reach"},
    {10, "VCD subscription connect"},
    {11, "VCD subscription validate"},
    {12, "VCD subscription auth"},
    {13, "VCD subscription timeout"},
    {14, "VCD subscription fail"},
    {15, "VCD reboot request"},
};
constexpr AttrSpec kVoIPVoiceCtpAttrs[] = {
    {"user_protocol_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"pptp_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"voip_media_profile_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"signalling_code", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
};
constexpr AttrSpec kCallControlPerfMonHistDataAttrs[] = {
    {"interval_end_time", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"threshold_data_half_id", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"call_setup_failures", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"call_setup_timer", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"call_terminate_failures", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"analog_port_releases", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"analog_port_offhook_timer", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
};
constexpr AlarmSpec kCallControlPerfMonHistDataAlarms[] = {
    {0, "CCPM call set-up fail"},
    {1, "CCPM set-up timeout"},
    {2, "CCPM call terminate"},
    {3, "CCPM port release with no dialling"},
    {4, "CCPM port offhook timeout"},
};
constexpr AttrSpec kVoIPLineStatusAttrs[] = {
    {"voip_codec_used", FieldKind::U16, 2, kR, 0, 0, RowCodec::None},
    {"voip_voice_server_status", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"voip_port_session_type", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"voip_call_1_packet_period", FieldKind::U16, 2, kR, 0, 0, RowCodec::None},
    {"voip_call_2_packet_period", FieldKind::U16, 2, kR, 0, 0, RowCodec::None},
    {"voip_call_1_dest_addr", FieldKind::Str, 25, kR, 0, 0, RowCodec::None},
    {"voip_call_2_dest_addr", FieldKind::Str, 25, kR, 0, 0, RowCodec::None},
    {"voip_line_state", FieldKind::U8, 1, kR, kOpt, 0, RowCodec::None},
    {"emergency_call_status", FieldKind::U8, 1, kR, kOpt, 0, RowCodec::None},
};
constexpr AttrSpec kVoIPMediaProfileAttrs[] = {
    {"fax_mode", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"voice_service_profile_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"codec_selection_1st_order", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"packet_period_selection_1st_order", FieldKind::U8, 1, kR | kW | kC, 0, 10, RowCodec::None},
    {"silence_suppression_1st_order", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"codec_selection_2nd_order", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"packet_period_selection_2nd_order", FieldKind::U8, 1, kR | kW | kC, 0, 10, RowCodec::None},
    {"silence_suppression_2nd_order", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"codec_selection_3rd_order", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"packet_period_selection_3rd_order", FieldKind::U8, 1, kR | kW | kC, 0, 10, RowCodec::None},
    {"silence_suppression_3rd_order", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"codec_selection_4th_order", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"packet_period_selection_4th_order", FieldKind::U8, 1, kR | kW | kC, 0, 10, RowCodec::None},
    {"silence_suppression_4th_order", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"oob_dtmf", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"rtp_profile_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
};
constexpr AttrSpec kRtpProfileDataAttrs[] = {
    {"local_port_min", FieldKind::U16, 2, kR | kW | kC, 0, 50000, RowCodec::None},
    {"local_port_max", FieldKind::U16, 2, kR | kW | kC, kOpt, 0, RowCodec::None},
    {"dscp_mark", FieldKind::U8, 1, kR | kW | kC, 0, 46, RowCodec::None},
    {"piggyback_events", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"tone_events", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"dtmf_events", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"cas_events", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"ip_host_config_ptr", FieldKind::U16, 2, kR | kW, kOpt, 65535, RowCodec::None},
};
constexpr AttrSpec kRtpPerfMonHistDataAttrs[] = {
    {"interval_end_time", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"threshold_data_half_id", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"rtp_errors", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"packet_loss", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"maximum_jitter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"maximum_time_between_rtcp", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"buffer_underflows", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"buffer_overflows", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
};
constexpr AlarmSpec kRtpPerfMonHistDataAlarms[] = {
    {0, "RTP errors"},
    {1, "Packet loss"},
    {2, "Maximum jitter"},
    {3, "Max time between RTCP packets"},
    {4, "Buffer underflows"},
    {5, "Buffer overflows"},
};
constexpr AttrSpec kNetworkDialPlanTableAttrs[] = {
    {"dial_plan_number", FieldKind::U16, 2, kR, 0, 0, RowCodec::None},
    {"dial_plan_table_max_size", FieldKind::U16, 2, kR | kC, 0, 0, RowCodec::None},
    {"critical_dial_timeout", FieldKind::U16, 2, kR | kW | kC, 0, 4000, RowCodec::None},
    {"partial_dial_timeout", FieldKind::U16, 2, kR | kW | kC, 0, 16000, RowCodec::None},
    {"dial_plan_format", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"dial_plan_table", FieldKind::Str, 4, kR | kW, kTable, 0, RowCodec::None},
};
constexpr AttrSpec kVoIPApplicationServiceProfileAttrs[] = {
    {"cid_features", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"call_waiting_features", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"call_progress_or_transfer_features", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"call_presentation_features", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"direct_connect_feature", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"direct_connect_uri_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"bridged_line_agent_uri_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"conference_factory_uri_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"dial_tone_feature_delay", FieldKind::U16, 2, kR | kW | kC, kOpt, 0, RowCodec::None},
};
constexpr AttrSpec kVoIPFeatureAccessCodesAttrs[] = {
    {"cancel_call_waiting", FieldKind::Str, 5, kR | kW, kOpt, 0, RowCodec::None},
    {"call_hold", FieldKind::Str, 5, kR | kW, kOpt, 0, RowCodec::None},
    {"call_park", FieldKind::Str, 5, kR | kW, kOpt, 0, RowCodec::None},
    {"caller_id_activate", FieldKind::Str, 5, kR | kW, kOpt, 0, RowCodec::None},
    {"caller_id_deactivate", FieldKind::Str, 5, kR | kW, kOpt, 0, RowCodec::None},
    {"do_not_disturb_activation", FieldKind::Str, 5, kR | kW, kOpt, 0, RowCodec::None},
    {"do_not_disturb_deactivation", FieldKind::Str, 5, kR | kW, kOpt, 0, RowCodec::None},
    {"do_not_disturb_pin_change", FieldKind::Str, 5, kR | kW, kOpt, 0, RowCodec::None},
    {"emergency_service_number", FieldKind::Str, 5, kR | kW, kOpt, 0, RowCodec::None},
    {"intercom_service", FieldKind::Str, 5, kR | kW, kOpt, 0, RowCodec::None},
    {"unattended_blind_call_transfer", FieldKind::Str, 5, kR | kW, kOpt, 0, RowCodec::None},
    {"attended_call_transfer", FieldKind::Str, 5, kR | kW, kOpt, 0, RowCodec::None},
};
constexpr AttrSpec kAuthenticationSecurityMethodAttrs[] = {
    {"validation_scheme", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"username_1", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"password", FieldKind::Str, 25, kR | kW, kSecret, 0, RowCodec::None},
    {"realm", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"username_2", FieldKind::Str, 25, kR | kW, kOpt, 0, RowCodec::None},
};
constexpr AttrSpec kSipAgentConfigDataAttrs[] = {
    {"proxy_server_address_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"outbound_proxy_address_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"primary_sip_dns", FieldKind::Ipv4, 4, kR | kW | kC, 0, 0, RowCodec::None},
    {"secondary_sip_dns", FieldKind::Ipv4, 4, kR | kW | kC, 0, 0, RowCodec::None},
    {"tcp_udp_ptr", FieldKind::U16, 2, kR | kW, 0, 65535, RowCodec::None},
    {"sip_reg_exp_time", FieldKind::U32, 4, kR | kW, 0, 3600, RowCodec::None},
    {"sip_rereg_head_start_time", FieldKind::U32, 4, kR | kW, 0, 360, RowCodec::None},
    {"host_part_uri", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"sip_status", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"sip_registrar", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"softswitch", FieldKind::U32, 4, kR | kW | kC, 0, 0, RowCodec::None},
    {"sip_response_table", FieldKind::Str, 4, kR | kW, kTable, 0, RowCodec::None},
    {"sip_option_transmit_control", FieldKind::U8, 1, kR | kW | kC, kOpt, 0, RowCodec::None},
    {"sip_uri_format", FieldKind::U8, 1, kR | kW | kC, kOpt, 0, RowCodec::None},
    {"redundant_sip_agent_ptr", FieldKind::U16, 2, kR | kW | kC, kOpt, 0, RowCodec::None},
};
constexpr AlarmSpec kSipAgentConfigDataAlarms[] = {
    {0, "SIP UA register name"},
    {1, "SIP UA register reach"},
    {2, "SIP UA register connect"},
    {3, "SIP UA register validate"},
    {4, "SIP UA register auth"},
    {5, "SIP UA register timeout"},
    {6, "SIP UA register fail"},
};
constexpr AttrSpec kSipAgentPerfMonHistDataAttrs[] = {
    {"interval_end_time", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"threshold_data_half_id", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"transactions", FieldKind::U32, 4, kR, kOpt, 0, RowCodec::None},
    {"rx_invite_reqs", FieldKind::U32, 4, kR, kOpt, 0, RowCodec::None},
    {"rx_invite_retrans", FieldKind::U32, 4, kR, kOpt, 0, RowCodec::None},
    {"rx_noninvite_reqs", FieldKind::U32, 4, kR, kOpt, 0, RowCodec::None},
    {"rx_noninvite_retrans", FieldKind::U32, 4, kR, kOpt, 0, RowCodec::None},
    {"rx_response", FieldKind::U32, 4, kR, kOpt, 0, RowCodec::None},
    {"rx_response_retransmissions", FieldKind::U32, 4, kR, kOpt, 0, RowCodec::None},
    {"tx_invite_reqs", FieldKind::U32, 4, kR, kOpt, 0, RowCodec::None},
    {"tx_invite_retrans", FieldKind::U32, 4, kR, kOpt, 0, RowCodec::None},
    {"tx_noninvite_reqs", FieldKind::U32, 4, kR, kOpt, 0, RowCodec::None},
    {"tx_noninvite_retrans", FieldKind::U32, 4, kR, kOpt, 0, RowCodec::None},
    {"tx_response", FieldKind::U32, 4, kR, kOpt, 0, RowCodec::None},
    {"tx_response_retransmissions", FieldKind::U32, 4, kR, kOpt, 0, RowCodec::None},
};
constexpr AlarmSpec kSipAgentPerfMonHistDataAlarms[] = {
    {0, "SIPAMD Rx invite req"},
    {1, "SIPAMD Rx invite req retransmission"},
    {2, "SIPAMD Rx noninvite req"},
    {3, "SIPAMD Rx noninvite req retransmission"},
    {4, "SIPAMD Rx response"},
    {5, "SIPAMD Rx response retransmission"},
};
constexpr AttrSpec kSipCallInitiationPerfMonHistDataAttrs[] = {
    {"interval_end_time", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"threshold_data_half_id", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"failed_to_connect_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"failed_to_validate_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"timeout_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"failure_received_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"failed_to_authenticate_counter", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
};
constexpr AlarmSpec kSipCallInitiationPerfMonHistDataAlarms[] = {
    {0, "SIP call PM failed connect"},
    {1, "SIP call PM failed to validate"},
    {2, "SIP call PM timeout"},
    {3, "SIP call PM failure error code received"},
    {4, "SIP call PM failed to authenticate"},
};
constexpr AttrSpec kSipUserDataAttrs[] = {
    {"sip_agent_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"user_part_aor", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"sip_display_name", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"username_and_password", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"voicemail_server_sip_uri", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"voicemail_subscription_expiration_time", FieldKind::U32, 4, kR | kW | kC, 0, 3600, RowCodec::None},
    {"network_dial_plan_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"application_services_profile_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"feature_code_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"pptp_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"release_timer", FieldKind::U8, 1, kR | kW, kOpt, 10, RowCodec::None},
    {"roh_timer", FieldKind::U8, 1, kR | kW, kOpt, 15, RowCodec::None},
};
constexpr AlarmSpec kSipUserDataAlarms[] = {
    {0, "SIP UA register auth"},
    {1, "SIP UA register timeout"},
    {2, "SIP UA register fail"},
};
constexpr AttrSpec kMgcConfigDataAttrs[] = {
    {"primary_mgc", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"secondary_mgc", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"tcp_udp_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"version", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"message_format", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"maximum_retry_time", FieldKind::U16, 2, kR | kW, kOpt, 0, RowCodec::None},
    {"maximum_retry_attempts", FieldKind::U16, 2, kR | kW | kC, kOpt, 0, RowCodec::None},
    {"service_change_delay", FieldKind::U16, 2, kR | kW, kOpt, 0, RowCodec::None},
    {"termination_id_base", FieldKind::Str, 25, kR | kW, kOpt, 0, RowCodec::None},
    {"softswitch", FieldKind::U32, 4, kR | kW | kC, 0, 0, RowCodec::None},
    {"message_id_ptr", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
};
constexpr AlarmSpec kMgcConfigDataAlarms[] = {
    {0, "Timeout"},
};
constexpr AttrSpec kMgcPerfMonHistDataAttrs[] = {
    {"interval_end_time", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"threshold_data_half_id", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"received_messages", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"received_octets", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"sent_messages", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"sent_octets", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"protocol_errors", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"transport_losses", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"last_detected_event", FieldKind::U8, 1, kR, 0, 0, RowCodec::None},
    {"last_detected_event_time", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
    {"last_detected_reset_time", FieldKind::U32, 4, kR, 0, 0, RowCodec::None},
};
constexpr AlarmSpec kMgcPerfMonHistDataAlarms[] = {
    {0, "MGCP protocol errors"},
    {1, "MGCP transport losses"},
};
constexpr AttrSpec kLargeStringAttrs[] = {
    {"number_of_parts", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"part_1", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"part_2", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"part_3", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"part_4", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"part_5", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"part_6", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"part_7", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"part_8", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"part_9", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"part_10", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"part_11", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"part_12", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"part_13", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"part_14", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"part_15", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
};
constexpr AttrSpec kOnuRemoteDebugAttrs[] = {
    {"command_format", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"command", FieldKind::Str, 25, kR | kW, 0, 0, RowCodec::None},
    {"replay_table", FieldKind::Str, 4, kR, kTable, 0, RowCodec::None},
};
constexpr AttrSpec kEquipmentExtensionPackageAttrs[] = {
    {"environmental_sense", FieldKind::U16, 2, kR | kW, kOpt, 0, RowCodec::None},
    {"contact_closure_output", FieldKind::U16, 2, kR | kW, kOpt, 0, RowCodec::None},
};
constexpr AlarmSpec kEquipmentExtensionPackageAlarms[] = {
    {0, "Reserved"},
    {1, "Sense point 1"},
    {2, "Sense point 2"},
    {3, "Sense point 3"},
    {4, "Sense point 4"},
    {5, "Sense point 5"},
    {6, "Sense point 6"},
    {7, "Sense point 7"},
    {8, "Sense point 8"},
};
constexpr AttrSpec kExtendedVlanTaggingOperationConfigurationDataAttrs[] = {
    {"association_type", FieldKind::U8, 1, kR | kW | kC, 0, 0, RowCodec::None},
    {"received_vlan_tagging_operation_table_max_size", FieldKind::U16, 2, kR, 0, 0, RowCodec::None},
    {"input_tpid", FieldKind::U16, 2, kR | kW, 0, 0, RowCodec::None},
    {"output_tpid", FieldKind::U16, 2, kR | kW, 0, 0, RowCodec::None},
    {"downstream_mode", FieldKind::U8, 1, kR | kW, 0, 0, RowCodec::None},
    {"received_frame_vlan_tagging_operation_table",
     FieldKind::Str, 16, kR | kW, kTable, 0, RowCodec::VlanTaggingOperation},
    {"associated_me_pointer", FieldKind::U16, 2, kR | kW | kC, 0, 0, RowCodec::None},
    {"dscp_to_pbit_mapping", FieldKind::Str, 24, kR | kW, kOpt, 0, RowCodec::None},
};

constexpr ClassSpec kClasses0To171[] = {
    {0, "NoData", kOpG, 0, kR, {}, {}},
    {2, "OntData", kOpG | kOpS | kOpGA | kOpGAN | kOpMU | kOpMUN | kOpMR, 0, kR, kOntDataAttrs, {}},
    {4, "PonIfLineCard", kOpG, 0, kR, kPonIfLineCardAttrs, {}},
    {5, "Cardholder", kOpG | kOpS, 0, kR, kCardholderAttrs, kCardholderAlarms},
    {6, "CircuitPack", kOpG | kOpS | kOpRB, kOpC | kOpD | kOpT, kR | kC, kCircuitPackAttrs, kCircuitPackAlarms},
    {7, "SoftwareImage", kOpG, 0, kR, kSoftwareImageAttrs, {}},
    {11, "PptpEthernetUni", kOpG | kOpS, 0, kR | kC, kPptpEthernetUniAttrs, kPptpEthernetUniAlarms},
    {24, "EthernetPerfMonHistData", kOpC | kOpD | kOpG | kOpS, 0, kR | kC,
     kEthernetPerfMonHistDataAttrs,
     kEthernetPerfMonHistDataAlarms},
    {40, "PonPhysicalPathTp", kOpG, 0, kR | kC, {}, {}},
    {45, "MacBridgeServiceProfile", kOpC | kOpD | kOpG | kOpS, 0, kR | kC, kMacBridgeServiceProfileAttrs, {}},
    {46, "MacBridgeConfigurationData", kOpG, 0, kR, kMacBridgeConfigurationDataAttrs, {}},
    {47, "MacBridgePortConfigurationData", kOpC | kOpD | kOpG | kOpS, 0, kR | kC,
     kMacBridgePortConfigurationDataAttrs,
     kMacBridgePortConfigurationDataAlarms},
    {48, "MacBridgePortDesignationData", kOpG, 0, kR, kMacBridgePortDesignationDataAttrs, {}},
    {49, "MacBridgePortFilterTableData", kOpG | kOpS | kOpGN, 0, kR | kC, kMacBridgePortFilterTableDataAttrs, {}},
    {50, "MacBridgePortBridgeTableData", kOpG | kOpGN, 0, kR | kC, kMacBridgePortBridgeTableDataAttrs, {}},
    {51, "MacBridgePerfMonHistData", kOpC | kOpD | kOpG | kOpS, 0, kR | kC,
     kMacBridgePerfMonHistDataAttrs,
     kMacBridgePerfMonHistDataAlarms},
    {52, "MacBridgePortPerfMonHistData", kOpC | kOpD | kOpG | kOpS, 0, kR | kC,
     kMacBridgePortPerfMonHistDataAttrs,
     kMacBridgePortPerfMonHistDataAlarms},
    {53, "PptpPotsUni", kOpG | kOpS, 0, kR | kC, kPptpPotsUniAttrs, {}},
    {58, "VoiceServiceProfile", kOpC | kOpD | kOpG | kOpS, 0, kR | kC,
     kVoiceServiceProfileAttrs,
     kVoiceServiceProfileAlarms},
    {78, "VlanTaggingOperationConfigurationData", kOpC | kOpD | kOpG | kOpS, 0, kR | kC,
     kVlanTaggingOperationConfigurationDataAttrs,
     {}},
    {79, "MacBridgePortFilterPreAssignTable", kOpG | kOpS, 0, kR | kC, kMacBridgePortFilterPreAssignTableAttrs, {}},
    {82, "PptpVideoUni", kOpG | kOpS, 0, kR | kC, kPptpVideoUniAttrs, kPptpVideoUniAlarms},
    {83, "PptpLctUni", kOpG | kOpS, 0, kR | kC, kPptpLctUniAttrs, {}},
    {84, "VlanTaggingFilterData", kOpC | kOpD | kOpG | kOpS, 0, kR | kC, kVlanTaggingFilterDataAttrs, {}},
    {89, "EthernetPerfMonHistData2", kOpC | kOpD | kOpG | kOpS, 0, kR | kC,
     kEthernetPerfMonHistData2Attrs,
     kEthernetPerfMonHistData2Alarms},
    {90, "PptpVideoAni", kOpG | kOpS, 0, kR | kC, kPptpVideoAniAttrs, kPptpVideoAniAlarms},
    {91, "Pptp80211Uni", kOpG | kOpS, 0, kR | kC, kPptp80211UniAttrs, {}},
    {130, "Ieee8021pMapperServiceProfile", kOpC | kOpD | kOpG | kOpS, 0, kR | kC,
     kIeee8021pMapperServiceProfileAttrs,
     {}},
    {131, "OltG", kOpG | kOpS, 0, kR, kOltGAttrs, {}},
    {133, "OnuPowerShedding", kOpG | kOpS, 0, kR, kOnuPowerSheddingAttrs, {}},
    {134, "IpHostConfigData", kOpG | kOpS | kOpT, 0, kR, kIpHostConfigDataAttrs, {}},
    {135, "IpHostPerfMonHistData", kOpC | kOpD | kOpG | kOpS, 0, kR,
     kIpHostPerfMonHistDataAttrs,
     kIpHostPerfMonHistDataAlarms},
    {136, "TcpUdpConfigData", kOpC | kOpD | kOpG | kOpS, 0, kR, kTcpUdpConfigDataAttrs, {}},
    {137, "NetworkAddress", kOpC | kOpD | kOpG | kOpS, 0, kR, kNetworkAddressAttrs, {}},
    {138, "VoIPConfigData", kOpG | kOpS, 0, kR, kVoIPConfigDataAttrs, kVoIPConfigDataAlarms},
    {139, "VoIPVoiceCtp", kOpC | kOpD | kOpG | kOpS, 0, kR | kC, kVoIPVoiceCtpAttrs, {}},
    {140, "CallControlPerfMonHistData", kOpC | kOpD | kOpG | kOpS, 0, kR,
     kCallControlPerfMonHistDataAttrs,
     kCallControlPerfMonHistDataAlarms},
    {141, "VoIPLineStatus", kOpG, 0, kR, kVoIPLineStatusAttrs, {}},
    {142, "VoIPMediaProfile", kOpC | kOpD | kOpG | kOpS, 0, kR, kVoIPMediaProfileAttrs, {}},
    {143, "RtpProfileData", kOpC | kOpD | kOpG | kOpS, 0, kR, kRtpProfileDataAttrs, {}},
    {144, "RtpPerfMonHistData", kOpC | kOpD | kOpG | kOpS, 0, kR,
     kRtpPerfMonHistDataAttrs,
     kRtpPerfMonHistDataAlarms},
    {145, "NetworkDialPlanTable", kOpC | kOpD | kOpG | kOpS | kOpGN, 0, kR, kNetworkDialPlanTableAttrs, {}},
    {146, "VoIPApplicationServiceProfile", kOpC | kOpD | kOpG | kOpS, 0, kR, kVoIPApplicationServiceProfileAttrs, {}},
    {147, "VoIPFeatureAccessCodes", kOpC | kOpD | kOpG | kOpS, 0, kR, kVoIPFeatureAccessCodesAttrs, {}},
    {148, "AuthenticationSecurityMethod", kOpC | kOpD | kOpG | kOpS, 0, kR, kAuthenticationSecurityMethodAttrs, {}},
    {150, "SipAgentConfigData", kOpC | kOpD | kOpG | kOpS, 0, kR,
     kSipAgentConfigDataAttrs,
     kSipAgentConfigDataAlarms},
    {151, "SipAgentPerfMonHistData", kOpC | kOpD | kOpG | kOpS, 0, kR | kC,
     kSipAgentPerfMonHistDataAttrs,
     kSipAgentPerfMonHistDataAlarms},
    {152, "SipCallInitiationPerfMonHistData", kOpC | kOpD | kOpG | kOpS, 0, kR | kC,
     kSipCallInitiationPerfMonHistDataAttrs,
     kSipCallInitiationPerfMonHistDataAlarms},
    {153, "SipUserData", kOpC | kOpD | kOpG | kOpS, 0, kR | kC, kSipUserDataAttrs, kSipUserDataAlarms},
    {155, "MgcConfigData", kOpC | kOpD | kOpG | kOpS, 0, kR, kMgcConfigDataAttrs, kMgcConfigDataAlarms},
    {156, "MgcPerfMonHistData", kOpC | kOpD | kOpG | kOpS, 0, kR | kC,
     kMgcPerfMonHistDataAttrs,
     kMgcPerfMonHistDataAlarms},
    {157, "LargeString", kOpC | kOpD | kOpG | kOpS, 0, kR | kC, kLargeStringAttrs, {}},
    {158, "OnuRemoteDebug", kOpG | kOpS | kOpGN, 0, kR, kOnuRemoteDebugAttrs, {}},
    {160, "EquipmentExtensionPackage", kOpG | kOpS, 0, kR,
     kEquipmentExtensionPackageAttrs,
     kEquipmentExtensionPackageAlarms},
    {171, "ExtendedVlanTaggingOperationConfigurationData", kOpC | kOpD | kOpG | kOpS | kOpGN, 0, kR | kC,
     kExtendedVlanTaggingOperationConfigurationDataAttrs,
     {}},
};

}  // namespace

std::span<const ClassSpec> catalogue_classes_0_171() { return kClasses0To171; }

}  // namespace wuro::omci::detail
