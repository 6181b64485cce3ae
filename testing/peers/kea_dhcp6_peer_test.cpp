// kea-dhcp6 against dhclient -6 and against a hand-made LDRA RELAY-FORW,
// across a veth pair between two namespaces. One server serves the suite.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "testing/netns.h"
#include "testing/peers/peer_suite.h"
#include "testing/peers/dhclient.h"
#include "testing/peers/kea.h"

namespace testkit::peers {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

struct World {
  NetnsFixture fx;
  std::string ns_srv, ns_sub;
  VethPair link;
  std::unique_ptr<Kea6Server> kea;
};

class Kea6Peer : public SharedPeerSuite<Kea6Peer, World> {
 public:
  static constexpr const char* kProgram = "kea-dhcp6";
  static void build(World& w) {
    w.ns_srv = w.fx.add_namespace();
    w.ns_sub = w.fx.add_namespace();
    // Link-local addresses usable at once: DAD would hold both ends back
    // for a second or more.
    for (const auto& ns : {w.ns_srv, w.ns_sub})
      write_sysctl(ns, "net/ipv6/conf/default/accept_dad", "0");
    // A new interface takes its settings from conf/default when it is created, so the pair must
    // come after the sysctl writes.
    w.link = w.fx.add_veth(w.ns_srv, w.ns_sub);
    // No address is added here: the link-local ones serve for the exchange, and the subnet is
    // selected by interface.
    w.kea = std::make_unique<Kea6Server>(Kea6Options{w.ns_srv, w.link.a});
  }
  static bool ready(const World& w) { return w.kea != nullptr; }
};

bool has_lease(const std::vector<KeaLease>& leases, const std::string& address) {
  for (const auto& l : leases)
    if (l.count("address") && l.at("address") == address) return true;
  return false;
}

TEST_F(Kea6Peer, DhclientGetsAnAddressFromThePoolBoundByInterface) {
  TESTKIT_NEED_PROGRAM("dhclient");
  Dhclient client({world_->ns_sub, world_->link.b, true});
  const auto address = client.wait_bound(10s);
  ASSERT_TRUE(address) << "dhclient:\n" << client.process().output() << "\nkea:\n" << world_->kea->process().output();
  // The pool runs from ::100 to ::1ff, so the text of each of its addresses starts with this
  // prefix.
  EXPECT_EQ(address->rfind("2001:db8:1::1", 0), 0u) << *address << " is outside the pool";
  EXPECT_TRUE(has_lease(world_->kea->leases(), *address)) << common::logging::slurp(world_->kea->lease_file());
  EXPECT_TRUE(std::filesystem::exists(world_->kea->dir() + "/kea-dhcp6-serverid"))
      << "the DUID file lives in the data directory";
}

// ---- An LDRA's RELAY-FORW by hand (RFC 6221: link-address ::, from port 546) ----

std::optional<in6_addr> link_local(const std::string& ifname) {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::optional<in6_addr> out;
  for (ifaddrs* a = all; a; a = a->ifa_next) {
    // getifaddrs lists an interface without an address with a null ifa_addr, so that test has to
    // come first.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET6 || ifname != a->ifa_name) continue;
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    if (IN6_IS_ADDR_LINKLOCAL(&s6->sin6_addr)) out = s6->sin6_addr;
  }
  ::freeifaddrs(all);
  return out;
}

// Returns a descriptor that the caller owns and must close.
int udp6_bound(uint16_t port, const std::string& ifname) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Both options have to be set before bind. Tied to the device, the wildcard address receives
  // only what arrives on that interface.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), static_cast<socklen_t>(ifname.size()));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind udp6");
  return fd;
}

// Appends code and length as two big-endian 16-bit numbers, then the data. Code 18 with "port-7"
// becomes 00 12 00 06 and the six characters.
void option(Bytes& out, uint16_t code, const Bytes& data) {
  out.insert(out.end(), {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
                         static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())});
  out.insert(out.end(), data.begin(), data.end());
}

// The options of a message or relay body, by code (the first of each).
std::map<uint16_t, Bytes> options_of(const uint8_t* p, size_t n) {
  std::map<uint16_t, Bytes> out;
  for (size_t i = 0; i + 4 <= n;) {
    const uint16_t code = static_cast<uint16_t>((p[i] << 8) | p[i + 1]);
    const size_t len = static_cast<size_t>((p[i + 2] << 8) | p[i + 3]);
    // An option that claims more bytes than are left ends the walk; those before it are kept.
    if (i + 4 + len > n) break;
    out.emplace(code, Bytes(p + i + 4, p + i + 4 + len));
    i += 4 + len;
  }
  return out;
}

