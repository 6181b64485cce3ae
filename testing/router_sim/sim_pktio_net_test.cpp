// The simulator's packet I/O over a veth pair: the router port is end a in
// one namespace, the far side end b in another.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "testing/netns.h"
#include "testing/router_sim/loop_runner.h"
#include "testing/router_sim/router_sim.h"
#include "testing/support/common/wait_testing.h"

namespace router_sim {
namespace {

constexpr std::uint32_t kSimPortIfh = 0x1000;
constexpr std::uint32_t kSimSubIfh = 0x1001;
constexpr std::uint16_t kSimSubVlan = 300;
constexpr std::uint16_t kSimTestEthertype = 0x88b5;  // local experimental: no stack noise

// Builds a broadcast frame: 12 address bytes, an 802.1Q tag when vlan is not negative, the test
// ethertype and 50 bytes of marker. That is 64 bytes untagged and 68 tagged; VLAN 300 is 0x012c,
// so its tag reads 81 00 01 2c. Distinct markers let a test tell which frame arrived.
std::vector<unsigned char> test_frame(unsigned char marker, int vlan = -1) {
  std::vector<unsigned char> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1};
  if (vlan >= 0) {
    f.insert(f.end(), {0x81, 0x00, static_cast<unsigned char>(vlan >> 8), static_cast<unsigned char>(vlan)});
  }
  f.insert(f.end(), {static_cast<unsigned char>(kSimTestEthertype >> 8), static_cast<unsigned char>(kSimTestEthertype)});
  f.resize(f.size() + 50, marker);
  return f;
}

// Looks for the test ethertype behind at most one 0x8100 tag, so at offset 16 or 12. Both size
// checks come before the bytes they guard are read, so a short frame simply gives false.
bool is_test_frame(const std::vector<unsigned char>& f) {
  std::size_t off = (f.size() > 16 && f[12] == 0x81 && f[13] == 0x00) ? 16 : 12;
  return f.size() > off + 2 && ((f[off] << 8) | f[off + 1]) == kSimTestEthertype;
}

// A raw socket on the far end.
class FarEnd {
 public:
  // The socket has to be opened inside the namespace, because it stays in the one it was created
  // in; afterwards send and next work from a thread in another namespace. The interface name must
  // be resolved there too.
  FarEnd(const std::string& ns, const std::string& dev) {
    testkit::run_in_netns(ns, [&] {
      fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      ASSERT_GE(fd_, 0);
      int one = 1;
      ::setsockopt(fd_, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one);
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      // Without a bind to one interface index the socket would take frames from all interfaces of
      // the namespace, not just from the veth end.
      sll.sll_ifindex = static_cast<int>(if_nametoindex(dev.c_str()));
      ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll), 0);
    });
  }
  ~FarEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(const std::vector<unsigned char>& f) {
    ASSERT_EQ(::send(fd_, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  }
  // The next test frame arriving within `limit`, or empty.
  std::vector<unsigned char> next(std::chrono::milliseconds limit) {
    // The deadline covers the whole call: frames that are skipped below do not extend it. Polling
    // in slices of 10 ms bounds how far a quiet link can overrun it.
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<unsigned char> buf(2048);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      sockaddr_ll from{};
      iovec iov{buf.data(), buf.size()};
      // Control data has to be aligned for cmsghdr. The buffer has room for the one auxdata record
      // that PACKET_AUXDATA asks the kernel to attach.
      alignas(cmsghdr) unsigned char cbuf[CMSG_SPACE(sizeof(tpacket_auxdata))];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = cbuf;
      msg.msg_controllen = sizeof cbuf;
      ssize_t n = ::recvmsg(fd_, &msg, 0);
      // An ETH_P_ALL packet socket can also see frames leaving through its interface; those are
      // not arrivals and are dropped.
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      std::vector<unsigned char> f(buf.begin(), buf.begin() + n);
      // The veth hands the outer tag over as metadata.
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
        tpacket_auxdata aux;
        std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
        if (aux.tp_status & TP_STATUS_VLAN_VALID) {
          unsigned char tag[4] = {0x81, 0x00, static_cast<unsigned char>(aux.tp_vlan_tci >> 8),
                                  static_cast<unsigned char>(aux.tp_vlan_tci)};
          // Puts the tag back behind the two addresses, where the sender had it, so the result
          // compares byte for byte with test_frame. A TCI of 0x012c gives 81 00 01 2c at offsets
          // 12 to 15.
          f.insert(f.begin() + 12, tag, tag + 4);
        }
      }
      if (is_test_frame(f)) return f;
    }
    return {};
  }

 private:
  int fd_ = -1;
};

