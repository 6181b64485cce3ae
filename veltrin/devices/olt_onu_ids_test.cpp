// The identifiers ONUs register with, and the per-ONU disable and enable
// commands over the seam's fakes, with records going to a test database
// server through the real driver.

#include "veltrin/devices/olt_onu_ids.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "veltrin/devices/olt_state.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using json = nlohmann::ordered_json;

// "ONUs" entries holding these OMCC ids, under made-up serial numbers.
json omcc_onus(const std::vector<int>& ids, const std::string& vendor) {
  json onus = json::object();
  for (int id : ids) onus[vendor + std::to_string(10000000 + id)] = {{"ALLOC ID (OMCC)", id}};
  return onus;
}

// The controller's log captured, DEBUG included.
class OltOnuIds : public ::testing::Test {
 protected:
  testing::ControllerLogFixture log_;
  lg::LogCapture cap_{"Veltrin"};
};

std::vector<int> range(int first, int last) {
  std::vector<int> v;
  for (int i = first; i <= last; ++i) v.push_back(i);
  return v;
}

struct OmccCase {
  const char* name;
  std::vector<int> state_ids;
  std::vector<int> cfg_ids;
  std::optional<int> want;
};

TEST_F(OltOnuIds, OmccIdIsTheSmallestFreeOneOrNone) {
  const std::vector<OmccCase> cases = {
      {"nothing in use", {}, {}, 1},
      {"1, 2 and 4 in use", {1, 2}, {4}, 3},
      {"gap at the start", {2, 3}, {}, 1},
      {"unsorted and duplicated", {4, 1}, {2, 1, 4}, 3},
      {"zero counts as unused", {0, 1}, {}, 2},
      {"1 to 128 in use", range(1, 64), range(65, 128), 129},
      {"1 to 129 in use", range(1, 129), {}, std::nullopt},
      {"1 to 129 across both", range(1, 100), range(90, 129), std::nullopt},
      {"ids above the range do not help", range(1, 129), {130, 65535}, std::nullopt},
  };
  for (const auto& c : cases) {
    cap_.clear();
    const json state = {{"ONUs", omcc_onus(c.state_ids, "STAT")}};
    const json cfg = {{"ONUs", omcc_onus(c.cfg_ids, "CONF")}};
    EXPECT_EQ(olt_get_omccId(cfg, state, "NEWO00000001"), c.want) << c.name;
    EXPECT_EQ(cap_.has(lg::Level::Error, "NEWO00000001"), !c.want.has_value()) << c.name;
  }
}

TEST_F(OltOnuIds, ConfiguredOmccIdWinsEvenWhenInUse) {
  const json state = {{"ONUs", omcc_onus(range(1, 129), "STAT")}};
  json cfg = {{"ONUs", {{"ABCD00000007", {{"ALLOC ID (OMCC)", 7}}}}}};
  EXPECT_EQ(olt_config_omcc("ABCD00000007", cfg), 7);
  EXPECT_EQ(olt_get_omccId(cfg, state, "ABCD00000007"), 7);
  // 65535, a missing key or a missing ONU are no configured id.
  cfg["ONUs"]["ABCD00000007"]["ALLOC ID (OMCC)"] = 65535;
  EXPECT_EQ(olt_config_omcc("ABCD00000007", cfg), std::nullopt);
  EXPECT_EQ(olt_config_omcc("ABCD00000008", cfg), std::nullopt);
  EXPECT_EQ(olt_config_omcc("ABCD00000007", json::object()), std::nullopt);
  EXPECT_EQ(olt_get_omccId(cfg, json::object(), "ABCD00000007"), 1);
}

// "ONUs" entries with these base LLIDs as "OLT-Service 0".
json llid_onus(const std::vector<int>& llids, const std::string& prefix) {
  json onus = json::object();
  int n = 0;
  for (int llid : llids) onus[prefix + std::to_string(n++)] = {{"OLT-Service 0", llid}};
  return onus;
}

struct LlidCase {
  const char* name;
  std::vector<int> state_llids;
  std::vector<int> cfg_llids;
  std::optional<std::int64_t> want;
};