TEST_F(Kea6Peer, RelayedSolicitGetsRelayReplyToPort547WithInterfaceIdEchoed) {
  Bytes reply;
  in6_addr peer{};
  run_in_netns(world_->ns_sub, [&] {
    auto ll = link_local(world_->link.b);
    // A failed ASSERT leaves only the lambda. reply then stays empty, and the check after
    // run_in_netns ends the test.
    ASSERT_TRUE(ll);
    peer = *ll;
    const int from546 = udp6_bound(546, world_->link.b);
    // The answer to a relay goes to port 547, not to the port it sent from, so this socket must be
    // bound before the message leaves. Kea's own port 547 is in the other namespace, so the two do
    // not clash.
    const int at547 = udp6_bound(547, world_->link.b);

    Bytes solicit{1, 0x12, 0x34, 0x56};
    option(solicit, 1, {0, 3, 0, 1, 0x02, 0x00, 0x5e, 0x10, 0x60, 0x01});  // client id: DUID-LL
    option(solicit, 3, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});              // IA_NA, IAID 1
    option(solicit, 8, {0, 0});                                            // elapsed time
    // Type 12 is RELAY-FORW, followed by hop count 0. With two 16-byte addresses the header takes
    // 34 bytes, as it does in the reply.
    Bytes relay{12, 0};
    relay.insert(relay.end(), 16, 0);  // link-address ::
    const auto* pb = reinterpret_cast<const uint8_t*>(&peer);
    relay.insert(relay.end(), pb, pb + 16);
    option(relay, 18, {'p', 'o', 'r', 't', '-', '7'});  // interface-id
    option(relay, 9, solicit);

    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(547);
    ::inet_pton(AF_INET6, "ff02::1:2", &to.sin6_addr);
    // ff02::1:2 is link-scoped, so the destination has to say which interface it means.
    to.sin6_scope_id = ::if_nametoindex(world_->link.b.c_str());
    ASSERT_EQ(::sendto(from546, relay.data(), relay.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(relay.size()));
    uint8_t buf[2048];
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (reply.empty() && std::chrono::steady_clock::now() < end) {
      pollfd p{at547, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(at547, buf, sizeof buf, 0);
      // Only a RELAY-REPL (13) longer than its 34-byte header is taken; other datagrams are
      // ignored until the deadline.
      if (n > 34 && buf[0] == 13) reply.assign(buf, buf + n);
    }
    ::close(from546);
    ::close(at547);
  });
  ASSERT_FALSE(reply.empty()) << "no RELAY-REPL on port 547\n" << world_->kea->process().output();
  // Offset 18 skips the type, the hop count and the 16-byte link-address.
  EXPECT_EQ(std::memcmp(reply.data() + 18, &peer, 16), 0) << "peer-address echoed";
  const auto relay_opts = options_of(reply.data() + 34, reply.size() - 34);
  ASSERT_TRUE(relay_opts.count(18));
  EXPECT_EQ(relay_opts.at(18), (Bytes{'p', 'o', 'r', 't', '-', '7'}));
  ASSERT_TRUE(relay_opts.count(9));
  const Bytes& inner = relay_opts.at(9);
  ASSERT_GE(inner.size(), 4u);
  EXPECT_EQ(inner[0], 2) << "ADVERTISE";
  EXPECT_EQ(Bytes(inner.begin() + 1, inner.begin() + 4), (Bytes{0x12, 0x34, 0x56}));
  // Unlike a relay message, a client message has a header of 4 bytes: the type and a 3-byte
  // transaction id.
  const auto inner_opts = options_of(inner.data() + 4, inner.size() - 4);
  ASSERT_TRUE(inner_opts.count(3)) << "IA_NA";
  const Bytes& ia = inner_opts.at(3);
  // IA_NA opens with IAID, T1 and T2 of 4 bytes each; its nested options start at byte 12.
  const auto ia_opts = options_of(ia.data() + 12, ia.size() - 12);
  ASSERT_TRUE(ia_opts.count(5)) << "IAADDR";
  // IAADDR starts with the 16-byte address, which is all that inet_ntop reads; the lifetimes
  // behind it are not looked at.
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, ia_opts.at(5).data(), text, sizeof text);
  EXPECT_EQ(std::string(text).rfind("2001:db8:1::1", 0), 0u) << text;
}

}  // namespace
}  // namespace testkit::peers