struct Received {
  std::uint32_t ifh;
  std::vector<unsigned char> frame;
  // True when the callback ran on the thread of the fixture's LoopRunner.
  bool on_loop;
};

// Ties one simulated port to end a of a veth pair, puts a FarEnd on end b and opens a connection
// on the loop's manager. SetUp attaches no handle: a test does that itself or lets the resync
// callback do it.
class SimPktioNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    router_ns = fx.add_namespace();
    far_ns = fx.add_namespace();
    veth = fx.add_veth(router_ns, far_ns);
    sim.pktio_sim().add_port(kSimPortIfh, veth.a, router_ns);
    far = std::make_unique<FarEnd>(far_ns, veth.b);
    // The 61 is the number by which the resync test later reaches this connection in
    // request_resync and attached.
    auto made = sim.pktio().pktio_init(
        61,
        [this](dravel::platform::PktioConn&, const std::vector<const dravel::platform::PktioPacket*>& batch) {
          for (auto* p : batch) {
            std::uint32_t ifh = 0;
            unsigned char buf[2048];
            std::size_t len = 0;
            if (p->ifhandle(ifh) != 0 || p->read(buf, sizeof buf, len) != 0) continue;
            std::vector<unsigned char> f(buf, buf + len);
            // The kernel may send frames of its own on the link, such as IPv6 neighbour discovery;
            // without this filter the tests that count frames would be unstable.
            if (!is_test_frame(f)) continue;
            // The callback runs on the loop while the test thread reads got through received, so
            // both take m.
            std::lock_guard g(m);
            got.push_back({ifh, std::move(f), std::this_thread::get_id() == loop.loop_id()});
          }
        },
        [this](dravel::platform::PktioConn& c) {
          resyncs++;
          dravel::platform::Status st = 0;
          c.attach2(kSimPortIfh, dravel::platform::kPktioAttach, st);
        },
        loop.evm());
    ASSERT_TRUE(made);
    conn = std::move(made.handle);
  }
  // The connection goes first, then the loop stops, both before any member is destroyed. The
  // callbacks use m and got, which are declared after loop and so are destroyed before it.
  void TearDown() override {
    conn.reset();
    loop.stop();
  }

  // Sends one frame through the connection and returns the allocation's status or that of
  // pd_intf_send. The packet area is 1518 bytes, so the length attribute is what limits the frame
  // on the wire to f.size().
  dravel::platform::Status send(std::uint32_t ifh, const std::vector<unsigned char>& f) {
    auto pkt = sim.pktio().pkt_alloc(1518);
    if (!pkt) return pkt.status;
    pkt.handle->write(0, f.data(), f.size());
    pkt.handle->set_attr(dravel::platform::kPktAttrIfhandle, ifh);
    pkt.handle->set_attr(dravel::platform::kPktAttrDirection, 1);
    pkt.handle->set_attr(dravel::platform::kPktAttrLength, static_cast<std::uint32_t>(f.size()));
    pkt.handle->set_attr(dravel::platform::kPktAttrQos, 4);
    std::vector<std::unique_ptr<dravel::platform::PktioPacketCtx>> batch;
    batch.push_back(std::move(pkt.handle));
    return conn->pd_intf_send(std::move(batch));
  }
  // Returns a copy, so a test can examine it while the loop goes on appending.
  std::vector<Received> received() {
    std::lock_guard g(m);
    return got;
  }

  testkit::NetnsFixture fx;
  std::string router_ns, far_ns;
  testkit::VethPair veth;
  // Declaration order matters from here: sim is built on clock, and loop on a manager that sim
  // creates.
  common::ManualClock clock;
  RouterSim sim{clock};
  LoopRunner loop{sim.events().event_manager_create("dravel_pktio_evm", 15).handle};
  std::unique_ptr<FarEnd> far;
  std::unique_ptr<dravel::platform::PktioConn> conn;
  std::mutex m;
  std::vector<Received> got;
  std::atomic<int> resyncs{0};
};

