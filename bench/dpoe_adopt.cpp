// Adoption of 64 DPoE ONUs behind one emulated EPON OLT over a veth pair,
// through the OLT's shared DPoE listener and socket: one ONU at a time (as
// on one ONU worker) and 8 at a time, in seconds of wall time per round and
// DPoE requests per ONU. Each round starts from ONUs whose queue
// configuration must be replaced, so every round does the same work.
// Needs root.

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

// Registers the ONUs once and keeps two vectors in step: emus[k] is the emulated device and
// onus[k] the library object that talks to it. Each call of round seeds every device again and
// restarts its request count, then lets worker threads adopt separate slices of the ONUs, and adds
// up the counts after the threads are joined. Seeding and counting stay outside the timed part.
constexpr const char* kOlt = "02:00:00:00:0d:31";

}  // namespace

int main(int argc, char** argv) {
  const auto args = benchargs::counts(argc, argv,
                                      "usage: dpoe_adopt [ONUS] [ROUNDS]\n"
                                      "  ONUS    emulated DPoE ONUs (default 64)\n"
                                      "  ROUNDS  timed rounds of each kind (default 2)\n",
                                      {64, 2});
  const int kOnus = static_cast<int>(args[0]);
  const int kRounds = static_cast<int>(args[1]);
  // The ONU index fills one MAC octet of two hex digits. With 255 ONUs the last index is 254,
  // written fe; an index of 256 would be written 100 and spoil the address.
  if (kOnus > 255) {
    std::fprintf(stderr, "dpoe_adopt: at most 255 ONUs\n");
    return 2;
  }
  if (!benchwire::have_root("dpoe_adopt")) return 1;
  wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
  bench_dpoe::EponOltRig rig(kOlt, "R4.1.0", false);
  auto& olt = rig.olt;
  if (!olt) {
    std::fprintf(stderr, "dpoe_adopt: the OLT could not be adopted\n");
    return 1;
  }
  auto& pon = *rig.pon;

  std::vector<emu::DpoeOnu*> emus;
  std::vector<std::shared_ptr<wuro::DpoeOnu>> onus;
  for (int i = 0; i < kOnus; ++i) {
    const std::string mac = fmt::format("02:00:00:01:{:02x}:00", i);
    emu::EponOnuOptions eo;
    eo.heartbeated = true;
    const auto infos = pon.add_epon_onu(emu::parse_mac(mac), eo);
    // A null d covers both a wrong number of links and an unknown device, so infos[0] is read only
    // when there is exactly one link.
    auto* d = infos.size() == 1 ? pon.dpoe_onu(emu::parse_mac(mac)) : nullptr;
    if (!d) {
      std::fprintf(stderr, "dpoe_adopt: ONU %s did not register\n", mac.c_str());
      return 1;
    }
    emus.push_back(d);
    auto onu = wuro::DpoeOnu::create(mac, olt->getOptions(), olt, 0x22);
    auto link = std::make_shared<wuro::DpoeLink>(infos[0].link, olt, onu, nullptr, mac, infos[0].llid,
                                                 wuro::link_type::Both);
    onu->addLink(link);
    olt->addLink(link);
    onus.push_back(onu);
  }

  // Adopts ONUs k, k + step, ...; how many were adopted.
  auto adopt_slice = [&](int first, int step) {
    int ok = 0;
    // The slices don't overlap, so no two threads adopt the same ONU. With 64 ONUs and 8 workers,
    // worker 3 takes 3, 11, 19 and so on up to 59, eight in all; a worker whose first index is
    // past the end adopts none.
    for (int k = first; k < kOnus; k += step) ok += onus[k]->adopt_device() ? 1 : 0;
    return ok;
  };
  auto round = [&](int workers, const char* what) {
    for (int k = 0; k < kOnus; ++k) {
      seed(*emus[k]);
      onus[k]->getOamStats(true);
    }
    std::atomic<int> ok{0};
    const auto t0 = steady_clock::now();
    std::vector<std::thread> ts;
    // w is captured by value because the loop changes it while the threads start. Each worker adds
    // its slice's total to the atomic ok once, at its end.
    for (int w = 0; w < workers; ++w) ts.emplace_back([&, w] { ok += adopt_slice(w, workers); });
    // All threads are joined before the clock is read, so the time runs until the slowest slice is
    // done.
    for (auto& t : ts) t.join();
    const double secs = duration<double>(steady_clock::now() - t0).count();
    long long reqs = 0;
    for (auto& u : onus) reqs += u->getOamStats(true).value("OMCI/OAM Requests", 0LL);
    // The time per ONU is the round's wall time shared out, not the length of one adoption: 0.64 s
    // for 64 ONUs gives 10 ms, even if eight ran side by side for longer each.
    std::printf("adoption of %d DPoE ONUs, %s: %.3f s (%d adopted), %.1f DPoE requests per ONU, %.1f ms per ONU\n",
                kOnus, what, secs, ok.load(), static_cast<double>(reqs) / kOnus, secs * 1000.0 / kOnus);
  };
  for (int r = 0; r < kRounds; ++r) round(1, "one at a time");
  for (int r = 0; r < kRounds; ++r) round(8, "8 at a time  ");

  // The ONUs are cleaned up and released while rig, destroyed only on return, still holds the OLT
  // and the emulator.
  for (auto& u : onus) u->cleanup();
  onus.clear();
  return 0;
}
