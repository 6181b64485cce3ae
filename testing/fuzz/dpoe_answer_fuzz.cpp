// Frames from an ONU through the DPoE transport's receive side: answer
// matching, the multi-part marker search and joining, the Set Response code
// walk and the raw TLV parser. Nothing may throw or over-read, and the
// transport's gate must come back free after every fetch.
//
// Input: byte 0 picks the expected answer (opcode, object context, leaf);
// then frames, each a length byte and that many bytes, put behind a fixed
// DPoE header so that the walks are reached.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "testing/fuzz/fuzz_check.h"
#include "wuro/lib/dpoe/dpoe_engine.h"
#include "wuro/lib/dpoe/dpoe_messages.h"
#include "testing/support/wuro/lib/dpoe/dpoe_test_source.h"
#include "wuro/lib/wuro_log.h"

using namespace wuro;
using namespace wuro::dpoe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Malformed input logs on every call; the messages are not under test.
  static const bool quiet = (wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical)), true);
  (void)quiet;
  if (size < 1) return 0;
  const std::uint8_t pick = data[0];

  std::vector<Bytes> frames;
  std::size_t total = 0;
  for (std::size_t p = 1; p < size;) {
    const std::size_t n = std::min<std::size_t>(data[p], size - p - 1);
    Bytes body(data + p + 1, data + p + 1 + n);
    Bytes f = onu_frame(static_cast<std::uint8_t>(pick & 4 ? 2 : 4), {});
    if (pick & 8) f.pop_back();  // the opcode comes from the input too
    f.insert(f.end(), body.begin(), body.end());
    total += f.size();
    frames.push_back(std::move(f));
    p += 1 + n;
  }

  for (const auto& f : frames) {
    if (auto m = find_multipart_marker(f)) {
      FUZZ_CHECK(m->offset >= DPOE_VDS_OFFSET);
      FUZZ_CHECK(m->offset + 6 <= f.size());
    }
    if (f.size() > DPOE_VDS_OFFSET) {
      ByteView payload = ByteView(f).subspan(DPOE_VDS_OFFSET);
      const DeviceReply set_reply = parse_set_response_codes(payload);
      for (int c : set_reply.codes()) FUZZ_CHECK(c >= 0x80 && c <= 0xFF);
      std::size_t used = 0;
      for (const auto& t : parse_raw_tlvs(payload)) {
        FUZZ_CHECK(t.value.size() <= MAX_VC_DATA_SIZE);
        FUZZ_CHECK(t.leaf < 0x8000);
        used += 4 + t.value.size();
      }
      FUZZ_CHECK(used <= payload.size());
    }
    (void)tlv_descriptors(f);
  }

  common::ManualClock clock;
  clock.set_auto_advance(true);
  auto src = std::make_shared<FakeSource>(clock);
  for (auto& f : frames) src->push(f);
  ReqPending gate(&clock);
  DPoE_Receive rx("00:1b:2c:3d:4e:5f", src, gate, 0, &clock);
  DpoeExpect e;
  if (pick & 1) e.opcode = pick & 4 ? 2 : 4;
  if (pick & 2) e.context = DpoeObjCtxt{Dpoe_Branch_Obj_Ctxt, static_cast<std::uint16_t>((pick >> 4) & 7), 0};
  if (pick & 0x80) e.descriptors = {{0xD7, 0x0002}, {0xD7, 0x0501}};
  FUZZ_CHECK(gate.tryLock());
  auto r = rx.fetch_response_bytes(3, true, static_cast<ResponseType>(1 + (pick >> 5) % 3), e);
  if (r.payload) {
    FUZZ_CHECK(r.payload->size() <= total);
    FUZZ_CHECK(r.rc == RC_NO_ERROR);
  } else {
    FUZZ_CHECK(r.rc != RC_NO_ERROR);
  }
  // The fetch gave the gate back: it can be taken again at once.
  FUZZ_CHECK(gate.tryLock());
  gate.unlock();
  return 0;
}
