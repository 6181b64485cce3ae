/*
 * Tests the bridge's forwarding, learning and counting without a real veth or root. Frames are
 * handed straight to the veth-side function or to the port_receive hook, while a recording object
 * takes the place of packet I/O and collects what is sent. Where the veth output matters, a local
 * socket pair stands in for the raw socket. Apart from the last test, which runs several threads
 * against the table, everything happens on the calling thread, so results can be checked at once.
 */
#include "dravel/dravel_network.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "dravel/dravel_port_table.h"
#include "testing/support/dravel/port_ops_testing.h"

namespace dravel {
namespace {

using dravel::testing::RecordingPorts;
using dravel::testing::TraceLines;
using Bytes = std::vector<unsigned char>;

constexpr uint32_t kPortOne = 0x2001;
constexpr uint32_t kPortTwo = 0x2002;
constexpr uint32_t kPortThree = 0x2003;
// Gets a link report but no inventory report, so it must never receive a broadcast.
constexpr uint32_t kPortWaiting = 0x2004;

// Gives 0a:00:00:00:00:n, so the last byte alone tells the devices apart.
DravelMac olt_mac(uint8_t n) { return {0x0a, 0, 0, 0, 0, n}; }

// An untagged frame as the container sends it.
Bytes container_frame(const DravelMac& dst, std::size_t len, uint16_t type = 0x88f5) {
  // `len` must be at least 14, since the EtherType is written at 12 and 13. The filler 0x5a
  // differs from the UMT subtype, so a frame is not counted as UMT by accident.
  Bytes f(len, 0x5a);
  std::copy(dst.begin(), dst.end(), f.begin());
  for (int i = 6; i < 12; ++i) f[i] = 0x02;
  f[12] = type >> 8;
  f[13] = type & 0xff;
  return f;
}

// A frame from a port: source ..:src, tag TPID/TCI at offset 12.
Bytes port_frame(uint8_t src, std::size_t len, uint16_t tpid = 0x8100, uint16_t tci = 0x0ffa) {
  Bytes f(len, 0x33);
  for (int i = 0; i < 6; ++i) f[i] = 0x02;
  auto m = olt_mac(src);
  std::copy(m.begin(), m.end(), f.begin() + 6);
  // Shorter frames keep the filler where the tag would be. The default TCI 0x0ffa is VID 4090 with
  // priority 0.
  if (len >= 16) {
    f[12] = tpid >> 8;
    f[13] = tpid & 0xff;
    f[14] = tci >> 8;
    f[15] = tci & 0xff;
  }
  return f;
}

// Starts with three admitted ports and one waiting. veth_socket stays unset until a test calls
// open_veth, so port frames are otherwise learned and counted but not written.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    dravel_trace_set_target(traces_);
    ctx_.table_lock = dravel_lock_create();
    ports_.install(ctx_);
    dravel_port_table_hooks(ctx_);
    dravel_network_hooks(ctx_);
    admit(kPortOne, 1);
    admit(kPortTwo, 2);
    admit(kPortThree, 3);
    dravel_intf_notify(ctx_, "p4", 0, 0, 0, 4, kPortWaiting, 0, 1);  // stays in state 1
  }
  void TearDown() override {
    // This end is also ctx_.veth_socket. With no reader running, a plain close is enough.
    if (veth_[0] >= 0) ::close(veth_[0]);
    if (veth_[1] >= 0) ::close(veth_[1]);
    dravel_trace_set_target(nullptr);
  }
  // Two steps: the link report creates the entry, and the inventory report with an accepted
  // product id moves it to kPortInvFound.
  void admit(uint32_t ifh, uint32_t port) {
    dravel_intf_notify(ctx_, "p", 0, 0, 0, port, ifh, 0, 1);
    dravel_inv_mgr_cb(ctx_, 0, 0, 0, port, ifh, "0/0/0/" + std::to_string(port) + "-IDPROM", "KVR-ZBQNA-52D-01");
  }
  void from_port(uint32_t ifh, const Bytes& f) { ctx_.hooks.port_receive(ctx_, ifh, f.data(), f.size()); }
  // Returns a reference into the table without taking the lock, so it may be used only while no
  // other thread changes the table. A missing entry throws, which fails the test.
  const DravelPortEntry& entry(uint32_t ifh) {
    for (const auto& e : ctx_.port_table)
      if (e.valid && e.ifhandle == ifh) return e;
    throw std::runtime_error("no entry");
  }
  // A datagram pair stands in for the veth socket: what the bridge writes is read at [1].
  void open_veth() {
    // Datagrams keep frame boundaries: one write by the bridge is one read here.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, veth_), 0);
    ctx_.veth_socket = veth_[0];
  }
  std::optional<Bytes> read_veth() {
    Bytes b(2048);
    // Does not wait. The bridge writes on this same thread before port_receive returns, so an
    // empty socket means that nothing was written.
    const ssize_t n = ::recv(veth_[1], b.data(), b.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }

  DravelCtx ctx_;
  RecordingPorts ports_;
  std::shared_ptr<TraceLines> traces_ = std::make_shared<TraceLines>();
  int veth_[2] = {-1, -1};
};

// Puts the ports into three different states first: port one has only its inventory, port two has
// learned a MAC, and port three learned one and then lost its link.
TEST_F(Bridge, BroadcastReachesPortsInStates235TaggedWithVlan4090) {
  from_port(kPortTwo, port_frame(2, 64));                    // state 3
  from_port(kPortThree, port_frame(3, 64));
  dravel_intf_notify(ctx_, "p3", 0, 0, 0, 3, kPortThree, 0, 0);  // state 5
  ASSERT_EQ(entry(kPortOne).state, kPortInvFound);
  ASSERT_EQ(entry(kPortThree).state, kPortDeferred);
  auto f = container_frame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 60);
  dravel_veth_frame(ctx_, f.data(), f.size());
  auto sent = ports_.sent();
  // Three copies rather than four: the waiting port gets none.
  ASSERT_EQ(sent.size(), 3u);
  std::set<uint32_t> to;
  for (const auto& s : sent) {
    to.insert(s.ifhandle);
    ASSERT_EQ(s.frame.size(), f.size() + 4);
    EXPECT_TRUE(std::equal(f.begin(), f.begin() + 12, s.frame.begin()));
    EXPECT_EQ(Bytes(s.frame.begin() + 12, s.frame.begin() + 16), (Bytes{0x81, 0x00, 0x0f, 0xfa}));
    EXPECT_TRUE(std::equal(f.begin() + 12, f.end(), s.frame.begin() + 16));
  }
  EXPECT_EQ(to, (std::set<uint32_t>{kPortOne, kPortTwo, kPortThree}));
  EXPECT_EQ(ctx_.broadcast_sent.load(), 3u);
  // Counts the frame read from the veth once, however many ports it was copied to.
  EXPECT_EQ(ctx_.app_net_ingress.load(), 1u);
  EXPECT_EQ(entry(kPortOne).egress, 1u);
}

