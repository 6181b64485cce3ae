/*
 * Runs the alarm worker on its own thread against a test database server and checks what it leaves
 * behind: the alarm sections of ONU-STATE, the alarm histories, the SYSLOG records and the log
 * lines. Tests put entries on the controller's alarm queue, directly or through the hdl_ and chk_
 * helpers, and drain before reading results back, because the writes happen on the worker's
 * thread. The running total given to drain also pins how many follow-up entries an operation
 * queues. The fixture's tests run with the ONU cache on and off; the OLT event table is tested
 * without fixture or thread.
 */
#include "veltrin/devices/alarm_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/daemon_logging.h"
#include "common/time_text.h"
#include "testing/support/veltrin/devices/controller_db_test.h"
#include "testing/mongo/test_server.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "testing/support/veltrin/utils/test_collections.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/utils/alarms.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/default_docs.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using common::eventually;

constexpr const char* kAwCntl = "e8:b4:70:00:00:aa";
constexpr const char* kAwOlt = "02:00:00:00:0d:01";
constexpr const char* kAwOnu = "ABCD00000001";
// An alarm string as the state's severity lists hold it: source, alarm name, then the object's
// class and instance. The object part keeps the same alarm on instances 257 and 258 apart.
constexpr const char* kAwLanLos = "GPON:LAN-LOS (PptpEthernetUni 257)";

// The worker on its own thread over the controller's collections on a fresh
// test server, with the ONU cache on or off (the parameter). The test clock
// stands still at 2023-11-14 22:13:20 UTC; the queue wakes the worker, so
// nothing moves the clock. The ONU has a GPON state document.
class AlarmWorkerTest : public ::testing::TestWithParam<bool>, protected veltrin::testing::ControllerDbTest {
 protected:
  // The state document is stored before the worker starts, so an entry has an ONU-STATE to update.
  // A failed ASSERT returns from here with worker_ still null.
  void SetUp() override {
    veltrin::testing::TestCollections t;
    t.onu_copy = GetParam();
    ASSERT_TRUE(start_db(t));
    make_attrs(kAwCntl, "eth1", "R5.0.0", GetParam());
    json onu_state = get_dflt_onu_state();
    onu_state["ONU"]["PON Mode"] = "GPON";
    ASSERT_TRUE(db_->db_put_state("ONU", kAwOnu, onu_state));
    // Three answers for the purge: kAwOnu is on this controller's OLT, ELSEWHERE001 is on an OLT
    // that olt_on_controller refuses, and for other ONUs the OLT is unknown.
    AlarmPurgeScope scope;
    scope.olt_on_controller = [](const std::string& olt) { return olt == kAwOlt; };
    scope.onu_olt = [](const std::string& onu) -> std::optional<std::string> {
      if (onu == kAwOnu) return std::string(kAwOlt);
      if (onu == "ELSEWHERE001") return std::string("02:00:00:00:0d:99");
      return std::nullopt;
    };
    worker_ = std::make_unique<AlarmWorker>(1, attrs_->get_alarm_queue(), *attrs_, std::move(scope));
    worker_->start();
  }
  // GoogleTest calls this even when SetUp failed, hence the null check. Some tests have already
  // stopped the worker, or let its body die, so stop must cope with both.
  void TearDown() override {
    if (worker_) worker_->stop();
  }

