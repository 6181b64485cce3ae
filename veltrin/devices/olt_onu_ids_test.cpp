// The identifiers ONUs register with, and the per-ONU disable and enable
// commands over the seam's fakes, with records going to a test database
// server through the real driver.

#include "veltrin/devices/olt_onu_ids.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/dict_utils.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/devices/dev_fakes.h"
#include "testing/support/veltrin/devices/state_cache_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/controller_passes.h"
#include "veltrin/devices/olt_state.h"
#include "veltrin/devices/system_status.h"
#include "veltrin/utils/collections.h"
#include "wuro/wuro3/olt_onu.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using json = nlohmann::ordered_json;
using common::ReadResult;
using dev_fakes::DevCall;
using dev_fakes::FakeDevApi;
using dev_fakes::FakeDevOlt;

// "ONUs" entries holding these OMCC ids, under made-up serial numbers.
json omcc_onus(const std::vector<int>& ids, const std::string& vendor) {
  json onus = json::object();
  // The serial is the vendor plus eight digits made from the id, so id 5 under "STAT" becomes
  // "STAT10000005". An id repeated within one list lands on the same key. The state and the
  // configuration are given different vendors, so an id in both belongs to two ONUs.
  for (int id : ids) onus[vendor + std::to_string(10000000 + id)] = {{"ALLOC ID (OMCC)", id}};
  return onus;
}

// The controller's log captured, DEBUG included.
class OltOnuIds : public ::testing::Test {
 protected:
  testing::ControllerLogFixture log_;
  lg::LogCapture cap_{"Veltrin"};
};

// Both ends are included: range(1, 129) holds 129 values, and a last below first gives an empty
// vector.
std::vector<int> range(int first, int last) {
  std::vector<int> v;
  for (int i = first; i <= last; ++i) v.push_back(i);
  return v;
}

// state_ids and cfg_ids become the ONUs of the state and of the configuration. An empty want means
// that no id is left.
struct OmccCase {
  const char* name;
  std::vector<int> state_ids;
  std::vector<int> cfg_ids;
  std::optional<int> want;
};

// The ONU asked about is in neither document, so the answer has to come from the search for a free
// id. The cases pin the range to 1 to 129 and the used ids to the union of both documents: with
// {1, 2} in the state and {4} in the configuration, 3 is the smallest one missing.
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
    // The capture lives for the whole test, so an Error line from an earlier case would otherwise
    // still be found for the current one.
    cap_.clear();
    const json state = {{"ONUs", omcc_onus(c.state_ids, "STAT")}};
    const json cfg = {{"ONUs", omcc_onus(c.cfg_ids, "CONF")}};
    EXPECT_EQ(olt_get_omccId(cfg, state, "NEWO00000001"), c.want) << c.name;
    // The error naming the ONU must appear exactly when no id is expected, so a successful pick
    // has to stay free of it.
    EXPECT_EQ(cap_.has(lg::Level::Error, "NEWO00000001"), !c.want.has_value()) << c.name;
  }
}

// The ONU's own configured id is returned although it is taken: the state holds every id from 1 to
// 129, with 7 under another serial, and the answer is still 7.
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
  // With an empty state and only 65535 in the configuration the search answers 1, so 65535 neither
  // wins as a configured id nor moves the pick.
  EXPECT_EQ(olt_get_omccId(cfg, json::object(), "ABCD00000007"), 1);
}

// "ONUs" entries with these base LLIDs as "OLT-Service 0".
json llid_onus(const std::vector<int>& llids, const std::string& prefix) {
  json onus = json::object();
  int n = 0;
  // The key comes from a running number and not from the LLID, so repeated LLIDs would stay
  // separate entries. The number is unpadded decimal, and the tests need the keys to be distinct,
  // not well-formed addresses.
  for (int llid : llids) onus[prefix + std::to_string(n++)] = {{"OLT-Service 0", llid}};
  return onus;
}

// Both lists hold LLIDs of service 0, as llid_onus writes no other service.
struct LlidCase {
  const char* name;
  std::vector<int> state_llids;
  std::vector<int> cfg_llids;
  std::optional<std::int64_t> want;
};

