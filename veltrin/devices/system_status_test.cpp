/*
 * Checks the system status table through its public calls: which of them create records, which
 * refuse, when the stored count changes, and that returned copies are detached. Error paths are
 * confirmed by captured log lines as well as return values. The last two tests cover ActiveSystem,
 * a table of ONU lists per OLT, and ActiveOnus, a list without duplicates.
 */
#include "veltrin/devices/system_status.h"

#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "veltrin/devices/active_system.h"
#include "testing/support/veltrin/utils/collections_testing.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using json = nlohmann::ordered_json;

class SystemStatusTest : public ::testing::Test {
 protected:
  // Declared before cap_ so that it is constructed first and destroyed last, which keeps the
  // loggers set up for as long as the capture exists.
  testing::ControllerLogFixture log_;
  lg::LogCapture cap_{"Veltrin"};
};

TEST(CntlOltStateTest, NamesRoundTripAndOutOfRangeHasNone) {
  for (int v = 1; v <= 7; ++v) {
    const auto name = cntl_olt_state_name(static_cast<CntlOltState>(v));
    ASSERT_TRUE(name) << v;
    EXPECT_EQ(cntl_olt_state_from_name(*name), static_cast<CntlOltState>(v));
  }
  EXPECT_EQ(cntl_olt_state_name(CntlOltState::Disallowed), "Disallowed");
  // 0 and 8 lie directly either side of the valid range 1 to 7.
  EXPECT_FALSE(cntl_olt_state_name(static_cast<CntlOltState>(0)));
  EXPECT_FALSE(cntl_olt_state_name(static_cast<CntlOltState>(8)));
  // The lookup compares exactly, so a lower-case name matches nothing.
  EXPECT_FALSE(cntl_olt_state_from_name("primary"));
}

TEST_F(SystemStatusTest, AddKeepsAnExistingRecordAndSetChangesTheClass) {
  SystemStatus s;
  ASSERT_TRUE(s.add_olt("olt-a", CntlOltState::Primary));
  ASSERT_TRUE(s.set_onu_state("olt-a", "ALPH00000001", "Registered"));
  // True means the class was valid, not that a record was added: olt-a keeps Primary and its ONU
  // although Others was passed.
  EXPECT_TRUE(s.add_olt("olt-a", CntlOltState::Others));
  EXPECT_EQ(s.get_olt_state("olt-a"), CntlOltState::Primary);
  EXPECT_TRUE(s.is_onu_present("olt-a", "ALPH00000001"));
  EXPECT_TRUE(s.set_olt_state("olt-a", CntlOltState::Excluded));
  EXPECT_EQ(s.get_dict()["olt-a"]["OLT State"], "Excluded");
  EXPECT_TRUE(s.add_olt("olt-b"));
  EXPECT_EQ(s.get_dict()["olt-b"], (json{{"OLT State", "Unspecified"}, {"ONUs", json::object()}, {"ONU Active Count", 0}}));
}

TEST_F(SystemStatusTest, InvalidClassesAndUnknownOltsAreRefused) {
  SystemStatus s;
  EXPECT_FALSE(s.add_olt("olt-a", static_cast<CntlOltState>(9)));
  EXPECT_TRUE(cap_.has(lg::Level::Error, "OLT olt-a  Invalid state value 9 passed to add_olt()"));
  EXPECT_FALSE(s.get_dict().contains("olt-a"));

  // A valid class is still refused here, as the failed add_olt above left no record.
  EXPECT_FALSE(s.set_olt_state("olt-a", CntlOltState::Primary));
  ASSERT_TRUE(s.add_olt("olt-a", CntlOltState::Secondary));
  EXPECT_FALSE(s.set_olt_state("olt-a", static_cast<CntlOltState>(0)));
  EXPECT_TRUE(cap_.has(lg::Level::Error, "OLT olt-a  Invalid state value 0 passed to set_olt_state()"));
  EXPECT_EQ(s.get_olt_state("olt-a"), CntlOltState::Secondary);

  // An absent OLT gives the same value as a stored Unspecified; only the logged error tells them
  // apart.
  EXPECT_EQ(s.get_olt_state("olt-x"), CntlOltState::Unspecified);
  EXPECT_TRUE(cap_.has(lg::Level::Error, "Unknown OLT olt-x passed to get_olt_state()"));
  // Discovery did not add this OLT in this pass: its ONU states are dropped.
  EXPECT_FALSE(s.set_onu_state("olt-x", "ALPH00000001"));
  EXPECT_FALSE(s.get_dict().contains("olt-x"));
  EXPECT_FALSE(s.remove_onu("olt-x", "ALPH00000001"));
  EXPECT_FALSE(s.remove_olt("olt-x"));
}

