/*
 * Checks the image generator in three steps: its CRC against published values, its header layout
 * byte by byte, and finally whole files against the library's parser. The parser results mean
 * something only because the first two steps don't use the library.
 */
#include "testing/images/image_gen.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/support/common/logging_testing.h"
#include "wuro/lib/firmware_image.h"

namespace testkit::images {
namespace {

uint32_t le32(const Bytes& b, size_t at) {
  // The top byte is widened before the shift, since a value of 0x80 or more shifted by 24 would
  // reach the sign bit of int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(ImageGen, CrcMatchesTheStandardCheckValues) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
  EXPECT_EQ(crc32(Bytes{}), 0u);
  EXPECT_EQ(crc32(Bytes{0x00}), 0xD202EF8Du);
}

TEST(ImageGen, HeaderFieldsSitAtTheirOffsetsLittleEndian) {
  ImageSpec s;
  s.header_version = 3;
  s.image_type = 2;
  s.image_flags = 0x1234;
  s.body = pattern(10);
  Bytes b = build_image(s);
  // 160 header bytes plus a body of 10.
  ASSERT_EQ(b.size(), 170u);
  EXPECT_EQ(b[4], 3);
  EXPECT_EQ(b[5], 160);
  EXPECT_EQ(b[6], 2);
  EXPECT_EQ(b[32], 0x34);
  EXPECT_EQ(b[33], 0x12);
  EXPECT_EQ(le32(b, 56), 10u);
  EXPECT_EQ(le32(b, 60), crc32(s.body));
  EXPECT_EQ(le32(b, 0), crc32(b.data() + 4, 156) ^ 0xFFFFFFFFu);
  EXPECT_EQ(Bytes(b.begin() + 160, b.end()), s.body);
  EXPECT_NE(pattern(16, 1), pattern(16, 2));
}

// The library's parser against files built with this independent CRC.
TEST(ImageGen, LibraryAcceptsGeneratedFilesAndRefusesBrokenOnes) {
  common::logging::LogCapture cap("WURO");
  // Covers an empty body, a single byte, both sides of 1024 and a longer body.
  for (size_t n : {0u, 1u, 1023u, 1024u, 1025u, 5000u}) {
    ImageSpec s;
    s.body = pattern(n, static_cast<uint32_t>(n));
    auto f = wuro::FirmwareFile::from_bytes(build_image(s));
    EXPECT_TRUE(f.isValid()) << n;
    ASSERT_EQ(f.images().size(), 1u);
    EXPECT_EQ(f.images()[0].computed_image_crc, crc32(s.body)) << n;
  }
  ImageSpec a, b;
  a.body = pattern(3000, 7);
  b.body = pattern(77, 8);
  b.image_type = 2;
  EXPECT_TRUE(wuro::FirmwareFile::from_bytes(build_file({a, b})).isValid());
  ImageSpec bad_crc = a;
  // One flipped bit in the stored image CRC. build_image computes the header CRC over this wrong
  // value, so the header stays consistent and only the body check can refuse the file.
  bad_crc.image_crc = crc32(a.body) ^ 1;
  EXPECT_FALSE(wuro::FirmwareFile::from_bytes(build_image(bad_crc)).isValid());
  ImageSpec bad_header = a;
  // Here the body and its CRC agree, and the header CRC alone is wrong.
  bad_header.header_crc = 0x12345678;
  EXPECT_FALSE(wuro::FirmwareFile::from_bytes(build_image(bad_header)).isValid());
  EXPECT_EQ(firmware_file_of_size(3000).size(), 3000u);
  EXPECT_TRUE(wuro::FirmwareFile::from_bytes(firmware_file_of_size(3000)).isFirmware());
}

}  // namespace
}  // namespace testkit::images
