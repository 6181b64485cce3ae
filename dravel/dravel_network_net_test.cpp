// The veth side of the bridge for real: the pair made by `ip` in a router
// namespace of the test's own, veth_pon_glb moved into a VRF namespace, and
// frames both ways through the raw socket and its reader thread. Needs root.

#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <map>
#include <thread>

#include "common/clock.h"
#include "common/command.h"
#include "dravel/dravel_network.h"
#include "dravel/dravel_opdata.h"
#include "dravel/dravel_port_table.h"
#include "testing/emulator/emulator.h"
#include "testing/netns.h"
#include "testing/router_sim/router_sim.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/dravel/port_ops_testing.h"

namespace dravel {
namespace {

using namespace std::chrono_literals;
using dravel::testing::RecordingPorts;
using dravel::testing::TraceLines;
using Frame = std::vector<unsigned char>;
using common::eventually;

// The handle SetUp announces for port 1; frames sent to that port must carry it.
constexpr uint32_t kNetPort = 0x4001;

// A raw socket on `dev`, opened inside `ns`.
int raw_socket_in(const std::string& ns, const std::string& dev) {
  int fd = -1;
  // A socket belongs to the namespace it was created in, so the descriptor goes on working there
  // after the callback has returned. The caller closes it.
  testkit::run_in_netns(ns, [&] {
    fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(if_nametoindex(dev.c_str()));
    // if_nametoindex gives 0 for an unknown device, and binding to index 0 would listen on every
    // interface, so 0 is treated as a failure.
    if (sll.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0)
      throw std::runtime_error("bind " + dev);
  });
  return fd;
}

// The next inbound frame on fd whose EtherType is `type`, within the limit.
std::optional<Frame> next_frame(int fd, uint16_t type, std::chrono::milliseconds limit) {
  // A fixed deadline, so a stream of unrelated frames cannot prolong the wait. Frames of other
  // types are read and discarded on the way.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    Frame b(2048);
    sockaddr_ll from{};
    socklen_t fl = sizeof from;
    const ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // Fewer than 14 bytes hold no complete Ethernet header; outgoing frames are copies of what was
    // sent from this side.
    if (n < 14 || from.sll_pkttype == PACKET_OUTGOING) continue;
    b.resize(static_cast<std::size_t>(n));
    if ((b[12] << 8 | b[13]) == type) return b;
  }
  return std::nullopt;
}

// Gives each test a router namespace, a VRF namespace and one admitted port with a recording send
// function. The veth pair itself is not made until a test calls init_in_router_ns.
class BridgeVeth : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    dravel_trace_set_target(traces_);
    router_ns_ = fx_.add_namespace();
    vrf_ns_ = fx_.add_namespace("vrf-");
    sim_ = std::make_unique<router_sim::RouterSim>(clock_);
    ctx_.platform = sim_.get();
    ctx_.vrf_configured = 1;
    // Drops the four characters "vrf-", which dravel_network_init puts in front again when it
    // names the namespace.
    ctx_.vrf = vrf_ns_.substr(4);
    ctx_.table_lock = dravel_lock_create();
    ports_.install(ctx_);
    dravel_port_table_hooks(ctx_);
    dravel_network_hooks(ctx_);
    // Both reports are needed: a link report alone leaves the port waiting, and the inventory
    // report with an accepted product id makes it eligible for broadcasts.
    dravel_intf_notify(ctx_, "p1", 0, 0, 0, 1, kNetPort, 0, 1);
    dravel_inv_mgr_cb(ctx_, 0, 0, 0, 1, kNetPort, "0/0/0/1-IDPROM", "KVR-ZBQNA-52D-01");
  }
  void TearDown() override {
    if (glb_ >= 0) ::close(glb_);
    // Joins the reader while ctx_ still exists, since the thread uses it. After a test that has
    // already closed the socket this finds 0 and closes nothing.
    dravel_veth_close(ctx_);
    dravel_trace_set_target(nullptr);
  }
  int init_in_router_ns() {
    // Starts at -1 so that only a real return from the set-up can read as success. The set-up must
    // run inside the router namespace because its `ip` commands and interface lookup act on the
    // current one.
    int rc = -1;
    testkit::run_in_netns(router_ns_, [&] { rc = dravel_network_init(ctx_); });
    return rc;
  }

  testkit::NetnsFixture fx_;
  // The clock is declared before the simulator that uses it, and the simulator before the context
  // that points to it; members are destroyed in reverse, so neither is used after its end.
  common::ManualClock clock_;
  std::unique_ptr<router_sim::RouterSim> sim_;
  std::string router_ns_, vrf_ns_;
  DravelCtx ctx_;
  RecordingPorts ports_;
  std::shared_ptr<TraceLines> traces_ = std::make_shared<TraceLines>();
  int glb_ = -1;
};

