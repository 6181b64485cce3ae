/*
 * Raises real signals and runs the loop until their effects show. The death test does so in a
 * child process, because the second SIGTERM has to kill it. The dump test checks repeated
 * delivery, then silence after clear_dump.
 */
#include "kesta/runtime/signals.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <csignal>
#include <cstdio>

#include "kesta/runtime/exit_flag.h"

namespace kesta {
namespace {

// The first SIGTERM sets the exit flag on the loop; the second one takes
// the default action and ends the process.
TEST(KestaSignalsDeathTest, FirstSignalSetsTheFlagSecondKills) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child polls for up to 500 turns of 10 ms, 5 s in all. The second raise must end it before
  // "survived" is printed, as KilledBySignal does not accept a normal exit.
  EXPECT_EXIT(
      {
        asio::io_context loop{1};
        SignalHandlers handlers(loop);
        std::fprintf(stderr, "running before: %d\n", is_running() ? 1 : 0);
        std::raise(SIGTERM);
        for (int i = 0; i < 500 && is_running(); ++i) loop.run_for(std::chrono::milliseconds(10));
        std::fprintf(stderr, "running after: %d\n", is_running() ? 1 : 0);
        std::fflush(stderr);
        std::raise(SIGTERM);
        loop.run_for(std::chrono::seconds(2));
        std::fprintf(stderr, "survived\n");
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "running before: 1\nrunning after: 0\n");
}

TEST(KestaSignals, DumpSignalsReachTheirCallbacksOnTheLoop) {
  asio::io_context loop{1};
  SignalHandlers handlers(loop);
  int usr1 = 0, usr2 = 0;
  handlers.install_dump([&] { ++usr1; }, [&] { ++usr2; });
  auto until = [&](auto pred) {
    for (int i = 0; i < 500 && !pred(); ++i) loop.run_for(std::chrono::milliseconds(10));
    return pred();
  };
  std::raise(SIGUSR1);
  ASSERT_TRUE(until([&] { return usr1 == 1; }));
  std::raise(SIGUSR2);
  ASSERT_TRUE(until([&] { return usr2 == 1; }));
  // A repeat of the same signal shows that the wait was armed again.
  std::raise(SIGUSR1);
  ASSERT_TRUE(until([&] { return usr1 == 2; }));
  EXPECT_EQ(usr2, 1);
  handlers.clear_dump();  // the dump's target is gone: the signal does nothing
  std::raise(SIGUSR1);
  // There is no effect to wait for, so the loop gets a fixed time.
  loop.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(usr1, 2);
  EXPECT_TRUE(is_running());
}

}  // namespace
}  // namespace kesta
