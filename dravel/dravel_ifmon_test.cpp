// The interface manager's client against the simulator: link-state records
// reach the start-up's link-state hook on the interface-manager thread with
// the parsed place; the parent look-up.

#include "dravel/dravel_ifmon.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <mutex>

#include "dravel/dravel_host.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/dravel/dravel_rig.h"

namespace dravel {
namespace {

using namespace std::chrono_literals;
using dravel::testing::DravelRun;

// The defaulted comparison covers every field, so comparing two lists checks the order of calls,
// the parsed place and the thread name together.
struct LinkCall {
  std::string name;
  uint32_t rack, slot, inst, port, ifh, sub_ifh;
  int up;
  std::string thread;
  bool operator==(const LinkCall&) const = default;
};

// Runs the client against the simulator and records each hook call. The hook writes on the
// interface-manager thread while the test reads, so calls_ is touched only under m_.
class DravelIfmonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.ifmgr_sim().add_interface("TenGigE0/1/2/3", 0x40);
    // 0x41 is a sub-interface of 0x40, which the parent look-up needs.
    sim_.ifmgr_sim().add_interface("TenGigE0/1/2/3.100", 0x41, 0x40);
    sim_.ifmgr_sim().add_interface("TenGigE1/7/0/12", 0x50);
    // A known handle whose name has no place in it, for the parse failure.
    sim_.ifmgr_sim().add_interface("bogus", 0x60);
    run_ = std::make_unique<DravelRun>(sim_, [this](DravelCtx& c) {
      c.hooks.intf_notify = [this](DravelCtx&, const std::string& name, uint32_t rack, uint32_t slot, uint32_t inst,
                                   uint32_t port, uint32_t ifh, uint32_t sub, int up) {
        char t[32] = {};
        pthread_getname_np(pthread_self(), t, sizeof t);
        std::lock_guard g(m_);
        calls_.push_back({name, rack, slot, inst, port, ifh, sub, up, t});
      };
    });
    ASSERT_TRUE(run_->wait_loop());
    // The bind must be done before a test sends anything, since link() returns false while no
    // handler is bound.
    ASSERT_TRUE(has_event("IM Bind Done"));
  }
  // Stops the run while m_ and calls_ still exist. Both are declared after run_ and so destroyed
  // before it, and a late hook call would write to dead members.
  void TearDown() override { run_.reset(); }

  // Waits up to two seconds, because the text is traced by another thread. A missing buffer gives
  // false.
  bool has_event(const std::string& text) {
    auto b = sim_.trace_sim().buffer("dravel/event");
    return b && b->wait_for(text, 2s);
  }
  bool has_error(const std::string& text) {
    auto b = sim_.trace_sim().buffer("dravel/error");
    return b && b->wait_for(text, 2s);
  }
  // Returns a copy taken under the lock, so the caller can compare it while more calls arrive.
  std::vector<LinkCall> calls() {
    std::lock_guard g(m_);
    return calls_;
  }
  bool wait_calls(std::size_t n) {
    return common::eventually([&] { return calls().size() >= n; }, 5s);
  }

  // sim_ is built from clock_, so clock_ has to be declared first.
  common::ManualClock clock_;
  router_sim::RouterSim sim_{clock_};
  std::unique_ptr<DravelRun> run_;
  std::mutex m_;
  std::vector<LinkCall> calls_;
};

