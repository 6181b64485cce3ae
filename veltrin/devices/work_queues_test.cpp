/*
 * Checks the queues' contract: bounds, duplicate refusal, missing fields, time-outs, wake-ups and
 * the clean-up after the last worker. The queues are built on the fixture's manual clock, so a
 * wait of an hour need not pass in real time. Tests with a second thread follow one order: start
 * the waiter, let await_waiters(1) confirm that it is blocked, then act and collect the future.
 * Waits on the futures themselves use real time and only bound how long a failing test hangs.
 */
#include "veltrin/devices/work_queues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "testing/support/common/logging_testing.h"
#include "veltrin/devices/olt_state.h"
#include "testing/support/veltrin/utils/collections_testing.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using namespace std::chrono_literals;

// The smallest entry add() accepts: new_olt_addrs is present though empty, since only an absent
// field counts as missing. protect_pair stays absent.
OltWorkEntry entry(std::vector<std::string> olts) {
  OltWorkEntry e;
  e.olt_mac_addrs = std::move(olts);
  e.olt_gather_stats_cycle = false;
  e.new_olt_addrs = std::vector<std::string>{};
  return e;
}

// Fills the five fields that add() checks, so a test can drop exactly one of them.
OnuWorkRequest onu_request() {
  OnuWorkRequest r;
  r.olt_cfg_info = nlohmann::ordered_json::object();
  r.olt_state = std::make_shared<OltState>("olt-a");
  r.olt_active_mac = "e8:b4:70:00:00:01";
  r.olt_gather_stats_cycle = false;
  r.is_new_onu = false;
  return r;
}

class WorkQueueTest : public ::testing::Test {
 protected:
  testing::ControllerLogFixture log_;
  lg::LogCapture cap_{"Veltrin"};
  common::ManualClock clock_;
};

TEST_F(WorkQueueTest, BoundHoldsOffOrdinaryEntriesButNotPrioritisedOnes) {
  OltWorkQueue q(clock_, 2);
  EXPECT_EQ(q.add(entry({"olt-a"})), 1);
  EXPECT_EQ(q.add(entry({"olt-b"})), 1);
  EXPECT_EQ(q.add(entry({"olt-c"})), -1);
  EXPECT_TRUE(cap_.has(lg::Level::Debug, "OLTs [olt-c]  Held off - no room in the queue"));
  EXPECT_FALSE(q.olt_queued("olt-c"));
  // Priority skips the bound of 2 and brings the count to 3.
  EXPECT_EQ(q.add(entry({"olt-p"}), true), 1);
  EXPECT_EQ(q.entries_outstanding(), 3);
  EXPECT_EQ(q.get_work_queue().size(), 3u);

  // The prioritised entry counts: one finished entry still leaves no room.
  q.entry_done();
  // The count went from 3 to 2, which is still not below the bound, so the event was not set and
  // this refusal clears it again.
  EXPECT_EQ(q.add(entry({"olt-c"})), -1);
  EXPECT_FALSE(q.queue_avail(0s));
  q.entry_done();
  // The second finished entry brings the count to 1, below the bound, and sets the event.
  EXPECT_TRUE(q.queue_avail(0s));
  EXPECT_EQ(q.add(entry({"olt-c"})), 1);
  // The event was cleared by the wait that saw it.
  EXPECT_FALSE(q.queue_avail(0s));
}

TEST_F(WorkQueueTest, AnOltStandsInOneEntryAtATime) {
  OltWorkQueue q(clock_);
  EXPECT_EQ(q.add(entry({"olt-a"})), 1);
  EXPECT_EQ(q.add(entry({"olt-a"})), 0);
  // A pair with one OLT already queued is refused whole.
  EXPECT_EQ(q.add(entry({"olt-b", "olt-a"}), true), 0);
  // olt-b comes first in the refused pair, so this fails if add() inserts rows while it is still
  // checking.
  EXPECT_FALSE(q.olt_queued("olt-b"));
  EXPECT_EQ(q.entries_outstanding(), 1);

  EXPECT_TRUE(q.done("olt-a"));
  // The row went with the first call, so a second report finds nothing and says so.
  EXPECT_FALSE(q.done("olt-a"));
  q.entry_done();
  // Accepted as a pair now that olt-a has no row; both OLTs get one.
  EXPECT_EQ(q.add(entry({"olt-b", "olt-a"})), 1);
  EXPECT_TRUE(q.olt_queued("olt-a"));
  EXPECT_TRUE(q.olt_queued("olt-b"));
}

