#include "wuro/wuro3/olt_log_pump.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "common/thread.h"
#include "wuro/wuro3/olt_events.h"
#include "testing/support/wuro/wuro3/olt_test_fixture.h"

namespace wuro {
namespace {

using namespace olt_testing;
using namespace std::chrono_literals;
using common::logging::Level;
using common::logging::LogCapture;

// The pump runs for real on its thread; its one-second pace comes from the
// test clock, moved only once the pump is waiting.
class OltLogPumpTest : public OltFixture {
 protected:
  void SetUp() override {
    olt_emu_->set_host(emu::parse_mac(kHost));
    olt = std::make_shared<Olt>(kOlt, options_, std::nullopt, false, false, nullptr, nullptr, mgmt_, services_);
    events = OltEvents::attach(olt);
    ASSERT_TRUE(events->enableLogEvents(true, make_olt_log_callback([this](const std::shared_ptr<Olt>& o,
                                                                          const json& entry) { seen(o, entry); })));
    // From here on only the pump waits on the clock.
    clock_.set_auto_advance(false);
  }
  void TearDown() override {
    pump.reset();
    events.reset();
    olt.reset();
  }

  void seen(const std::shared_ptr<Olt>& o, const json& entry) {
    std::unique_lock lk(m);
    texts.push_back(entry["Text"].get<std::string>());
    thread_names.push_back(common::thread_name());
    same_olt = same_olt && o == olt;
    cv.notify_all();
    cv.wait_for(lk, 10s, [&] { return !block_callback; });
  }
  bool wait_texts(std::size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 10s, [&] { return texts.size() >= n; });
  }
  // Lets the pump's one-second wait end once it is waiting.
  void next_second() {
    ASSERT_TRUE(clock_.await_waiters(1));
    clock_.advance(1s);
  }
  void log(const std::string& text) { ASSERT_TRUE(olt_emu_->send_log_event({1000, 3, "pon", text, ""})); }

  std::shared_ptr<Olt> olt;
  std::shared_ptr<OltEvents> events;
  std::unique_ptr<OltLogger> pump;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::vector<std::string> thread_names;
  bool same_olt = true;
  bool block_callback = false;
};

TEST_F(OltLogPumpTest, HandsLogEventsToCallbacksOnItsThreadOnceASecond) {
  pump = std::make_unique<OltLogger>([this] { return std::vector<std::shared_ptr<Olt>>{olt}; }, &clock_);
  pump->start();
  EXPECT_TRUE(pump->running());
  ASSERT_TRUE(pump->wait_passes(1, 10s));
  log("first");
  log("second");
  next_second();
  ASSERT_TRUE(wait_texts(2));
  log("third");
  next_second();
  ASSERT_TRUE(wait_texts(3));
  {
    std::lock_guard g(m);
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
    for (const auto& n : thread_names) EXPECT_EQ(n, "OLT Logger");
    EXPECT_TRUE(same_olt);
  }
  // Stop never waits for the pump's second to pass.
  pump->stop();
  pump->join();
  EXPECT_FALSE(pump->running());
}

TEST_F(OltLogPumpTest, HoldWaitsForThePassInProgress) {
  pump = std::make_unique<OltLogger>([this] { return std::vector<std::shared_ptr<Olt>>{olt}; }, &clock_);
  {
    std::lock_guard g(m);
    block_callback = true;
  }
  pump->start();
  ASSERT_TRUE(pump->wait_passes(1, 10s));
  log("slow");
  next_second();
  ASSERT_TRUE(wait_texts(1));  // the pump is now inside the callback
  auto held = std::async(std::launch::async, [this] { return pump->hold().owns_lock(); });
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
  {
    std::lock_guard g(m);
    block_callback = false;
    cv.notify_all();
  }
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(held.get());
  pump->stop();
}

TEST_F(OltLogPumpTest, ACallbackMayTakeTheHoldOnThePumpThread) {
  std::promise<bool> owned;
  auto cb = make_olt_log_callback([&](const std::shared_ptr<Olt>&, const json&) {
    auto h = pump->hold();
    owned.set_value(h.owns_lock());
  });
  ASSERT_TRUE(events->enableLogEvents(true, cb));
  pump = std::make_unique<OltLogger>([this] { return std::vector<std::shared_ptr<Olt>>{olt}; }, &clock_);
  pump->start();
  ASSERT_TRUE(pump->wait_passes(1, 10s));
  log("x");
  next_second();
  auto f = owned.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

TEST_F(OltLogPumpTest, AThrowingCallbackDoesNotEndThePump) {
  auto bad = make_olt_log_callback([](const std::shared_ptr<Olt>&, const json&) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(events->enableLogEvents(true, bad));
  pump = std::make_unique<OltLogger>([this] { return std::vector<std::shared_ptr<Olt>>{olt}; }, &clock_);
  LogCapture cap("WURO");
  pump->start();
  ASSERT_TRUE(pump->wait_passes(1, 10s));
  log("one");
  next_second();
  ASSERT_TRUE(wait_texts(1));
  log("two");
  next_second();
  ASSERT_TRUE(wait_texts(2));
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:0a:01  Log event processing failed: boom"));
  EXPECT_TRUE(pump->running());
}

}  // namespace
}  // namespace wuro
