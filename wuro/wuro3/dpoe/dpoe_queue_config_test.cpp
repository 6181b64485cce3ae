/*
 * Exercises the layout and threshold classes as plain values, then DpoeQueue over a real transport
 * whose frames are scripted. The value tests compare the nested JSON form, the dump text and the
 * logged errors, and check that refused calls leave the object unchanged. The queue tests share a
 * fixture that records each sent frame and, when a test sets respond, feeds an answer back. They
 * then inspect the request's object id and bytes, the returned numbers and the kept device code.
 */
#include "wuro/wuro3/dpoe/dpoe_queue_config.h"

#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/lib/dpoe/dpoe_test_source.h"
#include "wuro/lib/dpoe/dpoe_frames.h"
#include "wuro/lib/dpoe/dpoe_messages.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;
using Queues = DpoeLlidQueueConfig::Queues;

TEST(DpoeLlidQueueConfig, DefaultIsOneLlidAndOnePortOfFifty) {
  DpoeLlidQueueConfig c;
  EXPECT_EQ(c.getNumLlids(), 1);
  EXPECT_EQ(c.getNumPorts(), 1);
  auto [us, ds] = c.toEoamRep();
  EXPECT_EQ(us, json::parse("[[1, [50]]]"));
  EXPECT_EQ(ds, json::parse("[[1, [50]]]"));
  // make() goes through Params, so this ties its defaults to those of the constructor.
  EXPECT_EQ(c, *DpoeLlidQueueConfig::make());
}

// Covers both ways to describe a layout, by counts or by explicit lists, and the refusal of empty
// lists.
TEST(DpoeLlidQueueConfig, ConstructionTable) {
  struct Case {
    const char* name;
    DpoeLlidQueueConfig::Params p;
    const char* us;  // null: construction refused
    const char* ds;
    const char* error;
  };
  // The Params values are positional: LLID count, queues, size and list, then the same four for
  // ports. In the first case 3, 2, 10 gives three LLIDs of [10, 10]; in the second the 9s are
  // ignored because lists are given, and [4, 5] is repeated for 2 LLIDs.
  const Case cases[] = {
      {"counts and sizes", {3, 2, 10, std::nullopt, 2, 1, 7, std::nullopt}, "[[2,[10,10]],[2,[10,10]],[2,[10,10]]]",
       "[[1,[7]],[1,[7]]]", nullptr},
      {"given lists win over counts", {2, 9, 9, Queues{4, 5}, 1, 9, 9, Queues{6}}, "[[2,[4,5]],[2,[4,5]]]",
       "[[1,[6]]]", nullptr},
      {"no ports", {1, 1, 50, std::nullopt, 0, 1, 50, std::nullopt}, "[[1,[50]]]", "[]", nullptr},
      {"empty LLID list", {1, 1, 50, Queues{}, 1, 1, 50, std::nullopt}, nullptr, nullptr, "llidQueues list is empty"},
      {"empty port list", {1, 1, 50, std::nullopt, 1, 1, 50, Queues{}}, nullptr, nullptr, "portQueues list is empty"},
  };
  for (const auto& c : cases) {
    // Created inside the loop so that each case is matched against its own messages.
    LogCapture cap("WURO");
    auto cfg = DpoeLlidQueueConfig::make(c.p);
    if (!c.us) {
      EXPECT_FALSE(cfg) << c.name;
      EXPECT_TRUE(cap.has(Level::Error, c.error)) << c.name;
      // A refused case has no layout to compare, and its us and ds are null, which must not reach
      // json::parse.
      continue;
    }
    ASSERT_TRUE(cfg) << c.name;
    auto [us, ds] = cfg->toEoamRep();
    EXPECT_EQ(us, json::parse(c.us)) << c.name;
    EXPECT_EQ(ds, json::parse(c.ds)) << c.name;
  }
}

// One given list fills both LLIDs, so a change to LLID 0 would show in LLID 1 if they shared
// storage. The second half asks the same of two whole configs.
TEST(DpoeLlidQueueConfig, EntriesAreIndependentCopies) {
  auto c = *DpoeLlidQueueConfig::make({2, 1, 50, Queues{8, 9}, 1, 1, 50, std::nullopt});
  ASSERT_TRUE(c.setLlidQueues(0, {1}));
  EXPECT_EQ(c.getLlidQueues(1).second, (Queues{8, 9}));
  DpoeLlidQueueConfig copy = c;
  ASSERT_TRUE(copy.setPortQueues(0, {77}));
  EXPECT_EQ(c.getPortQueues(0).second, (Queues{50}));
  EXPECT_NE(copy, c);
}