// The range runs from 5121 to 6013, and an LLID whose low byte is 0xFF is blocked: 5375 (0x14FF),
// 5631 (0x15FF) and 5887 (0x16FF). A blocked id is skipped whether or not a document lists it, so
// with 5121 to 5374 in use the next pick is 5376.
TEST_F(OltOnuIds, BaseLlidIsTheSmallestFreeUnblockedOneOrNone) {
  std::vector<int> all_unblocked;
  // The range has 893 ids and three of them are blocked, which leaves 890 entries. With these in
  // use the search must give up and not fall back to a blocked id.
  for (int id = 5121; id <= 6013; ++id)
    if ((id & 0xFF) != 0xFF) all_unblocked.push_back(id);
  // 5375 is missing from this list and 5631 is the next blocked id, so the pick must step over
  // both and end at 5632.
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
    // The address is in neither document, so no configured LLID and none from the state can
    // answer, and configured has to come back false.
    const BaseLlidChoice got = _olt_get_dpoe_base_llid(cfg, state, "02:00:00:00:99:99", 1);
    EXPECT_EQ(got.llid, c.want) << c.name;
    EXPECT_FALSE(got.configured) << c.name;
    EXPECT_EQ(cap_.has(lg::Level::Error, "02:00:00:00:99:99"), !c.want.has_value()) << c.name;
    if (c.want) {
      // The expected text holds the number and the flag, so a change to the wording of that log
      // line needs a change here too.
      EXPECT_EQ(cap_.count_exact(lg::Level::Debug, "Chose Base Link LLID " + std::to_string(*c.want) +
                                                       " for ONU 02:00:00:00:99:99, configured=false"),
                1u)
          << c.name;
    }
  }
}

// The same ONU is asked about three times while the preferred source is taken away: 5300 from the
// configuration, then 5200 from the state, then the smallest free LLID. The configured flag tells
// the first source from the second.
TEST_F(OltOnuIds, BaseLlidPrefersConfiguredThenStateThenFree) {
  const std::string onu = "02:00:00:00:99:01";
  // The second ONU holds 5121, so a search started too early would show up as 5122 instead of
  // 5200.
  const OltState state("02:00:00:00:0e:01",
                       {{"ONUs", {{onu, {{"OLT-Service 0", 5200}}}, {"02:00:00:00:99:02", {{"OLT-Service 0", 5121}}}}}});
  json cfg = {{"ONUs", {{onu, {{"OLT-Service 0", 5300}}}}}};
  BaseLlidChoice got = _olt_get_dpoe_base_llid(cfg, state, onu, 1);
  EXPECT_EQ(got.llid, 5300);
  EXPECT_TRUE(got.configured);

  // Only the key goes. The ONU's entry stays as an empty object, which must not count as a
  // configured LLID.
  cfg["ONUs"][onu].erase("OLT-Service 0");
  got = _olt_get_dpoe_base_llid(cfg, state, onu, 1);
  EXPECT_EQ(got.llid, 5200);
  EXPECT_FALSE(got.configured);

  // 65535 in the state marks a failed provisioning: a free id is chosen.
  const OltState failed("02:00:00:00:0e:01", {{"ONUs", {{onu, {{"OLT-Service 0", 65535}}}}}});
  // 5121 is free this time because this state has no second ONU holding it.
  got = _olt_get_dpoe_base_llid(cfg, failed, onu, 1);
  EXPECT_EQ(got.llid, 5121);
}

// The list comes back in ascending order and without duplicates: 5125 is service 1 of an ONU in
// the state and service 0 of one in the configuration, yet it appears once.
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
  // A count of four reaches services 2 and 3, which brings in 5190 from the state and 5150 from
  // the configuration.
  EXPECT_EQ(_olt_get_current_dpoe_llids(cfg, state, 4),
            (std::vector<std::int64_t>{5121, 5125, 5130, 5140, 5150, 5190}));
  // With services 0 and 1 counted, 5122 is the first free LLID; a second
  // service's id counts as used.
  const json cfg2 = {{"ONUs", {{"02:00:00:00:02:01", {{"OLT-Service 1", 5122}}}}}};
  // 5121 is held by service 0 of an ONU in the state and 5122 by service 1 in cfg2, which leaves
  // 5123.
  EXPECT_EQ(_olt_get_dpoe_base_llid(cfg2, state, "02:00:00:00:99:99", 2).llid, 5123);
}

