#pragma once
// Firmware image files: one or more images back to back, each a 160-byte
// header (little-endian fields, CRC-32 over header bytes 4..159, inverted)
// and the image bytes (CRC-32 not inverted). The OLT upgrade checks a file
// with FirmwareFile before it sends anything.

#include <cstdint>
#include <string>
#include <vector>

#include "wuro/lib/bytes.h"

namespace wuro {

inline constexpr std::size_t ORVIK_FILE_HEADER_SIZE = 160;

// One parsed header with the CRCs computed over the file. Immutable after
// construction.
struct FirmwareImageData {
  std::uint32_t header_crc = 0;
  std::uint32_t computed_header_crc = 0;
  bool header_crc_valid = false;
  std::uint8_t header_version = 0;
  std::uint8_t header_length = 0;
  std::uint8_t image_type = 0;
  std::uint16_t image_flags = 0;
  std::uint32_t image_length = 0;
  std::uint32_t image_crc = 0;
  std::uint32_t computed_image_crc = 0;
  bool image_crc_valid = false;
};

// CRC-32 of zlib and IEEE 802.3 (reflected 0xEDB88320, init and final XOR
// 0xFFFFFFFF).
std::uint32_t firmware_crc32(ByteView data);

// Parses the file at construction; the verdicts log their reason at ERROR.
// Immutable after construction; any thread.
class FirmwareFile {
 public:
  explicit FirmwareFile(std::string file_name, bool verbose = false);
  // The same parse over bytes already in memory (tests, fuzzing).
  static FirmwareFile from_bytes(ByteView bytes, std::string label = "<memory>");

  bool isValid() const;
  bool isFirmware() const;
  bool isLegacy() const;

  const std::vector<FirmwareImageData>& images() const { return images_; }
  std::uint64_t file_size() const { return file_size_; }
  const std::string& file_name() const { return file_name_; }
  // Every image's header fields with both CRCs, then the three verdicts.
  std::string text() const;

 private:
  FirmwareFile() = default;
  void parse(ByteView bytes);
  bool valid(bool log) const;

  std::string file_name_;
  bool verbose_ = false;
  std::uint64_t file_size_ = 0;
  std::vector<FirmwareImageData> images_;
};

}  // namespace wuro
