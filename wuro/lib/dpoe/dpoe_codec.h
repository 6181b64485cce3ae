#pragma once
// DPoE attribute values to Set Request TLVs and Get Response TLVs back to
// values, driven by the leaf records of the attribute table: the format
// picks the codec, the size gives the width of an integer written, the
// fields give the members of structures and sequences. Stateless functions;
// any thread.
//
// Decoders read outside frames: they never throw and never read past their
// input. A value that cannot be encoded is refused with an ERROR on "WURO"
// and left out of the Set; it is never sent cut, masked or shifted.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "wuro/lib/bytes.h"
#include "wuro/lib/device_reply.h"
#include "wuro/lib/dpoe/dpoe_attr_table.h"
#include "wuro/lib/dpoe/dpoe_frames.h"
#include "wuro/lib/dpoe/dpoe_lookup.h"

namespace wuro::dpoe {

// One value without a TLV header. Immutable after construction; the record
// must outlive it (table records live for the whole program).
class VarContainer {
 public:
  // `record` gives the width of an "int", the members of a "struct", the
  // element of a "seq" and the layout of a "complex" (by its name).
  VarContainer(VcType type, std::string name, nlohmann::ordered_json value, const DpoeLeaf* record,
               int verbose = 0);

  // The value bytes; empty when the value is empty or missing (the leaf goes
  // out without a value); nullopt, after an ERROR, when it cannot be encoded.
  std::optional<Bytes> encode() const;
  // `with_len`: a two-byte big-endian length, then the data (a length
  // beyond the input is clamped to it). {name: value}; the value is null for
  // an empty integer, MAC or text.
  nlohmann::ordered_json decode(ByteView with_len) const;
  // The same over the bare data.
  nlohmann::ordered_json decode_data(ByteView data) const;

  VcType type() const { return type_; }
  const std::string& name() const { return name_; }

 private:
  VcType type_;
  std::string name_;
  nlohmann::ordered_json value_;
  const DpoeLeaf* record_;
  int verbose_;
};

// The code of an entry the encoder refused: it was never sent.
inline constexpr int RC_NOT_ENCODED = -1;

// attrs: a list of {"branch", "leaf", "value"}, branch and leaf as names
// or codes. The TLVs of every attribute that could be encoded, in list
// order; possibly empty. With `refused`, every entry left out is appended
// to it with code RC_NOT_ENCODED (branch and leaf 0 where they did not
// resolve).
Bytes handle_dpoe_set(const nlohmann::ordered_json& attrs, const DpoeLookup& lookup,
                      std::vector<AttrCode>* refused = nullptr);

// payload: the bytes after the DPoE opcode, starting at the object context.
// `first_record`, when given, decodes the first TLV; the others are decoded
// by the record of their branch and leaf. With `verbose` every value is also
// printed to standard output. A continued value is joined across the
// repeated object contexts of a joined multi-part answer; one whose pieces
// break off (another TLV, or the answer's end, before its last piece) gives
// one record with no answer and code 0xA0, never a shortened value.
std::vector<DpoeTlvRecord> get_tlvs_from_frame(ByteView payload, const DpoeLookup& lookup,
                                               const DpoeLeaf* first_record = nullptr, bool verbose = false);

}  // namespace wuro::dpoe
