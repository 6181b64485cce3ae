// kea-dhcp4 against dhclient and a hand-made relayed DORA, across a veth
// pair between two namespaces. One server serves the whole suite.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <memory>

#include "common/text.h"
#include "testing/netns.h"
#include "testing/peers/peer_suite.h"
#include "testing/peers/dhclient.h"
#include "testing/peers/kea.h"

namespace testkit::peers {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Members are destroyed in reverse order, so kea stops before the fixture that made its namespaces
// goes away.
struct World {
  NetnsFixture fx;
  std::string ns_srv, ns_sub;
  VethPair link;
  std::unique_ptr<Kea4Server> kea;
};

class Kea4Peer : public SharedPeerSuite<Kea4Peer, World> {
 public:
  static constexpr const char* kProgram = "kea-dhcp4";
  static void build(World& w) {
    w.ns_srv = w.fx.add_namespace();
    w.ns_sub = w.fx.add_namespace();
    w.link = w.fx.add_veth(w.ns_srv, w.ns_sub);
    // The address must be there before Kea starts: without one Kea opens no socket on the
    // interface, and the constructor waits for that socket.
    add_address(w.ns_srv, w.link.a, "10.77.0.1/16");
    w.kea = std::make_unique<Kea4Server>(Kea4Options{w.ns_srv, w.link.a});
  }
  static bool ready(const World& w) { return w.kea != nullptr; }
};

using common::lower;

// Returns a copy, since callers pass the temporary vector from leases(), which is gone after the
// statement.
std::optional<KeaLease> find_lease(const std::vector<KeaLease>& leases, const std::string& address) {
  for (const auto& l : leases)
    if (l.count("address") && l.at("address") == address) return l;
  return std::nullopt;
}

TEST_F(Kea4Peer, DhclientGetsALeaseThatBothLeaseFilesShow) {
  TESTKIT_NEED_PROGRAM("dhclient");
  Dhclient client({world_->ns_sub, world_->link.b});
  const auto address = client.wait_bound(10s);
  ASSERT_TRUE(address) << "dhclient:\n" << client.process().output() << "\nkea:\n" << world_->kea->process().output();
  EXPECT_EQ(address->rfind("10.77.1.", 0), 0u) << *address << " is outside the pool";
  EXPECT_NE(client.lease_text().find("fixed-address " + *address + ";"), std::string::npos) << client.lease_text();

  const auto lease = find_lease(world_->kea->leases(), *address);
  ASSERT_TRUE(lease) << common::logging::slurp(world_->kea->lease_file());
  EXPECT_EQ(lower(lease->at("hwaddr")), link_mac(world_->ns_sub, world_->link.b));
  EXPECT_EQ(lease->at("state"), "0") << "0: the lease is in use";
}

// ---- A relayed DORA by hand: what an L2 relay sends (giaddr 0, option 82) ----

constexpr std::array<uint8_t, 6> kClientMac{0x02, 0x00, 0x5e, 0x10, 0x20, 0x31};
// Circuit id "olt1", remote id "r1".
const Bytes kOption82{82, 10, 1, 4, 'o', 'l', 't', '1', 2, 2, 'r', '1'};

// One's complement sum of 16-bit big-endian words, with carries folded back in; the checksum field
// must still be zero. For the DISCOVER built below the words add up to 0x2862b, which folds to
// 0x862d, and the complement 0x79d2 is returned.
uint16_t ip_checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A broadcast DHCP request frame from the client MAC, UDP 68 -> 67,
// without UDP checksum (allowed for IPv4).
Bytes dhcp_frame(uint8_t type, uint32_t xid, const Bytes& extra_options) {
  // 240 bytes are the fixed 236-byte BOOTP header and the 4-byte magic cookie. Options follow
  // directly, which is also where parse_reply starts to read them.
  Bytes bootp(240, 0);
  bootp[0] = 1;  // BOOTREQUEST
  bootp[1] = 1;
  bootp[2] = 6;
  for (int i = 0; i < 4; ++i) bootp[4 + i] = static_cast<uint8_t>(xid >> (24 - 8 * i));
  bootp[10] = 0x80;  // broadcast flag
  std::copy(kClientMac.begin(), kClientMac.end(), bootp.begin() + 28);
  const uint8_t cookie[] = {99, 130, 83, 99};
  std::copy(cookie, cookie + 4, bootp.begin() + 236);
  bootp.insert(bootp.end(), {53, 1, type});
  bootp.insert(bootp.end(), extra_options.begin(), extra_options.end());
  bootp.insert(bootp.end(), kOption82.begin(), kOption82.end());
  bootp.push_back(255);

  // Bytes 0 to 5 keep 0xff as the broadcast destination; source MAC and EtherType overwrite the
  // rest.
  Bytes f(14, 0xff);
  std::copy(kClientMac.begin(), kClientMac.end(), f.begin() + 6);
  f[12] = 0x08;
  f[13] = 0x00;
  // The lengths nest. A DISCOVER without extra options has 240 + 3 + 12 + 1 = 256 bytes of BOOTP,
  // so udp_len is 264 and ip_len is 284.
  const size_t udp_len = 8 + bootp.size();
  const size_t ip_len = 20 + udp_len;
  Bytes ip{0x45, 0, static_cast<uint8_t>(ip_len >> 8), static_cast<uint8_t>(ip_len), 0, 0, 0, 0, 64, 17, 0, 0,
           0, 0, 0, 0, 255, 255, 255, 255};
  const uint16_t c = ip_checksum(ip.data(), ip.size());
  ip[10] = static_cast<uint8_t>(c >> 8);
  ip[11] = static_cast<uint8_t>(c);
  f.insert(f.end(), ip.begin(), ip.end());
  f.insert(f.end(), {0, 68, 0, 67, static_cast<uint8_t>(udp_len >> 8), static_cast<uint8_t>(udp_len), 0, 0});
  f.insert(f.end(), bootp.begin(), bootp.end());
  return f;
}

// type stays 0 when the reply carries no option 53. server_id holds only the option's data,
// whereas option82 keeps its code and length bytes so that it compares directly with kOption82.
struct DhcpReply {
  uint8_t type = 0;
  std::array<uint8_t, 6> dst{};
  std::string yiaddr;
  Bytes server_id;
  Bytes option82;
};

std::optional<DhcpReply> parse_reply(const uint8_t* f, size_t n, uint32_t xid) {
  // The minimum is 282 bytes: Ethernet 14, IPv4 20, UDP 8 and BOOTP 240. Byte 23 is the protocol
  // field of the IPv4 header, where 17 means UDP.
  if (n < 14 + 20 + 8 + 240 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 17) return std::nullopt;
  const size_t ihl = (f[14] & 0x0f) * 4u;
  const uint8_t* udp = f + 14 + ihl;
  if (udp[2] != 0 || udp[3] != 68) return std::nullopt;
  const uint8_t* b = udp + 8;
  const size_t blen = n - (b - f);
  if (b[0] != 2 || ((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7]) != static_cast<int>(xid)) return std::nullopt;
  DhcpReply r;
  std::copy(f, f + 6, r.dst.begin());
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, b + 16, text, sizeof text);
  r.yiaddr = text;
  // The condition guarantees that both the code and the length byte can be read. A pad byte (0)
  // has no length and is stepped over singly; an option that runs past the end stops the walk, and
  // what was found before it is kept.
  for (size_t i = 240; i + 1 < blen && b[i] != 255;) {
    if (b[i] == 0) {
      ++i;
      continue;
    }
    const uint8_t code = b[i], len = b[i + 1];
    if (i + 2 + len > blen) break;
    if (code == 53 && len == 1) r.type = b[i + 2];
    if (code == 54) r.server_id.assign(b + i + 2, b + i + 2 + len);
    if (code == 82) r.option82.assign(b + i, b + i + 2 + len);
    i += 2u + len;
  }
  return r;
}