TEST_F(WorkQueueTest, EntriesMissingAFieldAreRefused) {
  OltWorkQueue q(clock_);
  OltWorkEntry no_stats = entry({"olt-a"});
  no_stats.olt_gather_stats_cycle.reset();
  OltWorkEntry no_new = entry({"olt-b"});
  no_new.new_olt_addrs.reset();
  OltWorkEntry no_olts = entry({});
  no_olts.olt_mac_addrs.reset();
  // Added with priority, so the bound cannot be the cause of the refusal.
  for (const auto& e : {no_stats, no_new, no_olts}) EXPECT_EQ(q.add(e, true), 0);
  EXPECT_EQ(cap_.count(lg::Level::Error, "Unable to add work queue entry"), 3u);
  // The dropped field is simply absent from the logged JSON, and the others keep the order in
  // which they were written.
  EXPECT_TRUE(cap_.has(lg::Level::Error, "OLTs [olt-a]  Unable to add work queue entry "
                                           R"({"oltMacAddrs":["olt-a"],"newOltAddrs":[]} - missing fields)"));
  EXPECT_EQ(q.entries_outstanding(), 0);
  EXPECT_EQ(q.get_work_queue().size(), 0u);
}

TEST_F(WorkQueueTest, OltsRemainingReturnsAtOnceWhenNoneAreQueued) {
  OltWorkQueue q(clock_);
  const auto before = clock_.now();
  EXPECT_FALSE(q.olts_remaining(10s));
  // An unchanged clock shows that the call returned from the empty-table check without waiting.
  EXPECT_EQ(clock_.now(), before);
}

TEST_F(WorkQueueTest, OltsRemainingTimesOutWhileAnOltIsBeingProcessed) {
  OltWorkQueue q(clock_);
  ASSERT_EQ(q.add(entry({"olt-a", "olt-b"})), 1);
  // Lets the time-outs expire on the manual clock with no second thread to move it.
  clock_.set_auto_advance(true);
  EXPECT_TRUE(q.olts_remaining(5s));
  EXPECT_TRUE(q.done("olt-a"));
  // olt-b still has its row, so done() for olt-a did not set the event and the wait times out
  // again.
  EXPECT_TRUE(q.olts_remaining(5s));
  EXPECT_TRUE(q.done("olt-b"));
  // The table is empty now, so this returns before it looks at the event.
  EXPECT_FALSE(q.olts_remaining(5s));
}

TEST_F(WorkQueueTest, DoneWakesAWaiterBeforeItsTimeOut) {
  OltWorkQueue q(clock_);
  ASSERT_EQ(q.add(entry({"olt-a"})), 1);
  auto waiter = std::async(std::launch::async, [&] { return q.olts_remaining(60s); });
  // Without this, done() could run first and the waiter would leave through the early empty check,
  // never testing the wake-up.
  ASSERT_TRUE(clock_.await_waiters(1));
  q.done("olt-a");
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
}

TEST_F(WorkQueueTest, WorkFifoGetEndsOnStopRequest) {
  WorkFifo<int> fifo(clock_);
  std::stop_source stop;
  auto reader = std::async(std::launch::async, [&] { return fifo.get(3600s, stop.get_token()); });
  ASSERT_TRUE(clock_.await_waiters(1));
  stop.request_stop();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(reader.get().has_value());
  // The stop belonged to that one get() call: the FIFO itself stays usable, and a get() with a
  // default token still returns items.
  fifo.put(7);
  EXPECT_EQ(fifo.get(0s), 7);
}

TEST_F(WorkQueueTest, OnuEntriesMissingAFieldAreRefused) {
  OnuWorkQueue q(clock_);
  struct Case {
    const char* field;
    // The lambdas below capture nothing, so they convert to plain function pointers.
    void (*drop)(OnuWorkRequest&);
  };
  const Case cases[] = {
      {"oltCfgInfo", [](OnuWorkRequest& r) { r.olt_cfg_info.reset(); }},
      {"oltState", [](OnuWorkRequest& r) { r.olt_state.reset(); }},
      {"oltActiveMac", [](OnuWorkRequest& r) { r.olt_active_mac.reset(); }},
      {"oltGatherStatsCycle", [](OnuWorkRequest& r) { r.olt_gather_stats_cycle.reset(); }},
      {"isNewOnu", [](OnuWorkRequest& r) { r.is_new_onu.reset(); }},
  };
  for (const auto& c : cases) {
    OnuWorkRequest r = onu_request();
    c.drop(r);
    EXPECT_FALSE(q.add("olt-a", "ALPH00000001", r)) << c.field;
    EXPECT_TRUE(cap_.has(lg::Level::Error, std::string("OLT olt-a ONU ALPH00000001  Unable to add work queue entry - missing ") +
                                               c.field + " field"))
        << c.field;
  }
  // A refused entry must leave neither a row in the table nor an item on the FIFO.
  EXPECT_EQ(q.onus_pending("olt-a"), 0u);
  EXPECT_EQ(q.get_work_queue().size(), 0u);
}

