// ONU discovery over the seam's fakes: the ONU state table the OLT reports
// sorted into the state's lists, provisioning, refusals and removals,
// writing to a test database server through the real driver.

#include "veltrin/devices/olt_onus.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "testing/support/veltrin/devices/dev_fakes.h"
#include "testing/support/veltrin/devices/state_cache_testing.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/controller_passes.h"
#include "veltrin/devices/olt_pass.h"
#include "veltrin/devices/switch_cfg.h"
#include "veltrin/devices/onu_stats_scheduler.h"
#include "veltrin/devices/system_status.h"
#include "veltrin/utils/alarms.h"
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
using dev_fakes::FakeOltOnu;
using namespace std::chrono_literals;

// The second address given to new_run decides the role: kDiOlt makes the tested OLT the active
// one, kDiPeer makes it the standby.
constexpr const char* kDiCntl = "e8:b4:70:00:00:c3";
constexpr const char* kDiOlt = "02:00:00:00:0e:01";
constexpr const char* kDiPeer = "02:00:00:00:0e:02";
constexpr const char* kDiGpon = "ABCD00000007";
constexpr const char* kDiEpon = "00:11:22:33:44:55";

// Records the flushes; the rest is not used by discovery.
class DiscFakeStats final : public OnuStatsScheduler {
 public:
  bool start_rt_stats_gathering(const std::string&, const std::string&) override { return false; }
  std::pair<bool, common::Clock::wall_time> stop_rt_stats_gathering(const std::string&, const std::string&,
                                                                    bool) override {
    return {false, {}};
  }
  bool is_rt_stats_gathering(const std::string&) override { return false; }
  bool pause_stats_gathering(const std::string&, const std::string&) override { return false; }
  // Keeps only whether the object, configuration and state were there, not their contents, so a
  // test can compare a whole flush with one small literal.
  void flush_onu(const std::shared_ptr<wuro::OltOnu>& onu, const std::string& onu_id, const json& onu_cfg,
                 const json& onu_state, const json&, DevOlt&, int num_services, bool reset) override {
    // Guards flushed while a flush is recorded. The tests read the vector without the lock, after
    // the passes have returned.
    std::lock_guard g(m);
    flushed.push_back({{"id", onu_id}, {"object", onu != nullptr}, {"cfg", !onu_cfg.empty()},
                       {"state", !onu_state.empty()},
                       {"services", num_services}, {"reset", reset}});
  }
  std::mutex m;
  std::vector<json> flushed;
};

// A row before provisioning: the id and both registration ids are null. The tests use it for GPON
// and EPON alike, since it carries no field of either mode.
json unprov_row() {
  return {{"onu_id", nullptr}, {"state_str", "Unprovisioned"}, {"dereg_str", "Not Applicable"},
          {"reg_id", nullptr}, {"exp_reg_id", nullptr}};
}
// The default id 7 matches the "ALLOC ID (OMCC)" that the tests configure for a listed ONU. The
// eq_delay of 4242 is the value expected later under "Equalization Delay".
json gpon_row(const std::string& state, int onu_id = 7) {
  return {{"onu_id", onu_id},   {"state_str", state},      {"dereg_str", "Not Applicable"}, {"reg_id", ""},
          {"reg_id_hex", "00"}, {"exp_reg_id", "ANY"},     {"eq_delay", 4242}};
}
// EPON rows carry llid and rtt where GPON rows carry onu_id and eq_delay.
json epon_row(const std::string& state) {
  return {{"llid", 5121}, {"state_str", state}, {"dereg_str", "Not Applicable"}, {"rtt", 77}};
}

// Runs the real discovery step against a fake OLT, a test database and a test clock. State and
// configuration live on from pass to pass, as they do in the controller, so a test can check both
// what a repeated pass must do again and what it must not repeat.
class OltOnusTest : public testing::StateCacheTest {
 protected:
  // The order matters: the defaults go into the database before ControllerAttrs is built on it,
  // the system status must exist before the OLT is added to it, and set_mode writes into run_,
  // which new_run creates.
  void SetUp() override {
    StateCacheTest::SetUp();
    ASSERT_TRUE(db_->db_create_defaults());
    // Lets time move on without the test advancing it. The first test relies on this when it
    // measures at least one second across a pass.
    clock_.set_auto_advance(true);
    attrs_ = std::make_unique<ControllerAttrs>(*db_, kDiCntl, "eth1", "", "R5.1.0", dir_.path(), true, clock_);
    attrs_->init_system_status();
    attrs_->get_system_status()->add_olt(kDiOlt);
    olt_ = api_.add_olt(kDiOlt);
    // With this reading and an enabled PON port the tests expect "Loss of Signal" to be false.
    olt_->script_read("pon.getProtectionInactivityAlarm", ReadResult::of("Cleared"));
    olt_->script_read("pon.getAutoLlidAssignment", ReadResult::of(false));
    new_run(kDiOlt);
    set_mode("GPON");
  }

