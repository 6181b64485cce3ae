/*
 * Runs the main loop with the real alarm services against a test database and checks what reaches
 * the stored documents, the syslog collections and the captured log. Two kinds of driving are
 * used: single passes through loop().run_pass(), and cntl_main in a thread of its own for the stop
 * test. The Alarm Worker's results come from another thread, so the tests poll for them, while
 * timers and timestamps follow the test clock.
 */
#include "veltrin/cntl/cntl_services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "common/clock.h"
#include "common/daemon_logging.h"
#include "testing/support/veltrin/devices/controller_db_test.h"
#include "testing/mongo/test_server.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "testing/support/veltrin/utils/test_collections.h"
#include "veltrin/cntl/cntl_state.h"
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

constexpr const char* kSvcCntl = "e8:b4:70:00:00:aa";
constexpr const char* kSvcOnu = "ABCD00000001";
// The alarm text expected for the rule in the first test: type STATE, section CNTL, field Version,
// comparison = and value R5.0.0. A change to that rule must be made here too.
constexpr const char* kSvcRule = "STATE:CNTL:Version = R5.0.0";

// The main loop on cntl_real_services over the controller's collections on a
// fresh test server, with no device library (no OLTs). The test clock only
// moves when the test moves it.
class CntlServicesTest : public ::testing::Test, protected veltrin::testing::ControllerDbTest {
 protected:
  void SetUp() override {
    clock_.advance(1h);
    ASSERT_TRUE(start_db());
    make_attrs(kSvcCntl);
    ASSERT_TRUE(db_->db_create_defaults());
    state_ = db_->db_get_state("CNTL", kSvcCntl).value_or(json::object());
    ASSERT_FALSE(db_->db_get_config("CNTL", kSvcCntl, &state_).empty());
    cntl_init_state(state_, *attrs_);
    ASSERT_TRUE(db_->db().set_fields("CNTL-CFG", kSvcCntl, {{"CNTL.OLT Threads", 0}}));
  }
  // The loop is built on state_, *attrs_ and *db_, so it goes while they still exist.
  void TearDown() override { loop_.reset(); }

  CntlMainServices services() {
    CntlMainServices s = cntl_real_services(*attrs_);
    s.status_out = &out_;
    return s;
  }
  // Builds and sets up the loop on first use and returns the same one afterwards, so what one pass
  // leaves in state_ is there for the next. A test can still change the database before its first
  // call.
  CntlMain& loop() {
    if (!loop_) {
      loop_ = std::make_unique<CntlMain>(state_, *attrs_, *db_, services());
      loop_->setup();
    }
    return *loop_;
  }
  // Replaces the whole STATE list of the "Default" alarm configuration, so an empty array takes
  // every rule away.
  void set_rules(json state_rules) {
    ASSERT_TRUE(db_->db().set_fields("CNTL-ALARM-CFG", "Default", {{"STATE", std::move(state_rules)}}));
  }
  // A missing document gives a null value. Indexing that gives null again, so a caller may look up
  // nested fields before anything has been written.
  json stored(const std::string& coll, const std::string& id) {
    auto d = db_->db().find(coll, id);
    return d ? *d : json();
  }
  // An empty array stands for a missing history, which lets a test poll for size() == 1 before the
  // worker has written its first entry.
  json history_entries(const std::string& type, const std::string& id) {
    json h = stored(type + "-ALARM-HIST-STATE", id);
    return h.is_object() && h.contains("Alarms") ? h["Alarms"] : json::array();
  }
  // The worker's "Processing Complete" lines of the ONU purge.
  size_t purges_done() const {
    // Both parts must match: the prefix picks the ONU purge out of the other alarm operations, and
    // the ending picks its completion out of the operation's other lines.
    size_t n = 0;
    for (const auto& l : cap_.lines())
      if (l.message.rfind("ONU   Alarm Operation: PurgeOldAlarms ", 0) == 0 &&
          l.message.find("- Processing Complete  Elapsed: ") != std::string::npos)
        ++n;
    return n;
  }
  // Messages in the order the collection returns them; the callers take the last one as the
  // newest.
  std::vector<std::string> syslog(const std::string& type, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& d : db_->db().get_documents("SYSLOG-" + type, {{"device ID", id}}).value_or(std::vector<json>{}))
      out.push_back(d.value("message", ""));
    return out;
  }

  json state_;
  std::ostringstream out_;
  std::unique_ptr<CntlMain> loop_;
};