TEST_F(WorkQueueTest, OnuEntryCarriesItsAddressesAndTheBatchEndsWhenAllAreDone) {
  OnuWorkQueue q(clock_);
  ASSERT_TRUE(q.add("olt-a", "ALPH00000001", onu_request()));
  ASSERT_TRUE(q.add("olt-a", "ALPH00000002", onu_request()));
  ASSERT_TRUE(q.add("olt-b", "ALPH00000003", onu_request()));
  auto first = q.get_work_queue().get(0s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->olt_addr, "olt-a");
  EXPECT_EQ((*first)->onu_id, "ALPH00000001");
  EXPECT_EQ((*first)->state.load(), OnuWorkQueueState::Waiting);

  auto waiter = std::async(std::launch::async, [&] { return q.onus_remaining("olt-a", 3600s); });
  ASSERT_TRUE(clock_.await_waiters(1));
  EXPECT_TRUE(q.done("olt-a", "ALPH00000001"));
  EXPECT_FALSE(q.done("olt-a", "ALPH00000001"));
  // done() notified the waiter, but the second ONU keeps the table of olt-a alive, so the waiter
  // must still be blocked after 50 ms of real time.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(q.done("olt-a", "ALPH00000002"));
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  // The other OLT's batch is untouched.
  EXPECT_EQ(q.onus_pending("olt-b"), 1u);
  // An OLT that never had entries has no table, which counts as a finished batch.
  EXPECT_FALSE(q.onus_remaining("olt-unknown", 0s));
}

TEST_F(WorkQueueTest, OnusRemainingIsBounded) {
  OnuWorkQueue q(clock_);
  ASSERT_TRUE(q.add("olt-a", "ALPH00000001", onu_request()));
  clock_.set_auto_advance(true);
  const auto before = clock_.now();
  EXPECT_TRUE(q.onus_remaining("olt-a", 30s));
  // At least the full 30 s must have passed on the manual clock, so the true above came from the
  // time-out and not from an early return.
  EXPECT_GE(clock_.now() - before, std::chrono::nanoseconds(30s));
}

TEST_F(WorkQueueTest, LastWorkerLeavingIgnoresWhatIsStillQueued) {
  OnuWorkQueue q(clock_);
  q.attach_worker();
  q.attach_worker();
  ASSERT_TRUE(q.add("olt-a", "ALPH00000001", onu_request()));
  ASSERT_TRUE(q.add("olt-a", "ALPH00000002", onu_request()));
  auto taken = q.get_work_queue().get(0s);
  ASSERT_TRUE(taken);
  (*taken)->state = OnuWorkQueueState::Working;
  auto left = q.get_work_queue().get(0s);  // peeked at and put back below
  ASSERT_TRUE(left);
  // Back on the FIFO, so the last detach has an item to drain, while left still points at it for
  // the state check below.
  q.get_work_queue().put(*left);

  auto waiter = std::async(std::launch::async, [&] { return q.onus_remaining("olt-a", 3600s); });
  ASSERT_TRUE(clock_.await_waiters(1));
  q.detach_worker();
  // The count of workers went from 2 to 1, so detach_worker() returned before touching the tables.
  EXPECT_EQ(q.onus_pending("olt-a"), 2u);  // one worker still runs
  // The entry in progress finishes normally, then the last worker leaves.
  (*taken)->state = OnuWorkQueueState::Done;
  q.done("olt-a", "ALPH00000001");
  // Only the Waiting entry is left; ignoring it empties the table of olt-a, and that is what
  // releases the waiter.
  q.detach_worker();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ((*left)->state.load(), OnuWorkQueueState::Ignore);
  EXPECT_EQ(q.get_work_queue().size(), 0u);
  EXPECT_TRUE(cap_.has(lg::Level::Warning, "OLT olt-a ONU ALPH00000002  ONU work entry ignored"));
}

}  // namespace
}  // namespace veltrin
