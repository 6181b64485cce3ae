// The emulator's element-container reader on arbitrary bytes: nothing may
// throw or over-read, an error stops every later read, and whatever it
// accepts is canonical: the containers it read encode back to the input.
//
// Input: byte 0 picks how the rest is read (a record, a list, typed fields),
// the rest is the value.

#include <cstddef>
#include <cstdint>

#include "testing/emulator/paxu_ec_reader.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using namespace testkit::emu;
using namespace testkit::emu::paxu;

void read_typed(EcReader& r, uint8_t plan) {
  for (int i = 0; i < 16 && !r.at_end(); ++i) {
    switch ((plan >> (i % 4) * 2) & 3) {
      case 0: (void)r.next_uint(); break;
      case 1: (void)r.next_int(); break;
      case 2: (void)r.next_oc(); break;
      case 3:
        if (auto child = r.next_record()) {
          FUZZ_CHECK(child->depth() == r.depth() + 1);
          read_typed(*child, static_cast<uint8_t>(plan * 5 + 1));
        }
        break;
    }
  }
  if (r.failed()) {
    FUZZ_CHECK(!r.next());
    FUZZ_CHECK(!r.finish());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Bytes value(data + 1, data + size);
  switch (data[0] % 3) {
    case 0: {
      EcReader r(value);
      Bytes again;
      while (auto e = r.next()) {
        const Bytes enc = e->empty ? ec::empty() : ec::octets(e->data);
        again.insert(again.end(), enc.begin(), enc.end());
      }
      if (r.finish()) FUZZ_CHECK(again == value);
      else FUZZ_CHECK(r.error_offset() < value.size() || value.empty());
      break;
    }
    case 1: {
      EcReader r(value);
      if (auto list = r.rest_as_list()) {
        FUZZ_CHECK(r.finish());
        for (const auto& e : *list) FUZZ_CHECK(e.empty ? e.data.empty() : !e.data.empty());
      }
      const EcWalk w = walk_ecs(value);
      FUZZ_CHECK(w.deepest <= kMaxEcDepth);
      break;
    }
    default: {
      EcReader r(value);
      read_typed(r, data[0]);
      break;
    }
  }
  return 0;
}