TEST_F(CntlServicesTest, ControllerRuleAlarmIsRaisedClearedAndRaisedAgain) {
  const json rule = {{"Severity", "3-error"}, {"Section", "CNTL"}, {"Field", "Version"}, {"Comp", "="},
                     {"Value", "R5.0.0"}};
  set_rules(json::array({rule}));
  loop().run_pass();
  json st = stored("CNTL-STATE", kSvcCntl);
  EXPECT_EQ(st["CNTL"]["CNTL-ALARM-CFG"], "Default");
  // The rule's severity "3-error" appears in the state as the key "3-ERROR".
  EXPECT_EQ(st["Alarm"]["3-ERROR"], json({kSvcRule})) << st["Alarm"].dump();
  EXPECT_EQ(syslog("CNTL", kSvcCntl).back(), std::string("ALARM ON:  ") + kSvcRule);
  json hist = history_entries("CNTL", kSvcCntl);
  ASSERT_EQ(hist.size(), 1u) << hist.dump();
  EXPECT_EQ(hist[0]["Text"], kSvcRule);
  EXPECT_EQ(hist[0]["Source"], "STATE");

  // With the rule gone, the next pass has no reason to keep the alarm and must switch it off.
  set_rules(json::array());
  clock_.advance(1s);
  loop().run_pass();
  EXPECT_EQ(stored("CNTL-STATE", kSvcCntl)["Alarm"]["3-ERROR"], json::array());
  EXPECT_EQ(syslog("CNTL", kSvcCntl).back(), std::string("ALARM OFF: ") + kSvcRule);
  EXPECT_EQ(history_entries("CNTL", kSvcCntl)[0]["Active State"], false);

  set_rules(json::array({rule}));
  // The test clock has now moved two seconds since the first raise, one before the clearing and
  // one before this pass. The last check, which compares the two raise times as strings, needs
  // that difference.
  clock_.advance(1s);
  loop().run_pass();
  hist = history_entries("CNTL", kSvcCntl);
  // Raising the same alarm again reuses its history entry: still one entry, now with a count of 2.
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0]["Raised Count"], 2);
  EXPECT_EQ(hist[0]["Active State"], true);
  EXPECT_GT(hist[0]["Time Last Raised"].get<std::string>(), hist[0]["Time First Raised"].get<std::string>());
}

TEST_F(CntlServicesTest, TheLoopRunsTheAlarmWorkerAndTheOnuPurgeTimer) {
  json onu_state = get_dflt_onu_state();
  ASSERT_TRUE(db_->db_put_state("ONU", kSvcOnu, onu_state));
  loop().run_pass();
  SupervisedThread* worker = loop().alarm_worker();
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(worker->thread_label(), "Alarm Worker 1");
  ASSERT_TRUE(eventually([&] { return worker->alive(); }));
  // The first purge arms the ONU purge timer at 1 second; the worker handles
  // the purge it queues and arms the next one, 60 minutes on.
  ASSERT_TRUE(attrs_->onu_purge_alarm_timer_pending());
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] {
    return purges_done() == 1;
  }));
  // The clock may move only once the next timer is armed. Moved earlier, it would let the 60
  // minutes start late and upset the counts below.
  ASSERT_TRUE(eventually([&] { return attrs_->onu_purge_alarm_timer_pending(); }));
  // One minute short of the interval: the timer must still be pending and the count still 1. The
  // next minute completes 60 and brings the second purge.
  clock_.advance(59min);
  EXPECT_TRUE(attrs_->onu_purge_alarm_timer_pending()) << "armed for 60 minutes";
  EXPECT_EQ(purges_done(), 1u);
  clock_.advance(1min);
  ASSERT_TRUE(eventually([&] { return purges_done() == 2; }));

  // The ONUs' alarms go through it.
  hdl_gpon_alarms(kSvcOnu, json::object(), "PptpEthernetUni", 257, {"LAN-LOS"}, *attrs_);
  ASSERT_TRUE(eventually([&] { return history_entries("ONU", kSvcOnu).size() == 1; }));
  // The text joins the alarm name with the entity and its instance from the call above: LAN-LOS,
  // PptpEthernetUni and 257.
  EXPECT_EQ(stored("ONU-STATE", kSvcOnu)["Alarm"]["1-ALERT"], json({"GPON:LAN-LOS (PptpEthernetUni 257)"}));
}