  // Copies configuration and state out of the old run before replacing it. Everything else, such
  // as reset_hit, new_onu_ids and the active list, starts afresh. The first call has no old run
  // and starts with no ONUs and the PON port enabled.
  void new_run(const std::string& active_mac) {
    json cfg = run_ ? run_->olt_cfg : json{{"ONUs", json::object()}};
    json state = run_ ? run_->olt_state : json{{"OLT", {{"PON Enable", true}}}};
    // active_mac may refer to a string inside the old run, as when pass() hands over its own. It
    // is read before the assignment destroys that run and must not be used after this line.
    run_ = std::make_unique<OltPassRun>(*attrs_, api_, olt_, steps_, kDiOlt, active_mac);
    run_->olt_cfg = std::move(cfg);
    run_->olt_state = std::move(state);
  }
  void set_mode(const std::string& mode) { run_->olt_state["OLT"]["PON Mode"] = mode; }
  // The scripted table stays in force until the next call, so a loop over pass() sees the same
  // rows each time.
  void table(const json& rows) { olt_->script_read("getOnuStates", ReadResult::of(rows)); }
  // One discovery as the next OLT pass runs it.
  std::vector<PassOnu> pass() {
    // calls() therefore shows the last pass alone, while log lines in cap_ and database records
    // add up over the passes. That is why a loop of two passes can expect one delete call but two
    // log lines.
    olt_->clear_calls();
    new_run(run_->active_mac);
    return steps_.olt_get_onus(*run_);
  }
  // A list that was not written reads as null, which is not equal to json::array(). Expecting an
  // empty array thus also checks that discovery wrote the list.
  json list(const char* name) { return run_->olt_state["ONU States"][name]; }
  std::vector<DevCall> calls(const std::string& op) { return olt_->calls_of(op); }
  // Counts exact matches of device and message. A failed read gives 0 as well.
  size_t records(const std::string& coll, const std::string& id, const std::string& message) {
    auto docs = db_->db().get_documents(coll, json{{"device ID", id}, {"message", message}});
    return docs ? docs->size() : 0;
  }
  // Looks the ONU up in a copy, so the entries that operator[] adds for unknown keys do not reach
  // the system status. An ONU without a status gives an empty string.
  std::string status(const std::string& onu) {
    json t = attrs_->get_system_status()->get_dict();
    json v = t[kDiOlt]["ONUs"][onu];
    return v.is_string() ? v.get<std::string>() : "";
  }

  // The controller's own steps, not fakes: olt_get_onus from this table is what the tests
  // exercise.
  const OltPassSteps steps_ = controller_steps();
  FakeDevApi api_;
  std::shared_ptr<FakeDevOlt> olt_;
  std::unique_ptr<ControllerAttrs> attrs_;
  // Declared last and so destroyed first, before the attributes, API and steps it was built on.
  std::unique_ptr<OltPassRun> run_;
};

