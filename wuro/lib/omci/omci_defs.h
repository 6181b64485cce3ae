#pragma once
// Fixed numbers of OMCI over IEEE 1904.2: frame offsets, message offsets of
// baseline responses, and the limits that message layouts impose.

#include <cstddef>
#include <cstdint>

namespace wuro::omci {

inline constexpr uint16_t OmciNullPointer = 65535;

// Offsets from the start of the Ethernet frame.
inline constexpr size_t OMCI_VENDOR_ID_OFFSET = 15;
inline constexpr size_t OMCI_VSSN_OFFSET = 19;
inline constexpr size_t OMCI_TRANS_ID_OFFSET = 23;
inline constexpr size_t OMCI_MSG_TYPE_OFFSET = 25;
inline constexpr size_t OMCI_DEVICE_ID_OFFSET = 26;
inline constexpr size_t OMCI_ME_CLASS_OFFSET = 27;
inline constexpr size_t OMCI_ME_INSTANCE_OFFSET = 29;
inline constexpr size_t OMCI_RESULT_OFFSET = 31;
inline constexpr size_t OMCI_PAYLOAD_OFFSET = 32;
// A baseline message as sent, from the transaction id to the 0x28 trailer byte.
inline constexpr size_t OMCI_MSG_LEN = 44;

// Offsets inside a baseline message, counted from the transaction id.
inline constexpr size_t OMCI_MSG_DEVICE_ID = 3;
inline constexpr size_t OMCI_MSG_ME_CLASS = 4;
inline constexpr size_t OMCI_MSG_ME_INSTANCE = 6;
inline constexpr size_t OMCI_MSG_CONTENTS = 8;
// Message contents of a baseline message: bytes 8 to 39.
inline constexpr size_t OMCI_BASELINE_CONTENTS_LEN = 32;
// Get and Get Current Data responses: result, attribute mask, 25 bytes of
// values, then the optional-attribute and attribute-execution masks.
inline constexpr size_t OMCI_GET_RSP_RESULT = 8;
inline constexpr size_t OMCI_GET_RSP_MASK = 9;
inline constexpr size_t OMCI_GET_RSP_VALUES = 11;
inline constexpr size_t OMCI_GET_RSP_VALUES_LEN = 25;
inline constexpr size_t OMCI_GET_RSP_OPTIONAL_MASK = 36;
inline constexpr size_t OMCI_GET_RSP_EXEC_MASK = 38;
// Extended messages: the contents length and the contents; inside the
// contents of a Get response the result, the three masks, then the values.
inline constexpr size_t OMCI_EXT_LENGTH = 8;
inline constexpr size_t OMCI_EXT_CONTENTS = 10;
inline constexpr size_t OMCI_EXT_GET_RSP_MASK = 1;
inline constexpr size_t OMCI_EXT_GET_RSP_OPTIONAL_MASK = 3;
inline constexpr size_t OMCI_EXT_GET_RSP_EXEC_MASK = 5;
inline constexpr size_t OMCI_EXT_GET_RSP_VALUES = 7;
// MIB Upload Next responses: class, instance, attribute mask, 26 bytes of values.
inline constexpr size_t OMCI_MIB_RSP_ME_CLASS = 8;
inline constexpr size_t OMCI_MIB_RSP_ME_INSTANCE = 10;
inline constexpr size_t OMCI_MIB_RSP_MASK = 12;
inline constexpr size_t OMCI_MIB_RSP_VALUES = 14;
inline constexpr size_t OMCI_MIB_RSP_VALUES_LEN = 26;
// What a Get response carries for a table attribute: the table's size.
inline constexpr size_t OMCI_TABLE_SIZE_LEN = 4;

// Vendor-specific block of the catalogue.
inline constexpr uint16_t VARDO_VEND_SPEC_BASE = 251;
inline constexpr uint16_t VARDO_VEND_SPEC_LAST = 254;

}  // namespace wuro::omci
