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

constexpr CodeName kPaxuOpcodeEnumKeys[] = {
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

constexpr CodeName kPaxuRspCodeEnumKeys[] = {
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

constexpr CodeName kPaxuHwAccessEnumKeys[] = {
    {0xF001, "bridge"},
    {0xF002, "dpram"},
    {0xF003, "serdes"},
    {0xF004, "ahb"},
};

constexpr CodeName kPaxuPonModeEnumKeys[] = {
    {1, "10g_epon"},
    {2, "xgs_pon"},
};

constexpr CodeName kPaxuObjectInstanceAliasEnumKeys[] = {
    {0x7FFFFFFF, "last_created"},
};

constexpr CodeName kPaxuPduEnumKeys[] = {
    {0, "info"},
    {1, "event_notification"},
    {254, "organization_specific"},
    {255, "reserved"},
};

constexpr CodeName kOamOpcodeEnumKeys[] = {
    {0, "information"},
    {1, "event"},
    {2, "variable_request"},
    {3, "variable_response"},
    {4, "loopback_control"},
    {254, "org_specific"},
};

constexpr CodeName kPaxuFileTransferOpcodeEnumKeys[] = {
    {0, "reserved"},
    {1, "write_request"},
    {2, "file_transfer_data"},
    {3, "file_transfer_ack"},
    {4, "read_request"},
};

constexpr CodeName kPaxuFileTransferRspCodeEnumKeys[] = {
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

constexpr CodeName kPaxuAdminStateEnumKeys[] = {
    {0, "unknown"},
    {1, "enabled"},
    {2, "disabled"},
};

constexpr CodeName kPaxuBootModeEnumKeys[] = {
    {1, "autonomous"},
    {2, "managed"},
};

constexpr CodeName kPaxuAutoSenseStateEnumKeys[] = {
    {1, "enabled"},
    {2, "disabled"},
    {3, "enabled_noflash"},
};

constexpr CodeName kPaxuNetworkProtocolEnumKeys[] = {
    {0, "none"},
    {1, "eapol"},
    {2, "dhcpv4"},
    {3, "dhcpv6"},
    {4, "arp"},
    {5, "igmp"},
    {6, "pppoe_dsc"},
};

constexpr CodeName kPaxuProtocolFilterActionEnumKeys[] = {
    {0, "drop"},
    {1, "umt"},
};

constexpr CodeName kPaxuL2sdSwitchingModeEnumKeys[] = {
    {0, "none"},
    {1, "ptmp"},
    {2, "ptp"},
};

constexpr CodeName kPaxuEncryptionModeEnumKeys[] = {
    {0, "unencrypted"},
    {1, "bidirectional"},
    {2, "reserved"},
    {3, "downstream"},
    {4, "integrity"},
};

constexpr CodeName kPaxuPswitchModeEnumKeys[] = {
    {0, "none"},
    {1, "active"},
    {2, "standby"},
};

constexpr CodeName kPaxuPwrmgtBudgetEnumKeys[] = {
    {0, "none"},
    {1, "max_pon_enabled"},
    {2, "minimum"},
    {3, "maximum"},
};

constexpr CodeName kPaxuBistStatusEnumKeys[] = {
    {0, "none"},
    {1, "passed"},
    {2, "unknown_error"},
    {0x8000, "interrupted_test"},
};

constexpr CodeName kPaxuTimingStateEnumKeys[] = {
    {0, "none"},
    {1, "synce"},
    {2, "disabled"},
    {3, "synce_and_1588"},
};

constexpr CodeName kPaxuCascStateEnumKeys[] = {
    {0, "none"},
    {1, "master"},
    {2, "disabled"},
    {3, "slave"},
};

constexpr CodeName kPaxuAlarmStateEnumKeys[] = {
    {0, "none"},
    {1, "raised"},
    {2, "clear"},
};

constexpr CodeName kPaxuPriClassEnumKeys[] = {
    {0, "none"},
    {1, "CoS"},
};

constexpr CodeName kPaxuLogLevelEnumKeys[] = {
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

constexpr CodeName kPaxuLinkStateEnumKeys[] = {
    {0, "unknown"},
    {1, "registered"},
    {2, "deregistered"},
};

constexpr CodeName kPaxuSchedulingPolicyEnumKeys[] = {
    {0, "none"},
    {1, "dba"},
    {2, "ds_policer"},
    {3, "us_policer"},
    {4, "ds_shaper"},
    {5, "us_shaper"},
    {6, "cascading"},
};

constexpr CodeName kPaxuDeregistrationReasonEnumKeys[] = {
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

constexpr CodeName kPaxuHwFailureEnumKeys[] = {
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

constexpr CodeName kPaxuWarrantySealEnumKeys[] = {
    {0, "invalid"},
    {1, "ok"},
    {2, "optical_rx_overload"},
    {3, "temperature_check_disabled"},
    {4, "alarm_threshold_relaxed"},
};

constexpr CodeName kPaxuConnectivityAssociationStateEnumKeys[] = {
    {0, "unknown"},
    {1, "unsecured"},
    {2, "keys_loaded"},
    {3, "secured"},
};

constexpr CodeName kPaxuRogueOnuModeEnumKeys[] = {
    {0, "unknown"},
    {1, "enabled"},
    {2, "disabled"},
    {3, "on_timer"},
    {4, "on_deregistration"},
};

constexpr CodeName kPaxuAccessEnumKeys[] = {
    {0, "none"},
    {1, "rd"},
    {2, "wr"},
    {3, "rw"},
};

constexpr CodeName kPaxuPersistencyEnumKeys[] = {
    {0, "none"},
    {1, "saved"},
    {2, "pers"},
    {3, "syst"},
};

constexpr CodeName kPaxuEventGenerationEnumKeys[] = {
    {0, "none"},
    {1, "auto"},
};

constexpr CodeName kPaxuSupportStatusEnumKeys[] = {
    {0, "supported"},
    {1, "unsupported"},
    {2, "retired"},
    {3, "deprecated"},
};

constexpr CodeName kPaxuWhereSupportedEnumKeys[] = {
    {0, "nni"},
    {1, "pon"},
    {2, "uni"},
};

constexpr CodeName kPaxuBaseTypeEnumKeys[] = {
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

constexpr CodeName kPaxuLeafTypeEnumKeys[] = {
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

constinit const NameToCode paxu_opcode_enum_key_to_val{kPaxuOpcodeEnumKeys};
constinit const CodeToName paxu_opcode_enum_val_to_key{kPaxuOpcodeEnumKeys};
constinit const NameToCode paxu_rsp_code_enum_key_to_val{kPaxuRspCodeEnumKeys};
constinit const CodeToName paxu_rsp_code_enum_val_to_key{kPaxuRspCodeEnumKeys};
constinit const NameToCode paxu_hw_access_enum_key_to_val{kPaxuHwAccessEnumKeys};
constinit const CodeToName paxu_hw_access_enum_val_to_key{kPaxuHwAccessEnumKeys};
constinit const NameToCode paxu_pon_mode_enum_key_to_val{kPaxuPonModeEnumKeys};
constinit const CodeToName paxu_pon_mode_enum_val_to_key{kPaxuPonModeEnumKeys};
constinit const NameToCode paxu_object_instance_alias_enum_key_to_val{kPaxuObjectInstanceAliasEnumKeys};
constinit const CodeToName paxu_object_instance_alias_enum_val_to_key{kPaxuObjectInstanceAliasEnumKeys};
constinit const NameToCode paxu_pdu_enum_key_to_val{kPaxuPduEnumKeys};
constinit const CodeToName paxu_pdu_enum_val_to_key{kPaxuPduEnumKeys};
constinit const NameToCode oam_opcode_enum_key_to_val{kOamOpcodeEnumKeys};
constinit const CodeToName oam_opcode_enum_val_to_key{kOamOpcodeEnumKeys};
constinit const NameToCode paxu_file_transfer_opcode_enum_key_to_val{kPaxuFileTransferOpcodeEnumKeys};
constinit const CodeToName paxu_file_transfer_opcode_enum_val_to_key{kPaxuFileTransferOpcodeEnumKeys};
constinit const NameToCode paxu_file_transfer_rsp_code_enum_key_to_val{kPaxuFileTransferRspCodeEnumKeys};
constinit const CodeToName paxu_file_transfer_rsp_code_enum_val_to_key{kPaxuFileTransferRspCodeEnumKeys};
constinit const NameToCode paxu_admin_state_enum_key_to_val{kPaxuAdminStateEnumKeys};
constinit const CodeToName paxu_admin_state_enum_val_to_key{kPaxuAdminStateEnumKeys};
constinit const NameToCode paxu_boot_mode_enum_key_to_val{kPaxuBootModeEnumKeys};
constinit const CodeToName paxu_boot_mode_enum_val_to_key{kPaxuBootModeEnumKeys};
constinit const NameToCode paxu_auto_sense_state_enum_key_to_val{kPaxuAutoSenseStateEnumKeys};
constinit const CodeToName paxu_auto_sense_state_enum_val_to_key{kPaxuAutoSenseStateEnumKeys};
constinit const NameToCode paxu_network_protocol_enum_key_to_val{kPaxuNetworkProtocolEnumKeys};
constinit const CodeToName paxu_network_protocol_enum_val_to_key{kPaxuNetworkProtocolEnumKeys};
constinit const NameToCode paxu_protocol_filter_action_enum_key_to_val{kPaxuProtocolFilterActionEnumKeys};
constinit const CodeToName paxu_protocol_filter_action_enum_val_to_key{kPaxuProtocolFilterActionEnumKeys};
constinit const NameToCode paxu_l2sd_switching_mode_enum_key_to_val{kPaxuL2sdSwitchingModeEnumKeys};
constinit const CodeToName paxu_l2sd_switching_mode_enum_val_to_key{kPaxuL2sdSwitchingModeEnumKeys};
constinit const NameToCode paxu_encryption_mode_enum_key_to_val{kPaxuEncryptionModeEnumKeys};
constinit const CodeToName paxu_encryption_mode_enum_val_to_key{kPaxuEncryptionModeEnumKeys};
constinit const NameToCode paxu_pswitch_mode_enum_key_to_val{kPaxuPswitchModeEnumKeys};
constinit const CodeToName paxu_pswitch_mode_enum_val_to_key{kPaxuPswitchModeEnumKeys};
constinit const NameToCode paxu_pwrmgt_budget_enum_key_to_val{kPaxuPwrmgtBudgetEnumKeys};
constinit const CodeToName paxu_pwrmgt_budget_enum_val_to_key{kPaxuPwrmgtBudgetEnumKeys};
constinit const NameToCode paxu_bist_status_enum_key_to_val{kPaxuBistStatusEnumKeys};
constinit const CodeToName paxu_bist_status_enum_val_to_key{kPaxuBistStatusEnumKeys};
constinit const NameToCode paxu_timing_state_enum_key_to_val{kPaxuTimingStateEnumKeys};
constinit const CodeToName paxu_timing_state_enum_val_to_key{kPaxuTimingStateEnumKeys};
constinit const NameToCode paxu_casc_state_enum_key_to_val{kPaxuCascStateEnumKeys};
constinit const CodeToName paxu_casc_state_enum_val_to_key{kPaxuCascStateEnumKeys};
constinit const NameToCode paxu_alarm_state_enum_key_to_val{kPaxuAlarmStateEnumKeys};
constinit const CodeToName paxu_alarm_state_enum_val_to_key{kPaxuAlarmStateEnumKeys};
constinit const NameToCode paxu_pri_class_enum_key_to_val{kPaxuPriClassEnumKeys};
constinit const CodeToName paxu_pri_class_enum_val_to_key{kPaxuPriClassEnumKeys};
constinit const NameToCode paxu_log_level_enum_key_to_val{kPaxuLogLevelEnumKeys};
constinit const CodeToName paxu_log_level_enum_val_to_key{kPaxuLogLevelEnumKeys};
constinit const NameToCode paxu_link_state_enum_key_to_val{kPaxuLinkStateEnumKeys};
constinit const CodeToName paxu_link_state_enum_val_to_key{kPaxuLinkStateEnumKeys};
constinit const NameToCode paxu_scheduling_policy_enum_key_to_val{kPaxuSchedulingPolicyEnumKeys};
constinit const CodeToName paxu_scheduling_policy_enum_val_to_key{kPaxuSchedulingPolicyEnumKeys};
constinit const NameToCode paxu_deregistration_reason_enum_key_to_val{kPaxuDeregistrationReasonEnumKeys};
constinit const CodeToName paxu_deregistration_reason_enum_val_to_key{kPaxuDeregistrationReasonEnumKeys};
constinit const NameToCode paxu_hw_failure_enum_key_to_val{kPaxuHwFailureEnumKeys};
constinit const CodeToName paxu_hw_failure_enum_val_to_key{kPaxuHwFailureEnumKeys};
constinit const NameToCode paxu_warranty_seal_enum_key_to_val{kPaxuWarrantySealEnumKeys};
constinit const CodeToName paxu_warranty_seal_enum_val_to_key{kPaxuWarrantySealEnumKeys};
constinit const NameToCode paxu_connectivity_association_state_enum_key_to_val{kPaxuConnectivityAssociationStateEnumKeys};
constinit const CodeToName paxu_connectivity_association_state_enum_val_to_key{kPaxuConnectivityAssociationStateEnumKeys};
constinit const NameToCode paxu_rogue_onu_mode_enum_key_to_val{kPaxuRogueOnuModeEnumKeys};
constinit const CodeToName paxu_rogue_onu_mode_enum_val_to_key{kPaxuRogueOnuModeEnumKeys};
constinit const NameToCode paxu_access_enum_key_to_val{kPaxuAccessEnumKeys};
constinit const CodeToName paxu_access_enum_val_to_key{kPaxuAccessEnumKeys};
constinit const NameToCode paxu_persistency_enum_key_to_val{kPaxuPersistencyEnumKeys};
constinit const CodeToName paxu_persistency_enum_val_to_key{kPaxuPersistencyEnumKeys};
constinit const NameToCode paxu_event_generation_enum_key_to_val{kPaxuEventGenerationEnumKeys};
constinit const CodeToName paxu_event_generation_enum_val_to_key{kPaxuEventGenerationEnumKeys};
constinit const NameToCode paxu_support_status_enum_key_to_val{kPaxuSupportStatusEnumKeys};
constinit const CodeToName paxu_support_status_enum_val_to_key{kPaxuSupportStatusEnumKeys};
constinit const NameToCode paxu_where_supported_enum_key_to_val{kPaxuWhereSupportedEnumKeys};
constinit const CodeToName paxu_where_supported_enum_val_to_key{kPaxuWhereSupportedEnumKeys};
constinit const NameToCode paxu_base_type_enum_key_to_val{kPaxuBaseTypeEnumKeys};
constinit const CodeToName paxu_base_type_enum_val_to_key{kPaxuBaseTypeEnumKeys};
constinit const NameToCode paxu_leaf_type_enum_key_to_val{kPaxuLeafTypeEnumKeys};
constinit const CodeToName paxu_leaf_type_enum_val_to_key{kPaxuLeafTypeEnumKeys};

}  // namespace wuro::paxu