// Two phases. While the table shows the ONU unprovisioned, discovery provisions it with its
// configured id 7 and returns no ONU. Once the OLT has an object for it and reports it registered,
// two passes both return it, but its arrival is recorded once.
TEST_F(OltOnusTest, ListedGponOnuIsProvisionedThenAddedOnce) {
  run_->olt_cfg["ONUs"][kDiGpon] = {{"ALLOC ID (OMCC)", 7}};
  table({{kDiGpon, unprov_row()}});
  const auto before = clock_.now();
  EXPECT_TRUE(pass().empty());
  EXPECT_GE(clock_.now() - before, 1s) << "discovery stays off for a second";
  // Discovery goes off and then on again. calls() filters by operation, so this does not check
  // where the provisioning call falls between the two.
  EXPECT_EQ(calls("setDiscoveryState"), (std::vector<DevCall>{{"setDiscoveryState", {false}},
                                                              {"setDiscoveryState", {true}}}));
  EXPECT_EQ(calls("provisionXgsPonOnt"), (std::vector<DevCall>{{"provisionXgsPonOnt", {kDiGpon, 7, "ANY"}}}));
  EXPECT_EQ(list("Unprovisioned"), json({kDiGpon}));
  EXPECT_EQ(run_->olt_state["ONUs"][kDiGpon]["ALLOC ID (OMCC)"], 7);
  EXPECT_EQ(run_->olt_state["OLT"]["Loss of Signal"], false);
  // A freshly provisioned ONU is put on the priority list. olt_main takes that list at the start
  // of a pass and moves the ids on it to the front of the ONU passes.
  EXPECT_EQ(attrs_->get_pri_devices().get_prioritized_onus(kDiOlt), std::vector<std::string>{kDiGpon});
  EXPECT_EQ(calls("clearUnprovisionedOsnTable").size(), 1u);

  auto onu = std::make_shared<FakeOltOnu>(kDiGpon);
  olt_->set_onus({onu});
  table({{kDiGpon, gpon_row("Registered")}});
  const std::string text = std::string("Registered ONU ") + kDiGpon + " added on OLT " + kDiOlt;
  for (int i = 0; i < 2; ++i) {
    const std::vector<PassOnu> got = pass();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, kDiGpon);
    EXPECT_EQ(got[0].onu, onu);
    EXPECT_EQ(list("Registered"), json({kDiGpon}));
    EXPECT_EQ(run_->active.get_list(), std::vector<std::string>{kDiGpon});
    EXPECT_EQ(status(kDiGpon), "Registered");
    // The second pass still lists the ONU as registered and active, but it is no longer new, so
    // new_onu_ids stays empty and the record counts below stay at one.
    EXPECT_EQ(run_->new_onu_ids, i == 0 ? std::vector<std::string>{kDiGpon} : std::vector<std::string>{});
    EXPECT_EQ(records("SYSLOG-OLT", kDiOlt, text), 1u) << "pass " << i;
    EXPECT_EQ(records("SYSLOG-ONU", kDiGpon, text), 1u) << "pass " << i;
  }
  EXPECT_EQ(run_->olt_state["ONUs"][kDiGpon]["Equalization Delay"], 4242);
  EXPECT_FALSE(run_->olt_state["ONUs"][kDiGpon].contains("Round Trip Time"));
  // cap_ was not cleared between the passes, so the count of one covers both of them.
  EXPECT_EQ(cap_.count(lg::Level::Notice, std::string("OLT ") + kDiOlt + "  Added Registered ONU " + kDiGpon), 1u);
}

// One ONU that the OLT's configuration does not list. own_cfg stores a configuration document for
// the ONU itself, which is separate from the OLT's list.
struct UnlistedCase {
  const char* name;
  const char* mode;
  const char* id;
  bool allow;
  bool own_cfg;
  const char* provision_op;  // nullptr: nothing is provisioned
};

class OltOnusUnlistedTest : public OltOnusTest, public ::testing::WithParamInterface<UnlistedCase> {};

