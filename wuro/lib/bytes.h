#pragma once
// Byte buffers of the device library: frames, PDUs and encoded fields.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wuro {

using Bytes = std::vector<uint8_t>;
// A view never owns: keep the buffer it looks at alive while it is used.
using ByteView = std::span<const uint8_t>;

// Big-endian numbers: the low `width` bytes of v appended to out, and a run
// of up to eight bytes read back.
inline void put_be(Bytes& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::uint64_t get_be(ByteView data) {
  std::uint64_t v = 0;
  for (auto b : data) v = v << 8 | b;
  return v;
}

}  // namespace wuro
