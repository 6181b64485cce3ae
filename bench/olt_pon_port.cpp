// The PON port's initialisation and a repeated configuration pass, for 64
// emulated OLTs answered in process: requests and milliseconds per
// initAttributes, then frames sent (expected 0) and microseconds per call
// for a pass that writes every setting with the value it already has.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/support/wuro/lib/paxu/paxu_testing.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "bench/bench_olt_rig.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/wuro_olt_parts.h"

using namespace std::chrono;
namespace emu = testkit::emu;
namespace ec = testkit::emu::paxu::ec;

namespace {

// One OLT: its emulator with the PON port preloaded, answered in the
// caller's thread.
struct Rig : bench::OltRig {
  explicit Rig(const std::string& mac) : OltRig(mac) {
    // The preloads come before make_olt so that the Olt finds a complete port at its first
    // refresh. configuration_pass dereferences what getSpeeds() and getPonTag() return, so the
    // speed pair and the tag need values here.
    wuro::olt_testing::preload_pon_port(*p, true);
    auto pair = ec::sequence({ec::ui(10000), ec::ui(10000)});
    p->set(wuro::olt_testing::pon::kESpeedCap, pair);
    p->set(wuro::olt_testing::pon::kESpeedSel, pair);
    p->set(wuro::olt_testing::pon::kPonTag, ec::octets({1, 2, 3, 4, 5, 6, 7, 8}));
    olt = make_olt(std::make_shared<wuro::WuroOltParts>());
  }
  // A destructor's body runs before its base is destroyed, so the Olt is cleaned up and this
  // reference to it dropped while the emulator in OltRig still exists.
  ~Rig() {
    olt->cleanup(false);
    olt.reset();
  }
  std::shared_ptr<wuro::Olt> olt;
};

// Every setter with the value the port holds; the number of calls.
int configuration_pass(wuro::OltPonPort& port, int learning_limit, const std::string& trigger) {
  // The getters are dereferenced unchecked, so the port must be initialised and hold a value for
  // each setting read here.
  int calls = 0;
  // The setter runs while the argument is evaluated; the lambda only counts and ignores the
  // result, so a refused write still counts as a call. One pass makes 20 calls.
  auto call = [&](bool) { ++calls; };
  call(port.setMtu(*port.getMtu()));
  call(port.setGrantSpacing(*port.getGrantSpacing()));
  // The getter gives text and the setter takes a bool: "Enabled" becomes true, anything else
  // false.
  call(port.setDiscoveryState(*port.getDiscoveryState() == "Enabled"));
  call(port.setDiscoveryPeriod(*port.getDiscoveryPeriod()));
  call(port.setEponSyncTime(*port.getEponSyncTime()));
  call(port.setEponLaserOnTime(*port.getEponLaserOnTime()));
  call(port.setEponLaserOffTime(*port.getEponLaserOffTime()));
  // Passed in by the caller, as is the trigger below: their getters read the device each time,
  // which would add requests to a pass that is expected to send none.
  call(port.setLinkLearningLimit(learning_limit));
  call(port.setAutoLlidAssignment(*port.getAutoLlidAssignment()));
  call(port.setEponZeroOverheadEncryption(*port.getEponZeroOverheadEncryption()));
  call(port.setSfpTxDisableIgnore(*port.getSfpTxDisableIgnore()));
  call(port.setMaxRoundTripTime(*port.getMaxRoundTripTime()));
  call(port.setDsFec(*port.getDsFec()));
  call(port.setProtectionState(*port.getProtectionState()));
  call(port.setProtectionMode(*port.getProtectionMode()));
  call(port.setProtectionTrigger(trigger));
  // Read once for both setters. Both keys must be present, since operator[] on a const JSON object
  // cannot insert a missing one.
  const auto periods = *port.getProtectionLogicPeriods();
  call(port.setProtectionLogicActivePeriod(periods["active"].get<int>()));
  call(port.setProtectionLogicStandbyPeriod(periods["standby"].get<int>()));
  call(port.setSpeeds(*port.getSpeeds()));
  call(port.setPonTag(*port.getPonTag()));
  return calls;
}

}  // namespace

