// Refresh of an emulated OLT holding 64 networks (an NNI inlet and 4 PON
// inlets each), 128 traffic profiles, 8 protocol filters and 16 flooding
// links, answered in process: PAXU requests and milliseconds per refresh,
// for a fresh Olt object (everything is built) and for the refreshes after
// it (the lists are kept).
//   olt_refresh_l2 [refreshes]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/bench_olt_rig.h"
#include "testing/emulator/olt_l2_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/paxu_personality.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/network.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/wuro_olt_parts.h"

using namespace std::chrono;
namespace emu = testkit::emu;

namespace {

constexpr const char* kRl2Mac = "02:00:00:00:07:02";
// The inlets need 64 * 4 = 256 PON links of their own; with the 16 flooding links that makes 272.
// Each flooding link serves 64 / 16 = 4 networks.
constexpr int kRl2Networks = 64, kRl2PonInlets = 4, kRl2Profiles = 128, kRl2Filters = 8, kRl2Floods = 16;

struct Rl2Rig : bench::OltRig {
  Rl2Rig() : OltRig(kRl2Mac) {
    // The Ethernet channel with instance 0 has to exist because the NNI inlet of every network
    // built in populate() names it.
    p->add_object(emu::paxu::obj::kEthChannel, 0);
    emu::PonPortOptions po;
    po.mode = emu::PonMode::Gpon;
    pon = std::make_unique<emu::OltPonPortModel>(*p, po);
    model = std::make_unique<emu::OltObjectModel>(*p);
    l2 = std::make_unique<emu::OltL2Model>(*p);
  }
  // The models are built on *p, so they are released here, last built first, while the base still
  // holds it.
  ~Rl2Rig() {
    l2.reset();
    model.reset();
    pon.reset();
  }
  std::unique_ptr<emu::OltPonPortModel> pon;
  std::unique_ptr<emu::OltObjectModel> model;
  std::unique_ptr<emu::OltL2Model> l2;
};

// Fills the emulated device in order of dependency: the flooding links come before the networks,
// and each inlet's link is created just before the record that names it, because the records carry
// the ids that add_pon_link returns.
void populate(Rl2Rig& rig) {
  for (int i = 0; i < kRl2Profiles; ++i) rig.model->add_profile();
  rig.p->with_stores([](emu::PaxuHookStores& st) {
    for (int i = 0; i < kRl2Filters; ++i) {
      const auto f = st.create_object(emu::paxu::obj::kProtocolFilter);
      // Each filter refers to Ethernet port 0 through an object context.
      st.set(emu::PaxuStore::Ram, emu::PaxuAttrKey{emu::paxu::obj::kProtocolFilter, f, 0xCF, 0x0002},
             emu::paxu::ec::oc(emu::paxu::obj::kEthPort, 0));
      // Stored with no bytes, so the attribute is present but empty rather than absent.
      st.set(emu::PaxuStore::Ram, emu::PaxuAttrKey{emu::paxu::obj::kProtocolFilter, f, 0xCF, 0x0003}, emu::Bytes{});
    }
  });
  std::vector<uint32_t> floods;
  for (int i = 0; i < kRl2Floods; ++i) {
    // The id is kept for two uses: setting the port id below and naming the link in add_domain.
    // The port ids run upwards from MIN_XGS_FLOOD_ID, so no two flooding links share one.
    floods.push_back(rig.model->add_pon_link(false));
    // XGEM port ids of XGS-PON flooding links.
    rig.p->set(emu::PaxuAttrKey{emu::paxu::obj::kPonLink, floods.back(), 0x10, 0x0009},
               emu::paxu::ec::ui(wuro::MIN_XGS_FLOOD_ID + static_cast<uint32_t>(i)));
  }
  for (int n = 0; n < kRl2Networks; ++n) {
    // The outer tag tells the networks apart on the shared channel: n = 0 gives 100 and n = 63
    // gives 163.
    std::vector<emu::Bytes> inlets{emu::l2_inlet_record(emu::paxu::obj::kEthChannel, 0,
                                                        {emu::L2Tag{0x88A8, static_cast<uint64_t>(100 + n)},
                                                         emu::L2Tag{std::nullopt, 0}},
                                                        0, {emu::L2Tag{}}, {emu::L2Tag{}})};
    // The tag values 10 to 13 repeat in every network, which works because each inlet sits on a
    // new PON link.
    for (int i = 0; i < kRl2PonInlets; ++i)
      inlets.push_back(emu::l2_inlet_record(emu::paxu::obj::kPonLink, rig.model->add_pon_link(true),
                                            {emu::L2Tag{0x8100, static_cast<uint64_t>(10 + i)}}, 0, {emu::L2Tag{}},
                                            {emu::L2Tag{}}));
    // The modulo hands the flooding links out in turn: networks 0, 16, 32 and 48 share floods[0].
    rig.l2->add_domain(inlets, floods[static_cast<size_t>(n) % floods.size()]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int kRefreshes = argc > 1 ? std::atoi(argv[1]) : 20;
  wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
  Rl2Rig rig;
  populate(rig);
  // Made after populate(), so the first refresh meets the full device. Being declared after rig,
  // this reference is also released before the rig is destroyed.
  auto olt = rig.make_olt(std::make_shared<wuro::WuroOltParts>());

  auto t0 = steady_clock::now();
  // The counter is never cleared in this program; each figure is the difference between two
  // readings.
  std::size_t before = rig.p->request_count();
  // The result only changes the printed word. The run goes on, and the exit code depends on the
  // network count at the end.
  const bool ok = olt->refresh();
  double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
  std::printf("first refresh (%s): %zu requests, %.3f ms; %zu networks, %zu flooding links listed\n",
              ok ? "ok" : "FAILED", rig.p->request_count() - before, ms, olt->getNetworks().size(),
              olt->getFloodingLinks().size());

  std::size_t requests = 0;
  ms = 0;
  for (int i = 0; i < kRefreshes; ++i) {
    before = rig.p->request_count();
    // Started after the counter is read, so that only the refresh itself is timed.
    t0 = steady_clock::now();
    olt->refresh();
    ms += duration<double, std::milli>(steady_clock::now() - t0).count();
    requests += rig.p->request_count() - before;
  }
  std::printf("later refreshes: %.1f requests and %.3f ms per refresh (%d refreshes)\n",
              static_cast<double>(requests) / kRefreshes, ms / kRefreshes, kRefreshes);

  // The network registry alone, rebuilt from an empty list.
  before = rig.p->request_count();
  t0 = steady_clock::now();
  // Emptying the lists first makes updateNetworkList build every network again instead of keeping
  // the listed ones. Both calls are inside the timed span.
  olt->setObjectLists({});
  olt->updateNetworkList();
  ms = duration<double, std::milli>(steady_clock::now() - t0).count();
  std::printf("updateNetworkList from empty lists: %zu requests, %.3f ms, %zu networks\n",
              rig.p->request_count() - before, ms, olt->getNetworks().size());
  // Doubles as a check: the exit code is 0 only if the rebuilt list holds all 64 networks.
  return olt->getNetworks().size() == static_cast<std::size_t>(kRl2Networks) ? 0 : 1;
}