TEST(DpoeLlidQueueConfig, IndexAndEmptinessErrors) {
  LogCapture cap("WURO");
  DpoeLlidQueueConfig c;
  EXPECT_EQ(c.getLlidQueues(1), (std::pair<int, Queues>{0, {}}));
  EXPECT_TRUE(cap.has(Level::Error, "llidIndex 1 is out of range"));
  EXPECT_EQ(c.getPortQueues(-1), (std::pair<int, Queues>{0, {}}));
  EXPECT_TRUE(cap.has(Level::Error, "portIndex -1 is out of range"));
  EXPECT_FALSE(c.setLlidQueues(0, {}));
  EXPECT_TRUE(cap.has(Level::Error, "llidQueues is empty"));
  // The list is valid here, so it is the index that gets the call refused.
  EXPECT_FALSE(c.setPortQueues(3, {1}));
  EXPECT_FALSE(c.addPortQueues({}));
  EXPECT_TRUE(cap.has(Level::Error, "portQueues is empty"));
  // After all the refused calls the layout still equals a fresh default.
  EXPECT_EQ(c, DpoeLlidQueueConfig());
}

// Starts from one LLID and one port to reach both limits at once: the LLID cannot go, the port
// can, and a second port removal finds nothing left.
TEST(DpoeLlidQueueConfig, RemovingKeepsOneLlidButNotOnePort) {
  LogCapture cap("WURO");
  DpoeLlidQueueConfig c;
  EXPECT_FALSE(c.removeLlidQueues());
  EXPECT_TRUE(cap.has(Level::Error, "Cannot remove the last LLID queue"));
  EXPECT_EQ(c.getNumLlids(), 1);
  ASSERT_TRUE(c.addLlidQueues({30, 40}));
  // The added LLID is found at index 1, and the removal below takes that one, not the original.
  EXPECT_EQ(c.getLlidQueues(1), (std::pair<int, Queues>{2, {30, 40}}));
  EXPECT_TRUE(c.removeLlidQueues());
  EXPECT_EQ(c.getNumLlids(), 1);
  EXPECT_TRUE(c.removePortQueues());
  EXPECT_EQ(c.getNumPorts(), 0);
  EXPECT_FALSE(c.removePortQueues());
  EXPECT_TRUE(cap.has(Level::Error, "Port queues is empty"));
}

// Converts a layout to the nested form and back, then feeds forms that must be refused.
TEST(DpoeLlidQueueConfig, EoamRepRoundTripsAndRejectsOtherShapes) {
  auto c = *DpoeLlidQueueConfig::make({2, 2, 12, std::nullopt, 3, 1, 5, std::nullopt});
  auto [us, ds] = c.toEoamRep();
  auto back = DpoeLlidQueueConfig::fromEoamRep(us, ds);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // The counts are not used: the sizes decide.
  auto sized = DpoeLlidQueueConfig::fromEoamRep(json::parse("[[9,[1,2]]]"), json::parse("[[0,[3]]]"));
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->getLlidQueues(0), (std::pair<int, Queues>{2, {1, 2}}));
  // An empty port list is valid by itself, so both refusals come from the first argument: a text
  // where the sizes belong, then a null instead of a list.
  EXPECT_FALSE(DpoeLlidQueueConfig::fromEoamRep(json::parse("[[1,\"x\"]]"), json::array()));
  EXPECT_FALSE(DpoeLlidQueueConfig::fromEoamRep(nullptr, json::array()));
}

// The final empty line is part of the dump's format, after the last queue's own line break.
TEST(DpoeLlidQueueConfig, DumpLines) {
  auto c = *DpoeLlidQueueConfig::make({1, 2, 50, std::nullopt, 1, 1, 7, std::nullopt});
  EXPECT_EQ(c.dump(),
            "# of LLIDs: 1\n  # of Queues for LLID 0: 2\n    Queue 0 Size: 50\n    Queue 1 Size: 50\n"
            "# of Ports: 1\n  # of Queues for Port 0: 1\n    Queue 0 Size: 7\n\n");
}

