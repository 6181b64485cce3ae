// Event managers and managed timers of the simulator, driven by the test
// clock with the loop running on its own thread.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/router_sim/loop_runner.h"
#include "testing/router_sim/router_sim.h"
#include "testing/support/common/wait_testing.h"

namespace router_sim {
namespace {

using namespace std::chrono_literals;
using dravel::platform::TimerLeaf;

// The members are built in declaration order: the simulator takes the clock and the runner takes a
// manager made by the simulator. They are torn down in reverse, so the loop goes before what it
// runs on.
class SimEventsTest : public ::testing::Test {
 protected:
  SimEventsTest() : sim(clock), loop(sim.events().event_manager_create("/run/evloop/test/main", 0x70000004).handle) {}

  // The loop has taken in the clock's new time and run what came due.
  void advance(common::Clock::duration d) {
    // Waiting before the move lets work already queued finish at the old time; waiting after it
    // covers what the new time made due. A failed assertion here leaves only this helper, and the
    // test body goes on.
    ASSERT_TRUE(loop.core().wait_idle());
    clock.advance(d);
    ASSERT_TRUE(loop.core().wait_idle());
  }

  common::ManualClock clock;
  RouterSim sim;
  LoopRunner loop;
};

// The timer context as dravel builds it: an asynchronous event whose handler
// takes every expired leaf, restarting the periodic one.
struct Timers {
  // The declaration order matters on destruction: the leaves go first, then their tree, then the
  // event the tree signals.
  std::unique_ptr<dravel::platform::AsyncEvent> ev;
  std::unique_ptr<dravel::platform::TimerTree> tree;
  std::unique_ptr<TimerLeaf> retry, periodic;
  std::mutex m;
  std::vector<int> fired;  // leaf types in the order the handler took them
  std::vector<std::thread::id> threads;
};

void build(dravel::platform::EventManager& evm, Timers& t) {
  // The event must exist before the tree that signals it, so the handler captures t and reads
  // t.tree only when it runs. By then the tree is set, since no leaf can be started before it is
  // built.
  t.ev = evm.async_attach(129, [&t] {
    // One signal may stand for several due leaves, so the handler drains until null; taking a
    // single leaf per run would leave the others waiting.
    while (auto* leaf = t.tree->next_expired()) {
      leaf->stop();
      std::lock_guard g(t.m);
      t.fired.push_back(leaf->type());
      t.threads.push_back(std::this_thread::get_id());
      // The new 30 s count from the test time at which the handler runs, not from the old expiry.
      if (leaf->type() == 2) leaf->start(30s);
    }
  }).handle;
  ASSERT_TRUE(t.ev);
  t.tree = evm.timer_tree_new(*t.ev).handle;
  ASSERT_TRUE(t.tree);
  t.retry = t.tree->leaf_new(1).handle;
  t.periodic = t.tree->leaf_new(2).handle;
  ASSERT_TRUE(t.retry && t.periodic);
}

// Copies under the lock, because the loop thread appends to the list.
std::vector<int> fired(Timers& t) {
  std::lock_guard g(t.m);
  return t.fired;
}

// The periodic leaf is due at 30 s and the retry leaf at 45 s. The advances stop at 29, 30, 45 and
// 60 s, so the periodic leaf, restarted at 30 s, is due again at 60 s.
TEST_F(SimEventsTest, LeavesExpireOnTheTestClockAndRunOnTheLoopThread) {
  Timers t;
  build(loop.evm(), t);
  t.periodic->start(30s);
  t.retry->start(45s);
  advance(29s);
  EXPECT_TRUE(fired(t).empty()) << "nothing is due before 30 s";
  advance(1s);
  EXPECT_EQ(fired(t), (std::vector<int>{2}));
  advance(15s);
  EXPECT_EQ(fired(t), (std::vector<int>{2, 1}));
  EXPECT_FALSE(t.retry->running()) << "a taken leaf counts as stopped";
  EXPECT_TRUE(t.periodic->running()) << "the handler started it again";
  advance(15s);  // 60 s: the restarted periodic leaf
  EXPECT_EQ(fired(t), (std::vector<int>{2, 1, 2}));
  // The clock jumps from 60 s to 660 s in one step. The leaf due at 90 s is taken once and
  // restarted from 660 s, so the periods that were jumped over are not made up.
  advance(10min);  // the retry leaf is not restarted; the periodic one fires once per advance
  EXPECT_EQ(fired(t), (std::vector<int>{2, 1, 2, 2}));
  std::lock_guard g(t.m);
  for (auto id : t.threads) EXPECT_EQ(id, loop.loop_id());
}

// Started at 0 s, the leaf is stopped at 20 s and stays silent past 30 s. Started at 40 s it would
// be due at 70 s, but the restart at 60 s moves that to 90 s: nothing at 80 s, one expiry at 90 s.
TEST_F(SimEventsTest, StopAndRestartMoveTheExpiry) {
  Timers t;
  build(loop.evm(), t);
  t.retry->start(30s);
  advance(20s);
  t.retry->stop();
  advance(20s);
  EXPECT_TRUE(fired(t).empty()) << "a stopped leaf never fires";
  t.retry->start(30s);
  advance(20s);
  t.retry->start(30s);  // started again while running: counts from now
  advance(20s);
  EXPECT_TRUE(fired(t).empty());
  advance(10s);
  EXPECT_EQ(fired(t), (std::vector<int>{1}));
}

TEST_F(SimEventsTest, TwoLeavesDueTogetherAreTakenInOneDispatch) {
  Timers t;
  build(loop.evm(), t);
  t.retry->start(30s);
  t.periodic->start(30s);
  // The count is taken as a difference, so dispatches made before this point do not matter.
  const long before = loop.core().dispatched();
  advance(30s);
  EXPECT_EQ(fired(t).size(), 2u);
  EXPECT_EQ(loop.core().dispatched() - before, 1) << "one signal of the tree's event for both leaves";
}

// Order is checked per poster only: the 2000 posts of the four threads may interleave freely, but
// the numbers of each poster must arrive as 0 to 499 without a gap or a repeat.
TEST_F(SimEventsTest, PostsFromManyThreadsRunOnceEachInTheirOrder) {
  constexpr int kThreads = 4, kEach = 500;
  std::mutex m;
  std::map<int, std::vector<int>> seen;
  std::vector<std::thread> posters;
  for (int p = 0; p < kThreads; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        loop.evm().post([&, p, i] {
          std::lock_guard g(m);
          seen[p].push_back(i);
        });
    });
  for (auto& th : posters) th.join();
  // With the posters joined, everything is already queued, so an idle loop means that all of it
  // has run.
  ASSERT_TRUE(loop.core().wait_idle());
  std::lock_guard g(m);
  for (int p = 0; p < kThreads; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kEach)) << "poster " << p;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[p][i], i) << "poster " << p;
  }
}

