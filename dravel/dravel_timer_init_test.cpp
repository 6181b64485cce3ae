// The timer context on a simulator event manager, run by the test thread as
// its owner: leaves on the test clock, expiries through the asynchronous
// event to the handlers.

#include "dravel/dravel_timer_init.h"

#include <gtest/gtest.h>

#include "dravel/dravel_host.h"
#include "testing/router_sim/router_sim.h"

namespace dravel {
namespace {

using namespace std::chrono_literals;

// Fixture with a bare context: just the platform, the trace target and the main event manager.
// Each test calls dravel_timer_init itself, before the loop starts.
class DravelTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dravel_tracebuf_init(sim_.trace()), 0);
    ctx_.platform = &sim_;
    auto evm = sim_.events().event_manager_create("/run/evloop/dravel/main", 0x70000004);
    ASSERT_TRUE(evm);
    ctx_.main_evloop = std::move(evm.handle);
  }
  void TearDown() override {
    stop_loop();
    // Drops the global trace target, which would otherwise outlive this test's simulator.
    dravel_trace_set_target(nullptr);
  }

  // The loop runs on a thread of its own, as the main loop does; the test
  // reaches the timers only by posting to it.
  void start_loop() {
    loop_ = common::OwnedThread("timer-loop", [this](std::stop_token) { dravel_worker_loop(*ctx_.main_evloop); });
  }
  // Posts the work and waits until the loop is idle, so lambdas may capture the caller's locals by
  // reference.
  void on_loop(std::function<void()> fn) {
    auto core = sim_.event_manager("/run/evloop/dravel/main");
    ASSERT_TRUE(core->post(std::move(fn)));
    ASSERT_TRUE(core->wait_idle());
  }
  // Moves the clock, then waits for the expiries to be handled, so counters can be checked at
  // once.
  void advance(common::Clock::duration d) {
    clock_.advance(d);
    ASSERT_TRUE(sim_.event_manager("/run/evloop/dravel/main")->wait_idle());
  }
  void stop_loop() {
    // Closing makes the blocked loop return; joining first would wait forever.
    ctx_.main_evloop->close();
    loop_.join();
  }
  bool traced(const char* buf, const std::string& text) {
    // No waiting time: the callers have already waited for the work that writes the line.
    return sim_.trace_sim().buffer(buf)->wait_for(text, 0ms);
  }

  common::ManualClock clock_;
  router_sim::RouterSim sim_{clock_};
  DravelCtx ctx_;
  common::OwnedThread loop_;  // last: joined before the context goes
};

TEST_F(DravelTimerTest, RetryCountsUpAndStopResetsIt) {
  ASSERT_EQ(dravel_timer_init(&ctx_, {}), 0);
  DravelTimer* t = ctx_.timer.get();
  std::atomic<int> fired{0};
  t->retry_handler = [&](DravelTimer& tt) {
    ++fired;
    // Starts again after the first and second expiry only; the third ends the chain.
    if (fired < 3) dravel_timer_start(&tt);
  };
  start_loop();
  on_loop([t] { dravel_timer_start(t); });
  EXPECT_TRUE(traced("dravel/event", "Start the Re-try timer (retry count 1)"));
  advance(29s);
  EXPECT_EQ(fired.load(), 0);
  // The clock stands at 29 s here. The rounds reach 30, 60, 90 and 120 s, each followed by 29 s of
  // silence, so the retries fire 1, 2, 3 and again 3 times in total.
  for (int i = 1; i <= 4; ++i) {
    advance(1s);
    EXPECT_EQ(fired.load(), std::min(i, 3));
    advance(29s);
  }
  EXPECT_EQ(fired.load(), 3) << "a handler that does not start again ends the retries";
  uint8_t count = 0;
  on_loop([&] { count = t->retry_count; });
  // One start from the test and two from the handler make 3; an expiry does not change the count.
  EXPECT_EQ(count, 3) << "the count stays until a stop";
  on_loop([&] {
    dravel_timer_stop(t);
    count = t->retry_count;
  });
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(traced("dravel/event", "Stop the Re-try timer"));
}

TEST_F(DravelTimerTest, PeriodicLeafRestartsItselfUntilStopped) {
  std::atomic<int> ticks{0};
  ASSERT_EQ(dravel_timer_init(&ctx_, [&](DravelCtx& c) {
              // The handler must receive the host context itself, not a copy.
              EXPECT_EQ(&c, &ctx_);
              ++ticks;
            }),
            0);
  start_loop();
  on_loop([this] { dravel_edm_timer_start(ctx_.timer.get()); });
  EXPECT_TRUE(traced("dravel/event", "OPDATA timer started now"));
  for (int i = 1; i <= 3; ++i) {
    advance(30s);
    EXPECT_EQ(ticks.load(), i);
  }
  on_loop([this] { dravel_edm_timer_stop(ctx_.timer.get()); });
  EXPECT_TRUE(traced("dravel/event", "OPDATA timer is stopped"));
  // Three whole periods, in which a leaf that was still running would have fired again.
  advance(90s);
  EXPECT_EQ(ticks.load(), 3);
}

TEST_F(DravelTimerTest, MissingTimerContext) {
  struct Case {
    std::function<void()> call;
    const char* text;
  };
  const Case cases[] = {
      {[] { dravel_timer_start(nullptr); }, "dravel_timer_start: timer_ptr is NULL"},
      {[] { dravel_timer_stop(nullptr); }, "dravel_timer_stop: timer_ptr is NULL"},
      {[] { dravel_edm_timer_start(nullptr); }, "dravel_edm_timer_start: timer_ptr is NULL"},
      {[] { dravel_edm_timer_stop(nullptr); }, "dravel_edm_timer_stop: timer_ptr is NULL"},
      {[] { dravel_timer_handler(nullptr); }, "Timer_hdlr: ctx/ec ptr is NULL"},
      {[this] { dravel_timer_destroy(ctx_); }, "dravel_timer_destroy: timer_ptr is NULL"},
      {[] { EXPECT_EQ(dravel_timer_init(nullptr, {}), -1); }, "dravel_timer_init: dravel_ptr is NULL"},
  };
  for (const auto& c : cases) {
    // No loop is running, so these calls are made directly on the test thread.
    c.call();
    EXPECT_TRUE(traced("dravel/error", c.text)) << c.text;
  }
}

TEST_F(DravelTimerTest, CreationFailures) {
  struct Case {
    const char* call;
    int result;
    const char* text;
  };
  // The leaf case expects 0 because the fault hits only the first leaf made, the retry leaf; a
  // failed periodic leaf would give 22.
  const Case cases[] = {
      {"event_async_attach", 22, "timer event async attach failed"},
      {"mtimer_tree_new", 22, "timer event mtimer_tree_new() failed"},
      {"mtimer_leaf_new", 0, "retry_periodic mtimer_leaf_new() failed"},
  };
  for (const auto& c : cases) {
    sim_.faults().fail(c.call, platform::kFailed, 1);
    EXPECT_EQ(dravel_timer_init(&ctx_, {}), c.result) << c.call;
    EXPECT_TRUE(traced("dravel/error", c.text)) << c.call;
    // Even a failed init leaves the context in place, so the caller has something to destroy.
    ASSERT_TRUE(ctx_.timer);
    // Starts and stops work without the missing parts.
    dravel_timer_start(ctx_.timer.get());
    dravel_timer_stop(ctx_.timer.get());
    // Leaves no context behind for the next case.
    dravel_timer_destroy(ctx_);
    EXPECT_FALSE(ctx_.timer);
  }
}

}  // namespace
}  // namespace dravel
