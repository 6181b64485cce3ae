// EPON link discovery of 100 and 500 emulated links (one per ONU) in one
// batch over a veth pair on the real clock: seconds to complete and frames
// sent per link, beside the 15 s and 60 s limits the OLT gives a batch of
// that size. Needs root (namespaces and raw sockets). Arguments: the two
// batch sizes (100 500).

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/bench_args.h"
#include "bench/bench_wire.h"
#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/paxu_personality.h"
#include "wuro/lib/epon_link_discovery.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/wuro_log.h"

using namespace std::chrono;
namespace emu = testkit::emu;

namespace {

void run(unsigned n) {
  benchwire::Net net;
  emu::Emulator e(emu::Options{net.emu_ns, net.veth.b, 0});
  auto& olt = emu::PaxuPersonality::attach(e.add_device("02:00:00:00:0a:01"));
  emu::OltObjectModel objects(olt);
  emu::OltPonPortModel port(olt);
  emu::OltLinkModel links(olt, objects);
  emu::EmulatedPon pon(*olt.device(), olt, objects, port, links);
  wuro::EponLinkDiscoveryParams p;
  for (unsigned i = 0; i < n; ++i)
    for (const auto& l : pon.add_epon_onu(emu::parse_mac(fmt::format("02:00:01:{:02x}:{:02x}:00", i >> 8, i & 0xff)))) {
      p.links.push_back(emu::mac_text(l.mac));
      p.llids.push_back(l.llid);
    }
  e.start();
  wuro::GlobalSniffers gs(net.mgmt);
  p.olt_mac = "02:00:00:00:0a:01";
  p.olt_pon_mac = "02:00:00:00:0a:02";
  p.intfc_mac = net.mgmt->getMacAddress();
  p.fw_skips_pre_disc = true;
  const auto limit = n >= 100 ? seconds(60) : seconds(15);
  p.timeout = limit;
  p.sniffers = &gs;
  gs.get_info_sniffer();
  const auto t0 = steady_clock::now();
  const auto r = wuro::discoverLinksViaOam(p);
  const double s = duration<double>(steady_clock::now() - t0).count();
  const double per_link = static_cast<double>(pon.all_frames().size()) / n;
  std::printf("%4u links: %zu discovered in %.2f s (limit %lld s), %.1f Information frames per link (the Device Id Get, answered by the D-ONU, not counted)\n", n, r.size(), s,
              static_cast<long long>(limit.count()), per_link);
  gs.cleanup();
  e.stop();
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = benchargs::counts(argc, argv,
      "usage: epon_link_discovery [SMALL] [LARGE]\n"
      "  SMALL  links in the first batch (default 100)\n"
      "  LARGE  links in the second batch (default 500)\n",
      {100, 500});
  if (!benchwire::have_root("epon_link_discovery")) return 1;
  wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
  for (long n : args) run(static_cast<unsigned>(n));
  return 0;
}