  WorkFifo<json>& queue() { return attrs_->get_alarm_queue(); }
  // Waits until the worker has done with `n` entries in all and the queue
  // is empty (follow-up entries it queued included).
  void drain(long n) {
    // An empty queue alone is not enough, since the last entry may still be in the worker's hands;
    // the handled count covers that one. n is the total since the fixture was built, not since the
    // last drain.
    ASSERT_TRUE(eventually([&] { return worker_->entries_handled() >= n && queue().size() == 0; }))
        << "handled " << worker_->entries_handled() << " of " << n;
    // The wait accepts more than n, so this catches an operation that queued one follow-up too
    // many.
    EXPECT_EQ(worker_->entries_handled(), n);
  }
  // Reads the database directly, past the ONU cache, so a change that reached only the cache does
  // not pass. A missing document gives null.
  json stored(const std::string& coll, const std::string& id) {
    auto d = db_->db().find(coll, id);
    return d ? *d : json();
  }
  json onu_alarms() { return stored("ONU-STATE", kAwOnu)["Alarm"]; }
  // A missing history document reads as an empty array, the same as a history whose entries were
  // all purged.
  json history_entries(const std::string& type = "ONU", const std::string& id = kAwOnu) {
    json h = stored(type + "-ALARM-HIST-STATE", id);
    return h.is_object() && h.contains("Alarms") ? h["Alarms"] : json::array();
  }
  // The tests take the first message as the oldest and the last as the newest. A failed query
  // reads as no messages.
  std::vector<std::string> syslog(const std::string& type, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& d : db_->db().get_documents("SYSLOG-" + type, {{"device ID", id}}).value_or(std::vector<json>{}))
      out.push_back(d.value("message", ""));
    return out;
  }
  // Writes the history from the test's thread although the worker is otherwise its one writer.
  // Call it only while the queue is empty and the worker idle, or the worker's read-modify-write
  // could overwrite it.
  void put_history(const std::string& type, const std::string& id, json entries) {
    ASSERT_TRUE(db_->db_put_alarm_history(type, id, json{{"CNTL", {{"Version", "R5.0.0"}}}, {"Alarms", entries}}));
  }
  // Counts back from the test clock, not from today: days_ago(91) is 2023-08-15 22:13:20 UTC
  // whenever the test runs.
  std::string days_ago(int days) {
    return common::utc_text(clock_.wall_now() - std::chrono::hours(24 * days), common::Fraction::Always);
  }

  std::unique_ptr<AlarmWorker> worker_;
};

// Names the two runs of each test CacheOff (false) and CacheOn (true), so a failure shows which
// cache setting it needs.
INSTANTIATE_TEST_SUITE_P(OnuCache, AlarmWorkerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "CacheOn" : "CacheOff"; });

TEST_P(AlarmWorkerTest, GponAlarmIsRaisedRecordedAndClearedPerObject) {
  const json no_cfg = json::object();
  hdl_gpon_alarms(kAwOnu, no_cfg, "PptpEthernetUni", 257, {"LAN-LOS"}, *attrs_);
  hdl_gpon_alarms(kAwOnu, no_cfg, "PptpEthernetUni", 258, {"LAN-LOS"}, *attrs_);
  // Two state entries, each followed by the history entry it queues.
  drain(4);
  json alarms = onu_alarms();
  // The call for instance 258 carried only its own strings and still left 257's in place: an
  // update removes only strings of the object it names.
  EXPECT_EQ(alarms["1-ALERT"], json({kAwLanLos, "GPON:LAN-LOS (PptpEthernetUni 258)"})) << alarms.dump();
  // The record leaves out the "GPON:" prefix; the history entry below keeps the source in a field
  // of its own.
  EXPECT_EQ(syslog("ONU", kAwOnu)[0], "ALARM ON: LAN-LOS (PptpEthernetUni 257)");
  json hist = history_entries();
  ASSERT_EQ(hist.size(), 2u) << hist.dump();
  EXPECT_EQ(hist[0]["Alarm Type"], "LAN-LOS");
  EXPECT_EQ(hist[0]["Object Type"], "PptpEthernetUni");
  EXPECT_EQ(hist[0]["Object Instance"], "257");
  EXPECT_EQ(hist[0]["Source"], "GPON");
  EXPECT_EQ(hist[0]["Severity"], "1-ALERT");
  EXPECT_EQ(hist[0]["Active State"], true);
  // The state remembers the ID of the newest history entry, here the one for instance 258.
  EXPECT_EQ(stored("ONU-STATE", kAwOnu)["Alarm History"]["Last Alarm ID"], hist[1]["Alarm ID"]);

  // The same set again changes nothing; an empty set clears only its object.
  hdl_gpon_alarms(kAwOnu, no_cfg, "PptpEthernetUni", 257, {"LAN-LOS"}, *attrs_);
  // Only one more than before: a state entry that changes nothing queues no history entry.
  drain(5);
  EXPECT_EQ(syslog("ONU", kAwOnu).size(), 2u);
  hdl_gpon_alarms(kAwOnu, no_cfg, "PptpEthernetUni", 257, {}, *attrs_);
  // Two more: the state entry and the history entry for the one string it cleared.
  drain(7);
  alarms = onu_alarms();
  EXPECT_EQ(alarms["1-ALERT"], json({"GPON:LAN-LOS (PptpEthernetUni 258)"})) << alarms.dump();
  EXPECT_EQ(syslog("ONU", kAwOnu).back(), "ALARM OFF: LAN-LOS (PptpEthernetUni 257)");
  hist = history_entries();
  EXPECT_EQ(hist[0]["Active State"], false);
  EXPECT_NE(hist[0]["Time Last Cleared"], "");
  EXPECT_EQ(hist[1]["Active State"], true);
  // With the cache on, the controller's own copy must show the change as well as the database.
  if (GetParam()) {
    EXPECT_EQ(attrs_->get_onu_state(kAwOnu)["Alarm"], alarms);
  }
}

