#include "veltrin/cntl/cntl_cascading.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/cntl/cntl_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using json = nlohmann::ordered_json;

constexpr const char* kCntl = "e8:b4:70:00:00:aa";
constexpr const char* kA = "e8:b4:70:00:01:01";
constexpr const char* kB = "e8:b4:70:00:01:02";
constexpr const char* kC = "e8:b4:70:00:01:03";
constexpr const char* kD = "e8:b4:70:00:01:04";

// Members as the test sets them; any other OLT is unknown. Owner thread only.
class FakeMembers final : public CascadingMembers {
 public:
  Member read(const std::string& mac) override {
    reads.push_back(mac);
    auto it = table.find(mac);
    return it == table.end() ? Member{} : it->second;
  }
  void ready(const std::string& mac, int port, std::vector<int> slaves = {}) {
    table[mac] = Member{Found::Ready, CascadingReading{port, std::move(slaves)}};
  }
  void no_cascading(const std::string& mac) { table[mac] = Member{Found::NoCascading, {}}; }
  std::map<std::string, Member> table;
  std::vector<std::string> reads;
};

const json kTemplate = {{"CASC",
                         {{"Max Rate", 5000000},
                          {"Max Burst", 2000},
                          {"Vlan", 4000},
                          {"Multicast MAC Address", "01:80:c2:00:00:0e"},
                          {"Response Timeout", 100},
                          {"Request Period", 1000},
                          {"Inactivity Timeout", 3000}}}};

json group(const char* tmpl, json id, std::vector<std::string> members) {
  return {{"CASC-CFG", tmpl}, {"Group ID", std::move(id)}, {"Members", std::move(members)}};
}

class CascadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok());
    ASSERT_TRUE(env_.put("CASC-CFG", "Tmpl", kTemplate));
  }
  json config(const std::string& mac) { return env_.attrs().get_casc_config_olt(mac); }
  void check(const json& cfg, const std::vector<std::string>& managed) {
    cntl_check_cascading_groups(members_, env_.attrs(), env_.db(), cfg, state_, managed);
  }
  static json casc_cfg(const char* mode, json groups) {
    json c = {{"Cascading", {{"Groups", std::move(groups)}}}};
    if (mode) c["Cascading"]["Mode Selection"] = mode;
    return c;
  }

  testing::ControllerLogFixture log_;
  lg::LogCapture cap_{"Veltrin"};
  testing::CntlDb env_{kCntl};
  FakeMembers members_;
  json state_ = json::object();
};

TEST(PickCascPortId, LowestGap) {
  std::vector<int> all;
  for (int i = PORT_ID_MIN; i <= PORT_ID_MAX; ++i) all.push_back(i);
  std::vector<int> all_but_40 = all;
  all_but_40.erase(all_but_40.begin() + 40);
  struct Case {
    std::vector<int> used;
    int expect;
  } cases[] = {
      {{}, 0},          {{1, 2}, 0},      {{0, 1, 3}, 2},         {{3, 0, 1, 0, 2}, 4},
      {{0, 0, 1}, 2},   {{70}, 0},        {all_but_40, 40},       {all, PORT_ID_MAX + 1},
  };
  for (const auto& c : cases) EXPECT_EQ(_cntl_pick_casc_port_id(c.used), c.expect) << ::testing::PrintToString(c.used);
}

TEST_F(CascadingTest, DynamicGroupWithoutIdsMakesTheLowestMacMasterWithPortZero) {
  for (const char* m : {kA, kB, kC}) members_.ready(m, NO_CASC_ID);
  // Upper-case and unsorted in the configuration.
  check(casc_cfg(nullptr, {{"G1", group("Tmpl", 7, {"E8:B4:70:00:01:03", kA, kB})}}), {kC, kB, kA});

  json expect_a = {{"Group Name", "G1"}, {"CASC-CFG", "Tmpl"}, {"Group ID", 7}, {"Port ID", 0},
                   {"Slave Port IDs", {1, 2}}};
  for (const auto& [k, v] : kTemplate["CASC"].items()) expect_a[k] = v;
  EXPECT_EQ(config(kA), expect_a);
  json expect_b = expect_a;
  expect_b["Port ID"] = 1;
  expect_b["Slave Port IDs"] = json::array();
  EXPECT_EQ(config(kB), expect_b);
  EXPECT_EQ(config(kC)["Port ID"], 2);
  EXPECT_EQ(config(kC)["Slave Port IDs"], json::array());
  EXPECT_EQ(members_.reads, (std::vector<std::string>{kA, kB, kC}));

  EXPECT_EQ(state_["Cascading"],
            (json{{"Groups", {{"G1", {{"CASC-CFG", "Tmpl"}, {"Group ID", 7}, {"Members", {{kA, ""}, {kB, ""}, {kC, ""}}}}}}},
                  {"Mode Selection", "Dynamic"}}));
}

