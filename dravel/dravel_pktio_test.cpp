// Packet I/O connections and attached interfaces, through the operations
// table on dravel's main loop against the router simulator.

#include "dravel/dravel_pktio.h"

#include <gtest/gtest.h>

#include "dravel/dravel_host.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/dravel/dravel_rig.h"

namespace dravel {
namespace {

using namespace std::chrono_literals;
using dravel::testing::DravelRun;

// Each operation is run on dravel's main loop through on_main and its return code handed back to
// the test thread. The reason behind a code is then checked in the simulator's trace buffers.
class DravelPktioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = std::make_unique<DravelRun>(sim_);
    ASSERT_TRUE(run_->wait_loop());
  }
  void TearDown() override { run_.reset(); }

  // Gives false at once when there is no such buffer; otherwise the text has up to 2 s to appear.
  bool has_error(const std::string& text) {
    auto b = sim_.trace_sim().buffer("dravel/error");
    return b && b->wait_for(text, 2s);
  }
  bool has_event(const std::string& text) {
    auto b = sim_.trace_sim().buffer("dravel/event");
    return b && b->wait_for(text, 2s);
  }
  // The handler does nothing but has to be there, because init refuses an empty one with 1 before
  // it looks for a slot.
  int init(uint8_t proto) {
    return run_->on_main([proto](DravelCtx& c) {
      return c.pktio->ops->init(c.pktio.get(), proto, [](DravelCtx&, uint32_t, const unsigned char*, std::size_t) {});
    });
  }
  int attach(uint32_t ifh, int on, uint8_t proto = kPonProtocol) {
    return run_->on_main([=](DravelCtx& c) { return c.pktio->ops->attach(c.pktio.get(), proto, ifh, on); });
  }
  // The frame is built inside the lambda, so it lives on the main loop for as long as the send
  // needs it.
  int send(uint32_t ifh, std::size_t len = 64, uint8_t proto = kPonProtocol) {
    return run_->on_main([=](DravelCtx& c) {
      std::vector<unsigned char> f(len, 0xab);
      return c.pktio->ops->send(c.pktio.get(), proto, ifh, f.data(), f.size());
    });
  }

  common::ManualClock clock_;
  router_sim::RouterSim sim_{clock_};
  std::unique_ptr<DravelRun> run_;
};

TEST_F(DravelPktioTest, EightProtocolsAndSixtyFourInterfaces) {
  // Start-up registered 61; registering it again is no error.
  EXPECT_EQ(init(kPonProtocol), 0);
  EXPECT_TRUE(has_event("PKTIO Init : proto 61 already registered"));
  // With 61 from start-up, protocols 1 to 7 fill the eight slots.
  for (uint8_t proto = 1; proto <= 7; ++proto) ASSERT_EQ(init(proto), 0) << int(proto);
  // Two codes are involved: adding the connection fails with 3, which appears only in the trace,
  // and init turns it into the 2 its caller gets.
  EXPECT_EQ(init(9), 2) << "a ninth protocol";
  EXPECT_TRUE(has_error("Cannot add entry to PKTIO Conn for proto_id 9. Array full"));
  EXPECT_TRUE(has_error("Adding PKTIO Conn failed rc : 3 for proto id 9"));
  // The table is still full here, so 1 and not 2 shows that the handler is checked before a slot
  // is looked for.
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.pktio->ops->init(c.pktio.get(), 9, nullptr); }), 1);

  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.pktio->ops->deinit(c.pktio.get(), 9); }), 1);
  EXPECT_TRUE(has_error("PKTIO Deinit: Proto Id 9 not registered"));
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.pktio->ops->deinit(c.pktio.get(), 3); }), 0);
  EXPECT_TRUE(has_event("PKTIO Deinit: proto 3 - DONE rc 0"));
  EXPECT_EQ(init(9), 0) << "the freed slot takes the next protocol";
  EXPECT_EQ(attach(0x500, 1, 3), 1) << "a removed protocol";

  // Fills the 64 places with 0x1000 to 0x103f. The repeated 0x1000 below then succeeds although
  // the table is full, so the search for an existing handle comes before the search for a free
  // place.
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(attach(0x1000 + i, 1), 0) << i;
  EXPECT_EQ(attach(0x1000, 1), 0) << "a handle there already is kept";
  EXPECT_TRUE(has_event("Add ifHandle 1000 proto 61 - Entry Exists"));
  EXPECT_EQ(attach(0x2000, 1), 3) << "a 65th interface";
  EXPECT_TRUE(has_error("Cannot add ifhandle 2000 to PKTIO Conn proto 61 -Table full"));
  EXPECT_TRUE(has_error("PKTIO Attach Intf 2000 proto 61: failed to update pktio conn rc 3"));
  EXPECT_EQ(sim_.pktio_sim().attached(kPonProtocol).size(), 64u) << "the service was not asked for the 65th";
  EXPECT_EQ(attach(0x1005, 0), 0);
  EXPECT_EQ(attach(0x2000, 1), 0) << "a detach frees a place";
}

