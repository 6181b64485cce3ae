// DPoE Get and Set answers through the TLV walker, the object-context
// parser and the descriptor parser. Nothing may throw or over-read; every
// record names a leaf of the table and prints as JSON.
//
// Input: byte 0 picks the first-TLV record given by the caller (or none),
// the rest is the payload after the DPoE opcode. Half the inputs get a
// valid object context prepended so the walk itself is reached.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "wuro/lib/dpoe/dpoe_codec.h"
#include "wuro/lib/wuro_log.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using namespace wuro;
using namespace wuro::dpoe;

const std::vector<const DpoeLeaf*>& leaves() {
  static const std::vector<const DpoeLeaf*> all = [] {
    std::vector<const DpoeLeaf*> v;
    for (const auto& b : dpoe_attribute_dict())
      for (const auto& l : b.leaves()) v.push_back(&l);
    return v;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Malformed input logs on every call; the messages are not under test.
  static const bool quiet = (wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical)), true);
  (void)quiet;
  if (size < 1) return 0;
  static const DpoeLookup lookup;
  const std::uint8_t pick = data[0];
  const DpoeLeaf* first = pick & 1 ? leaves()[(pick >> 1) % leaves().size()] : nullptr;
  Bytes payload;
  if (pick & 0x80) payload = {0xD6, 0x00, 0x03, 0x01, 0x01};
  payload.insert(payload.end(), data + 1, data + size);
  try {
    auto recs = get_tlvs_from_frame(payload, lookup, first, false);
    // Every record takes at least a 4-byte header.
    FUZZ_CHECK(recs.size() * 4 <= payload.size());
    for (const auto& r : recs) {
      FUZZ_CHECK(r.leaf < 0x8000);
      // A code came instead of a value (0x80 too): no answer, carrying that code.
      if (r.value.is_no_answer()) FUZZ_CHECK(r.value.code() == static_cast<int>(r.rc));
      else FUZZ_CHECK(r.rc == DpoeRc::NoError);
      (void)r.value.value().dump();
    }
    auto ctx = get_dpoe_obj_ctxt_vc(payload);
    FUZZ_CHECK(ctx.rest.data() + ctx.rest.size() == payload.data() + payload.size());
    if (ctx.context) FUZZ_CHECK(ctx.rest.size() + 5 <= payload.size());
    if (payload.size() >= 3) (void)get_dpoe_vd(ByteView(payload).first(3));
  } catch (...) {
    __builtin_trap();
  }
  return 0;
}
