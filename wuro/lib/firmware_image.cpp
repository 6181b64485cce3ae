/*
 * Walks a firmware file image by image, records each header's fields next to freshly computed
 * CRCs, and derives yes/no verdicts from those records. The constructor and from_bytes both end in
 * parse, which fills images_ and the file size and keeps what it read before a failure. The
 * verdicts work on the stored records, not the bytes: isFirmware and isLegacy build on valid and
 * then look at the first image alone. text applies the same tests without logging.
 */
#include "wuro/lib/firmware_image.h"

#include <boost/crc.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "wuro/lib/wuro_log.h"

namespace wuro {
namespace {

constexpr std::size_t kChunk = 1024;

std::uint32_t le32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t le16(ByteView b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

// Gives the same result as firmware_crc32, because the CRC state carries over between
// process_bytes calls; 2000 bytes go in as 1024 and then 976.
std::uint32_t crc_chunked(ByteView data) {
  boost::crc_32_type c;
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - at);
    c.process_bytes(data.data() + at, n);
  }
  return c.checksum();
}

}  // namespace

std::uint32_t firmware_crc32(ByteView data) {
  boost::crc_32_type c;
  c.process_bytes(data.data(), data.size());
  return c.checksum();
}

// A file that cannot be opened or read does not throw; images_ stays empty, so valid later answers
// false with "image not found".
FirmwareFile::FirmwareFile(std::string file_name, bool verbose) : file_name_(std::move(file_name)), verbose_(verbose) {
  std::ifstream in(file_name_, std::ios::binary);
  if (!in) {
    ERROR("invalid file format");
    return;
  }
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    ERROR("invalid file format");
    return;
  }
  parse(bytes);
}

FirmwareFile FirmwareFile::from_bytes(ByteView bytes, std::string label) {
  FirmwareFile f;
  f.file_name_ = std::move(label);
  f.parse(bytes);
  return f;
}

void FirmwareFile::parse(ByteView b) {
  file_size_ = b.size();
  // 64 bits wide, so adding a 32-bit image_length cannot wrap; an oversized length moves the
  // offset past the end and stops the loop.
  std::uint64_t offset = 0;
  while (offset < b.size()) {
    if (b.size() - offset < ORVIK_FILE_HEADER_SIZE) {
      ERROR("invalid file format");
      return;
    }
    ByteView h = b.subspan(static_cast<std::size_t>(offset), ORVIK_FILE_HEADER_SIZE);
    FirmwareImageData d;
    d.header_crc = le32(h, 0);
    d.header_version = h[4];
    d.header_length = h[5];
    d.image_type = h[6];
    d.image_flags = le16(h, 32);
    d.image_length = le32(h, 56);
    d.image_crc = le32(h, 60);
    d.computed_header_crc = crc_chunked(h.subspan(4)) ^ 0xFFFFFFFFu;
    d.header_crc_valid = d.computed_header_crc == d.header_crc;
    const std::uint64_t body_at = offset + ORVIK_FILE_HEADER_SIZE;
    // A length beyond the end of the file is cut to what is left, so a truncated image is still
    // recorded: 500 bytes declared with 240 present gives a CRC over 240.
    const std::uint64_t body_len = std::min<std::uint64_t>(d.image_length, b.size() - body_at);
    d.computed_image_crc = crc_chunked(b.subspan(static_cast<std::size_t>(body_at), static_cast<std::size_t>(body_len)));
    d.image_crc_valid = d.computed_image_crc == d.image_crc;
    if (verbose_)
      INFO("Firmware image {} at offset {}: type {} length {} header CRC {}", images_.size(), offset, d.image_type,
           d.image_length, d.header_crc_valid ? "ok" : "bad");
    images_.push_back(d);
    offset = body_at + d.image_length;
  }
}

bool FirmwareFile::valid(bool log) const {
  if (images_.empty()) {
    if (log) ERROR("image not found");
    return false;
  }
  for (const auto& d : images_)
    if (!d.header_crc_valid || !d.image_crc_valid) {
      if (log) ERROR("CRC check failed");
      return false;
    }
  // Counts each header by its own header_length, while parse steps by 160. One image of 100 bytes
  // with header_length 150 sums to 250 against a file of 260 and is refused. Leftover bytes after
  // the last image also show up here.
  std::uint64_t sum = 0;
  for (const auto& d : images_) sum += std::uint64_t{d.header_length} + d.image_length;
  if (sum != file_size_) {
    if (log) ERROR("invalid file length");
    return false;
  }
  return true;
}

bool FirmwareFile::isValid() const { return valid(true); }

bool FirmwareFile::isFirmware() const {
  // isValid must come first: it is false for an empty images_, where front() would be undefined.
  return isValid() && (images_.front().image_type == 1 || images_.front().image_type == 2);
}

bool FirmwareFile::isLegacy() const { return isFirmware() && (images_.front().image_flags & 0x2) == 0; }

std::string FirmwareFile::text() const {
  std::string out = fmt::format("Firmware file {} ({} bytes)\n", file_name_, file_size_);
  for (std::size_t i = 0; i < images_.size(); ++i) {
    const auto& d = images_[i];
    out += fmt::format(
        "Image {}: header version {}, header length {}, image type {}, image flags 0x{:04X}, image length {}\n"
        "  header CRC 0x{:08X} computed 0x{:08X} ({})\n"
        "  image CRC 0x{:08X} computed 0x{:08X} ({})\n",
        i, d.header_version, d.header_length, d.image_type, d.image_flags, d.image_length, d.header_crc,
        d.computed_header_crc, d.header_crc_valid ? "valid" : "invalid", d.image_crc, d.computed_image_crc,
        d.image_crc_valid ? "valid" : "invalid");
  }
  const bool v = valid(false);
  const bool fw = v && (images_.front().image_type == 1 || images_.front().image_type == 2);
  const bool legacy = fw && (images_.front().image_flags & 0x2) == 0;
  out += fmt::format("isValid: {}\nisFirmware: {}\nisLegacy: {}\n", v, fw, legacy);
  return out;
}

}  // namespace wuro
