/*
 * Tests three pieces of client code: the state machine, the retransmission waits and the session
 * statistics. The state machine tests mostly drive a small lamp whose callbacks append to a trace,
 * so one vector comparison pins both what ran and in which order. The schedule test runs a table
 * of settings with a fixed random draw, and the statistics test compares the JSON report before
 * and after counting and clearing.
 */
#include "kesta/client/fsm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesta/client/client_session_stats.h"
#include "kesta/client/retransmit_schedule.h"
#include <nlohmann/json.hpp>

namespace kesta {
namespace {

using namespace std::chrono_literals;
using D = common::Clock::duration;

enum class Light { Off, On, Broken };
std::string light_text(Light l) { return l == Light::Off ? "off" : l == Light::On ? "on" : "broken"; }

// A lamp whose entry actions fire further triggers, recording the order in
// which entries and checks run.
struct Lamp {
  Fsm<Light, std::string> fsm{Light::Off, light_text};
  std::vector<std::string> trace;
  bool fuse_ok = true;

  // The callbacks capture this, so a copied Lamp would still write to the trace of the original.
  Lamp() {
    fsm.add_trigger("switch", [this](const std::string& e) { trace.push_back("check:" + e); });
    // A trigger without a check must still be registered, since run_one refuses names it can't
    // find in checks_.
    fsm.add_trigger("flicker");
    fsm.add_trigger("settle");
    // Table order decides here: both "switch" transitions leave Off, and the unconditional one to
    // Broken is reached only when fuse_ok is false.
    fsm.add_transition({"switch", {Light::Off}, Light::On, {[this] { return fuse_ok; }}});
    fsm.add_transition({"switch", {Light::Off}, Light::Broken, {}});
    fsm.add_transition({"flicker", {Light::On}, std::nullopt, {}});
    // The empty from list matches every state, so in Broken the failed condition gives Blocked
    // rather than Refused.
    fsm.add_transition({"settle", {}, Light::Off, {[this] { return fsm.state() != Light::Broken; }}});
    fsm.on_enter(Light::On, [this](const std::string& e) {
      trace.push_back("on:" + e);
      // The queued events "one" and "two" re-enter On but differ from "chain", so the queue drains
      // instead of growing forever.
      if (e == "chain") {
        // Fired inside the action: run after it, in this order.
        EXPECT_EQ(fsm.fire("flicker", "one"), FireResult::Queued);
        EXPECT_EQ(fsm.fire("flicker", "two"), FireResult::Queued);
        trace.push_back("on-done");
      }
    });
    fsm.on_enter(Light::Broken, [this](const std::string&) { trace.push_back("broken"); });
    fsm.on_enter(Light::Off, [this](const std::string&) { trace.push_back("off"); });
  }
};

TEST(FsmTest, QueuedTriggersRunAfterTheTransitionInOrderAndAgainReentersTheState) {
  Lamp lamp;
  // Taken is the result of "switch" itself; fire returns it only after both queued flickers have
  // run.
  EXPECT_EQ(lamp.fsm.fire("switch", "chain"), FireResult::Taken);
  EXPECT_EQ(lamp.fsm.state(), Light::On);
  EXPECT_EQ(lamp.trace, (std::vector<std::string>{"check:chain", "on:chain", "on-done", "on:one", "on:two"}));
}

TEST(FsmTest, ConditionsPickTheTransitionAndTheCheckRunsBeforeThem) {
  Lamp lamp;
  lamp.fuse_ok = false;
  EXPECT_EQ(lamp.fsm.fire("switch", "x"), FireResult::Taken);
  EXPECT_EQ(lamp.fsm.state(), Light::Broken);
  EXPECT_EQ(lamp.trace, (std::vector<std::string>{"check:x", "broken"}));
  // A transition exists from every state, but its condition fails here.
  EXPECT_EQ(lamp.fsm.fire("settle"), FireResult::Blocked);
  EXPECT_EQ(lamp.fsm.state(), Light::Broken);
}

TEST(FsmTest, TriggersThatDoNotLeaveTheStateAreRefusedAndChangeNothing) {
  Lamp lamp;
  EXPECT_EQ(lamp.fsm.fire("flicker"), FireResult::Refused);
  EXPECT_EQ(lamp.fsm.fire("no such trigger"), FireResult::Refused);
  EXPECT_EQ(lamp.fsm.state(), Light::Off);
  // Refusal comes before the check and the entry actions, so neither leaves a trace.
  EXPECT_TRUE(lamp.trace.empty());
  EXPECT_EQ(lamp.fsm.refusal_text("flicker"), "Can't trigger event flicker from state off!");
}

TEST(FsmTest, AnActionThatThrowsDropsWhatItQueued) {
  Fsm<Light, std::string> fsm(Light::Off, light_text);
  int flickers = 0;
  fsm.add_trigger("switch");
  fsm.add_trigger("flicker");
  fsm.add_transition({"switch", {}, Light::On, {}});
  fsm.add_transition({"flicker", {Light::On}, std::nullopt, {}});
  fsm.on_enter(Light::On, [&](const std::string& e) {
    if (e == "flicker") {
      ++flickers;
      return;
    }
    // busy_ is still set during the entry action, so this is queued, and the throw then discards
    // it.
    fsm.fire("flicker", "flicker");
    throw std::runtime_error("lamp failed");
  });
  EXPECT_THROW(fsm.fire("switch"), std::runtime_error);
  EXPECT_FALSE(fsm.in_transition());
  // state_ was set to On before the action threw and isn't rolled back, so "flicker" can leave
  // from here.
  EXPECT_EQ(fsm.fire("flicker", "flicker"), FireResult::Taken);
  // A leftover queued flicker would have run after the new one and made this 2.
  EXPECT_EQ(flickers, 1);
}

// ---- The retransmission schedule ----

TEST(RetransmitScheduleTest, WaitsGrowByTheBackoffWithTheirRandomPartAndAFloor) {
  struct Case {
    const char* name;
    RetransmitSettings settings;
    double draw;
    std::vector<D> waits;
  };
  // Settings are resend count, time-out and back-off; n resends give n + 1 waits. With {2, 0s, 3s}
  // and draw 0.0, the waits before the floor are -0.1 s, 2.9 s and 5.9 s. Only the first is raised
  // to 1 s, and the later ones don't build on that raised value.
  const std::vector<Case> cases = {
      {"defaults, lowest draw", {3, 5s, 5s}, 0.0, {4900ms, 9900ms, 14900ms, 19900ms}},
      {"defaults, half draw", {3, 5s, 5s}, 0.5, {5000ms, 10000ms, 15000ms, 20000ms}},
      {"no resend", {0, 2s, 7s}, 0.0, {1900ms}},
      // Time-out and back-off 0 would resend back to back.
      {"all zero", {2, 0s, 0s}, 0.99, {1s, 1s, 1s}},
      {"short time-out, real backoff", {2, 0s, 3s}, 0.0, {1s, 2900ms, 5900ms}},
  };
  for (const auto& c : cases) {
    const auto waits = make_retransmit_schedule(c.settings, [&] { return c.draw; });
    // ASSERT rather than EXPECT, because the loop below indexes c.waits by the size of waits.
    ASSERT_EQ(waits.size(), c.waits.size()) << c.name;
    for (size_t i = 0; i < waits.size(); ++i)
      EXPECT_NEAR(common::Clock::in_seconds(waits[i]), common::Clock::in_seconds(c.waits[i]), 1e-6) << c.name << " #" << i;
  }
}

// ---- Session statistics ----

TEST(ClientSessionStatsTest, ReportGroupsInOrderAndDiscardZeros) {
  ClientSessionStats s;
  // The first argument clears the counters after reading, the second leaves out zero values and
  // groups left empty.
  const auto fresh = s.to_dict(false, false);
  std::vector<std::string> keys;
  for (auto it = fresh.begin(); it != fresh.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Rx Counters", "Tx Counters", "Timeouts", "Last Auth Wall Clock"}));
  EXPECT_EQ(fresh["Rx Counters"].size(), 10u);
  EXPECT_EQ(fresh["Tx Counters"].size(), 6u);
  EXPECT_EQ(fresh["Timeouts"].size(), 4u);
  EXPECT_EQ(fresh["Rx Counters"].begin().key(), "Invalid Packet");
  EXPECT_TRUE(s.to_dict(false, true).empty());

  s.count_rx(PacketType::EAPOL_START);
  s.count_rx(PacketType::EAP_SUCCESS);  // not a received kind: ignored
  s.count_tx(PacketType::EAP_SUCCESS);
  s.increment_timeout(PacketType::RADIUS_ACCEPT_OR_REJECT);
  s.increment_timeout(PacketType::EAP_IDENTITY);  // not awaited: ignored
  s.record_queue_depth(3);
  // The lower depth must not replace the maximum of 3.
  s.record_queue_depth(2);
  // Times are in nanoseconds: 3'123'456'789 - 1'000'000'000 = 2'123'456'789, reported as 2.123457
  // seconds after rounding to six places.
  s.start_time = 1'000'000'000;
  const auto before_answer = s.to_dict(false, true);
  EXPECT_FALSE(before_answer.contains("Last Auth Wall Clock"));
  s.completion_time = 3'123'456'789;
  const auto r = s.to_dict(true, true);
  EXPECT_EQ(r, nlohmann::ordered_json::parse(R"({"Rx Counters": {"Max Queue Depth": 3, "EAPOL Start": 1},
      "Tx Counters": {"EAP Success": 1}, "Timeouts": {"RADIUS Accept/Reject": 1},
      "Last Auth Wall Clock": 2.123457})"));
  // Cleared on read.
  EXPECT_TRUE(s.to_dict(false, true).empty());
  EXPECT_EQ(s.to_dict(false, false)["Last Auth Wall Clock"], 0.0);
}

}  // namespace
}  // namespace kesta