// Either source is enough: the "Disabled" list of the state or a true "Disable" in the ONU's
// configuration. An explicit false, an ONU known to neither, and documents without these sections
// count as not disabled.
TEST_F(OltOnuIds, DisabledByListOrByConfiguration) {
  const json state = {{"ONU States", {{"Disabled", {"ABCD00000001"}}}}};
  const json cfg = {{"ONUs", {{"ABCD00000002", {{"Disable", true}}}, {"ABCD00000003", {{"Disable", false}}}}}};
  EXPECT_TRUE(_onu_has_been_disabled(cfg, state, "ABCD00000001"));
  EXPECT_TRUE(_onu_has_been_disabled(cfg, state, "ABCD00000002"));
  EXPECT_FALSE(_onu_has_been_disabled(cfg, state, "ABCD00000003"));
  EXPECT_FALSE(_onu_has_been_disabled(cfg, state, "ABCD00000004"));
  EXPECT_FALSE(_onu_has_been_disabled(json::object(), json::object(), "ABCD00000001"));
}

// ---- The OMCC check and the commands ----

constexpr const char* kIdCntl = "e8:b4:70:00:00:c7";
constexpr const char* kIdOlt = "02:00:00:00:0e:07";
// A serial number without colons. The serial number command takes it in two parts, "ABCD" and the
// number 7, as the expected calls below show.
constexpr const char* kGOnu = "ABCD00000007";
// An EPON ONU goes by its MAC address, which the laser commands take whole.
constexpr const char* kEOnu = "02:00:00:00:7a:01";

// Runs the command steps on a hand-built pass. A test puts the wanted counts into run_->olt_cfg
// and the already executed ones into run_->olt_state, calls the steps, and then compares four
// results: the calls the fake OLT recorded, the state, the list of registered ONUs, and the
// records read back from the database.
class OltOnuCommands : public testing::StateCacheTest {
 protected:
  // The order matters. The base class comes first because db_, dir_ and clock_ are not made here,
  // the system status must exist before an OLT is added to it, and run_ is built from attrs_,
  // api_, olt_ and steps_. The capture is cleared last so that lines logged during the setup do
  // not count in a test.
  void SetUp() override {
    StateCacheTest::SetUp();
    // A fatal failure here keeps the test body from running, so no test works on a database
    // without its defaults.
    ASSERT_TRUE(db_->db_create_defaults());
    attrs_ = std::make_unique<ControllerAttrs>(*db_, kIdCntl, "eth1", "", "R5.1.0", dir_.path(), true, clock_);
    attrs_->init_system_status();
    attrs_->get_system_status()->add_olt(kIdOlt);
    olt_ = api_.add_olt(kIdOlt);
    run_ = std::make_unique<OltPassRun>(*attrs_, api_, olt_, steps_, kIdOlt, kIdOlt);
    set_mode("GPON");
    cap_.clear();
  }
  // This also empties the "Disabled" list, so a test that switches the mode has to fill the list
  // afterwards.
  void set_mode(const std::string& mode) {
    run_->olt_state["OLT"]["PON Mode"] = mode;
    run_->olt_state["ONU States"]["Disabled"] = json::array();
  }
  // ONU objects on the fake OLT, registered and in the OLT's state table.
  void add_onus(const std::vector<std::string>& ids) {
    // Each ONU must show up in three places that a real pass keeps in step: the OLT's objects, the
    // registered list and the state table. The object is shared between the first two.
    std::vector<std::shared_ptr<wuro::OltOnu>> objects;
    for (const auto& id : ids) {
      auto o = std::make_shared<dev_fakes::FakeOltOnu>(id);
      objects.push_back(o);
      registered_.push_back({id, o});
      onu_states_[id] = {{"state_str", "Registered"}};
    }
    olt_->set_onus(objects);
  }
  std::vector<std::string> registered_ids() const {
    std::vector<std::string> out;
    for (const auto& o : registered_) out.push_back(o.id);
    return out;
  }
  // The ONU commands sent, in order.
  std::vector<std::string> commands() const {
    // Other calls the steps make, such as lookups, are filtered out, so they do not disturb the
    // comparison. A call turns into its name followed by its JSON arguments, for example
    // removeOnu["ABCD00000007",true].
    std::vector<std::string> out;
    for (const DevCall& c : olt_->calls())
      if (c.op == "disableSerialNumber" || c.op == "disableLaser" || c.op == "enableEponOnuLaser" ||
          c.op == "removeOnu" || c.op == "deleteOnuById")
        out.push_back(c.op + c.args.dump());
    return out;
  }
  std::vector<std::string> records(const std::string& coll, const std::string& device) {
    std::vector<std::string> out;
    // The whole collection is read and filtered by device here. A record becomes its severity, a
    // space and its message, and a failed read gives an empty list.
    for (auto& d : db_->db().get_documents(coll, json::object()).value_or(std::vector<json>{}))
      if (d["device ID"] == device) out.push_back(d["severity"].get<std::string>() + " " + d["message"].get<std::string>());
    return out;
  }
  json status_of(const std::string& onu_id) {
    return common::member(attrs_->get_system_status()->get_dict()[kIdOlt], "ONUs", onu_id);
  }
  // Looking up an ONU creates the "ONUs" section and the entry when they are missing, so a test
  // for absence has to ask contains() first. The reference may go stale once another ONU is added,
  // because ordered_json keeps its members in a vector.
  json& st(const std::string& onu_id) { return run_->olt_state["ONUs"][onu_id]; }

