// Firmware image files come from outside (an operator's upload): the parser
// must never throw or over-read, and its verdicts must agree with the
// records it kept.

#include <cstddef>
#include <cstdint>

#include "testing/fuzz/fuzz_check.h"
#include "wuro/lib/firmware_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = wuro::FirmwareFile::from_bytes(wuro::ByteView(data, size));
  const bool valid = f.isValid();
  const bool firmware = f.isFirmware();
  const bool legacy = f.isLegacy();
  FUZZ_CHECK(!legacy || firmware);
  FUZZ_CHECK(!firmware || valid);
  uint64_t sum = 0;
  for (const auto& d : f.images()) {
    if (valid) FUZZ_CHECK(d.header_crc_valid && d.image_crc_valid);
    sum += uint64_t{d.header_length} + d.image_length;
  }
  FUZZ_CHECK(!valid || sum == size);
  FUZZ_CHECK(f.images().size() <= size / wuro::ORVIK_FILE_HEADER_SIZE);
  (void)f.text();
  return 0;
}
