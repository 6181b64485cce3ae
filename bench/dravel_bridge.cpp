// dravel's frame bridge in both directions, veth_pon_glb to a router port and
// a router port to veth_pon_glb, for 64- and 1,500-byte frames: frames per
// second and process CPU per frame, beside a bare copy loop between the same
// two veths. The router port is a veth whose raw socket stands in for packet
// I/O (send and the receive thread). Needs root.

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "bench/bench_args.h"
#include "bench/bench_wire.h"
#include "common/clock.h"
#include "dravel/dravel_network.h"
#include "dravel/dravel_port_table.h"
#include "testing/emulator/emulator.h"
#include "testing/netns.h"
#include "testing/router_sim/router_sim.h"

using namespace std::chrono;
namespace emu = testkit::emu;

namespace {

// Sends frames in at one end of the path and counts them at the other, with dravel in between or
// with a plain Pump in its place. The main thread sends in run, a Counter thread recognises frames
// by source MAC, and its atomic count both limits the sender and gives the figure. For each frame
// length dravel is measured first, then its reader is stopped for the bare copies and started
// again. Helper threads live only inside their block, so a socket has no leftover reader when the
// next figure starts.
constexpr uint32_t kPort = 0x5001;
const dravel::DravelMac kOlt{0x0a, 0x00, 0x00, 0x00, 0x00, 0x01};
const dravel::DravelMac kChassis{0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};

// CPU seconds used by all threads of the process together, so time spent in dravel's reader, Pump
// and Counter is included.
double cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A socket belongs to the network namespace it was created in, so the descriptor can be used from
// any thread afterwards without entering the namespace again.
int socket_in(const std::string& ns, const std::string& dev) {
  int fd = -1;
  testkit::run_in_netns(ns, [&] { fd = benchwire::raw_socket(dev, ETH_P_ALL, true); });
  if (fd < 0) throw std::runtime_error("raw socket on " + dev);
  // Linux takes the VLAN tag out of a received frame and reports it beside the data; recv_frame
  // needs this option to put it back.
  emu::enable_tag_auxdata(fd);
  return fd;
}

// Counts frames from `src` arriving on fd until stopped.
struct Counter {
  std::atomic<long> got{0};
  std::atomic<bool> stop{false};
  std::thread t;
  Counter(int fd, const dravel::DravelMac& src) {
    t = std::thread([this, fd, src] {
      uint8_t buf[2048];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        // The 20 ms timeout bounds how long the thread can sleep before it looks at stop again,
        // even when no frames arrive.
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // An Ethernet header has 14 bytes with the source MAC at bytes 6 to 11, ahead of any tag,
        // so tagged and untagged frames are matched alike.
        if (n >= 14 && std::memcmp(buf + 6, src.data(), 6) == 0) ++got;
      }
    });
  }
  // The thread uses this object's members and must end before they do; destroying a std::thread
  // that is still joinable would end the program.
  ~Counter() {
    stop = true;
    t.join();
  }
};

