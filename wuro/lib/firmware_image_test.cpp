/*
 * Builds firmware files in memory, correct or deliberately damaged, and checks what FirmwareFile
 * reports and logs for them. image makes one header and body with matching CRCs, and cat chains
 * such pieces; the tests then vary bytes, lengths and field values. The stored CRCs come from
 * firmware_crc32, which is itself pinned to fixed values in the first test. The last test goes
 * through a real file to cover the public constructor.
 */
#include "wuro/lib/firmware_image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/support/common/logging_testing.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;

// Little-endian store: put_le(h, 56, 300, 4) writes 2C 01 00 00. The buffer must already hold at +
// width bytes.
void put_le(Bytes& b, std::size_t at, std::uint32_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One image; the checksum itself is pinned by the check values below.
Bytes image(std::size_t body_len, std::uint8_t type = 1, std::uint16_t flags = 2, std::uint8_t header_len = 160) {
  Bytes body(body_len);
  for (std::size_t i = 0; i < body_len; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 3);
  Bytes h(160, 0x5A);
  h[4] = 1;
  // Changes only this field; the header built here is 160 bytes long whatever header_len says.
  h[5] = header_len;
  h[6] = type;
  put_le(h, 32, flags, 2);
  put_le(h, 56, static_cast<std::uint32_t>(body_len), 4);
  put_le(h, 60, firmware_crc32(body), 4);
  // Has to be the last field written: this CRC covers bytes 4 to 159, which include the length and
  // image CRC set above.
  put_le(h, 0, firmware_crc32(ByteView(h).subspan(4)) ^ 0xFFFFFFFFu, 4);
  h.insert(h.end(), body.begin(), body.end());
  return h;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FirmwareCrc, StandardCheckValues) {
  const std::string check = "123456789";
  const ByteView v(reinterpret_cast<const std::uint8_t*>(check.data()), check.size());
  EXPECT_EQ(firmware_crc32(v), 0xCBF43926u);
  EXPECT_EQ(firmware_crc32(Bytes{0x00}), 0xD202EF8Du);
  // With no input the initial value and the final XOR cancel out, which leaves 0.
  EXPECT_EQ(firmware_crc32(ByteView{}), 0u);
}

// A golden header: every field at its offset, little-endian, CRCs as stored.
TEST(FirmwareFile, GoldenSingleImage) {
  Bytes f(160, 0);
  f[4] = 1;
  f[5] = 160;
  f[6] = 2;
  f[32] = 0x02;
  f[56] = 4;
  const Bytes body{0x31, 0x32, 0x33, 0x34};  // "1234": CRC-32 0x9BE3E0A3
  put_le(f, 60, 0x9BE3E0A3u, 4);
  put_le(f, 0, firmware_crc32(ByteView(f).subspan(4)) ^ 0xFFFFFFFFu, 4);
  f = cat(f, body);
  auto ff = FirmwareFile::from_bytes(f);
  ASSERT_EQ(ff.images().size(), 1u);
  const auto& d = ff.images()[0];
  EXPECT_EQ(d.header_version, 1);
  EXPECT_EQ(d.header_length, 160);
  EXPECT_EQ(d.image_type, 2);
  EXPECT_EQ(d.image_flags, 2);
  EXPECT_EQ(d.image_length, 4u);
  EXPECT_EQ(d.image_crc, 0x9BE3E0A3u);
  EXPECT_EQ(d.computed_image_crc, 0x9BE3E0A3u);
  EXPECT_TRUE(d.header_crc_valid);
  EXPECT_TRUE(ff.isValid());
  EXPECT_TRUE(ff.isFirmware());
  EXPECT_FALSE(ff.isLegacy());
}

// Bodies of 1500 and 2000 bytes span two chunks in the parser, while their stored CRC was computed
// in one pass, so a valid verdict also shows that both ways agree. In the chained case the second
// image's type 7 has no effect on the verdicts.
TEST(FirmwareFile, VerdictsByTypeFlagsAndChaining) {
  struct Case {
    const char* what;
    Bytes file;
    bool valid, firmware, legacy;
  } cases[] = {
      {"application", image(300, 1, 2), true, true, false},
      {"bootloader, legacy", image(300, 2, 0), true, true, true},
      {"not firmware", image(300, 3, 0), true, false, false},
      {"empty image", image(0), true, true, false},
      {"chained, first decides", cat(image(100, 1, 0), image(2000, 7, 2)), true, true, true},
      {"three chained", cat(cat(image(10), image(1500)), image(1)), true, true, false},
  };
  for (const auto& c : cases) {
    auto f = FirmwareFile::from_bytes(c.file);
    EXPECT_EQ(f.isValid(), c.valid) << c.what;
    EXPECT_EQ(f.isFirmware(), c.firmware) << c.what;
    EXPECT_EQ(f.isLegacy(), c.legacy) << c.what;
  }
  EXPECT_EQ(FirmwareFile::from_bytes(cat(cat(image(10), image(1500)), image(1))).images().size(), 3u);
}

TEST(FirmwareFile, EveryChangedByteFailsTheCrcCheck) {
  // 160 + 40 + 160 + 2100 = 2460 bytes, so the loop reaches both headers, their stored CRCs and
  // both bodies. CRC-32 detects any single flipped bit.
  const Bytes good = cat(image(40), image(2100));
  for (std::size_t at = 0; at < good.size(); ++at) {
    Bytes bad = good;
    bad[at] ^= 0x01;
    LogCapture cap("WURO");
    auto f = FirmwareFile::from_bytes(bad);
    ASSERT_FALSE(f.isValid()) << "byte " << at;
    // Changing a length field makes the next header land elsewhere; the CRC
    // check still catches the change first.
    EXPECT_TRUE(cap.has(Level::Error, "CRC check failed")) << "byte " << at;
  }
}

// With one trailing byte, parse uses 260 of 261 bytes and the sum then misses by one. The zero
// header declares no body, and the empty body's CRC of 0 matches, so its header CRC is what fails.
// The truncated image declares 500 bytes and has 240. The 100-byte file ends before a full header,
// so no image is recorded.
TEST(FirmwareFile, RefusedFiles) {
  struct Case {
    const char* what;
    Bytes file;
    const char* error;
  } cases[] = {
      {"empty", {}, "image not found"},
      {"one trailing byte", cat(image(100), Bytes{0}), "invalid file length"},
      {"a trailing zero header", cat(image(100), Bytes(160, 0)), "CRC check failed"},
      {"truncated image", [] { Bytes b = image(500); b.resize(400); return b; }(), "CRC check failed"},
      {"short header only", Bytes(100, 0), "image not found"},
      {"header length not 160", image(100, 1, 2, 150), "invalid file length"},
  };
  for (const auto& c : cases) {
    LogCapture cap("WURO");
    auto f = FirmwareFile::from_bytes(c.file);
    EXPECT_FALSE(f.isValid()) << c.what;
    EXPECT_FALSE(f.isFirmware()) << c.what;
    EXPECT_TRUE(cap.has(Level::Error, c.error)) << c.what;
  }
  LogCapture cap("WURO");
  auto f = FirmwareFile::from_bytes(cat(image(100), Bytes{0}));
  EXPECT_EQ(f.images().size(), 1u) << "images before the parse failure stay";
  EXPECT_TRUE(cap.has(Level::Error, "invalid file format"));
}

TEST(FirmwareFile, ReadsFromDiskAndDescribesItself) {
  common::logging::TempDir dir;
  const Bytes b = cat(image(1200, 1, 0), image(5));
  {
    // The inner scope destroys the stream, which flushes and closes the file before FirmwareFile
    // opens it.
    std::ofstream out(dir.file("fw.bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  FirmwareFile f(dir.file("fw.bin"));
  EXPECT_TRUE(f.isLegacy());
  EXPECT_EQ(f.file_size(), b.size());
  const std::string t = f.text();
  EXPECT_NE(t.find("image length 1200"), std::string::npos) << t;
  EXPECT_NE(t.find(fmt::format("image CRC 0x{:08X} computed 0x{:08X} (valid)", f.images()[1].image_crc,
                               f.images()[1].image_crc)),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("isValid: true\nisFirmware: true\nisLegacy: true"), std::string::npos) << t;

  LogCapture cap("WURO");
  FirmwareFile missing(dir.file("none.bin"));
  EXPECT_TRUE(cap.has(Level::Error, "invalid file format"));
  EXPECT_FALSE(missing.isValid());
}

}  // namespace
}  // namespace wuro
