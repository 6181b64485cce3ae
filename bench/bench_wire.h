// Shared by the wire benchmarks: a veth pair between two fresh namespaces,
// bare raw-socket helpers and a hand-built echo loop, so each benchmark can set
// the library's round trip beside the bare one.
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/emulator/emulator.h"
#include "testing/netns.h"
#include "wuro/lib/interfaces.h"
#include "wuro/lib/netns.h"

namespace benchwire {

// Namespaces and raw sockets need root; false (and a message) otherwise.
inline bool have_root(const char* name) {
  if (::geteuid() == 0) return true;
  std::fprintf(stderr, "%s: needs root\n", name);
  return false;
}

// The library side lives in lib_ns on veth.a, the far end in emu_ns on veth.b.
struct Net {
  testkit::NetnsFixture fx;
  std::string lib_ns = fx.add_namespace();
  std::string emu_ns = fx.add_namespace();
  testkit::VethPair veth = fx.add_veth(lib_ns, emu_ns);
  std::shared_ptr<wuro::MgmtInterface> mgmt = [this] {
    wuro::setNetworkNamespace(lib_ns);
    return std::make_shared<wuro::MgmtInterface>(veth.a);
  }();
};

// Opened with protocol 0 and bound with the EtherType: a socket opened with a
// protocol receives from every interface until it is bound.
inline int raw_socket(const std::string& ifname, uint16_t ethertype, bool promisc) {
  int fd = ::socket(AF_PACKET, SOCK_RAW, 0);
  if (fd < 0) return -1;
  sockaddr_ll sa{};
  sa.sll_family = AF_PACKET;
  sa.sll_protocol = htons(ethertype);
  sa.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // A bare socket sees its own frames go out too; a receive thread behind
  // a kernel filter never wakes for them, so neither does the baseline.
  int one = 1;
  ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  if (promisc) {
    // Frames to an emulated peer's address are not for this interface.
    packet_mreq mr{};
    mr.mr_ifindex = sa.sll_ifindex;
    mr.mr_type = PACKET_MR_PROMISC;
    ::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr);
  }
  return fd;
}

// One frame within `ms`, or 0.
inline ssize_t recv_within(int fd, uint8_t* buf, size_t len, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return 0;
  return ::recv(fd, buf, len, 0);
}

// How the bare loops wait for a frame: a poll and then a receive (two system
// calls), or one receive that blocks up to the socket's receive time-out, as
// the library's receive threads and the emulator wait.
enum class BareWait { poll_then_recv, blocking_recv };

// Sets how long one blocking receive on fd may wait.
inline void set_receive_timeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One frame within the wait `how` says, or 0.
inline ssize_t bare_recv(BareWait how, int fd, uint8_t* buf, size_t len, int ms) {
  if (how == BareWait::poll_then_recv) return recv_within(fd, buf, len, ms);
  const ssize_t k = ::recv(fd, buf, len, 0);
  return k < 0 ? 0 : k;
}

inline void swap_addresses(uint8_t* frame) {
  uint8_t tmp[6];
  std::memcpy(tmp, frame, 6);
  std::memcpy(frame, frame + 6, 6);
  std::memcpy(frame + 6, tmp, 6);
}

// Round trips per second of a `frame_len`-byte frame of `ethertype` sent to
// `peer` and swapped back by an echo loop on veth.b, both ends waiting as
// `how` says; run it while nothing else answers on the far end.
inline double bare_ping_pong(const Net& net, uint16_t ethertype, const testkit::emu::Mac& lib_mac,
                             const testkit::emu::Mac& peer, size_t frame_len, int n,
                             BareWait how = BareWait::poll_then_recv) {
  const bool blocking = how == BareWait::blocking_recv;
  using namespace std::chrono;
  std::atomic<bool> stop{false}, ready{false};
  std::thread echo([&] {
    testkit::enter_netns_for_this_thread(net.emu_ns);
    int fd = raw_socket(net.veth.b, ethertype, true);
    if (blocking) set_receive_timeout(fd, 50);
    ready = true;
    uint8_t buf[2048];
    while (!stop) {
      ssize_t k = bare_recv(how, fd, buf, sizeof buf, 50);
      if (k < 14 || std::memcmp(buf + 6, lib_mac.data(), 6) != 0) continue;
      swap_addresses(buf);
      ::send(fd, buf, static_cast<size_t>(k), 0);
    }
    ::close(fd);
  });
  while (!ready) std::this_thread::sleep_for(1ms);
  double rate = 0;
  // Raw sockets open in the namespace of the thread that makes them.
  testkit::run_in_netns(net.lib_ns, [&] {
    int fd = raw_socket(net.veth.a, ethertype, true);
    if (blocking) set_receive_timeout(fd, 1000);
    uint8_t frame[2048] = {};
    std::memcpy(frame, peer.data(), 6);
    std::memcpy(frame + 6, lib_mac.data(), 6);
    frame[12] = static_cast<uint8_t>(ethertype >> 8);
    frame[13] = static_cast<uint8_t>(ethertype);
    uint8_t buf[2048];
    int done = 0;
    const auto t0 = steady_clock::now();
    for (int i = 0; i < n; ++i) {
      ::send(fd, frame, frame_len, 0);
      for (;;) {
        ssize_t k = bare_recv(how, fd, buf, sizeof buf, 1000);
        if (k <= 0) break;
        // The echo carries our MAC as destination.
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

// CPU time and voluntary context switches of the whole process (both ends
// of a round trip run in it), so a figure can say what each round trip cost
// beside how long it took.
struct ProcessCost {
  double cpu_us = 0;
  long switches = 0;
  static ProcessCost now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return ProcessCost{us(u.ru_utime) + us(u.ru_stime), u.ru_nvcsw};
  }
  ProcessCost operator-(const ProcessCost& o) const { return {cpu_us - o.cpu_us, switches - o.switches}; }
  ProcessCost operator+(const ProcessCost& o) const { return {cpu_us + o.cpu_us, switches + o.switches}; }
};

// Answered calls per second: `calls` calls of `call(k)` (true when answered)
// in each of `threads` threads, k the thread's index; one thread runs in place.
template <class F>
double answered_per_second(int threads, int calls, F&& call, int& answered) {
  using namespace std::chrono;
  std::atomic<int> ok{0};
  const auto t0 = steady_clock::now();
  if (threads == 1) {
    for (int i = 0; i < calls; ++i) ok += call(0);
  } else {
    std::vector<std::thread> ts;
    for (int k = 0; k < threads; ++k)
      ts.emplace_back([&, k] {
        for (int i = 0; i < calls; ++i) ok += call(k);
      });
    for (auto& t : ts) t.join();
  }
  answered = ok;
  return answered / duration<double>(steady_clock::now() - t0).count();
}

}  // namespace benchwire
