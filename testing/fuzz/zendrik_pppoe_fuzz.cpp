// A PPPoE discovery message from a subscriber or an access concentrator.
// Parsing never throws or over-reads; what parses writes back to the same
// bytes, and after the vendor-specific tag is put in either way the message
// still parses with the relay's tag first and the other tags unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "testing/fuzz/fuzz_check.h"
#include "zendrik/parser/pppoe.h"

namespace {

using zendrik::Pppoe;
using zendrik::PppoeTag;

std::vector<PppoeTag> non_vendor_tags(const Pppoe& m) {
  std::vector<PppoeTag> out;
  for (const auto& t : m.tags)
    if (t.type != zendrik::kPppoeVendorSpecificTag) out.push_back(t);
  return out;
}

void check_rewrite(const Pppoe& original, bool downstream) {
  Pppoe m = original;
  const wuro::Bytes circuit = {'c', 'i', 'd'};
  if (!m.modify_vendor_tags(circuit, {}, downstream)) {
    FUZZ_CHECK(m.tags == original.tags);
    return;
  }
  wuro::Bytes out;
  m.write(out);
  auto back = Pppoe::parse(out);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back->tags == m.tags && back->padding == original.padding);
  FUZZ_CHECK(non_vendor_tags(back.value()) == non_vendor_tags(original));
  FUZZ_CHECK(!back->tags.empty() && back->tags[0].type == zendrik::kPppoeVendorSpecificTag);
  const wuro::Bytes bare = {0x00, 0x00, 0x0d, 0xe9};
  size_t vendor = 0;
  for (const auto& t : back->tags) {
    if (t.type != zendrik::kPppoeVendorSpecificTag) break;
    ++vendor;
    FUZZ_CHECK(t.value.size() >= 4 && std::equal(bare.begin(), bare.end(), t.value.begin()));
    if (downstream) {
      FUZZ_CHECK(t.value == bare);
    } else {
      const wuro::Bytes relay = {0x00, 0x00, 0x0d, 0xe9, 0x01, 0x03, 'c', 'i', 'd', 0x02, 0x00};
      FUZZ_CHECK(t.value.size() >= relay.size() && std::equal(relay.begin(), relay.end(), t.value.begin()));
    }
  }
  if (downstream) FUZZ_CHECK(vendor == 1);
  FUZZ_CHECK(vendor + non_vendor_tags(back.value()).size() == back->tags.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const wuro::ByteView input(data, size);
  auto m = Pppoe::parse(input);
  if (!m) return 0;
  wuro::Bytes out;
  m->write(out);
  FUZZ_CHECK(out.size() == size && std::equal(out.begin(), out.end(), data));
  FUZZ_CHECK(m->length() == size);
  m->to_text();
  check_rewrite(m.value(), false);
  check_rewrite(m.value(), true);
  return 0;
}