// Sends to a learned MAC twice and to an unknown one once, and checks where the UMT subtype byte
// is looked for.
TEST_F(Bridge, UnicastGoesOnlyToThePortHoldingTheMacAndUnlearnedIsDropped) {
  from_port(kPortOne, port_frame(1, 64));
  from_port(kPortTwo, port_frame(2, 64));
  auto f = container_frame(olt_mac(2), 100);
  f[18] = kUmtSubtype;
  dravel_veth_frame(ctx_, f.data(), f.size());
  EXPECT_EQ(ports_.sent_to(), std::vector<uint32_t>{kPortTwo});
  EXPECT_EQ(entry(kPortTwo).egress, 1u);
  // Byte 18 of the tagged frame is what was byte 14 of the untagged one.
  EXPECT_EQ(entry(kPortTwo).umt_tx, 0u);
  ports_.clear_sent();
  auto umt = container_frame(olt_mac(2), 100);
  // Byte 14 moves to 18 when the tag goes in, and 18 is where the counter looks.
  umt[14] = kUmtSubtype;
  dravel_veth_frame(ctx_, umt.data(), umt.size());
  EXPECT_EQ(entry(kPortTwo).umt_tx, 1u);
  ports_.clear_sent();
  auto lost = container_frame(olt_mac(9), 100);
  dravel_veth_frame(ctx_, lost.data(), lost.size());
  EXPECT_TRUE(ports_.sent().empty());
  // The ingress count rises before a port is chosen, so the dropped frame is included.
  EXPECT_EQ(ctx_.app_net_ingress.load(), 3u);
}