// The expected texts carry the actual and the wanted count, so they also pin the order of the
// numbers. In the short set case set 0 fits and set 1 is the one named.
TEST(DpoeReportThresholds, ValidationTable) {
  struct Case {
    const char* name;
    int sets, vals;
    DpoeReportThresholds::Sets values;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"empty list leaves it empty", 4, 1, {}, nullptr},
      {"four sets of two", 4, 2, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}, nullptr},
      {"too few sets", 4, 1, {{1}, {2}, {3}}, "Num of entries in reportThresholds (3) is not equal to numQueueSets (4)"},
      {"short queue set", 2, 2, {{1, 2}, {3}},
       "Num of Report Thresholds (1) in Queue Set 1 is not equal to reportVals (2)"},
  };
  for (const auto& c : cases) {
    LogCapture cap("WURO");
    auto t = DpoeReportThresholds::make(c.sets, c.vals, c.values);
    if (c.error) {
      EXPECT_FALSE(t) << c.name;
      EXPECT_TRUE(cap.has(Level::Error, c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->getValues(), c.values) << c.name;
  }
  // One set against a wanted two is refused, and the earlier sets must survive.
  auto t = *DpoeReportThresholds::make(2, 1, {{1}, {2}});
  EXPECT_FALSE(t.updateValues(2, 1, {{1}}));
  EXPECT_EQ(t.getValues(), (DpoeReportThresholds::Sets{{1}, {2}}));
}

// Indexes count from 0, so with two sets of two, (1, 1) is the last value and set 2 is already
// outside.
TEST(DpoeReportThresholds, ValueAccessInAndOutOfRange) {
  auto t = *DpoeReportThresholds::make(2, 2, {{1, 2}, {3, 4}});
  EXPECT_EQ(t.getReportThreshVal(1, 1), 4);
  EXPECT_EQ(t.getReportThreshVal(2, 0), 0);
  EXPECT_EQ(t.getReportThreshVal(0, -1), 0);
  t.setReportThreshVal(0, 1, 20);
  // An absent value must leave the 1 in place, and set 5 does not exist, so of the three writes
  // just the 20 lands.
  t.setReportThreshVal(0, 0, std::nullopt);
  t.setReportThreshVal(5, 0, 99);
  EXPECT_EQ(t.getValues(), (DpoeReportThresholds::Sets{{1, 20}, {3, 4}}));
  EXPECT_EQ(t.dump(),
            "# of Queue Sets:         2\nReport Values/Queue Set: 2\n"
            "Report Thresh 0 for Queue Set 0: 1\nReport Thresh 1 for Queue Set 0: 20\n"
            "Report Thresh 0 for Queue Set 1: 3\nReport Thresh 1 for Queue Set 1: 4\n\n");
}

// A copy owns its queue sets: changing one never shows in the other.
TEST(DpoeReportThresholds, CopiesDoNotShareQueueSets) {
  auto a = *DpoeSimpleReportThresholds::make(json::parse("[1, 2, 3, 4]"));
  DpoeSimpleReportThresholds b = a;
  b.setReportThreshVal(0, 0, 100);
  EXPECT_EQ(a.getListofThresholds(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(b.getListofThresholds(), (std::vector<int>{100, 2, 3, 4}));
  // Copying into the base type keeps the queue sets, since they are a base member; base still
  // reads 4 after a's last set becomes 7.
  DpoeReportThresholds base = a;
  a.setReportThreshVal(3, 0, 7);
  EXPECT_EQ(base.getReportThreshVal(3, 0), 4);
}

// Separates made from values because a wrong length still yields an object, though an empty one,
// while a bad entry yields none.
TEST(DpoeSimpleReportThresholds, ListTable) {
  struct Case {
    const char* name;
    const char* list;
    bool made;
    std::vector<int> values;
    const char* error;
  };
  const Case cases[] = {
      {"default", "null", true, {2048, 4096, 6144, 8192}, nullptr},
      {"four values", "[6400, 12800, 19200, 25600]", true, {6400, 12800, 19200, 25600}, nullptr},
      {"three values: empty", "[100, 200, 300]", true, {}, "List of reportThresholds must contain four values."},
      {"a text entry", "[1, \"x\", 3, 4]", false, {}, "Unexpected list entry found in reportThresholds list"},
  };
  for (const auto& c : cases) {
    LogCapture cap("WURO");
    auto t = DpoeSimpleReportThresholds::make(json::parse(c.list));
    EXPECT_EQ(t.has_value(), c.made) << c.name;
    if (t) {
      EXPECT_EQ(t->getListofThresholds(), c.values) << c.name;
      // An object without sets answers 0 for its first threshold.
      EXPECT_EQ(t->getReportThreshVal(0, 0), c.values.empty() ? 0 : c.values[0]) << c.name;
    }
    if (c.error) {
      EXPECT_TRUE(cap.has(Level::Error, c.error)) << c.name;
    }
  }
}

// The two bad lists fail at different steps: the first by its length, the second because the null
// is skipped and three sets remain.
TEST(DpoeSimpleReportThresholds, SetListChangesNothingForABadList) {
  DpoeSimpleReportThresholds t;
  EXPECT_FALSE(t.setListofThresholds(json::parse("[1, 2]")));
  EXPECT_FALSE(t.setListofThresholds(json::parse("[1, 2, 3, null]")));
  EXPECT_EQ(t.getListofThresholds(), (std::vector<int>{2048, 4096, 6144, 8192}));
  EXPECT_TRUE(t.setListofThresholds(json::parse("[5, 6, 7, 8]")));
  EXPECT_EQ(t.getListofThresholds(), (std::vector<int>{5, 6, 7, 8}));
}

// DpoeQueue through the real transport, frames scripted by the test.
class DpoeQueueTest : public ::testing::Test {
 protected:
  // Builds the transport on a fake source and a manual clock, with transmit replaced by a function
  // that stores the frame. The function captures this, so the transport must not outlive the
  // fixture.
  DpoeQueueTest() {
    clock.set_auto_advance(true);
    src = std::make_shared<dpoe::FakeSource>(clock);
    dpoe::DPoE_Messages::Options o;
    o.interface = "lo";
    o.da = "00:1b:2c:3d:4e:5f";
    o.clock = &clock;
    o.source = src;
    o.transmit = [this](ByteView f) {
      // The frame is copied into sent first because the view belongs to the caller and respond
      // reads sent.back(). The answer is queued before transmit returns. With respond unset
      // nothing is pushed, which is how a test plays a silent ONU.
      sent.emplace_back(f.begin(), f.end());
      if (respond) src->push(respond(sent.back()));
      return true;
    };
    t = std::make_shared<dpoe::Wuro_Dpoe_Messages>(std::move(o));
  }
  // The object context of a sent request.
  dpoe::DpoeObjCtxt context_of(const Bytes& req) {
    // Skips the 22 bytes ahead of the context, the same offset that answer copies from.
    auto p = dpoe::get_dpoe_obj_ctxt_vc(ByteView(req.data() + 22, req.size() - 22));
    EXPECT_TRUE(p.context);
    // EXPECT_TRUE does not stop the test, so a default context is returned rather than reading an
    // empty optional.
    return p.context.value_or(dpoe::DpoeObjCtxt{});
  }
  // The request's context echoed, then `tlv`, then the end marker.
  static Bytes answer(const Bytes& req, const Bytes& tlv) {
    Bytes body(req.begin() + 22, req.begin() + 30);  // the context: D6 00 04 04 and a 4-byte id
    body.insert(body.end(), tlv.begin(), tlv.end());
    body.push_back(0);
    body.push_back(0);
    // The reply's code is the request's byte 21 plus one, so the same helper answers both gets and
    // sets.
    return dpoe::onu_frame(static_cast<std::uint8_t>(req[21] + 1), body);
  }

  // Members are destroyed in reverse order, so t goes before the clock it points to and the
  // buffers its transmit function uses.
  common::ManualClock clock;
  std::shared_ptr<dpoe::FakeSource> src;
  std::vector<Bytes> sent;
  std::function<Bytes(const Bytes&)> respond;
  std::shared_ptr<dpoe::Wuro_Dpoe_Messages> t;
};

TEST_F(DpoeQueueTest, ObjectIdPacksOwnerInstanceAndQueue) {
  struct Case {
    int type, inst, q;
    std::uint32_t id;
  };
  // Type 3, instance 1, queue 3 is 3 << 16 | 1 << 8 | 3 = 0x00030103. Instance 255 is the largest
  // that fits its byte.
  const Case cases[] = {{3, 1, 3, 0x00030103}, {2, 2, 0, 0x00020200}, {2, 255, 1, 0x0002FF01}};
  for (const auto& c : cases) {
    auto q = DpoeQueue::make(t, "ONU x ", c.type, c.inst, c.q);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->objectId(), c.id);
  }
  EXPECT_EQ(DpoeQueue::make(t, "ONU x ", 2, 4)->logCtxt(), "ONU x LIDX 4");
  EXPECT_EQ(DpoeQueue::make(t, "ONU x ", 3, 1)->logCtxt(), "ONU x UNI Port 1");
}

// 256 and -1 lie just outside the two ends of the accepted 0-255.
TEST_F(DpoeQueueTest, InstanceAbove255IsRefused) {
  LogCapture cap("WURO");
  EXPECT_FALSE(DpoeQueue::make(t, "ONU x ", 2, 256, 0));
  EXPECT_FALSE(DpoeQueue::make(t, "ONU x ", 3, -1, 0));
  EXPECT_TRUE(cap.has(Level::Error, "does not fit"));
}

TEST_F(DpoeQueueTest, GetCirReadsTheQueueObjectAndKeepsTheCode) {
  // The value is 6 bytes: 01 02 is the burst, 0x0102 or 258, and 00 00 27 10 is the rate, 0x2710
  // or 10000.
  respond = [](const Bytes& req) { return answer(req, {0xD7, 0x06, 0x04, 0x06, 0x01, 0x02, 0x00, 0x00, 0x27, 0x10}); };
  auto q = *DpoeQueue::make(t, "ONU x ", 2, 5, 1);
  auto [burst, cir] = q.getCIR();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(context_of(sent[0]).leaf, 4);
  EXPECT_EQ(context_of(sent[0]).value, 0x00020501u);
  EXPECT_EQ(burst, 0x0102);
  EXPECT_EQ(cir, 10000);
  EXPECT_EQ(q.getDevRc(), 0);
}

// respond stays unset, so the read gets no answer. Both numbers are absent, but the transport's
// code 0xFF is still kept.
TEST_F(DpoeQueueTest, GetEirWithoutAnswerGivesNothingAndTimedOut) {
  auto q = *DpoeQueue::make(t, "ONU x ", 2, 1, 1);
  auto [burst, eir] = q.getEIR();
  EXPECT_FALSE(burst);
  EXPECT_FALSE(eir);
  EXPECT_EQ(q.getDevRc(), 0xFF);
  // Just the first frame is examined; the test does not fix how many were sent.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(context_of(sent[0]).value, 0x00020101u);
}

TEST_F(DpoeQueueTest, SetRatesRangeCheckedBeforeSending) {
  struct Case {
    bool cir;
    std::int64_t burst, rate;
    const char* error;
  };
  // 4294967296 is one above the 32-bit maximum, so it has to be caught as a 64-bit number before
  // any narrowing. The rate cases use a valid burst because the burst is checked first.
  const Case cases[] = {
      {true, 70000, 1, "Value for Burst Size (70000) must be between 0-65535"},
      {true, -1, 1, "Value for Burst Size (-1) must be between 0-65535"},
      {true, 1, 4294967296LL, "Value for Committed Information Rate (4294967296) must be between 0-4294967295"},
      {false, 1, -5, "Value for Excess Information Rate (-5) must be between 0-4294967295"},
  };
  auto q = *DpoeQueue::make(t, "ONU x ", 3, 0, 2);
  for (const auto& c : cases) {
    LogCapture cap("WURO");
    EXPECT_FALSE(c.cir ? q.setCIR(c.burst, c.rate) : q.setEIR(c.burst, c.rate)) << c.error;
    EXPECT_TRUE(cap.has(Level::Error, c.error)) << c.error;
  }
  // The refusals must happen before the transport is used, so no frame may have been recorded.
  EXPECT_TRUE(sent.empty());
}

// Sends the largest accepted burst and rate, showing that the upper bounds are inclusive.
TEST_F(DpoeQueueTest, SetEirSendsTheStructAndLeavesDevRc) {
  respond = [](const Bytes& req) { return answer(req, {0xD7, 0x06, 0x06, 0x80}); };
  auto q = *DpoeQueue::make(t, "ONU x ", 2, 3, 1);
  EXPECT_TRUE(q.setEIR(65535, 4294967295LL));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(context_of(sent[0]).value, 0x00020301u);
  // After the attribute's id and the length 6 come two bytes of burst and four of rate. The search
  // covers the whole frame, so the position is not fixed.
  const Bytes want = {0xD7, 0x06, 0x06, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_NE(std::search(sent[0].begin(), sent[0].end(), want.begin(), want.end()), sent[0].end());
  // 0x80 is the value a new DpoeQueue starts with; a set reports through its return value and does
  // not store a code.
  EXPECT_EQ(q.getDevRc(), 0x80);
}

}  // namespace
}  // namespace wuro
