/*
 * Checks the conversion between the tag lists an OLT reports and three-slot matches, in both
 * directions: reading match lists, refusing unsupported ones, reading operation lists, and sending
 * matches through inletTags and back. The cases work on plain values and need no OLT or domain.
 * Where a refusal is also expected in the log, a LogCapture has to exist before the parse call
 * that writes it.
 */
#include "wuro/wuro3/switch_domain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/common/logging_testing.h"

namespace wuro {
namespace {

using json = nlohmann::ordered_json;
using common::logging::Level;
using common::logging::LogCapture;

// The upper 16 bits are the TPID and the lower 16 the VID, so 0x88A80064 is S-VID 100 (0x64).
constexpr std::uint32_t kSdS100 = 0x88A80064;
constexpr std::uint32_t kSdC5 = 0x81000005;
constexpr std::uint32_t kSdC7 = 0x81000007;

TEST(SwitchDomainTags, MatchListsReadBackFromTheOlt) {
  struct Case {
    json tags;
    TagMatch want;
  };
  // A list that stops after a tag leaves the later slots at ANY_TAG, while a closing 0 turns them
  // into NO_TAG: [C5] gives {NO_TAG, 5, ANY_TAG} and [C5, 0] gives {NO_TAG, 5, NO_TAG}. A C-tag in
  // first place means there is no outer S-tag.
  const std::vector<Case> cases = {
      {json::array(), {ANY_TAG, ANY_TAG, ANY_TAG}},
      {json::array({nullptr}), {ANY_TAG, ANY_TAG, ANY_TAG}},
      {json::array({0}), {NO_TAG, ANY_TAG, ANY_TAG}},
      {json::array({0, 0}), {NO_TAG, NO_TAG, NO_TAG}},
      {json::array({kSdC5}), {NO_TAG, 5, ANY_TAG}},
      {json::array({kSdC5, 0}), {NO_TAG, 5, NO_TAG}},
      {json::array({kSdC5, kSdC7}), {NO_TAG, 5, 7}},
      {json::array({kSdS100}), {100, ANY_TAG, ANY_TAG}},
      {json::array({kSdS100, 0}), {100, NO_TAG, NO_TAG}},
      {json::array({kSdS100, kSdC5}), {100, 5, ANY_TAG}},
      {json::array({kSdS100, kSdC5, 0}), {100, 5, NO_TAG}},
      {json::array({kSdS100, kSdC5, kSdC7}), {100, 5, 7}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMatchTags(c.tags), c.want) << c.tags.dump();
}

TEST(SwitchDomainTags, UnsupportedMatchListsGiveNothing) {
  LogCapture cap("WURO");
  EXPECT_TRUE(parseMatchTags(json::array({0x91000005u})).empty());
  EXPECT_TRUE(cap.has(Level::Error, "Unsupported VLAN TPID: 0x9100"));
  // A tag cannot follow the 0 that ends the tagging. The message prints entries in decimal, where
  // 2164260869 is 0x81000005.
  EXPECT_TRUE(parseMatchTags(json::array({0, kSdC5})).empty());
  EXPECT_TRUE(cap.has(Level::Error, "Unsupported tag specification [0,2164260869]"));
}

TEST(SwitchDomainTags, OperationTags) {
  LogCapture cap("WURO");
  // Unused slots of an operation are 0, unlike the NO_TAG and ANY_TAG of a match.
  EXPECT_EQ(parseOpTags(json::array({kSdC5})), (TagMatch{0, 5, 0}));
  EXPECT_EQ(parseOpTags(json::array({kSdS100})), (TagMatch{100, 0, 0}));
  EXPECT_TRUE(parseOpTags(json::array()).empty());
  EXPECT_TRUE(parseOpTags(json::array({nullptr})).empty());
  // The result equals that of an empty list; only the logged error tells the two apart.
  EXPECT_TRUE(parseOpTags(json::array({0x91000005u})).empty());
  EXPECT_TRUE(cap.has(Level::Error, "Unsupported VLAN TPID: 0x9100"));
}

// What the OLT gets for a match is what it gives back.
TEST(SwitchDomainTags, ConvertedMatchesParseBackToThemselves) {
  const std::vector<TagMatch> matches = {{ANY_TAG, ANY_TAG, ANY_TAG}, {NO_TAG, NO_TAG, NO_TAG}, {NO_TAG, 5, ANY_TAG},
                                         {NO_TAG, 5, NO_TAG},         {NO_TAG, 5, 7},           {100, ANY_TAG, ANY_TAG},
                                         {100, NO_TAG, NO_TAG},       {100, 5, ANY_TAG},        {100, 5, NO_TAG},
                                         {100, 5, 7}};
  for (const auto& m : matches) {
    const auto t = inletTags(m, std::nullopt, false);
    // Has to be an ASSERT, because the next line dereferences t.
    ASSERT_TRUE(t) << tagText(m);
    EXPECT_EQ(parseMatchTags(json(t->match)), m) << tagText(m);
  }
  // An inner C-VID needs a C-VID in the slot before it, so this match is refused.
  EXPECT_FALSE(inletTags({NO_TAG, NO_TAG, 5}, std::nullopt, false));
}

}  // namespace
}  // namespace wuro