TEST_P(AlarmWorkerTest, GponAlarmThatChangesSeverityStaysActiveInItsHistory) {
  // The severity is configured in lower case; the state files the alarm under "3-ERROR".
  const json cfg = {{"PptpEthernetUni", {{"LAN-LOS", {{"Severity", "3-error"}}}}}};
  hdl_gpon_alarms(kAwOnu, json::object(), "PptpEthernetUni", 257, {"LAN-LOS"}, *attrs_);
  drain(2);
  hdl_gpon_alarms(kAwOnu, cfg, "PptpEthernetUni", 257, {"LAN-LOS"}, *attrs_);
  // Three more entries: the state entry, then one history entry for the string added under 3-ERROR
  // and one for the string removed from 1-ALERT.
  drain(5);
  json alarms = onu_alarms();
  EXPECT_EQ(alarms["1-ALERT"], json::array());
  EXPECT_EQ(alarms["3-ERROR"], json({kAwLanLos}));
  json hist = history_entries();
  ASSERT_EQ(hist.size(), 1u);
  // Both history entries concern the same alarm, so the removal from the old severity must not
  // mark it inactive. The move counts as a second raise, giving a Raised Count of 2 in a single
  // entry.
  EXPECT_EQ(hist[0]["Active State"], true) << hist.dump();
  EXPECT_EQ(hist[0]["Raised Count"], 2);
}

TEST_P(AlarmWorkerTest, DpoeAlarmIsRaisedAndClearedWithItsHistory) {
  json onu_state = attrs_->get_onu_state(kAwOnu);
  json event = {{"detail", {{"event_type", "Power Failure"}, {"raised", true}, {"object_type_str", "D-ONU"},
                            {"object_instance", 0}}}};
  hdl_dpoe_alarm(event, kAwOnu, onu_state, json::object(), *attrs_);
  // hdl_dpoe_alarm queues the state entry and the history entry itself. The EPON state operation
  // adds no follow-up, unlike the GPON one, which queues history entries only on a change.
  drain(2);
  EXPECT_EQ(onu_alarms()["1-ALERT"], json({"EPON:Power Failure (D-ONU 0)"}));
  EXPECT_EQ(syslog("ONU", kAwOnu), std::vector<std::string>({"ALARM ON: Power Failure (D-ONU 0)"}));
  json hist = history_entries();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0]["Source"], "EPON");
  EXPECT_EQ(hist[0]["Object Type"], "D-ONU");
  EXPECT_EQ(hist[0]["Object Instance"], "0");

  event["detail"]["raised"] = false;
  hdl_dpoe_alarm(event, kAwOnu, onu_state, json::object(), *attrs_);
  hdl_dpoe_alarm(event, kAwOnu, onu_state, json::object(), *attrs_);  // already cleared: no record
  // Two entries for each clear, 2 + 2 + 2 = 6, even for the repeated one; that nothing changed
  // shows in the syslog, which stays at two records.
  drain(6);
  EXPECT_EQ(onu_alarms()["1-ALERT"], json::array());
  EXPECT_EQ(syslog("ONU", kAwOnu).size(), 2u);
  EXPECT_EQ(syslog("ONU", kAwOnu).back(), "ALARM OFF: Power Failure (D-ONU 0)");
  EXPECT_EQ(history_entries()[0]["Active State"], false);
}

