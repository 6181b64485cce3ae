// PAXU Get round trips per second to one emulated OLT and to 64 OLTs in
// parallel, beside a bare raw-socket ping-pong on the same veth pair (a hand
// built echo loop on the far end), so the library's own cost per round trip
// shows. Needs root (namespaces and raw sockets).

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/netns.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/paxu/paxu_messages.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/wuro_log.h"

using namespace std::chrono;
namespace emu = testkit::emu;

namespace {

int raw_socket(const std::string &ifname) {
  int fd = ::socket(AF_PACKET, SOCK_RAW, 0);  // protocol set by bind: this interface only
  if (fd < 0) return -1;
  sockaddr_ll sa{};
  sa.sll_family = AF_PACKET;
  sa.sll_protocol = htons(0xA8C8);
  sa.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
  if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // Frames to the emulated peer's address are not for this interface.
  packet_mreq mr{};
  mr.mr_ifindex = sa.sll_ifindex;
  mr.mr_type = PACKET_MR_PROMISC;
  ::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr);
  return fd;
}

// One frame within `ms`, or 0.
ssize_t recv_within(int fd, uint8_t *buf, size_t len, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return 0;
  return ::recv(fd, buf, len, 0);
}

double bare_ping_pong(const testkit::VethPair &v, const std::string &lib_ns, const std::string &emu_ns,
                      const emu::Mac &lib_mac, int n) {
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  std::thread echo([&] {
    testkit::enter_netns_for_this_thread(emu_ns);
    int fd = raw_socket(v.b);
    ready = true;
    uint8_t buf[2048];
    while (!stop) {
      ssize_t k = recv_within(fd, buf, sizeof buf, 50);
      if (k < 14 || std::memcmp(buf + 6, lib_mac.data(), 6) != 0) continue;
      uint8_t tmp[6];
      std::memcpy(tmp, buf, 6);
      std::memcpy(buf, buf + 6, 6);
      std::memcpy(buf + 6, tmp, 6);
      ::send(fd, buf, static_cast<size_t>(k), 0);
    }
    ::close(fd);
  });
  while (!ready) std::this_thread::sleep_for(1ms);
  double rate = 0;
  // Raw sockets open in the namespace of the thread that makes them.
  testkit::run_in_netns(lib_ns, [&] {
    int fd = raw_socket(v.a);
    uint8_t frame[64] = {};
    const emu::Mac peer = emu::parse_mac("02:00:00:00:03:01");
    std::memcpy(frame, peer.data(), 6);
    std::memcpy(frame + 6, lib_mac.data(), 6);
    frame[12] = 0xA8;
    frame[13] = 0xC8;
    uint8_t buf[2048];
    int done = 0;
    const auto t0 = steady_clock::now();
    for (int i = 0; i < n; ++i) {
      ::send(fd, frame, sizeof frame, 0);
      while (true) {
        ssize_t k = recv_within(fd, buf, sizeof buf, 1000);
        if (k <= 0) break;
        // Our own frame is seen too; the echo comes back with our MAC as
        // destination.
        if (k >= 14 && std::memcmp(buf, lib_mac.data(), 6) == 0) {
          ++done;
          break;
        }
      }
    }
    rate = done / duration<double>(steady_clock::now() - t0).count();
    ::close(fd);
  });
  stop = true;
  echo.join();
  return rate;
}

}  // namespace

int main(int argc, char **argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "paxu_bench: needs root\n");
    return 1;
  }
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  constexpr int kOlts = 64;
  wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
  testkit::NetnsFixture fx;
  auto lib_ns = fx.add_namespace();
  auto emu_ns = fx.add_namespace();
  auto veth = fx.add_veth(lib_ns, emu_ns);
  wuro::setNetworkNamespace(lib_ns);
  auto mgmt = std::make_shared<wuro::MgmtInterface>(veth.a);
  const emu::Mac lib_mac = emu::parse_mac(mgmt->getMacAddress());

  // The bare path first, while nothing else listens on the far end.
  const double bare = bare_ping_pong(veth, lib_ns, emu_ns, lib_mac, n);

  emu::Emulator e(emu::Options{emu_ns, veth.b});
  std::vector<std::string> olts;
  for (int i = 0; i < kOlts; ++i) {
    olts.push_back(fmt::format("02:00:00:00:02:{:02x}", i));
    auto &p = emu::PaxuPersonality::attach(e.add_device(olts.back()));
    p.set(emu::PaxuAttrKey{emu::paxu::obj::kDevice, 0, 0xDE, 0x07}, emu::paxu::ec::ui(4));
  }
  e.start();
  wuro::GlobalSniffers gs(mgmt, 0xA8C8, 0, std::make_shared<wuro::paxu::PaxuDecodeEncodeLookup>());
  std::vector<std::unique_ptr<wuro::paxu::Paxu_Messages>> msgs;
  for (const auto &o : olts) {
    wuro::paxu::PaxuMessagesOptions mo;
    mo.interface = veth.a;
    mo.olt_mac = o;
    mo.cortagEn = true;
    mo.global_sniffer = gs.get_paxu_sniffer();
    mo.socket = gs.get_socket();
    msgs.push_back(std::make_unique<wuro::paxu::Paxu_Messages>(std::move(mo)));
  }
  auto get = [](wuro::paxu::Paxu_Messages &m) {
    return m.get_attribute("Device", "Number of PON Ports", "Device", 0, "RAM", nullptr, 1).value.has_value();
  };
  for (int i = 0; i < 200; ++i) get(*msgs[0]);  // warm-up

  int ok1 = 0;
  auto t0 = steady_clock::now();
  for (int i = 0; i < n; ++i) ok1 += get(*msgs[0]);
  const double one = ok1 / duration<double>(steady_clock::now() - t0).count();

  std::atomic<int> ok64{0};
  std::vector<std::thread> threads;
  t0 = steady_clock::now();
  for (int k = 0; k < kOlts; ++k)
    threads.emplace_back([&, k] {
      for (int i = 0; i < n / 8; ++i) ok64 += get(*msgs[k]);
    });
  for (auto &t : threads) t.join();
  const double many = ok64 / duration<double>(steady_clock::now() - t0).count();

  std::printf("bare raw-socket ping-pong:   %10.0f round trips/s  (%.1f us each)\n", bare, 1e6 / bare);
  std::printf(
      "PAXU Get, one OLT:           %10.0f round trips/s  (%.1f us "
      "each, %d of %d answered)\n",
      one, 1e6 / one, ok1, n);
  std::printf(
      "PAXU Get, %d OLTs parallel:  %10.0f round trips/s  (%d of %d "
      "answered)\n",
      kOlts, many, ok64.load(), kOlts * (n / 8));
  std::printf(
      "library cost per round trip: %.1f us (%.2f of the bare round "
      "trip); 64-OLT speed-up %.1fx on %u cores\n",
      1e6 / one - 1e6 / bare, (1e6 / one - 1e6 / bare) / (1e6 / bare), many / one, std::thread::hardware_concurrency());
  msgs.clear();
  return 0;
}
