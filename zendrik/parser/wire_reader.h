#pragma once
// Bounds-checked reading of received frames: nothing here throws or reads
// past the end. Decoders return what they read or why they stopped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "wuro/lib/bytes.h"

namespace zendrik {

using wuro::ByteView;
using wuro::Bytes;

enum class DecodeError {
  truncated,     // the input ends inside a field
  bad_length,    // a length field disagrees with the bytes there
  unknown_type,  // a type or EtherType this relay does not handle
  bad_value,     // a field holds a value the format forbids
};

std::string_view to_text(DecodeError e);

// A decoded value or the reason there is none. A value type.
template <class T>
class Decoded {
 public:
  Decoded(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Decoded(DecodeError e) : error_(e) {}           // NOLINT
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // Only meaningful when !ok().
  DecodeError error() const { return error_; }

 private:
  std::optional<T> value_;
  DecodeError error_ = DecodeError::truncated;
};

// Cursor over a received buffer. Reads that do not fit fail and leave the
// position where it was. Owner thread only; the buffer must outlive it.
class WireReader {
 public:
  explicit WireReader(ByteView data) : data_(data) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  ByteView rest() const { return data_.subspan(pos_); }

  std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<uint16_t> u16() {
    auto v = be(2);
    return v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
  }
  std::optional<uint32_t> u32() {
    auto v = be(4);
    return v ? std::optional<uint32_t>(static_cast<uint32_t>(*v)) : std::nullopt;
  }
  // Exactly n bytes, or nothing.
  std::optional<ByteView> bytes(size_t n) {
    if (remaining() < n) return std::nullopt;
    ByteView v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  bool skip(size_t n) { return bytes(n).has_value(); }
  // The next n bytes without consuming them, or nothing.
  std::optional<ByteView> peek(size_t n) const {
    if (remaining() < n) return std::nullopt;
    return data_.subspan(pos_, n);
  }

 private:
  std::optional<uint64_t> be(size_t n) {
    auto v = bytes(n);
    if (!v) return std::nullopt;
    return wuro::get_be(*v);
  }

  ByteView data_;
  size_t pos_ = 0;
};

}  // namespace zendrik