// One long walk over a single set-up: container to port, port to container, the check against
// loops, a repeated set-up and the removal. The EtherTypes 0x88f5 to 0x88f8 tell the test's frames
// apart.
TEST_F(BridgeVeth, FramesCrossTheVethBothWaysAndOutgoingOnesDoNotLoopBack) {
  ASSERT_EQ(init_in_router_ns(), 0);
  EXPECT_EQ(ctx_.network_state, "Configured");
  EXPECT_TRUE(testkit::link_exists(kVethGlb, vrf_ns_));
  EXPECT_TRUE(testkit::link_exists(kVethZqrns, router_ns_));
  EXPECT_FALSE(testkit::link_exists(kVethGlb, router_ns_));
  // The address comes from the simulated router's chassis MAC, and the set-up gave it to the link
  // before moving it here.
  EXPECT_EQ(testkit::link_mac(vrf_ns_, kVethGlb), "02:00:5e:10:20:30");
  glb_ = raw_socket_in(vrf_ns_, kVethGlb);

  // Container to port: a broadcast, tagged.
  Frame bc(60, 0x11);
  // A broadcast needs no learned MAC, so the admitted port gets a copy straight away.
  std::fill(bc.begin(), bc.begin() + 6, 0xff);
  bc[12] = 0x88;
  bc[13] = 0xf5;
  ASSERT_EQ(::send(glb_, bc.data(), bc.size(), 0), static_cast<ssize_t>(bc.size()));
  // Looks at offsets 16 and 17, where the EtherType sits once the tag has been inserted. Returns a
  // copy, so the result does not depend on the recorded list.
  auto find_sent = [&](unsigned char low) -> std::optional<RecordingPorts::Sent> {
    for (const auto& s : ports_.sent())
      if (s.frame.size() > 17 && s.frame[16] == 0x88 && s.frame[17] == low) return s;
    return std::nullopt;
  };
  // The reader thread does the forwarding, so the result has to be waited for.
  ASSERT_TRUE(eventually([&] { return find_sent(0xf5).has_value(); }, 5s));
  auto sent = *find_sent(0xf5);
  EXPECT_EQ(sent.ifhandle, kNetPort);
  EXPECT_EQ(sent.frame.size(), bc.size() + 4);
  EXPECT_EQ(Frame(sent.frame.begin() + 12, sent.frame.begin() + 16), (Frame{0x81, 0x00, 0x0f, 0xfa}));
  EXPECT_GE(ctx_.broadcast_sent.load(), 1u);

  // Port to container: untagged on veth_pon_glb.
  Frame up(64, 0x22);
  std::fill(up.begin(), up.begin() + 6, 0xff);
  up[6] = 0x0a;
  up[11] = 0x01;
  up[12] = 0x81;
  up[13] = 0x00;
  up[14] = 0x0f;
  up[15] = 0xfa;
  up[16] = 0x88;
  up[17] = 0xf6;
  // Runs the receive path on the test's own thread: the 64-byte frame loses its tag, is written to
  // the bridge's socket and comes out at veth_pon_glb with 60 bytes.
  ctx_.hooks.port_receive(ctx_, kNetPort, up.data(), up.size());
  auto got = next_frame(glb_, 0x88f6, 5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), up.size() - 4);
  EXPECT_EQ(ctx_.app_net_egress.load(), 1u);

  // What the router side itself sends out of veth_pon_zqrns (another socket,
  // the kernel) is not the container's and stays off the ports.
  const int zq = raw_socket_in(router_ns_, kVethZqrns);
  Frame own = bc;
  own[13] = 0xf8;
  // The bridge's socket sees this frame as PACKET_OUTGOING, which is the mark the reader skips by.
  ASSERT_EQ(::send(zq, own.data(), own.size(), 0), static_cast<ssize_t>(own.size()));
  ::close(zq);
  // A later frame from the container arrives after any echo would.
  Frame marker = bc;
  marker[13] = 0xf7;
  ASSERT_EQ(::send(glb_, marker.data(), marker.size(), 0), static_cast<ssize_t>(marker.size()));
  auto has_type = [&](unsigned char low) { return find_sent(low).has_value(); };
  ASSERT_TRUE(eventually([&] { return has_type(0xf7); }, 5s));
  EXPECT_FALSE(has_type(0xf6)) << "our own write went back to the ports";
  EXPECT_FALSE(has_type(0xf8)) << "a frame sent out of veth_pon_zqrns went to the ports";
  // The kernel's own IPv6 frames from veth_pon_glb count too.
  EXPECT_GE(ctx_.app_net_ingress.load(), 2u);

  // A second set-up finds the pair and the open socket.
  ASSERT_EQ(init_in_router_ns(), 0);
  EXPECT_TRUE(traces_->has("Network Init: Activate App - veth pair already exists"));
  EXPECT_TRUE(traces_->has("PON Create Socket dev veth_pon_zqrns - already opened"));

  // True because a socket was still open. The reader ends here, before the pair is deleted below.
  EXPECT_TRUE(dravel_veth_close(ctx_));
  EXPECT_EQ(ctx_.veth_socket.load(), 0);
  testkit::run_in_netns(router_ns_, [&] { dravel_network_deinit(ctx_); });
  EXPECT_EQ(ctx_.network_state, "Not Configured");
  EXPECT_FALSE(testkit::link_exists(kVethZqrns, router_ns_));
  // Gone as well, though only the router-side end was deleted: a veth end does not outlive its
  // peer.
  EXPECT_FALSE(testkit::link_exists(kVethGlb, vrf_ns_));
}

