/*
 * Runs real OLT and ONU workers on the queues of a ControllerAttrs, with FakePasses in place of
 * the device library and the passes. A test fills the fake's device sets, adds entries to a queue
 * and starts workers, whose threads call the fake, which records each pass as a line of text.
 * Because of those threads, the tests wait for a log record, a queue counter or a number of calls
 * before they check results. Plain assignments to the fake's members come before a worker starts;
 * later changes take its mutex.
 */
#include "veltrin/devices/workers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "testing/support/common/wait_testing.h"
#include "testing/support/common/logging_testing.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/olt_state.h"
#include "veltrin/utils/collections.h"
#include "testing/support/veltrin/utils/collections_testing.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using common::eventually;

// Records the passes it is asked to run. A pass of a device in `raise`
// throws; with `hold` set, passes wait until it is released.
class FakePasses : public WorkerPasses {
 public:
  bool has_olt(const std::string& olt_mac) override {
    std::lock_guard<std::mutex> g(m_);
    if (lookup_raises.count(olt_mac)) throw std::runtime_error("lookup of " + olt_mac + " failed");
    return olts.count(olt_mac) > 0;
  }
  bool has_onu(const std::string& olt_mac, const std::string& onu_id) override {
    std::lock_guard<std::mutex> g(m_);
    return onus.count(olt_mac + "/" + onu_id) > 0;
  }
  void olt_main(const std::string& olt_mac, const std::string& active_mac, bool gather_stats_cycle, ControllerAttrs&,
                bool is_new, bool typeb) override {
    run(fmt::format("olt_main {} active={} stats={} new={} typeb={}", olt_mac, active_mac, gather_stats_cycle, is_new,
                    typeb),
        olt_mac);
  }
  // The whole pair is one call. Its first OLT is the device checked against raise, so naming only
  // the second one there would not make a pair pass throw.
  void cntl_process_olts_typeb(bool gather_stats_cycle, const json& pair, const std::vector<std::string>& olt_macs,
                               const std::vector<std::string>& new_olt_addrs, ControllerAttrs&) override {
    run(fmt::format("typeb {} {} stats={} new={}", pair.dump(), fmt::join(olt_macs, ","), gather_stats_cycle,
                    fmt::join(new_olt_addrs, ",")),
        olt_macs.front());
  }
  // Here raise is matched against the ONU id, not the OLT. The active MAC is dereferenced without
  // a check, so each request must carry one, as those from onu_request do.
  void onu_main(ControllerAttrs&, const OnuWorkItem& entry) override {
    run(fmt::format("onu_main {} {} active={}", entry.olt_addr, entry.onu_id, *entry.request.olt_active_mac),
        entry.onu_id);
  }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }
  // While workers run.
  void set_raise(std::set<std::string> devices) {
    std::lock_guard<std::mutex> g(m_);
    raise = std::move(devices);
  }
  // Clears the flag under the mutex before notifying: a pass has then either still to test it or
  // is already waiting, and cannot miss the wake-up. Later passes do not wait.
  void release() {
    {
      std::lock_guard<std::mutex> g(m_);
      hold = false;
    }
    cv_.notify_all();
  }

  std::set<std::string> olts;
  std::set<std::string> onus;  // "olt/onu"
  std::set<std::string> raise;
  std::set<std::string> lookup_raises;
  bool hold = false;

 private:
  // Records the call first, then waits, then throws if asked. So a test can see from calls() that
  // a pass has begun while it is still held, and a throwing pass is counted too. Waiting gives up
  // the mutex, which lets calls(), release() and the passes of other workers in meanwhile.
  void run(std::string call, const std::string& device) {
    std::unique_lock<std::mutex> lk(m_);
    calls_.push_back(std::move(call));
    // Real time: the test releases it within its own bounded waits.
    cv_.wait_for(lk, 20s, [this] { return !hold; });
    if (raise.count(device)) throw std::runtime_error("device " + device + " went away");
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

OltWorkEntry olt_entry(std::vector<std::string> olts, std::vector<std::string> new_olts = {}) {
  OltWorkEntry e;
  e.olt_mac_addrs = std::move(olts);
  e.olt_gather_stats_cycle = true;
  e.new_olt_addrs = std::move(new_olts);
  return e;
}

OnuWorkRequest onu_request(std::shared_ptr<OltState> state) {
  OnuWorkRequest r;
  r.olt_cfg_info = json::object();
  r.olt_state = std::move(state);
  r.olt_active_mac = "olt-a";
  r.olt_gather_stats_cycle = false;
  r.is_new_onu = true;
  return r;
}

class WorkersTest : public ::testing::Test {
 protected:
  void TearDown() override { passes_.release(); }

  testing::ControllerLogFixture log_;
  lg::LogCapture cap_{"Veltrin"};
  common::ManualClock clock_;
  Collections db_;
  ControllerAttrs attrs_{db_, "e8:b4:70:00:00:aa", "eth1", "", "R5.1.0", "/opt/veltrin", false, clock_};
  FakePasses passes_;
  std::shared_ptr<OltState> olt_state_{std::make_shared<OltState>("olt-a", json::object(), false, &clock_)};
};

TEST_F(WorkersTest, OltWorkerRunsEachOltOfAnEntryAndReportsItDone) {
  passes_.olts = {"olt-a", "olt-b"};
  OltWorkQueue& q = attrs_.get_olt_work_queue();
  ASSERT_EQ(q.add(olt_entry({"olt-a", "olt-b"}, {"olt-b"})), 1);
  OltWorker w(1, q, attrs_, passes_);
  w.start();
  // The checks below read the queue without waiting, so they rely on this record being written
  // after the entry was reported done.
  ASSERT_TRUE(eventually([&] { return cap_.has(lg::Level::Debug, "OLT Worker 1 - Entry Done"); }));
  EXPECT_EQ(q.entries_outstanding(), 0);
  EXPECT_FALSE(q.olts_remaining(0s));
  // One worker runs the OLTs of an entry in turn, so the order is fixed. Outside a pair an OLT is
  // its own active device, and only olt-b was listed as new.
  EXPECT_THAT(passes_.calls(), ElementsAre("olt_main olt-a active=olt-a stats=true new=false typeb=false",
                                           "olt_main olt-b active=olt-b stats=true new=true typeb=false"));
  EXPECT_TRUE(cap_.has(lg::Level::Debug, "OLT olt-a  OLT Worker 1 - Working "));
  EXPECT_TRUE(cap_.has(lg::Level::Debug, "OLT olt-b  OLT Worker 1 - Done"));
}

TEST_F(WorkersTest, AnOltBeingProcessedCannotBeQueuedAgain) {
  passes_.olts = {"olt-a"};
  passes_.hold = true;
  OltWorkQueue& q = attrs_.get_olt_work_queue();
  ASSERT_EQ(q.add(olt_entry({"olt-a"})), 1);
  OltWorker w(2, q, attrs_, passes_);
  w.start();
  // The call is recorded before the pass waits, so one call means that olt-a has left the queue
  // and is now held in its pass.
  ASSERT_TRUE(eventually([&] { return passes_.calls().size() == 1; }));
  // Nothing is accepted, hence 0: an OLT stays reserved from add until it is reported done, not
  // just until a worker takes its entry.
  EXPECT_EQ(q.add(olt_entry({"olt-a"}), true), 0);
  EXPECT_TRUE(q.olts_remaining(0s));
  passes_.release();
  ASSERT_TRUE(eventually([&] { return q.entries_outstanding() == 0; }));
  EXPECT_EQ(q.add(olt_entry({"olt-a"})), 1);
  ASSERT_TRUE(eventually([&] { return passes_.calls().size() == 2; }));
}

TEST_F(WorkersTest, ARaisingOltPassStillReportsTheOltDone) {
  passes_.olts = {"olt-a", "olt-b"};
  passes_.raise = {"olt-a"};
  OltWorkQueue& q = attrs_.get_olt_work_queue();
  ASSERT_EQ(q.add(olt_entry({"olt-a", "olt-b"})), 1);
  OltWorker w(3, q, attrs_, passes_);
  w.start();
  ASSERT_TRUE(eventually([&] { return q.entries_outstanding() == 0; }));
  EXPECT_FALSE(q.olts_remaining(0s));
  // Both calls are there: the exception from olt-a does not keep the worker from olt-b in the same
  // entry.
  EXPECT_EQ(passes_.calls().size(), 2u);
  EXPECT_TRUE(cap_.has(lg::Level::Alert, "OLT olt-a  OLT Worker 3 - Aborted: device olt-a went away"));
  // The worker goes on with its next entry.
  ASSERT_EQ(q.add(olt_entry({"olt-b"})), 1);
  ASSERT_TRUE(eventually([&] { return passes_.calls().size() == 3; }));
}

TEST_F(WorkersTest, EntriesWithoutUsableOltsAreReportedDoneUnprocessed) {
  passes_.olts = {"olt-a"};
  OltWorkQueue& q = attrs_.get_olt_work_queue();
  OltWorker w(4, q, attrs_, passes_);
  w.start();
  // An entry without OLTs never passes add; the worker still guards it. Its
  // entry_done finds the counter at 0 and leaves it there.
  q.get_work_queue().put(olt_entry({}));
  ASSERT_TRUE(eventually([&] { return cap_.has(lg::Level::Debug, "OLT Worker 4 - Entry Done"); }));
  EXPECT_TRUE(cap_.has(lg::Level::Error, "OLT Worker 4 - OLT Address Lookup Failed"));
  EXPECT_EQ(q.entries_outstanding(), 0);

  // One unknown OLT rejects the whole entry: olt-a is known, yet no pass runs for it, and both are
  // released.
  ASSERT_EQ(q.add(olt_entry({"olt-a", "olt-x"})), 1);
  ASSERT_TRUE(eventually([&] { return q.entries_outstanding() == 0; }));
  EXPECT_TRUE(passes_.calls().empty());
  EXPECT_FALSE(q.olt_queued("olt-a"));
  EXPECT_FALSE(q.olt_queued("olt-x"));
  EXPECT_TRUE(cap_.has(lg::Level::Error, "OLT Worker 4 - No OLT object found for OLT: olt-x"));
}

TEST_F(WorkersTest, ARaisingLookUpStillReleasesTheEntry) {
  passes_.olts = {"olt-a", "olt-b"};
  passes_.lookup_raises = {"olt-b"};
  OltWorkQueue& q = attrs_.get_olt_work_queue();
  ASSERT_EQ(q.add(olt_entry({"olt-a", "olt-b"})), 1);
  OltWorker w(7, q, attrs_, passes_);
  w.start();
  ASSERT_TRUE(eventually([&] { return q.entries_outstanding() == 0; }));
  EXPECT_FALSE(q.olts_remaining(0s));
  // olt-a is known, yet gets no pass either, since the worker looks up the OLTs of an entry before
  // it starts on them.
  EXPECT_TRUE(passes_.calls().empty());
  EXPECT_TRUE(cap_.has(lg::Level::Alert, "OLT olt-b  OLT Worker 7 - Aborted: lookup of olt-b failed"));
}

TEST_F(WorkersTest, APairEntryRunsTheTypeBPassAndReleasesBothOlts) {
  passes_.olts = {"olt-a", "olt-b"};
  OltWorkQueue& q = attrs_.get_olt_work_queue();
  OltWorkEntry pair = olt_entry({"olt-a", "olt-b"}, {"olt-a"});
  // A filled protect_pair is what sends the entry to the Type-B pass; without it the two OLTs
  // would each get an olt_main.
  pair.protect_pair = json{{"Primary", "olt-a"}, {"Secondary", "olt-b"}};
  ASSERT_EQ(q.add(pair), 1);
  OltWorker w(5, q, attrs_, passes_);
  w.start();
  ASSERT_TRUE(eventually([&] { return q.entries_outstanding() == 0; }));
  EXPECT_THAT(passes_.calls(),
              ElementsAre(R"(typeb {"Primary":"olt-a","Secondary":"olt-b"} olt-a,olt-b stats=true new=olt-a)"));
  EXPECT_FALSE(q.olts_remaining(0s));
  EXPECT_TRUE(cap_.has(lg::Level::Debug, "OLTs [olt-a, olt-b]  OLT Worker 5 - Done"));

  passes_.set_raise({"olt-a"});
  ASSERT_EQ(q.add(pair), 1);
  ASSERT_TRUE(eventually([&] { return q.entries_outstanding() == 0; }));
  // The pass threw once for the pair; olt-b must be released along with olt-a, or it could not be
  // queued again.
  EXPECT_FALSE(q.olt_queued("olt-b"));
  EXPECT_TRUE(cap_.has(lg::Level::Alert, "OLTs [olt-a, olt-b]  OLT Worker 5 - Aborted: device olt-a went away"));
}

TEST_F(WorkersTest, StopEndsAnIdleWorkerPromptly) {
  OltWorker w(6, attrs_.get_olt_work_queue(), attrs_, passes_);
  w.start();
  EXPECT_TRUE(w.is_running());
  // Waits until the worker is blocked in its queue wait on the manual clock, so that stop has to
  // wake it rather than catch it before it waits.
  ASSERT_TRUE(clock_.await_waiters(1));
  w.stop();
  EXPECT_FALSE(w.is_running());
  auto joined = std::async(std::launch::async, [&] { w.join(); });
  EXPECT_EQ(joined.wait_for(10s), std::future_status::ready);
}

TEST_F(WorkersTest, OnuWorkersRunTheOnuPassAndFinishTheBatch) {
  passes_.olts = {"olt-a"};
  passes_.onus = {"olt-a/ALPH00000001", "olt-a/ALPH00000002"};
  // The four entries go four ways: the first ONU passes, the second throws, ALPH00000009 is
  // unknown, and the last one names an unknown OLT. Each must count as finished, or the calls of
  // onus_remaining below would not return false.
  passes_.raise = {"ALPH00000002"};
  OnuWorkQueue& q = attrs_.get_onu_work_queue();
  OnuWorker w1(1, q, attrs_, passes_);
  OnuWorker w2(2, q, attrs_, passes_);
  w1.start();
  w2.start();
  for (const char* id : {"ALPH00000001", "ALPH00000002", "ALPH00000009"}) ASSERT_TRUE(q.add("olt-a", id, onu_request(olt_state_)));
  ASSERT_TRUE(q.add("olt-x", "ALPH00000003", onu_request(olt_state_)));
  EXPECT_FALSE(q.onus_remaining("olt-a", 3600s));
  EXPECT_FALSE(q.onus_remaining("olt-x", 3600s));
  EXPECT_THAT(passes_.calls(), UnorderedElementsAre("onu_main olt-a ALPH00000001 active=olt-a",
                                                    "onu_main olt-a ALPH00000002 active=olt-a"));
  // Either worker may have taken the entry, so the number that stands between these two parts of
  // the text is left out.
  EXPECT_TRUE(cap_.has(lg::Level::Alert, "OLT olt-a ONU ALPH00000002  ONU Worker"));
  EXPECT_TRUE(cap_.has(lg::Level::Alert, "- Aborted: device ALPH00000002 went away"));
  EXPECT_TRUE(cap_.has(lg::Level::Error, "- No ONU object found for ONU: ALPH00000009"));
  EXPECT_TRUE(cap_.has(lg::Level::Error, "- No OLT object found for OLT: olt-x"));
}

TEST_F(WorkersTest, OnuEntriesNotWaitingAreSkipped) {
  passes_.olts = {"olt-a"};
  passes_.onus = {"olt-a/ALPH00000001", "olt-a/ALPH00000002"};
  OnuWorkQueue& q = attrs_.get_onu_work_queue();
  ASSERT_TRUE(q.add("olt-a", "ALPH00000001", onu_request(olt_state_)));
  ASSERT_TRUE(q.add("olt-a", "ALPH00000002", onu_request(olt_state_)));
  // The entries are taken out, given another state and put back past add, while no worker is
  // running yet to take them.
  auto first = q.get_work_queue().get(0s);
  auto second = q.get_work_queue().get(0s);
  ASSERT_TRUE(first && second);
  (*first)->state = OnuWorkQueueState::Done;
  (*second)->state = OnuWorkQueueState::Ignore;
  q.get_work_queue().put(*first);
  q.get_work_queue().put(*second);
  OnuWorker w(3, q, attrs_, passes_);
  w.start();
  // An empty queue only shows that the last entry was taken; stop and join make sure that it has
  // also been dealt with.
  ASSERT_TRUE(eventually([&] { return q.get_work_queue().size() == 0; }));
  w.stop();
  w.join();
  EXPECT_TRUE(passes_.calls().empty());
  // The error comes from the Done entry alone; the Ignore entry is passed over without this
  // record.
  EXPECT_EQ(cap_.count(lg::Level::Error, "ONU Work entry not waiting"), 1u);
  EXPECT_TRUE(cap_.has(lg::Level::Error, "ONU Worker 3 - ONU Work entry not waiting - Done"));
}

TEST_F(WorkersTest, StoppingTheOnuWorkersReleasesAWaitingOltPass) {
  passes_.olts = {"olt-a"};
  passes_.onus = {"olt-a/ALPH00000001", "olt-a/ALPH00000002", "olt-a/ALPH00000003"};
  passes_.hold = true;
  OnuWorkQueue& q = attrs_.get_onu_work_queue();
  auto w = std::make_unique<OnuWorker>(1, q, attrs_, passes_);
  w->start();
  for (const char* id : {"ALPH00000001", "ALPH00000002", "ALPH00000003"}) ASSERT_TRUE(q.add("olt-a", id, onu_request(olt_state_)));
  ASSERT_TRUE(eventually([&] { return passes_.calls().size() == 1; }));
  auto olt_pass = std::async(std::launch::async, [&] { return q.onus_remaining("olt-a", 3600s); });
  // "ONU Threads" lowered to 0: the worker finishes its entry and ends.
  w->stop();
  // stop comes before release, so the worker ends after the held entry instead of taking the next
  // one. In the other order it could run more passes.
  passes_.release();
  w.reset();
  ASSERT_EQ(olt_pass.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(olt_pass.get());
  EXPECT_EQ(passes_.calls().size(), 1u);
  EXPECT_EQ(q.onus_pending("olt-a"), 0u);
  EXPECT_EQ(cap_.count(lg::Level::Warning, "ONU work entry ignored"), 2u);
}

// ONU passes of one OLT share its state object: passes that wait for the same
// pending protocol filter all go on once the pass creating it removes it.
class FilterPasses : public FakePasses {
 public:
  // Records the call first, so that a test can count passes that are still waiting. An empty
  // result is stored as false and so cannot pass for a release.
  void onu_main(ControllerAttrs& attrs, const OnuWorkItem& entry) override {
    FakePasses::onu_main(attrs, entry);
    released.put(entry.request.olt_state->wait_for_pending_pon_filter(kFilter, 30).value_or(false));
  }
  static inline const json kFilter = {{"DHCPv4", "UMT"}};
  // Runs on the default clock, so the 10 s limit of a get is real time, while the filter wait uses
  // the manual clock given to the OltState.
  WorkFifo<bool> released{common::default_clock()};
};

TEST_F(WorkersTest, OnuPassesWaitingForOnePendingFilterAreReleasedTogether) {
  // Declared ahead of the workers, so that they are destroyed and joined first; their threads call
  // into it until then.
  FilterPasses passes;
  passes.olts = {"olt-a"};
  passes.onus = {"olt-a/ALPH00000001", "olt-a/ALPH00000002", "olt-a/ALPH00000003"};
  OnuWorkQueue& q = attrs_.get_onu_work_queue();
  std::vector<std::unique_ptr<OnuWorker>> workers;
  for (int n = 1; n <= 3; ++n) {
    workers.push_back(std::make_unique<OnuWorker>(n, q, attrs_, passes));
    workers.back()->start();
  }
  // The filter is pending before any ONU is queued, so no pass can find it absent and go on at
  // once.
  ASSERT_TRUE(olt_state_->create_pending_pon_filter(FilterPasses::kFilter));
  for (const char* id : {"ALPH00000001", "ALPH00000002", "ALPH00000003"}) {
    ASSERT_TRUE(q.add("olt-a", id, onu_request(olt_state_)));
  }
  ASSERT_TRUE(eventually([&] { return passes.calls().size() == 3; }));
  // Busy workers do not wait on the queue: the three waiters are the passes.
  ASSERT_TRUE(clock_.await_waiters(3));
  EXPECT_TRUE(q.onus_remaining("olt-a", 0s));
  ASSERT_TRUE(olt_state_->remove_pending_pon_filter(FilterPasses::kFilter));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(passes.released.get(10s), true);
  EXPECT_FALSE(q.onus_remaining("olt-a", 3600s));
}

}  // namespace
}  // namespace veltrin
