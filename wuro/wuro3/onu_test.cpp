// The ONU base without an OLT: its bounded event table, its link list and
// the fields getClassVariables gives out.

#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/wuro3/onu_testing.h"

namespace wuro::onu_testing {
namespace {

using common::logging::Level;
using common::logging::LogCapture;

constexpr const char* kOnuTestAddr = "00:11:22:33:44:55";

// An ONU with neither options nor an OLT, so these tests exercise only what the base class keeps
// in memory.
std::shared_ptr<TestOnu> bare_onu() { return std::make_shared<TestOnu>(kOnuTestAddr, nullptr, nullptr); }

void fill(TestOnu& onu, int n) {
  for (int i = 0; i < n; ++i) onu.appendEvent(1, "Loss of Signal Raised (User Port 0)", nlohmann::ordered_json::object());
}

// Of 33 events, 1 to 32 are stored and 33 is dropped but still uses up its number, so the next one
// stored is 34. Clearing the table does not restart the numbering.
TEST(OnuEventTable, TheThirtyThirdEventIsDroppedButStillNumbered) {
  auto onu = bare_onu();
  EXPECT_EQ(onu->getEventTableMaxSize(), 32u);
  fill(*onu, 33);
  EXPECT_EQ(onu->getEventTableSize(), 32u);
  EXPECT_TRUE(onu->getEventTableOverflow());
  EXPECT_FALSE(onu->getEventTableOverflow());  // cleared by the read
  onu->clearEventTable();
  fill(*onu, 1);
  // Index 33 went to the dropped event: the gap shows it.
  EXPECT_EQ(onu->getEvent()["index"], 34);
  EXPECT_FALSE(onu->getEventTableOverflow());
}

TEST(OnuEventTable, ShrinkingDropsTheNewestAndSetsOverflow) {
  auto onu = bare_onu();
  fill(*onu, 12);
  // Shrinking from 12 events to 10 drops numbers 11 and 12 and keeps the oldest ten.
  onu->setEventTableMaxSize(10);
  EXPECT_EQ(onu->getEventTableMaxSize(), 10u);
  const auto table = onu->getEventTable(false);
  ASSERT_EQ(table.size(), 10u);
  EXPECT_EQ(table.front()["index"], 1);
  EXPECT_EQ(table.back()["index"], 10);
  EXPECT_TRUE(onu->getEventTableOverflow());
  // Called without an argument, the limit becomes 256, not the 32 that a new ONU starts with.
  onu->setEventTableMaxSize();
  EXPECT_EQ(onu->getEventTableMaxSize(), 256u);
  EXPECT_FALSE(onu->getEventTableOverflow());  // nothing dropped this time
}

TEST(OnuEventTable, GetEventTakesTheOldestOrLeavesItWithoutClear) {
  auto onu = bare_onu();
  // An empty table gives an empty object, so callers can ask without checking the size first.
  EXPECT_EQ(onu->getEvent(), nlohmann::ordered_json::object());
  fill(*onu, 2);
  const auto kept = onu->getEvent(false);
  EXPECT_EQ(kept["index"], 1);
  EXPECT_EQ(onu->getEventTableSize(), 2u);
  // Without an argument getEvent removes what it returns: this call gives the event that was only
  // looked at before, and the next call gives number 2.
  EXPECT_EQ(onu->getEvent(), kept);
  EXPECT_EQ(onu->getEvent()["index"], 2);
  EXPECT_EQ(onu->getEventTableSize(), 0u);
  fill(*onu, 3);
  EXPECT_EQ(onu->getEventTable().size(), 3u);
  EXPECT_EQ(onu->getEventTableSize(), 0u);
}

TEST(OnuBase, LinksArePerIdAndPortsByNumber) {
  auto onu = bare_onu();
  EXPECT_FALSE(onu->ponMode);  // no OLT, no mode
  auto a = std::make_shared<TestLink>(0x101, nullptr, onu, nullptr, link_type::Mgmt);
  // A different object with the same id, to show that the list goes by id and not by pointer.
  auto same_id = std::make_shared<TestLink>(0x101, nullptr, onu, nullptr, link_type::Data);
  EXPECT_FALSE(onu->addLink(nullptr));
  EXPECT_TRUE(onu->addLink(a));
  LogCapture log("WURO");
  EXPECT_FALSE(onu->addLink(same_id));
  EXPECT_TRUE(log.has(Level::Info, "Link 0x00000101 is already on ONU list."));
  EXPECT_EQ(onu->getLinks().size(), 1u);
  // Removes a, although another object is passed in, because the ids are equal.
  onu->removeLink(same_id);
  EXPECT_TRUE(onu->getLinks().empty());

  EXPECT_EQ(onu->getUniPort(1), nullptr);
  onu->ports.push_back(std::make_shared<UniPort>(1, onu));
  onu->ports.push_back(std::make_shared<UniPort>(2, onu));
  EXPECT_EQ(onu->getUniPort(2), onu->ports[1]);
  EXPECT_EQ(onu->getUniPort(3), nullptr);
  EXPECT_EQ(onu->ports[0]->getInfo(), (nlohmann::ordered_json{{"Number", 1}, {"ONU", kOnuTestAddr}}));
  onu->cleanup();
  EXPECT_TRUE(onu->ports.empty());
}

TEST(OnuBase, ClassVariablesMaskSecretFieldsAndGiveOnlyListedOnes) {
  auto onu = bare_onu();
  onu->registration_id = "s3cr3t-reg-id";
  onu->addLink(std::make_shared<TestLink>(0x2a, nullptr, onu, nullptr, link_type::Mgmt));
  const auto v = onu->getClassVariables();
  EXPECT_EQ(v["address"], kOnuTestAddr);
  // Links are given as plain ids, not as nested objects.
  EXPECT_EQ(v["links"], nlohmann::ordered_json::array({0x2a}));
  EXPECT_EQ(v["registrationId"], "***");
  // Searches the whole output as text, so the value would also be found under another key or
  // inside a nested object.
  EXPECT_EQ(v.dump().find("s3cr3t"), std::string::npos);
  EXPECT_FALSE(v.contains("lock"));
}

}  // namespace
}  // namespace wuro::onu_testing
