/*
 * Exercises the marking and taking calls on one thread, telling entries flagged through
 * prioritize_olt from those made only through their ONUs.
 */
#include "veltrin/devices/prioritized_devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltrin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(PrioritizedDevicesTest, OnuListedOnceAndOltFlagKeptApart) {
  PrioritizedDevices p;
  p.prioritize_onu("olt-a", "ALPH00000001");
  p.prioritize_onu("olt-a", "ALPH00000002");
  p.prioritize_onu("olt-a", "ALPH00000001");
  p.prioritize_olt("olt-b");
  p.prioritize_onu("olt-b", "ALPH00000003");
  // Flagging olt-b again after its ONU was added must leave that ONU in the list.
  p.prioritize_olt("olt-b");
  EXPECT_THAT(p.get_prioritized_olts(),
              ElementsAre(Pair("olt-a", PrioritizedOlt{false, {"ALPH00000001", "ALPH00000002"}}),
                          Pair("olt-b", PrioritizedOlt{true, {"ALPH00000003"}})));
}

TEST(PrioritizedDevicesTest, TakingOnusRemovesOnlyEntriesMadeThroughOnus) {
  PrioritizedDevices p;
  p.prioritize_onu("olt-a", "ALPH00000001");
  p.prioritize_olt("olt-b");
  p.prioritize_onu("olt-b", "ALPH00000003");
  EXPECT_THAT(p.get_prioritized_onus("olt-a"), ElementsAre("ALPH00000001"));
  EXPECT_THAT(p.get_prioritized_onus("olt-b"), ElementsAre("ALPH00000003"));
  EXPECT_THAT(p.get_prioritized_onus("olt-none"), IsEmpty());
  // Both lists were taken, but only olt-b was flagged, so olt-a is gone and olt-b stays with
  // changed true; asking for olt-none created no entry.
  EXPECT_THAT(p.get_prioritized_olts(), ElementsAre(Pair("olt-b", PrioritizedOlt{true, {}})));
}

TEST(PrioritizedDevicesTest, CopiesAreIndependentAndClearEmptiesTheTable) {
  PrioritizedDevices p;
  p.prioritize_onu("olt-a", "ALPH00000001");
  auto copy = p.get_prioritized_olts();
  copy["olt-a"].onus.push_back("changed-by-caller");
  EXPECT_THAT(p.get_prioritized_olts()["olt-a"].onus, ElementsAre("ALPH00000001"));

  // The clearing call returns the table as it was, with its one entry, and leaves nothing for the
  // next call.
  EXPECT_EQ(p.get_prioritized_olts(true).size(), 1u);
  EXPECT_THAT(p.get_prioritized_olts(), IsEmpty());
}

TEST(PrioritizedDevicesTest, RemovingAnOltReturnsItsOnus) {
  PrioritizedDevices p;
  p.prioritize_olt("olt-a");
  p.prioritize_onu("olt-a", "ALPH00000001");
  EXPECT_THAT(p.remove_prioritized_olt("olt-a"), ElementsAre("ALPH00000001"));
  // The first removal erased the entry although it was flagged, so the second finds nothing and
  // returns an empty list.
  EXPECT_THAT(p.remove_prioritized_olt("olt-a"), IsEmpty());
  EXPECT_THAT(p.get_prioritized_olts(), IsEmpty());
}

}  // namespace
}  // namespace veltrin
