#include "common/result.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ReadResult, DeviceValuesFalseAndNullAreValuesNotFailures) {
  // A device may legitimately report false or an empty table; neither may be
  // mistaken for "no answer".
  auto f = ReadResult::of(false, {0});
  EXPECT_TRUE(f.has_value());
  EXPECT_EQ(f.value(), false);
  auto n = ReadResult::of(nullptr);
  EXPECT_TRUE(n.has_value());
  EXPECT_FALSE(n.is_empty());

  auto none = ReadResult::no_answer();
  EXPECT_TRUE(none.is_no_answer());
  EXPECT_FALSE(static_cast<bool>(none));
  EXPECT_EQ(none.code(-7), -7);

  auto e = ReadResult::empty({0x80, 0x86});
  EXPECT_TRUE(e.is_empty());
  EXPECT_FALSE(e.has_value());
  EXPECT_EQ(e.code(), 0x80);
  EXPECT_EQ(e.codes().size(), 2u);
}

}  // namespace
}  // namespace common
