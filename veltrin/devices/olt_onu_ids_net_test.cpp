// The ONU commands and the OMCC check over the real adapters: the API adopts
// an emulated OLT with ONUs on its PON over a veth pair, the records go to a
// test server, and the commands reach the emulated OLT and ONUs.

#include "veltrin/devices/olt_onu_ids.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "testing/mongo/test_server.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "testing/support/veltrin/utils/test_collections.h"
#include "testing/support/wuro/wuro3/dpoe_onu_net.h"
#include "testing/support/wuro/wuro3/gpon_onu_net.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/controller_passes.h"
#include "veltrin/devices/dev_wuro.h"
#include "veltrin/devices/system_status.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/default_docs.h"
#include "wuro/wuro3/orvik_api.h"

namespace veltrin {
namespace {

using namespace wuro::olt_testing;
using json = nlohmann::ordered_json;
namespace emu = testkit::emu;
namespace lg = common::logging;

constexpr const char* kIdNetCntl = "e8:b4:70:00:00:b7";
constexpr const char* kIdNetGponOlt = "02:00:00:00:0a:77";
constexpr const char* kIdNetEponOlt = "02:00:00:00:0a:78";
// Doubles as the ONU's id in the documents; its colons make olt_disable_onu and olt_enable_onu
// treat the entry as EPON.
constexpr const char* kIdNetEponOnu = "02:00:00:00:7b:01";

// The controller's side of a pass over an adopted OLT: the test server,
// the collections, the attributes with a system status that lists the OLT,
// and one pass run on the real adapters.
struct ControllerSide {
  // The order follows the dependencies: the collections need the server's URI, the attributes need
  // the collections, and the pass needs the attributes and both adapters. A failed ASSERT leaves
  // just this function, so fixtures call it inside ASSERT_NO_FATAL_FAILURE.
  void start(const std::string& olt_mac, const std::shared_ptr<wuro::Olt>& olt, wuro::OrvikApi& api,
             const std::string& mode) {
    ASSERT_TRUE(server.start());
    testing::TestCollections t;
    db = testing::start_test_collections(server.uri(), clock, dir.path(), t);
    ASSERT_TRUE(db);
    attrs = std::make_unique<ControllerAttrs>(*db, kIdNetCntl, "eth1", "", t.version, dir.path(), false, clock);
    attrs->init_system_status();
    attrs->get_system_status()->add_olt(olt_mac);
    // The empty deleter makes this a non-owning pointer: the API belongs to the test fixture and
    // must outlive this object's use of it.
    api_shared = std::shared_ptr<wuro::OrvikApi>(&api, [](wuro::OrvikApi*) {});
    dev_api = wrap_wuro_api(api_shared);
    dev = wrap_wuro_olt(olt);
    ASSERT_NE(dev, nullptr);
    run = std::make_unique<OltPassRun>(*attrs, *dev_api, dev, steps, olt_mac, olt_mac);
    run->olt_state = get_dflt_olt_state();
    // ids_is_gpon reads this member, so it decides which kind of command the functions under test
    // send.
    run->olt_state["OLT"]["PON Mode"] = mode;
    run->olt_state["ONU States"]["Disabled"] = json::array();
  }
  // Tears down in the reverse order of start(), users before what they use. Resetting an empty
  // pointer does nothing, so this also works after a start() that failed halfway or was never
  // reached.
  void stop() {
    run.reset();
    dev.reset();
    dev_api.reset();
    api_shared.reset();
    attrs.reset();
    db.reset();
  }
  // A failed read gives an empty table, which a test sees as an OLT without ONUs.
  json onu_states() {
    const common::ReadResult r = dev->getOnuStates();
    return r.has_value() ? r.value() : json::object();
  }
  // Joins severity and message, as in "6-INFO Enable All ONUs succeeded", so one comparison covers
  // both. A failed query gives an empty list and so fails any test that expects records.
  std::vector<std::string> syslog(const std::string& coll, const std::string& device_id) {
    std::vector<std::string> out;
    for (const json& d : db->db().get_documents(coll, {{"device ID", device_id}}).value_or(std::vector<json>{}))
      out.push_back(d.value("severity", "") + " " + d.value("message", ""));
    return out;
  }

