#pragma once
// Display names of PAXU wire values: enumerated attribute values, opcodes
// and response codes. Each first map goes from wire value to the name the
// library logs, returns and accepts; its partner goes back. The log level is
// the one pair the other way round: PaxuLogLevelEnum maps name to value.
// Immutable constants; any thread.

#include <string>

#include "wuro/lib/code_map.h"

namespace wuro::paxu {

extern const CodeToName PaxuEnabledDisabledEnum;
extern const NameToCode PaxuEnabledDisabled;
extern const CodeToName PaxuVariableResponseEnum;
extern const NameToCode PaxuVariableResponseCodes;
// A response code's name, or the code in hex (0xA1) when it has none.
std::string response_code_name(int code);
extern const CodeToName PaxuOpcodeEnum;
extern const NameToCode PaxuOpcodes;
extern const CodeToName PaxuPonModeEnum;
extern const NameToCode PaxuPonModes;
extern const CodeToName PaxuBootModeEnum;
extern const NameToCode PaxuBootMode;
extern const CodeToName PaxuEncryptionModeEnum;
extern const NameToCode PaxuEncryptionModes;
extern const CodeToName PaxuPonLinkRegistrationStatusEnum;
extern const NameToCode PaxuPonLinkRegistrationStatus;
extern const CodeToName PaxuDeregistrationReasonEnum;
extern const NameToCode PaxuDeregistrationReasons;
extern const CodeToName PaxuSchedulingPolicyEnum;
extern const NameToCode PaxuSchedulingPolicies;
extern const CodeToName PaxuHwFailureEnum;
extern const NameToCode PaxuHwFailure;
extern const NameToCode PaxuLogLevelEnum;
extern const CodeToName PaxuLogLevel;
extern const CodeToName PaxuAlarmStateEnum;
extern const NameToCode PaxuAlarmStates;
extern const CodeToName PaxuProtectionStateEnum;
extern const NameToCode PaxuProtectionStates;
extern const CodeToName PaxuProtectionModeEnum;
extern const NameToCode PaxuProtectionModes;
extern const CodeToName PaxuWarrSealEnum;
extern const NameToCode PaxuWarrSeal;
extern const CodeToName PaxuTimingStateEnum;
extern const NameToCode PaxuTimingStates;
extern const CodeToName PaxuCascadingStateEnum;
extern const NameToCode PaxuCascadingStates;
extern const CodeToName PaxuConnectivityAssociationStateEnum;
extern const NameToCode PaxuConnectivityAssociationState;
extern const CodeToName PaxuSpeedEnum;
extern const NameToCode PaxuSpeeds;

}  // namespace wuro::paxu
