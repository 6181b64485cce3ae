// PAXU Get round trips per second to one emulated OLT, to 2, 4 and 8 and to
// 64 OLTs in parallel, beside a bare raw-socket ping-pong on the same veth
// pair (a hand built echo loop on the far end), so the library's own cost per
// round trip shows. The bare loop waits for each frame with one blocking
// receive, as the library's receive threads and the emulator do; the loop
// that polls first (the earlier baseline) is shown too. The bare loops and
// the one-OLT run alternate for a few rounds and their medians are compared,
// as the machine's load drifts between them; the CPU time and context
// switches of each round trip (both ends run in this process) say what the
// time went on. Needs root (namespaces and raw sockets).

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/bench_wire.h"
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

void usage() {
  std::printf(
      "usage: paxu_bench [CALLS] [--rounds R] [--emulator-threads T] [--receive-threads N] [--one-olt]\n"
      "  CALLS               round trips per figure (default 20000)\n"
      "  --rounds R          the bare and one-OLT runs alternate R times; medians are shown (default 3)\n"
      "  --emulator-threads T  receive threads of the emulated OLTs (default 4), so the\n"
      "                        parallel figures measure the library, not the emulator's loop\n"
      "  --receive-threads N  the library's PAXU receive threads (default: its own choice)\n"
      "  --one-olt           only the bare and one-OLT figures (for profiling them)\n");
}

