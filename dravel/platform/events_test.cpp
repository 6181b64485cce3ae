// Thread creation through the platform: the real-time signals the platform
// keeps for itself are blocked in the new thread and in its creator.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "dravel/platform/events.h"

namespace dravel::platform {
namespace {

bool blocked(int sig) {
  sigset_t cur;
  pthread_sigmask(SIG_SETMASK, nullptr, &cur);
  return sigismember(&cur, sig) == 1;
}

TEST(OsagThread, BlocksTheTwoRealTimeSignalsInCreatorAndThread) {
  // A creator thread of its own, so that the test's main thread keeps its mask.
  bool creator_before = true, creator_after = false;
  std::atomic<bool> in_thread_6{false}, in_thread_10{false}, in_thread_usr1{true};
  std::string name;
  std::thread creator([&] {
    creator_before = blocked(SIGRTMIN + 6) || blocked(SIGRTMIN + 10);
    auto t = osag_pthread_create("dravel_test_thd", [&](std::stop_token) {
      in_thread_6 = blocked(SIGRTMIN + 6);
      in_thread_10 = blocked(SIGRTMIN + 10);
      in_thread_usr1 = blocked(SIGUSR1);
      name = common::thread_name();
    });
    t.join();
    creator_after = blocked(SIGRTMIN + 6) && blocked(SIGRTMIN + 10);
  });
  creator.join();
  EXPECT_FALSE(creator_before);
  EXPECT_TRUE(creator_after);
  EXPECT_TRUE(in_thread_6);
  EXPECT_TRUE(in_thread_10);
  EXPECT_FALSE(in_thread_usr1) << "only those two";
  EXPECT_EQ(name, "dravel_test_thd");
}

// The service form: the same thread, started through the platform object.
class PlainEvents final : public EventSystem {
 public:
  Made<EventManager> event_manager_create(const std::string&, std::uint32_t) override { return {}; }
  Made<EventManager> light_event_manager_create(const std::string&) override { return {}; }
  Clock& clock() override { return clock_; }

 private:
  common::ManualClock clock_;
};

TEST(OsagThread, TheServiceCallStartsTheThread) {
  PlainEvents ev;
  std::atomic<bool> ran{false}, masked{false};
  common::OwnedThread t;
  std::thread creator([&] {
    ASSERT_EQ(ev.thread_create("dravel_svc_thd", [&](std::stop_token) {
      masked = blocked(SIGRTMIN + 6) && blocked(SIGRTMIN + 10);
      ran = true;
    }, t), kOk);
    t.join();
  });
  creator.join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(masked);
}

}  // namespace
}  // namespace dravel::platform