  common::ManualClock clock{common::Clock::wall_time(std::chrono::seconds(1'700'000'000))};
  testing::ControllerLogFixture log;
  lg::LogCapture cap{"Veltrin"};
  lg::TempDir dir;
  testkit::mongo::TestServer server;
  std::unique_ptr<Collections> db;
  std::unique_ptr<ControllerAttrs> attrs;
  std::shared_ptr<wuro::OrvikApi> api_shared;
  std::shared_ptr<DevApi> dev_api;
  std::shared_ptr<DevOlt> dev;
  // Declared before `run`, so it is destroyed after it. These are the controller's own steps, and
  // the EPON disable command finds its ONU object through their getOnuById.
  const OltPassSteps steps = controller_steps();
  std::unique_ptr<OltPassRun> run;
};

// ---- GPON ----

constexpr std::uint32_t kVssn = 7;
// Four vendor characters and kVssn as eight hex digits, the form ids_serial parses.
const std::string kGponId = "ABCD00000007";
// The same serial number as the emulated OLT receives it: the vendor characters, then the VSSN as
// four octets with the highest first.
const emu::Bytes kOsn{'A', 'B', 'C', 'D', 0, 0, 0, 7};

class OltOnuIdsGponNet : public GponOnuNetTest {
 protected:
  OltOnuIdsGponNet() : GponOnuNetTest(kIdNetGponOlt) {}
  void SetUp() override {
    GponOnuNetTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the setup
    // would go on with no network to run on.
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(bring_up_onu("R4.1.0", "ABCD", kVssn, emu::OmciOnuProfile{}));
    ASSERT_TRUE(olt_->addOnu(onu_));
    ASSERT_NO_FATAL_FAILURE(c_.start(kIdNetGponOlt, olt_, *api_, "GPON"));
  }
  void TearDown() override {
    // The controller side goes first because its adapters still refer to the OLT and the API of
    // the base fixture.
    c_.stop();
    GponOnuNetTest::TearDown();
  }
  // Asks the OLT anew on each call, unlike the `states` tables in the tests, which the commands
  // edit in place. An ONU the OLT no longer lists gives an empty string.
  std::string state_of(const std::string& id) {
    const json s = c_.onu_states();
    return s.contains(id) ? s[id].value("state_str", "") : "";
  }
  // Leaves out leaf 0x7003, so the tests can count the disable (0x7001) and enable (0x7002)
  // commands exactly.
  std::vector<emu::PonPloamAction> serial_actions() const {
    std::vector<emu::PonPloamAction> out;
    for (const auto& a : pon_->ploam_actions())
      if (a.leaf != 0x7003) out.push_back(a);
    return out;
  }

  ControllerSide c_;
};

TEST_F(OltOnuIdsGponNet, DisableCountStopsTheOnuAndEnableCountLetsItBack) {
  OltPassRun& run = *c_.run;
  ASSERT_EQ(state_of(kGponId), "Registered");
  // The state has no count yet, which reads as 0, so the configured 1 makes the command due.
  run.olt_cfg["ONUs"][kGponId] = {{"Disable Count", 1}};
  json states = c_.onu_states();
  std::vector<PassOnu> registered{{kGponId, onu_}};

  olt_disable_onu(run, states, registered);

  const auto sent = serial_actions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].leaf, 0x7001) << "Disable Serial Number";
  EXPECT_EQ(sent[0].octets, kOsn);
  // The ONU leaves the PON in its own time after the command, hence a wait and not a plain check.
  ASSERT_TRUE(pon_->wait_gpon_registered("ABCD", kVssn, false));
  EXPECT_TRUE(pon_->serial_disabled("ABCD", kVssn));
  EXPECT_EQ(run.olt_state["ONU States"]["Disabled"], json::array({kGponId}));
  EXPECT_EQ(run.olt_state["ONUs"][kGponId]["Disable"], true);
  EXPECT_EQ(run.olt_state["ONUs"][kGponId]["Disable Count"], 1);
  // The lists passed in must shrink as well as the OLT's own: the remaining discovery steps work
  // from them.
  EXPECT_TRUE(registered.empty());
  EXPECT_FALSE(states.contains(kGponId));
  EXPECT_TRUE(olt_->getOnus().empty()) << "the ONU object is gone";
  EXPECT_EQ(state_of(kGponId), "") << "its link went with it";
  EXPECT_EQ(c_.attrs->get_system_status()->get_dict()[kIdNetGponOlt]["ONUs"][kGponId], "Disabled");
  const std::string off = "6-INFO ONU " + kGponId + " Disable Serial Number succeeded";
  EXPECT_EQ(c_.syslog("SYSLOG-OLT", kIdNetGponOlt), std::vector<std::string>{off});
  EXPECT_EQ(c_.syslog("SYSLOG-ONU", kGponId), std::vector<std::string>{off});

  // Nothing registers it while disabled: the next pass sends nothing either.
  EXPECT_FALSE(pon_->set_gpon_registered("ABCD", kVssn, true));
  // Both counts are now 1 and the configuration has no "Disable" flag, so neither condition for a
  // command holds and the number sent stays at 1.
  olt_disable_onu(run, states, registered);
  EXPECT_EQ(serial_actions().size(), 1u);

  run.olt_cfg["ONUs"][kGponId]["Enable Count"] = 1;
  olt_enable_onu(run);
  const auto after = serial_actions();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].leaf, 0x7002) << "Enable Serial Number";
  EXPECT_EQ(after[1].octets, kOsn);
  EXPECT_TRUE(common::eventually([&] { return state_of(kGponId) == "Unprovisioned"; }, std::chrono::seconds(5)))
      << "back on the PON, waiting to be provisioned";
  EXPECT_FALSE(pon_->serial_disabled("ABCD", kVssn));
  EXPECT_EQ(run.olt_state["ONU States"]["Disabled"], json::array());
  EXPECT_EQ(run.olt_state["ONUs"][kGponId]["Enable Count"], 1);
  // A successful enable also puts the ONU among the prioritized ones of its OLT.
  EXPECT_EQ(c_.attrs->get_pri_devices().get_prioritized_onus(kIdNetGponOlt), std::vector<std::string>{kGponId});
  EXPECT_EQ(c_.syslog("SYSLOG-ONU", kGponId),
            (std::vector<std::string>{off, "6-INFO ONU " + kGponId + " Enable Serial Number succeeded"}));
}

TEST_F(OltOnuIdsGponNet, DisableAndEnableInOneChange) {
  OltPassRun& run = *c_.run;
  // Both counts go from 0 to 1 in one change. Since the disable runs first, the ONU ends up
  // enabled; in the other order it would stay off.
  run.olt_cfg["ONUs"][kGponId] = {{"Disable Count", 1}, {"Enable Count", 1}};
  json states = c_.onu_states();
  std::vector<PassOnu> registered{{kGponId, onu_}};
  olt_disable_onu(run, states, registered);
  olt_enable_onu(run);
  const auto sent = serial_actions();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].leaf, 0x7001);
  EXPECT_EQ(sent[1].leaf, 0x7002);
  // The state's "Disable" member remains true after the enable, which takes the id off the
  // "Disabled" list and leaves that member alone.
  EXPECT_EQ(run.olt_state["ONUs"][kGponId]["Disable"], true);
  EXPECT_EQ(run.olt_state["ONU States"]["Disabled"], json::array());
  EXPECT_TRUE(common::eventually([&] { return !pon_->serial_disabled("ABCD", kVssn); }, std::chrono::seconds(5)));
}

