#include "wuro/lib/paxu/paxu_enums.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "wuro/lib/paxu/paxu_defs.h"

namespace wuro::paxu {
namespace {

struct Pair {
  const char* label;
  const CodeToName& to_name;
  const NameToCode& to_code;
  std::size_t entries;
};

// Every display pair and every dictionary code table, with its entry count.
const Pair kPairs[] = {
    {"EnabledDisabled", PaxuEnabledDisabledEnum, PaxuEnabledDisabled, 3},
    {"VariableResponse", PaxuVariableResponseEnum, PaxuVariableResponseCodes, 12},
    {"Opcode", PaxuOpcodeEnum, PaxuOpcodes, 23},
    {"PonMode", PaxuPonModeEnum, PaxuPonModes, 2},
    {"BootMode", PaxuBootModeEnum, PaxuBootMode, 2},
    {"EncryptionMode", PaxuEncryptionModeEnum, PaxuEncryptionModes, 5},
    {"LinkRegistration", PaxuPonLinkRegistrationStatusEnum, PaxuPonLinkRegistrationStatus, 3},
    {"DeregistrationReason", PaxuDeregistrationReasonEnum, PaxuDeregistrationReasons, 9},
    {"SchedulingPolicy", PaxuSchedulingPolicyEnum, PaxuSchedulingPolicies, 6},
    {"HwFailure", PaxuHwFailureEnum, PaxuHwFailure, 18},
    {"LogLevel", PaxuLogLevel, PaxuLogLevelEnum, 9},
    {"AlarmState", PaxuAlarmStateEnum, PaxuAlarmStates, 2},
    {"ProtectionState", PaxuProtectionStateEnum, PaxuProtectionStates, 2},
    {"ProtectionMode", PaxuProtectionModeEnum, PaxuProtectionModes, 2},
    {"WarrSeal", PaxuWarrSealEnum, PaxuWarrSeal, 5},
    {"TimingState", PaxuTimingStateEnum, PaxuTimingStates, 3},
    {"CascadingState", PaxuCascadingStateEnum, PaxuCascadingStates, 3},
    {"ConnectivityAssociation", PaxuConnectivityAssociationStateEnum, PaxuConnectivityAssociationState, 4},
    {"Speed", PaxuSpeedEnum, PaxuSpeeds, 2},
    {"opcode", paxu_opcode_enum_val_to_key, paxu_opcode_enum_key_to_val, 24},
    {"rsp_code", paxu_rsp_code_enum_val_to_key, paxu_rsp_code_enum_key_to_val, 10},
    {"hw_access", paxu_hw_access_enum_val_to_key, paxu_hw_access_enum_key_to_val, 4},
    {"pon_mode", paxu_pon_mode_enum_val_to_key, paxu_pon_mode_enum_key_to_val, 2},
    {"object_instance_alias", paxu_object_instance_alias_enum_val_to_key,
     paxu_object_instance_alias_enum_key_to_val, 1},
    {"pdu", paxu_pdu_enum_val_to_key, paxu_pdu_enum_key_to_val, 4},
    {"oam_opcode", oam_opcode_enum_val_to_key, oam_opcode_enum_key_to_val, 6},
    {"file_transfer_opcode", paxu_file_transfer_opcode_enum_val_to_key, paxu_file_transfer_opcode_enum_key_to_val, 5},
    {"file_transfer_rsp_code", paxu_file_transfer_rsp_code_enum_val_to_key,
     paxu_file_transfer_rsp_code_enum_key_to_val, 12},
    {"admin_state", paxu_admin_state_enum_val_to_key, paxu_admin_state_enum_key_to_val, 3},
    {"boot_mode", paxu_boot_mode_enum_val_to_key, paxu_boot_mode_enum_key_to_val, 2},
    {"auto_sense_state", paxu_auto_sense_state_enum_val_to_key, paxu_auto_sense_state_enum_key_to_val, 3},
    {"network_protocol", paxu_network_protocol_enum_val_to_key, paxu_network_protocol_enum_key_to_val, 7},
    {"protocol_filter_action", paxu_protocol_filter_action_enum_val_to_key,
     paxu_protocol_filter_action_enum_key_to_val, 2},
    {"l2sd_switching_mode", paxu_l2sd_switching_mode_enum_val_to_key, paxu_l2sd_switching_mode_enum_key_to_val, 3},
    {"encryption_mode", paxu_encryption_mode_enum_val_to_key, paxu_encryption_mode_enum_key_to_val, 5},
    {"pswitch_mode", paxu_pswitch_mode_enum_val_to_key, paxu_pswitch_mode_enum_key_to_val, 3},
    {"pwrmgt_budget", paxu_pwrmgt_budget_enum_val_to_key, paxu_pwrmgt_budget_enum_key_to_val, 4},
    {"bist_status", paxu_bist_status_enum_val_to_key, paxu_bist_status_enum_key_to_val, 4},
    {"timing_state", paxu_timing_state_enum_val_to_key, paxu_timing_state_enum_key_to_val, 4},
    {"casc_state", paxu_casc_state_enum_val_to_key, paxu_casc_state_enum_key_to_val, 4},
    {"alarm_state", paxu_alarm_state_enum_val_to_key, paxu_alarm_state_enum_key_to_val, 3},
    {"pri_class", paxu_pri_class_enum_val_to_key, paxu_pri_class_enum_key_to_val, 2},
    {"log_level", paxu_log_level_enum_val_to_key, paxu_log_level_enum_key_to_val, 9},
    {"link_state", paxu_link_state_enum_val_to_key, paxu_link_state_enum_key_to_val, 3},
    {"scheduling_policy", paxu_scheduling_policy_enum_val_to_key, paxu_scheduling_policy_enum_key_to_val, 7},
    {"deregistration_reason", paxu_deregistration_reason_enum_val_to_key,
     paxu_deregistration_reason_enum_key_to_val, 9},
    {"hw_failure", paxu_hw_failure_enum_val_to_key, paxu_hw_failure_enum_key_to_val, 18},
    {"warranty_seal", paxu_warranty_seal_enum_val_to_key, paxu_warranty_seal_enum_key_to_val, 5},
    {"connectivity_association_state", paxu_connectivity_association_state_enum_val_to_key,
     paxu_connectivity_association_state_enum_key_to_val, 4},
    {"rogue_onu_mode", paxu_rogue_onu_mode_enum_val_to_key, paxu_rogue_onu_mode_enum_key_to_val, 5},
    {"access", paxu_access_enum_val_to_key, paxu_access_enum_key_to_val, 4},
    {"persistency", paxu_persistency_enum_val_to_key, paxu_persistency_enum_key_to_val, 4},
    {"event_generation", paxu_event_generation_enum_val_to_key, paxu_event_generation_enum_key_to_val, 2},
    {"support_status", paxu_support_status_enum_val_to_key, paxu_support_status_enum_key_to_val, 4},
    {"where_supported", paxu_where_supported_enum_val_to_key, paxu_where_supported_enum_key_to_val, 3},
    {"base_type", paxu_base_type_enum_val_to_key, paxu_base_type_enum_key_to_val, 9},
    {"leaf_type", paxu_leaf_type_enum_val_to_key, paxu_leaf_type_enum_key_to_val, 5},
    {"branches", paxu_branches_enum_val_to_key, paxu_branches_enum_key_to_val, 33},
    {"object_types", paxu_object_types_enum_val_to_key, paxu_object_types_enum_key_to_val, 13},
};

TEST(PaxuEnums, EveryPairHasItsEntriesAndReversesExactly) {
  for (const auto& p : kPairs) {
    SCOPED_TRACE(p.label);
    EXPECT_EQ(p.to_name.entries().size(), p.entries);
    EXPECT_EQ(p.to_name.entries().data(), p.to_code.entries().data()) << "the two directions must share one list";
    std::set<std::uint32_t> codes;
    for (const auto& e : p.to_name.entries()) {
      EXPECT_TRUE(codes.insert(e.code).second) << "code " << e.code << " twice";
      EXPECT_EQ(p.to_name.at(e.code), e.name);
      // A name maps back to its own code unless a later entry reuses it.
      auto back = p.to_code.at(e.name);
      EXPECT_EQ(p.to_name.at(back), e.name);
    }
    EXPECT_EQ(p.to_name.size(), p.entries);
  }
}

TEST(PaxuEnums, DuplicateNameReversesToTheLaterCode) {
  EXPECT_EQ(PaxuVariableResponseEnum.at(0x00), "Undetermined Error");
  EXPECT_EQ(PaxuVariableResponseEnum.at(0xA0), "Undetermined Error");
  EXPECT_EQ(PaxuVariableResponseCodes.at("Undetermined Error"), 0xA0u);
  EXPECT_EQ(PaxuVariableResponseCodes.size(), 11u);
  EXPECT_EQ(PaxuVariableResponseCodes.at("No Error"), 0x80u);
}

TEST(PaxuEnums, LogLevelPairRunsTheOtherWay) {
  EXPECT_EQ(PaxuLogLevelEnum.at("error"), 3u);
  EXPECT_EQ(PaxuLogLevel.at(3), "error");
  EXPECT_EQ(PaxuLogLevelEnum.at("trace"), 8u);
  EXPECT_FALSE(PaxuLogLevelEnum.contains("Error"));
}

TEST(PaxuEnums, DisplayAndDictionaryTablesDifferWhereTheyShould) {
  EXPECT_EQ(PaxuEncryptionModeEnum.at(2), "Broadcast");
  EXPECT_EQ(paxu_encryption_mode_enum_val_to_key.at(2), "reserved");
  EXPECT_FALSE(PaxuSchedulingPolicyEnum.contains(0));
  EXPECT_EQ(paxu_scheduling_policy_enum_val_to_key.at(0), "none");
  EXPECT_EQ(paxu_bist_status_enum_key_to_val.at("interrupted_test"), 0x8000u);
  EXPECT_EQ(paxu_object_instance_alias_enum_key_to_val.at("last_created"), 0x7FFFFFFFu);
  EXPECT_EQ(paxu_hw_access_enum_key_to_val.at("ahb"), 0xF004u);
  EXPECT_EQ(PaxuSpeedEnum.at(25000), "25Gbps");
  EXPECT_EQ(paxu_rsp_code_enum_key_to_val.at("bad_state"), 0xA6u);
}

TEST(PaxuEnums, OpcodeVariantsAreTheBasePlusFixedOffsets) {
  EXPECT_FALSE(PaxuOpcodeEnum.contains(0x00));
  for (std::uint32_t base = 1; base <= 4; ++base) {
    auto name = std::string(PaxuOpcodeEnum.at(base));
    EXPECT_EQ(PaxuOpcodeEnum.at(base + 0x40), name + " Save");
    EXPECT_EQ(PaxuOpcodeEnum.at(base + 0x80), name + " Pers");
    EXPECT_EQ(PaxuOpcodeEnum.at(base + 0xC0), name + " Syst");
  }
  EXPECT_EQ(paxu_opcode_enum_val_to_key.at(0x43), "set_request_saved");
  EXPECT_EQ(paxu_opcode_enum_val_to_key.at(0xC3), "set_request_syst");
}

TEST(PaxuEnums, KeysOutsideAMapAreCallerErrors) {
  EXPECT_THROW(PaxuPonModeEnum.at(3), std::out_of_range);
  EXPECT_THROW(PaxuPonModes.at("XGS"), std::out_of_range);
  EXPECT_EQ(PaxuPonModeEnum.find(3), std::nullopt);
  EXPECT_EQ(PaxuPonModes.find("EPON"), 1u);
}

}  // namespace
}  // namespace wuro::paxu
