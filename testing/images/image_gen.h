#pragma once
// Test firmware image files, built with a CRC-32 of our own (bit by bit, no
// table, nothing shared with the library) so that tests catch faults in the
// library's parser and checksum rather than agreeing with them.
// Free functions and plain values: any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testkit::images {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kHeaderSize = 160;

// CRC-32 of zlib and IEEE 802.3: reflected polynomial 0xEDB88320, initial
// value and final XOR 0xFFFFFFFF.
uint32_t crc32(const uint8_t* data, size_t n);
inline uint32_t crc32(const Bytes& b) { return crc32(b.data(), b.size()); }

// One image. The overrides write a field as given instead of the value that
// makes the image consistent.
struct ImageSpec {
  uint8_t header_version = 1;
  uint8_t header_length = 160;
  uint8_t image_type = 1;     // 1 application, 2 bootloader
  uint16_t image_flags = 2;   // bit 1 clear: legacy image
  Bytes body{};
  std::optional<uint32_t> image_length{};  // default: body size
  std::optional<uint32_t> image_crc{};     // default: CRC-32 of the body
  std::optional<uint32_t> header_crc{};    // default: inverted CRC-32 of header bytes 4..159
};

// Header and body of one image.
Bytes build_image(const ImageSpec& s);
// Images back to back.
Bytes build_file(const std::vector<ImageSpec>& images);
// n bytes of a deterministic pattern that differs with the seed.
Bytes pattern(size_t n, uint32_t seed = 1);
// A valid single-image firmware file whose total size is `file_size` (at
// least the header size).
Bytes firmware_file_of_size(size_t file_size, uint32_t seed = 1);
// Writes bytes to path; throws std::runtime_error on failure.
void write_file(const std::string& path, const Bytes& b);

}  // namespace testkit::images