TEST_P(AlarmWorkerTest, AcknowledgementAndPurgeAreCommandsHandledOnce) {
  json entry = alarm_create_hist_entry("LAN-LOS", "PptpEthernetUni", "257", "1-ALERT", std::nullopt, "GPON");
  entry["Alarm ID"] = 7;
  entry["Time First Raised"] = entry["Time Last Raised"] = days_ago(1);
  entry["Raised Count"] = 1;
  put_history("ONU", kAwOnu, json::array({entry}));
  // ID 5 is not in the history and comes before the known ID 7, so the test shows that a failure
  // does not stop the IDs after it.
  const json cfg = {{"Alarm History", {{"Ack Count", 1}, {"Alarm IDs", {5, 7}}, {"Ack Operator", "ops"}}}};
  json onu_state = attrs_->get_onu_state(kAwOnu);
  json no_history;
  const AlarmEnqueue enqueue = [this](json e) { queue().put(std::move(e)); };
  chk_alarm_history_cfg(clock_, "ONU", kAwOnu, cfg, onu_state, no_history, enqueue);
  drain(1);
  json hist = history_entries();
  EXPECT_EQ(hist[0]["Ack State"], true);
  EXPECT_EQ(hist[0]["Operator Ack"], "ops");
  EXPECT_EQ(cap_.count(lg::Level::Error, "Unable to acknowledge Alarm ID 5"), 1u);
  // The count is recorded although ID 5 failed. Without that the same request would be carried out
  // again.
  EXPECT_EQ(stored("ONU-STATE", kAwOnu)["Alarm History"]["Ack Count"], 1);

  // The same request again finds its count done.
  chk_alarm_history_cfg(clock_, "ONU", kAwOnu, cfg, onu_state, no_history, enqueue);
  queue().put(alarm_entry_ack(clock_, "ONU", kAwOnu, json({5, 7}), "ops", 1));
  // onu_state is still the copy read before the acknowledgement, so chk_alarm_history_cfg queues
  // its entry again; with the direct one that makes three. It is the worker that finds count 1
  // done and drops both without a second error.
  drain(3);
  EXPECT_EQ(cap_.count(lg::Level::Error, "Unable to acknowledge Alarm ID 5"), 1u);
  EXPECT_EQ(history_entries(), hist);

  // Count 1 was already used by the acknowledgement, yet this purge runs: acknowledgements and
  // purges have separate counts in the state.
  queue().put(alarm_entry_purge(clock_, "ONU", kAwOnu, json({5, 7}), 1));
  drain(4);
  EXPECT_EQ(history_entries(), json::array()) << "the known id is purged although another failed";
  EXPECT_TRUE(cap_.has(lg::Level::Error, "ONU ABCD00000001  Unable to Purge alarms in Alarm History"));
  EXPECT_EQ(stored("ONU-STATE", kAwOnu)["Alarm History"]["Purge Count"], 1);
}

TEST_P(AlarmWorkerTest, AcknowledgementWhoseLastIdFailsStillAcknowledgesTheOthers) {
  json entry = alarm_create_hist_entry("LAN-LOS", "PptpEthernetUni", "257", "1-ALERT", std::nullopt, "GPON");
  entry["Alarm ID"] = 7;
  put_history("ONU", kAwOnu, json::array({entry}));
  // The unknown ID comes last here, the reverse of the test above, so the changes made for ID 7
  // must be stored even when the final ID fails.
  queue().put(alarm_entry_ack(clock_, "ONU", kAwOnu, json({7, 5}), "", 2));
  drain(1);
  EXPECT_EQ(history_entries()[0]["Ack State"], true);
  EXPECT_TRUE(cap_.has(lg::Level::Error, "ONU ABCD00000001  Unable to Ack alarms in Alarm History"));
  EXPECT_EQ(stored("ONU-STATE", kAwOnu)["Alarm History"]["Ack Count"], 2);
}

