#pragma once
// The codec's own helpers for received bytes: a bounds-checked cursor, the
// strict UTF-8 check, big-endian writes and the RADIUS digests. Stateless
// or owner thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kesta/codec/codec_types.h"

namespace kesta::wire {

// Reads that do not fit fail and leave the position where it was. The
// buffer must outlive the reader.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<uint16_t> u16() {
    if (remaining() < 2) return std::nullopt;
    const uint16_t v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::optional<uint32_t> u32() {
    if (remaining() < 4) return std::nullopt;
    const uint32_t v = static_cast<uint32_t>(data_[pos_]) << 24 | static_cast<uint32_t>(data_[pos_ + 1]) << 16 |
                       static_cast<uint32_t>(data_[pos_ + 2]) << 8 | data_[pos_ + 3];
    pos_ += 4;
    return v;
  }
  // Exactly n bytes, or nothing.
  std::optional<ByteView> bytes(size_t n) {
    if (remaining() < n) return std::nullopt;
    ByteView v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  ByteView rest() const { return data_.subspan(pos_); }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

inline void put16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

inline void append(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }

// Well-formed UTF-8 as a strict decoder takes it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool valid_utf8(ByteView bytes);
inline std::string text_of(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

using Digest = std::array<uint8_t, 16>;
// MD5 over the parts in order.
Digest md5(std::initializer_list<ByteView> parts);
Digest hmac_md5(ByteView key, ByteView data);

}  // namespace kesta::wire