TEST_F(CascadingTest, DynamicKeepsFreeIdsRenumbersRepeatsAndKeepsTheLastMaster) {
  members_.ready(kA, 5);
  members_.ready(kB, 5, {9});           // a master, its id taken by kA
  members_.ready(kC, NO_CASC_ID, {3});  // the last master wins
  members_.ready(kD, 99);               // out of range: renumbered
  check(casc_cfg("Dynamic", {{"G", group("Tmpl", 1, {kA, kB, kC, kD})}}), {kA, kB, kC, kD});
  EXPECT_EQ(config(kA)["Port ID"], 5);
  EXPECT_EQ(config(kB)["Port ID"], 0);
  EXPECT_EQ(config(kC)["Port ID"], 1);
  EXPECT_EQ(config(kD)["Port ID"], 2);
  EXPECT_EQ(config(kC)["Slave Port IDs"], (json{0, 2, 5}));
  for (const char* m : {kA, kB, kD}) EXPECT_EQ(config(m)["Slave Port IDs"], json::array()) << m;
}

TEST_F(CascadingTest, DynamicLeavesOutUnknownUnmanagedAndCascadingLessMembers) {
  members_.ready(kB, 4);
  members_.no_cascading(kC);  // firmware without cascading
  // kA unknown to the API; kD not managed.
  check(casc_cfg("Dynamic", {{"G", group("Tmpl", 1, {kA, kB, kC, kD})}}), {kA, kB, kC});
  EXPECT_EQ(config(kA), json::object());
  EXPECT_EQ(config(kC), json::object());
  EXPECT_EQ(config(kD), json::object());
  EXPECT_EQ(config(kB)["Port ID"], 4);
  EXPECT_EQ(config(kB)["Slave Port IDs"], "No Slaves");
  EXPECT_TRUE(cap_.has(lg::Level::Error, std::string("CNTL ") + kCntl + " OLT " + kA +
                                             "  Not being managed by Controller, so will not be configured for Cascading"));
  EXPECT_FALSE(cap_.has(lg::Level::Error, std::string(" OLT ") + kC + "  Not being managed"));
  EXPECT_TRUE(cap_.has(lg::Level::Error,
                       std::string("CNTL ") + kCntl + "  Cascading Group G member OLT " + kD + " not manageable"));
  // Unmanaged members are never read.
  EXPECT_EQ(members_.reads, (std::vector<std::string>{kA, kB, kC}));
}