TEST_F(DravelIfmonTest, LinkUpDownAndRemovalWithTheParsedPlace) {
  const std::string thd = "pon_ifmon_thd";
  ASSERT_TRUE(sim_.ifmgr_sim().link(0x40, true));
  ASSERT_TRUE(sim_.ifmgr_sim().link(0x50, false));
  // Removal is expected as a third call that looks like link down, with the place parsed from the
  // name in the removal record.
  ASSERT_TRUE(sim_.ifmgr_sim().remove(0x40));
  ASSERT_TRUE(wait_calls(3));
  const std::vector<LinkCall> want = {
      {"TenGigE0/1/2/3", 0, 1, 2, 3, 0x40, 0, 1, thd},
      {"TenGigE1/7/0/12", 1, 7, 0, 12, 0x50, 0, 0, thd},
      {"TenGigE0/1/2/3", 0, 1, 2, 3, 0x40, 0, 0, thd},
  };
  EXPECT_EQ(calls(), want);
  EXPECT_TRUE(has_event("IM Notification for Link UP Receivedfor Port=3"));
  // The simulator sends 2 for link down, which the handler turns into intf_up 0 while still
  // tracing the raw state.
  EXPECT_TRUE(has_event(
      "IM Notification for Link state Receivedfor Port=12 ifhandle 0x50 subintf_ifh 0x0 intf_up 0 intf_state 2"));
  EXPECT_TRUE(has_event("dravel_ifmon_link_state_handler name TenGigE0/1/2/3 ifh 40 intf removal"));
  EXPECT_TRUE(has_event("Interface Up/Down Notification Received: ifh:0x40"));
}

TEST_F(DravelIfmonTest, RecordsThatReachNoHandler) {
  platform::IfMessage other;
  // The record itself is a valid link up for a known port, so only the opcode can keep it from the
  // hook.
  other.opcode = 21;
  other.records.push_back({0x40, "TenGigE0/1/2/3", 1, {{1, 3}}});
  ASSERT_TRUE(sim_.ifmgr_sim().send(other));
  EXPECT_TRUE(has_event("IFMON Notify non-supported opcode 21"));

  platform::IfMessage msg;
  msg.opcode = 20;
  msg.records.push_back({0x40, "TenGigE0/1/2/3", 1, {{7, 1}}});  // not the link state
  msg.records.push_back({0x40, "TenGigE0/1/2/3", 1, {}});        // no attributes
  msg.records.push_back({0x60, "bogus", 1, {{1, 3}}});           // a name that does not parse
  // The one good record comes last. Records are handled in order, so its call shows that the three
  // before it have been passed over.
  msg.records.push_back({0x50, "TenGigE1/7/0/12", 1, {{1, 3}}});
  ASSERT_TRUE(sim_.ifmgr_sim().send(msg));
  ASSERT_TRUE(wait_calls(1));
  EXPECT_TRUE(has_event("NON Up/Down Notification Received: attr:7 ifh:0x40"));
  EXPECT_TRUE(has_error("ifcfg_ifname_parse  falied"));
  EXPECT_TRUE(has_error("dravel_ifmon_parse ifname failed "));
  // Settles the run before counting, so the check is not made the moment the first call arrives.
  ASSERT_TRUE(run_->idle());
  const auto c = calls();
  ASSERT_EQ(c.size(), 1u) << "only the last record is a link state of a known place";
  EXPECT_EQ(c[0].ifh, 0x50u);
  EXPECT_EQ(c[0].up, 1);
}

TEST_F(DravelIfmonTest, ParentLookUpAndClose) {
  // Goes through the ops table, as a user of the client does, and runs on the main thread.
  auto parent = [&](uint32_t ifh, uint32_t& out) {
    return run_->on_main([&](DravelCtx& c) { return c.ifmon->ops->get_parent(c.ifmon.get(), ifh, out); });
  };
  // Starts at a value no look-up returns, so a match proves that the output was written.
  uint32_t p = 99;
  EXPECT_EQ(parent(0x41, p), 0);
  EXPECT_EQ(p, 0x40u);
  EXPECT_EQ(parent(0x40, p), 0);
  EXPECT_EQ(p, 0u) << "a port has no parent";
  EXPECT_NE(parent(0x99, p), 0);
  EXPECT_TRUE(has_error("Parent interface loopup failed. Interface not found"));

  // The close handler resets connid before it traces, so once the text is seen the -1 checked at
  // the end is already in place.
  ASSERT_TRUE(sim_.ifmgr_sim().close_connection());
  EXPECT_TRUE(has_event("IM connection got closed"));
  EXPECT_TRUE(common::eventually([&] { return !sim_.ifmgr_sim().link(0x40, true); }, 2s))
      << "the closed connection unbound the handler";
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.ifmon->connid; }), -1);
}

}  // namespace
}  // namespace dravel