TEST_F(OltOnuIdsGponNet, EnableAllIsRetriedAfterTheOltRefusedIt) {
  OltPassRun& run = *c_.run;
  pon_->set_gpon_registered("ABCD", kVssn, true);
  run.olt_cfg["ONU"]["Enable All Serial Numbers Count"] = 1;
  run.olt_state["ONU States"]["Disabled"] = {kGponId};
  // The fault hits one request that is not a get, so the first enable is refused and the second
  // goes through.
  emu::PaxuAttrFault fault;
  fault.on_get = false;
  fault.times = 1;
  p_->set_attr_fault({emu::paxu::obj::kPonPort, 0, 0x10, 0x7002}, fault);

  olt_enable_all_onus(run);
  EXPECT_TRUE(serial_actions().empty()) << "refused";
  // A refusal must leave the list as it was, because the ONU is still disabled on the OLT.
  EXPECT_EQ(run.olt_state["ONU States"]["Disabled"], json::array({kGponId}));
  // The same call with no change to the configuration: the state's count is still 0 against the
  // configured 1, which alone brings the retry.
  olt_enable_all_onus(run);
  const auto sent = serial_actions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].leaf, 0x7002);
  EXPECT_TRUE(sent[0].octets.empty()) << "to all ONUs";
  EXPECT_EQ(run.olt_state["ONU"]["Enable All Serial Numbers Count"], 1);
  EXPECT_EQ(run.olt_state["ONU States"]["Disabled"], json::array());
  EXPECT_EQ(c_.syslog("SYSLOG-OLT", kIdNetGponOlt),
            (std::vector<std::string>{"1-ALERT Enable All ONUs failed", "6-INFO Enable All ONUs succeeded"}));
  EXPECT_TRUE(c_.cap.has(lg::Level::Error, std::string("OLT ") + kIdNetGponOlt + "  Enable All ONUs failed"));
}

