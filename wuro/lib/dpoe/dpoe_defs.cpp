/*
 * Keeps the protocol's code tables as constant arrays and builds lookup objects on top of them,
 * one from code to name and one from name to code. Both directions read the same array, so a row
 * that is added or changed there takes effect in both. The arrays are private to this translation
 * unit; other code reaches them through the objects declared in the header. Some arrays feed more
 * than one pair of objects, and the response codes exist in two spellings.
 */
#include "wuro/lib/dpoe/dpoe_defs.h"

namespace wuro::dpoe {
namespace {

// Code 5 has no row. DPoE_Receive::classify drops a frame whose opcode is not listed here, so a
// new opcode needs its row before an answer with it can be received.
constexpr CodeName kOpcodes[] = {
    {1, "Get Request"},        {2, "Get Response"},
    {3, "Set Request"},        {4, "Set Response"},
    {6, "Multicast Register"}, {7, "Multicast Register Resp"},
    {8, "Key Exchange"},       {9, "File Transfer"},
};

// The codes run from 0 to 7 without a gap. resolve_oc_type looks names up here but checks numbers
// only against object_type::RESERVED, so a row above 7 needs that bound raised too.
constexpr CodeName kObjectTypes[] = {
    {0, "D-ONU"}, {1, "Network PON Port"}, {2, "Unicast Logical Link"},   {3, "User Port"},
    {4, "Queue"}, {5, "MEP"},              {6, "Multicast Logical Link"}, {7, "Reserved"},
};

// parse_set_response_codes uses this table to tell known response codes from unknown ones: a row
// added here moves its code out of the unrecognized branch there.
constexpr CodeName kResponses[] = {
    {0x80, "No Error"},           {0x81, "Too Long"},         {0x86, "Bad Parameters"},
    {0x87, "No Resources"},       {0x88, "System Busy"},      {0xA0, "Undetermined Error"},
    {0xA1, "Unsupported"},        {0xA2, "May Be Corrupted"}, {0xA3, "Hardware Failure"},
    {0xA4, "Overflow"},           {0xFF, "Timed Out"},
};

constexpr CodeName kEvents[] = {
    {0x11, "Loss of Signal"},   {0x12, "Key Exchange Failure"}, {0x21, "Port Disabled"},
    {0x41, "Power Failure"},    {0x81, "Statistics Alarm"},     {0x82, "D-ONU Busy"},
    {0x83, "MAC Table Overflow"}, {0x84, "PON Interface Switch"},
};

constexpr CodeName kInterfaceTypes[] = {
    {0, "unspecified"}, {1, "eMTA"},  {2, "eSTB-IP"},         {3, "eSTB-DSG"},       {4, "eTEA"},
    {5, "eSG"},         {6, "eRouter"}, {7, "eDVA"},          {8, "SEB eSTB-IP"},    {9, "CMCI"},
    {10, "MU"},         {11, "MI"},   {12, "Other Internal"}, {13, "ePTA"},          {14, "Reserved"},
};

// The code is part of the name, so a lookup by name needs the whole text, such as "(0x01) Delete
// LLID" for 1.
constexpr CodeName kLlidActions[] = {
    {0, "(0x00) Add LLID"},
    {1, "(0x01) Delete LLID"},
    {2, "(0x02) Delete ALL LLID"},
};

// Branch 0 ends a run of TLVs: the walks in the engine stop at it, and get_attribute refuses it as
// a branch to ask for. The rows for 0x09, 0xD6, 0xD7 and 0xD9 have constants of the same value in
// the header.
constexpr CodeName kBranches[] = {
    {0x00, "End of Branches"},  {0x07, "Clause 30 Attributes"}, {0x09, "Clause 30 Actions"},
    {0xB7, "OrViK Attributes"}, {0xC7, "Reserved"},             {0xD6, "Object Context"},
    {0xD7, "DPoE Attributes"},  {0xD9, "DPoE Actions"},
};

// The codes of kResponses in lower-case spelling, without 0xFF, which is no code a device sends. A
// new response code belongs in both arrays.
constexpr CodeName kRspCodes[] = {
    {0x80, "no_error"},           {0x81, "too_long"},        {0x86, "bad_parameters"},
    {0x87, "no_resources"},       {0x88, "system_busy"},     {0xA0, "undetermined_error"},
    {0xA1, "unsupported"},        {0xA2, "maybe_corrupted"}, {0xA3, "hardware_failure"},
    {0xA4, "overflow"},
};

constexpr CodeName kRuleSubtypes[] = {
    {0, "Terminator"}, {1, "Header"}, {2, "Clause"}, {3, "Result"},
};

// The names are the operator texts themselves, so "!=" maps to 2 and "!exist" to 6.
constexpr CodeName kRuleOperators[] = {
    {0, "F"}, {1, "=="}, {2, "!="}, {3, "<="}, {4, ">="}, {5, "exists"}, {6, "!exist"}, {7, "T"},
};

constexpr CodeName kRuleResults[] = {
    {0, "NOP"},     {1, "Discard"}, {2, "Forward"},       {3, "Queue"},
    {4, "Set"},     {5, "Copy"},    {6, "Delete"},        {7, "Insert"},
    {8, "Replace"}, {9, "Clear Delete"}, {10, "Clear Insert"}, {11, "Increment Counter"},
};

// Codes 22, 23 and 32 share "Reserved"; the name maps back to 32.
constexpr CodeName kRuleFieldCodes[] = {
    {0, "LLID Index"},
    {1, "L2 Destination MAC address"},
    {2, "L2 Source MAC address"},
    {3, "L2 Type/Len"},
    {4, "B-DA"},
    {5, "B-SA"},
    {6, "I-Tag"},
    {7, "S-VLAN Tag"},
    {8, "C-VLAN Tag"},
    {9, "MPLS Label Stack Entry"},
    {10, "IPv4 TOS/IPv6 Traffic Class"},
    {11, "IPv4 TTL/IPv6 Hop Limit"},
    {12, "IPv4/IPv6 Protocol Type"},
    {13, "IPv4 Source Address"},
    {14, "IPv6 Source Address"},
    {15, "IPv4 Destination Address"},
    {16, "IPv6 Destination Address"},
    {17, "IPv6 Next Header"},
    {18, "IPv6 Flow Header"},
    {19, "TCP/UDP source port"},
    {20, "TCP/UDP destination port"},
    {21, "B-Tag"},
    {22, "Reserved"},
    {23, "Reserved"},
    {24, "Custom field 0"},
    {25, "Custom field 1"},
    {26, "Custom field 2"},
    {27, "Custom field 3"},
    {28, "Custom field 4"},
    {29, "Custom field 5"},
    {30, "Custom field 6"},
    {31, "Custom field 7"},
    {32, "Reserved"},
    {33, "LLID Value"},
};

// The numbers follow VcType in the header; VcType::None (0) has no row and so no name.
constexpr CodeName kVcTypes[] = {
    {1, "int"}, {2, "enum"}, {3, "seq"}, {4, "struct"}, {5, "string"}, {6, "complex"}, {7, "mac_address"},
};

}  // namespace

const CodeToName DPoEOpcodeEnum{kOpcodes};
const NameToCode DPoEOpcodes{kOpcodes};
const CodeToName ObjectContextEnum{kObjectTypes};
const NameToCode ObjectContexts{kObjectTypes};
const CodeToName DPoEVariableResponseEnum{kResponses};
const NameToCode DPoEVariableResponseCodes{kResponses};
const CodeToName DPoEEventCodeEnum{kEvents};
const NameToCode DPoEEventCodes{kEvents};
const CodeToName InterfaceTypeEnum{kInterfaceTypes};
const NameToCode InterfaceType{kInterfaceTypes};
const CodeToName DPoELlidActionEnum{kLlidActions};
const NameToCode DPoELlidActions{kLlidActions};

const NameToCode dpoe_branches_enum_key_to_val{kBranches};
const CodeToName dpoe_branches_enum_val_to_key{kBranches};
// Built from the same array as ObjectContexts, so both give the same answers.
const NameToCode dpoe_object_types_enum_key_to_val{kObjectTypes};
const CodeToName dpoe_object_types_enum_val_to_key{kObjectTypes};
const NameToCode dpoe_rsp_code_enum_key_to_val{kRspCodes};
// Here 0x80 gives "no_error", while DPoEVariableResponseEnum gives "No Error" for it. Text taken
// from one pair is not found by the name lookup of the other.
const CodeToName dpoe_rsp_code_enum_val_to_key{kRspCodes};

const CodeToName RuleSubtypesEnum{kRuleSubtypes};
const NameToCode RuleSubtypes{kRuleSubtypes};
const CodeToName RuleClauseOperatorsEnum{kRuleOperators};
const NameToCode RuleClauseOperators{kRuleOperators};
const CodeToName RuleResultsEnum{kRuleResults};
const NameToCode RuleResults{kRuleResults};
const CodeToName RuleClauseFieldCodesEnum{kRuleFieldCodes};
const NameToCode RuleClauseFieldCodes{kRuleFieldCodes};

const CodeToName VcTypesEnum{kVcTypes};
const NameToCode VcTypes{kVcTypes};

}  // namespace wuro::dpoe
