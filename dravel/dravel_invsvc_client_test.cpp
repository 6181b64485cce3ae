// The inventory client against the simulator's inventory table: one
// callback per named entry with its product id, on the inventory thread;
// queries before the connection are dropped; the endpoint filter.

#include "dravel/dravel_invsvc_client.h"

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

// Compared field by field, thread name included, so one list comparison also proves where the
// callback ran.
struct EntryCall {
  uint32_t rack, slot, inst, port, ifh;
  std::string name, pid, thread;
  bool operator==(const EntryCall&) const = default;
};

// Each test calls start() itself, because the service has to be up in some tests and down in
// others before the client connects.
class DravelInvsvcTest : public ::testing::Test {
 protected:
  void start(bool service_up) {
    sim_.inventory_sim().set_service_up(service_up);
    // Of the four entries only the first and last have both a name and a product id, so a full
    // answer leads to two callbacks.
    sim_.inventory_sim().add_entry("0/1/2/3-IDPROM", "ONU-SFP-A");
    sim_.inventory_sim().add_entry("", "NO-NAME");
    sim_.inventory_sim().add_entry("0/1/2/4-IDPROM", "");
    sim_.inventory_sim().add_entry("0/1/2/5-IDPROM", "OTHER");
    run_ = std::make_unique<DravelRun>(sim_, [this](DravelCtx& c) {
      c.hooks.inv_mgr_cb = [this](DravelCtx&, uint32_t rack, uint32_t slot, uint32_t inst, uint32_t port, uint32_t ifh,
                                  const std::string& name, const std::string& pid) {
        // Room for the 16 bytes, terminator included, that a Linux thread name can take.
        char t[32] = {};
        pthread_getname_np(pthread_self(), t, sizeof t);
        std::lock_guard g(m_);
        calls_.push_back({rack, slot, inst, port, ifh, name, pid, t});
      };
    });
    ASSERT_TRUE(run_->wait_loop());
  }
  // Ends the inventory thread before m_ and calls_ are destroyed, since the hook writes to both.
  void TearDown() override { run_.reset(); }

  bool has_event(const std::string& text) {
    auto b = sim_.trace_sim().buffer("dravel/event");
    return b && b->wait_for(text, 2s);
  }
  bool has_error(const std::string& text) {
    auto b = sim_.trace_sim().buffer("dravel/error");
    return b && b->wait_for(text, 2s);
  }
  // Calls from the main thread, so each query has to cross to the inventory thread. The result
  // says only whether there was a client.
  int query(uint32_t place, uint32_t ifh) {
    return run_->on_main(
        [=](DravelCtx& c) { return dravel_invsvc_get_invdata_for_location(c.invsvc.get(), place, ifh); });
  }
  std::vector<EntryCall> calls() {
    std::lock_guard g(m_);
    return calls_;
  }

  common::ManualClock clock_;
  router_sim::RouterSim sim_{clock_};
  std::unique_ptr<DravelRun> run_;
  std::mutex m_;
  std::vector<EntryCall> calls_;
};

TEST_F(DravelInvsvcTest, OneCallbackPerNamedEntry) {
  start(true);
  ASSERT_TRUE(has_event("dravel_inv_connect_cb called"));
  // One byte each for rack 0, slot 1, instance 2 and port 3.
  EXPECT_EQ(query(0x00010203, 0x40), 0);
  ASSERT_TRUE(common::eventually([&] { return calls().size() >= 2; }, 5s));
  // Two calls are the minimum waited for. Settling the run first keeps the exact comparison below
  // from being made too early.
  ASSERT_TRUE(run_->idle());
  // Linux keeps 15 characters of a thread name, so the 17 characters of "dravel_invsvc_thd" read
  // back as "dravel_invsvc_t".
  const std::string thd = std::string("dravel_invsvc_thd").substr(0, 15);
  // Both calls carry place 0/1/2/3, even for the entry named 0/1/2/5, because the place comes from
  // the query.
  const std::vector<EntryCall> want = {{0, 1, 2, 3, 0x40, "0/1/2/3-IDPROM", "ONU-SFP-A", thd},
                                       {0, 1, 2, 3, 0x40, "0/1/2/5-IDPROM", "OTHER", thd}};
  EXPECT_EQ(calls(), want) << "entries without a name or a product id are left out";
  EXPECT_TRUE(has_event("Received invSvc Request for LOCATION 0/1/2/3 ifh 40"));
  // The traced count is taken before incomplete entries are left out, hence 4 and not 2.
  EXPECT_TRUE(has_event("dravel_inv_resp_inv_data_cb: Port Count: count 4 "));
  const auto q = sim_.inventory_sim().queries();
  ASSERT_EQ(q.size(), 1u);
  // The converted id is the five bytes that send_query passes in, preceded by a 5.
  EXPECT_EQ(q[0].eid, (std::vector<unsigned char>{5, 0xFF, 0xFE, 0xFF, 0xFE, 0x00}));
  EXPECT_EQ(q[0].type, 9);
  EXPECT_EQ(q[0].subtype, 38);
  EXPECT_EQ(q[0].field_value, 1u);
  EXPECT_EQ(q[0].flags, 0x0Bu);

  // Fails the next request once with 0x44, traced in decimal as 68. The caller still gets 0,
  // because the request is made later on the other thread.
  sim_.faults().fail("inv_retrieve_inv_data_group", 0x44, 1);
  EXPECT_EQ(query(0x00010203, 0x40), 0);
  EXPECT_TRUE(has_error("inv_retrieve_data_group ret ERR 68"));
  EXPECT_EQ(dravel_invsvc_get_invdata_for_location(nullptr, 0, 0), 22);
}

