// The current codec set: R4.1.0 and later, and OLTs whose release is not
// known yet. One entry per record- or table-valued attribute; fields in wire
// order.

#include "wuro/lib/paxu/paxu_codec_tables.h"

namespace wuro::paxu {
namespace {

using detail::CodecSpec;

constexpr CodecSpec kDefaultCodecs[] = {
    {"Generic Sequence TLV", CodecShape::Record, {{{"Last Sequence", EcType::UI}, {"Sequence Number", EcType::UI}}}, "decode_sequence_tlv", ""},
    {"Generic Threshold Crossing Alarm Table", CodecShape::Table, {{{"Stats ID", EcType::VD}, {"High", EcType::UI}, {"Low", EcType::UI}}}, "decode_threshx_alm_tbl", ""},
    {"Generic Action Add Threshold Crossing Alarm entry", CodecShape::Record, {{{"Stats ID", EcType::VD}, {"High", EcType::UI}, {"Low", EcType::UI}}}, "decode_act_add_threshold_crossing_alarm_entry", "encode_act_add_threshold_crossing_alarm_entry"},
    {"Generic Action Remove Threshold Crossing Alarm entry", CodecShape::Record, {{{"Stats ID", EcType::VD}, {"High", EcType::UI}, {"Low", EcType::UI}}}, "decode_act_remove_threshold_crossing_alarm_entry", "encode_act_remove_threshold_crossing_alarm_entry"},
    {"Device Selected Firmware Version", CodecShape::Record, {{{"App Kind", EcType::CA}, {"Rlse Ver", EcType::CA}, {"Build SHA", EcType::CA}, {"Replicate Number", EcType::UI}, {"Board Type", EcType::CA}}}, "decode_selected_firmware_version", ""},
    {"Device Selected Bootloader Version", CodecShape::Record, {{{"App Kind", EcType::CA}, {"Rlse Ver", EcType::CA}, {"Build SHA", EcType::CA}, {"Replicate Number", EcType::UI}, {"Board Type", EcType::CA}}}, "decode_selected_bootloader_version", ""},
    {"Device Running Firmware Version", CodecShape::Record, {{{"App Kind", EcType::CA}, {"Rlse Ver", EcType::CA}, {"Build SHA", EcType::CA}, {"Replicate Number", EcType::UI}, {"Build Date", EcType::UI}}}, "decode_running_firmware_version", ""},
    {"Device Running Bootloader Version", CodecShape::Record, {{{"App Kind", EcType::CA}, {"Rlse Ver", EcType::CA}, {"Build SHA", EcType::CA}, {"Replicate Number", EcType::UI}, {"Build Date", EcType::UI}}}, "decode_running_bootloader_version", ""},
    {"Device Firmware Info Table", CodecShape::Table, {{{"App Kind", EcType::CA}, {"Rlse Ver", EcType::CA}, {"Build SHA", EcType::CA}, {"Replicate Number", EcType::UI}, {"Build Date", EcType::UI}}}, "decode_firmware_info_table", ""},
    {"Device Management Lock", CodecShape::Record, {{{"expires_in", EcType::UI}, {"force", EcType::UI}}}, "decode_management_lock", "encode_management_lock"},
    {"Device Cookies", CodecShape::Table, {{{"key", EcType::OA}, {"value", EcType::OA}}}, "decode_cookies", "encode_cookies"},
    {"Device Reset Count", CodecShape::Record, {{{"power_up", EcType::UI}, {"soft_reset", EcType::UI}}}, "decode_reset_count", "encode_reset_count"},
    {"Device A2 EEPROM data", CodecShape::Record, {{{"seq_no", EcType::UI}, {"bytes", EcType::OA}}}, "decode_a2_eeprom", "encode_a2_eeprom"},
    {"Device Warranty Seal", CodecShape::Record, {{{"status", EcType::UI}, {"details", EcType::CA}, {"power_up_cnt", EcType::UI}, {"uptime", EcType::UI}, {"soft_reset_cnt", EcType::UI}}}, "decode_warranty_seal", "encode_warranty_seal"},
    {"Device I2C Admin State", CodecShape::Record, {{{"mst", EcType::UI}, {"slv", EcType::UI}}}, "decode_i2c_admin_state", "encode_i2c_admin_state"},
    {"Device Stat Near Full", CodecShape::Record, {{{"object", EcType::OC}, {"stat", EcType::VD}}}, "decode_stat_near_full", ""},
    {"Device Recovery Information", CodecShape::Record, {{{"Clean Runtime Interval", EcType::UI}, {"Recovery Bank", EcType::UI}}}, "decode_recovery_info", ""},
    {"L2 Switching Domain Learning MAC Table", CodecShape::Table, {{{"Link", EcType::OC}, {"MAC Address", EcType::MAC}}}, "decode_learned_mac_table", ""},
    {"L2 Switching Domain Static MAC Table", CodecShape::Table, {{{"Link", EcType::OC}, {"MAC Address", EcType::MAC}}}, "decode_static_mac_table", ""},
    {"L2 Switching Domain Blocked MAC Table", CodecShape::Table, {{{"Link", EcType::OC}, {"MAC Address", EcType::MAC}}}, "decode_blocked_mac_table", ""},
    {"L2 Switching Domain Action Add Static MAC entry", CodecShape::Record, {{{"Link", EcType::OC}, {"MAC Address", EcType::MAC}}}, "decode_act_add_static_mac_entry", "encode_act_add_static_mac_entry"},
    {"L2 Switching Domain Action Remove Static MAC entry", CodecShape::Record, {{{"Link", EcType::OC}, {"MAC Address", EcType::MAC}}}, "decode_act_remove_static_mac_entry", "encode_act_remove_static_mac_entry"},
    {"L2 Switching Domain Action Add Blocked MAC entry", CodecShape::Record, {{{"Link", EcType::OC}, {"MAC Address", EcType::MAC}}}, "decode_act_add_blocked_mac_entry", "encode_act_add_blocked_mac_entry"},
    {"L2 Switching Domain Action Remove Blocked MAC entry", CodecShape::Record, {{{"Link", EcType::OC}, {"MAC Address", EcType::MAC}}}, "decode_act_remove_blocked_mac_entry", "encode_act_remove_blocked_mac_entry"},
    {"PLOAM Degraded ONU Threshold", CodecShape::Record, {{{"Bip Error Ratio", EcType::UI}, {"Min Bip Sample", EcType::UI}, {"HEC Error Ratio", EcType::UI}, {"Min HEC Sample", EcType::UI}}}, "decode_degraded_onu_threshold", "encode_degraded_onu_threshold"},
    {"PLOAM Speed Capability", CodecShape::Table, {{{"down", EcType::UI}, {"up", EcType::UI}}}, "decode_speed_capability", ""},
    {"PLOAM Speed Selection", CodecShape::Table, {{{"down", EcType::UI}, {"up", EcType::UI}}}, "decode_speed_selection", "encode_speed_selection"},
    {"MPCP Speed Capability", CodecShape::Table, {{{"down", EcType::UI}, {"up", EcType::UI}}}, "decode_speed_capability", ""},
    {"MPCP Speed Selection", CodecShape::Table, {{{"down", EcType::UI}, {"up", EcType::UI}}}, "decode_speed_selection", "encode_speed_selection"},
    {"LLDP Host Switch TLV Table", CodecShape::Table, {{{"Type", EcType::UI}, {"Length", EcType::UI}, {"Value", EcType::OA}}}, "decode_host_switch_tlv_table", ""},
    {"Cascading VLAN", CodecShape::Record, {{{"tpid", EcType::UI}, {"cos", EcType::UI}, {"vid", EcType::UI}}}, "decode_vlan", "encode_vlan"},
    {"Cascading ID", CodecShape::Record, {{{"group", EcType::UI}, {"port", EcType::UI}}}, "decode_id", "encode_id"},
    {"Cascading Slave Delays", CodecShape::Table, {{{"slave_port_id", EcType::UI}, {"response_delay", EcType::UI}, {"network_delay", EcType::UI}}}, "decode_slave_delays", ""},
    {"Environment and Sensors Receive Power", CodecShape::Record, {{{"nW100", EcType::UI}, {"decidBm", EcType::SI}}}, "decode_rx_power", ""},
    {"Environment and Sensors Transmit Power", CodecShape::Record, {{{"nW100", EcType::UI}, {"decidBm", EcType::SI}}}, "decode_tx_power", ""},
    {"Environment and Sensors Transceiver Temperature Thresholds", CodecShape::Record, {{{"High Alarm", EcType::SI}, {"Low Alarm", EcType::SI}, {"High Warning", EcType::SI}, {"Low Warning", EcType::SI}}}, "decode_xcvr_temp_threshold_C", "encode_xcvr_temp_threshold_C"},
    {"Environment and Sensors VCC Threshold", CodecShape::Record, {{{"High Alarm", EcType::UI}, {"Low Alarm", EcType::UI}, {"High Warning", EcType::UI}, {"Low Warning", EcType::UI}}}, "decode_vcc_threshold_mV", "encode_vcc_threshold_mV"},
    {"Environment and Sensors Transmit Bias Threshold", CodecShape::Record, {{{"High Alarm", EcType::UI}, {"Low Alarm", EcType::UI}, {"High Warning", EcType::UI}, {"Low Warning", EcType::UI}}}, "decode_tx_bias_threshold_uA", "encode_tx_bias_threshold_uA"},
    {"Environment and Sensors Receive Power Threshold", CodecShape::Record, {{{"High Alarm", EcType::UI}, {"Low Alarm", EcType::UI}, {"High Warning", EcType::UI}, {"Low Warning", EcType::UI}}}, "decode_rx_power_threshold_100nW", "encode_rx_power_threshold_100nW"},
    {"Environment and Sensors Transmit Power Threshold", CodecShape::Record, {{{"High Alarm", EcType::UI}, {"Low Alarm", EcType::UI}, {"High Warning", EcType::UI}, {"Low Warning", EcType::UI}}}, "decode_tx_power_threshold_100nW", "encode_tx_power_threshold_100nW"},
    {"Environment and Sensors Laser Temperature Threshold", CodecShape::Record, {{{"High Alarm", EcType::SI}, {"Low Alarm", EcType::SI}, {"High Warning", EcType::SI}, {"Low Warning", EcType::SI}}}, "decode_laser_temp_threshold_C", "encode_laser_temp_threshold_C"},
    {"Environment and Sensors TEC Current Threshold", CodecShape::Record, {{{"High Alarm", EcType::SI}, {"Low Alarm", EcType::SI}, {"High Warning", EcType::SI}, {"Low Warning", EcType::SI}}}, "decode_tec_current_threshold_uA", "encode_tec_current_threshold_uA"},
    {"Environment and Sensors Alert Flags", CodecShape::Record, {{{"Alarm Flags", EcType::UI}, {"Warning Flags", EcType::UI}}}, "decode_alert_flags", ""},
    {"Logging Log Configuration Table", CodecShape::Table, {{{"Component", EcType::CA}, {"Log Table Level", EcType::UI}, {"Log Event Level", EcType::UI}}}, "decode_log_config_table", ""},
    {"Logging Log Table", CodecShape::Table, {{{"Index", EcType::UI}, {"Timestamp", EcType::UI}, {"Log Level", EcType::UI}, {"Component", EcType::CA}, {"Text", EcType::CA}, {"Debug", EcType::CA}}}, "decode_log_table", ""},
    {"Logging Log Table Filter", CodecShape::Record, {{{"Start Index", EcType::UI}, {"Start Timestamp", EcType::UI}, {"End Timestamp", EcType::UI}, {"Log Level", EcType::UI}, {"Component", EcType::CA}, {"Max", EcType::UI}}}, "decode_log_table_filter", "encode_log_table_filter"},
    {"Logging Last Log", CodecShape::Record, {{{"Timestamp", EcType::UI}, {"Log Level", EcType::UI}, {"Component", EcType::CA}, {"Text", EcType::CA}, {"Debug", EcType::CA}}}, "decode_last_log", ""},
    {"Logging Action Configure Log Level", CodecShape::Record, {{{"Component", EcType::CA}, {"Log Table Level", EcType::UI}, {"Log Event Level", EcType::UI}}}, "decode_act_config_log_level", "encode_act_config_log_level"},
    {"Control Frame Redirect Capture Protocols", CodecShape::Table, {{{"Protocol", EcType::UI}, {"Action", EcType::UI}}}, "decode_capture_protocols", "encode_capture_protocols"},
    {"Control Frame Redirect Link Capture VLAN", CodecShape::Record, {{{"TPID", EcType::UI}, {"VID", EcType::UI}}}, "decode_link_cap_vlan", "encode_link_cap_vlan"},
    {"Security Transmit Key", CodecShape::Record, {{{"Key Select", EcType::UI}, {"Key Value", EcType::OA}, {"First Packet Num", EcType::UI}}}, "decode_tx_key", "encode_tx_key"},
    {"Security Receive Key A", CodecShape::Record, {{{"Key Value", EcType::OA}, {"Key Select", EcType::UI}, {"First Packet Num", EcType::UI}}}, "decode_rx_key_a", "encode_rx_key_a"},
    {"Security Receive Key B", CodecShape::Record, {{{"Key Value", EcType::OA}, {"Key Select", EcType::UI}, {"First Packet Num", EcType::UI}}}, "decode_rx_key_b", "encode_rx_key_b"},
    {"PAXU Version", CodecShape::Record, {{{"Major", EcType::UI}, {"Minor", EcType::UI}, {"Patch", EcType::UI}}}, "decode_version", ""},
    {"PAXU Details", CodecShape::Table, {{{"CorTag", EcType::OC}, {"Attribute", EcType::VD}, {"Resp Code", EcType::UI}, {"Notes", EcType::CA}}}, "decode_details", ""},
    {"Timing Grand Master", CodecShape::Record, {{{"current_utc_offset", EcType::UI}, {"priority1", EcType::UI}, {"clock_class", EcType::UI}, {"accuracy", EcType::UI}, {"offset_scaled_log_variance", EcType::UI}, {"priority2", EcType::UI}, {"grandmaster_id", EcType::UI}, {"steps_removed", EcType::UI}, {"time_source", EcType::UI}}}, "decode_grand_master", ""},
    {"Timing Next Super Frame Counter Epoch", CodecShape::Record, {{{"sfc", EcType::UI}, {"epoch", EcType::UI}}}, "decode_next_sfc_epoch", ""},
    {"Timing Next Time Quanta Epoch", CodecShape::Record, {{{"tq", EcType::UI}, {"epoch", EcType::UI}}}, "decode_next_tq_epoch", ""},
    {"Protection Switching Detection Logic Period", CodecShape::Record, {{{"active", EcType::UI}, {"standby", EcType::UI}}}, "decode_detection_logic_period", "encode_detection_logic_period"},
    {"Protection Switching Cluster Fail", CodecShape::Record, {{{"onu_count", EcType::UI}, {"time_window", EcType::UI}}}, "decode_cluster_fail", "encode_cluster_fail"},
    {"Power Management Asic Process Frequency", CodecShape::Record, {{{"lvt", EcType::UI}, {"svt", EcType::UI}, {"hvt", EcType::UI}}}, "decode_asic_process_frequency", ""},};

}  // namespace

const PaxuCodecTable& paxu_decode_encode_dict() {
  static const PaxuCodecTable table("default", detail::entries_of(kDefaultCodecs, EncoderForm::PresentFields));
  return table;
}

}  // namespace wuro::paxu