// A copy loop from fd `in` (tags put back from auxdata) through `fwd` until stopped.
struct Pump {
  std::atomic<bool> stop{false};
  std::thread t;
  Pump(int in, std::function<void(const uint8_t*, std::size_t)> fwd) {
    t = std::thread([this, in, fwd] {
      uint8_t buf[2048];
      while (!stop) {
        pollfd p{in, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int type = 0;
        const ssize_t n = emu::recv_frame(in, buf, sizeof buf, &type);
        // An ETH_P_ALL socket is also shown frames leaving the device, and copying those would
        // send traffic back the way it came.
        if (n > 0 && type != PACKET_OUTGOING) fwd(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~Pump() {
    stop = true;
    t.join();
  }
};

// Both rates are per delivered frame, so frames lost on the way lower fps and raise cpu_us.
struct Figure {
  double fps, cpu_us;
  long delivered;
};

// Sends `frames` copies of f on fd, keeping the backlog bounded, and waits until they are in.
Figure run(int fd, const std::vector<uint8_t>& f, long frames, Counter& c) {
  const long base = c.got.load();
  const double cpu0 = cpu_now();
  const auto t0 = steady_clock::now();
  for (long i = 0; i < frames; ++i) {
    // At most 256 frames may be outstanding. With i at 1000 and 700 received, 300 are missing and
    // the sender waits until 744 are in.
    while (i - (c.got.load() - base) > 256) {
      // Lost frames never arrive, so the wait gives up after 2 ms and the next frame is sent
      // anyway; otherwise a loss of more than 256 would block the run for good.
      const auto stall = steady_clock::now();
      while (i - (c.got.load() - base) > 256 && steady_clock::now() - stall < 2ms) std::this_thread::yield();
      break;
    }
    ::send(fd, f.data(), f.size(), 0);
  }
  auto t1 = steady_clock::now();
  // Waits until all frames are in or 100 ms pass without a new one. t1 is taken only when the
  // count has moved, so the last idle sleep is left out of the time when frames were lost.
  for (long last = -1; c.got.load() - base < frames && c.got.load() != last;) {
    last = c.got.load();
    t1 = steady_clock::now();
    std::this_thread::sleep_for(100ms);
  }
  if (c.got.load() - base == frames) t1 = steady_clock::now();
  const long got = c.got.load() - base;
  const double secs = duration<double>(t1 - t0).count();
  // With nothing delivered the CPU figure is 0 instead of a division by zero. As an example, 0.5 s
  // of CPU over 100000 frames gives 5 us.
  return {got / secs, got ? (cpu_now() - cpu0) / got * 1e6 : 0, got};
}

// len is the whole frame, tag included: at 64 bytes an untagged frame has 50 bytes of filler after
// its type field and a tagged one 46. A tagged frame needs len of at least 18.
std::vector<uint8_t> frame(const dravel::DravelMac& dst, const dravel::DravelMac& src, std::size_t len, bool tagged) {
  std::vector<uint8_t> f(len, 0x5a);
  std::memcpy(f.data(), dst.data(), 6);
  std::memcpy(f.data() + 6, src.data(), 6);
  std::size_t at = 12;
  if (tagged) {
    std::memcpy(f.data() + 12, dravel::kPonTag, 4);
    at = 16;
  }
  f[at] = 0x88;
  f[at + 1] = 0xf5;
  return f;
}

void print(const char* dir, std::size_t len, const char* what, const Figure& g, long frames) {
  std::printf("%-16s %5zu  %-7s %10.0f frames/s  %6.2f us CPU/frame  %ld/%ld delivered\n", dir, len, what, g.fps,
              g.cpu_us, g.delivered, frames);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = benchargs::counts(argc, argv,
                                      "usage: dravel_bridge [FRAMES]\n"
                                      "  FRAMES  frames per figure (default 100000)\n",
                                      {100000});
  const long frames = args[0];
  if (!benchwire::have_root("dravel_bridge")) return 1;
  testkit::NetnsFixture fx;
  const std::string router_ns = fx.add_namespace(), vrf_ns = fx.add_namespace("vrf-"), olt_ns = fx.add_namespace();
  // Without IPv6 the kernel sends no neighbour discovery frames of its own into the measurement.
  // The default setting covers devices created later, such as the veths, so this comes first.
  for (const auto& ns : {router_ns, vrf_ns, olt_ns})
    for (const char* k : {"net/ipv6/conf/all/disable_ipv6", "net/ipv6/conf/default/disable_ipv6"})
      testkit::write_sysctl(ns, k, "1");
  const auto port = fx.add_veth(router_ns, olt_ns);

  common::ManualClock clock;
  router_sim::RouterSim sim(clock);
  dravel::DravelCtx ctx;
  ctx.platform = &sim;
  ctx.vrf_configured = 1;
  // Drops the four characters of the prefix vrf- from the namespace name.
  ctx.vrf = vrf_ns.substr(4);
  ctx.table_lock = dravel::dravel_lock_create();
  const int port_fd = socket_in(router_ns, port.a);
  const int olt_fd = socket_in(olt_ns, port.b);
  ctx.port_ops.attach = [](uint32_t) { return 0; };
  ctx.port_ops.detach = [](uint32_t) { return 0; };
  ctx.port_ops.inventory_query = [](uint32_t, uint32_t) { return 0; };
  // A short or failed send is reported as 1; 0 means the whole frame went out.
  ctx.port_ops.send = [port_fd](uint32_t, const unsigned char* f, std::size_t n) {
    return ::send(port_fd, f, n, 0) == static_cast<ssize_t>(n) ? 0 : 1;
  };
  dravel::dravel_port_table_hooks(ctx);
  dravel::dravel_network_hooks(ctx);
  dravel::dravel_intf_notify(ctx, "p1", 0, 0, 0, 1, kPort, 0, 1);
  dravel::dravel_inv_mgr_cb(ctx, 0, 0, 0, 1, kPort, "0/0/0/1-IDPROM", "KVR-ZBQNA-52D-01");
  // Starts as a failure, so only a completed dravel_network_init can set it to 0.
  int rc = -1;
  testkit::run_in_netns(router_ns, [&] { rc = dravel::dravel_network_init(ctx); });
  if (rc != 0) {
    std::fprintf(stderr, "dravel_bridge: network set-up failed (%d)\n", rc);
    return 1;
  }
  // Opened after dravel_network_init because the fixture itself creates only the port's veth pair.
  const int glb_fd = socket_in(vrf_ns, dravel::kVethGlb);
  // Learn the OLT's MAC so that frames to it go out as unicast.
  auto learn = frame(kChassis, kOlt, 64, true);
  dravel::dravel_handle_pktio_recv(ctx, kPort, learn.data(), learn.size());

  std::printf("dravel_bridge: %ld frames per figure\n", frames);
  for (std::size_t len : {std::size_t{64}, std::size_t{1500}}) {
    const auto up = frame(kOlt, kChassis, len, false);
    // Frames from the port start out tagged, as dravel checks the tag on that side and counts bad
    // ones in bad_tag_drops.
    const auto down = frame(kChassis, kOlt, len, true);
    // Bridge, up: dravel's reader thread.
    {
      Counter c(olt_fd, kChassis);
      print("glb->port", len, "bridge", run(glb_fd, up, frames, c), frames);
    }
    // Bridge, down: a receive thread on the port hands frames to dravel.
    {
      // The Pump is declared before the Counter, so it is already forwarding when run sends and is
      // stopped last.
      Pump p(port_fd, [&ctx](const uint8_t* f, std::size_t n) { dravel::dravel_handle_pktio_recv(ctx, kPort, f, n); });
      Counter c(glb_fd, kOlt);
      print("port->glb", len, "bridge", run(olt_fd, down, frames, c), frames);
    }
    // Bare copies between the same veths, dravel's reader stopped.
    dravel::dravel_veth_close(ctx);
    // The devices outlast dravel_veth_close, which is why this socket can be opened now and glb_fd
    // stays in use.
    const int zq_fd = socket_in(router_ns, dravel::kVethZqrns);
    {
      Pump p(zq_fd, [port_fd](const uint8_t* f, std::size_t n) { ::send(port_fd, f, n, 0); });
      Counter c(olt_fd, kChassis);
      print("glb->port", len, "bare", run(glb_fd, up, frames, c), frames);
    }
    {
      Pump p(port_fd, [zq_fd](const uint8_t* f, std::size_t n) { ::send(zq_fd, f, n, 0); });
      Counter c(glb_fd, kOlt);
      print("port->glb", len, "bare", run(olt_fd, down, frames, c), frames);
    }
    ::close(zq_fd);
    // Brings dravel's reader back for the next frame length.
    testkit::run_in_netns(router_ns, [&] { rc = dravel::dravel_network_init(ctx); });
  }
  std::printf("CPU per frame is the whole process's (sender, copy thread and counter) over frames delivered.\n");
  std::printf("Frames from the port with a bad tag: %llu\n", static_cast<unsigned long long>(ctx.bad_tag_drops.load()));
  // Closed ahead of the descriptors, since dravel's send hook still uses port_fd.
  dravel::dravel_veth_close(ctx);
  ::close(glb_fd);
  ::close(port_fd);
  ::close(olt_fd);
  return 0;
}