// A resync walks the places of the array, not the order in which handles were attached. The places
// go from a1, a2, a3 to a1, free, a3 and then to a1, a4, a3, so a4 is replayed second although it
// was attached last.
TEST_F(DravelPktioTest, ResyncAttachesTheRecordedHandlesInTheirOrder) {
  for (uint32_t ifh : {0xa1u, 0xa2u, 0xa3u}) ASSERT_EQ(attach(ifh, 1), 0);
  ASSERT_EQ(attach(0xa2, 0), 0);
  ASSERT_EQ(attach(0xa4, 1), 0);  // takes the place 0xa2 left
  ASSERT_TRUE(sim_.pktio_sim().request_resync(kPonProtocol));
  // Resync runs on the packet I/O thread, so its end has to be seen before the recorded calls are
  // read.
  ASSERT_TRUE(has_event("PKTIO Resync:Resync end proto 61"));
  std::vector<uint32_t> resynced;
  // The list also holds the attaches and the detach made above; in_resync picks out the replayed
  // ones.
  for (const auto& c : sim_.pktio_sim().attach_calls())
    if (c.in_resync) {
      EXPECT_EQ(c.op, platform::kPktioAttach);
      resynced.push_back(c.ifhandle);
    }
  EXPECT_EQ(resynced, (std::vector<uint32_t>{0xa1, 0xa4, 0xa3}));
  EXPECT_TRUE(has_event("PKTIO Resync:Resync proto 61 ifhandle a4"));
}

TEST_F(DravelPktioTest, RefusedAttachAndFailedPreparation) {
  struct Case {
    const char* fault;
    int rc;
    const char* trace;
  };
  // The service can refuse in two ways, by the call's return code or by the status it reports, and
  // both give 4. The traces print the values in decimal: 0x31 is 49 and 0x32 is 50. Each fault is
  // used up by one call, so the plain attach further down succeeds.
  sim_.faults().fail("pktio_attach2", 0x31, 1);
  EXPECT_EQ(attach(0xb1, 1), 4);
  EXPECT_TRUE(has_error("PKTIO attach Proto 61 ifh b1: pktio_attach2() failed with code 49"));
  sim_.faults().fail("pktio_attach2_status", 0x32, 1);
  EXPECT_EQ(attach(0xb1, 1), 4);
  EXPECT_TRUE(has_error("PKTIO attach Proto 61 ifh b1: pktio_attach2() failed with status 50"));
  EXPECT_EQ(send(0xb1), 1) << "a refused attach leaves the handle unrecorded";
  EXPECT_TRUE(has_error("PKTIO Send: Intf b1 proto 61: Intf not attached"));

  ASSERT_EQ(attach(0xb1, 1), 0);
  // One case for each step of preparing a packet. A failed array allocation counts as lack of
  // memory and gives 3; a failure in a later step gives 6.
  const Case cases[] = {
      {"pktio_pkt_array_alloc", 3, "PKTIO Send: Intf b1 proto 61: PKTIO PKT Array alloc failed"},
      {"pktio_pkt_alloc", 6, "PKTIO Send: Intf b1 proto 61: PKTIO PKT allocation failed"},
      {"pktio_pkt_write", 6, "PKTIO Send: Intf b1 proto 61: PKTIO PKT write packet dat faileda"},
      {"pktio_pkt_set_attr", 6, "PKTIO Send: Intf b1 proto 61: PKTIO PKT set ifhandle failed"},
  };
  for (const auto& c : cases) {
    sim_.faults().fail(c.fault, platform::kNoMemory, 1);
    EXPECT_EQ(send(0xb1), c.rc) << c.fault;
    EXPECT_TRUE(has_error(c.trace)) << c.fault;
  }
  // No fault is set here: 1519 bytes is one more than kFrameBytes, and the send reports it with
  // the same 6 as a failed preparation.
  EXPECT_EQ(send(0xb1, kFrameBytes + 1), 6) << "a frame longer than the packet context";
  EXPECT_EQ(send(0xb1, 64, 62), 1);
  EXPECT_TRUE(has_error("PKTIO Send b1: Proto Id 62 not registered"));
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.pktio->ops->send(c.pktio.get(), kPonProtocol, 0xb1, nullptr, 4); }), 1);
  EXPECT_TRUE(has_error("PKTIO Send b1: Proto Id 61 - buffer is invalid"));
  // Not one send in this test succeeds, so the count has to be exactly 0.
  EXPECT_EQ(sim_.faults().count("pktio_pd_intf_send"), 0) << "no failed send reached the service";
}

}  // namespace
}  // namespace dravel