// The machine's one-minute load, which every figure here depends on.
double load_average() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  int n = 20000, rounds = 3;
  unsigned emu_threads = 4;
  int rx_threads = 0;
  bool one_olt = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      usage();
      return 0;
    }
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--emulator-threads") && i + 1 < argc)
      emu_threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    else if (!std::strcmp(argv[i], "--receive-threads") && i + 1 < argc)
      rx_threads = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--one-olt")) one_olt = true;
    else if (std::atoi(argv[i]) > 0) n = std::atoi(argv[i]);
    else {
      usage();
      return 2;
    }
  }
  if (!benchwire::have_root("paxu_bench")) return 1;
  constexpr int kOlts = 64;
  wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
  benchwire::Net net;
  const auto& veth = net.veth;
  auto mgmt = net.mgmt;
  const emu::Mac lib_mac = emu::parse_mac(mgmt->getMacAddress());
  const emu::Mac bare_peer = emu::parse_mac("02:00:00:00:03:01");

  emu::Emulator e(emu::Options{net.emu_ns, veth.b, 0, emu_threads});  // frames counted, not kept
  std::vector<std::string> olts;
  for (int i = 0; i < kOlts; ++i) {
    olts.push_back(fmt::format("02:00:00:00:02:{:02x}", i));
    auto &p = emu::PaxuPersonality::attach(e.add_device(olts.back()), emu::PaxuOptions{.keep_requests = 0});
    p.set(emu::PaxuAttrKey{emu::paxu::obj::kDevice, 0, 0xDE, 0x07}, emu::paxu::ec::ui(4));
  }
  wuro::GlobalSniffers gs(mgmt, 0xA8C8, 0, std::make_shared<wuro::paxu::PaxuDecodeEncodeLookup>());
  gs.set_paxu_receive_threads(rx_threads);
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
    return m
        .get_attribute("Device", "Number of PON Ports", "Device", 0, wuro::paxu::PaxuStore::ram, nullptr,
                       std::chrono::seconds(1))
        .value()
        .has_value();
  };

  // The bare loops run while the emulator is stopped, so nothing else
  // listens on the far end. The blocking one waits as the library's receive
  // threads and the emulator do (one receive per frame); the poll one is the
  // earlier baseline, two system calls per frame received.
  std::vector<double> bares, polls, ones;
  // What each round trip cost the process (both ends), over all rounds.
  benchwire::ProcessCost bare_cost, poll_cost, one_cost;
  int ok1 = 0;
  auto timed = [](benchwire::ProcessCost &sum, auto &&run) {
    const auto c0 = benchwire::ProcessCost::now();
    const double rate = run();
    sum = sum + (benchwire::ProcessCost::now() - c0);
    return rate;
  };
  for (int r = 0; r < rounds; ++r) {
    bares.push_back(timed(bare_cost, [&] {
      return benchwire::bare_ping_pong(net, 0xA8C8, lib_mac, bare_peer, 64, n, benchwire::BareWait::blocking_recv);
    }));
    polls.push_back(timed(poll_cost, [&] {
      return benchwire::bare_ping_pong(net, 0xA8C8, lib_mac, bare_peer, 64, n, benchwire::BareWait::poll_then_recv);
    }));
    e.start();
    if (r == 0)
      for (int i = 0; i < 200; ++i) get(*msgs[0]);  // warm-up
    int ok = 0;
    ones.push_back(timed(one_cost, [&] {
      return benchwire::answered_per_second(1, n, [&](int) { return get(*msgs[0]); }, ok);
    }));
    ok1 += ok;
    if (r + 1 < rounds) e.stop();
  }
  const double bare = median(bares), poll_bare = median(polls), one = median(ones);

  // How throughput grows with the OLTs asked at once, up to the core count.
  struct Row {
    int olts;
    double rate;
    int ok;
    int calls;
    benchwire::ProcessCost cost;
  };
  std::vector<Row> rows;
  for (int k : {2, 4, 8, kOlts}) {
    if (one_olt) break;
    const int per = k == kOlts ? n / 8 : n / k;
    Row row{k, 0, 0, k * per, {}};
    row.rate = timed(row.cost, [&] {
      return benchwire::answered_per_second(k, per, [&](int i) { return get(*msgs[i]); }, row.ok);
    });
    rows.push_back(row);
  }

  std::printf(
      "%d round trips per figure; bare and 1 OLT: median of %d alternating rounds; emulator threads %u; library "
      "receive threads %d; load %.2f\n",
      n, rounds, emu_threads, gs.get_paxu_sniffer()->receive_threads(), load_average());
  std::printf("bare raw-socket ping-pong:   %10.0f round trips/s  (%.1f us each; one blocking receive per frame)\n",
              bare, 1e6 / bare);
  std::printf("bare, poll then receive:     %10.0f round trips/s  (%.1f us each)\n", poll_bare, 1e6 / poll_bare);
  std::printf(
      "PAXU Get, one OLT:           %10.0f round trips/s  (%.1f us each, %.2fx the bare round trip, %.2fx the "
      "poll one; %d of %d answered)\n",
      one, 1e6 / one, bare / one, poll_bare / one, ok1, rounds * n);
  const double trips = static_cast<double>(rounds) * n;
  auto cost = [&](const char *what, const benchwire::ProcessCost &c) {
    std::printf("  %-26s %5.1f us CPU, %.2f voluntary context switches per round trip (both ends)\n", what,
                c.cpu_us / trips, static_cast<double>(c.switches) / trips);
  };
  cost("bare:", bare_cost);
  cost("bare, poll then receive:", poll_cost);
  cost("PAXU Get, one OLT:", one_cost);
  std::printf("PAXU Get, 1 OLT:             %10.0f round trips/s  (1.0x one OLT)\n", one);
  for (const auto &r : rows)
    std::printf(
        "PAXU Get, %2d OLTs parallel:  %10.0f round trips/s  (%.1fx one OLT, %d of %d answered; %.1f us CPU, %.2f "
        "context switches each)\n",
        r.olts, r.rate, r.rate / one, r.ok, r.calls, r.cost.cpu_us / r.calls,
        static_cast<double>(r.cost.switches) / r.calls);
  std::printf("library cost per round trip: %.1f us over the bare one; %u cores\n", 1e6 / one - 1e6 / bare,
              std::thread::hardware_concurrency());
  msgs.clear();
  return 0;
}
