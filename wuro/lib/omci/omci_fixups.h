#pragma once
// Conversions between the values attributes carry in frames and the values
// callers use: VLAN and pointer lists, the DSCP to p-bit map, ONU serial
// numbers, and structured attributes decoded by their row codec. Each call
// works on the dictionary it is given (operations hand in their own copy).
// Any thread.

#include <nlohmann/json.hpp>

#include "wuro/lib/omci/omci_entity.h"

namespace wuro::omci {

// Before Set and Create. Throws EncodeError for a value the frame cannot
// carry (a DSCP mapping value above 7, a list longer than its field).
void fixups_to_frame(const EntityClass& cls, nlohmann::ordered_json& attributes);
// After Get and per instance of a MIB upload. Never throws: a value that does
// not have the expected form is left as it is.
void fixups_from_frame(const EntityClass& cls, nlohmann::ordered_json& attributes);

// The DSCP to p-bit map: 24 bytes hold 64 values of 3 bits, first value in
// the most significant bits.
nlohmann::ordered_json dscp_map_from_bytes(ByteView bytes);
Bytes dscp_map_to_bytes(const nlohmann::ordered_json& values);  // throws EncodeError

}  // namespace wuro::omci