TEST_F(Bridge, VethFrameLengthsOutside15To1517AreNotForwarded) {
  // Both edges are tried from either side; a forwarded broadcast reaches the three admitted ports.
  const std::pair<std::size_t, bool> cases[] = {{14, false}, {15, true}, {1517, true}, {1518, false}};
  for (auto [len, fwd] : cases) {
    ports_.clear_sent();
    auto f = container_frame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, len);
    dravel_veth_frame(ctx_, f.data(), f.size());
    EXPECT_EQ(ports_.sent().size(), fwd ? 3u : 0u) << len;
  }
}

TEST_F(Bridge, CascadedOltsOnOnePortEachGetTheirUnicast) {
  // Master and two slaves behind one port speak in turn.
  for (uint8_t m : {1, 2, 3}) from_port(kPortOne, port_frame(m, 64));
  for (uint8_t m : {1, 2, 3}) {
    ports_.clear_sent();
    auto f = container_frame(olt_mac(m), 64);
    dravel_veth_frame(ctx_, f.data(), f.size());
    EXPECT_EQ(ports_.sent_to(), std::vector<uint32_t>{kPortOne}) << int(m);
  }
  // The entry shows the oldest MAC still held, not the latest speaker.
  EXPECT_EQ(entry(kPortOne).mac, olt_mac(1));
  // Sixteen more push the oldest out; the shown MAC follows.
  for (uint8_t m = 10; m < 26; ++m) from_port(kPortOne, port_frame(m, 64));
  // The port keeps 16 MACs. With 1, 2 and 3 present, 10 to 22 fill it up and 23 to 25 push out
  // those three, so 10 is now the oldest.
  ports_.clear_sent();
  auto f = container_frame(olt_mac(1), 64);
  dravel_veth_frame(ctx_, f.data(), f.size());
  EXPECT_TRUE(ports_.sent().empty());
  EXPECT_EQ(entry(kPortOne).mac, olt_mac(10));
  EXPECT_EQ(entry(kPortOne).mac_count, 16);
}

// While port one is up it keeps the MAC, so the second frame teaches port two nothing. Once the
// link is down the old entry is deferred, and the same frame moves the MAC.
TEST_F(Bridge, AnOltMovesToAnotherPortOnlyAfterItsOldPortWentDown) {
  from_port(kPortOne, port_frame(7, 64));
  from_port(kPortTwo, port_frame(7, 64));
  EXPECT_EQ(entry(kPortTwo).state, kPortInvFound);
  dravel_intf_notify(ctx_, "p1", 0, 0, 0, 1, kPortOne, 0, 0);
  from_port(kPortTwo, port_frame(7, 64));
  EXPECT_EQ(entry(kPortTwo).state, kPortLearned);
  EXPECT_EQ(entry(kPortTwo).mac, olt_mac(7));
  auto f = container_frame(olt_mac(7), 64);
  dravel_veth_frame(ctx_, f.data(), f.size());
  EXPECT_EQ(ports_.sent_to(), std::vector<uint32_t>{kPortTwo});
}

