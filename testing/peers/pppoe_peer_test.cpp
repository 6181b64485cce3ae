// pppoe -d against pppoe-server across a veth pair, with a raw tap on the
// client's end that records every discovery code either side sent.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "testing/netns.h"
#include "testing/peers/pppoe.h"

namespace testkit::peers {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kDiscovery = 0x8863;
enum : uint8_t { kPadi = 0x09, kPado = 0x07, kPadr = 0x19, kPads = 0x65, kPadt = 0xa7 };

TEST(PppoePeer, DiscoveryFindsTheServersAcAndAllFiveCodesCross) {
  TESTKIT_NEED_ROOT();
  TESTKIT_NEED_PROGRAM("pppoe-server");
  TESTKIT_NEED_PROGRAM("pppoe");
  NetnsFixture fx;
  const auto ns_srv = fx.add_namespace();
  const auto ns_sub = fx.add_namespace();
  const auto link = fx.add_veth(ns_srv, ns_sub);
  PppoeServer server({ns_srv, link.a});

  std::promise<void> bound;
  std::atomic<bool> stop{false};
  std::set<uint8_t> codes;
  std::thread tap([&] {
    run_in_netns(ns_sub, [&] {
      // Only an ETH_P_ALL socket sees outgoing frames: the client's PADI and PADR.
      const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = static_cast<int>(::if_nametoindex(link.b.c_str()));
      ::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll);
      bound.set_value();
      uint8_t buf[1600];
      while (!stop && !codes.count(kPadt)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n >= 16 && ((buf[12] << 8) | buf[13]) == kDiscovery) codes.insert(buf[15]);  // ver/type, code
      }
      ::close(fd);
    });
  });
  bound.get_future().wait();

  PppoeDiscovery client(ns_sub, link.b);
  const auto session = client.wait(10s);
  EXPECT_TRUE(session) << "pppoe:\n" << client.process().output() << "\npppoe-server:\n" << server.process().output();
  if (session) {
    EXPECT_GT(session->session_id, 0u);
    EXPECT_EQ(session->ac_mac, link_mac(ns_srv, link.a));
  }
  // The server's pppd cannot open /dev/ppp here, so the server ends the session.
  wait_until([&] { return codes.count(kPadt) > 0; }, 3s);
  stop = true;
  tap.join();
  EXPECT_EQ(codes, (std::set<uint8_t>{kPadi, kPado, kPadr, kPads, kPadt}));
}

}  // namespace
}  // namespace testkit::peers
