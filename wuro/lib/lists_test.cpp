/*
 * Checks LimitedList's trimming and index rules and SparseList's holes and size bound. Both are
 * driven through their public methods, and many steps build on the contents the previous step
 * left, so their order matters.
 */
#include "wuro/lib/lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace wuro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LimitedListTest, GrowingOperationsDropTheOldest) {
  LimitedList<int> l(3);
  for (int i = 1; i <= 5; ++i) l.append(i);
  EXPECT_THAT(l.items(), ElementsAre(3, 4, 5));

  LimitedList<int> e(3);
  e.extend({1, 2, 3});
  e.extend(std::vector<int>{4, 5});
  EXPECT_THAT(e.items(), ElementsAre(3, 4, 5));

  // An insert at the front of a full list is the first to go.
  e.insert(0, 9);
  EXPECT_THAT(e.items(), ElementsAre(3, 4, 5));
  // On three entries -1 becomes position 2, giving 3, 4, 9, 5 before the trim drops the 3.
  e.insert(-1, 9);
  EXPECT_THAT(e.items(), ElementsAre(4, 9, 5));
  // 100 is clamped to the end, so 7 is appended and the oldest entry, 4, goes.
  e.insert(100, 7);
  EXPECT_THAT(e.items(), ElementsAre(9, 5, 7));

  // Slice assignment, growing and shrinking.
  e.assign(1, 2, {1, 2, 3});
  // Replacing the 5 gives 9, 1, 2, 3, 7; the trim then removes two entries from the front, one of
  // them newly assigned.
  EXPECT_THAT(e.items(), ElementsAre(2, 3, 7));
  e.assign(0, 2, std::vector<int>{});
  EXPECT_THAT(e.items(), ElementsAre(7));
  // With one entry left, -1 becomes 0 and 10 becomes 1, so the slice covers the 7.
  e.assign(-1, 10, {8, 9});
  EXPECT_THAT(e.items(), ElementsAre(8, 9));
  EXPECT_EQ(e.maxLen(), 3u);

  LimitedList<int> none(0);
  none.append(1);
  EXPECT_TRUE(none.empty());
}

TEST(LimitedListTest, ReadingPoppingAndRemovingAsForAList) {
  LimitedList<std::string> l(4);
  l.extend(std::vector<std::string>{"a", "b", "c", "b"});
  EXPECT_EQ(l.get(-1), "b");
  EXPECT_EQ(l.get(4), std::nullopt);
  EXPECT_EQ(l.get(-5), std::nullopt);
  EXPECT_TRUE(l.set(-2, "C"));
  EXPECT_FALSE(l.set(4, "x"));
  // Only the first "b" goes; the one at the end stays for the pop below.
  EXPECT_TRUE(l.remove("b"));
  EXPECT_THAT(l.items(), ElementsAre("a", "C", "b"));
  EXPECT_FALSE(l.remove("zz"));
  EXPECT_EQ(l.pop(), "b");
  EXPECT_EQ(l.pop(0), "a");
  EXPECT_EQ(l.pop(3), std::nullopt);
  EXPECT_EQ(l.pop(), "C");
  EXPECT_EQ(l.pop(), std::nullopt);
  EXPECT_THAT(l.items(), IsEmpty());
}

TEST(SparseListTest, AssignPastTheEndAndReadOutside) {
  SparseList<std::string> s;
  EXPECT_TRUE(s.set(2, "a"));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], std::nullopt);
  EXPECT_EQ(s[1], std::nullopt);
  EXPECT_EQ(s[2], "a");
  EXPECT_EQ(s.get(7), std::nullopt);
  EXPECT_EQ(s.size(), 3u) << "reading outside must not grow the list";
  EXPECT_TRUE(s.set(0, "z"));
  EXPECT_TRUE(s.has(0));
  EXPECT_FALSE(s.has(1));
  EXPECT_EQ(s.size(), 3u);
  s.clear();
  EXPECT_EQ(s.get(2), std::nullopt);
}

TEST(SparseListTest, RefusesIndicesPastItsBound) {
  // Segment numbers come from frames and may be up to 64 bits wide.
  SparseList<int> s(16);
  EXPECT_TRUE(s.set(15, 1));
  EXPECT_FALSE(s.set(16, 2));
  // The bound is tested before index + 1 is computed, which would wrap to 0 for SIZE_MAX.
  EXPECT_FALSE(s.set(SIZE_MAX, 3));
  EXPECT_EQ(s.size(), 16u);
  SparseList<int> dflt;
  // The default bound is 65536, so 2^40 is refused before anything is allocated.
  EXPECT_FALSE(dflt.set(uint64_t{1} << 40, 1));
  EXPECT_TRUE(dflt.empty());
}

}  // namespace
}  // namespace wuro