TEST_F(Bridge, FromPortsOnlyVlan4090IsUntaggedAndWrittenToTheVeth) {
  open_veth();
  // Covers both edges of the tag check and of the minimum length. The 17-byte frame leaves as 13;
  // the 16-byte one has a good tag but is too short to write. TCI 0xaffa carries priority 5 in its
  // top three bits and still has VID 4090.
  struct Case {
    const char* what;
    Bytes frame;
    bool written;
  } cases[] = {
      {"vlan 4090", port_frame(1, 64), true},
      {"vlan 4090 with priority 5", port_frame(1, 64, 0x8100, 0xaffa), true},
      {"17 bytes", port_frame(1, 17), true},
      {"16 bytes", port_frame(1, 16), false},
      {"untagged", port_frame(1, 64, 0x0800, 0x4500), false},
      {"vlan 100", port_frame(1, 64, 0x8100, 100), false},
      {"802.1ad 4090", port_frame(1, 64, 0x88a8, 0x0ffa), false},
      {"too short for a tag", port_frame(1, 15), false},
  };
  uint64_t bad = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Works out the tag verdict separately from `written`, because the 16-byte frame passes the
    // tag check, is not a bad-tag drop, and yet is not written.
    const bool tagged_ok = c.frame.size() >= 16 && c.frame[12] == 0x81 && c.frame[13] == 0 &&
                           ((c.frame[14] << 8 | c.frame[15]) & 0xfff) == 4090;
    if (!tagged_ok) ++bad;
    from_port(kPortOne, c.frame);
    auto got = read_veth();
    ASSERT_EQ(got.has_value(), c.written);
    if (c.written) {
      // The expected output is the frame without bytes 12 to 15.
      Bytes want(c.frame.begin(), c.frame.begin() + 12);
      want.insert(want.end(), c.frame.begin() + 16, c.frame.end());
      EXPECT_EQ(*got, want);
    }
    EXPECT_EQ(ctx_.bad_tag_drops.load(), bad);
  }
  EXPECT_EQ(ctx_.app_net_egress.load(), 3u);
  // Tag-valid frames count, including the 16-byte one that is not written.
  EXPECT_EQ(entry(kPortOne).ingress, 4u);
}

// The tag check returns before learning and counting, so neither the state nor the ingress count
// may change.
TEST_F(Bridge, DroppedTagsDoNotLearn) {
  from_port(kPortOne, port_frame(4, 64, 0x8100, 100));
  from_port(kPortOne, port_frame(4, 64, 0x0800, 0));
  EXPECT_EQ(entry(kPortOne).state, kPortInvFound);
  EXPECT_EQ(entry(kPortOne).ingress, 0u);
}

TEST_F(Bridge, UmtFramesFromPortsAreCounted) {
  auto f = port_frame(1, 64);
  // Port frames already carry the tag, so the subtype goes directly at byte 18. The second frame
  // has filler there and counts only as ingress.
  f[18] = kUmtSubtype;
  from_port(kPortOne, f);
  from_port(kPortOne, port_frame(1, 64));
  EXPECT_EQ(entry(kPortOne).ingress, 2u);
  EXPECT_EQ(entry(kPortOne).umt_rx, 1u);
}

TEST_F(Bridge, ASubInterfaceFrameCountsOnItsParentAndItsHandleIsKept) {
  constexpr uint32_t sub = 0x9001;
  ports_.set_parent(sub, kPortOne);
  from_port(sub, port_frame(1, 64));
  EXPECT_EQ(entry(kPortOne).sub_ifhandle, sub);
  EXPECT_EQ(entry(kPortOne).ingress, 1u);
  EXPECT_EQ(entry(kPortOne).state, kPortLearned);
  // The next one is found through the recorded handle.
  ports_.set_parent(sub, 0);
  from_port(sub, port_frame(1, 64));
  EXPECT_EQ(entry(kPortOne).ingress, 2u);
  // No parent: traced and dropped; a parent without an entry: dropped.
  from_port(0x9002, port_frame(1, 64));
  EXPECT_TRUE(traces_->has("dravel_handle_pktio_recv - cannot get parent ifhandle for 9002"));
  // Here the parent is known but has no entry, so the frame is dropped without touching port one's
  // count.
  ports_.set_parent(0x9003, 0x7777);
  from_port(0x9003, port_frame(1, 64));
  EXPECT_EQ(entry(kPortOne).ingress, 2u);
}

