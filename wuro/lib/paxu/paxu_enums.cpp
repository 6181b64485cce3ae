#include "wuro/lib/paxu/paxu_enums.h"

#include <fmt/format.h>

namespace wuro::paxu {
namespace {

constexpr CodeName kPaxuEnabledDisabledEnumEntries[] = {
    {0, "Unknown"},
    {1, "Enabled"},
    {2, "Disabled"},
};

constexpr CodeName kPaxuVariableResponseEnumEntries[] = {
    {0x00, "Undetermined Error"},
    {0x80, "No Error"},
    {0x86, "Bad Parameters"},
    {0x87, "No Resources"},
    {0x88, "System Busy"},
    {0xA0, "Undetermined Error"},
    {0xA1, "Unsupported"},
    {0xA3, "Hardware Failure"},
    {0xA4, "Overflow"},
    {0xA5, "Not Found"},
    {0xA6, "Invalid State"},
    {0xFF, "Timed Out"},
};

constexpr CodeName kPaxuOpcodeEnumEntries[] = {
    {0x01, "Get Request"},
    {0x02, "Get Response"},
    {0x03, "Set Request"},
    {0x04, "Set Response"},
    {0x41, "Get Request Save"},
    {0x42, "Get Response Save"},
    {0x43, "Set Request Save"},
    {0x44, "Set Response Save"},
    {0x81, "Get Request Pers"},
    {0x82, "Get Response Pers"},
    {0x83, "Set Request Pers"},
    {0x84, "Set Response Pers"},
    {0xC1, "Get Request Syst"},
    {0xC2, "Get Response Syst"},
    {0xC3, "Set Request Syst"},
    {0xC4, "Set Response Syst"},
    {0xAE, "Autonomous Event"},
    {0xF7, "File Transfer"},
    {0xD5, "Data Stream"},
    {0xE1, "Read HW Request"},
    {0xE2, "Read HW Response"},
    {0xE3, "Write HW Request"},
    {0xE4, "Write HW Response"},
};

constexpr CodeName kPaxuPonModeEnumEntries[] = {
    {1, "EPON"},
    {2, "GPON"},
};

constexpr CodeName kPaxuBootModeEnumEntries[] = {
    {1, "Autonomous"},
    {2, "Managed"},
};

constexpr CodeName kPaxuEncryptionModeEnumEntries[] = {
    {0, "Disabled"},
    {1, "Bidirectional"},
    {2, "Broadcast"},
    {3, "Downstream"},
    {4, "Integrity"},
};

constexpr CodeName kPaxuPonLinkRegistrationStatusEnumEntries[] = {
    {0, "Deregistered (legacy)"},
    {1, "Registered"},
    {2, "Deregistered"},
};

constexpr CodeName kPaxuDeregistrationReasonEnumEntries[] = {
    {0, "Not Applicable"},
    {1, "Link Inactivity"},
    {2, "Host Triggered"},
    {3, "Degraded RX Signal"},
    {4, "Loss of PLOAM"},
    {5, "Loss of Key Synchronization"},
    {6, "TX Signal Drift"},
    {7, "Differential Reach"},
    {8, "Loss of OMCC Channel"},
};

constexpr CodeName kPaxuSchedulingPolicyEnumEntries[] = {
    {1, "Upstream SLA"},
    {2, "Downstream SLA"},
    {3, "US Policer"},
    {4, "DS Shaper"},
    {5, "US Shaper"},
    {6, "Cascading"},
};

constexpr CodeName kPaxuHwFailureEnumEntries[] = {
    {0, "Invalid"},
    {1, "No Failure"},
    {2, "Hardware Not Supported"},
    {3, "APD Initialization"},
    {4, "APD Voltage Out Of Range"},
    {5, "TEC Initialization"},
    {6, "TEC Operation"},
    {7, "Power Management"},
    {8, "ASIC Over Temperature"},
    {9, "Laser Driver Over Temperature"},
    {10, "Transceiver Temperature Out Of Range"},
    {11, "TEC Temperature Out Of Range"},
    {12, "Receiver Overload"},
    {13, "ASIC Under Temperature"},
    {14, "Missing Calibration Parameters"},
    {15, "DCX0 Initialization Failure"},
    {16, "VCC Low Alarm"},
    {17, "VCC High Alarm"},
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

constexpr CodeName kPaxuAlarmStateEnumEntries[] = {
    {1, "Raised"},
    {2, "Cleared"},
};

constexpr CodeName kPaxuProtectionStateEnumEntries[] = {
    {1, "Managed"},
    {2, "Disabled"},
};

constexpr CodeName kPaxuProtectionModeEnumEntries[] = {
    {1, "Active"},
    {2, "Standby"},
};

constexpr CodeName kPaxuWarrSealEnumEntries[] = {
    {0, "Invalid"},
    {1, "Valid"},
    {2, "Void - Optical RX Overload"},
    {3, "Void - Temperature Check Disabled"},
    {4, "Void - Alarm Threshold Relaxed"},
};

constexpr CodeName kPaxuTimingStateEnumEntries[] = {
    {1, "SyncE"},
    {2, "Disabled"},
    {3, "SyncE & PTP"},
};

constexpr CodeName kPaxuCascadingStateEnumEntries[] = {
    {1, "Master"},
    {2, "Disabled"},
    {3, "Slave"},
};

constexpr CodeName kPaxuConnectivityAssociationStateEnumEntries[] = {
    {0, "Unknown"},
    {1, "Unsecured"},
    {2, "Keys Loaded"},
    {3, "Secured"},
};

constexpr CodeName kPaxuSpeedEnumEntries[] = {
    {10000, "10Gbps"},
    {25000, "25Gbps"},
};

}  // namespace

constinit const CodeToName PaxuEnabledDisabledEnum{kPaxuEnabledDisabledEnumEntries};
constinit const NameToCode PaxuEnabledDisabled{kPaxuEnabledDisabledEnumEntries};
constinit const CodeToName PaxuVariableResponseEnum{kPaxuVariableResponseEnumEntries};
constinit const NameToCode PaxuVariableResponseCodes{kPaxuVariableResponseEnumEntries};

std::string response_code_name(int code) {
  auto n = PaxuVariableResponseEnum.find(static_cast<std::uint32_t>(code));
  return n ? std::string(*n) : fmt::format("0x{:02X}", code);
}

constinit const CodeToName PaxuOpcodeEnum{kPaxuOpcodeEnumEntries};
constinit const NameToCode PaxuOpcodes{kPaxuOpcodeEnumEntries};
constinit const CodeToName PaxuPonModeEnum{kPaxuPonModeEnumEntries};
constinit const NameToCode PaxuPonModes{kPaxuPonModeEnumEntries};
constinit const CodeToName PaxuBootModeEnum{kPaxuBootModeEnumEntries};
constinit const NameToCode PaxuBootMode{kPaxuBootModeEnumEntries};
constinit const CodeToName PaxuEncryptionModeEnum{kPaxuEncryptionModeEnumEntries};
constinit const NameToCode PaxuEncryptionModes{kPaxuEncryptionModeEnumEntries};
constinit const CodeToName PaxuPonLinkRegistrationStatusEnum{kPaxuPonLinkRegistrationStatusEnumEntries};
constinit const NameToCode PaxuPonLinkRegistrationStatus{kPaxuPonLinkRegistrationStatusEnumEntries};
constinit const CodeToName PaxuDeregistrationReasonEnum{kPaxuDeregistrationReasonEnumEntries};
constinit const NameToCode PaxuDeregistrationReasons{kPaxuDeregistrationReasonEnumEntries};
constinit const CodeToName PaxuSchedulingPolicyEnum{kPaxuSchedulingPolicyEnumEntries};
constinit const NameToCode PaxuSchedulingPolicies{kPaxuSchedulingPolicyEnumEntries};
constinit const CodeToName PaxuHwFailureEnum{kPaxuHwFailureEnumEntries};
constinit const NameToCode PaxuHwFailure{kPaxuHwFailureEnumEntries};
constinit const NameToCode PaxuLogLevelEnum{kPaxuLogLevelEnumEntries};
constinit const CodeToName PaxuLogLevel{kPaxuLogLevelEnumEntries};
constinit const CodeToName PaxuAlarmStateEnum{kPaxuAlarmStateEnumEntries};
constinit const NameToCode PaxuAlarmStates{kPaxuAlarmStateEnumEntries};
constinit const CodeToName PaxuProtectionStateEnum{kPaxuProtectionStateEnumEntries};
constinit const NameToCode PaxuProtectionStates{kPaxuProtectionStateEnumEntries};
constinit const CodeToName PaxuProtectionModeEnum{kPaxuProtectionModeEnumEntries};
constinit const NameToCode PaxuProtectionModes{kPaxuProtectionModeEnumEntries};
constinit const CodeToName PaxuWarrSealEnum{kPaxuWarrSealEnumEntries};
constinit const NameToCode PaxuWarrSeal{kPaxuWarrSealEnumEntries};
constinit const CodeToName PaxuTimingStateEnum{kPaxuTimingStateEnumEntries};
constinit const NameToCode PaxuTimingStates{kPaxuTimingStateEnumEntries};
constinit const CodeToName PaxuCascadingStateEnum{kPaxuCascadingStateEnumEntries};
constinit const NameToCode PaxuCascadingStates{kPaxuCascadingStateEnumEntries};
constinit const CodeToName PaxuConnectivityAssociationStateEnum{kPaxuConnectivityAssociationStateEnumEntries};
constinit const NameToCode PaxuConnectivityAssociationState{kPaxuConnectivityAssociationStateEnumEntries};
constinit const CodeToName PaxuSpeedEnum{kPaxuSpeedEnumEntries};
constinit const NameToCode PaxuSpeeds{kPaxuSpeedEnumEntries};

}  // namespace wuro::paxu
