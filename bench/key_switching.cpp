// performKeySwitches with 100 waiting keys on 100 links of 10 DPoE ONUs
// behind an emulated EPON OLT over a veth pair, on the real clock: wall
// time of one call in milliseconds and the PAXU requests it took. The
// first call also reads each link's transmit key and writes its mode; the
// later ones find both cached and write only the new keys. Needs root.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/bench_args.h"
#include "bench/bench_dpoe_onu.h"
#include "bench/bench_epon_olt.h"
#include "bench/bench_wire.h"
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
using bench_dpoe::HereDiscovery;

namespace {

// Registers the links of several ONUs with an adopted OLT, then repeats one cycle: save a fresh
// key for each link, time a single performKeySwitches() and print its time, its PAXU requests and
// the size of the key table afterwards. The links stay the same through all rounds, so what the
// first call caches is there for the later ones.
constexpr const char* kOlt = "02:00:00:00:0d:51";
constexpr int kOnus = 10, kLinksPerOnu = 10;

}  // namespace

int main(int argc, char** argv) {
  const auto args = benchargs::counts(argc, argv,
                                      "usage: key_switching [ROUNDS]\n"
                                      "  ROUNDS  timed calls after the first (default 5)\n",
                                      {5});
  const int kRounds = static_cast<int>(args[0]);
  if (!benchwire::have_root("key_switching")) return 1;
  wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
  bench_dpoe::EponOltRig rig(kOlt, std::nullopt, true);
  auto* p = rig.p;
  auto& olt = rig.olt;
  if (!olt) {
    std::fprintf(stderr, "key_switching: the OLT could not be adopted\n");
    return 1;
  }
  auto& pon = *rig.pon;
  std::vector<std::shared_ptr<wuro::DpoeOnu>> onus;
  std::vector<std::string> macs;
  for (int i = 0; i < kOnus; ++i) {
    // The ONU number goes into the fifth byte, so i = 9 gives 02:00:00:05:09:00.
    const std::string mac = fmt::format("02:00:00:05:{:02x}:00", i);
    emu::EponOnuOptions eo;
    eo.links = kLinksPerOnu;
    const auto infos = pon.add_epon_onu(emu::parse_mac(mac), eo);
    auto onu = wuro::DpoeOnu::create(mac, olt->getOptions(), olt, 0x22);
    for (const auto& info : infos) {
      // Each link carries its own MAC, and those MACs, not the ONU's, are what the keys are saved
      // under. The base link is of type Both, the others carry data only.
      auto l = std::make_shared<wuro::DpoeLink>(info.link, olt, onu, nullptr, emu::mac_text(info.mac), info.llid,
                                                info.base ? wuro::link_type::Both : wuro::link_type::Data);
      onu->addLink(l);
      olt->addLink(l);
      macs.push_back(emu::mac_text(info.mac));
    }
    onus.push_back(std::move(onu));
  }
  // 10 ONUs of 10 links must give exactly the number of switches the OLT allows for, since each
  // round queues one key per link and the printed text speaks of 100 keys.
  if (macs.size() != wuro::Olt::MAX_KEY_SWITCHES) {
    std::fprintf(stderr, "key_switching: %zu links registered\n", macs.size());
    return 1;
  }

  // Runs kRounds + 1 times, as round 0 is the first call that the usage text leaves out: the
  // default of 5 prints six lines.
  for (int r = 0; r <= kRounds; ++r) {
    for (std::size_t i = 0; i < macs.size(); ++i) {
      // Filled with the round number and ended with the link's index, so the keys of one round all
      // differ, and so do those of successive rounds.
      std::vector<std::uint8_t> key(16, static_cast<std::uint8_t>(r));
      key[15] = static_cast<std::uint8_t>(i);
      // The key index alternates 0, 1, 0 from round to round, so a new key does not take the index
      // used just before.
      olt->saveEncryptionTransmitKey(macs[i], r % 2, key);
    }
    const auto paxu0 = p->request_count();
    const auto t0 = steady_clock::now();
    olt->performKeySwitches();
    const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    const auto paxu = p->request_count() - paxu0;
    std::printf("performKeySwitches, 100 keys%s: %.1f ms, %zu PAXU requests, %zu keys left\n",
                r == 0 ? " (first: keys read, modes written)" : "", ms, paxu, olt->keyTable().size());
  }

  // Each ONU is cleaned up while the rig, declared earlier, still holds the OLT and the emulator.
  for (auto& u : onus) u->cleanup();
  onus.clear();
  return 0;
}