int main(int argc, char** argv) {
  // The totals are divided by these counts, so both have to be above zero.
  const int kOlts = argc > 1 ? std::atoi(argv[1]) : 64;
  const int kPasses = argc > 2 ? std::atoi(argv[2]) : 100;
  wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));

  std::vector<std::unique_ptr<Rig>> rigs;
  for (int i = 0; i < kOlts; ++i) rigs.push_back(std::make_unique<Rig>(fmt::format("02:00:00:00:06:{:02x}", i)));
  int refreshed = 0;
  // The refresh comes before the ports are built on these Olts. A failure does not end the run; it
  // shows only as a lower count in the printed line.
  for (auto& r : rigs) refreshed += r->olt->refresh() ? 1 : 0;

  // A fresh port per OLT, initialised once.
  std::vector<std::unique_ptr<wuro::OltPonPort>> ports;
  // Drops the requests of the refresh, so that init_reqs holds those of the port set-up alone.
  for (auto& r : rigs) r->p->clear_requests();
  int inited = 0;
  const auto t0 = steady_clock::now();
  for (auto& r : rigs) {
    // Each port is built on a reference to its rig's Olt, so the rig must outlive the port.
    // Construction falls inside the timed span together with initAttributes.
    ports.push_back(std::make_unique<wuro::OltPonPort>(*r->olt, 1));
    inited += ports.back()->initAttributes() ? 1 : 0;
  }
  const double init_ms = duration<double, std::milli>(steady_clock::now() - t0).count();
  std::size_t init_reqs = 0;
  for (auto& r : rigs) init_reqs += r->p->request_count();
  std::printf("initAttributes on %d OLTs (%d refreshed, %d initialised): %.1f requests and %.3f ms per OLT\n",
              kOlts, refreshed, inited, static_cast<double>(init_reqs) / kOlts, init_ms / kOlts);

  // The values the always-read getters give, read before the pass.
  std::vector<int> limits;
  std::vector<std::string> triggers;
  for (auto& p : ports) {
    // Index k stands for the same OLT in rigs, ports, limits and triggers. A getter without a
    // value yields 0 or "Disabled", and the passes then write that.
    limits.push_back(p->getLinkLearningLimit().value_or(0));
    triggers.push_back(p->getProtectionTrigger().value_or("Disabled"));
  }
  // The first pass reads the settings initAttributes leaves unread.
  for (auto& r : rigs) r->p->clear_requests();
  // Left out of the timing, because its reads would otherwise show up as frames and time in the
  // steady passes below.
  for (std::size_t k = 0; k < ports.size(); ++k) configuration_pass(*ports[k], limits[k], triggers[k]);
  std::size_t first = 0;
  for (auto& r : rigs) first += r->p->request_count();
  std::printf("first configuration pass: %.1f reads per OLT to fill the cache\n",
              static_cast<double>(first) / kOlts);
  for (auto& r : rigs) r->p->clear_requests();
  long calls = 0;
  const auto t1 = steady_clock::now();
  // The span covers the getters as well as the setters. With the defaults it makes 100 * 64 * 20 =
  // 128000 calls, the divisor of the time per call.
  for (int pass = 0; pass < kPasses; ++pass)
    for (std::size_t k = 0; k < ports.size(); ++k) calls += configuration_pass(*ports[k], limits[k], triggers[k]);
  const double pass_us = duration<double, std::micro>(steady_clock::now() - t1).count();
  std::size_t frames = 0;
  for (auto& r : rigs) frames += r->p->request_count();
  std::printf("configuration pass, %d passes over %d OLTs: %ld setter calls, %zu frames sent, %.3f us per call\n",
              kPasses, kOlts, calls, frames, pass_us / static_cast<double>(calls));
  // Ports go first, as they refer to the Olts that the rigs own.
  ports.clear();
  rigs.clear();
  return 0;
}
