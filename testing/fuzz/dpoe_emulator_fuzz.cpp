// Library requests through the emulated EPON ONU: its hand-written DPoE
// request parser, Set actions, rule store and answer builder. Nothing may
// throw or over-read, every answer must be a DPoE frame whose TLVs walk to
// the end marker, and nothing may stay in flight.
//
// Input: byte 0 picks the opcode, byte 1 the reply plan, byte 2 an object
// context put in front of the rest (random bodies seldom open with one), the
// rest is the body.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "testing/emulator/dpoe_personality.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using namespace testkit::emu;

const uint8_t kOpcodes[] = {dpoe::op::kGet, dpoe::op::kSet, dpoe::op::kMcastRegister, dpoe::op::kKeyExchange,
                            dpoe::op::kFileTransfer, 0x55};

const char* kContexts[] = {"", "d6 00 00 01 00", "d6 00 03 01 00", "d6 00 01 01 00", "d6 00 02 01 01",
                           "d6 00 04 04 00 02 00 01", "d6 00 06 02 17 7e", "d6 00 03 01 09"};

void check_answer(const Bytes& f) {
  FUZZ_CHECK(f.size() >= 24);
  FUZZ_CHECK(f[12] == 0xA8 && f[13] == 0xC8 && f[14] == 3 && f[17] == 0xFE);
  FUZZ_CHECK(f[18] == 0x00 && f[19] == 0x10 && f[20] == 0x00);
  if (f[21] == dpoe::op::kMcastRegisterResp) {
    FUZZ_CHECK(f.size() >= 29);
    return;
  }
  fuzz_check_oam_tlvs(f, dpoe::branch::kObjectContext);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Emulator emu(Options{"", "unused0"});
  std::vector<Bytes> sent;
  emu.set_send_tap([&](const Bytes& f) {
    sent.push_back(f);
    return true;
  });
  DpoeOnuConfig c;
  c.user_ports = 2;
  c.link_queues = {{80, 80}, {80}};
  c.mcast_llids = {0x177E};
  c.max_frame = (data[1] & 32) ? 100 : 1514;
  DpoeOnu& onu = DpoeOnu::attach(emu, "02:00:00:00:0e:01", c);
  onu.set({{dpoe::obj::kUserPort, 0}, dpoe::branch::kAttributes, dpoe::leaf::kDynamicMacTable}, Bytes(300, 0x5A));
  onu.add_rule({dpoe::obj::kUserPort, 0}, {Bytes{0x01, 0x0C}, Bytes{0x00}});
  DpoeReplyPlan plan;
  plan.parts = data[1] & 3;
  if (data[1] & 4) plan.unknown_opcode_first = 0x55;
  if (data[1] & 8) plan.order = {2, 0, 1, 7, -1};
  if (data[1] & 16) plan.drop_part = 1;
  onu.plan_next(plan);
  Bytes f = from_hex("02 00 00 00 0e 01 02 00 00 00 0b 01 a8 c8 03 00 50 fe 00 10 00");
  f.push_back(kOpcodes[data[0] % sizeof kOpcodes]);
  const Bytes ctx = from_hex(kContexts[data[2] % (sizeof kContexts / sizeof kContexts[0])]);
  f.insert(f.end(), ctx.begin(), ctx.end());
  f.insert(f.end(), data + 3, data + size);
  emu.receive(f);
  FUZZ_CHECK(onu.request_count() == 1);
  for (const auto& a : sent) check_answer(a);
  FUZZ_CHECK(!onu.in_flight());
  return 0;
}
