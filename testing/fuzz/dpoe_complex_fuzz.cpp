// Attribute values read from an ONU through the value decoders of every
// leaf of the table: integers, MACs, texts, structures, sequences and the
// complex layouts, plus the multicast registration answer. Nothing may
// throw or over-read; a value that encodes again is a fixed point: its
// bytes decode to a value that encodes to the same bytes.
//
// Input: byte 0 and 1 pick the leaf, the rest is the value's data.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "wuro/lib/dpoe/dpoe_codec.h"
#include "wuro/lib/dpoe/dpoe_mcast.h"
#include "wuro/lib/wuro_log.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using namespace wuro;
using namespace wuro::dpoe;
using nlohmann::ordered_json;

const std::vector<const DpoeLeaf*>& leaves() {
  static const std::vector<const DpoeLeaf*> all = [] {
    std::vector<const DpoeLeaf*> v;
    for (const auto& b : dpoe_attribute_dict())
      for (const auto& l : b.leaves())
        if (l.format != VcType::None) v.push_back(&l);
    return v;
  }();
  return all;
}

bool re_encodes(const DpoeLeaf& l) {
  if (l.format == VcType::Complex)
    return l.name == "Report Thresholds" || l.name == "LLID and Queue Config" || l.name == "Queue Config";
  return l.format == VcType::Struct || l.format == VcType::Seq || l.format == VcType::Int;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical)), true);
  (void)quiet;
  if (size < 2) return 0;
  const DpoeLeaf& leaf = *leaves()[(data[0] << 8 | data[1]) % leaves().size()];
  ByteView value(data + 2, size - 2);
  try {
    VarContainer dec(leaf.format, std::string(leaf.name), nullptr, &leaf);
    ordered_json v = dec.decode_data(value)[std::string(leaf.name)];
    (void)v.dump();
    // The length-prefixed form, with whatever length the input claims.
    (void)dec.decode(value).dump();
    if (re_encodes(leaf) && !v.is_null()) {
      // An integer wider than the size column cannot be written back.
      auto enc = VarContainer(leaf.format, std::string(leaf.name), v, &leaf).encode();
      if (enc && !enc->empty()) {
        ordered_json again = dec.decode_data(*enc)[std::string(leaf.name)];
        auto enc2 = VarContainer(leaf.format, std::string(leaf.name), again, &leaf).encode();
        FUZZ_CHECK(enc2 && *enc2 == *enc);
      }
    }
    (void)build_mcast_rsp(&MulticastResponse::instance(), value).dump();
  } catch (...) {
    __builtin_trap();
  }
  return 0;
}
