#include "wuro/lib/request_engine.h"

#include <gtest/gtest.h>

#include <deque>

#include "testing/support/common/logging_testing.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;

// A store the test fills; frames are "<mine> <segment number> <last>
// <payload>", number 0xFF meaning a whole answer and <mine> 1 standing for
// the tag the request went out with (0 for the one before it).
class Store final : public AnswerSource {
 public:
  void drain() override { frames.clear(); }
  std::optional<Bytes> next_frame(common::Clock::time_point, bool) override {
    if (frames.empty()) return std::nullopt;
    Bytes f = frames.front();
    frames.pop_front();
    return f;
  }
  AnswerPiece classify(Bytes f, std::uint32_t tag) override {
    const bool ours = (f[0] == 1 ? sent_tag : sent_tag - 1) == tag;
    if (f[1] == 0xFF) return AnswerPiece::whole(f, ours);
    return AnswerPiece::segment(f[1], f[2] != 0, Bytes{f[3]}, ours);
  }
  std::deque<Bytes> frames;
  std::uint32_t sent_tag = 0;
};

TEST(RequestEngine, TagsWrapInTheirRangeAndTheGateIsFreedOnceWhateverHappensToTheExchange) {
  LogCapture cap("WURO");
  common::ManualClock clock;
  clock.set_auto_advance(true);
  RequestEngine e({"ONU x", "OMCI", &clock, std::chrono::seconds(75), 1, 0xFFFF, 0xFFFE, 16});
  {
    auto ex = e.open();
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->next_tag(), 0xFFFFu);
    EXPECT_EQ(ex->next_tag(), 1u);
    EXPECT_EQ(ex->last_tag(), 1u);
    // Moved on: only the last holder frees the gate.
    Exchange moved = std::move(*ex);
    EXPECT_FALSE(ex->holds());
    EXPECT_TRUE(moved.holds());
    const auto t0 = clock.now();
    EXPECT_FALSE(e.open()) << "the gate is held";
    EXPECT_EQ(clock.now() - t0, std::chrono::seconds(75));
  }
  const auto t0 = clock.now();
  EXPECT_TRUE(e.open());
  EXPECT_EQ(clock.now(), t0);
  EXPECT_FALSE(cap.has(Level::Error, "ReqPending unlock failed"));
  EXPECT_EQ(e.last_tag(), 1u);
}

TEST(RequestEngine, SegmentsJoinOnlyBehindTheirOwnFirstSegment) {
  common::ManualClock clock;
  RequestEngine e({"OLT x", "PAXU", &clock, std::chrono::seconds(75), 1, 0x7F, 5, 16});
  struct Case {
    const char* what;
    std::vector<Bytes> frames;
    RawReply::Outcome outcome;
    Bytes body;
  };
  const Case cases[] = {
      {"in order", {{1, 0, 0, 'a'}, {0, 1, 0, 'b'}, {0, 2, 1, 'c'}}, RawReply::Outcome::answered, {'a', 'b', 'c'}},
      {"late segments of an earlier answer first",
       {{0, 1, 0, 'x'}, {0, 2, 1, 'y'}, {1, 0, 0, 'a'}, {0, 1, 1, 'b'}},
       RawReply::Outcome::answered,
       {'a', 'b'}},
      {"an earlier set whole, then ours", {{0, 0, 0, 'x'}, {0, 1, 1, 'y'}, {1, 0, 1, 'a'}}, RawReply::Outcome::answered, {'a'}},
      {"a whole answer with another tag is passed over", {{0, 0xFF, 0, 'x'}, {1, 0xFF, 0, 'w'}}, RawReply::Outcome::answered,
       {1, 0xFF, 0, 'w'}},
      {"the last segment ends the set", {{1, 0, 0, 'a'}, {0, 2, 1, 'c'}, {0, 1, 0, 'b'}}, RawReply::Outcome::incomplete, {}},
      {"past the bound", {{1, 0, 0, 'a'}, {0, 16, 1, 'z'}}, RawReply::Outcome::timed_out, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Store s;
    auto ex = e.open();
    ASSERT_TRUE(ex);
    auto r = ex->request(s, std::chrono::seconds(3), [&] {
      s.sent_tag = ex->next_tag();
      s.frames.assign(c.frames.begin(), c.frames.end());
      return true;
    });
    EXPECT_EQ(r.outcome, c.outcome);
    if (c.outcome == RawReply::Outcome::answered) {
      EXPECT_EQ(*r.body, c.body);
    }
    if (c.outcome == RawReply::Outcome::incomplete) {
      EXPECT_EQ(r.missing_segment, 1u);
    }
  }
  // A request that does not go out is not awaited.
  Store s;
  EXPECT_EQ(e.request(s, std::chrono::seconds(3), [] { return false; }).outcome, RawReply::Outcome::not_sent);
}

}  // namespace
}  // namespace wuro
