#pragma once
// DPoE OAM vocabulary: frame offsets and constants, and the code tables of
// the protocol (opcodes, object types, branches, response codes, events,
// S interface types, port ingress rule codes). Each table comes as a
// code-to-name map (`...Enum`) and its name-to-code inverse; a name shared
// by several codes maps back to the last of them.
// Immutable constants; any thread.

#include <cstddef>
#include <cstdint>

#include "wuro/lib/code_map.h"

namespace wuro::dpoe {

using wuro::CodeName;
using wuro::CodeToName;
using wuro::NameToCode;

// Offsets from the first byte of the Ethernet frame.
inline constexpr std::size_t OAM_FLAGS_OFFSET = 15;
inline constexpr std::size_t VEND_SPEC_OPCODE_OFFSET = 17;
inline constexpr std::size_t VEND_OUI_OFFSET = 18;
inline constexpr std::size_t DPOE_OPCODE_OFFSET = 21;
inline constexpr std::size_t DPOE_VDS_OFFSET = 22;

inline constexpr std::uint16_t DPOE_OAM_FLAGS = 0x0050;
inline constexpr std::uint8_t OAM_CODE_ORG_SPECIFIC = 0xFE;
inline constexpr std::uint8_t OAM_CODE_EVENT_NOTIFICATION = 0x01;
inline constexpr std::uint8_t DPOE_OUI[3] = {0x00, 0x10, 0x00};

inline constexpr std::uint8_t Dpoe_Branch = 0xD7;
inline constexpr std::uint8_t Dpoe_Branch_Obj_Ctxt = 0xD6;
inline constexpr std::uint8_t Dpoe_Branch_Action = 0xD9;
inline constexpr std::uint8_t Clause30_Branch_Action = 0x09;
inline constexpr std::uint16_t Dpoe_Device_Id = 2;
inline constexpr std::size_t MAX_VC_DATA_SIZE = 128;
// Bit 15 of a leaf in an answer: the value goes on in the next container.
inline constexpr std::uint16_t LEAF_CONTINUATION = 0x8000;

namespace opcode {
inline constexpr std::uint8_t GET_REQUEST = 1;
inline constexpr std::uint8_t GET_RESPONSE = 2;
inline constexpr std::uint8_t SET_REQUEST = 3;
inline constexpr std::uint8_t SET_RESPONSE = 4;
inline constexpr std::uint8_t MULTICAST_REGISTER = 6;
inline constexpr std::uint8_t MULTICAST_REGISTER_RESP = 7;
inline constexpr std::uint8_t KEY_EXCHANGE = 8;
inline constexpr std::uint8_t FILE_TRANSFER = 9;
}  // namespace opcode

namespace object_type {
inline constexpr std::uint16_t D_ONU = 0;
inline constexpr std::uint16_t NETWORK_PON_PORT = 1;
inline constexpr std::uint16_t UNICAST_LOGICAL_LINK = 2;
inline constexpr std::uint16_t USER_PORT = 3;
inline constexpr std::uint16_t QUEUE = 4;
inline constexpr std::uint16_t MEP = 5;
inline constexpr std::uint16_t MULTICAST_LOGICAL_LINK = 6;
inline constexpr std::uint16_t RESERVED = 7;
}  // namespace object_type

// Variable response codes. 0xFF is local: no answer came. Codes received
// outside the table are kept as they are.
enum class DpoeRc : std::uint8_t {
  NoError = 0x80,
  TooLong = 0x81,
  BadParameters = 0x86,
  NoResources = 0x87,
  SystemBusy = 0x88,
  UndeterminedError = 0xA0,
  Unsupported = 0xA1,
  MayBeCorrupted = 0xA2,
  HardwareFailure = 0xA3,
  Overflow = 0xA4,
  TimedOut = 0xFF,
};

extern const CodeToName DPoEOpcodeEnum;
extern const NameToCode DPoEOpcodes;
extern const CodeToName ObjectContextEnum;
extern const NameToCode ObjectContexts;
extern const CodeToName DPoEVariableResponseEnum;
extern const NameToCode DPoEVariableResponseCodes;
extern const CodeToName DPoEEventCodeEnum;
extern const NameToCode DPoEEventCodes;
extern const CodeToName InterfaceTypeEnum;
extern const NameToCode InterfaceType;
extern const CodeToName DPoELlidActionEnum;
extern const NameToCode DPoELlidActions;

// The attribute table's own code tables.
extern const NameToCode dpoe_branches_enum_key_to_val;
extern const CodeToName dpoe_branches_enum_val_to_key;
extern const NameToCode dpoe_object_types_enum_key_to_val;
extern const CodeToName dpoe_object_types_enum_val_to_key;
extern const NameToCode dpoe_rsp_code_enum_key_to_val;
extern const CodeToName dpoe_rsp_code_enum_val_to_key;

// Port ingress rules.
extern const CodeToName RuleSubtypesEnum;
extern const NameToCode RuleSubtypes;
extern const CodeToName RuleClauseOperatorsEnum;
extern const NameToCode RuleClauseOperators;
extern const CodeToName RuleResultsEnum;
extern const NameToCode RuleResults;
extern const CodeToName RuleClauseFieldCodesEnum;
extern const NameToCode RuleClauseFieldCodes;

// Value container types; the number is also the attribute table's format code.
enum class VcType : std::uint8_t {
  None = 0,
  Int = 1,
  Enum = 2,
  Seq = 3,
  Struct = 4,
  String = 5,
  Complex = 6,
  MacAddress = 7,
};
extern const CodeToName VcTypesEnum;
extern const NameToCode VcTypes;

}  // namespace wuro::dpoe