TEST_P(AlarmWorkerTest, RuleAlarmsUpdateTheStateAndWriteOnlyOnAChange) {
  const json alarms = {{"2-CRIT", {"STATS:OLT-PON:RX Optical Level < -28"}}};
  queue().put(alarm_entry_update_state(clock_, "ONU", kAwOnu, alarms, "STATS"));
  // One entry does it all: the rule-alarm operation updates the state, the syslog and the history
  // in the same step and queues no follow-up.
  drain(1);
  EXPECT_EQ(onu_alarms()["2-CRIT"], alarms["2-CRIT"]);
  // Unlike the device alarms' records, this one keeps the source prefix, after two spaces.
  EXPECT_EQ(syslog("ONU", kAwOnu), std::vector<std::string>({"ALARM ON:  STATS:OLT-PON:RX Optical Level < -28"}));
  json hist = history_entries();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(stored("ONU-STATE", kAwOnu)["Alarm History"]["Last Alarm ID"], hist[0]["Alarm ID"]);

  // Counts update commands at the server, because rewriting an identical document would not show
  // in the stored data. The sample is taken after drain, when the first entry's writes are done.
  const uint64_t updates = server_.stats().commands["update"];
  queue().put(alarm_entry_update_state(clock_, "ONU", kAwOnu, alarms, "STATS"));
  drain(2);
  EXPECT_EQ(server_.stats().commands["update"], updates) << "nothing changed, nothing written";
}

TEST_P(AlarmWorkerTest, ResetClearsDeviceAlarmsAndDropsTheCachedState) {
  hdl_gpon_alarms(kAwOnu, json::object(), "AniG", 32769, {"Low received optical power"}, *attrs_);
  drain(2);
  queue().put(alarm_entry_clear_on_reset(clock_, "ONU", kAwOnu));
  // One entry for the whole reset: it clears the state and marks the history entry inactive
  // itself.
  drain(3);
  EXPECT_EQ(onu_alarms()["1-ALERT"], json::array());
  json hist = history_entries();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0]["Object Type"], "AniG");
  EXPECT_EQ(hist[0]["Active State"], false);
  // A change made behind the controller's back shows: the next read came
  // from the database.
  ASSERT_TRUE(db_->db().set_fields("ONU-STATE", kAwOnu, {{"ONU.Vendor", "behind"}}));
  EXPECT_EQ(attrs_->get_onu_state(kAwOnu)["ONU"]["Vendor"], "behind");
}

TEST_P(AlarmWorkerTest, TimedPurgeTouchesOnlyHistoriesOfThisControllerAndRearmsTheTimer) {
  json old_cleared = alarm_create_hist_entry("LAN-LOS", "PptpEthernetUni", "257", "1-ALERT", std::nullopt, "GPON");
  old_cleared["Alarm ID"] = 1;
  old_cleared["Active State"] = false;
  // Raised 200 days ago and cleared 91 days ago, which is old enough for the purge at the end of
  // this test. The same entry goes into both histories, so only the ONU's OLT decides which is
  // purged.
  old_cleared["Time First Raised"] = old_cleared["Time Last Raised"] = days_ago(200);
  old_cleared["Time Last Cleared"] = days_ago(91);
  put_history("ONU", kAwOnu, json::array({old_cleared}));
  put_history("ONU", "ELSEWHERE001", json::array({old_cleared}));

  // No OLT on this controller: no ONU history can be its, and nothing is
  // asked of the database.
  const uint64_t finds = server_.stats().commands["find"];
  queue().put(alarm_entry_purge_old(clock_, "ONU"));
  drain(1);
  // Must come before history_entries, which issues a find of its own.
  EXPECT_EQ(server_.stats().commands["find"], finds);
  EXPECT_EQ(history_entries().size(), 1u);
  // The timer is armed again even though this run had nothing to purge; otherwise the periodic
  // purge would end here.
  EXPECT_TRUE(attrs_->onu_purge_alarm_timer_pending());

  ASSERT_TRUE(attrs_->set_paused(true));
  // Gives the controller an OLT, which removes the reason the first run purged nothing. The pause
  // is then all that separates this run from the next one.
  attrs_->set_curr_olts({kAwOlt});
  queue().put(alarm_entry_purge_old(clock_, "ONU"));
  drain(2);
  EXPECT_EQ(history_entries().size(), 1u) << "paused: nothing purged";

  ASSERT_TRUE(attrs_->set_paused(false));
  queue().put(alarm_entry_purge_old(clock_, "ONU"));
  drain(3);
  EXPECT_EQ(history_entries(), json::array());
  EXPECT_EQ(history_entries("ONU", "ELSEWHERE001").size(), 1u) << "its OLT is on another controller";
}

