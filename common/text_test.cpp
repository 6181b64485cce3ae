/*
 * Checks lower() on plain ASCII and on edge inputs: an empty string, punctuation bordering the
 * letter ranges, bytes above 0x7F and an embedded NUL.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(Lower, AsciiLettersOnlyOtherBytesKept) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"MongoDB", "mongodb"},
      {"AA:bb:0C:D1:E2:F3", "aa:bb:0c:d1:e2:f3"},
      {"Local7 @[`{~", "local7 @[`{~"},
      {"\xC3\x84" "X\xFF", "\xC3\x84" "x\xFF"},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(lower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace common
