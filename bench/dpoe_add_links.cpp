// Adding 1, 4 and 8 data links to one DPoE ONU behind an emulated EPON OLT
// over a veth pair, on the real clock, with the emulated ONU registering
// its links 50 ms after each LLID configuration write: wall time per
// addition beside the 30 s limit of the wait, and the DPoE and PAXU
// requests it took. The links are removed again between rounds. Needs root.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_args.h"
#include "bench/bench_dpoe_onu.h"
#include "bench/bench_epon_olt.h"
#include "bench/bench_wire.h"
#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/dpoe/dpoe_link.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/orvik_api.h"

using namespace std::chrono;
namespace emu = testkit::emu;
namespace ot = wuro::olt_testing;
using nlohmann::ordered_json;
using bench_dpoe::HereDiscovery;
using bench_dpoe::seed;

namespace {

// Builds an emulated PON through EponOltRig, registers one ONU on it, and then makes the library's
// own ONU and base link by hand from what that registration returned. Once the ONU is adopted,
// each round starts the request counts, times addDataLinks, reads the counts and strips the ONU
// back to one link. Seeding has to come before adoption, and every round relies on the one before
// it having left just the base link.
constexpr const char* kOlt = "02:00:00:00:0d:41";

}  // namespace

int main(int argc, char** argv) {
  const auto args = benchargs::counts(argc, argv,
                                      "usage: dpoe_add_links [ROUNDS]\n"
                                      "  ROUNDS  timed rounds of each size (default 2)\n",
                                      {2});
  const int kRounds = static_cast<int>(args[0]);
  if (!benchwire::have_root("dpoe_add_links")) return 1;
  wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
  bench_dpoe::EponOltRig rig(kOlt, "R4.1.0", false);
  auto* p = rig.p;
  auto& olt = rig.olt;
  // The tests run left to right, so setAutoLlidAssignment is called only when both the OLT and its
  // PON port exist.
  if (!olt || !olt->ponPort() || !olt->ponPort()->setAutoLlidAssignment(true)) {
    std::fprintf(stderr, "dpoe_add_links: the OLT could not be adopted\n");
    return 1;
  }
  auto& pon = *rig.pon;
  const std::string mac = "02:00:00:01:00:00";
  emu::EponOnuOptions eo;
  eo.heartbeated = true;
  const auto infos = pon.add_epon_onu(emu::parse_mac(mac), eo);
  // Exactly one link must have come up, because infos[0] is used below as the ONU's base link.
  auto* d = infos.size() == 1 ? pon.dpoe_onu(emu::parse_mac(mac)) : nullptr;
  if (!d) {
    std::fprintf(stderr, "dpoe_add_links: the ONU did not register\n");
    return 1;
  }
  seed(*d);
  auto onu = wuro::DpoeOnu::create(mac, olt->getOptions(), olt, 0x22);
  // Taking the link and LLID from the emulator's answer makes both sides mean the same link.
  auto base = std::make_shared<wuro::DpoeLink>(infos[0].link, olt, onu, nullptr, mac, infos[0].llid,
                                               wuro::link_type::Both);
  onu->addLink(base);
  olt->addLink(base);
  olt->addOnu(onu);
  if (!onu->adopt_device()) {
    std::fprintf(stderr, "dpoe_add_links: the ONU could not be adopted\n");
    return 1;
  }
  // Set after adoption, so the delay is in force for the additions timed below.
  pon.set_link_registration(milliseconds(50));

  for (int n : {1, 4, 8}) {
    for (int r = 0; r < kRounds; ++r) {
      // The DPoE count is later read without a subtraction and so depends on this call to start it
      // over, while the PAXU count is a running total and needs paxu0.
      onu->getOamStats(true);
      const auto paxu0 = p->request_count();
      const auto t0 = steady_clock::now();
      auto added = onu->addDataLinks(n);
      // The clock stops before the counters are fetched, which keeps that work out of the time.
      const double secs = duration<double>(steady_clock::now() - t0).count();
      const long long dpoe = onu->getOamStats(true).value("OMCI/OAM Requests", 0LL);
      const auto paxu = p->request_count() - paxu0;
      std::printf("addDataLinks(%d): %.3f s of the 30 s limit (%zu added), %lld DPoE requests, %zu PAXU requests\n", n,
                  secs, added ? added->size() : 0, dpoe, paxu);
      // The base link stays. After four successful additions there are five links and four
      // removals; a failed removal ends the loop, which would otherwise never finish.
      while (onu->getDpoeLinks().size() > 1)
        if (!onu->removeDataLink()) break;
    }
  }

  onu->cleanup();
  onu.reset();
  return 0;
}