// Sent from veth_pon_glb until a copy of it reaches a port, or the limit.
bool reaches_a_port(int glb, RecordingPorts& ports, const Frame& f, std::size_t tag_at,
                    std::chrono::milliseconds limit) {
  // Matches a copy that is four bytes longer, with everything from byte 12 on shifted to 16 and
  // the bridge's tag at `tag_at`. The MACs are not compared.
  auto seen = [&] {
    for (const auto& s : ports.sent())
      if (s.frame.size() == f.size() + 4 && std::equal(f.begin() + 12, f.end(), s.frame.begin() + 16) &&
          std::equal(s.frame.begin() + tag_at, s.frame.begin() + tag_at + 4, kPonTag))
        return true;
    return false;
  };
  // Sends again on each round, because a frame can be lost while the link is still coming up.
  // Several copies may therefore reach the port, so a caller must not count them.
  return eventually([&] {
    if (seen()) return true;
    ::send(glb, f.data(), f.size(), 0);
    return seen();
  }, limit, 50ms);
}

// Covers restore_tag with a real kernel, which strips the container's tag and delivers it beside
// the frame rather than in it.
TEST_F(BridgeVeth, AFrameTheContainerTagsKeepsItsTagBehindOurs) {
  ASSERT_EQ(init_in_router_ns(), 0);
  glb_ = raw_socket_in(vrf_ns_, kVethGlb);
  Frame f(64, 0x44);
  std::fill(f.begin(), f.begin() + 6, 0xff);
  // An 802.1Q tag with VID 100 (0x0064), followed by the real EtherType 0x88f5.
  const unsigned char inner[] = {0x81, 0x00, 0x00, 0x64, 0x88, 0xf5};
  std::copy(std::begin(inner), std::end(inner), f.begin() + 12);
  // The kernel hands it to the reader with the VID-100 tag taken off.
  ASSERT_TRUE(reaches_a_port(glb_, ports_, f, 12, 5s)) << "the container's own tag was lost";
  const auto sent = ports_.sent().back().frame;
  // Bytes 12 to 15 are the bridge's tag, 16 to 19 the container's and 20 to 21 the EtherType, so
  // the 64-byte frame leaves as 68.
  EXPECT_EQ(Frame(sent.begin() + 12, sent.begin() + 22),
            (Frame{0x81, 0x00, 0x0f, 0xfa, 0x81, 0x00, 0x00, 0x64, 0x88, 0xf5}));
}