TEST_F(OltOnuIdsGponNet, OnuRegisteredWithAnotherOmccIdIsDeletedFromTheOlt) {
  OltPassRun& run = *c_.run;
  json states = c_.onu_states();
  ASSERT_TRUE(states.contains(kGponId));
  const int registered_with = states[kGponId]["onu_id"].get<int>();
  // Any id other than the discovered one will do. Had the ONU registered with 1, the configuration
  // would now say 7, and the two differ.
  const int configured = registered_with + 6;
  run.olt_cfg["ONUs"][kGponId] = {{"ALLOC ID (OMCC)", configured}};
  std::vector<PassOnu> registered{{kGponId, onu_}};

  olt_check_omcc(run, states, registered);

  EXPECT_TRUE(registered.empty());
  EXPECT_EQ(states[kGponId]["state_str"], "Deregistered");
  EXPECT_EQ(run.olt_state["ONUs"][kGponId]["ALLOC ID (OMCC)"], 65535);
  EXPECT_TRUE(c_.cap.has(lg::Level::Warning, std::string("OLT ") + kIdNetGponOlt + " ONU " + kGponId +
                                                 "  OMCC ID Conflict Deregister"));
  EXPECT_EQ(state_of(kGponId), "") << "deleted from the OLT";
  // Starts as true so that the check below fails if the callback never runs.
  bool link_left = true;
  p_->with_stores([&](emu::PaxuHookStores& st) { link_left = st.has_object(emu::paxu::obj::kPonLink, omcc_); });
  EXPECT_FALSE(link_left);
  // The configured id is what the ONU gets when it shows up again.
  EXPECT_EQ(olt_get_omccId(run.olt_cfg, run.olt_state, kGponId), configured);
}

// The counterpart of the conflict test: the configured id equals the discovered one and its owner
// is this same ONU, so neither half of the conflict condition holds and the id is recorded as
// found.
TEST_F(OltOnuIdsGponNet, MatchingOmccIdIsKept) {
  OltPassRun& run = *c_.run;
  json states = c_.onu_states();
  const int registered_with = states[kGponId]["onu_id"].get<int>();
  run.olt_cfg["ONUs"][kGponId] = {{"ALLOC ID (OMCC)", registered_with}};
  std::vector<PassOnu> registered{{kGponId, onu_}};
  olt_check_omcc(run, states, registered);
  EXPECT_EQ(registered.size(), 1u);
  EXPECT_EQ(run.olt_state["ONUs"][kGponId]["ALLOC ID (OMCC)"], registered_with);
  EXPECT_EQ(state_of(kGponId), "Registered");
}

// ---- EPON ----

class OltOnuIdsEponNet : public DpoeOnuNetTest {
 protected:
  OltOnuIdsEponNet() : DpoeOnuNetTest(kIdNetEponOlt, kIdNetEponOnu) {}
  void SetUp() override {
    DpoeOnuNetTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(bring_up());
    ASSERT_NO_FATAL_FAILURE(make_onu(&clk));
    ASSERT_TRUE(olt_->addOnu(onu_));
    // Adoption gives the ONU its PON port, which the laser command goes through.
    ASSERT_TRUE(onu_->adopt_device());
    // Comes last so that the pass starts with an ONU already added and adopted.
    ASSERT_NO_FATAL_FAILURE(c_.start(kIdNetEponOlt, olt_, *api_, "EPON"));
  }
  void TearDown() override {
    c_.stop();
    DpoeOnuNetTest::TearDown();
  }
  // Keeps the actions of the one leaf the laser command uses, so other traffic to the ONU does not
  // upset the counts.
  std::vector<emu::DpoeAction> laser_actions() const {
    std::vector<emu::DpoeAction> out;
    for (const auto& a : d_->actions())
      if (a.leaf == 0x0605) out.push_back(a);
    return out;
  }