TEST_F(SimPktioNetTest, SendReachesTheVethOnlyOnAnAttachedHandle) {
  EXPECT_EQ(send(kSimPortIfh, test_frame(1)), dravel::platform::kNotFound);
  EXPECT_TRUE(far->next(std::chrono::milliseconds(200)).empty()) << "an unattached handle sends nothing";

  // Starts at 1 so that the check for 0 proves attach2 wrote the status.
  dravel::platform::Status st = 1;
  ASSERT_EQ(conn->attach2(kSimPortIfh, dravel::platform::kPktioAttach, st), 0);
  ASSERT_EQ(st, 0);
  const auto frame = test_frame(2);
  ASSERT_EQ(send(kSimPortIfh, frame), 0);
  EXPECT_EQ(far->next(std::chrono::seconds(5)), frame) << "exactly the length given, not the 1518-byte area";
  auto sent = sim.pktio_sim().sent();
  // Exactly one record: the send refused before the attach left none.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].attrs.at(dravel::platform::kPktAttrQos), 4u);

  ASSERT_EQ(conn->attach2(kSimPortIfh, dravel::platform::kPktioDetach, st), 0);
  EXPECT_EQ(send(kSimPortIfh, test_frame(3)), dravel::platform::kNotFound);
  EXPECT_TRUE(far->next(std::chrono::milliseconds(200)).empty());
}

TEST_F(SimPktioNetTest, FramesOfAttachedHandlesArriveOnTheConnectionsManager) {
  far->send(test_frame(1));
  // Gives the frame time to arrive before its absence is checked. Marker 1 must not turn up after
  // the attach either, which the check that r[0] is the marker 2 frame confirms.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(received().empty()) << "nothing reaches a connection the port is not attached to";

  dravel::platform::Status st = 1;
  ASSERT_EQ(conn->attach2(kSimPortIfh, dravel::platform::kPktioAttach, st), 0);
  sim.pktio_sim().add_subinterface(kSimSubIfh, kSimPortIfh, kSimSubVlan);
  ASSERT_EQ(conn->attach2(kSimSubIfh, dravel::platform::kPktioAttach, st), 0);
  const auto plain = test_frame(2);
  const auto tagged = test_frame(3, kSimSubVlan);
  // VLAN 301 has no sub-interface, so this frame tests the fallback to the port.
  const auto other_tag = test_frame(4, kSimSubVlan + 1);
  far->send(plain);
  far->send(tagged);
  far->send(other_tag);
  ASSERT_TRUE(common::eventually([&] { return received().size() == 3; }, std::chrono::seconds(5)));
  auto r = received();
  EXPECT_EQ(r[0].ifh, kSimPortIfh);
  EXPECT_EQ(r[0].frame, plain);
  EXPECT_EQ(r[1].ifh, kSimSubIfh) << "the sub-interface's VLAN";
  EXPECT_EQ(r[1].frame, tagged) << "the outer tag stays in the frame";
  EXPECT_EQ(r[2].ifh, kSimPortIfh) << "another VLAN stays on the port";
  EXPECT_EQ(r[2].frame, other_tag);
  for (const auto& x : r) EXPECT_TRUE(x.on_loop);

  // A sub-interface sends through its parent's veth.
  ASSERT_EQ(send(kSimSubIfh, tagged), 0);
  EXPECT_EQ(far->next(std::chrono::seconds(5)), tagged);
  EXPECT_EQ(sim.pktio_sim().parent_of(kSimSubIfh), kSimPortIfh);
  EXPECT_EQ(sim.pktio_sim().parent_of(kSimPortIfh), 0u);
}

TEST_F(SimPktioNetTest, ResyncAndRefusedAttach) {
  ASSERT_TRUE(sim.pktio_sim().request_resync(61));
  ASSERT_TRUE(common::eventually([&] { return resyncs == 1; }, std::chrono::seconds(5)));
  ASSERT_EQ(sim.pktio_sim().attached(61), std::vector<std::uint32_t>{kSimPortIfh});
  // No connection was opened under 62, so there is nothing to ask for a resync.
  EXPECT_FALSE(sim.pktio_sim().request_resync(62));

  // Two separate failures are tested: here the call itself returns 0 and the refusal arrives in
  // st, while the fault "pktio_attach2" below makes the call return the error.
  sim.faults().fail("pktio_attach2_status", 0x77, 1);
  dravel::platform::Status st = 0;
  EXPECT_EQ(conn->attach2(kSimSubIfh, dravel::platform::kPktioAttach, st), 0);
  EXPECT_EQ(st, 0x77);
  EXPECT_EQ(sim.pktio_sim().attached(61), std::vector<std::uint32_t>{kSimPortIfh}) << "a refused attach records nothing";
  sim.faults().fail("pktio_attach2", 0x78, 1);
  EXPECT_EQ(conn->attach2(kSimSubIfh, dravel::platform::kPktioAttach, st), 0x78);
}

}  // namespace
}  // namespace router_sim
