// PAXU Get round trips per second to one emulated OLT, to 2, 4 and 8 and to
// 64 OLTs in parallel, beside a bare raw-socket ping-pong on the same veth
// pair (a hand built echo loop on the far end), so the library's own cost per
// round trip shows. Needs root (namespaces and raw sockets).

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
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

int main(int argc, char **argv) {
  if (!benchwire::have_root("paxu_bench")) return 1;
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  constexpr int kOlts = 64;
  wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
  benchwire::Net net;
  const auto& veth = net.veth;
  auto mgmt = net.mgmt;
  const emu::Mac lib_mac = emu::parse_mac(mgmt->getMacAddress());

  // The bare path first, while nothing else listens on the far end.
  const double bare = benchwire::bare_ping_pong(net, 0xA8C8, lib_mac, emu::parse_mac("02:00:00:00:03:01"), 64, n);

  emu::Emulator e(emu::Options{net.emu_ns, veth.b, 0});  // frames counted, not kept
  std::vector<std::string> olts;
  for (int i = 0; i < kOlts; ++i) {
    olts.push_back(fmt::format("02:00:00:00:02:{:02x}", i));
    auto &p = emu::PaxuPersonality::attach(e.add_device(olts.back()), emu::PaxuOptions{.keep_requests = 0});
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
    return m
        .get_attribute("Device", "Number of PON Ports", "Device", 0, wuro::paxu::PaxuStore::ram, nullptr,
                       std::chrono::seconds(1))
        .value()
        .has_value();
  };
  for (int i = 0; i < 200; ++i) get(*msgs[0]);  // warm-up

  int ok1 = 0, ok64 = 0;
  const double one = benchwire::answered_per_second(1, n, [&](int) { return get(*msgs[0]); }, ok1);
  // How throughput grows with the OLTs asked at once, up to the core count.
  struct Row {
    int olts;
    double rate;
    int ok;
  };
  std::vector<Row> rows;
  for (int k : {2, 4, 8}) {
    Row r{k, 0, 0};
    r.rate = benchwire::answered_per_second(
        k, n / k, [&](int i) { return get(*msgs[i]); }, r.ok);
    rows.push_back(r);
  }
  const double many = benchwire::answered_per_second(kOlts, n / 8, [&](int k) { return get(*msgs[k]); }, ok64);

  std::printf("bare raw-socket ping-pong:   %10.0f round trips/s  (%.1f us each)\n", bare, 1e6 / bare);
  std::printf(
      "PAXU Get, one OLT:           %10.0f round trips/s  (%.1f us "
      "each, %d of %d answered)\n",
      one, 1e6 / one, ok1, n);
  for (const auto &r : rows)
    std::printf("PAXU Get, %d OLTs parallel:   %10.0f round trips/s  (%.1fx one OLT, %d of %d answered)\n", r.olts,
                r.rate, r.rate / one, r.ok, r.olts * (n / r.olts));
  std::printf(
      "PAXU Get, %d OLTs parallel:  %10.0f round trips/s  (%d of %d "
      "answered)\n",
      kOlts, many, ok64, kOlts * (n / 8));
  std::printf(
      "library cost per round trip: %.1f us (%.2f of the bare round "
      "trip); 64-OLT speed-up %.1fx on %u cores\n",
      1e6 / one - 1e6 / bare, (1e6 / one - 1e6 / bare) / (1e6 / bare), many / one, std::thread::hardware_concurrency());
  msgs.clear();
  return 0;
}
