#pragma once
// Byte buffers of the device library: frames, PDUs and encoded fields.

#include <cstdint>
#include <span>
#include <vector>

namespace wuro {

using Bytes = std::vector<uint8_t>;
// A view never owns: keep the buffer it looks at alive while it is used.
using ByteView = std::span<const uint8_t>;

}  // namespace wuro
