/*
 * Drives the port table on one thread through the calls that link changes, inventory answers,
 * received frames and periodic ticks lead to, with port operations that record what they are asked
 * to do. The usual path is link up (state 1 and an inventory query), an accepted answer (state 2
 * and an attach), a tagged frame (state 3 with a learned MAC), then link down, which frees the
 * entry or defers it to state 5. Checks read the context's table directly and compare it with the
 * recorder's lists and the captured trace lines.
 */
#include "dravel/dravel_port_table.h"

#include <gtest/gtest.h>

#include "dravel/dravel_apphost.h"
#include "dravel/dravel_network.h"
#include "testing/support/dravel/port_ops_testing.h"

namespace dravel {
namespace {

using dravel::testing::RecordingPorts;
using dravel::testing::TraceLines;

constexpr uint32_t kIfhA = 0x1001;
constexpr uint32_t kIfhB = 0x1002;
constexpr const char* kGoodPid = "KVR-ZBQNA-52D-01";

class PortTable : public ::testing::Test {
 protected:
  void SetUp() override {
    dravel_trace_set_target(traces_);
    // Table operations block on this lock, so it has to exist before the first link or inventory
    // call.
    ctx_.table_lock = dravel_lock_create();
    ports_.install(ctx_);
    dravel_port_table_hooks(ctx_);
    dravel_network_hooks(ctx_);
  }
  // The trace target outlives the fixture, so it is cleared here to keep later traces out of this
  // test's lines.
  void TearDown() override { dravel_trace_set_target(nullptr); }

  // Reads the table without table_lock, which works because the tests make their calls on one
  // thread. The pointer leads into the table itself, so fetch it again after a call that may free
  // the entry.
  const DravelPortEntry* entry(uint32_t ifh) {
    for (const auto& e : ctx_.port_table)
      if (e.valid && e.ifhandle == ifh) return &e;
    return nullptr;
  }
  // A port with no entry reads as kPortFree, so a freed port and one that was never added look the
  // same here.
  uint32_t state(uint32_t ifh) {
    const auto* e = entry(ifh);
    return e ? e->state : kPortFree;
  }
  // Link up on 0/0/0/<port> and the inventory answer for it.
  void admit(uint32_t ifh, uint32_t port, const std::string& pid = kGoodPid) {
    dravel_intf_notify(ctx_, "p", 0, 0, 0, port, ifh, 0, 1);
    dravel_inv_mgr_cb(ctx_, 0, 0, 0, port, ifh, "0/0/0/" + std::to_string(port) + "-IDPROM", pid);
  }
  // A VLAN-4090 frame from the OLT with source MAC ..:src.
  void olt_frame(uint32_t ifh, uint8_t src) {
    std::vector<unsigned char> f(64, 0);
    for (int i = 0; i < 6; ++i) f[i] = 0x02;
    f[6] = 0x0a;
    f[11] = src;
    // 0x8100 marks an 802.1Q tag. The two bytes after it are 0x0ffa, whose low 12 bits give the
    // VLAN: 15 * 256 + 250 = 4090.
    f[12] = 0x81;
    f[13] = 0x00;
    f[14] = 0x0f;
    f[15] = 0xfa;
    ctx_.hooks.port_receive(ctx_, ifh, f.data(), f.size());
  }
  void tick() { dravel_periodic_handler(ctx_); }