// Neither mode provisions an unlisted ONU that is not allowed, with one exception: an EPON ONU
// that has a configuration of its own. For GPON such a document changes nothing.
TEST_P(OltOnusUnlistedTest, ProvisionedOnlyWhenAllowed) {
  const UnlistedCase& c = GetParam();
  set_mode(c.mode);
  attrs_->set_allow_unprov_onus(c.allow);
  // "ANY" ties the ONU to no particular OLT. An address of another OLT here would make it
  // disallowed, as a later test shows.
  if (c.own_cfg) db_->db_put_config("ONU", c.id, {{"OLT", {{"MAC Address", {"ANY"}}}}});
  table({{c.id, unprov_row()}});
  pass();
  // Checks the calls of both modes, so a GPON case also proves that no EPON call was made. The
  // null check has to come first, because comparing a string with a null pointer is undefined.
  for (const char* op : {"provisionXgsPonOnt", "provisionEponOnu"})
    EXPECT_EQ(calls(op).size(), c.provision_op && std::string(op) == c.provision_op ? 1u : 0u) << op;
  // The ONU is listed as unprovisioned in all six cases, since the list reflects the row the OLT
  // reported and not what this pass did about it.
  EXPECT_EQ(list("Unprovisioned"), json({c.id}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OltOnusUnlistedTest,
    ::testing::Values(UnlistedCase{"GponAllowed", "GPON", kDiGpon, true, false, "provisionXgsPonOnt"},
                      UnlistedCase{"GponRefused", "GPON", kDiGpon, false, false, nullptr},
                      UnlistedCase{"GponOwnCfgRefused", "GPON", kDiGpon, false, true, nullptr},
                      UnlistedCase{"EponAllowed", "EPON", kDiEpon, true, false, "provisionEponOnu"},
                      UnlistedCase{"EponRefused", "EPON", kDiEpon, false, false, nullptr},
                      UnlistedCase{"EponOwnCfg", "EPON", kDiEpon, false, true, "provisionEponOnu"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first free OMCC id goes to an unlisted ONU; with every id in use it
// gets none, rather than one another ONU holds.
TEST_F(OltOnusTest, UnlistedGponOnuTakesTheFirstFreeIdOrNoneWhenAllAreInUse) {
  attrs_->set_allow_unprov_onus(true);
  // Builds ids of the same length as kDiGpon, with the number as eight hex digits: other(10) is
  // "ORVK0000000a".
  auto other = [](int n) { return fmt::format("ORVK{:08x}", n); };
  // Ids 1, 2 and 4 are taken, so the first gap is 3, although 5 and above are free too.
  for (int id : {1, 2, 4}) run_->olt_cfg["ONUs"][other(id)] = {{"ALLOC ID (OMCC)", id}};
  table({{kDiGpon, unprov_row()}});
  pass();
  EXPECT_EQ(calls("provisionXgsPonOnt"), (std::vector<DevCall>{{"provisionXgsPonOnt", {kDiGpon, 3, "ANY"}}}));

  // Fills the gaps as well, so that 1 to 129 are all held by other ONUs. The entries for 1, 2 and
  // 4 are written again with the same values.
  for (int id = 1; id <= 129; ++id) run_->olt_cfg["ONUs"][other(id)] = {{"ALLOC ID (OMCC)", id}};
  // Drops what the first pass recorded for this ONU, so the second pass has no earlier id to fall
  // back on.
  run_->olt_state["ONUs"].erase(kDiGpon);
  // The error expected below must come from the second pass alone.
  cap_.clear();
  pass();
  EXPECT_TRUE(calls("provisionXgsPonOnt").empty());
  EXPECT_TRUE(cap_.has(lg::Level::Error, "No free OMCC ID")) << "the operator is told";
  EXPECT_EQ(list("Unprovisioned"), json({kDiGpon}));
}

// Registered on the OLT but not in its configuration: the ONU is returned and counts as active
// like a listed one, yet it goes into "Unspecified" and not into "Registered". The status and the
// message text follow the list name.
TEST_F(OltOnusTest, UnlistedRegisteredOnuIsUnspecifiedAndActive) {
  auto onu = std::make_shared<FakeOltOnu>(kDiGpon);
  olt_->set_onus({onu});
  table({{kDiGpon, gpon_row("Registered", 3)}});
  ASSERT_EQ(pass().size(), 1u);
  EXPECT_EQ(list("Unspecified"), json({kDiGpon}));
  EXPECT_EQ(list("Registered"), json::array());
  EXPECT_EQ(run_->active.get_list(), std::vector<std::string>{kDiGpon});
  EXPECT_EQ(status(kDiGpon), "Unspecified");
  EXPECT_EQ(records("SYSLOG-OLT", kDiOlt, std::string("Unspecified ONU ") + kDiGpon + " added on OLT " + kDiOlt), 1u);
}

// An EPON ONU gets time to register after provisioning. The clock is moved by 170 s and then 11 s,
// 181 s in all plus what the passes spend themselves: at the first stop the ONU is kept, at the
// second it is deleted.
TEST_F(OltOnusTest, EponOnuWaitsItsTimeBeforeItIsDeleted) {
  set_mode("EPON");
  run_->olt_cfg["ONUs"][kDiEpon] = json::object();
  table({{kDiEpon, unprov_row()}});
  pass();
  ASSERT_EQ(calls("provisionEponOnu").size(), 1u);
  EXPECT_EQ(run_->olt_state["ONUs"][kDiEpon]["OLT-Service 0"], calls("provisionEponOnu")[0].args[1]);
  const json waits = run_->olt_state["_internal"]["ONU Wait List"];
  // The start of the wait is kept as text in the OLT state under the ONU's id, so it survives from
  // one pass to the next. It must be readable by parse_onu_wait_time_text.
  ASSERT_TRUE(waits.contains(kDiEpon)) << waits.dump();
  EXPECT_EQ(parse_onu_wait_time_text(waits[kDiEpon].get<std::string>()).has_value(), true);

  // Not registered yet: kept on the OLT, no departure logged.
  table({{kDiEpon, epon_row("Deregistered")}});
  clock_.advance(170s);
  pass();
  EXPECT_TRUE(calls("deleteOnuById").empty());
  EXPECT_EQ(records("SYSLOG-OLT", kDiOlt, std::string("ONU ") + kDiEpon + " Deregistered on OLT " + kDiOlt), 0u);
  EXPECT_TRUE(run_->olt_state["_internal"]["ONU Wait List"].contains(kDiEpon));

  clock_.advance(11s);
  pass();
  EXPECT_EQ(calls("deleteOnuById"), (std::vector<DevCall>{{"deleteOnuById", {kDiEpon}}}));
  // The wait entry goes together with the ONU, so a later provisioning starts a new wait.
  EXPECT_FALSE(run_->olt_state["_internal"]["ONU Wait List"].contains(kDiEpon));
  EXPECT_EQ(list("Deregistered"), json({kDiEpon}));
  // The EPON counterpart of clearUnprovisionedOsnTable, which the GPON test expects.
  EXPECT_EQ(calls("clearUnprovisionedMacTable").size(), 1u);
}

// The ONU has a cached state and is not in the OLT's configuration. Two passes see the same
// deregistered row: the flush, the log record and the removal from the cache belong to the first,
// while the delete call is repeated.
TEST_F(OltOnusTest, DepartureFlushesTheStatisticsOnceAndDropsTheState) {
  auto stats = std::make_shared<DiscFakeStats>();
  attrs_->create_onu_stats_scheduler([&](ControllerAttrs&) { return stats; });
  // Creates the cache entry that the flush hands over as the ONU's state and that must be gone
  // afterwards.
  ASSERT_TRUE(attrs_->update_onu_state(kDiGpon, {{"ONU", {{"PON Mode", "GPON"}}}}));
  olt_->set_onus({std::make_shared<FakeOltOnu>(kDiGpon)});
  table({{kDiGpon, gpon_row("Deregistered")}});
  for (int i = 0; i < 2; ++i) pass();
  ASSERT_EQ(stats->flushed.size(), 1u);
  EXPECT_EQ(stats->flushed[0], (json{{"id", kDiGpon}, {"object", true}, {"cfg", true}, {"state", true},
                                     {"services", attrs_->get_max_services()}, {"reset", false}}));
  // remove() reports false when there is nothing to remove, so this proves that discovery had
  // already dropped the entry.
  EXPECT_FALSE(attrs_->get_onu_state_cache()->remove(kDiGpon)) << "the cache entry went";
  EXPECT_EQ(list("Deregistered"), json({kDiGpon}));
  EXPECT_EQ(records("SYSLOG-OLT", kDiOlt, std::string("ONU ") + kDiGpon + " Deregistered on OLT " + kDiOlt), 1u);
  EXPECT_EQ(calls("deleteOnuById").size(), 1u) << "an unlisted ONU goes from the OLT every pass";
}

// The text is month, day, year, then the time with six digits of microseconds after a last colon.
// 1'704'164'645 s after the epoch is 2 January 2024, 03:04:05 UTC, and 7 microseconds become
// 000007. Parsing is strict: empty text, unpadded fields and a trailing character are all refused.
TEST_F(OltOnusTest, WaitTimeTextIsZeroPadded) {
  const common::Clock::wall_time t{std::chrono::seconds(1'704'164'645) + std::chrono::microseconds(7)};
  EXPECT_EQ(onu_wait_time_text(t), "01/02/2024, 03:04:05:000007");
  EXPECT_EQ(parse_onu_wait_time_text("01/02/2024, 03:04:05:000007"), t);
  for (const char* bad : {"", "1/2/2024 03:04:05", "01/02/2024, 03:04:05:000007x"})
    EXPECT_FALSE(parse_onu_wait_time_text(bad).has_value()) << bad;
}

// Both passes list the ONU under "Dying Gasp", but the alarm and the log record come once. Being
// listed, the ONU keeps its provisioning unless the OLT's firmware is too old.
TEST_F(OltOnusTest, DyingGaspQueuesTheAlarmOnceAndKeepsAListedOnuProvisioned) {
  run_->olt_cfg["ONUs"][kDiGpon] = {{"ALLOC ID (OMCC)", 7}};
  ASSERT_TRUE(attrs_->update_onu_state(kDiGpon, {{"ONU", {{"PON Mode", "GPON"}}}}));
  olt_->set_onus({std::make_shared<FakeOltOnu>(kDiGpon)});
  table({{kDiGpon, gpon_row("Deregistered - Dying Gasp")}});
  for (int i = 0; i < 2; ++i) {
    pass();
    EXPECT_EQ(list("Dying Gasp"), json({kDiGpon}));
    EXPECT_EQ(status(kDiGpon), "Dying Gasp");
  }
  EXPECT_TRUE(calls("deleteOnuById").empty()) << "stays pre-provisioned from R2.2.0";
  EXPECT_EQ(records("SYSLOG-ONU", kDiGpon,
                    std::string("ONU ") + kDiGpon + " Deregistered with dying gasp on OLT " + kDiOlt),
            1u);
  // Taken after both passes, so one entry means that the second pass queued nothing more.
  const std::vector<json> queued = attrs_->get_alarm_queue().take_all();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["operation"], static_cast<int>(AlarmOperation::UpdateGponOnuAlarmState));
  EXPECT_EQ(queued[0]["deviceId"], kDiGpon);
  EXPECT_EQ(queued[0]["alarms"]["1-ALERT"], json({"GPON:Dying gasp (OnuG 0)"})) << queued[0].dump();

  // Before R2.2.0 it goes.
  olt_->script_read_with("chkFwVersion", {"R2.2.0"}, ReadResult::of(false));
  // The state carries the list over. Without this the third pass would start with the ONU already
  // in it.
  run_->olt_state["ONU States"]["Dying Gasp"] = json::array();
  pass();
  EXPECT_EQ(calls("deleteOnuById"), (std::vector<DevCall>{{"deleteOnuById", {kDiGpon}}}));
}

// Unlike the listed GPON ONU, this unlisted EPON ONU is deleted in the same pass. It also queues
// two entries, the alarm history update ahead of the DPoE alarm state.
TEST_F(OltOnusTest, EponDyingGaspRaisesPowerFailure) {
  set_mode("EPON");
  ASSERT_TRUE(attrs_->update_onu_state(kDiEpon, {{"ONU", {{"PON Mode", "EPON"}}}}));
  table({{kDiEpon, epon_row("Deregistered - Dying Gasp")}});
  pass();
  EXPECT_EQ(calls("deleteOnuById"), (std::vector<DevCall>{{"deleteOnuById", {kDiEpon}}}));
  const std::vector<json> queued = attrs_->get_alarm_queue().take_all();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0]["operation"], static_cast<int>(AlarmOperation::UpdateAlarmHistory));
  EXPECT_EQ(queued[1]["operation"], static_cast<int>(AlarmOperation::UpdateDpoeOnuAlarmState));
  EXPECT_EQ(queued[1]["alarm"], "EPON:Power Failure (D-ONU 0)");
  EXPECT_EQ(queued[1]["raised"], true);
}

// Three stages: the OLT reports too many errors, then the ONU returns unprovisioned but is still
// refused, and at last a raised count in the configuration lets it in.
TEST_F(OltOnusTest, ExcessiveErrorsStayDisallowedUntilTheCountIsRaised) {
  table({{kDiGpon, gpon_row("Disallowed")}});
  for (int i = 0; i < 2; ++i) pass();
  EXPECT_EQ(list("Disallowed Error"), json({kDiGpon}));
  EXPECT_EQ(status(kDiGpon), "Disallowed Error");
  // The alert is logged in both passes, in contrast to the database records, which mark a change.
  EXPECT_EQ(cap_.count(lg::Level::Alert, std::string("ONU ") + kDiGpon + "  Disallowed-Excessive Errors to register"),
            2u);
  EXPECT_EQ(calls("deleteOnuById").size(), 1u) << "of the last pass";

  // It comes back unprovisioned and is refused until the count moves.
  run_->olt_cfg["ONUs"][kDiGpon] = {{"ALLOC ID (OMCC)", 7}};
  table({{kDiGpon, unprov_row()}});
  pass();
  EXPECT_TRUE(calls("provisionXgsPonOnt").empty());
  // The configuration names neither value at this point, so discovery records 0 and "None" itself.
  EXPECT_EQ(run_->olt_state["OLT"]["Reg Allow Count"], 0);
  EXPECT_EQ(run_->olt_state["OLT"]["Reg Allow ONU"], "None");

  // Moves the count from the recorded 0 to 1. "ALL" covers the refused ONU without naming it.
  run_->olt_cfg["OLT"]["Reg Allow Count"] = 1;
  run_->olt_cfg["OLT"]["Reg Allow ONU"] = "ALL";
  pass();
  EXPECT_EQ(list("Disallowed Error"), json::array());
  EXPECT_EQ(calls("provisionXgsPonOnt").size(), 1u) << "cleared in the same pass";
  EXPECT_EQ(records("SYSLOG-OLT", kDiOlt,
                    std::string("Register Disallowed Error ONU ") + kDiGpon + " cleared from OLT " + kDiOlt),
            1u);
  EXPECT_EQ(run_->olt_state["OLT"]["Reg Allow Count"], 1);
  EXPECT_EQ(run_->olt_state["OLT"]["Reg Allow ONU"], "ALL");
}

// The ONU is in this OLT's list with a valid id, but its own configuration names the peer. The
// ONU's document wins, so nothing is provisioned. The records are written once over two passes,
// the log notice in both.
TEST_F(OltOnusTest, OnuOfAnotherOltIsDisallowedAdminWithOneAlert) {
  db_->db_put_config("ONU", kDiGpon, {{"OLT", {{"MAC Address", {kDiPeer}}}}});
  run_->olt_cfg["ONUs"][kDiGpon] = {{"ALLOC ID (OMCC)", 7}};
  table({{kDiGpon, unprov_row()}});
  for (int i = 0; i < 2; ++i) pass();
  EXPECT_TRUE(calls("provisionXgsPonOnt").empty());
  EXPECT_EQ(list("Disallowed Admin"), json({kDiGpon}));
  EXPECT_EQ(status(kDiGpon), "Disallowed Admin");
  const std::string text = std::string("Register Disallowed Admin ONU ") + kDiGpon + " on OLT " + kDiOlt;
  EXPECT_EQ(records("SYSLOG-OLT", kDiOlt, text), 1u);
  EXPECT_EQ(records("SYSLOG-ONU", kDiGpon, text), 1u);
  EXPECT_EQ(cap_.count(lg::Level::Notice, std::string("ONU ") + kDiGpon + "  Disallowed Admin"), 2u);
}

TEST_F(OltOnusTest, StandbyOltCountsEveryOnuDeregistered) {
  run_->olt_cfg["ONUs"][kDiGpon] = {{"ALLOC ID (OMCC)", 7}};
  olt_->set_onus({std::make_shared<FakeOltOnu>(kDiGpon)});
  table({{kDiGpon, gpon_row("Registered")}, {"ABCD00000009", unprov_row()}});
  // The active address is now that of the peer. pass() hands it on to the run it builds, so the
  // OLT stays standby.
  new_run(kDiPeer);
  pass();
  EXPECT_EQ(list("Deregistered"), json({kDiGpon, "ABCD00000009"}));
  EXPECT_EQ(list("Registered"), json::array());
  EXPECT_TRUE(run_->active.get_list().empty());
  EXPECT_TRUE(calls("provisionXgsPonOnt").empty());
  EXPECT_EQ(run_->olt_state["OLT"]["Loss of Signal"], false) << "PON enabled and no inactivity alarm";
}

// Configured ONUs that the OLT does not report at all. The one with an id is pre-provisioned; the
// one without gets a warning. Both still count as deregistered.
TEST_F(OltOnusTest, AbsentConfiguredOnuIsPreProvisioned) {
  run_->olt_cfg["ONUs"][kDiGpon] = {{"ALLOC ID (OMCC)", 7}};
  run_->olt_cfg["ONUs"]["ABCD00000008"] = json::object();
  run_->olt_state["OLT"]["PON Enable"] = false;
  table(json::object());
  pass();
  EXPECT_EQ(calls("preProvisionXgsPonOnt"), (std::vector<DevCall>{{"preProvisionXgsPonOnt", {kDiGpon, 7, "ANY"}}}));
  EXPECT_EQ(list("Deregistered"), json({kDiGpon, "ABCD00000008"}));
  EXPECT_EQ(run_->olt_state["ONUs"][kDiGpon]["ALLOC ID (OMCC)"], 7);
  EXPECT_TRUE(cap_.has(lg::Level::Info, std::string("ONU ") + kDiGpon + "  Pre-provisioning to omccId 7 succeeded"));
  EXPECT_TRUE(cap_.has(lg::Level::Warning, "ONU ABCD00000008  Unable to pre-provision, as omccId not configured"));
  EXPECT_EQ(run_->olt_state["OLT"]["Loss of Signal"], true) << "the PON port is off";

  // An unlisted ONU that left is forgotten; the listed ones keep their entries.
  run_->olt_state["ONUs"]["ABCD0000000f"] = {{"ALLOC ID (OMCC)", 9}};
  olt_->set_onus({std::make_shared<FakeOltOnu>(kDiGpon)});
  pass();
  EXPECT_TRUE(calls("preProvisionXgsPonOnt").empty()) << "it has its ONU object now";
  EXPECT_FALSE(run_->olt_state["ONUs"].contains("ABCD0000000f"));
  EXPECT_TRUE(run_->olt_state["ONUs"].contains(kDiGpon));
}

TEST_F(OltOnusTest, ResetHitOrZeroDiscoveryPeriod) {
  run_->reset_hit = true;
  // Calls the step directly, because pass() would build a new run and lose reset_hit. After a
  // reset the step must not talk to the OLT at all.
  EXPECT_TRUE(steps_.olt_get_onus(*run_).empty());
  EXPECT_TRUE(olt_->calls().empty());

  run_->olt_cfg["GPON"]["Discovery Period"] = 0;
  table(json::object());
  pass();
  // With a period of 0 discovery is switched off and, unlike in a normal pass, not switched on
  // again.
  EXPECT_EQ(calls("setDiscoveryState"), (std::vector<DevCall>{{"setDiscoveryState", {false}}}));
}

// The OLT names the ONU as undiscovered while its state table is empty. Turning its admission
// control on and off again makes it register anew.
TEST_F(OltOnusTest, FailedOamDiscoveryFlapsTheEponOnu) {
  set_mode("EPON");
  olt_->script_read("getUndiscoveredOnus", ReadResult::of(json({kDiEpon})));
  table(json::object());
  pass();
  EXPECT_EQ(calls("setAdmissionControl"), (std::vector<DevCall>{{"setAdmissionControl", {kDiEpon, true}},
                                                                {"setAdmissionControl", {kDiEpon, false}}}));
  EXPECT_TRUE(cap_.has(lg::Level::Warning, std::string("ONU ") + kDiEpon + "  Flapping to force re-registration"));
}

// Discovery inside the OLT pass, the other steps not built: what the pass
// stores and records.
TEST_F(OltOnusTest, OltPassStoresTheListsAndRecordsTheArrivalOnce) {
  // The fixture owns api_, so the shared pointer gets a deleter that does nothing. The default one
  // would delete a member of the test object.
  std::shared_ptr<DevApi> api(&api_, [](DevApi*) {});
  attrs_->set_dev_api(api);
  attrs_->set_swi_cfg(std::make_shared<SwitchCfg>(*db_, clock_));
  attrs_->init_active_system(json{{kDiOlt, json::array()}});
  attrs_->set_curr_olts({kDiOlt});
  // The readings from here down to the hardware failure let olt_get_device succeed. If it failed,
  // olt_main would end the pass before discovery.
  olt_->script_read("getInfo", ReadResult::of(json{{"Model Number", "618-4200-10"}, {"Vendor", "Orvik"}}));
  olt_->script_read("getUptime", ReadResult::of(123456));
  olt_->script_read("pon.getInfo",
                    ReadResult::of(json{{"Mode", "GPON"}, {"MTU", 2000}, {"PON MacAddr", "02:00:00:00:0e:02"}}));
  olt_->script_read("getPonMode", ReadResult::of("GPON"));
  olt_->script_read("pon.getMtu", ReadResult::of(2000));
  olt_->script_read("pon.getSpeeds", ReadResult::of(json{"10Gbps/10Gbps"}));
  olt_->script_read("pon.getSupportedSpeeds", ReadResult::of(json{"10Gbps/10Gbps"}));
  olt_->script_read("nni.getSpeed", ReadResult::of("10Gbps"));
  olt_->script_read("nni.getSupportedSpeeds", ReadResult::of(json{"10Gbps"}));
  olt_->script_read("nni.getMtu", ReadResult::of(2000));
  olt_->script_read("nni.getLinkMacCaptureTpid", ReadResult::of(0));
  olt_->script_read("nni.getLldpCaptureState", ReadResult::of(true));
  olt_->script_read("nni.getLldpNotificationState", ReadResult::of(false));
  olt_->script_read("nni.getHostSwitchInfo", ReadResult::of(json::object()));
  olt_->script_read("getWarrantySeal", ReadResult::of("Intact"));
  olt_->script_read("getHardwareFailure", ReadResult::of(json{{"current", "No Failure"}}));
  // olt_main reads its configuration from the database and not from run_, so the listed ONU has to
  // be stored there.
  json cfg = db_->db_get_config("OLT", kDiOlt);
  cfg["ONUs"] = {{kDiGpon, {{"ALLOC ID (OMCC)", 7}}}};
  ASSERT_TRUE(db_->db().replace("OLT-CFG", kDiOlt, cfg));
  OltPassSteps steps = OltPassSteps::not_built();
  steps.olt_get_onus = steps_.olt_get_onus;

  table({{kDiGpon, unprov_row()}});
  // The first pass runs as for a new OLT and provisions the ONU; the two later ones see it
  // registered. The empty last argument means that there is no stop check.
  olt_main(*attrs_, kDiOlt, kDiOlt, false, true, false, steps, {});
  ASSERT_FALSE(cap_.has(lg::Level::Notice, "Get Device Failed"));
  EXPECT_EQ(calls("provisionXgsPonOnt"), (std::vector<DevCall>{{"provisionXgsPonOnt", {kDiGpon, 7, "ANY"}}}));
  olt_->set_onus({std::make_shared<FakeOltOnu>(kDiGpon)});
  table({{kDiGpon, gpon_row("Registered")}});
  for (int i = 0; i < 2; ++i) olt_main(*attrs_, kDiOlt, kDiOlt, false, false, false, steps, {});
  // Read back from the database, so this covers the write at the end of the pass and not just the
  // state in memory.
  const json st = stored("OLT-STATE", kDiOlt);
  EXPECT_EQ(st["ONU States"]["Registered"], json({kDiGpon})) << st["ONU States"].dump();
  EXPECT_EQ(st["ONUs"][kDiGpon]["ALLOC ID (OMCC)"], 7);
  EXPECT_EQ(st["ONUs"][kDiGpon]["Equalization Delay"], 4242);
  EXPECT_EQ(status(kDiGpon), "Registered");
  // The active list of the run reaches the active system through _end_olt_loop.
  EXPECT_EQ(attrs_->get_active_system()->get_dict()[kDiOlt], json({kDiGpon}));
  const std::string text = std::string("Registered ONU ") + kDiGpon + " added on OLT " + kDiOlt;
  EXPECT_EQ(records("SYSLOG-OLT", kDiOlt, text), 1u);
  EXPECT_EQ(records("SYSLOG-ONU", kDiGpon, text), 1u);
}

}  // namespace
}  // namespace veltrin