  // run_ is built from the steps, api_, olt_ and attrs_. They are declared above it, so at the end
  // of a test run_ is destroyed before them.
  const OltPassSteps steps_ = controller_steps();
  FakeDevApi api_;
  std::shared_ptr<FakeDevOlt> olt_;
  std::unique_ptr<ControllerAttrs> attrs_;
  std::unique_ptr<OltPassRun> run_;
  // Stands for the table read from the OLT. The steps change it in place, so later assertions and
  // a second pass see their changes.
  json onu_states_ = json::object();
  std::vector<PassOnu> registered_;
};

TEST_F(OltOnuCommands, OmccConflictsAreDeletedAndTakenOffTheLists) {
  // A: registered with 5, configured 7. B: unconfigured, on C's id. C: its
  // own id. D: no id yet. E: an id nobody configured. X and Y share 4 in
  // the configuration; Y, the later one, owns it.
  run_->olt_cfg["ONUs"] = {{"AAAA00000001", {{"ALLOC ID (OMCC)", 7}}}, {"CCCC00000003", {{"ALLOC ID (OMCC)", 3}}},
                           {"XXXX00000004", {{"ALLOC ID (OMCC)", 4}}}, {"YYYY00000004", {{"ALLOC ID (OMCC)", 4}}},
                           {"EEEE00000009", {{"ALLOC ID (OMCC)", 65535}}}};
  // DDDD00000004 is left out here: it gets only a row in the state table below, without an object
  // and without an onu_id.
  add_onus({"AAAA00000001", "BBBB00000002", "CCCC00000003", "EEEE00000009", "XXXX00000004", "YYYY00000004"});
  onu_states_["AAAA00000001"]["onu_id"] = 5;
  onu_states_["BBBB00000002"]["onu_id"] = 3;
  onu_states_["CCCC00000003"]["onu_id"] = 3;
  onu_states_["DDDD00000004"] = {{"state_str", "Unprovisioned"}};
  onu_states_["EEEE00000009"]["onu_id"] = 9;
  onu_states_["XXXX00000004"]["onu_id"] = 4;
  onu_states_["YYYY00000004"]["onu_id"] = 4;

  olt_check_omcc(*run_, onu_states_, registered_);

  // The deletes follow the order of the table. EEEE00000009 is spared because its configured 65535
  // counts as no id, so nothing contradicts the 9 it registered with.
  EXPECT_EQ(commands(), (std::vector<std::string>{R"(deleteOnuById["AAAA00000001"])", R"(deleteOnuById["BBBB00000002"])",
                                                  R"(deleteOnuById["XXXX00000004"])"}));
  EXPECT_EQ(registered_ids(), (std::vector<std::string>{"CCCC00000003", "EEEE00000009", "YYYY00000004"}));
  // 65535 stands for two things here: an ONU whose id was taken away in a conflict, and
  // DDDD00000004, which has not been given one.
  const std::vector<std::pair<std::string, json>> want = {
      {"AAAA00000001", 65535}, {"BBBB00000002", 65535}, {"CCCC00000003", 3}, {"DDDD00000004", 65535},
      {"EEEE00000009", 9},     {"XXXX00000004", 65535}, {"YYYY00000004", 4}};
  for (const auto& [id, omcc] : want) {
    EXPECT_EQ(st(id)["ALLOC ID (OMCC)"], omcc) << id;
    const bool conflict = omcc == 65535 && id != "DDDD00000004";
    EXPECT_EQ(onu_states_[id]["state_str"], conflict ? "Deregistered" : onu_states_[id]["state_str"]) << id;
    EXPECT_EQ(cap_.count_exact(lg::Level::Warning, std::string("OLT ") + kIdOlt + " ONU " + id +
                                                       "  OMCC ID Conflict Deregister"),
              conflict ? 1u : 0u)
        << id;
  }
  EXPECT_EQ(onu_states_["DDDD00000004"]["state_str"], "Unprovisioned");
}

