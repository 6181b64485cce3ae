// Protocol code tables and branch and object-type codes of the dictionary
// module.

#include "wuro/lib/paxu/paxu_defs.h"

namespace wuro::paxu {
namespace {

constexpr CodeName kBranchEntries[] = {
    {0x00, "End of Branches"},
    {0x0C, "Object Context"},
    {0x6E, "Generic"},
    {0xDE, "Device"},
    {0x07, "PON Port"},
    {0xE7, "ETH Port"},
    {0x01, "PON Link"},
    {0xEC, "ETH Channel"},
    {0x7F, "Traffic Profile"},
    {0x7C, "Traffic Control"},
    {0xF0, "Queue"},
    {0x5D, "L2 Switching Domain"},
    {0x10, "PLOAM"},
    {0xCC, "MPCP"},
    {0x1D, "LLDP"},
    {0xCA, "Cascading"},
    {0xC1, "OMCI"},
    {0x0A, "OAM"},
    {0xCD, "Calibration Data"},
    {0xE5, "Environment and Sensors"},
    {0x66, "Logging"},
    {0xCF, "Control Frame Redirect"},
    {0x5E, "Security"},
    {0x71, "PAXU"},
    {0x79, "Timing"},
    {0x05, "Protection Switching"},
    {0x09, "Power Management"},
    {0xDB, "Debug"},
    {0xB5, "Bist"},
    {0x7A, "Priority Map"},
    {0x20, "Rogue ONU"},
    {0xAA, "MKA"},
    {0xD6, "Diagnostics"},
};

constexpr CodeName kObjectTypeEntries[] = {
    {0x0BAD, "Invalid Object"},
    {0x0C7A, "CorTag"},
    {0x0DCE, "Device"},
    {0x0007, "PON Port"},
    {0x0E07, "ETH Port"},
    {0x0011, "PON Link"},
    {0x0ECA, "ETH Channel"},
    {0x070F, "Traffic Profile"},
    {0x07C0, "Traffic Control"},
    {0x0FF0, "Queue"},
    {0x025D, "L2 Switching Domain"},
    {0x0CFF, "Protocol Filter"},
    {0x017A, "Priority Map"},
};

constexpr CodeName kPaxuOpcodeEnumEntries[] = {
    {0x00, "reserved"},
    {0x01, "get_request"},
    {0x02, "get_response"},
    {0x03, "set_request"},
    {0x04, "set_response"},
    {0x41, "get_request_saved"},
    {0x42, "get_response_saved"},
    {0x43, "set_request_saved"},
    {0x44, "set_response_saved"},
    {0x81, "get_request_pers"},
    {0x82, "get_response_pers"},
    {0x83, "set_request_pers"},
    {0x84, "set_response_pers"},
    {0xC1, "get_request_syst"},
    {0xC2, "get_response_syst"},
    {0xC3, "set_request_syst"},
    {0xC4, "set_response_syst"},
    {0xF7, "file_transfer"},
    {0xD5, "data_stream"},
    {0xAE, "autonomous_event"},
    {0xE1, "read_request"},
    {0xE2, "read_response"},
    {0xE3, "write_request"},
    {0xE4, "write_response"},
};

constexpr CodeName kPaxuRspCodeEnumEntries[] = {
    {0x80, "no_error"},
    {0x86, "bad_parameters"},
    {0x87, "no_resources"},
    {0x88, "system_busy"},
    {0xA0, "undetermined_error"},
    {0xA1, "unsupported"},
    {0xA3, "hardware_failure"},
    {0xA4, "overflow"},
    {0xA5, "no_match"},
    {0xA6, "bad_state"},
};

constexpr CodeName kPaxuHwAccessEnumEntries[] = {
    {0xF001, "bridge"},
    {0xF002, "dpram"},
    {0xF003, "serdes"},
    {0xF004, "ahb"},
};

constexpr CodeName kPaxuPonModeEnumEntries[] = {
    {1, "10g_epon"},
    {2, "xgs_pon"},
};

constexpr CodeName kPaxuObjectInstanceAliasEnumEntries[] = {
    {0x7FFFFFFF, "last_created"},
};

constexpr CodeName kPaxuPduEnumEntries[] = {
    {0, "info"},
    {1, "event_notification"},
    {254, "organization_specific"},
    {255, "reserved"},
};

constexpr CodeName kOamOpcodeEnumEntries[] = {
    {0, "information"},
    {1, "event"},
    {2, "variable_request"},
    {3, "variable_response"},
    {4, "loopback_control"},
    {254, "org_specific"},
};

constexpr CodeName kPaxuFileTransferOpcodeEnumEntries[] = {
    {0, "reserved"},
    {1, "write_request"},
    {2, "file_transfer_data"},
    {3, "file_transfer_ack"},
    {4, "read_request"},
};

constexpr CodeName kPaxuFileTransferRspCodeEnumEntries[] = {
    {0, "ok"},
    {1, "undefined"},
    {2, "not_found"},
    {3, "no_access"},
    {4, "full"},
    {5, "illegal_operation"},
    {6, "unknown_id"},
    {7, "bad_block"},
    {8, "timeout"},
    {9, "busy"},
    {10, "incompatible_file"},
    {11, "corrupted_file"},
};

constexpr CodeName kPaxuAdminStateEnumEntries[] = {
    {0, "unknown"},
    {1, "enabled"},
    {2, "disabled"},
};

constexpr CodeName kPaxuBootModeEnumEntries[] = {
    {1, "autonomous"},
    {2, "managed"},
};

constexpr CodeName kPaxuAutoSenseStateEnumEntries[] = {
    {1, "enabled"},
    {2, "disabled"},
    {3, "enabled_noflash"},
};

constexpr CodeName kPaxuNetworkProtocolEnumEntries[] = {
    {0, "none"},
    {1, "eapol"},
    {2, "dhcpv4"},
    {3, "dhcpv6"},
    {4, "arp"},
    {5, "igmp"},
    {6, "pppoe_dsc"},
};

constexpr CodeName kPaxuProtocolFilterActionEnumEntries[] = {
    {0, "drop"},
    {1, "umt"},
};

constexpr CodeName kPaxuL2sdSwitchingModeEnumEntries[] = {
    {0, "none"},
    {1, "ptmp"},
    {2, "ptp"},
};

constexpr CodeName kPaxuEncryptionModeEnumEntries[] = {
    {0, "unencrypted"},
    {1, "bidirectional"},
    {2, "reserved"},
    {3, "downstream"},
    {4, "integrity"},
};

constexpr CodeName kPaxuPswitchModeEnumEntries[] = {
    {0, "none"},
    {1, "active"},
    {2, "standby"},
};

constexpr CodeName kPaxuPwrmgtBudgetEnumEntries[] = {
    {0, "none"},
    {1, "max_pon_enabled"},
    {2, "minimum"},
    {3, "maximum"},
};

constexpr CodeName kPaxuBistStatusEnumEntries[] = {
    {0, "none"},
    {1, "passed"},
    {2, "unknown_error"},
    {0x8000, "interrupted_test"},
};

constexpr CodeName kPaxuTimingStateEnumEntries[] = {
    {0, "none"},
    {1, "synce"},
    {2, "disabled"},
    {3, "synce_and_1588"},
};

constexpr CodeName kPaxuCascStateEnumEntries[] = {
    {0, "none"},
    {1, "master"},
    {2, "disabled"},
    {3, "slave"},
};

constexpr CodeName kPaxuAlarmStateEnumEntries[] = {
    {0, "none"},
    {1, "raised"},
    {2, "clear"},
};

constexpr CodeName kPaxuPriClassEnumEntries[] = {
    {0, "none"},
    {1, "CoS"},
};

constexpr CodeName kPaxuLogLevelEnumEntries[] = {
    {0, "emergency"},
    {1, "alert"},
    {2, "critical"},
    {3, "error"},
    {4, "warning"},
    {5, "notice"},
    {6, "info"},
    {7, "debug"},
    {8, "trace"},
};

constexpr CodeName kPaxuLinkStateEnumEntries[] = {
    {0, "unknown"},
    {1, "registered"},
    {2, "deregistered"},
};

constexpr CodeName kPaxuSchedulingPolicyEnumEntries[] = {
    {0, "none"},
    {1, "dba"},
    {2, "ds_policer"},
    {3, "us_policer"},
    {4, "ds_shaper"},
    {5, "us_shaper"},
    {6, "cascading"},
};

constexpr CodeName kPaxuDeregistrationReasonEnumEntries[] = {
    {0, "not_applicable"},
    {1, "link_inactivity"},
    {2, "host_triggered"},
    {3, "degraded_rx_signal"},
    {4, "loss_of_ploam"},
    {5, "loss_of_key_sync"},
    {6, "tx_signal_drift"},
    {7, "differential_reach"},
    {8, "loss_of_omcc_channel"},
};

constexpr CodeName kPaxuHwFailureEnumEntries[] = {
    {0, "invalid"},
    {1, "none"},
    {2, "hw_not_supported"},
    {3, "apd_init_fail"},
    {4, "vapd_not_in_range"},
    {5, "init_tec_fail"},
    {6, "tec_fail"},
    {7, "power_mgt_fail"},
    {8, "bridge_asic_over_temp"},
    {9, "laser_driver_over_temp"},
    {10, "xcvr_temp_not_in_range"},
    {11, "tec_temp_not_in_range"},
    {12, "receiver_overload"},
    {13, "bridge_asic_under_temp"},
    {14, "calibration_parameters_missing"},
    {15, "dcxo_init_fail"},
    {16, "vcc_low_alarm"},
    {17, "vcc_high_alarm"},
};

constexpr CodeName kPaxuWarrantySealEnumEntries[] = {
    {0, "invalid"},
    {1, "ok"},
    {2, "optical_rx_overload"},
    {3, "temperature_check_disabled"},
    {4, "alarm_threshold_relaxed"},
};

constexpr CodeName kPaxuConnectivityAssociationStateEnumEntries[] = {
    {0, "unknown"},
    {1, "unsecured"},
    {2, "keys_loaded"},
    {3, "secured"},
};

constexpr CodeName kPaxuRogueOnuModeEnumEntries[] = {
    {0, "unknown"},
    {1, "enabled"},
    {2, "disabled"},
    {3, "on_timer"},
    {4, "on_deregistration"},
};

constexpr CodeName kPaxuAccessEnumEntries[] = {
    {0, "none"},
    {1, "rd"},
    {2, "wr"},
    {3, "rw"},
};

constexpr CodeName kPaxuPersistencyEnumEntries[] = {
    {0, "none"},
    {1, "saved"},
    {2, "pers"},
    {3, "syst"},
};

constexpr CodeName kPaxuEventGenerationEnumEntries[] = {
    {0, "none"},
    {1, "auto"},
};

constexpr CodeName kPaxuSupportStatusEnumEntries[] = {
    {0, "supported"},
    {1, "unsupported"},
    {2, "retired"},
    {3, "deprecated"},
};

constexpr CodeName kPaxuWhereSupportedEnumEntries[] = {
    {0, "nni"},
    {1, "pon"},
    {2, "uni"},
};

constexpr CodeName kPaxuBaseTypeEnumEntries[] = {
    {0, "none"},
    {1, "ui"},
    {2, "si"},
    {3, "enum"},
    {4, "oa"},
    {5, "CA"},
    {6, "mac"},
    {7, "VD"},
    {8, "OC"},
};

constexpr CodeName kPaxuLeafTypeEnumEntries[] = {
    {0, "unkn"},
    {1, "attr"},
    {2, "alarm"},
    {3, "stat"},
    {4, "action"},
};

}  // namespace

constinit const NameToCode paxu_branches_enum_key_to_val{kBranchEntries};
constinit const CodeToName paxu_branches_enum_val_to_key{kBranchEntries};
constinit const NameToCode paxu_object_types_enum_key_to_val{kObjectTypeEntries};
constinit const CodeToName paxu_object_types_enum_val_to_key{kObjectTypeEntries};

constinit const NameToCode paxu_opcode_enum_key_to_val{kPaxuOpcodeEnumEntries};
constinit const CodeToName paxu_opcode_enum_val_to_key{kPaxuOpcodeEnumEntries};
constinit const NameToCode paxu_rsp_code_enum_key_to_val{kPaxuRspCodeEnumEntries};
constinit const CodeToName paxu_rsp_code_enum_val_to_key{kPaxuRspCodeEnumEntries};
constinit const NameToCode paxu_hw_access_enum_key_to_val{kPaxuHwAccessEnumEntries};
constinit const CodeToName paxu_hw_access_enum_val_to_key{kPaxuHwAccessEnumEntries};
constinit const NameToCode paxu_pon_mode_enum_key_to_val{kPaxuPonModeEnumEntries};
constinit const CodeToName paxu_pon_mode_enum_val_to_key{kPaxuPonModeEnumEntries};
constinit const NameToCode paxu_object_instance_alias_enum_key_to_val{kPaxuObjectInstanceAliasEnumEntries};
constinit const CodeToName paxu_object_instance_alias_enum_val_to_key{kPaxuObjectInstanceAliasEnumEntries};
constinit const NameToCode paxu_pdu_enum_key_to_val{kPaxuPduEnumEntries};
constinit const CodeToName paxu_pdu_enum_val_to_key{kPaxuPduEnumEntries};
constinit const NameToCode oam_opcode_enum_key_to_val{kOamOpcodeEnumEntries};
constinit const CodeToName oam_opcode_enum_val_to_key{kOamOpcodeEnumEntries};
constinit const NameToCode paxu_file_transfer_opcode_enum_key_to_val{kPaxuFileTransferOpcodeEnumEntries};
constinit const CodeToName paxu_file_transfer_opcode_enum_val_to_key{kPaxuFileTransferOpcodeEnumEntries};
constinit const NameToCode paxu_file_transfer_rsp_code_enum_key_to_val{kPaxuFileTransferRspCodeEnumEntries};
constinit const CodeToName paxu_file_transfer_rsp_code_enum_val_to_key{kPaxuFileTransferRspCodeEnumEntries};
constinit const NameToCode paxu_admin_state_enum_key_to_val{kPaxuAdminStateEnumEntries};
constinit const CodeToName paxu_admin_state_enum_val_to_key{kPaxuAdminStateEnumEntries};
constinit const NameToCode paxu_boot_mode_enum_key_to_val{kPaxuBootModeEnumEntries};
constinit const CodeToName paxu_boot_mode_enum_val_to_key{kPaxuBootModeEnumEntries};
constinit const NameToCode paxu_auto_sense_state_enum_key_to_val{kPaxuAutoSenseStateEnumEntries};
constinit const CodeToName paxu_auto_sense_state_enum_val_to_key{kPaxuAutoSenseStateEnumEntries};
constinit const NameToCode paxu_network_protocol_enum_key_to_val{kPaxuNetworkProtocolEnumEntries};
constinit const CodeToName paxu_network_protocol_enum_val_to_key{kPaxuNetworkProtocolEnumEntries};
constinit const NameToCode paxu_protocol_filter_action_enum_key_to_val{kPaxuProtocolFilterActionEnumEntries};
constinit const CodeToName paxu_protocol_filter_action_enum_val_to_key{kPaxuProtocolFilterActionEnumEntries};
constinit const NameToCode paxu_l2sd_switching_mode_enum_key_to_val{kPaxuL2sdSwitchingModeEnumEntries};
constinit const CodeToName paxu_l2sd_switching_mode_enum_val_to_key{kPaxuL2sdSwitchingModeEnumEntries};
constinit const NameToCode paxu_encryption_mode_enum_key_to_val{kPaxuEncryptionModeEnumEntries};
constinit const CodeToName paxu_encryption_mode_enum_val_to_key{kPaxuEncryptionModeEnumEntries};
constinit const NameToCode paxu_pswitch_mode_enum_key_to_val{kPaxuPswitchModeEnumEntries};
constinit const CodeToName paxu_pswitch_mode_enum_val_to_key{kPaxuPswitchModeEnumEntries};
constinit const NameToCode paxu_pwrmgt_budget_enum_key_to_val{kPaxuPwrmgtBudgetEnumEntries};
constinit const CodeToName paxu_pwrmgt_budget_enum_val_to_key{kPaxuPwrmgtBudgetEnumEntries};
constinit const NameToCode paxu_bist_status_enum_key_to_val{kPaxuBistStatusEnumEntries};
constinit const CodeToName paxu_bist_status_enum_val_to_key{kPaxuBistStatusEnumEntries};
constinit const NameToCode paxu_timing_state_enum_key_to_val{kPaxuTimingStateEnumEntries};
constinit const CodeToName paxu_timing_state_enum_val_to_key{kPaxuTimingStateEnumEntries};
constinit const NameToCode paxu_casc_state_enum_key_to_val{kPaxuCascStateEnumEntries};
constinit const CodeToName paxu_casc_state_enum_val_to_key{kPaxuCascStateEnumEntries};
constinit const NameToCode paxu_alarm_state_enum_key_to_val{kPaxuAlarmStateEnumEntries};
constinit const CodeToName paxu_alarm_state_enum_val_to_key{kPaxuAlarmStateEnumEntries};
constinit const NameToCode paxu_pri_class_enum_key_to_val{kPaxuPriClassEnumEntries};
constinit const CodeToName paxu_pri_class_enum_val_to_key{kPaxuPriClassEnumEntries};
constinit const NameToCode paxu_log_level_enum_key_to_val{kPaxuLogLevelEnumEntries};
constinit const CodeToName paxu_log_level_enum_val_to_key{kPaxuLogLevelEnumEntries};
constinit const NameToCode paxu_link_state_enum_key_to_val{kPaxuLinkStateEnumEntries};
constinit const CodeToName paxu_link_state_enum_val_to_key{kPaxuLinkStateEnumEntries};
constinit const NameToCode paxu_scheduling_policy_enum_key_to_val{kPaxuSchedulingPolicyEnumEntries};
constinit const CodeToName paxu_scheduling_policy_enum_val_to_key{kPaxuSchedulingPolicyEnumEntries};
constinit const NameToCode paxu_deregistration_reason_enum_key_to_val{kPaxuDeregistrationReasonEnumEntries};
constinit const CodeToName paxu_deregistration_reason_enum_val_to_key{kPaxuDeregistrationReasonEnumEntries};
constinit const NameToCode paxu_hw_failure_enum_key_to_val{kPaxuHwFailureEnumEntries};
constinit const CodeToName paxu_hw_failure_enum_val_to_key{kPaxuHwFailureEnumEntries};
constinit const NameToCode paxu_warranty_seal_enum_key_to_val{kPaxuWarrantySealEnumEntries};
constinit const CodeToName paxu_warranty_seal_enum_val_to_key{kPaxuWarrantySealEnumEntries};
constinit const NameToCode paxu_connectivity_association_state_enum_key_to_val{kPaxuConnectivityAssociationStateEnumEntries};
constinit const CodeToName paxu_connectivity_association_state_enum_val_to_key{kPaxuConnectivityAssociationStateEnumEntries};
constinit const NameToCode paxu_rogue_onu_mode_enum_key_to_val{kPaxuRogueOnuModeEnumEntries};
constinit const CodeToName paxu_rogue_onu_mode_enum_val_to_key{kPaxuRogueOnuModeEnumEntries};
constinit const NameToCode paxu_access_enum_key_to_val{kPaxuAccessEnumEntries};
constinit const CodeToName paxu_access_enum_val_to_key{kPaxuAccessEnumEntries};
constinit const NameToCode paxu_persistency_enum_key_to_val{kPaxuPersistencyEnumEntries};
constinit const CodeToName paxu_persistency_enum_val_to_key{kPaxuPersistencyEnumEntries};
constinit const NameToCode paxu_event_generation_enum_key_to_val{kPaxuEventGenerationEnumEntries};
constinit const CodeToName paxu_event_generation_enum_val_to_key{kPaxuEventGenerationEnumEntries};
constinit const NameToCode paxu_support_status_enum_key_to_val{kPaxuSupportStatusEnumEntries};
constinit const CodeToName paxu_support_status_enum_val_to_key{kPaxuSupportStatusEnumEntries};
constinit const NameToCode paxu_where_supported_enum_key_to_val{kPaxuWhereSupportedEnumEntries};
constinit const CodeToName paxu_where_supported_enum_val_to_key{kPaxuWhereSupportedEnumEntries};
constinit const NameToCode paxu_base_type_enum_key_to_val{kPaxuBaseTypeEnumEntries};
constinit const CodeToName paxu_base_type_enum_val_to_key{kPaxuBaseTypeEnumEntries};
constinit const NameToCode paxu_leaf_type_enum_key_to_val{kPaxuLeafTypeEnumEntries};
constinit const CodeToName paxu_leaf_type_enum_val_to_key{kPaxuLeafTypeEnumEntries};

}  // namespace wuro::paxu