  DravelCtx ctx_;
  RecordingPorts ports_;
  std::shared_ptr<TraceLines> traces_ = std::make_shared<TraceLines>();
};

TEST_F(PortTable, InventoryAnswerAdmitsOnlyAcceptedProductIdsAtThePortsOwnPlace) {
  // The last three names differ from the port's own place by another port, by a longer number that
  // begins with the same digit (11 against 1), and by a suffix. Such an answer leaves the entry
  // waiting in state 1, while a wrong product id at the right place frees it.
  struct Case {
    const char* name;
    const char* pid;
    uint32_t state;
    bool attached;
    const char* trace;
  } cases[] = {
      {"0/0/0/1-IDPROM", "KVR-ZBQNA-52D-01", kPortInvFound, true, "dravel_inv_mgr_cb: current state moved to PON_SFP_INV_FOUND"},
      {"Rack 0/0/0/1-IDPROM", "KVR-ZBQNA-52D", kPortInvFound, true, "dravel_inv_mgr_cb: LOCATION match found"},
      {"0/0/0/1-IDPROM", "QXJ-72K-VDR48-MX", kPortInvFound, true, "dravel_inv_mgr_cb: LOCATION match found"},
      {"0/0/0/1-IDPROM", "QXJ-72K-VDR48-", kPortFree, false, "dravel_inv_mgr_cb: PID does not match so freed entry"},
      {"0/0/0/1-IDPROM", "XYZ", kPortFree, false, "dravel_inv_mgr_cb: PID does not match so freed entry"},
      {"0/0/0/1-IDPROM", "kvr-zbqna-52d-01", kPortFree, false, "dravel_inv_mgr_cb: PID does not match so freed entry"},
      {"0/0/0/2-IDPROM", kGoodPid, kPortWaitInventory, false, "dravel_inv_mgr_cb: LOCATION does not match"},
      {"0/0/0/11-IDPROM", kGoodPid, kPortWaitInventory, false, "dravel_inv_mgr_cb: LOCATION does not match"},
      {"0/0/0/1-IDPROM-2", kGoodPid, kPortWaitInventory, false, "dravel_inv_mgr_cb: LOCATION does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.pid);
    // A new store for each case, so that a line traced by an earlier case cannot satisfy this
    // one's check.
    traces_ = std::make_shared<TraceLines>();
    dravel_trace_set_target(traces_);
    dravel_intf_notify(ctx_, "p1", 0, 0, 0, 1, kIfhA, 0, 1);
    dravel_inv_mgr_cb(ctx_, 0, 0, 0, 1, kIfhA, c.name, c.pid);
    EXPECT_EQ(state(kIfhA), c.state);
    EXPECT_EQ(ports_.attached().count(kIfhA), c.attached ? 1u : 0u);
    EXPECT_TRUE(traces_->has(c.trace));
    // Reset for the next case: link down frees (and detaches) it.
    dravel_intf_notify(ctx_, "p1", 0, 0, 0, 1, kIfhA, 0, 0);
    ASSERT_EQ(entry(kIfhA), nullptr);
    ASSERT_TRUE(ports_.attached().empty());
  }
}

TEST_F(PortTable, LinkUpQueriesTheInventoryWithThePackedPlaceAgainWhenRepeated) {
  dravel_intf_notify(ctx_, "Hu1/2/3/4", 1, 2, 3, 4, kIfhA, 0, 1);
  dravel_intf_notify(ctx_, "Hu1/2/3/4", 1, 2, 3, 4, kIfhA, 0, 1);
  auto q = ports_.queries();
  ASSERT_EQ(q.size(), 2u);
  // Rack, slot, instance and port take one byte each from the top down: 1, 2, 3, 4 give
  // 0x01020304.
  EXPECT_EQ(q[0].place, 0x01020304u);
  EXPECT_EQ(q[0].ifhandle, kIfhA);
  EXPECT_TRUE(traces_->has("add_new_ssfp_entry: Entry present for 1001"));
  EXPECT_EQ(state(kIfhA), kPortWaitInventory);
  const auto* e = entry(kIfhA);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->rack, 1u);
  EXPECT_EQ(e->port, 4u);
}

TEST_F(PortTable, WithoutInventoryOrAttachNothingIsAdded) {
  ctx_.port_ops.inventory_query = nullptr;
  dravel_intf_notify(ctx_, "p1", 0, 0, 0, 1, kIfhA, 0, 1);
  EXPECT_TRUE(traces_->has("intf_notify: Inventory Manager is not initialized"));
  EXPECT_EQ(entry(kIfhA), nullptr);
  // Installing the recorder again restores the query, so that attach is the one operation missing
  // in the second half.
  ports_.install(ctx_);
  ctx_.port_ops.attach = nullptr;
  dravel_intf_notify(ctx_, "p1", 0, 0, 0, 1, kIfhA, 0, 1);
  EXPECT_EQ(entry(kIfhA), nullptr);
}

TEST_F(PortTable, AFailedAttachKeepsTheAdmittedState) {
  ports_.set_attach_rc(1);
  admit(kIfhA, 1);
  // The move to state 2 is not undone by the attach's return code; the failure shows only in the
  // trace.
  EXPECT_EQ(state(kIfhA), kPortInvFound);
  EXPECT_TRUE(traces_->has("PKTIO Attach Failed for SSFP Interface ifh 1001"));
}

TEST_F(PortTable, The65thPortIsNotAddedAndNeverBridged) {
  // Fills every slot with a distinct handle, so the next link up finds no free entry.
  for (uint32_t i = 0; i < kPortTableSize; ++i) admit(0x2000 + i, i % 200);
  EXPECT_FALSE(traces_->has("Cannot add new SFP to db"));
  const uint32_t extra = 0x3000;
  dravel_intf_notify(ctx_, "p65", 0, 0, 1, 1, extra, 0, 1);
  EXPECT_TRUE(traces_->has("Cannot add new SFP to db"));
  EXPECT_TRUE(traces_->has("add_new_ssfp_entry: Entry not added for 3000"));
  // The answer for the refused port finds no waiting entry, so an accepted product id still leads
  // to no attach.
  dravel_inv_mgr_cb(ctx_, 0, 0, 1, 1, extra, "0/0/1/1-IDPROM", kGoodPid);
  EXPECT_EQ(ports_.attached().count(extra), 0u);
  // Destination ff:ff:ff:ff:ff:ff makes this a broadcast, which goes out once on each admitted
  // port. The bytes not listed are zero.
  unsigned char bcast[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
  dravel_veth_frame(ctx_, bcast, sizeof bcast);
  auto to = ports_.sent_to();
  EXPECT_EQ(to.size(), kPortTableSize);
  EXPECT_EQ(std::count(to.begin(), to.end(), extra), 0);
}

TEST_F(PortTable, LinkDownFreesAtOnceUnlessAMacWasLearned) {
  // State 1 and 2: freed and detached at once.
  dravel_intf_notify(ctx_, "p1", 0, 0, 0, 1, kIfhA, 0, 1);
  admit(kIfhB, 2);
  dravel_intf_notify(ctx_, "p1", 0, 0, 0, 1, kIfhA, 0, 0);
  dravel_intf_notify(ctx_, "p2", 0, 0, 0, 2, kIfhB, 0, 0);
  EXPECT_EQ(entry(kIfhA), nullptr);
  EXPECT_EQ(entry(kIfhB), nullptr);
  // Port A was still in state 1 and had not been attached, yet its link down issues a detach as
  // well.
  EXPECT_EQ(ports_.detached(), (std::vector<uint32_t>{kIfhA, kIfhB}));
  // State 3: deferred, still attached.
  admit(kIfhA, 1);
  olt_frame(kIfhA, 1);
  ASSERT_EQ(state(kIfhA), kPortLearned);
  dravel_intf_notify(ctx_, "p1", 0, 0, 0, 1, kIfhA, 0, 0);
  EXPECT_EQ(state(kIfhA), kPortDeferred);
  EXPECT_EQ(ports_.attached().count(kIfhA), 1u);
  EXPECT_TRUE(traces_->has("free_ssfp_entry:ifh:0x1001 moved to deferred state"));
}

TEST_F(PortTable, ADeferredPortIsDeletedAtTheFifthTickUnlessItsOltSpeaks) {
  admit(kIfhA, 1);
  olt_frame(kIfhA, 1);
  dravel_intf_notify(ctx_, "p1", 0, 0, 0, 1, kIfhA, 0, 0);
  // Ticks 1 to 4 only raise the counter; the entry and its attachment stay.
  for (int i = 1; i <= 4; ++i) {
    tick();
    ASSERT_EQ(state(kIfhA), kPortDeferred) << "tick " << i;
    EXPECT_EQ(entry(kIfhA)->deferral_ticks, i);
  }
  // Link up inside the window: the entry exists, the answer finds no state-1 entry.
  dravel_intf_notify(ctx_, "p1", 0, 0, 0, 1, kIfhA, 0, 1);
  dravel_inv_mgr_cb(ctx_, 0, 0, 0, 1, kIfhA, "0/0/0/1-IDPROM", kGoodPid);
  EXPECT_EQ(state(kIfhA), kPortDeferred);
  // Traffic brings it back with the ticks cleared, and a later down starts again.
  olt_frame(kIfhA, 1);
  EXPECT_EQ(state(kIfhA), kPortLearned);
  EXPECT_EQ(entry(kIfhA)->deferral_ticks, 0);
  dravel_intf_notify(ctx_, "p1", 0, 0, 0, 1, kIfhA, 0, 0);
  // The frame reset the counter to 0, so these four ticks bring it to 4 again, although eight have
  // passed since the first link down.
  for (int i = 1; i <= 4; ++i) tick();
  EXPECT_EQ(state(kIfhA), kPortDeferred);
  EXPECT_TRUE(ports_.detached().empty());
  // The fifth tick brings the counter to kDeferralTicks, which deletes the entry and detaches the
  // port.
  tick();
  EXPECT_EQ(entry(kIfhA), nullptr);
  EXPECT_EQ(ports_.detached(), std::vector<uint32_t>{kIfhA});
  EXPECT_TRUE(traces_->has("Handle intf down:ifh:0x1001 entry deleted"));
  EXPECT_TRUE(traces_->has("Handle intf down deferred action for ifh 1001 del_defer:5"));
}

}  // namespace
}  // namespace dravel
