// Hardware-access answers through the library's decoder, and hardware
// requests through the emulated OLT's memory. Nothing may throw or
// over-read, and what comes out is bounded by one VC.
//
// Input: byte 0 picks the side and the leaf; the rest is one body.

#include <cstddef>
#include <cstdint>

#include "testing/emulator/paxu_hw_memory.h"
#include "testing/fuzz/fuzz_check.h"
#include "wuro/lib/paxu/paxu_hw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wuro::paxu;
  if (size < 1) return 0;
  static const std::uint16_t leaves[] = {hw_leaf::BRIDGE, hw_leaf::DPRAM, hw_leaf::SERDES, hw_leaf::AHB};
  const std::uint16_t leaf = leaves[data[0] & 3];
  wuro::ByteView rest(data + 1, size - 1);
  if ((data[0] & 4) == 0) {
    HwResponse r = decode_hw_response(rest, leaf);
    FUZZ_CHECK(r.values.size() <= kMaxHwReadWords);
    if (!r || r.is_code()) FUZZ_CHECK(r.values.empty());
    FUZZ_CHECK(r.values.size() * 4 <= rest.size());
    return 0;
  }
  // One memory per process: what earlier inputs wrote stays, as on an OLT.
  static testkit::emu::Emulator emu(testkit::emu::Options{"", "unused0"});
  static testkit::emu::PaxuPersonality& olt = testkit::emu::PaxuPersonality::attach(emu.add_device("02:00:00:00:0a:01"));
  static auto mem = testkit::emu::PaxuHwMemory::attach(olt);
  auto a = mem->handle((data[0] & 8) != 0, testkit::emu::Bytes(rest.begin(), rest.end()));
  if (a) FUZZ_CHECK(a->size() >= 6 && a->size() <= 4 + 128 + 2);
  return 0;
}
