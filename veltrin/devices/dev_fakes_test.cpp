// The seam's fakes: the script and the call record that pass tests rely on.

#include "testing/support/veltrin/devices/dev_fakes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace veltrin::dev_fakes {
namespace {

using json = nlohmann::ordered_json;
using common::ReadResult;

// A getter with no script reports no answer, while one that returns plain JSON, such as
// getOltDebugInformation, gives null because it has no ReadResult to say so with.
TEST(DevFakes, ReadsGiveTheScriptedOutcomeAndNoAnswerUnscripted) {
  FakeDevOlt olt("02:00:00:00:0b:01");
  EXPECT_TRUE(olt.getUptime().is_no_answer());
  olt.script_read("getUptime", ReadResult::of(1234));
  olt.script_read("getTransmitPower", ReadResult::empty());
  // getInfo returns JSON rather than a ReadResult, yet it is scripted through the same script_read
  // and hands back the bare value.
  olt.script_read("getInfo", ReadResult::of(json{{"Vendor", "X"}}));
  EXPECT_EQ(olt.getUptime().value(), 1234);
  EXPECT_TRUE(olt.getTransmitPower().is_empty());
  EXPECT_EQ(olt.getInfo()["Vendor"], "X");
  EXPECT_TRUE(olt.getOltDebugInformation({}, false).is_null());
  // Scripting a name again takes over from its earlier outcome: getUptime gave 1234 above and now
  // gives no answer with code 7.
  olt.script_read("getUptime", ReadResult::no_answer({7}));
  EXPECT_TRUE(olt.getUptime().is_no_answer());
  EXPECT_EQ(olt.getUptime().code(), 7);
}

// Unscripted setters succeed, and a bool query such as hasOltReset says false until script_read
// gives it a value.
TEST(DevFakes, SettersReturnTheScriptedResultAndEveryCallIsListedInOrder) {
  FakeDevOlt olt("02:00:00:00:0b:01");
  EXPECT_TRUE(olt.setManagementTimeout(300));
  olt.script_result("refresh", false);
  EXPECT_FALSE(olt.refresh(true));
  olt.cleanup(false);
  EXPECT_FALSE(olt.hasOltReset());
  olt.script_read("hasOltReset", ReadResult::of(true));
  EXPECT_TRUE(olt.hasOltReset());
  // Both hasOltReset calls are kept, so five entries are expected. The script_read and
  // script_result calls leave none, and a call without arguments is recorded with an empty array.
  const std::vector<DevCall> want = {{"setManagementTimeout", {300}}, {"refresh", {true}}, {"cleanup", {false}},
                                     {"hasOltReset", json::array()}, {"hasOltReset", json::array()}};
  EXPECT_EQ(olt.calls(), want);
  EXPECT_EQ(olt.calls_of("refresh").size(), 1u);
  EXPECT_TRUE(olt.calls_of("releaseOlt").empty());
  olt.clear_calls();
  EXPECT_TRUE(olt.calls().empty());
}

TEST(DevFakes, ApiFindsItsOltsAndForgetsADeletedOneUnlessDeletionFails) {
  FakeDevApi api;
  auto a = api.add_olt("02:00:00:00:0b:01");
  auto b = api.add_olt("02:00:00:00:0b:02");
  // Compares pointers: the fake returns the object that add_olt made, so tests may rely on
  // identity. The wuro adapter builds a new wrapper for each lookup instead.
  EXPECT_EQ(api.getOltByAddress("02:00:00:00:0b:02"), b);
  EXPECT_EQ(api.getOltByAddress("02:00:00:00:0b:03"), nullptr);
  EXPECT_EQ(api.getOnuById("ABCD00000001"), nullptr);

  api.script_result("delete_device", false);
  EXPECT_FALSE(api.delete_device(std::shared_ptr<DevOlt>(a), false));
  EXPECT_EQ(api.getOlts().size(), 2u);
  api.script_result("delete_device", true);
  EXPECT_TRUE(api.delete_device(std::shared_ptr<DevOlt>(a), false));
  ASSERT_EQ(api.getOlts().size(), 1u);
  EXPECT_EQ(api.getOlts().front(), b);
  EXPECT_EQ(api.getOltByAddress("02:00:00:00:0b:01"), nullptr);
  EXPECT_TRUE(api.reboot_device(std::shared_ptr<DevOlt>(b), true));
  // The refused deletion is recorded like the successful one, hence two equal entries holding the
  // OLT's address and the update flag.
  EXPECT_EQ(api.calls_of("delete_device"),
            (std::vector<DevCall>{{"delete_device", {"02:00:00:00:0b:01", false}},
                                  {"delete_device", {"02:00:00:00:0b:01", false}}}));
  EXPECT_EQ(api.calls_of("reboot_device"), (std::vector<DevCall>{{"reboot_device", {"02:00:00:00:0b:02", true}}}));
}

// The ports script and record through their OLT, so one record shows the
// order of OLT and port calls; the event table is handed out once.
TEST(DevFakes, PortCallsJoinTheOltRecordAndTheEventTableEmptiesOnRead) {
  FakeDevOlt olt("02:00:00:00:0b:01");
  // The "pon." and "nni." prefixes tell the two ports apart, both in the script and in the record;
  // getMtu and setMtu exist on each.
  olt.script_read("pon.getMtu", ReadResult::of(2000));
  olt.script_result("nni.setMtu", false);
  ASSERT_NE(olt.getPonPort(), nullptr);
  EXPECT_EQ(olt.getPonPort()->getMtu(false).value(), 2000);
  EXPECT_FALSE(olt.getNniPort()->setMtu(9000));
  EXPECT_TRUE(olt.getNniPort()->getHostSwitchInfo(true).is_no_answer());
  EXPECT_EQ(olt.calls(), (std::vector<DevCall>{{"pon.getMtu", {false}},
                                               {"nni.setMtu", {9000}},
                                               {"nni.getHostSwitchInfo", {true}}}));
  olt.set_ports(false);
  EXPECT_EQ(olt.getPonPort(), nullptr);
  EXPECT_EQ(olt.getNniPort(), nullptr);

  olt.script_read("getEventTable", ReadResult::of(json::array({json{{"type", "LaserTempAlert"}}})));
  EXPECT_EQ(olt.getEventTable(false).size(), 1u);
  // Clearing still returns the row it removes, so the three reads give 1, 1 and 0 entries.
  EXPECT_EQ(olt.getEventTable(true).size(), 1u);
  EXPECT_TRUE(olt.getEventTable(true).empty());
}

// OLT and ONU workers share one fake: no call may be lost.
TEST(DevFakes, CallsFromCompetingThreadsAreAllRecorded) {
  FakeDevOlt olt("02:00:00:00:0b:01");
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives each call its own number: thread 2 at i = 5 sends 405, and the four threads
        // together cover 0 to 799 once each.
        olt.setManagementTimeout(t * kEach + i);
        olt.script_read("getUptime", ReadResult::of(i));
        (void)olt.getUptime();
      }
    });
  for (auto& th : ts) th.join();
  const auto sets = olt.calls_of("setManagementTimeout");
  ASSERT_EQ(sets.size(), size_t{kThreads * kEach});
  // The count alone would not show one lost call offset by one doubled, so each value is ticked
  // off by itself.
  std::vector<bool> seen(kThreads * kEach, false);
  for (const auto& c : sets) seen[c.args[0].get<int>()] = true;
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << i;
}

}  // namespace
}  // namespace veltrin::dev_fakes
