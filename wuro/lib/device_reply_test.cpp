#include "wuro/lib/device_reply.h"

#include <gtest/gtest.h>

namespace wuro {
namespace {

TEST(DeviceReply, NoAnswerIsNeitherOkNorAValue) {
  auto r = DeviceReply::no_answer();
  EXPECT_FALSE(r.answered());
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.value().is_no_answer());
  EXPECT_FALSE(r.code().has_value());
}

TEST(DeviceReply, ABooleanFalseValueIsAnAnsweredValue) {
  auto r = DeviceReply::answer(common::ReadResult::of(false), {0x80});
  EXPECT_TRUE(r.ok());
  ASSERT_TRUE(r.value().has_value());
  EXPECT_EQ(r.value().value(), false);
  EXPECT_EQ(r.code(), 0x80);
}

TEST(DeviceReply, ARefusedAttributeOrMaskOrOverallFailureIsNotOk) {
  struct Case {
    const char* name;
    DeviceReply reply;
  };
  const Case cases[] = {
      {"refused leaf", DeviceReply::answer(common::ReadResult::no_answer(), {0x80, 0x86},
                                           {{1, 2, 0x80}, {1, 3, 0x86}}, {{1, 3, 0x86}})},
      {"failed mask", DeviceReply::answer(common::ReadResult::no_answer(), {9}).with_masks(0, 0x4000)},
      {"overall", DeviceReply::answer(common::ReadResult::no_answer(), {3}, {}, {}, false)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.reply.answered()) << c.name;
    EXPECT_FALSE(c.reply.ok()) << c.name;
  }
  EXPECT_EQ(cases[0].reply.failed(), (std::vector<AttrCode>{{1, 3, 0x86}}));
}

}  // namespace
}  // namespace wuro
