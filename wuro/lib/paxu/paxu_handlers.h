#pragma once
// PAXU wire utilities (descriptors, object contexts, the length-or-response
// byte) and the get and set handlers: response bodies to decoded entries,
// attribute entries to the VCs of a Set request.
//
// Stateless functions; any thread. Response parsing reads outside frames: it
// never throws and never reads past its input.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "wuro/lib/bytes.h"
#include "wuro/lib/code_map.h"
#include "wuro/lib/paxu/paxu_codec.h"
#include "wuro/lib/paxu/paxu_lookup.h"
#include "wuro/lib/paxu/paxu_obj_ctxt.h"

namespace wuro::paxu {

inline constexpr std::size_t PAXU_VD_LEN = 3;
inline constexpr std::size_t PAXU_VC_LEN = 4;
inline constexpr std::size_t MAX_VC_DATA_SIZE = 128;
inline constexpr std::uint16_t kLeafFlag = 0x8000;  // continuation (VC) or do-not-clear (Get VD)
inline constexpr std::uint16_t kCorTagType = 0x0C7A;
inline constexpr std::uint8_t kRcNoError = 0x80;

Bytes build_paxu_vd(std::uint8_t branch, std::uint16_t leaf);
Bytes build_paxu_vc_hdr(std::uint8_t branch, std::uint16_t leaf, std::uint8_t length);
Bytes build_paxu_obj_ctxt_vc(std::uint16_t object_type, std::uint32_t instance);
// The 5-byte VC of an empty value: VD, length 1, the empty EC.
Bytes build_paxu_empty_vc(std::uint8_t branch, std::uint16_t leaf);

// Immutable after construction.
struct PaxuVd {
  std::uint8_t branch = 0;
  std::uint16_t leaf = 0;
};
// ERROR when fewer than 3 bytes are given.
std::optional<PaxuVd> get_paxu_vd(ByteView bytes);

// True for 0-127; a known response code gives false; any other byte gives
// false with an ERROR.
bool paxu_is_length(std::uint8_t length_or_rc);
bool leaf_is_alarm(std::uint32_t leaf);

// One decoded VC of a response. `rc` is 0x80 with a decoded value, else the
// response code with no answer as value. Immutable after construction.
struct PaxuEntry {
  std::uint8_t branch = 0;
  std::uint16_t leaf = 0;  // bit 15 cleared
  int rc = kRcNoError;
  common::ReadResult value;
};

const PaxuEntry* find_entry_by_b_l(const std::vector<PaxuEntry>& entries, std::uint8_t branch, std::uint16_t leaf);

// `body` starts at the first object context of a response (after the
// opcode). With include_oc the object's context comes first, branch 0x0C,
// leaf the object type, value the instance.
std::vector<PaxuEntry> get_tlvs_from_frame(ByteView body, const PaxuLookup& lookup, const PaxuCodecTable& table,
                                           bool include_oc = false, int verbose = 0);

// Decodes one complete attribute value (2-byte length then the bytes) by the
// codec table, then the attribute's format, then its name; empty when no
// rule applies.
common::ReadResult decode_attr_val(std::string_view branch_name, const PaxuAttribute& attr, ByteView length_and_value,
                                   const PaxuCodecTable& table, int verbose = 0);

// The VCs of one attribute; nullopt when the value cannot be encoded (the
// caller logs and leaves the attribute out).
std::optional<Bytes> encode_attr_val(std::uint8_t branch_id, std::uint16_t leaf_id, std::string_view branch_name,
                                     std::string_view leaf_name, const nlohmann::ordered_json& value,
                                     const PaxuLookup& lookup, const PaxuCodecTable& table);

// `entries`: a list of {"branch", "leaf", "value"}, names or ids. The VCs of
// every encodable entry in input order; an entry that cannot be resolved or
// encoded is logged and left out. `encoded`, when given, receives the input
// index of each entry that went in.
Bytes handle_paxu_set(const nlohmann::ordered_json& entries, const PaxuLookup& lookup, const PaxuCodecTable& table,
                      std::vector<std::size_t>* encoded = nullptr);

// Reply to an object creation: the value of the Action Create VC (one OC EC)
// given as 2-byte length then the bytes. The instance, or no answer.
common::ReadResult extract_oc_val(std::string_view name, ByteView length_and_value);

// Value of an inlet action: {"source": {leaf, value}, "tag_match": [tags],
// "tag_op_pop", "tag_op_set": [tags], "tag_op_push": [tags]}; tags are
// TPID << 16 | VID. Throws PaxuCodecError for a malformed record.
Bytes encode_inlet_entry(const nlohmann::ordered_json& inlet);

}  // namespace wuro::paxu
