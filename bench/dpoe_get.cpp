// DPoE Get round trips per second to one emulated EPON ONU and to 64 ONUs in
// parallel (one transport each, one shared receive thread), beside a bare
// raw-socket ping-pong on the same veth pair (a hand-built echo loop on the
// far end), so the library's own cost per round trip shows. Needs root
// (namespaces and raw sockets). Arguments: round trips per measurement, ONUs
// for the parallel run (64).

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/bench_args.h"
#include "bench/bench_wire.h"
#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/emulator.h"
#include "testing/netns.h"
#include "wuro/lib/dpoe/dpoe_engine.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/wuro_log.h"

using namespace std::chrono;
namespace emu = testkit::emu;

int main(int argc, char** argv) {
  const auto args = benchargs::counts(argc, argv,
      "usage: dpoe_get [CALLS] [ONUS]\n"
      "  CALLS  round trips per figure (default 20000)\n"
      "  ONUS   ONUs asked in parallel (default 64)\n",
      {20000, 64});
  const int n = static_cast<int>(args[0]);
  const int kOnus = static_cast<int>(args[1]);
  if (!benchwire::have_root("dpoe_get")) return 1;
  wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
  benchwire::Net net;
  const auto& veth = net.veth;
  auto mgmt = net.mgmt;
  const emu::Mac lib_mac = emu::parse_mac(mgmt->getMacAddress());

  // The bare path first, while nothing else listens on the far end.
  const double bare = benchwire::bare_ping_pong(net, 0xA8C8, lib_mac, emu::parse_mac("02:00:00:00:0f:01"), 60, n);

  emu::Emulator e(emu::Options{net.emu_ns, veth.b, 0});  // frames counted, not kept
  emu::Device& olt = e.add_device("02:00:00:00:0a:01");
  std::vector<std::string> onus;
  emu::DpoeOnuConfig c;
  c.preload = false;
  c.keep_requests = 0;
  for (int i = 0; i < kOnus; ++i) {
    onus.push_back(fmt::format("02:00:00:00:0e:{:02x}", i));
    emu::DpoeOnu::attach_behind(olt, onus.back(), c);
  }
  e.start();
  wuro::GlobalSniffers gs(mgmt);
  std::vector<std::unique_ptr<wuro::dpoe::DPoE_Messages>> msgs;
  for (const auto& o : onus) {
    wuro::dpoe::DPoE_Messages::Options mo;
    mo.interface = veth.a;
    mo.da = o;
    mo.global_sniffer = gs.get_dpoe_oam_sniffer();
    mo.socket = gs.get_socket();
    mo.mgmt_interface = mgmt;
    msgs.push_back(std::make_unique<wuro::dpoe::DPoE_Messages>(std::move(mo)));
  }
  auto get = [](wuro::dpoe::DPoE_Messages& m) { return m.get_attribute("DPoE Attributes", "Device ID", "D-ONU", 0, nullptr, false, 1).value.has_value(); };
  for (int i = 0; i < 200; ++i) get(*msgs[0]);  // warm-up

  int ok1 = 0, ok64 = 0;
  const double one = benchwire::answered_per_second(1, n, [&](int) { return get(*msgs[0]); }, ok1);
  const double many = benchwire::answered_per_second(kOnus, n / 8, [&](int k) { return get(*msgs[k]); }, ok64);

  std::printf("bare raw-socket ping-pong:   %10.0f round trips/s  (%.1f us each)\n", bare, 1e6 / bare);
  std::printf("DPoE Get, one ONU:           %10.0f round trips/s  (%.1f us each, %d of %d answered)\n", one,
              1e6 / one, ok1, n);
  std::printf("DPoE Get, %d ONUs parallel:  %10.0f round trips/s  (%d of %d answered)\n", kOnus, many, ok64,
              kOnus * (n / 8));
  std::printf("library cost per round trip: %.1f us over the bare one; 64-ONU speed-up %.1fx on %u cores\n",
              1e6 / one - 1e6 / bare, many / one, std::thread::hardware_concurrency());
  msgs.clear();
  return 0;
}