// A raw client on one veth end, in promiscuous mode: the server answers to
// the made-up chaddr, not to the interface's own MAC.
class RawClient {
 public:
  // A socket belongs to the namespace its thread is in when it is created, so the client has to be
  // constructed inside run_in_netns.
  explicit RawClient(const std::string& ifname) {
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd_ < 0) throw std::runtime_error("packet socket");
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IP);
    sll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) throw std::runtime_error("bind");
    packet_mreq mr{};
    mr.mr_ifindex = sll.sll_ifindex;
    mr.mr_type = PACKET_MR_PROMISC;
    ::setsockopt(fd_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr);
  }
  ~RawClient() { ::close(fd_); }
  // ASSERT_EQ needs a function returning void. On failure it leaves only send, and the caller goes
  // on to wait for a reply.
  void send(const Bytes& f) { ASSERT_EQ(::send(fd_, f.data(), f.size(), 0), static_cast<ssize_t>(f.size())); }
  std::optional<DhcpReply> receive(uint32_t xid, Duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    uint8_t buf[2048];
    while (std::chrono::steady_clock::now() < end) {
      // Polling in 50 ms slices brings the loop back to its deadline check. Frames that
      // parse_reply rejects are dropped and the wait goes on.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      if (auto r = parse_reply(buf, static_cast<size_t>(n), xid)) return r;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

TEST_F(Kea4Peer, RelayedDoraIsAnsweredToChaddrWithOption82EchoedAndStoredInTheLease) {
  // Both results live outside the lambda so that the assertions can follow it. Without an OFFER
  // the lambda returns early and ack stays empty.
  std::optional<DhcpReply> offer, ack;
  run_in_netns(world_->ns_sub, [&] {
    RawClient client(world_->link.b);
    const uint32_t xid = 0x5eed0001;
    client.send(dhcp_frame(1, xid, {}));
    offer = client.receive(xid, 5s);
    if (!offer) return;
    // The REQUEST names the offered address (option 50) and the chosen server (option 54). s_addr
    // is already in network byte order, so its bytes are copied as they lie in memory.
    Bytes req{50, 4};
    in_addr a{};
    ::inet_pton(AF_INET, offer->yiaddr.c_str(), &a);
    const auto* ab = reinterpret_cast<const uint8_t*>(&a.s_addr);
    req.insert(req.end(), ab, ab + 4);
    req.insert(req.end(), {54, static_cast<uint8_t>(offer->server_id.size())});
    req.insert(req.end(), offer->server_id.begin(), offer->server_id.end());
    client.send(dhcp_frame(3, xid, req));
    ack = client.receive(xid, 5s);
  });
  ASSERT_TRUE(offer) << world_->kea->process().output();
  EXPECT_EQ(offer->type, 2);
  // dst is the Ethernet destination, not the IP one. The request sets the broadcast flag, yet the
  // frame is expected to carry the client's MAC.
  EXPECT_EQ(offer->dst, kClientMac) << "the OFFER goes to chaddr";
  EXPECT_EQ(offer->option82, kOption82) << "option 82 is echoed byte for byte";
  ASSERT_TRUE(ack) << world_->kea->process().output();
  EXPECT_EQ(ack->type, 5);
  EXPECT_EQ(ack->yiaddr, offer->yiaddr);

  const auto lease = find_lease(world_->kea->leases(), ack->yiaddr);
  ASSERT_TRUE(lease) << common::logging::slurp(world_->kea->lease_file());
  EXPECT_EQ(lease->at("hwaddr"), "02:00:5e:10:20:31");
  EXPECT_NE(lower(lease->at("user_context")).find("\"relay-agent-info\""), std::string::npos) << lease->at("user_context");
  // These are the bytes of kOption82 in hex without its code and length: 01 04 "olt1", then 02 02
  // "r1". Lowering the case first makes the match independent of how the hex digits are written.
  EXPECT_NE(lower(lease->at("user_context")).find("0x01046f6c743102027231"), std::string::npos)
      << lease->at("user_context");
}

TEST(KeaLeaseFile, LaterRowsOfAnAddressWinAndCommasAreUnescaped) {
  common::logging::TempDir dir;
  write_file(dir.file("l.csv"),
             "address,hwaddr,client_id,valid_lifetime,expire,subnet_id,fqdn_fwd,fqdn_rev,hostname,state,user_context\n"
             "10.0.0.5,02:00:00:00:00:01,,3600,100,1,0,0,,0,\n"
             "10.0.0.6,02:00:00:00:00:02,,3600,100,1,0,0,a&#x2cb,0,{ \"x\": 1 }\n"
             "10.0.0.5,02:00:00:00:00:01,,0,200,1,0,0,,2,\n");
  const auto leases = read_kea_leases(dir.file("l.csv"));
  ASSERT_EQ(leases.size(), 2u);
  EXPECT_EQ(leases[0].at("address"), "10.0.0.5");
  EXPECT_EQ(leases[0].at("state"), "2") << "the released row replaces the first";
  // The row ends in a comma, so this passes only because split_csv adds the last empty cell;
  // without it the column would be absent and at() would throw.
  EXPECT_EQ(leases[0].at("user_context"), "");
  EXPECT_EQ(leases[1].at("hostname"), "a,b");
  EXPECT_EQ(leases[1].at("user_context"), "{ \"x\": 1 }");
  EXPECT_TRUE(read_kea_leases(dir.file("missing.csv")).empty());
}

}  // namespace
}  // namespace testkit::peers