// Malformed entries are logged and dropped, and the next one is handled.
TEST_P(AlarmWorkerTest, EntriesFailingTheirChecksAreDroppedWithTheirError) {
  struct Case {
    json entry;
    std::string error;
  };
  // Builds an entry with just the common fields, so each case below adds or removes the one thing
  // its error is about.
  auto base = [&](AlarmOperation op) { return alarm_queue_entry(clock_, "ONU", kAwOnu, op); };
  std::vector<Case> cases;
  {
    json e = base(AlarmOperation::ClearAlarmsOnReset);
    e.erase("deviceType");
    cases.push_back({e, "Alarm Worker 1 - Device Type Lookup Failed - Operation: ClearAlarmsOnReset"});
  }
  {
    json e = base(AlarmOperation::ClearAlarmsOnReset);
    e["deviceId"] = "";
    cases.push_back({e, "Alarm Worker 1 - Device ID Lookup Failed - Operation: ClearAlarmsOnReset"});
  }
  cases.push_back({base(AlarmOperation::NoOperation), "ONU ABCD00000001  Alarm Operation (NoOperation) Lookup Failed"});
  {
    json e = base(AlarmOperation::NoOperation);
    // An operation number without a name appears in the error as the number itself, where
    // NoOperation appears by name.
    e["operation"] = 12;
    cases.push_back({e, "ONU ABCD00000001  Alarm Operation (12) Lookup Failed"});
  }
  // A count of 0 is refused just like a missing one, so a request's counts have to start at 1.
  cases.push_back({alarm_entry_ack(clock_, "ONU", kAwOnu, json({1}), "", 0), "- count Lookup Failed"});
  {
    json e = alarm_entry_purge(clock_, "ONU", kAwOnu, json({1}), 3);
    e.erase("alarmIDs");
    cases.push_back({e, "- alarmIDs Lookup Failed"});
  }
  cases.push_back({alarm_entry_update_state(clock_, "ONU", kAwOnu, json::object(), "STATE"), "- alarms Lookup Failed"});
  // The severity with an empty list makes the alarms object non-empty, so the entry passes the
  // alarms check and fails on the empty alarmType.
  cases.push_back({alarm_entry_update_state(clock_, "ONU", kAwOnu, json{{"1-ALERT", json::array()}}, ""),
                   "- alarmType Lookup Failed"});
  cases.push_back({alarm_entry_dpoe_state(clock_, "ONU", kAwOnu, "EPON:x (D-ONU 0)", "", true),
                   "- severity Lookup Failed"});
  {
    json e = alarm_entry_update_history(clock_, "ONU", kAwOnu, json::object(), true);
    cases.push_back({e, "- alarm Lookup Failed"});
  }
  // The alarms are empty here too, but the error names only object_name: for a GPON object an
  // empty set is valid and means its alarms have all cleared.
  cases.push_back({alarm_entry_gpon_state(clock_, "ONU", kAwOnu, json::object(), ""), "- object_name Lookup Failed"});

  long n = 0;
  bool raise = true;
  // The good entry alternates between raise and clear, so it changes the state every time and the
  // list size (1, 0, 1, ...) proves it was handled. Neither entry queues a follow-up, so n grows
  // by 2 for each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    // The captured log is emptied so that the count of 1 below belongs to this case alone.
    cap_.clear();
    queue().put(c.entry);
    // A good entry behind it is still handled.
    queue().put(alarm_entry_dpoe_state(clock_, "ONU", kAwOnu, "EPON:Link Fault (D-ONU 0)", "2-CRIT", raise));
    n += 2;
    drain(n);
    EXPECT_EQ(cap_.count(lg::Level::Error, c.error), 1u);
    EXPECT_EQ(onu_alarms()["2-CRIT"].size(), raise ? 1u : 0u);
    raise = !raise;
  }
}

