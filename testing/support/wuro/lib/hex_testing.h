#pragma once
// Frames written as hex text in the library's tests.

#include <gtest/gtest.h>

#include "wuro/lib/utils.h"

namespace wuro::hex_testing {

// The bytes of a hex text; bad text fails the calling test.
inline Bytes hex(const char* text) {
  auto b = HexToByte(text);
  if (!b) ADD_FAILURE() << "bad hex in test: " << text;
  return b.value_or(Bytes{});
}

}  // namespace wuro::hex_testing
