// Received discovery frames through the 1904.2 discovery TLV decoder, the
// Information TLV decoder and the look-ups built on them: nothing may throw
// or over-read, whatever the lengths claim.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wuro/lib/oam_discovery.h"
#include "wuro/lib/umt_discovery.h"
#include "wuro/lib/wuro_log.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

using nlohmann::ordered_json;
using namespace wuro;

// A real Hello's TLVs and a real Information PDU; random input is spliced
// into them so the decoders get past their first header.
const std::vector<uint8_t> kHelloTlvs = {
    0xFE, 0x00, 0x3D, 0xFD, 0x00, 0x03, 0x2A, 0xEA, 0x15, 0x07, 0x00, 0x01, 0x02, 0x06, 0x00, 0x10, 0x77, 0x75,
    0x72, 0x6F, 0x2D, 0x70, 0x6F, 0x6E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x06, 0x02,
    0x00, 0x00, 0x00, 0x01, 0x01, 0x08, 0x00, 0x01, 0x03, 0x0C, 0x00, 0x10, 0x0D, 0x00, 0x0D, 0x02, 0x00, 0x00,
    0x00, 0x00, 0xAA, 0x02, 0x00, 0x00, 0x00, 0x01, 0x01, 0x03, 0xFF, 0x00, 0x01, 0x00};
const std::vector<uint8_t> kInfoFrame = {
    0x02, 0x00, 0x00, 0x00, 0x00, 0xAA, 0x02, 0x00, 0x00, 0x00, 0x01, 0x01, 0xA8, 0xC8, 0x03, 0x00, 0x28, 0x00,
    0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x1B, 0x04, 0xB0, 0x2A, 0xEA, 0x15, 0x00, 0x00, 0xCA, 0xFE, 0x02, 0x10,
    0x01, 0x00, 0x00, 0x00, 0x1B, 0x04, 0xB0, 0x2A, 0xEA, 0x15, 0x00, 0x00, 0x00, 0x00, 0xFE, 0x08, 0x2A, 0xEA,
    0x15, 0x01, 0x01, 0x00, 0x00};

std::vector<uint8_t> splice(const std::vector<uint8_t>& base, const uint8_t* data, size_t size) {
  std::vector<uint8_t> out = base;
  if (size < 2) return out;
  const size_t at = data[0] % (out.size() + 1);
  out.resize(at);
  out.insert(out.end(), data + 1, data + size);
  return out;
}

void check_discovery(ByteView b) {
  const ordered_json d = build_discovery_dict(b);
  FUZZ_CHECK(d.is_object());
  if (d.contains("Tunnel List")) FUZZ_CHECK(d["Tunnel List"].is_array());
  const ordered_json hellos = {{"02:00:00:00:01:01", d}};
  umt_unmanaged_olts(hellos);
  FUZZ_CHECK(umt_managed_olts(hellos).is_object());
  FUZZ_CHECK(umt_topology(hellos).is_object());
}

void check_info(ByteView frame) {
  auto [flags, tlvs] = get_flags_and_info_tlvs(frame);
  FUZZ_CHECK(tlvs.is_object());
  // Whatever decodes re-encodes, and decodes again to the same table.
  if (!tlvs.empty()) {
    const Bytes again = build_info_tlvs(tlvs);
    FUZZ_CHECK(get_info_tlvs(again) == tlvs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Malformed input logs on every call; the messages are not under test.
  static const bool quiet = (wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical)), true);
  (void)quiet;
  const ByteView in(data, size);
  check_discovery(in);
  check_info(in);
  check_discovery(splice(kHelloTlvs, data, size));
  check_info(splice(kInfoFrame, data, size));
  return 0;
}