TEST_F(BridgeVeth, TheReaderGoesOnAfterTheVethLinkWentDownAndUp) {
  ASSERT_EQ(init_in_router_ns(), 0);
  glb_ = raw_socket_in(vrf_ns_, kVethGlb);
  Frame f(60, 0x55);
  std::fill(f.begin(), f.begin() + 6, 0xff);
  f[12] = 0x88;
  f[13] = 0xf5;
  // Proves the reader works before the link is touched, so a later failure can be put down to the
  // link change.
  ASSERT_TRUE(reaches_a_port(glb_, ports_, f, 12, 5s));
  for (const char* state : {"down", "up"}) {
    const auto r = common::run_command({"ip", "-n", router_ns_, "link", "set", kVethZqrns, state});
    ASSERT_TRUE(r.ok()) << r.err;
  }
  // The socket reported the link going down to the reader.
  EXPECT_TRUE(eventually([&] { return traces_->has("dravel_evloop_thread: receive failed 100"); }, 5s));
  ports_.clear_sent();
  // A changed byte makes this frame differ from those sent earlier, so a late copy from before the
  // link change cannot pass for a new one.
  f[14] = 0x56;
  EXPECT_TRUE(reaches_a_port(glb_, ports_, f, 12, 5s)) << "the reader ended with the link";
}

// The name is well formed, so the pair is created and the set-up fails only when veth_pon_glb is
// not found in the namespace afterwards. The socket step is never reached, which is why
// veth_socket stays 0.
TEST_F(BridgeVeth, AMissingVrfNamespaceFailsTheMoveWithTheOperatorReason) {
  ctx_.vrf = "hvt-missing-vrf";
  EXPECT_NE(init_in_router_ns(), 0);
  EXPECT_EQ(ctx_.network_state, "INIT Failure");
  EXPECT_TRUE(traces_->has("Network Init: Activate App - failed to move veth to vrf"));
  EXPECT_EQ(ctx_.veth_socket.load(), 0);
}


