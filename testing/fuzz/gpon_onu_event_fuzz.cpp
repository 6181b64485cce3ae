// Autonomous OMCI messages as an ONU may send them, from the vendor id on:
// the event decoder never throws and never reads past the message, and what
// it keeps is an alarm or a test result with a text.

#include <cstddef>
#include <cstdint>

#include "testing/fuzz/fuzz_check.h"
#include "wuro/wuro3/gpon/gpon_onu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly that size, so that a read past it is one past the heap block.
  const std::vector<uint8_t> msg(data, data + size);
  const wuro::OmciEventDecode d = wuro::decodeOmciEvent(wuro::ByteView(msg.data(), msg.size()));
  if (d.malformed) FUZZ_CHECK(d.entries.empty());
  for (const auto& e : d.entries) {
    FUZZ_CHECK(e.type == 16 || e.type == 27);
    FUZZ_CHECK(!e.text.empty());
    FUZZ_CHECK(e.detail.contains("object_type"));
  }
  return 0;
}