TEST_F(CascadingTest, StaticNumbersByPosition) {
  struct Case {
    const char* mode;
    std::vector<std::string> members;
    std::vector<std::string> managed;
    std::map<std::string, json> port;    // expected "Port ID" of managed members
    std::map<std::string, json> slaves;  // expected "Slave Port IDs"
  } cases[] = {
      {"Static", {kA, kB, kC}, {kB}, {{kB, 1}}, {{kB, json::array()}}},
      {"Static", {kC, kB, kA}, {kA, kC}, {{kA, 0}, {kC, 2}}, {{kA, {1, 2}}, {kC, json::array()}}},
      {"Static", {kA}, {kA}, {{kA, 0}}, {{kA, "No Slaves"}}},
      // Any other mode numbers as Static does.
      {"Chained", {kA, kB}, {kA, kB}, {{kA, 0}, {kB, 1}}, {{kA, {1}}, {kB, json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.members) + " managed " + ::testing::PrintToString(c.managed));
    state_ = json::object();
    check(casc_cfg(c.mode, {{"S", group("Tmpl", 2, c.members)}}), c.managed);
    for (const auto& [mac, p] : c.port) EXPECT_EQ(config(mac)["Port ID"], p) << mac;
    for (const auto& [mac, s] : c.slaves) EXPECT_EQ(config(mac)["Slave Port IDs"], s) << mac;
    if (std::string(c.mode) == "Static")
      EXPECT_EQ(state_["Cascading"]["Mode Selection"], "Static");
    else
      EXPECT_FALSE(state_["Cascading"].contains("Mode Selection"));
  }
  EXPECT_TRUE(members_.reads.empty());
  EXPECT_FALSE(cap_.has(lg::Level::Error, "not manageable"));
}

TEST_F(CascadingTest, BadGroupsAreReportedAndSkippedWhileGoodOnesAreConfigured) {
  ASSERT_TRUE(env_.put("CASC-CFG", "Bad", {{"CASC", {{"Vlan", 5000}}}}));
  for (const char* m : {kA, kB, kC, kD}) members_.ready(m, NO_CASC_ID);
  const json groups = {
      {"NoTemplate", {{"Group ID", 1}, {"Members", {kB}}}},
      {"EmptyTemplate", group("", 1, {kB})},
      {"NumberTemplate", {{"CASC-CFG", 3}, {"Group ID", 1}, {"Members", {kB}}}},
      {"NoId", {{"CASC-CFG", "Tmpl"}, {"Members", {kB}}}},
      {"NoMembers", group("Tmpl", 1, {})},
      {"Missing", group("Gone", 1, {kC})},
      {"Invalid", group("Bad", 1, {kD})},
      {"Good", group("Tmpl", 3, {kA})},
  };
  check(casc_cfg("Dynamic", groups), {kA, kB, kC, kD});

  std::vector<std::string> expect_records;
  for (const char* g : {"NoTemplate", "EmptyTemplate", "NumberTemplate", "NoId", "NoMembers"}) {
    EXPECT_TRUE(cap_.has(lg::Level::Error, std::string("CNTL ") + kCntl + "  Cascading Group " + g +
                                               " is Incomplete or Invalid"))
        << g;
    expect_records.push_back(std::string("ERROR-Cascading Group: ") + g + " is Incomplete or Invalid");
  }
  EXPECT_TRUE(cap_.has(lg::Level::Alert, std::string("CNTL ") + kCntl +
                                             "  Collection: CASC-CFG, Document Gone Missing.  Referenced by Group Missing"));
  expect_records.push_back("ERROR-Collection CASC-CFG: Gone not found.  Referenced by Group Missing");
  EXPECT_TRUE(
      cap_.has(lg::Level::Error, std::string("CNTL ") + kCntl + "  Collection: CASC-CFG, Document Bad, Invalid values"));
  expect_records.push_back("ERROR-Collection CASC-CFG: Bad has invalid values");
  EXPECT_EQ(env_.syslog("CNTL", kCntl, "3-ERROR"), expect_records);

  for (const char* m : {kB, kC, kD}) EXPECT_EQ(config(m), json::object()) << m;
  EXPECT_EQ(config(kA)["Group Name"], "Good");
  EXPECT_EQ(config(kA)["Port ID"], 0);
  EXPECT_EQ(config(kA)["Slave Port IDs"], "No Slaves");
  // Every group is recorded in the state, the bad ones too, with defaults.
  EXPECT_EQ(state_["Cascading"]["Groups"].size(), groups.size());
  EXPECT_EQ(state_["Cascading"]["Groups"]["NoId"]["Group ID"], NO_CASC_ID);
  EXPECT_EQ(state_["Cascading"]["Groups"]["NoTemplate"]["CASC-CFG"], "");
  EXPECT_EQ(state_["Cascading"]["Groups"]["Missing"]["Members"], (json{{kC, ""}}));
}

TEST_F(CascadingTest, EachCallStartsFromScratch) {
  members_.ready(kA, NO_CASC_ID);
  check(casc_cfg("Dynamic", {{"G", group("Tmpl", 1, {kA})}}), {kA});
  ASSERT_EQ(config(kA)["Group Name"], "G");
  env_.attrs().set_casc_config_olt(kA, "Configured");
  state_["Cascading"]["Groups"]["Old"] = json::object();

  check(json::object(), {kA, kB});
  EXPECT_EQ(config(kA), json::object());
  EXPECT_EQ(config(kB), json::object());
  EXPECT_TRUE(env_.attrs().get_casc_status().empty());
  EXPECT_EQ(state_["Cascading"], (json{{"Groups", json::object()}, {"Mode Selection", "Dynamic"}}));
}

}  // namespace
}  // namespace veltrin