// Three signals that wait together give one run of the handler; a signal made after that run
// counts anew and gives the second.
TEST_F(SimEventsTest, SignalsBeforeTheDispatchMerge) {
  std::atomic<int> runs{0};
  auto ev = loop.evm().async_attach(129, [&] { ++runs; }).handle;
  // Held inside a dispatch so that the three signals queue behind it.
  std::atomic<bool> release{false};
  // This post is queued ahead of the signals, so they wait behind it even if the loop has not
  // reached it yet. Without it the loop could run the handler between two signals and the count
  // would vary.
  loop.evm().post([&] {
    while (!release) std::this_thread::yield();
  });
  ev->signal();
  ev->signal();
  ev->signal();
  release = true;
  ASSERT_TRUE(loop.core().wait_idle());
  EXPECT_EQ(runs, 1);
  ev->signal();
  ASSERT_TRUE(loop.core().wait_idle());
  EXPECT_EQ(runs, 2);
}

TEST(SimEvents, CloseEndsABlockedLoopAndRefusesLaterPosts) {
  common::ManualClock clock;
  RouterSim sim(clock);
  auto evm = sim.events().event_manager_create("/run/evloop/test/worker", 15).handle;
  // The core is fetched by the manager's name and held here, so it can still be asked after the
  // loop has ended.
  auto core = sim.event_manager("/run/evloop/test/worker");
  ASSERT_TRUE(core);
  std::atomic<bool> ended{false};
  std::thread t([&] {
    dravel::platform::Event ev;
    while (evm->block(ev) != dravel::platform::BlockResult::closed) evm->dispatch(ev);
    ended = true;
  });
  // Makes sure the thread really sits in block(), so that close() has to wake it and not merely be
  // noticed on the next call.
  ASSERT_TRUE(core->wait_idle());
  evm->close();
  t.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(core->post([] {}));
}

