// Received frames through the 1904.2 accessors and the field codec: nothing
// may throw or over-read, and fixed layouts must re-encode to the bytes they
// were decoded from.

#include <cstddef>
#include <cstdint>

#include "wuro/lib/field_codec.h"
#include "wuro/lib/frames.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using nlohmann::ordered_json;
using namespace wuro;

// Every fixed-width field type, bit fields in words of 1 to 4 bytes, a container.
const OrvikHelperClass& fixed_record() {
  static const OrvikHelperClass r(
      "Fixed", {
                   OrvikByteField("b"), OrvikS8Field("s8"), OrvikShortField("h"), OrvikIntField("i"),
                   OrvikLongField("l"), OrvikBitField("f3", 0, 3), OrvikBitField("f13", 0, 13),
                   OrvikBitField("f7", 0, 7), OrvikBitField("f1", 0, 1), OrvikBitField("f17", 0, 17),
                   OrvikBitField("f7b", 0, 7), OrvikBitField("f4", 0, 4), OrvikBitField("f28", 0, 28),
                   OrvikBitField("f32", 0, 32), OrvikMACField("mac"),
                   OrvikIPField("ip", "0.0.0.0"), OrvikIPv6Field("ip6", ""), OrvikStrFixedLenField("txt", "", 5),
                   OrvikFixedContainer("c", {OrvikShortField("x"), OrvikMACField("m"), OrvikIPField("a")}),
               });
  return r;
}

const OrvikHelperClass& variable_record() {
  static const OrvikHelperClass r("Variable",
                                  {OrvikStringField("s"), OrvikByteField("nul"), OrvikByteStringField("rest")});
  return r;
}

bool starts_with(ByteView data, const Bytes& prefix) {
  if (prefix.size() > data.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (data[i] != prefix[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);

  std::string dst = frame_get_dst_addr(in);
  std::string src = frame_get_src_addr(in);
  FUZZ_CHECK(dst.size() == (size > 6 ? 17u : 0u));
  FUZZ_CHECK(src.size() == (size > 12 ? 17u : 0u));
  FUZZ_CHECK(frame_get_1904_2_opcode(in) == (size > 14 ? data[14] : 0));
  Bytes payload = frame_get_1904_2_payload(in);
  FUZZ_CHECK(payload.size() == (size > 15 ? size - 15 : 0u));

  ordered_json hdr = get_encap_header(payload);
  (void)hdr.dump();
  if (payload.size() >= 8) FUZZ_CHECK(starts_with(payload, build_encap_header(hdr)));

  // A run of headers: every decode must move the reader on.
  ByteReader run(in);
  while (!run.at_end()) {
    size_t before = run.position();
    (void)EncapChannelHdr::instance().decode(run);
    FUZZ_CHECK(run.position() > before && run.position() <= size);
  }

  ordered_json fixed = fixed_record().decode(in);
  (void)fixed.dump();
  if (size >= fixed_record().length()) {
    Bytes again = fixed_record().encode(fixed);
    FUZZ_CHECK(again.size() == fixed_record().length() && starts_with(in, again));
  }

  ordered_json var = variable_record().decode(in);
  (void)var.dump();
  bool has_nul = false;
  for (size_t i = 0; i < size && !has_nul; ++i) has_nul = data[i] == 0;
  if (has_nul) FUZZ_CHECK(variable_record().encode(var) == Bytes(in.begin(), in.end()));

  // A lone bit field at any offset and width stays inside the buffer.
  if (size >= 2) {
    OrvikBitField bits("x", 0, static_cast<unsigned>(data[1] % 32) + 1);
    ByteReader r(in.subspan(2));
    unsigned offset = data[0] % 8;
    (void)bits.getfield(r, offset);
    FUZZ_CHECK(offset < 8 && r.position() <= size - 2);
  }
  return 0;
}
