// Field-codec cost per operation: the 8-byte 1904.2 encapsulation header and
// a 20-field record mixing integers, bit fields, addresses and text.

#include <benchmark/benchmark.h>

#include "wuro/lib/field_codec.h"

namespace {

using nlohmann::ordered_json;
using namespace wuro;

// Measures encoding from JSON to bytes and decoding back, for a small fixed header and for a wide
// record described by a field list. The list is built on the first call and shared by both record
// benchmarks. Inputs are prepared before each timed loop, and the decoders are fed the encoders'
// own output.
const OrvikHelperClass& record20() {
  // The three bit fields of 3, 1 and 12 bits add up to 16, so the field after them starts on a
  // byte boundary.
  static const OrvikHelperClass r(
      "Record20", {
                      OrvikByteField("version", 1), OrvikByteField("opcode", 2), OrvikShortField("length", 64),
                      OrvikIntField("sequence", 1), OrvikBitField("priority", 0, 3), OrvikBitField("cfi", 0, 1),
                      OrvikBitField("vid", 0, 12), OrvikShortField("ethertype", 0x8100), OrvikMACField("src"),
                      OrvikMACField("dst", "ff:ff:ff:ff:ff:ff"), OrvikIPField("src_ip", "0.0.0.0"),
                      OrvikIPField("dst_ip", "224.0.0.0"), OrvikIPv6Field("ipv6", ""), OrvikLongField("octets"),
                      OrvikLongField("frames"), OrvikS8Field("temperature"), OrvikIntField("flags"),
                      OrvikStrFixedLenField("network_id", "", 16), OrvikShortField("tag", 7),
                      OrvikByteField("trailer"),
                  });
  return r;
}

// Gives a value for all twenty fields, so encoding doesn't fall back on defaults. The values fit
// their fields: 5 in 3 bits, 100 in 12 bits, and 13 characters of network_id in 16 bytes.
ordered_json record20_values() {
  return ordered_json::parse(R"({
    "version": 2, "opcode": 9, "length": 118, "sequence": 123456, "priority": 5, "cfi": 0, "vid": 100,
    "ethertype": 34984, "src": "2a:ea:15:01:02:03", "dst": "00:11:22:33:44:55", "src_ip": "10.0.0.1",
    "dst_ip": "239.1.2.3", "ipv6": "2001:db8::1", "octets": 987654321012, "frames": 123456789,
    "temperature": -12, "flags": 3, "network_id": "pon-network-1", "tag": 42, "trailer": 255})");
}

void BM_EncapHeaderEncode(benchmark::State& state) {
  ordered_json t = ordered_json::parse(R"({"chan_id": 5})");
  // DoNotOptimize keeps the result in use, so the compiler can't drop the call.
  for (auto _ : state) benchmark::DoNotOptimize(build_encap_header(t));
}
BENCHMARK(BM_EncapHeaderEncode);

void BM_EncapHeaderDecode(benchmark::State& state) {
  Bytes hdr = build_encap_header(ordered_json::parse(R"({"chan_id": 5})"));
  for (auto _ : state) benchmark::DoNotOptimize(get_encap_header(hdr));
}
BENCHMARK(BM_EncapHeaderDecode);

void BM_Record20Encode(benchmark::State& state) {
  ordered_json t = record20_values();
  for (auto _ : state) benchmark::DoNotOptimize(record20().encode(t));
}
BENCHMARK(BM_Record20Encode);

void BM_Record20Decode(benchmark::State& state) {
  // This call also makes sure the field list exists before timing starts.
  Bytes data = record20().encode(record20_values());
  for (auto _ : state) benchmark::DoNotOptimize(record20().decode(data));
}
BENCHMARK(BM_Record20Decode);

}  // namespace
