#include "wuro/wuro3/counter_accumulator.h"

#include <gtest/gtest.h>

namespace wuro {
namespace {

using json = nlohmann::ordered_json;

TEST(CounterAccumulator, AccumulatesOrPassesThrough) {
  CounterAccumulator a({"TX Frames Green", "TX Frames 64", "TX Frames 65-127", "RX Frames 64", "Other"});
  auto green = [](json& s) { CounterAccumulator::add_green_sums(s); };
  CounterAccumulator::ReadOptions add;
  a.collect(json{{"TX Frames 64", 5}, {"Unknown", 9}}, add, green);
  const json second = a.collect(json{{"TX Frames 64", 7}, {"TX Frames 65-127", 1}, {"RX Frames 64", 2}}, add, green);
  EXPECT_EQ(second["TX Frames 64"], 12);
  EXPECT_EQ(second["TX Frames Green"], 13);
  EXPECT_EQ(second["RX Frames Green"], 2);
  EXPECT_FALSE(second.contains("Unknown"));

  CounterAccumulator::ReadOptions pass;
  pass.passthru = true;
  pass.suppress_zeroes = true;
  const json p = a.collect(json{{"TX Frames 64", 3}, {"Other", 0}, {"Unknown", 4}}, pass, green);
  EXPECT_EQ(p, (json{{"TX Frames 64", 3}, {"Unknown", 4}, {"TX Frames Green", 3}}));
  EXPECT_EQ(a.value("TX Frames 64"), 12u) << "passthru leaves the totals";

  CounterAccumulator::ReadOptions clear;
  clear.clear_on_read = true;
  clear.suppress_zeroes = true;
  const json c = a.collect(json::object(), clear, green);
  EXPECT_EQ(c.value("TX Frames 64", 0), 12);
  EXPECT_FALSE(c.contains("Other"));
  EXPECT_EQ(a.values(true), json::object());
}

TEST(CounterAccumulator, TotalsAndRenames) {
  json s{{"RX Unicast Octets", 0}, {"TX Unicast Octets", 4}, {"TX Multi/Broadcast Octets", 6}, {"A", 1}};
  CounterAccumulator::add_total(s, "RX Total Octets", {"RX Unicast Octets", "RX Multi/Broadcast Octets"}, true);
  CounterAccumulator::add_total(s, "TX Total Octets", {"TX Unicast Octets", "TX Multi/Broadcast Octets"}, true);
  CounterAccumulator::add_total(s, "Z Total", {"Absent"}, false);
  EXPECT_FALSE(s.contains("RX Total Octets"));
  EXPECT_FALSE(s.contains("Z Total"));
  EXPECT_EQ(s["TX Total Octets"], 10);
  CounterAccumulator::add_total(s, "RX Total Octets", {"RX Unicast Octets"}, false);
  EXPECT_EQ(s["RX Total Octets"], 0);
  CounterAccumulator::rename(s, {{"A", "B"}});
  EXPECT_EQ(s.begin().key(), "RX Unicast Octets");
  EXPECT_EQ(s["B"], 1);
  EXPECT_FALSE(s.contains("A"));
  json empty = json::object();
  CounterAccumulator::add_green_sums(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace wuro