TEST_F(OltOnuIds, BaseLlidIsTheSmallestFreeUnblockedOneOrNone) {
  std::vector<int> all_unblocked;
  for (int id = 5121; id <= 6013; ++id)
    if ((id & 0xFF) != 0xFF) all_unblocked.push_back(id);
  std::vector<int> upto_5630 = range(5121, 5374);
  for (int id = 5376; id <= 5630; ++id) upto_5630.push_back(id);
  const std::vector<LlidCase> cases = {
      {"nothing in use", {}, {}, 5121},
      {"5121 to 5374 in use", range(5121, 5300), range(5301, 5374), 5376},
      {"the blocked id itself listed", range(5121, 5375), {}, 5376},
      {"blocked id listed beside a gap", {5121, 5375}, {}, 5122},
      {"up to the second blocked id", upto_5630, {}, 5632},
      {"values below the range are skipped", {100, 5120, 5121}, {0}, 5122},
      {"gap in the configuration", {5121, 5123}, {5124}, 5122},
      {"every unblocked id in use", all_unblocked, {}, std::nullopt},
      {"full range with the blocked ones listed", range(5121, 6013), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    cap_.clear();
    const OltState state("02:00:00:00:0e:01", {{"ONUs", llid_onus(c.state_llids, "02:00:00:00:01:")}});
    const json cfg = {{"ONUs", llid_onus(c.cfg_llids, "02:00:00:00:02:")}};
    const BaseLlidChoice got = _olt_get_dpoe_base_llid(cfg, state, "02:00:00:00:99:99", 1);
    EXPECT_EQ(got.llid, c.want) << c.name;
    EXPECT_FALSE(got.configured) << c.name;
    EXPECT_EQ(cap_.has(lg::Level::Error, "02:00:00:00:99:99"), !c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(cap_.count_exact(lg::Level::Debug, "Chose Base Link LLID " + std::to_string(*c.want) +
                                                       " for ONU 02:00:00:00:99:99, configured=false"),
                1u)
          << c.name;
    }
  }
}

TEST_F(OltOnuIds, BaseLlidPrefersConfiguredThenStateThenFree) {
  const std::string onu = "02:00:00:00:99:01";
  const OltState state("02:00:00:00:0e:01",
                       {{"ONUs", {{onu, {{"OLT-Service 0", 5200}}}, {"02:00:00:00:99:02", {{"OLT-Service 0", 5121}}}}}});
  json cfg = {{"ONUs", {{onu, {{"OLT-Service 0", 5300}}}}}};
  BaseLlidChoice got = _olt_get_dpoe_base_llid(cfg, state, onu, 1);
  EXPECT_EQ(got.llid, 5300);
  EXPECT_TRUE(got.configured);

  cfg["ONUs"][onu].erase("OLT-Service 0");
  got = _olt_get_dpoe_base_llid(cfg, state, onu, 1);
  EXPECT_EQ(got.llid, 5200);
  EXPECT_FALSE(got.configured);

  // 65535 in the state marks a failed provisioning: a free id is chosen.
  const OltState failed("02:00:00:00:0e:01", {{"ONUs", {{onu, {{"OLT-Service 0", 65535}}}}}});
  got = _olt_get_dpoe_base_llid(cfg, failed, onu, 1);
  EXPECT_EQ(got.llid, 5121);
}

TEST_F(OltOnuIds, LlidsInUseCoverEveryServiceOfStateAndConfiguration) {
  const OltState state("02:00:00:00:0e:01",
                       {{"ONUs",
                         {{"02:00:00:00:01:01", {{"OLT-Service 0", 5130}, {"OLT-Service 1", 5125}}},
                          {"02:00:00:00:01:02", {{"OLT-Service 0", 5121}, {"OLT-Service 2", 5190}}}}}});
  const json cfg = {{"ONUs",
                     {{"02:00:00:00:02:01", {{"OLT-Service 0", 5125}, {"OLT-Service 1", 5140}}},
                      {"02:00:00:00:02:02", {{"OLT-Service 3", 5150}}}}}};
  // Services 0 and 1 only: service 2 of the state and 3 of the
  // configuration are beyond the count.
  EXPECT_EQ(_olt_get_current_dpoe_llids(cfg, state, 2), (std::vector<std::int64_t>{5121, 5125, 5130, 5140}));
  EXPECT_EQ(_olt_get_current_dpoe_llids(cfg, state, 4),
            (std::vector<std::int64_t>{5121, 5125, 5130, 5140, 5150, 5190}));
  // With services 0 and 1 counted, 5122 is the first free LLID; a second
  // service's id counts as used.
  const json cfg2 = {{"ONUs", {{"02:00:00:00:02:01", {{"OLT-Service 1", 5122}}}}}};
  EXPECT_EQ(_olt_get_dpoe_base_llid(cfg2, state, "02:00:00:00:99:99", 2).llid, 5123);
}

TEST_F(OltOnuIds, DisabledByListOrByConfiguration) {
  const json state = {{"ONU States", {{"Disabled", {"ABCD00000001"}}}}};
  const json cfg = {{"ONUs", {{"ABCD00000002", {{"Disable", true}}}, {"ABCD00000003", {{"Disable", false}}}}}};
  EXPECT_TRUE(_onu_has_been_disabled(cfg, state, "ABCD00000001"));
  EXPECT_TRUE(_onu_has_been_disabled(cfg, state, "ABCD00000002"));
  EXPECT_FALSE(_onu_has_been_disabled(cfg, state, "ABCD00000003"));
  EXPECT_FALSE(_onu_has_been_disabled(cfg, state, "ABCD00000004"));
  EXPECT_FALSE(_onu_has_been_disabled(json::object(), json::object(), "ABCD00000001"));
}

}  // namespace
}  // namespace veltrin