TEST_P(AlarmWorkerTest, DeviceAlarmsWithAnUnsupportedSeverityOrSuppressedAreNotQueued) {
  // With the worker stopped, whatever the helpers queue stays there for the test to inspect.
  worker_->stop();
  json onu_state = attrs_->get_onu_state(kAwOnu);
  const json event = {{"detail", {{"event_type", "Power Failure"}, {"raised", true}, {"object_type_str", "D-ONU"},
                                  {"object_instance", 0}}}};
  hdl_dpoe_alarm(event, kAwOnu, onu_state, {{"Power Failure", {{"Severity", "8-CHATTY"}}}}, *attrs_);
  hdl_dpoe_alarm(event, kAwOnu, onu_state, {{"Power Failure", {{"Suppress", true}}}}, *attrs_);
  // A detail without "raised" and the object fields queues nothing either.
  hdl_dpoe_alarm(json{{"detail", {{"event_type", "Power Failure"}}}}, kAwOnu, onu_state, json::object(), *attrs_);
  EXPECT_EQ(queue().size(), 0u);
  EXPECT_TRUE(cap_.has(lg::Level::Error, "ONU ABCD00000001 Alarm Power Failure  Severity 8-CHATTY is not supported"));

  const json gpon_cfg = {{"AniG", {{"Bad", {{"Severity", "NOTICE"}}}, {"Quiet", {{"Suppress", true}}}}}};
  hdl_gpon_alarms(kAwOnu, gpon_cfg, "AniG", 0, {"Bad", "Quiet", "Kept"}, *attrs_);
  EXPECT_TRUE(cap_.has(lg::Level::Error, "ONU ABCD00000001 ME AniG Alarm Bad  Severity NOTICE is not supported"));
  std::vector<json> entries = queue().take_all();
  // The strings of one call travel in one entry. "Bad" is dropped with an error and "Quiet"
  // silently, while "Kept", which has no configuration, gets the default severity 1-ALERT.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["alarms"], json({{"1-ALERT", {"GPON:Kept (AniG 0)"}}}));
  // The leading space belongs to the name: it is the exact ending of the object's alarm strings,
  // as in "GPON:Kept (AniG 0)".
  EXPECT_EQ(entries[0]["object_name"], " (AniG 0)");
}

TEST_P(AlarmWorkerTest, StopEndsTheIdleWorkerWithoutWaitingForAnEntry) {
  // Waits until the body runs, so that stop meets a started worker and not a thread still coming
  // up.
  ASSERT_TRUE(eventually([&] { return cap_.has(lg::Level::Info, "Alarm Worker 1 - Starting"); }));
  // Nothing moves the test clock, so only the stop request can end the wait.
  auto stopped = std::async(std::launch::async, [&] { worker_->stop(); });
  const bool in_time = stopped.wait_for(10s) == std::future_status::ready;
  if (!in_time) clock_.advance(AlarmWorker::kTakeWait);  // lets the failed test end
  // Waits for stop to return before the worker's state is read. It comes before the ASSERT, which
  // may leave the test.
  stopped.get();
  ASSERT_TRUE(in_time) << "stop waited for the take's time-out";
  EXPECT_FALSE(worker_->alive());
  EXPECT_FALSE(worker_->should_run());
  EXPECT_TRUE(cap_.has(lg::Level::Info, "Alarm Worker 1 - Closing"));
  // And it starts again.
  worker_->start();
  queue().put(alarm_entry_dpoe_state(clock_, "ONU", kAwOnu, "EPON:Link Fault (D-ONU 0)", "2-CRIT", true));
  drain(1);
  EXPECT_EQ(onu_alarms()["2-CRIT"].size(), 1u);
}

