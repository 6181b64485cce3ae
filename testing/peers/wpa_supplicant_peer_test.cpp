// wpa_supplicant -D wired against a hand-written authenticator on the other
// end of a veth pair: EAPOL-Start, then a whole EAP-MD5 exchange.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "testing/netns.h"
#include "testing/peers/wpa_supplicant.h"

namespace testkit::peers {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kEapol = 0x888E;

// Steps by three characters to skip each colon: in "02:00" index 0 gives 0x02 and index 3 gives
// 0x00.
Bytes mac_bytes(const std::string& text) {
  Bytes b;
  for (size_t i = 0; i < text.size(); i += 3) b.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return b;
}

// The authenticator's side: a raw socket on the other veth end.
class Port {
 public:
  Port(const std::string& ifname, const std::string& own_mac) : own_(mac_bytes(own_mac)) {
    // The protocol limits the socket to EAPOL frames, so other traffic on the link never reaches
    // receive(). Packet sockets take it in network byte order.
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEapol));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(kEapol);
    sll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) throw std::runtime_error("bind");
  }
  ~Port() { ::close(fd_); }

  // The next EAPOL frame: the whole frame.
  std::optional<Bytes> receive(Duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    uint8_t buf[2048];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 18 bytes are the Ethernet header (14) plus the EAPOL header (4); anything shorter is
      // dropped and the wait goes on.
      if (n >= 18) return Bytes(buf, buf + n);
    }
    return std::nullopt;
  }
  // Wraps an EAP packet in Ethernet and EAPOL headers: version 2, type 0 (EAP packet), then the
  // length in network order, so 5 bytes give 00 05.
  void send_eap(const Bytes& to, const Bytes& eap) {
    Bytes f(to);
    f.insert(f.end(), own_.begin(), own_.end());
    f.insert(f.end(), {0x88, 0x8E, 2, 0, static_cast<uint8_t>(eap.size() >> 8), static_cast<uint8_t>(eap.size())});
    f.insert(f.end(), eap.begin(), eap.end());
    // 60 bytes is the Ethernet minimum without the checksum. A 5-byte EAP packet makes 23 bytes
    // and gets 37 zeros; the EAPOL length tells the receiver where the real data ends.
    f.resize(std::max<size_t>(f.size(), 60), 0);
    ASSERT_EQ(::send(fd_, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  }

 private:
  int fd_ = -1;
  Bytes own_;
};

// Plays the authenticator step by step: wait for the Start, ask for the identity, send the MD5
// challenge, then report Success. The replies are collected first and checked afterwards, so the
// supplicant is not kept waiting between steps.
TEST(WpaSupplicantPeer, SendsEapolStartThenAnswersIdentityAndMd5) {
  TESTKIT_NEED_ROOT();
  TESTKIT_NEED_PROGRAM("wpa_supplicant");
  NetnsFixture fx;
  const auto ns_sub = fx.add_namespace();
  const auto ns_auth = fx.add_namespace();
  const auto link = fx.add_veth(ns_sub, ns_auth);
  const Bytes supp_mac = mac_bytes(link_mac(ns_sub, link.a));
  const std::string auth_mac = link_mac(ns_auth, link.b);

  std::optional<WpaSupplicant> supp;
  std::optional<Bytes> start, identity, md5_answer;
  const Bytes challenge{0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 1, 2, 3, 4, 5, 6, 7, 8};
  // A socket keeps the namespace it was made in.
  std::optional<Port> port;
  run_in_netns(ns_auth, [&] { port.emplace(link.b, auth_mac); });
  // Bound before the supplicant starts: its first EAPOL-Start goes out at once.
  supp.emplace(WpaSupplicantOptions{ns_sub, link.a});
  start = port->receive(5s);
  ASSERT_TRUE(start) << supp->process().output();
  // EAP Request (1), identifier 1, length 5, type Identity (1).
  port->send_eap(supp_mac, {1, 1, 0, 5, 1});
  identity = port->receive(3s);
  Bytes req{1, 2, 0, 0, 4, 16};
  req.insert(req.end(), challenge.begin(), challenge.end());
  // The length covers the whole EAP packet and is known only now: 6 bytes up to the value size
  // plus 16 of challenge, so 22.
  req[3] = static_cast<uint8_t>(req.size());
  port->send_eap(supp_mac, req);
  md5_answer = port->receive(3s);
  // EAP Success (3) carries the identifier of the request just answered, 2, and has no type byte,
  // hence length 4.
  port->send_eap(supp_mac, {3, 2, 0, 4});

  EXPECT_EQ(Bytes(start->begin(), start->begin() + 6), (Bytes{0x01, 0x80, 0xc2, 0x00, 0x00, 0x03}))
      << "to the PAE group address";
  EXPECT_EQ(Bytes(start->begin() + 6, start->begin() + 12), supp_mac);
  // Offset 15 is the EAPOL type, one past the version that follows the 14-byte Ethernet header.
  EXPECT_EQ((*start)[15], 1) << "EAPOL-Start";

  ASSERT_TRUE(identity);
  // EAPOL header (4), then EAP Response (2), id 1, length, type Identity (1).
  EXPECT_EQ((*identity)[15], 0);
  EXPECT_EQ((*identity)[18], 2);
  EXPECT_EQ((*identity)[19], 1);
  EXPECT_EQ((*identity)[22], 1);
  EXPECT_EQ(std::string(identity->begin() + 23, identity->begin() + 28), "alice");

  ASSERT_TRUE(md5_answer);
  EXPECT_EQ((*md5_answer)[18], 2);
  EXPECT_EQ((*md5_answer)[22], 4) << "EAP-MD5";
  // Fatal on mismatch, because the comparison below reads 16 bytes starting at offset 24.
  ASSERT_EQ((*md5_answer)[23], 16);
  // The digest covers the identifier, the password and the challenge, in that order; the leading 2
  // is the identifier of the challenge request.
  Bytes in{2};
  const std::string pw = "alice-pw";
  in.insert(in.end(), pw.begin(), pw.end());
  in.insert(in.end(), challenge.begin(), challenge.end());
  Bytes want(16);
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), want.data(), &n, EVP_md5(), nullptr);
  EXPECT_EQ(Bytes(md5_answer->begin() + 24, md5_answer->begin() + 40), want);

  std::string status;
  // The supplicant handles Success on its own time, so the state is polled; the last status text
  // is kept for the failure message.
  EXPECT_TRUE(wait_until([&] { status = supp->command("STATUS"); return status.find("suppPortStatus=Authorized") != std::string::npos; }, 3s))
      << status;
}

}  // namespace
}  // namespace testkit::peers
