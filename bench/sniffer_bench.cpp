// Frames per second from the wire into per-OLT PAXU queues through the shared
// "PAXU Global" receive thread, with 64 emulated OLTs, beside a bare raw-socket
// receiver fed by the same sender, and the per-frame latency from send to
// queue read. Needs root (namespaces and raw sockets).

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_args.h"
#include "bench/bench_wire.h"
#include "testing/emulator/emulator.h"
#include "testing/netns.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/wuro_log.h"

using namespace std::chrono;
namespace emu = testkit::emu;

namespace {

// Keeps the receiver's backlog bounded while it catches up; frames the kernel
// drops never arrive, so a stall is bounded too.
void pace(long sent, const std::atomic<long>& got, long backlog) {
  const auto stall = steady_clock::now();
  while (sent - got.load() > backlog && steady_clock::now() - stall < 2ms) std::this_thread::yield();
}

// When the last frame arrived: every frame in, or nothing more for 100 ms.
steady_clock::time_point drained(const std::atomic<long>& got, long sent) {
  auto t1 = steady_clock::now();
  for (long last = -1; got.load() < sent && got.load() != last;) {
    last = got.load();
    t1 = steady_clock::now();
    std::this_thread::sleep_for(100ms);
  }
  return got.load() == sent ? steady_clock::now() : t1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = benchargs::counts(argc, argv,
      "usage: sniffer_bench [FRAMES] [THREADS]\n"
      "  FRAMES   frames sent from 64 emulated OLTs (default 200000)\n"
      "  THREADS  the library's PAXU receive threads (default: its own choice)\n",
      {200000, 0});
  const int frames = static_cast<int>(args[0]);
  const int rx_threads = static_cast<int>(args[1]);
  if (!benchwire::have_root("sniffer_bench")) return 1;
  constexpr int kOlts = 64;
  benchwire::Net net;
  const auto& veth = net.veth;
  auto mgmt = net.mgmt;
  emu::Emulator e(emu::Options{net.emu_ns, veth.b, 0});  // frames counted, not kept
  std::vector<std::string> olts;
  for (int i = 0; i < kOlts; ++i) olts.push_back(fmt::format("02:00:00:00:02:{:02x}", i));
  e.start();

  // Prebuilt frames: dst, src, EtherType, PAXU header, then a send time stamp.
  const emu::Mac dst = emu::parse_mac(mgmt->getMacAddress());
  std::vector<emu::Bytes> wire;
  for (const auto& o : olts) {
    emu::Mac src = emu::parse_mac(o);
    emu::Bytes f(dst.begin(), dst.end());
    f.insert(f.end(), src.begin(), src.end());
    for (uint8_t b : {0xA8, 0xC8, 3, 0x00, 0x50, 254, 0x2A, 0xEA, 0x15, 0x03}) f.push_back(b);
    f.resize(64, 0);
    wire.push_back(f);
  }

  // The bare path first, while nothing else listens: one raw socket read in
  // a plain loop, fed by the same sender.
  double bare = 0;
  {
    std::atomic<long> got{0};
    std::atomic<bool> ready{false}, stop{false};
    std::thread rx([&] {
      testkit::enter_netns_for_this_thread(net.lib_ns);
      int fd = benchwire::raw_socket(veth.a, 0xA8C8, false);
      ready = true;
      uint8_t buf[2048];
      while (!stop)
        if (benchwire::recv_within(fd, buf, sizeof buf, 50) > 0) ++got;
      ::close(fd);
    });
    while (!ready) std::this_thread::sleep_for(1ms);
    const auto t0 = steady_clock::now();
    long sent_ok = 0;
    for (int i = 0; i < frames; ++i) {
      sent_ok += e.inject(wire[i % kOlts]);
      pace(sent_ok, got, 40 * kOlts);
    }
    const auto t1 = drained(got, sent_ok);
    stop = true;
    rx.join();
    bare = got.load() / duration<double>(t1 - t0).count();
  }

  wuro::GlobalSniffers gs(mgmt);
  gs.set_paxu_receive_threads(rx_threads);
  auto paxu = gs.get_paxu_sniffer();
  std::vector<std::shared_ptr<wuro::OltPaxuQueue>> queues;
  for (const auto& o : olts) {
    paxu->addCallback(o, [](const wuro::Bytes&) { return false; });
    queues.push_back(paxu->queue(o));
  }

  std::atomic<long> got{0};
  std::atomic<bool> done{false};
  std::vector<int64_t> lat;
  lat.reserve(frames);
  std::thread reader([&] {
    auto take = [&](const wuro::Bytes& f) {
      int64_t sent;
      std::memcpy(&sent, f.data() + 24, sizeof sent);
      lat.push_back(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() - sent);
      ++got;
    };
    size_t next = 0;
    while (!done) {
      bool any = false;
      for (auto& q : queues) {
        while (auto f = q->get_frame(common::Clock::duration::zero())) {
          take(*f);
          any = true;
        }
      }
      // Nothing queued: block on one queue for a moment rather than spin
      // beside the sender.
      if (!any)
        if (auto f = queues[next++ % queues.size()]->get_frame(std::chrono::microseconds(200))) take(*f);
    }
  });

  const auto t0 = steady_clock::now();
  long sent_ok = 0;
  for (int i = 0; i < frames; ++i) {
    auto& f = wire[i % kOlts];
    int64_t now = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    std::memcpy(f.data() + 24, &now, sizeof now);
    sent_ok += e.inject(f);
    pace(sent_ok, got, 40 * kOlts);
  }
  const auto t1 = drained(got, sent_ok);
  done = true;
  reader.join();

  const double secs = duration<double>(t1 - t0).count();
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[static_cast<size_t>(p * (lat.size() - 1))] / 1000.0; };
  std::printf("sniffer_bench: %d OLTs, %d receive threads, sent %ld, queued %ld, dropped by queues %lu\n", kOlts,
              paxu->receive_threads(), sent_ok, got.load(),
              [&] {
                uint64_t d = 0;
                for (auto& q : queues) d += q->dropped();
                return static_cast<unsigned long>(d);
              }());
  std::printf("throughput: %.0f frames/s (bare receiver: %.0f frames/s)\n", got.load() / secs, bare);
  std::printf("latency us: p50 %.1f  p99 %.1f  max %.1f\n", pct(0.5), pct(0.99), pct(1.0));
  gs.cleanup();
  e.stop();
  wuro::setNetworkNamespace("");
  return 0;
}