  ControllerSide c_;
};

// Follows one ONU through both directions, which take different routes: switching off is an action
// sent to the ONU itself, while switching on is a request seen on the PON.
TEST_F(OltOnuIdsEponNet, LaserOffForGoodThenTheLaserEnableRequest) {
  OltPassRun& run = *c_.run;
  const emu::Mac mac = emu::parse_mac(kIdNetEponOnu);
  run.olt_cfg["ONUs"][kIdNetEponOnu] = {{"Disable Laser Count", 1}};
  json states = c_.onu_states();
  std::vector<PassOnu> registered{{kIdNetEponOnu, onu_}};

  olt_disable_onu(run, states, registered);

  ASSERT_TRUE(pon_->wait_epon_registered(mac, false));
  const auto off = laser_actions();
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].obj.type, emu::dpoe::obj::kPonPort);
  EXPECT_EQ(off[0].value, (emu::Bytes{0xFF, 0xFF})) << "for good";
  EXPECT_TRUE(pon_->laser_off(mac));
  EXPECT_EQ(run.olt_state["ONUs"][kIdNetEponOnu]["Disable Laser Count"], 1);
  EXPECT_EQ(run.olt_state["ONU States"]["Disabled"], json::array({kIdNetEponOnu}));
  EXPECT_TRUE(registered.empty());
  // With the object gone, the enable below can succeed only because it names the ONU by its id.
  EXPECT_TRUE(olt_->getOnus().empty());
  const std::string off_text = std::string("6-INFO ONU ") + kIdNetEponOnu + " Laser TX Power Off succeeded";
  EXPECT_EQ(c_.syslog("SYSLOG-ONU", kIdNetEponOnu), std::vector<std::string>{off_text});

  run.olt_cfg["ONUs"][kIdNetEponOnu]["Enable Count"] = 1;
  olt_enable_onu(run);
  const auto enables = pon_->laser_enables();
  ASSERT_EQ(enables.size(), 1u);
  // The request carries the MAC of the ONU that was switched off.
  EXPECT_EQ(enables[0].onu, mac);
  EXPECT_TRUE(common::eventually([&] { return !pon_->laser_off(mac); }, std::chrono::seconds(5)));
  EXPECT_EQ(run.olt_state["ONU States"]["Disabled"], json::array());
  EXPECT_EQ(c_.syslog("SYSLOG-ONU", kIdNetEponOnu),
            (std::vector<std::string>{off_text,
                                      std::string("6-INFO ONU ") + kIdNetEponOnu + " Laser TX Power On succeeded"}));
}

TEST_F(OltOnuIdsEponNet, LaserOffWithoutTheOnuObjectFails) {
  OltPassRun& run = *c_.run;
  // Removes the object from the OLT while the emulated ONU stays on the PON, so there is an ONU to
  // switch off but nothing to send the command through.
  ASSERT_TRUE(olt_->removeOnu(onu_, false));
  run.olt_cfg["ONUs"][kIdNetEponOnu] = {{"Disable Laser Count", 1}};
  json states = c_.onu_states();
  std::vector<PassOnu> registered;
  olt_disable_onu(run, states, registered);
  EXPECT_TRUE(laser_actions().empty());
  // A wait of zero checks the present state: the ONU is still registered because no command
  // reached it.
  EXPECT_TRUE(pon_->wait_epon_registered(emu::parse_mac(kIdNetEponOnu), true, std::chrono::milliseconds(0)));
  // The count is missing from the state, so it still differs from the configured 1 and the next
  // pass tries again.
  EXPECT_FALSE(run.olt_state["ONUs"][kIdNetEponOnu].contains("Disable Laser Count"));
  // The failure is recorded although nothing was sent, so the operator can see that the command
  // did not take effect.
  EXPECT_EQ(c_.syslog("SYSLOG-OLT", kIdNetEponOlt),
            std::vector<std::string>{std::string("1-ALERT ONU ") + kIdNetEponOnu + " Laser TX Power Off failed"});
}

}  // namespace
}  // namespace veltrin
