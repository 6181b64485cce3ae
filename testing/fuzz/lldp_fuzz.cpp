// LLDP TLVs as an OLT reports them: type, claimed length and value bytes that
// need not agree. Decoding never throws or over-reads, and text values are
// always well-formed UTF-8.

#include <cstddef>
#include <cstdint>

#include "wuro/lib/lldp.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using nlohmann::ordered_json;

void check_text(const ordered_json& v) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    const wuro::ByteView b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    FUZZ_CHECK(wuro::utf8_valid_prefix(b).size() == s.size());
    v.dump();  // throws on invalid UTF-8
  } else if (v.is_structured()) {
    for (const auto& e : v) check_text(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Types 0-8 and 127 are the interesting ones; the top bit picks any other.
  unsigned type = data[0] & 0x7F;
  if (!(data[0] & 0x80)) type = type % 10 == 9 ? 127 : type % 10;
  const size_t claimed = (size_t{data[1]} << 8 | data[2]) & 0x1FF;
  wuro::Bytes value(data + 3, data + size);
  const bool claim_exact = data[1] & 0x80;
  wuro::LldpTlv t(type, claim_exact ? value.size() : claimed, value);
  check_text(t.value());
  t.to_string();
  t.name();
  const wuro::ByteView all(data, size);
  FUZZ_CHECK(wuro::utf8_valid_prefix(all).size() <= size);
  return 0;
}
