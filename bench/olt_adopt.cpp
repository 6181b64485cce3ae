// Adoption and refresh of 64 emulated OLTs in parallel over one veth pair and
// the shared receive threads: seconds of wall time for each round and the
// PAXU requests one refresh sends. Adoption includes the unicast UMT
// discovery, whose fixed 3 s collection bounds it from below. Needs root.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/bench_args.h"
#include "bench/bench_wire.h"
#include "testing/emulator/discovery_personality.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_personality.h"
#include "wuro/lib/paxu/paxu_decode_encode_lookup.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "testing/support/wuro/wuro3/olt_testing.h"

using namespace std::chrono;
namespace emu = testkit::emu;

namespace {

// Runs fn(k) on one thread per OLT; (seconds, how many returned true).
template <class F>
std::pair<double, int> in_parallel(int n, F fn) {
  std::atomic<int> ok{0};
  const auto t0 = steady_clock::now();
  std::vector<std::thread> ts;
  // k is copied because the loop goes on changing it, while fn and ok are shared by reference and
  // outlive the threads, which are joined before the function returns. fn runs on several threads
  // at once, so it may touch only what belongs to its own k.
  for (int k = 0; k < n; ++k) ts.emplace_back([&, k] { ok += fn(k) ? 1 : 0; });
  for (auto& t : ts) t.join();
  // Read after the last join, so the time is that of the slowest OLT plus starting the threads,
  // not a sum over the OLTs.
  return {duration<double>(steady_clock::now() - t0).count(), ok.load()};
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = benchargs::counts(argc, argv,
      "usage: olt_adopt [OLTS] [ROUNDS]\n"
      "  OLTS    emulated OLTs (default 64)\n"
      "  ROUNDS  timed rounds (default 3)\n",
      {64, 3});
  const int kOlts = static_cast<int>(args[0]);
  const int kRounds = static_cast<int>(args[1]);
  if (!benchwire::have_root("olt_adopt")) return 1;
  wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
  benchwire::Net net;

  emu::Emulator e(emu::Options{net.emu_ns, net.veth.b, 0});  // frames counted, not kept
  std::vector<std::string> macs;
  std::vector<emu::PaxuPersonality*> paxu;
  for (int i = 0; i < kOlts; ++i) {
    // The index fills the last byte: i = 63 gives 02:00:00:00:05:3f. Two hex digits leave room for
    // 256 OLTs.
    macs.push_back(fmt::format("02:00:00:00:05:{:02x}", i));
    auto& dev = e.add_device(macs.back());
    dev.add(std::make_unique<emu::DiscoveryPersonality>(emu::DiscoveryConfig{}));
    // Only the request count is read below, so no request needs to be kept. The personalities are
    // attached and preloaded before e.start(), so the first request already meets a complete
    // device.
    paxu.push_back(&emu::PaxuPersonality::attach(dev, emu::PaxuOptions{.keep_requests = 0}));
    wuro::olt_testing::preload_inventory(*paxu.back());
  }
  e.start();
  auto gs = std::make_shared<wuro::GlobalSniffers>(net.mgmt, 0xA8C8, 0,
                                                   std::make_shared<wuro::paxu::PaxuDecodeEncodeLookup>());
  // Asked for ahead of the timed rounds, with the results dropped, so that any set-up these calls
  // do stays out of the adoption time.
  gs->get_info_sniffer();
  gs->get_discovery_sniffer();

  std::vector<std::unique_ptr<wuro::Olt>> olts;
  auto options = std::make_shared<const wuro::Options>();
  for (const auto& m : macs)
    olts.push_back(std::make_unique<wuro::Olt>(m, options, std::nullopt, false, false, gs, nullptr, net.mgmt));

  // The sum over all OLTs; the callers divide it by kOlts, so the printed figure is an average. It
  // is called only between rounds, when no worker thread is running.
  auto requests = [&] {
    size_t n = 0;
    for (auto* p : paxu) n += p->request_count();
    return n;
  };
  auto clear = [&] {
    for (auto* p : paxu) p->clear_requests();
  };

  clear();
  auto [adopt_s, adopted] = in_parallel(kOlts, [&](int k) { return olts[k]->adopt_device(); });
  const double adopt_reqs = static_cast<double>(requests()) / kOlts;
  std::printf("adoption of %d OLTs in parallel: %.2f s (%d adopted), %.1f PAXU requests per OLT\n", kOlts, adopt_s,
              adopted, adopt_reqs);

  for (int r = 0; r < kRounds; ++r) {
    // Without this, each round would also count the requests of the adoption and of the rounds
    // before it.
    clear();
    auto [s, ok] = in_parallel(kOlts, [&](int k) { return olts[k]->refresh(); });
    std::printf("refresh of %d OLTs in parallel:  %.2f s (%d refreshed), %.1f PAXU requests per refresh\n", kOlts, s,
                ok, static_cast<double>(requests()) / kOlts);
  }
  // Teardown runs against the order of construction: the Olt objects share gs, so they are cleaned
  // up and destroyed before it, and the emulator stops last so that it is still there while they
  // close.
  for (auto& o : olts) o->cleanup(false);
  olts.clear();
  gs->cleanup();
  e.stop();
  return 0;
}