// Id 5 against a configured 7 would be a conflict on a GPON OLT. In EPON mode nothing is sent, and
// not even the "ONUs" section of the state is created.
TEST_F(OltOnuCommands, OmccCheckLeavesEponAlone) {
  set_mode("EPON");
  run_->olt_cfg["ONUs"] = {{"AAAA00000001", {{"ALLOC ID (OMCC)", 7}}}};
  onu_states_["AAAA00000001"] = {{"onu_id", 5}, {"state_str", "Registered"}};
  olt_check_omcc(*run_, onu_states_, registered_);
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(run_->olt_state.contains("ONUs"));
}

TEST_F(OltOnuCommands, DisableSerialNumberDropsTheOnuAndRecordsIt) {
  // A command is due when the configured count differs from the one in the state. The state has
  // none yet, so a count of 1 is enough.
  run_->olt_cfg["ONUs"] = {{kGOnu, {{"Disable Count", 1}}}, {kEOnu, {{"Disable Laser Count", 1}}}};
  add_onus({kGOnu, "ABCD00000008"});
  // Starting from "Registered" makes the later "Disabled" a real change of status.
  attrs_->get_system_status()->set_onu_state(kIdOlt, kGOnu, "Registered");

  olt_disable_onu(*run_, onu_states_, registered_);

  // The EPON ONU's command is not one of a GPON OLT.
  EXPECT_EQ(commands(), (std::vector<std::string>{R"(disableSerialNumber[true,"ABCD",7])",
                                                  R"(removeOnu["ABCD00000007",true])"}));
  EXPECT_EQ(st(kGOnu)["Disable"], true);
  // Copying the count marks the command as done, and this is what keeps the second run below
  // silent.
  EXPECT_EQ(st(kGOnu)["Disable Count"], 1);
  EXPECT_EQ(run_->olt_state["ONU States"]["Disabled"], json::array({kGOnu}));
  EXPECT_EQ(status_of(kGOnu), "Disabled");
  EXPECT_EQ(registered_ids(), std::vector<std::string>{"ABCD00000008"});
  // With its row gone, the rest of the pass no longer meets the ONU as a reported one.
  EXPECT_FALSE(onu_states_.contains(kGOnu));
  const std::string text = std::string("6-INFO ONU ") + kGOnu + " Disable Serial Number succeeded";
  EXPECT_EQ(records("SYSLOG-OLT", kIdOlt), std::vector<std::string>{text});
  EXPECT_EQ(records("SYSLOG-ONU", kGOnu), std::vector<std::string>{text});
  EXPECT_TRUE(cap_.has(lg::Level::Notice, std::string("OLT ") + kIdOlt + " ONU " + kGOnu +
                                              "  Disable Serial Number succeeded"));

  // Done: the next pass sends nothing.
  olt_->clear_calls();
  olt_disable_onu(*run_, onu_states_, registered_);
  EXPECT_TRUE(commands().empty());
}