TEST_F(SystemStatusTest, ActiveCountCountsOnusInAnyStateAndOnlyOnRecount) {
  SystemStatus s;
  ASSERT_TRUE(s.add_olt("olt-a", CntlOltState::Primary));
  for (const char* st : {"Registered", "Deregistered", "Dying Gasp"}) {
    ASSERT_TRUE(s.set_onu_state("olt-a", std::string("ONU ") + st, st));
  }
  ASSERT_TRUE(s.set_onu_state("olt-a", "ONU Default"));
  EXPECT_EQ(s.get_dict()["olt-a"]["ONUs"]["ONU Default"], "Unspecified");
  // Four ONUs are listed by now, but set_onu_state does not touch the count.
  EXPECT_EQ(s.get_dict()["olt-a"]["ONU Active Count"], 0);
  s.update_active_count("olt-a");
  EXPECT_EQ(s.get_dict()["olt-a"]["ONU Active Count"], 4);

  EXPECT_TRUE(s.remove_onu("olt-a", "ONU Dying Gasp"));
  EXPECT_FALSE(s.remove_onu("olt-a", "ONU Dying Gasp"));
  // Three ONUs remain, yet the count stays 4 until the next recount.
  EXPECT_EQ(s.get_dict()["olt-a"]["ONU Active Count"], 4);
  // Unlike remove_onu, this resets the count itself; the OLT's class is left alone.
  s.remove_all_onus("olt-a");
  EXPECT_EQ(s.get_dict()["olt-a"]["ONU Active Count"], 0);
  EXPECT_TRUE(s.get_dict()["olt-a"]["ONUs"].empty());
  EXPECT_EQ(s.get_olt_state("olt-a"), CntlOltState::Primary);
}

TEST_F(SystemStatusTest, StartsFromTheStoredTableAndCopiesAreIndependent) {
  const json stored = {{"olt-a", {{"OLT State", "Secondary"}, {"ONUs", {{"ALPH00000001", "Registered"}}}, {"ONU Active Count", 1}}},
                       {"olt-bad", "not a record"}};
  SystemStatus s(stored);
  EXPECT_EQ(s.get_olt_state("olt-a"), CntlOltState::Secondary);
  EXPECT_TRUE(s.is_onu_present("olt-a", "ALPH00000001"));
  // A malformed record is dropped instead of failing every later update.
  EXPECT_FALSE(s.get_dict().contains("olt-bad"));
  EXPECT_TRUE(s.add_olt("olt-bad"));

  json copy = s.get_dict();
  // The change goes to the copy, so the table still answers Secondary.
  copy["olt-a"]["OLT State"] = "Others";
  EXPECT_EQ(s.get_olt_state("olt-a"), CntlOltState::Secondary);
  s.clear();
  EXPECT_TRUE(s.get_dict().empty());
  EXPECT_TRUE(SystemStatus(json::array()).get_dict().empty());
}

TEST(ActiveSystemTest, AddResetsTheListAndUpdateNeedsAPresentOltAndAList) {
  ActiveSystem a(json{{"olt-a", {"ALPH00000001"}}});
  EXPECT_EQ(a.get_dict()["olt-a"], json({"ALPH00000001"}));
  // Unlike SystemStatus::add_olt, adding a present OLT here replaces its list with an empty one.
  a.add_olt("olt-a");
  EXPECT_EQ(a.get_dict()["olt-a"], json::array());

  EXPECT_TRUE(a.update_olt("olt-a", json{"ALPH00000002", "ALPH00000003"}));
  // A bare string and an object are both refused, and the list of two set before stays in place.
  EXPECT_FALSE(a.update_olt("olt-a", json("ALPH00000004")));
  EXPECT_FALSE(a.update_olt("olt-a", json::object()));
  EXPECT_EQ(a.get_dict()["olt-a"], json({"ALPH00000002", "ALPH00000003"}));
  EXPECT_FALSE(a.update_olt("olt-b", json::array()));
  EXPECT_FALSE(a.get_dict().contains("olt-b"));

  EXPECT_TRUE(a.remove_olt("olt-a"));
  EXPECT_FALSE(a.remove_olt("olt-a"));
  // olt-a is already removed, so this gives clear something to remove.
  a.add_olt("olt-c");
  a.clear();
  EXPECT_TRUE(a.get_dict().empty());
}

TEST(ActiveOnusTest, ListsEachOnuOnce) {
  ActiveOnus o({"ALPH00000001", "ALPH00000001"});
  o.add_onu("ALPH00000002");
  // Adding a listed id again neither repeats it nor moves it to the end.
  o.add_onu("ALPH00000001");
  EXPECT_EQ(o.get_list(), (std::vector<std::string>{"ALPH00000001", "ALPH00000002"}));
  EXPECT_TRUE(o.is_onu_active("ALPH00000002"));
  EXPECT_TRUE(o.remove_onu("ALPH00000002"));
  EXPECT_FALSE(o.remove_onu("ALPH00000002"));
  EXPECT_FALSE(o.is_onu_active("ALPH00000002"));
  o.clear();
  EXPECT_TRUE(o.get_list().empty());
}

}  // namespace
}  // namespace veltrin
