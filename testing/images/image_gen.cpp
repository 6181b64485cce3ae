/*
 * Assembles firmware images in memory: a 160-byte header, then the body. build_image lays filler
 * first, writes the fields over it and computes the header CRC last, because that CRC covers
 * everything after its own four bytes. build_file joins such images, and firmware_file_of_size
 * works back from a total size to a body of pseudo-random bytes.
 */
#include "testing/images/image_gen.h"

#include <fstream>
#include <stdexcept>

namespace testkit::images {
namespace {

void put_le(Bytes& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint32_t crc32(const uint8_t* data, size_t n) {
  uint32_t r = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    r ^= data[i];
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
  }
  return r ^ 0xFFFFFFFFu;
}

Bytes build_image(const ImageSpec& s) {
  Bytes out(kHeaderSize, 0);
  // The fields the parser leaves alone carry a recognisable filler, so a
  // header CRC that skips them would be caught.
  for (size_t i = 7; i < 32; ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
  // The filler loops step round bytes 32..33 and 56..63, which the flags, length and image CRC
  // fill below.
  for (size_t i = 34; i < 56; ++i) out[i] = static_cast<uint8_t>(0x30 + i);
  for (size_t i = 64; i < kHeaderSize; ++i) out[i] = static_cast<uint8_t>(i * 3);
  out[4] = s.header_version;
  out[5] = s.header_length;
  out[6] = s.image_type;
  put_le(out, 32, s.image_flags, 2);
  put_le(out, 56, s.image_length.value_or(static_cast<uint32_t>(s.body.size())), 4);
  put_le(out, 60, s.image_crc.value_or(crc32(s.body)), 4);
  // crc32 ends with an XOR of 0xFFFFFFFF, so a second XOR stores the value from before that step.
  // Any field written after this line would make the header CRC stale.
  put_le(out, 0, s.header_crc.value_or(crc32(out.data() + 4, kHeaderSize - 4) ^ 0xFFFFFFFFu), 4);
  out.insert(out.end(), s.body.begin(), s.body.end());
  return out;
}

Bytes build_file(const std::vector<ImageSpec>& images) {
  Bytes out;
  for (const auto& s : images) {
    Bytes one = build_image(s);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

Bytes pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  // Seed 0 starts the state at 1; xorshift never leaves a state of 0.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

Bytes firmware_file_of_size(size_t file_size, uint32_t seed) {
  // Without this check the unsigned subtraction below would wrap to a huge body size.
  if (file_size < kHeaderSize) throw std::invalid_argument("firmware file smaller than its header");
  ImageSpec s;
  s.body = pattern(file_size - kHeaderSize, seed);
  return build_image(s);
}

void write_file(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace testkit::images