TEST_F(DravelInvsvcTest, QueryBeforeTheConnectionIsDropped) {
  start(false);
  EXPECT_EQ(query(0x00010203, 0x40), 0) << "reported as sent";
  EXPECT_TRUE(has_event("dravel_inv_get_data_group: not yet connected to inventory"));
  // Settles the run first, so that a query wrongly posted to the inventory thread would be in the
  // simulator's list by now.
  ASSERT_TRUE(run_->idle());
  EXPECT_TRUE(sim_.inventory_sim().queries().empty());
  // The client started while the service was down, and it connects now without being started
  // again.
  sim_.inventory_sim().set_service_up(true);
  ASSERT_TRUE(has_event("dravel_inv_connect_cb called"));
  EXPECT_EQ(query(0x00010203, 0x40), 0);
  // Exactly two calls, one answer's worth: the query dropped earlier was not kept for later.
  EXPECT_TRUE(common::eventually([&] { return calls().size() == 2; }, 5s));

  // A disconnect leaves the client connected: the next query still goes out.
  ASSERT_TRUE(sim_.inventory_sim().notify_disconnect());
  ASSERT_TRUE(has_event("dravel_inv_disconnect_cb called"));
  EXPECT_EQ(query(0x00010204, 0x41), 0);
  // Two queries in all, the one after the connection and this one, which shows that the disconnect
  // did not clear the connected flag.
  EXPECT_TRUE(common::eventually([&] { return sim_.inventory_sim().queries().size() == 2; }, 5s));
}

TEST_F(DravelInvsvcTest, EndpointFilterTakesTheFirstNewScopeTwoEndpoint) {
  start(true);
  ASSERT_TRUE(has_event("dravel_inv_connect_cb called"));
  const platform::InvEndpoint cur{2, 0x0a000001, 5000};
  // Makes cur the endpoint in use, with the transport connected, so the filter has something to
  // compare with and to disconnect.
  sim_.inventory_sim().set_transport(cur, true);
  // Refuses one connect only, so the first acceptable endpoint fails and the next one succeeds.
  sim_.faults().fail("connect_with_endpoint", 0x45, 1);
  // The first three are passed over, the fourth is refused and the fifth is taken. The sixth would
  // also do, but the filter returns before reaching it.
  ASSERT_TRUE(sim_.inventory_sim().offer_endpoints({{1, 0x0a000009, 5000},  // another scope
                                                    {2, 0, 5000},           // no address
                                                    cur,                    // the current one
                                                    {2, 0x0a000002, 5001},  // refused
                                                    {2, 0x0a000003, 5002},
                                                    {2, 0x0a000004, 5003}}));
  ASSERT_TRUE(has_event("connect request sent to inv."));
  ASSERT_TRUE(run_->idle());
  const auto c = sim_.inventory_sim().connects();
  // The simulator lists the refused attempt too, so two connects are expected.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].address, 0x0a000002u);
  EXPECT_EQ(c[1].address, 0x0a000003u) << "a refused endpoint moves on to the next";
  EXPECT_TRUE(has_error("connect_with_endpoint failed,scope 2 ip 0xa000002 port 5001"));
  // The disconnect before the fourth endpoint leaves nothing connected, so the fifth is tried
  // without another.
  EXPECT_EQ(sim_.inventory_sim().disconnects(), 1) << "only the connected transport is disconnected";

  // An empty offer drops the connection just made to the fifth endpoint, which raises the count
  // from 1 to 2.
  ASSERT_TRUE(sim_.inventory_sim().offer_endpoints({}));
  EXPECT_TRUE(has_event("sucessful call to ipcc_disconnect"));
  EXPECT_EQ(sim_.inventory_sim().disconnects(), 2);
}

}  // namespace
}  // namespace dravel
