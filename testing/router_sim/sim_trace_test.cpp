// Trace buffers as bounded files and the router log of the simulator.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "testing/router_sim/router_sim.h"
#include "testing/support/common/logging_testing.h"

namespace router_sim {
namespace {

using common::logging::slurp;
using common::logging::split_lines;

// sim is constructed from clock, so clock must stay declared first: it is then built before sim
// and destroyed after it.
class SimTraceTest : public ::testing::Test {
 protected:
  common::ManualClock clock;
  RouterSim sim{clock};
};

// The 2000 records come to 88890 bytes, more than twice the limit, so the store has to drop old
// ones while the loop runs.
TEST_F(SimTraceTest, BufferFileStaysWithinItsSizeAndKeepsTheNewestRecords) {
  auto buf = sim.trace().tracebuf_init2("dravel/error", 32768);
  ASSERT_TRUE(buf);
  auto store = sim.trace_sim().buffer("dravel/error");
  ASSERT_TRUE(store);
  for (int i = 0; i < 2000; ++i) {
    buf.handle->tbtrace(dravel::platform::kTraceRecordFlags, fmt::format("dravel_utls.cpp:{}", i),
                        fmt::format("record {:04d} of the test", i));
    // Asked after each write, so that passing the limit between two drops is caught as well.
    ASSERT_LE(std::filesystem::file_size(store->file()), 32768u) << "after record " << i;
  }
  const auto lines = split_lines(slurp(store->file()));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "dravel_utls.cpp:1999 record 1999 of the test");
  EXPECT_NE(lines.front(), "dravel_utls.cpp:0 record 0000 of the test") << "the oldest records went";
  EXPECT_EQ(store->lines(), lines) << "the file holds what the store holds";
  // Dropped records still count.
  EXPECT_EQ(store->count(), 2000u);
}

TEST_F(SimTraceTest, EachRecordIsOneLine) {
  auto buf = sim.trace().tracebuf_init2("dravel/event", 0x400000).handle;
  buf->tbtrace(0, "a.cpp:1", "two\nlines\r");
  buf->tbtrace(0, "a.cpp:2", "");
  const auto lines = split_lines(slurp(sim.trace_sim().buffer("dravel/event")->file()));
  // The line feed and the carriage return each become a blank, hence the one after "lines"; an
  // empty text still leaves the blank that follows the place.
  EXPECT_EQ(lines, (std::vector<std::string>{"a.cpp:1 two lines ", "a.cpp:2 "}));
}

TEST_F(SimTraceTest, RecordsFromManyThreadsStayWhole) {
  // 1200 records of at most 28 bytes fit well within this size, so none is dropped and the exact
  // count can be checked.
  auto buf = sim.trace().tracebuf_init2("dravel/event", 0x400000).handle;
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) buf->tbtrace(0, fmt::format("t.cpp:{}", t), fmt::format("thread {} record {}", t, i));
    });
  for (auto& t : ts) t.join();
  const auto lines = split_lines(slurp(sim.trace_sim().buffer("dravel/event")->file()));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    int t = -1, i = -1;
    // The %*d reads the thread number without storing it, so a full match returns 2. The next
    // check rebuilds the line and so compares that number with the one in the place.
    ASSERT_EQ(std::sscanf(l.c_str(), "t.cpp:%d thread %*d record %d", &t, &i), 2) << l;
    ASSERT_EQ(l, fmt::format("t.cpp:{} thread {} record {}", t, t, i));
    // Threads may interleave, but each makes its calls in sequence, so its own numbers must rise
    // by one from 0.
    EXPECT_EQ(i, next[t]++) << "each thread's records in its order";
  }
}

TEST_F(SimTraceTest, OperatorMessagesAndSyslogShareTheRouterLog) {
  dravel::platform::MessageDescriptor d{"PON_APP", "L2", "CONFIG_FAILED", 2, 0x20050000,
                                        "PON App failed to %s. %s failed since %s"};
  ASSERT_EQ(sim.trace().oper_errmsg(d, 2, {"Install", "Installation", "VRF does not exists"}), 0);
  sim.trace().zqr_syslog(0, "dravel_tracebuf_init: Failed to initiate err tracebuf buffer: x");
  const auto lines = split_lines(slurp(sim.trace_sim().log_file()));
  ASSERT_EQ(lines.size(), 2u);
  const auto m = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(m["facility"], "PON_APP");
  EXPECT_EQ(m["sub_facility"], "L2");
  EXPECT_EQ(m["mnemonic"], "CONFIG_FAILED");
  EXPECT_EQ(m["severity"], 2);
  EXPECT_EQ(m["id"], 0x20050000);
  EXPECT_EQ(m["args"], nlohmann::ordered_json({"Install", "Installation", "VRF does not exists"}));
  EXPECT_EQ(m["text"], "PON App failed to Install. Installation failed since VRF does not exists");
  const auto s = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_EQ(s["kind"], "syslog");
  EXPECT_EQ(s["level"], 0);
  // The entry is already logged and the condition is tested before any sleep, so the short limit
  // is enough.
  EXPECT_TRUE(sim.trace_sim().wait_for_log("Failed to initiate err tracebuf", std::chrono::milliseconds(10)));
}

TEST_F(SimTraceTest, BufferCreationFailsByName) {
  // The fault names one buffer, so dravel/error can still be created.
  sim.faults().fail("tracebuf_init2:dravel/event", 0x77);
  EXPECT_TRUE(sim.trace().tracebuf_init2("dravel/error", 32768));
  auto ev = sim.trace().tracebuf_init2("dravel/event", 0x400000);
  EXPECT_FALSE(ev);
  EXPECT_EQ(ev.status, 0x77);
  // One name is empty, one holds "..", one holds a blank, which is not an allowed character. The
  // size 100 is valid, so the name alone causes the refusal.
  for (const char* bad : {"", "../escape", "dravel/err or"})
    EXPECT_FALSE(sim.trace().tracebuf_init2(bad, 100)) << bad;
}

}  // namespace
}  // namespace router_sim
