#include "kesta/runtime/exit_flag.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <future>
#include <thread>

#include "testing/support/common/wait_testing.h"

namespace kesta {
namespace {

using namespace std::chrono_literals;

class CountingApp : public Application {
 public:
  void close() override { ++closes; }
  std::atomic<int> closes{0};
};

class ExitFlagTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_exit_flag(); }
  void TearDown() override {
    set_application_reference(nullptr);
    clear_exit_flag();
  }
};

TEST_F(ExitFlagTest, SleepReturnsAtOnceOnceTheFlagIsSet) {
  common::ManualClock clock;
  common::ScopedDefaultClock use(clock);
  EXPECT_TRUE(is_running());
  shutdown();
  EXPECT_FALSE(is_running());
  EXPECT_FALSE(kesta_sleep(3600s));  // the manual clock never moves: only the flag ends it
}

TEST_F(ExitFlagTest, ShutdownFromAnotherThreadEndsASleepAndClosesTheApplication) {
  common::ManualClock clock;
  common::ScopedDefaultClock use(clock);
  CountingApp app;
  set_application_reference(&app);
  std::atomic<int> calls{0};
  ExitCallback cb = on_exit([&] { ++calls; });
  auto sleeper = std::async(std::launch::async, [] { return kesta_sleep(10s); });
  ASSERT_TRUE(clock.await_waiters(1));
  std::thread closer([] { shutdown(); });
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sleeper.get());
  closer.join();
  shutdown();  // again: the application is closed again, the callbacks ran once
  EXPECT_EQ(app.closes.load(), 2);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ExitFlagTest, SleepRunsItsTimeOnTheClock) {
  common::ManualClock clock;
  common::ScopedDefaultClock use(clock);
  auto sleeper = std::async(std::launch::async, [] { return kesta_sleep(10s); });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(9s);
  EXPECT_EQ(sleeper.wait_for(20ms), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sleeper.get());
}

TEST_F(ExitFlagTest, DroppedCallbackIsNotRunAndLateOneRunsAtOnce) {
  int dropped = 0, late = 0;
  { ExitCallback cb = on_exit([&] { ++dropped; }); }
  shutdown();
  EXPECT_EQ(dropped, 0);
  ExitCallback cb = on_exit([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// Closes the way the daemon's application does: by posting to its loop.
class LoopApp : public Application {
 public:
  explicit LoopApp(asio::io_context& loop) : loop_(loop) {}
  void close() override {
    asio::post(loop_, [this] { closed = true; });
  }
  bool closed = false;  // the loop's thread only

 private:
  asio::io_context& loop_;
};

// The asynchronous shutdown yields its 10 ms on the loop, so the close it
// posted has run when the caller goes on.
TEST_F(ExitFlagTest, AsyncShutdownYieldsTenMillisecondsOnTheLoop) {
  common::ManualClock clock;
  common::ScopedDefaultClock use(clock);
  asio::io_context loop;
  LoopApp app(loop);
  set_application_reference(&app);
  std::atomic<bool> resumed{false};
  bool closed_on_resume = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await async_shutdown();
        closed_on_resume = app.closed;
        resumed = true;
      },
      asio::detached);
  // Runs once the coroutine has armed its pause: the clock must not move
  // between the shutdown and the reading of the pause's start.
  std::promise<void> armed;
  asio::post(loop, [&] { armed.set_value(); });
  std::thread runner([&] { loop.run(); });
  const bool was_armed = armed.get_future().wait_for(10s) == std::future_status::ready;
  if (!was_armed) loop.stop();
  if (!was_armed) runner.join();
  ASSERT_TRUE(was_armed);
  EXPECT_FALSE(is_running());
  clock.advance(9ms);
  std::this_thread::sleep_for(50ms);  // the loop reads the clock every real millisecond
  EXPECT_FALSE(resumed.load());
  clock.advance(1ms);
  EXPECT_TRUE(common::eventually([&] { return resumed.load(); }));
  if (!resumed) loop.stop();
  runner.join();  // the loop ran out of work
  EXPECT_TRUE(closed_on_resume);
}

}  // namespace
}  // namespace kesta