// No loop thread runs here; the test calls block() itself. The injected failure uses up the first
// call but not the queued post, which the second call hands out.
TEST(SimEvents, InjectedBlockFailureAnswersNoneThenTheEvent) {
  common::ManualClock clock;
  RouterSim sim(clock);
  auto evm = sim.events().event_manager_create("m", 0).handle;
  bool ran = false;
  evm->post([&] { ran = true; });
  sim.faults().fail("event_block", dravel::platform::kFailed, 1);
  dravel::platform::Event ev;
  EXPECT_EQ(evm->block(ev), dravel::platform::BlockResult::none);
  EXPECT_EQ(evm->block(ev), dravel::platform::BlockResult::event);
  evm->dispatch(ev);
  EXPECT_TRUE(ran);
}

// The first part fails one creation by the manager's full name. The loop then breaks one step of
// the chain event, tree, leaf at a time; each round stops at the broken step, since the next one
// needs its handle.
TEST(SimEvents, CreationCallsFailByName) {
  common::ManualClock clock;
  RouterSim sim(clock);
  sim.faults().fail("event_manager_create:/run/evloop/dravel/main", 0x1234, 1);
  auto a = sim.events().event_manager_create("/run/evloop/dravel/main", 0x70000004);
  EXPECT_FALSE(a);
  EXPECT_EQ(a.status, 0x1234);
  auto b = sim.events().event_manager_create("/run/evloop/dravel/main", 0x70000004);
  ASSERT_TRUE(b) << "the fault was for one call";
  for (const char* name : {"event_async_attach", "mtimer_tree_new", "mtimer_leaf_new"}) {
    sim.faults().fail(name, dravel::platform::kNoMemory, 1);
    auto ev = b.handle->async_attach(129, [] {});
    if (std::string(name) == "event_async_attach") {
      EXPECT_FALSE(ev);
      continue;
    }
    ASSERT_TRUE(ev);
    auto tree = b.handle->timer_tree_new(*ev.handle);
    if (std::string(name) == "mtimer_tree_new") {
      EXPECT_FALSE(tree);
      continue;
    }
    ASSERT_TRUE(tree);
    EXPECT_FALSE(tree.handle->leaf_new(1)) << name;
    // The fault was armed for one call, so the same tree gives a leaf on the second try.
    EXPECT_TRUE(tree.handle->leaf_new(1));
  }
}

}  // namespace
}  // namespace router_sim

namespace router_sim {
namespace {

// The same thread object serves both calls: the failed one must leave it without a thread, and the
// body must have run once in total, by the second call.
TEST(SimEvents, ThreadCreationFailsByName) {
  common::ManualClock clock;
  RouterSim sim(clock);
  sim.faults().fail("osag_pthread_create:pon_ifmon_thd", 0x99, 1);
  std::atomic<int> runs{0};
  common::OwnedThread t;
  EXPECT_EQ(sim.events().thread_create("pon_ifmon_thd", [&](std::stop_token) { ++runs; }, t), 0x99);
  EXPECT_FALSE(t.running());
  ASSERT_EQ(sim.events().thread_create("pon_ifmon_thd", [&](std::stop_token) { ++runs; }, t), 0);
  t.join();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace router_sim

namespace router_sim {
namespace {

TEST(SimEvents, OnTheRealClockALeafWakesTheLoopAtItsTime) {
  common::RealClock clock;
  RouterSim sim(clock);
  LoopRunner loop(sim.events().event_manager_create("/run/evloop/test/real", 0).handle);
  std::atomic<bool> fired{false};
  // Declared ahead of the event so that the handler can refer to it; it is filled in before any
  // leaf is started.
  std::unique_ptr<dravel::platform::TimerTree> tree;
  auto ev = loop.evm().async_attach(129, [&] {
    while (tree->next_expired()) fired = true;
  }).handle;
  tree = loop.evm().timer_tree_new(*ev).handle;
  auto leaf = tree->leaf_new(2).handle;
  ASSERT_TRUE(loop.core().wait_idle());  // the loop sleeps with no deadline
  // Read before the leaf is started, so the measured time cannot come out shorter than the leaf's
  // 40 ms.
  const auto start = std::chrono::steady_clock::now();
  leaf->start(std::chrono::milliseconds(40));
  ASSERT_TRUE(common::eventually([&] { return fired.load(); }, std::chrono::seconds(5), std::chrono::milliseconds(1)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(40));
  EXPECT_LT(waited, std::chrono::seconds(2)) << "woken by the started leaf, not by the hour-long cap";
  // The handler uses locals that are destroyed before the runner, which was declared earlier, so
  // the loop is stopped while they still exist.
  loop.stop();
}

}  // namespace
}  // namespace router_sim