// The state holds count 1 and the configuration 2. A failure leaves the 1 in place, so the
// difference remains and the command goes out in both passes, with a new pair of records each
// time.
TEST_F(OltOnuCommands, FailedDisableIsRepeatedNextPass) {
  run_->olt_cfg["ONUs"] = {{kGOnu, {{"Disable Count", 2}}}};
  st(kGOnu) = {{"Disable Count", 1}};
  add_onus({kGOnu});
  olt_->script_result("disableSerialNumber", false);
  for (int pass = 0; pass < 2; ++pass) {
    olt_disable_onu(*run_, onu_states_, registered_);
    EXPECT_EQ(st(kGOnu)["Disable Count"], 1) << pass;
    EXPECT_FALSE(st(kGOnu).contains("Disable")) << pass;
  }
  EXPECT_EQ(olt_->calls_of("disableSerialNumber").size(), 2u);
  // removeOnu follows only a successful disable, so the ONU stays registered and off the
  // "Disabled" list.
  EXPECT_TRUE(olt_->calls_of("removeOnu").empty());
  EXPECT_EQ(registered_ids(), std::vector<std::string>{kGOnu});
  EXPECT_EQ(run_->olt_state["ONU States"]["Disabled"], json::array());
  const std::string text = std::string("1-ALERT ONU ") + kGOnu + " Disable Serial Number failed";
  EXPECT_EQ(records("SYSLOG-OLT", kIdOlt), (std::vector<std::string>{text, text}));
  EXPECT_EQ(records("SYSLOG-ONU", kGOnu), (std::vector<std::string>{text, text}));
  EXPECT_EQ(cap_.count_exact(lg::Level::Error, std::string("OLT ") + kIdOlt + " ONU " + kGOnu +
                                                   "  Disable Serial Number failed"),
            2u);
}

// The flag carries no count to compare, so repetition ends because a successful disable takes the
// ONU's row out of onu_states_. ABCD00000009 has the flag but no row, and no command is sent for
// it.
TEST_F(OltOnuCommands, DisableFlagActsOnlyWhileTheOltReportsTheOnu) {
  run_->olt_cfg["ONUs"] = {{kGOnu, {{"Disable", true}}}, {"ABCD00000009", {{"Disable", true}}}};
  add_onus({kGOnu});
  olt_disable_onu(*run_, onu_states_, registered_);
  // Only the reported one; not reported any more, it is left alone.
  EXPECT_EQ(olt_->calls_of("disableSerialNumber"), (std::vector<DevCall>{{"disableSerialNumber", {true, "ABCD", 7}}}));
  olt_->clear_calls();
  olt_disable_onu(*run_, onu_states_, registered_);
  EXPECT_TRUE(commands().empty());
}

// Both counts are new. The disable step runs before the enable step, so the ONU ends up enabled:
// off the "Disabled" list and prioritized.
TEST_F(OltOnuCommands, DisableAndEnableInOneChange) {
  run_->olt_cfg["ONUs"] = {{kGOnu, {{"Disable Count", 1}, {"Enable Count", 1}}}};
  add_onus({kGOnu});
  olt_disable_onu(*run_, onu_states_, registered_);
  olt_enable_onu(*run_);
  EXPECT_EQ(commands(),
            (std::vector<std::string>{R"(disableSerialNumber[true,"ABCD",7])", R"(removeOnu["ABCD00000007",true])",
                                      R"(disableSerialNumber[false,"ABCD",7])"}));
  EXPECT_EQ(st(kGOnu)["Disable"], true) << "stays set";
  EXPECT_EQ(st(kGOnu)["Enable Count"], 1);
  EXPECT_EQ(run_->olt_state["ONU States"]["Disabled"], json::array());
  EXPECT_EQ(attrs_->get_pri_devices().get_prioritized_onus(kIdOlt), std::vector<std::string>{kGOnu});
  const std::string pre = std::string("6-INFO ONU ") + kGOnu;
  EXPECT_EQ(records("SYSLOG-ONU", kGOnu), (std::vector<std::string>{pre + " Disable Serial Number succeeded",
                                                                     pre + " Enable Serial Number succeeded"}));
}

TEST_F(OltOnuCommands, FailedEnableKeepsTheOnuDisabled) {
  run_->olt_cfg["ONUs"] = {{kGOnu, {{"Enable Count", 3}}}};
  st(kGOnu) = {{"Enable Count", 2}};
  run_->olt_state["ONU States"]["Disabled"] = {kGOnu};
  // Enabling uses the same call as disabling, with false as its first argument, so this script
  // makes the enable fail.
  olt_->script_result("disableSerialNumber", false);
  olt_enable_onu(*run_);
  // The count stays at 2 against a configured 3, which leaves the command due for the next pass.
  EXPECT_EQ(st(kGOnu)["Enable Count"], 2);
  EXPECT_EQ(run_->olt_state["ONU States"]["Disabled"], json::array({kGOnu}));
  EXPECT_TRUE(attrs_->get_pri_devices().get_prioritized_onus(kIdOlt).empty());
  EXPECT_EQ(records("SYSLOG-OLT", kIdOlt),
            std::vector<std::string>{std::string("1-ALERT ONU ") + kGOnu + " Enable Serial Number failed"});
}

