// Library requests through the emulator's PAXU personality: its hand-written
// request parser and answer builder. Nothing may throw or over-read, and every
// answer must be a PAXU frame whose VCs walk to the end marker.
//
// Input: byte 0 picks the opcode, byte 1 the reply plan, the rest is the body.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "testing/emulator/paxu_personality.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using namespace testkit::emu;

const uint8_t kOpcodes[] = {0x01, 0x03, 0x41, 0x43, 0x81, 0x83, 0xC1, 0xC3, 0xF7, 0xE1};

// Walks an answer body as the library would: contexts and VCs up to the end marker.
void check_answer(const Bytes& f) {
  FUZZ_CHECK(f.size() >= 24);
  FUZZ_CHECK(f[12] == 0xA8 && f[13] == 0xC8 && f[14] == 3 && f[17] == 0xFE);
  if (f[21] == paxu::op::kFileTransfer) {
    FUZZ_CHECK(f[22] == 3);
    return;
  }
  fuzz_check_oam_tlvs(f, paxu::kBranchObjectContext);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Emulator emu(Options{"", "unused0"});
  std::vector<Bytes> sent;
  emu.set_send_tap([&](const Bytes& f) {
    sent.push_back(f);
    return true;
  });
  Device& dev = emu.add_device("02:00:00:00:0a:01");
  PaxuPersonality& p = PaxuPersonality::attach(dev);
  p.set(PaxuAttrKey{paxu::obj::kDevice, 0, paxu::kBranchDevice, 0x0031}, Bytes(300, 0x5A));
  PaxuReplyPlan plan;
  plan.parts = data[1] & 3;
  plan.stale_first = data[1] & 4;
  if (data[1] & 8) plan.order = {2, 0, 1, 7, -1};
  if (data[1] & 16) plan.drop_segment = 1;
  p.plan_next(plan);
  Bytes f = from_hex("02 00 00 00 0a 01 02 00 00 00 0b 01 a8 c8 03 00 50 fe 2a ea 15");
  f.push_back(kOpcodes[data[0] % sizeof kOpcodes]);
  f.insert(f.end(), data + 2, data + size);
  emu.receive(f);
  FUZZ_CHECK(p.request_count() == 1);
  for (const auto& a : sent) check_answer(a);
  FUZZ_CHECK(!p.in_flight());
  return 0;
}
