// The tunnel against real peers, with no relay: dhclient behind a subscriber
// port, kea-dhcp4 behind the NNI port, and the test on the host end doing
// by hand the channel and tag translation a relay would do.
//
//   ns_sub: dhclient on sub ══ esub ┐ ns_emu: emulator + tunnel ┌ enni ══ nni: kea-dhcp4 (ns_srv)
//                                   └──── ehost ══ host (the test) ┘

#include "testing/emulator/umt_tunnel.h"

#include <gtest/gtest.h>
#include <linux/if_ether.h>

#include <optional>

#include "testing/emulator/paxu_test_wire.h"
#include "testing/netns.h"
#include "testing/peers/dhclient.h"
#include "testing/peers/kea.h"

namespace testkit::emu {
namespace {

using namespace std::chrono_literals;
using umt::c_tag;
using peers::Duration;

const Mac kOlt = parse_mac("aa:bb:cc:00:00:01");

Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + std::min(to, b.size())); }

// Byte offset of the UDP header in an untagged or tagged IPv4 frame, or 0.
size_t udp_at(const Bytes& f) {
  size_t at = 12;
  while (f.size() > at + 2 && f[at] == 0x81 && f[at + 1] == 0x00) at += 4;
  if (f.size() < at + 2 + 20 || f[at] != 0x08 || f[at + 1] != 0x00 || f[at + 2 + 9] != 17) return 0;
  return at + 2 + 4 * (f[at + 2] & 0x0F);
}

// The DHCP message type (option 53) of an IPv4 frame, 0 when none.
int dhcp_type(const Bytes& f) {
  const size_t udp = udp_at(f);
  if (udp == 0) return 0;
  for (size_t i = udp + 8 + 240; i + 2 < f.size() && f[i] != 255;) {
    if (f[i] == 0) {
      ++i;
      continue;
    }
    if (f[i] == 53) return f[i + 2];
    i += 2 + f[i + 1];
  }
  return 0;
}

// The next Encap frame from the OLT at the host with this message type.
std::optional<Bytes> next_encap(TestWire& host, int type, Duration limit = std::chrono::seconds(8)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto f = host.recv(200);
    if (f && f->size() > 23 && (*f)[14] == 236 && dhcp_type(slice(*f, 23, f->size())) == type) return f;
  }
  return std::nullopt;
}