TEST_F(CntlServicesTest, ADeadAlarmWorkerIsRestartedByTheNextPass) {
  json onu_state = get_dflt_onu_state();
  ASSERT_TRUE(db_->db_put_state("ONU", kSvcOnu, onu_state));
  loop().run_pass();
  SupervisedThread* worker = loop().alarm_worker();
  ASSERT_NE(worker, nullptr);
  std::atomic<int> reports{0};
  // Replaces the hook for the whole process, so that the worker's death is counted here.
  common::ExceptionHook previous = common::set_exception_hook([&](const common::EscapedException&) { ++reports; });
  // A bare number is not an entry the worker can process; the exception it causes leaves the
  // thread and ends it.
  attrs_->get_alarm_queue().put(json(42));
  // Waits for the report as well as for the end of the thread, so the hook is not taken away while
  // the report is still on its way.
  const bool died = eventually([&] { return !worker->alive() && reports.load() == 1; });
  // Put back before the assertion, which returns on failure: the hook refers to the local counter
  // and must not outlive it.
  common::set_exception_hook(previous);
  ASSERT_TRUE(died);
  loop().run_pass();
  EXPECT_TRUE(cap_.has(lg::Level::Error, "CNTL e8:b4:70:00:00:aa  Alarm Worker 1 thread is not running - restarting"));
  // The restart happens on the same worker object, so the pointer taken before the death still
  // holds. The alarm below shows that the new thread takes entries from the queue again.
  EXPECT_TRUE(worker->alive());
  hdl_gpon_alarms(kSvcOnu, json::object(), "AniG", 32769, {"LOS"}, *attrs_);
  ASSERT_TRUE(eventually([&] { return history_entries("ONU", kSvcOnu).size() == 1; }));
}

TEST_F(CntlServicesTest, StoppingTheControllerEndsTheWorkerWithinItsWait) {
  // Passes follow each other at once, so nothing moves the test clock: the
  // worker's wait for an entry can only end by the stop request.
  ASSERT_TRUE(db_->db().set_fields("CNTL-CFG", kSvcCntl, {{"CNTL.Loop Delay", 0}}));
  // The running flag belongs to the process, not to the fixture. It is set before the thread
  // starts and again at the end, so that later tests do not find the controller stopped.
  cntl_set_running();
  std::atomic<bool> ended{false};
  std::thread t([&] {
    cntl_main(state_, *attrs_, *db_, services());
    ended = true;
  });
  // Waits for the worker's start line and a second pass, so the stop hits a loop in full run. The
  // count is tested for being a number first because the field may not be written yet.
  const bool started = eventually([&] {
    const json count = stored("CNTL-STATE", kSvcCntl)["CNTL"]["Loop Count"];
    return cap_.has(lg::Level::Info, "Alarm Worker 1 - Starting") && count.is_number() && count.get<int>() >= 2;
  });
  cntl_stop_running();
  const bool stopped = eventually([&] { return ended.load(); });
  // Leave nothing running when it failed: the worker's wait then ends on the
  // test clock.
  while (!ended) {
    clock_.advance(1s);
    std::this_thread::sleep_for(10ms);
  }
  t.join();
  cntl_set_running();
  // Checked only after the join: an assertion that returned earlier would destroy a joinable
  // thread and end the test program.
  EXPECT_TRUE(started);
  EXPECT_TRUE(stopped) << "the worker waited for its take's time-out";
  EXPECT_TRUE(cap_.has(lg::Level::Info, "Alarm Worker 1 - Closing"));
  EXPECT_FALSE(attrs_->onu_purge_alarm_timer_pending());
}

}  // namespace
}  // namespace veltrin