// The laser cannot be switched off for an ONU without an object on the OLT: no command goes out, a
// failure is recorded and the count is not copied. Switching it on is addressed by MAC. The serial
// number's "Disable Count" has no effect in EPON mode.
TEST_F(OltOnuCommands, EponLaserOffNeedsTheOnuObjectAndLaserOnItsMac) {
  set_mode("EPON");
  const std::string absent = "02:00:00:00:7a:02";
  run_->olt_cfg["ONUs"] = {{kEOnu, {{"Disable Laser Count", 1}, {"Enable Count", 1}}},
                           {absent, {{"Disable Laser Count", 1}}},
                           {kGOnu, {{"Disable Count", 1}}}};
  add_onus({kEOnu});
  olt_disable_onu(*run_, onu_states_, registered_);
  olt_enable_onu(*run_);
  EXPECT_EQ(commands(), (std::vector<std::string>{R"(disableLaser["02:00:00:00:7a:01",true])",
                                                  R"(removeOnu["02:00:00:00:7a:01",true])",
                                                  R"(enableEponOnuLaser["02:00:00:00:7a:01"])"}));
  EXPECT_EQ(st(kEOnu)["Disable Laser Count"], 1);
  EXPECT_FALSE(st(kEOnu).contains("Disable")) << "a GPON key";
  EXPECT_EQ(st(kEOnu)["Enable Count"], 1);
  // The section is asked first because st() would create the missing entry.
  EXPECT_FALSE(run_->olt_state["ONUs"].contains(absent) && st(absent).contains("Disable Laser Count"));
  EXPECT_EQ(records("SYSLOG-ONU", kEOnu),
            (std::vector<std::string>{std::string("6-INFO ONU ") + kEOnu + " Laser TX Power Off succeeded",
                                      std::string("6-INFO ONU ") + kEOnu + " Laser TX Power On succeeded"}));
  EXPECT_EQ(records("SYSLOG-ONU", absent),
            std::vector<std::string>{"1-ALERT ONU " + absent + " Laser TX Power Off failed"});
  EXPECT_TRUE(records("SYSLOG-ONU", kGOnu).empty());
}

TEST_F(OltOnuCommands, EnableAllIsRetriedUntilItSucceeds) {
  run_->olt_cfg["ONU"]["Enable All Serial Numbers Count"] = 1;
  run_->olt_state["ONU States"]["Disabled"] = {kGOnu, "ABCD00000008"};
  olt_->script_result("disableSerialNumber", false);
  olt_enable_all_onus(*run_);
  olt_enable_all_onus(*run_);
  // contains() guards the lookup, since operator[] would create the "ONU" section that is expected
  // to be missing.
  EXPECT_FALSE(run_->olt_state.contains("ONU") && run_->olt_state["ONU"].contains("Enable All Serial Numbers Count"));
  EXPECT_EQ(run_->olt_state["ONU States"]["Disabled"].size(), 2u);
  olt_->script_result("disableSerialNumber", true);
  olt_enable_all_onus(*run_);
  // Three passes make three calls, two failed and one successful. The nulls in place of vendor and
  // number address every serial number at once.
  EXPECT_EQ(olt_->calls_of("disableSerialNumber"),
            std::vector<DevCall>(3, DevCall{"disableSerialNumber", {false, nullptr, nullptr}}));
  EXPECT_EQ(run_->olt_state["ONU"]["Enable All Serial Numbers Count"], 1);
  EXPECT_EQ(run_->olt_state["ONU States"]["Disabled"], json::array());
  EXPECT_EQ(records("SYSLOG-OLT", kIdOlt), (std::vector<std::string>{"1-ALERT Enable All ONUs failed",
                                                                      "1-ALERT Enable All ONUs failed",
                                                                      "6-INFO Enable All ONUs succeeded"}));
  // Copied: nothing more is sent; an EPON OLT sends nothing at all.
  olt_enable_all_onus(*run_);
  set_mode("EPON");
  // The count differs again, 2 against the stored 1, so it is the mode alone that keeps the total
  // at three calls.
  run_->olt_cfg["ONU"]["Enable All Serial Numbers Count"] = 2;
  olt_enable_all_onus(*run_);
  EXPECT_EQ(olt_->calls_of("disableSerialNumber").size(), 3u);
}

}  // namespace
}  // namespace veltrin
