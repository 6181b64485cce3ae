#pragma once
// Big-endian fields of the frames the emulator reads and writes, written here
// rather than taken from the library, whose encoders the emulator must not
// share. Reads past the end give 0: callers check lengths where it matters.

#include <cstddef>
#include <cstdint>

#include "testing/emulator/emulator.h"

namespace testkit::emu::wire {

inline uint16_t be16(const Bytes& b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] << 8 | b[at + 1]) : 0;
}
inline uint32_t be32(const Bytes& b, size_t at) {
  return at + 4 <= b.size() ? static_cast<uint32_t>(be16(b, at)) << 16 | be16(b, at + 2) : 0;
}
inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// Frames joined from their parts, as the tests write them.
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace testkit::emu::wire