TEST_F(Bridge, ASendThePacketIoRefusesCountsNowhere) {
  from_port(kPortTwo, port_frame(2, 64));
  // Any non-zero result means packet I/O did not take the frame. Port two has learned its MAC, so
  // both the broadcast and the unicast path meet the refusal.
  ports_.set_send_rc(kPortTwo, 3);
  auto bc = container_frame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 60);
  bc[14] = kUmtSubtype;
  dravel_veth_frame(ctx_, bc.data(), bc.size());
  EXPECT_EQ(ports_.sent_to(), (std::vector<uint32_t>{kPortOne, kPortThree}));
  EXPECT_EQ(ctx_.broadcast_sent.load(), 2u);
  EXPECT_EQ(entry(kPortOne).umt_tx, 1u);
  auto uc = container_frame(olt_mac(2), 100);
  uc[14] = kUmtSubtype;
  dravel_veth_frame(ctx_, uc.data(), uc.size());
  EXPECT_EQ(entry(kPortTwo).egress, 0u);
  EXPECT_EQ(entry(kPortTwo).umt_tx, 0u);
  // Once the packet I/O takes it again, it counts.
  ports_.set_send_rc(kPortTwo, 0);
  dravel_veth_frame(ctx_, uc.data(), uc.size());
  EXPECT_EQ(entry(kPortTwo).egress, 1u);
  EXPECT_EQ(entry(kPortTwo).umt_tx, 1u);
}

TEST_F(Bridge, WithoutSendNothingGoesOut) {
  // With no send function the frame is dropped before the port table is looked at.
  ctx_.port_ops.send = nullptr;
  auto f = container_frame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 60);
  dravel_veth_frame(ctx_, f.data(), f.size());
  EXPECT_EQ(ctx_.broadcast_sent.load(), 0u);
}

// The reader, the packet I/O thread, link changes and the periodic tick run
// at once: no broadcast is lost and every copy is counted on its entry.
TEST_F(Bridge, BroadcastsAreNotLostWhileOtherThreadsUseTheTable) {
  constexpr int frames = 2000;
  std::atomic<bool> stop{false};
  std::thread pktio([&] {
    // Cycles through 40 source MACs, more than the 16 a port keeps, so entries are pushed out and
    // learned again throughout the run.
    for (uint8_t i = 0; !stop; ++i) from_port(kPortOne, port_frame(static_cast<uint8_t>(i % 40), 64));
  });
  std::thread ifmgr([&] {
    while (!stop) {
      // Port two keeps going down and being admitted again, so its number of copies varies; exact
      // counts are expected for ports one and three only.
      dravel_intf_notify(ctx_, "p2", 0, 0, 0, 2, kPortTwo, 0, 0);
      admit(kPortTwo, 2);
    }
  });
  std::thread periodic([&] {
    while (!stop) handle_intf_down_deferred_action(ctx_);
  });
  auto f = container_frame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 60);
  // The main thread plays the reader.
  for (int i = 0; i < frames; ++i) dravel_veth_frame(ctx_, f.data(), f.size());
  stop = true;
  // entry() reads the table without the lock, so the other threads must have ended first.
  pktio.join();
  ifmgr.join();
  periodic.join();
  uint64_t to_one = 0, to_three = 0;
  for (const auto& s : ports_.sent()) {
    to_one += s.ifhandle == kPortOne;
    to_three += s.ifhandle == kPortThree;
  }
  EXPECT_EQ(to_one, static_cast<uint64_t>(frames));
  EXPECT_EQ(to_three, static_cast<uint64_t>(frames));
  // Includes the varying copies to port two. The totals can be compared because broadcasts are the
  // only frames sent in this test.
  EXPECT_EQ(ctx_.broadcast_sent.load(), ports_.sent().size());
  EXPECT_EQ(entry(kPortOne).egress, static_cast<uint64_t>(frames));
  // A broadcast that fails to get the lock is dropped with this trace, so its absence shows that
  // none was lost that way.
  EXPECT_FALSE(traces_->has("Could not get lock for db"));
}

}  // namespace
}  // namespace dravel