// Emulated OLTs behind three router ports, each emulator on its port's veth
// with the outer VLAN 4090; the port veths' raw sockets stand in for packet
// I/O. p3's product id is not accepted.
TEST_F(BridgeVeth, EmulatedOltsBehindPortsSeeOnlyTaggedFramesAndAnswerTheContainer) {
  struct Echo : testkit::emu::Personality {
    // Answers to the sender with a different EtherType, 0x88f6, so a reply cannot be mistaken for
    // the 0x88f5 request. Other frames are reported as not handled.
    bool on_frame(testkit::emu::Device& dev, const testkit::emu::Frame& f) override {
      if (f.ethertype() != 0x88f5) return false;
      return dev.send(f.src(), 0x88f6, testkit::emu::Bytes(f.bytes.begin() + 14, f.bytes.end()));
    }
  };
  // The send function below has no descriptor for this port's handle, and at() would throw if a
  // broadcast were still sent to it.
  dravel_intf_notify(ctx_, "p1", 0, 0, 0, 1, kNetPort, 0, 0);  // only the emulated OLTs' ports here
  const std::string olt_ns = fx_.add_namespace();
  // The kernel's own IPv6 frames on the port veths would be untagged noise.
  for (const auto& ns : {router_ns_, olt_ns})
    for (const char* k : {"net/ipv6/conf/all/disable_ipv6", "net/ipv6/conf/default/disable_ipv6"})
      testkit::write_sysctl(ns, k, "1");
  // `veth.a` is the router's end, where `fd` is bound; `veth.b` is the emulator's end. The test
  // closes `fd` itself.
  struct PortSide {
    uint32_t ifh;
    std::string pid, mac;
    testkit::VethPair veth;
    int fd = -1;
    std::unique_ptr<testkit::emu::Emulator> emu;
  };
  std::vector<PortSide> sides;
  sides.push_back({0x4101, "KVR-ZBQNA-52D-01", "0a:00:00:00:01:01", fx_.add_veth(router_ns_, olt_ns), -1, nullptr});
  sides.push_back({0x4102, "KVR-ZBQNA-52D-01", "0a:00:00:00:01:02", fx_.add_veth(router_ns_, olt_ns), -1, nullptr});
  sides.push_back({0x4103, "XYZ", "0a:00:00:00:01:03", fx_.add_veth(router_ns_, olt_ns), -1, nullptr});
  std::map<uint32_t, int> fds;
  for (auto& s : sides) {
    s.fd = raw_socket_in(router_ns_, s.veth.a);
    // The receive path expects the outer tag inside the frame, whereas the kernel strips it and
    // reports it separately.
    testkit::emu::enable_tag_auxdata(s.fd);
    fds[s.ifh] = s.fd;
    testkit::emu::Options o{olt_ns, s.veth.b};
    o.outer_vid = 4090;
    s.emu = std::make_unique<testkit::emu::Emulator>(o);
    s.emu->add_device(s.mac).add(std::make_unique<Echo>());
    s.emu->start();
  }
  // Replaces the recording function before the set-up starts the reader, the thread that will call
  // it. 0 means the packet was taken, as the bridge's counters require.
  ctx_.port_ops.send = [fds](uint32_t ifh, const unsigned char* f, std::size_t n) {
    return ::send(fds.at(ifh), f, n, 0) == static_cast<ssize_t>(n) ? 0 : 1;
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> rx;
  for (auto& s : sides)
    rx.emplace_back([&, fd = s.fd, ifh = s.ifh] {
      unsigned char buf[2048];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int type = 0;
        const ssize_t n = testkit::emu::recv_frame(fd, buf, sizeof buf, &type);
        // Skips copies of what the test itself sent out of this socket; otherwise the container's
        // broadcast would come back as if a port had received it.
        if (n > 0 && type != PACKET_OUTGOING) ctx_.hooks.port_receive(ctx_, ifh, buf, static_cast<std::size_t>(n));
      }
    });
  for (uint32_t i = 0; i < sides.size(); ++i) {
    dravel_intf_notify(ctx_, "p", 0, 0, 0, 11 + i, sides[i].ifh, 0, 1);
    dravel_inv_mgr_cb(ctx_, 0, 0, 0, 11 + i, sides[i].ifh, "0/0/0/" + std::to_string(11 + i) + "-IDPROM",
                      sides[i].pid);
  }
  ASSERT_EQ(init_in_router_ns(), 0);
  glb_ = raw_socket_in(vrf_ns_, kVethGlb);
  Frame bc(60, 0x11);
  std::fill(bc.begin(), bc.begin() + 6, 0xff);
  // The emulators reply to the source address, so this makes their answers go to the MAC that
  // veth_pon_glb carries.
  std::copy(sim_->values().chassis_mac.begin(), sim_->values().chassis_mac.end(), bc.begin() + 6);
  bc[12] = 0x88;
  bc[13] = 0xf5;
  ASSERT_EQ(::send(glb_, bc.data(), bc.size(), 0), static_cast<ssize_t>(bc.size()));
  // Both admitted OLTs answer, untagged on veth_pon_glb, and are learned.
  std::set<std::string> answered;
  // Ends at two different senders or after five seconds. The set absorbs repeated answers from one
  // device.
  for (auto end = std::chrono::steady_clock::now() + 5s; answered.size() < 2 && std::chrono::steady_clock::now() < end;)
    if (auto f = next_frame(glb_, 0x88f6, 200ms)) answered.insert(testkit::emu::mac_text(
        testkit::emu::Mac{(*f)[6], (*f)[7], (*f)[8], (*f)[9], (*f)[10], (*f)[11]}));
  // The threads use the sockets and the context, so they are joined before results are compared
  // and the descriptors closed.
  stop = true;
  for (auto& t : rx) t.join();
  EXPECT_EQ(answered, (std::set<std::string>{sides[0].mac, sides[1].mac}));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(sides[i].mac);
    auto e = get_sfp_entry_ifhandle(ctx_, sides[i].ifh);
    ASSERT_TRUE(e.has_value());
    // The answers themselves taught these MACs, through the receive path.
    EXPECT_EQ(e->state, kPortLearned);
    EXPECT_EQ(dravel_mac_text(e->mac), sides[i].mac);
    EXPECT_GE(sides[i].emu->received_count(), 1u);
    EXPECT_EQ(sides[i].emu->outer_tag_missing(), 0u);
    for (const auto& f : sides[i].emu->received())
      EXPECT_TRUE(f.bytes.size() >= 16 && f.bytes[12] == 0x81 && f.bytes[13] == 0 && f.bytes[14] == 0x0f &&
                  f.bytes[15] == 0xfa);
  }
  // The refused product id leaves the port without an entry, so the broadcast was never sent its
  // way.
  EXPECT_FALSE(get_sfp_entry_ifhandle(ctx_, sides[2].ifh).has_value());
  EXPECT_EQ(sides[2].emu->received_count(), 0u);
  EXPECT_EQ(ctx_.bad_tag_drops.load(), 0u);
  for (auto& s : sides) {
    s.emu->stop();
    ::close(s.fd);
  }
}

}  // namespace
}  // namespace dravel
