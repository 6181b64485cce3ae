#pragma once
// DPoE OAM PDU bodies and the branch/leaf TLVs inside them: builders for
// the frames the controller sends, parsers for the object context and the
// descriptors of received ones. Stateless functions; any thread. Parsers
// never read past their input; failures log on "WURO" and give an empty
// result.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"
#include "wuro/lib/bytes.h"
#include "wuro/lib/dpoe/dpoe_defs.h"

namespace wuro::dpoe {

// The body that OAM_Send sends after the 1904.2 subtype byte: flags 0x0050,
// code 0xFE, the DPoE OUI, the opcode, the TLVs and the end marker 00 00.
Bytes build_dpoe_frame_bytes(std::uint8_t opcode, ByteView tlvs);
Bytes build_dpoe_vd(std::uint8_t branch, std::uint16_t leaf);
Bytes build_dpoe_tlv_hdr(std::uint8_t branch, std::uint16_t leaf, std::uint8_t length);
// The width of the id is 4 for Queue, 2 for Multicast Logical Link and 1
// otherwise; an id that does not fit gives empty bytes and an ERROR.
Bytes build_dpoe_obj_ctxt_vc(std::uint16_t object_type, std::uint32_t object_id);
// The header with length byte 0x80: an action, or a write without a value.
Bytes encode_no_val(std::uint8_t branch, std::uint16_t leaf);
// One container for 1 to 128 bytes (length byte 0 for 128); a longer value
// in 128-byte containers of length byte 0 and one with the rest; an empty
// value is encode_no_val.
Bytes encode_vc(std::uint8_t branch, std::uint16_t leaf, ByteView value);
// Owner type << 16 | instance for an owner named "Unicast Logical Link" or
// "User Port"; nullopt for another owner or an instance wider than 16 bits.
std::optional<std::uint32_t> build_dpoe_queue_obj_id(std::string_view owner_type, std::uint32_t instance);

// An object context as read from a frame. Immutable after construction.
struct DpoeObjCtxt {
  std::uint8_t branch = Dpoe_Branch_Obj_Ctxt;
  std::uint16_t leaf = 0;  // object type
  std::uint32_t value = 0;  // object id
};

// Owner thread only; `rest` views the parsed input.
struct DpoeObjCtxtParse {
  std::optional<DpoeObjCtxt> context;
  ByteView rest;  // after the context; the whole input when none was read
};
DpoeObjCtxtParse get_dpoe_obj_ctxt_vc(ByteView bytes);

// Immutable after construction.
struct DpoeVd {
  std::uint8_t branch = 0;
  std::uint16_t leaf = 0;
};
// Exactly 3 bytes; anything else logs an ERROR and gives nullopt.
std::optional<DpoeVd> get_dpoe_vd(ByteView bytes);

// One attribute of an answer. `value` holds the decoded value; no answer
// when the device sent a response code instead; empty for an empty integer,
// MAC or text. Immutable after construction.
struct DpoeTlvRecord {
  std::uint8_t branch = 0;
  std::uint16_t leaf = 0;  // bit 15 cleared
  DpoeRc rc = DpoeRc::NoError;
  common::ReadResult value;
};

// The first record with that branch and leaf; null when none.
const DpoeTlvRecord* find_entry_by_b_l(std::span<const DpoeTlvRecord> records, std::uint8_t branch,
                                       std::uint16_t leaf);

}  // namespace wuro::dpoe
