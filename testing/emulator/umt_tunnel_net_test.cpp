#include "testing/emulator/umt_tunnel.h"

#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <optional>

#include "testing/emulator/paxu_test_wire.h"
#include "testing/emulator/umt_test_frames.h"
#include "testing/netns.h"

namespace testkit::emu {
namespace {

using namespace umt_frames;
using umt::c_tag;

const Mac kTunnelNetOlt = parse_mac("aa:bb:cc:00:00:01");
const Mac kCpe = parse_mac("02:00:00:00:30:01");
const Mac kServer = parse_mac("02:00:00:00:40:01");

Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + std::min(to, b.size())); }

// The next frame on w that pred accepts (a fresh link carries the kernel's
// own IPv6 traffic too).
std::optional<Bytes> recv_matching(TestWire& w, const std::function<bool(const Bytes&)>& pred) {
  for (int i = 0; i < 50; ++i) {
    auto f = w.recv(3000);
    if (!f) return std::nullopt;
    if (pred(*f)) return f;
  }
  return std::nullopt;
}

// The emulator on ehost in its namespace; the host, subscriber and server
// ends in the test's own.
class TunnelNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ns_ = fx_.add_namespace();
    host_ = fx_.add_veth("", ns_);
    sub_ = fx_.add_veth("", ns_);
    nni_ = fx_.add_veth("", ns_);
    emu_ = std::make_unique<Emulator>(Options{ns_, host_.b});
  }

  NetnsFixture fx_;
  std::string ns_;
  VethPair host_, sub_, nni_;  // .a in the test's namespace, .b the emulator's
  std::unique_ptr<Emulator> emu_;
};

TEST_F(TunnelNetTest, AVethReaderSeesTheOuterTagOnlyWithAuxdata) {
  emu_->start();
  // Plain recvfrom on the same interface: the regression this guards against.
  int plain = -1;
  run_in_netns(ns_, [&] {
    plain = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0xA8C8));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(0xA8C8);
    sll.sll_ifindex = static_cast<int>(::if_nametoindex(host_.b.c_str()));
    ASSERT_EQ(::bind(plain, reinterpret_cast<sockaddr*>(&sll), sizeof sll), 0);
  });
  ASSERT_GE(plain, 0);
  TestWire w(host_.a);
  Bytes f = from_hex("aa bb cc 00 00 01 02 00 00 00 00 aa 81 00 0f fa a8 c8 ec 00 06 00 01 04 01 ff ff");
  f.resize(61, 0x5A);
  ASSERT_TRUE(w.send(f));

  const int n = emu_->wait_for([](const Frame& r) { return r.bytes.size() > 17 && r.bytes[16] == 0xA8; });
  ASSERT_GE(n, 0) << "the emulator received the tagged frame";
  EXPECT_EQ(emu_->received_frame(n)->bytes, f) << "with the tag in the bytes";

  pollfd p{plain, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  Bytes b(100);
  const ssize_t got = ::recv(plain, b.data(), b.size(), 0);
  ::close(plain);
  ASSERT_EQ(got, 57) << "plain recvfrom loses the four tag bytes";
  EXPECT_EQ(b[12], 0xA8);
  EXPECT_EQ(b[13], 0xC8);
}

TEST_F(TunnelNetTest, FramesCrossBetweenVethPortsAndTheHost) {
  auto& tunnel = UmtTunnel::attach(emu_->add_device(mac_text(kTunnelNetOlt)), {interface_mac_of(host_.a)});
  SubPortConfig sc;
  sc.ifname = sub_.b;
  sc.channel = 1025;
  sc.tags = {c_tag(100)};
  tunnel.add_sub_port(sc);
  tunnel.set_nni_port({nni_.b, "", {c_tag(300)}});
  emu_->start();
  TestWire host(host_.a), sub(sub_.a, ETH_P_ALL, true), nni(nni_.a, ETH_P_ALL, true);
  const Mac host_mac = interface_mac_of(host_.a);

  const Bytes discover = eth(kBroadcast, kCpe, 0x0800, ipv4_udp(68, 67, Bytes(300, 0x44)));
  ASSERT_TRUE(sub.send(discover));
  auto up = host.recv();
  ASSERT_TRUE(up);
  EXPECT_EQ((Frame{*up, {}}.dst()), host_mac);
  EXPECT_EQ((Frame{*up, {}}.src()), kTunnelNetOlt);
  EXPECT_EQ(to_hex(slice(*up, 12, 23)), "a8 c8 ec 00 06 00 01 04 01 ff ff");
  EXPECT_EQ(slice(*up, 23, up->size()), umt::push_tags(discover, {c_tag(100)}));

  // Back to the OLT on the network channel: untagged onto the NNI.
  ASSERT_TRUE(host.send(umt::encap(kTunnelNetOlt, host_mac, {236, 6, 1, 0x8000, 0xFFFF}, umt::push_tags(discover, {c_tag(300)}))));
  auto at_nni = recv_matching(nni, [&](const Bytes& f) { return Frame{f, {}}.src() == kCpe; });
  ASSERT_TRUE(at_nni);
  EXPECT_EQ(*at_nni, discover);

  // The server's answer comes back tagged on channel 0x8000.
  const Bytes offer = eth(kCpe, kServer, 0x0800, ipv4_udp(67, 68, Bytes(300, 0x55)));
  ASSERT_TRUE(nni.send(offer));
  auto back = host.recv();
  ASSERT_TRUE(back);
  EXPECT_EQ(to_hex(slice(*back, 12, 23)), "a8 c8 ec 00 06 00 01 80 00 ff ff");
  EXPECT_EQ(slice(*back, 23, back->size()), umt::push_tags(offer, {c_tag(300)}));

  // Down the subscriber's channel: tag popped, delivered on its veth.
  ASSERT_TRUE(host.send(umt::encap(kTunnelNetOlt, host_mac, {236, 6, 1, 1025, 0xFFFF}, umt::push_tags(offer, {c_tag(100)}))));
  auto at_sub = recv_matching(sub, [&](const Bytes& f) { return Frame{f, {}}.src() == kServer; });
  ASSERT_TRUE(at_sub);
  EXPECT_EQ(*at_sub, offer);

  // A subscriber frame that arrives tagged keeps its tag behind the pushed one.
  const Bytes tagged = umt::push_tags(eth(kTunnelNetOlt, kCpe, 0x888E, {1, 1, 0, 0}), {c_tag(5, 2)});
  ASSERT_TRUE(sub.send(tagged));
  auto eapol = recv_matching(host, [](const Bytes& f) { return f.size() > 40 && f[23 + 20] == 0x88; });
  ASSERT_TRUE(eapol);
  EXPECT_EQ(to_hex(slice(*eapol, 23 + 12, 23 + 22)), "81 00 00 64 81 00 40 05 88 8e");
  EXPECT_GE(tunnel.counters().up, 2u);
}

}  // namespace
}  // namespace testkit::emu
