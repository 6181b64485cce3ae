// Port ingress rule containers read back from an ONU: the part decoder and
// the regrouping. Nothing may throw or over-read; and a result part that
// decodes to known names at its exact length encodes back to the same bytes.
//
// Input: a run of parts, each a length byte and that many value bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "wuro/lib/dpoe/dpoe_rules.h"
#include "wuro/lib/wuro_log.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using namespace wuro;
using namespace wuro::dpoe;
using nlohmann::ordered_json;

// Result lengths after the subtype byte, by result type; 0 for Set (its
// value width depends on the field code).
std::size_t result_length(std::uint8_t type) {
  static constexpr std::size_t kLen[] = {1, 1, 1, 5, 0, 5, 3, 3, 3, 3, 3, 3};
  return type < std::size(kLen) ? kLen[type] : 0;
}

void check_result_round_trip(ByteView part, const ordered_json& decoded) {
  if (part.size() < 2 || part[0] != 3) return;
  const std::size_t want = result_length(part[1]);
  if (want == 0 || part.size() - 1 != want) return;
  auto r = decoded.find("Result");
  if (r == decoded.end()) return;
  auto enc = _encode_rule_result(*r);
  if (!enc) return;  // codes outside the tables stay numbers and are refused
  Bytes expect(part.begin() + 1, part.end());
  // Field codes 22, 23 and 32 all read as "Reserved", and that name writes 32.
  const std::uint8_t type = expect[0];
  const bool has_field = (type >= 6 && type <= 10) || type == 5;  // Delete..Clear/Insert, Copy
  if (has_field && (expect[1] == 22 || expect[1] == 23)) expect[1] = 32;
  FUZZ_CHECK(*enc == expect);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical)), true);
  (void)quiet;
  ByteView in(data, size);
  ordered_json parts = ordered_json::array();
  try {
    while (!in.empty()) {
      const std::size_t n = std::min<std::size_t>(in[0], in.size() - 1);
      ByteView part = in.subspan(1, n);
      in = in.subspan(1 + n);
      ordered_json v = _extract_rule_val(part);
      FUZZ_CHECK(v.is_object() && v.size() <= 1);
      (void)v.dump();
      check_result_round_trip(part, v);
      parts.push_back(std::move(v));
    }
    ordered_json rules = _xlate_rules(parts);
    FUZZ_CHECK(rules.is_array() && rules.size() <= parts.size());
    for (const auto& rule : rules) (void)handle_rule_cfg(0xD7, PORT_INGRESS_RULE_LEAF, rule);
  } catch (...) {
    __builtin_trap();
  }
  return 0;
}