TEST(UmtTunnelPeer, DhclientDiscoverCrossesTheTunnelToKeaAndTheOfferComesBackTagged) {
  TESTKIT_NEED_ROOT();
  TESTKIT_NEED_PROGRAM("kea-dhcp4");
  TESTKIT_NEED_PROGRAM("dhclient");
  NetnsFixture fx;
  const std::string ns_emu = fx.add_namespace(), ns_sub = fx.add_namespace(), ns_srv = fx.add_namespace();
  const VethPair host = fx.add_veth("", ns_emu), sub = fx.add_veth(ns_sub, ns_emu), nni = fx.add_veth(ns_srv, ns_emu);
  add_address(ns_srv, nni.a, "10.77.0.1/16");
  peers::Kea4Server kea({ns_srv, nni.a});

  Emulator emu(Options{ns_emu, host.b});
  const Mac host_mac = interface_mac_of(host.a);
  auto& tunnel = UmtTunnel::attach(emu.add_device(mac_text(kOlt)), {host_mac});
  tunnel.add_sub_port({sub.b, "", 1025, 0xFFFF, {c_tag(100)}});
  tunnel.set_nni_port({nni.b, "", {c_tag(300)}});
  emu.start();
  TestWire wire(host.a);
  // What reaches Kea's interface, read in its namespace.
  std::unique_ptr<TestWire> at_kea;
  run_in_netns(ns_srv, [&] { at_kea = std::make_unique<TestWire>(nni.a, ETH_P_ALL, true); });

  peers::Dhclient client({ns_sub, sub.a});
  const Mac cpe = parse_mac(link_mac(ns_sub, sub.a));
  auto discover = next_encap(wire, 1);
  ASSERT_TRUE(discover) << "dhclient:\n" << client.process().output();
  const Bytes& d = *discover;
  EXPECT_EQ(slice(d, 0, 6), Bytes(host_mac.begin(), host_mac.end()));
  EXPECT_EQ(slice(d, 6, 12), Bytes(kOlt.begin(), kOlt.end()));
  EXPECT_EQ(to_hex(slice(d, 12, 14)), "a8 c8");
  EXPECT_EQ(to_hex(slice(d, 14, 23)), "ec 00 06 00 01 04 01 ff ff");
  const Bytes inner = slice(d, 23, d.size());
  EXPECT_EQ(slice(inner, 6, 12), Bytes(cpe.begin(), cpe.end()));
  EXPECT_EQ(to_hex(slice(inner, 12, 18)), "81 00 00 64 08 00") << "C-tag VID 100 in front of IPv4";
  // One Encap frame for it, nothing bridged beside it.
  EXPECT_FALSE(next_encap(wire, 1, 300ms)) << "a second Encap frame of the DISCOVER";

  // Back to the OLT on the network channel with the NNI's C-tag.
  const Bytes untagged = umt::pop_tags(inner, 1);
  const Bytes to_nni = umt::push_tags(untagged, {c_tag(300)});
  ASSERT_TRUE(wire.send(umt::encap(kOlt, host_mac, {236, 6, 1, 0x8000, 0xFFFF}, to_nni)));
  std::optional<Bytes> seen;
  for (int i = 0; i < 20 && !seen; ++i) {
    auto f = at_kea->recv(3000);
    if (!f) break;
    if (dhcp_type(*f) == 1 && slice(*f, 6, 12) == Bytes(cpe.begin(), cpe.end())) seen = f;
  }
  ASSERT_TRUE(seen) << "Kea's interface never saw the DISCOVER";
  EXPECT_EQ(slice(*seen, 12, 14), Bytes({0x08, 0x00})) << "untagged";
  EXPECT_EQ(*seen, untagged);

  auto offer = next_encap(wire, 2);
  ASSERT_TRUE(offer) << "kea:\n" << kea.process().output();
  const Bytes& o = *offer;
  EXPECT_EQ(slice(o, 0, 6), Bytes(host_mac.begin(), host_mac.end()));
  EXPECT_EQ(to_hex(slice(o, 6, 23)), "aa bb cc 00 00 01 a8 c8 ec 00 06 00 01 80 00 ff ff");
  const Bytes offer_inner = slice(o, 23, o.size());
  EXPECT_EQ(to_hex(slice(offer_inner, 12, 18)), "81 00 01 2c 08 00") << "C-tag 300 pushed";
  EXPECT_EQ(slice(offer_inner, 0, 6), Bytes(cpe.begin(), cpe.end())) << "Kea answers unicast to chaddr";
  const size_t udp = udp_at(offer_inner);
  ASSERT_GT(udp, 0u);
  EXPECT_EQ(to_hex(slice(offer_inner, udp, udp + 4)), "00 43 00 44") << "67 to 68";

  // The rest of the DORA with the same translation both ways: the client binds.
  auto relay = [&](const Bytes& encap_frame, uint16_t channel, const std::vector<umt::VlanTag>& tags) {
    const Bytes in = umt::pop_tags(slice(encap_frame, 23, encap_frame.size()), 1);
    return wire.send(umt::encap(kOlt, host_mac, {236, 6, 1, channel, 0xFFFF}, umt::push_tags(in, tags)));
  };
  ASSERT_TRUE(relay(o, 1025, {c_tag(100)}));
  auto request = next_encap(wire, 3);
  ASSERT_TRUE(request) << client.process().output();
  ASSERT_TRUE(relay(*request, 0x8000, {c_tag(300)}));
  auto ack = next_encap(wire, 5);
  ASSERT_TRUE(ack) << kea.process().output();
  ASSERT_TRUE(relay(*ack, 1025, {c_tag(100)}));
  const auto address = client.wait_bound(10s);
  ASSERT_TRUE(address) << client.process().output();
  EXPECT_EQ(address->rfind("10.77.1.", 0), 0u) << *address;
  EXPECT_GE(tunnel.counters().down, 2u);
  EXPECT_EQ(tunnel.counters().rejected, 0u);
}

}  // namespace
}  // namespace testkit::emu