TEST_P(AlarmWorkerTest, AnErrorEscapingTheBodyEndsItThroughTheExceptionHook) {
  // Atomic because the hook runs on the worker's thread while the test polls the count.
  std::atomic<int> reports{0};
  common::ExceptionHook previous = common::set_exception_hook([&](const common::EscapedException&) { ++reports; });
  queue().put(json(42));  // not an entry at all
  const bool died = eventually([&] { return !worker_->alive() && reports.load() == 1; });
  // The hook captures a local variable, so it is put back before the ASSERT, which could otherwise
  // return with it still installed.
  common::set_exception_hook(previous);
  ASSERT_TRUE(died);
  EXPECT_EQ(reports.load(), 1);
  // Only the body's flag went down; the running flag is cleared by stop or finish. Dead but still
  // meant to run is the state that calls for a restart.
  EXPECT_TRUE(worker_->should_run()) << "it died: the main loop starts it again";
}

// ---- OLT events ----

TEST(OltAlarms, EventsGiveTheirAlarmStateAndText) {
  struct Case {
    const char* type;
    json detail;
    std::optional<std::string> state;
    std::string text;
  };
  // Example: "LaserTempAlert" with level "high" gives "OLT:" + "Laser Temperature" + " -" + "
  // high". A clear builds its text the same way, so "PonOperState" gives "PON Port Disabled" even
  // for "Enabled". The "warn" case has no state but still has a text, and a null "details" adds
  // nothing.
  const std::vector<Case> cases = {
      {"PonOperState", {{"state", "Disabled"}}, "ON", "OLT:PON Port Disabled"},
      {"PonOperState", {{"state", "Enabled"}}, "OFF", "OLT:PON Port Disabled"},
      {"LaserTempAlert", {{"state", "raised"}, {"level", "high"}, {"type", "alarm"}}, "ON",
       "OLT:Laser Temperature - high"},
      {"LaserTempAlert", {{"state", "cleared"}, {"level", "high"}, {"type", "alarm"}}, "OFF",
       "OLT:Laser Temperature - high"},
      {"VoltageAlert", {{"state", "raised"}, {"level", "low"}, {"type", "warn"}}, std::nullopt,
       "OLT:Voltage - low"},
      {"HardwareFailure", {{"failure", "No Failure"}, {"details", nullptr}}, "OFF",
       "OLT:Hardware Failure - No Failure"},
      {"HardwareFailure", {{"failure", "Fan"}, {"details", "fan 2 stopped"}}, "ON",
       "OLT:Hardware Failure - Fan fan 2 stopped"},
      {"Warranty", {{"status", "Broken"}}, "ON", "OLT:Warranty Invalid - Broken"},
      {"PonInactivityAlarm", {{"state", "Cleared"}}, "OFF", "OLT:PON Inactivity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.detail.dump());
    const OltAlarm* a = olt_alarms(c.type);
    ASSERT_NE(a, nullptr);
    const json event = {{"type", 1}, {"text", "event text"}, {"detail", c.detail}};
    EXPECT_EQ(a->get_alarm_state(event), c.state);
    EXPECT_EQ(a->get_alarm_state_text(event), c.text);
  }
  EXPECT_EQ(olt_alarms("PonLinkState"), nullptr);
  EXPECT_EQ(olt_alarms("TecCurrentAlert")->alarm_type(), "TEC Current");
  // Without an alarm type the event's text names it.
  const OltAlarm unnamed("X", "state", "off", {}, "");
  // With no detail field to show, the " -" is left out as well.
  EXPECT_EQ(unnamed.get_alarm_state_text({{"text", "Something"}, {"detail", json::object()}}), "OLT:Something");
}

}  // namespace
}  // namespace veltrin
