// The emulated OLT's UMT tunnel on its own: frames per second and
// microseconds per frame between a subscriber veth and the host veth (both
// directions), beside a bare copy loop between the same two veths, so relay
// figures measured through the tunnel can be read net of it. Needs root.
//
//   bench ns: sub ══ esub ┐ emu ns: tunnel (or the bare copy loop)
//             host ══ ehost ┘

#include <linux/if_ether.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "bench/bench_wire.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/umt_tunnel.h"
#include "testing/netns.h"

using namespace std::chrono;
namespace emu = testkit::emu;

namespace {

const emu::Mac kOlt = emu::parse_mac("aa:bb:cc:00:00:01");
const emu::Mac kCpe = emu::parse_mac("02:00:00:00:31:01");

struct Figures {
  double rate = 0;    // frames/s, pipelined
  double us = 0;      // one frame at a time, send to arrival
};

// Frames sent on `tx` and counted on `rx` (those `want` accepts): a paced
// pipelined run, then `single` frames one at a time.
Figures measure(int tx, int rx, const std::vector<uint8_t>& frame, int n, int single,
                const std::function<bool(const uint8_t*, ssize_t)>& want) {
  Figures out;
  std::atomic<long> got{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    uint8_t buf[2048];
    while (!stop) {
      const ssize_t k = benchwire::recv_within(rx, buf, sizeof buf, 20);
      if (k > 0 && want(buf, k)) ++got;
    }
  });
  const auto t0 = steady_clock::now();
  long sent = 0;
  for (int i = 0; i < n; ++i) {
    sent += ::send(tx, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
    const auto stall = steady_clock::now();
    while (sent - got.load() > 256 && steady_clock::now() - stall < 2ms) std::this_thread::yield();
  }
  auto t1 = steady_clock::now();
  for (long last = -1; got.load() < sent && got.load() != last;) {
    last = got.load();
    t1 = steady_clock::now();
    std::this_thread::sleep_for(50ms);
  }
  if (got.load() == sent) t1 = steady_clock::now();
  out.rate = got.load() / duration<double>(t1 - t0).count();
  // One at a time.
  const long before = got.load();
  const auto s0 = steady_clock::now();
  for (int i = 0; i < single; ++i) {
    const long target = before + i + 1;
    ::send(tx, frame.data(), frame.size(), 0);
    const auto limit = steady_clock::now() + 100ms;
    while (got.load() < target && steady_clock::now() < limit) std::this_thread::yield();
  }
  out.us = duration<double, std::micro>(steady_clock::now() - s0).count() / single;
  stop = true;
  reader.join();
  std::printf("  sent %ld, received %ld\n", sent, got.load());
  return out;
}

int open_in(const std::string& ns, const std::string& ifname) {
  if (ns.empty()) return benchwire::raw_socket(ifname, ETH_P_ALL, true);
  int fd = -1;
  testkit::run_in_netns(ns, [&] { fd = benchwire::raw_socket(ifname, ETH_P_ALL, true); });
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (!benchwire::have_root("umt_tunnel_bench")) return 1;
  const int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int single = 5000;
  testkit::NetnsFixture fx;
  const std::string emu_ns = fx.add_namespace();
  const testkit::VethPair host = fx.add_veth("", emu_ns), sub = fx.add_veth("", emu_ns);
  const emu::Mac host_mac = emu::parse_mac(testkit::link_mac("", host.a));

  // A DHCP DISCOVER's size: 14 + 20 + 8 + 300.
  std::vector<uint8_t> discover(342, 0);
  std::memset(discover.data(), 0xFF, 6);
  std::memcpy(discover.data() + 6, kCpe.data(), 6);
  discover[12] = 0x08;
  discover[14] = 0x45;
  discover[23] = 17;
  discover[34 + 1] = 68;
  discover[34 + 3] = 67;
  // Its Encap frame down the subscriber's channel, tagged as the port pushes.
  emu::Bytes untagged(discover.begin(), discover.end());
  std::memcpy(untagged.data(), kCpe.data(), 6);
  const emu::Bytes down = emu::umt::encap(kOlt, host_mac, {236, 6, 1, 1025, 0xFFFF},
                                          emu::umt::push_tags(untagged, {emu::umt::c_tag(100)}));
  const std::vector<uint8_t> down_frame(down.begin(), down.end());
  const std::vector<uint8_t> bare_down(discover.begin(), discover.end());

  const int sub_fd = open_in("", sub.a), host_fd = open_in("", host.a);
  auto is_encap = [](const uint8_t* b, ssize_t k) { return k > 23 && b[12] == 0xA8 && b[13] == 0xC8 && b[14] == 236; };
  auto from_cpe = [](const uint8_t* b, ssize_t k) { return k > 14 && std::memcmp(b + 6, kCpe.data(), 6) == 0; };
  auto to_cpe = [](const uint8_t* b, ssize_t k) { return k > 14 && std::memcmp(b, kCpe.data(), 6) == 0; };

  // The bare loop: one thread per direction copying esub <-> ehost as read.
  Figures bare_up, bare_dn;
  {
    std::atomic<bool> stop{false};
    const int esub = open_in(emu_ns, sub.b), ehost = open_in(emu_ns, host.b);
    // One blocking receive per frame with a time-out, as the tunnel's ports read.
    auto copy = [&](int from, int to) {
      timeval tv{0, 20'000};
      ::setsockopt(from, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      uint8_t buf[2048];
      while (!stop) {
        const ssize_t k = ::recv(from, buf, sizeof buf, 0);
        if (k > 0) ::send(to, buf, static_cast<size_t>(k), 0);
      }
    };
    std::thread a(copy, esub, ehost), b(copy, ehost, esub);
    std::printf("bare copy, subscriber to host:\n");
    bare_up = measure(sub_fd, host_fd, discover, n, single, from_cpe);
    std::printf("bare copy, host to subscriber:\n");
    bare_dn = measure(host_fd, sub_fd, bare_down, n, single, [&](const uint8_t* b, ssize_t k) {
      return k > 14 && std::memcmp(b + 6, kCpe.data(), 6) == 0 && std::memcmp(b, kCpe.data(), 6) != 0 && b[0] == 0xFF;
    });
    stop = true;
    a.join();
    b.join();
    ::close(esub);
    ::close(ehost);
  }

  Figures up, dn;
  {
    emu::Emulator e(emu::Options{emu_ns, host.b, 0});  // frames counted, not kept
    auto& tunnel = emu::UmtTunnel::attach(e.add_device(emu::mac_text(kOlt)), {host_mac, true, 0});
    tunnel.add_sub_port({sub.b, "", 1025, 0xFFFF, {emu::umt::c_tag(100)}});
    e.start();
    std::printf("tunnel, subscriber to host (wrap, C-tag pushed):\n");
    up = measure(sub_fd, host_fd, discover, n, single, is_encap);
    std::printf("tunnel, host to subscriber (C-tag checked and popped):\n");
    dn = measure(host_fd, sub_fd, down_frame, n, single, to_cpe);
    e.stop();
  }
  ::close(sub_fd);
  ::close(host_fd);

  std::printf("\numt_tunnel_bench: %d frames of %zu bytes per run, %d one at a time\n", n, discover.size(), single);
  std::printf("%-28s %14s %14s\n", "", "frames/s", "us per frame");
  std::printf("%-28s %14.0f %14.1f\n", "bare copy, sub -> host", bare_up.rate, bare_up.us);
  std::printf("%-28s %14.0f %14.1f\n", "tunnel, sub -> host", up.rate, up.us);
  std::printf("%-28s %14.0f %14.1f\n", "bare copy, host -> sub", bare_dn.rate, bare_dn.us);
  std::printf("%-28s %14.0f %14.1f\n", "tunnel, host -> sub", dn.rate, dn.us);
  return 0;
}
