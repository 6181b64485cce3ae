// ONU discovery behind one emulated OLT over a veth pair: 128 EPON ONUs the
// OLT does not heartbeat yet (the first pass, with OAM discovery and the
// ONUs' adoption) and the steady pass after it (links heartbeated, ONUs
// kept), then 128 XGS-PON ONUs (first pass and steady pass). Seconds of wall
// time per pass and PAXU requests per ONU. Needs root.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "bench/bench_dpoe_onu.h"
#include "bench/bench_wire.h"
#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/omci_personality.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/onu.h"
#include "wuro/wuro3/onu_kinds/wuro_onu_kinds.h"
#include "wuro/wuro3/orvik_api.h"

using namespace std::chrono;
namespace emu = testkit::emu;
namespace ot = wuro::olt_testing;

namespace {

// Measures how long the library takes to list an OLT's registered ONUs and how many requests the
// OLT receives meanwhile. A rig joins an emulated OLT and its PON to the library over the veth
// pair; main then adds the ONUs, runs two passes on the same OLT object and takes the rig down.
// The second pass is the steady one because the OLT object and the emulator keep what the first
// left behind. EPON and XGS-PON each get their own rig, one after the other, at this same OLT
// address.
constexpr const char* kOlt = "02:00:00:00:0d:41";

// Members are destroyed in reverse order: the library objects first, then the emulated models, the
// emulator and last the network. That order also serves the early returns in main that skip
// down(). p is a plain pointer to the personality attached to the emulator's device and is not
// freed here.
struct Rig {
  benchwire::Net net;
  std::unique_ptr<emu::Emulator> e;
  emu::PaxuPersonality* p = nullptr;
  std::unique_ptr<emu::OltPonPortModel> model;
  std::unique_ptr<emu::OltObjectModel> objects;
  std::unique_ptr<emu::OltLinkModel> links;
  std::unique_ptr<emu::OmciOlt> omci;
  std::unique_ptr<emu::EmulatedPon> pon;
  std::unique_ptr<wuro::OrvikApi> api;
  std::shared_ptr<wuro::Olt> olt;

  bool up(emu::PonMode mode) {
    e = std::make_unique<emu::Emulator>(emu::Options{net.emu_ns, net.veth.b, 0});
    auto& dev = e->add_device(kOlt);
    p = &emu::PaxuPersonality::attach(dev, emu::PaxuOptions{.keep_requests = 0});
    ot::preload_inventory(*p);
    p->set_reset_quiet(milliseconds(0));
    p->set_firmware_release("R4.1.0", "a1b2c3d");
    if (mode == emu::PonMode::Gpon) p->set(ot::dev(ot::kPonMode), ot::ec::ui(2));
    emu::PonPortOptions po;
    po.mode = mode;
    po.mac = emu::parse_mac(ot::pon::kPonMac);
    model = std::make_unique<emu::OltPonPortModel>(*p, po);
    objects = std::make_unique<emu::OltObjectModel>(*p);
    links = std::make_unique<emu::OltLinkModel>(*p, *objects);
    // Only the Gpon mode has an OMCI side; for EPON omci stays empty and the PON below is given a
    // null pointer.
    if (mode == emu::PonMode::Gpon) omci = std::make_unique<emu::OmciOlt>(dev);
    pon = std::make_unique<emu::EmulatedPon>(dev, *p, *objects, *model, *links, omci.get());
    e->start();
    auto o = std::make_shared<wuro::Options>();
    o->interface = net.veth.a;
    o->interfaceNamespace = net.lib_ns;
    o->discoverOnus = false;
    o->reacquireOnu = false;
    wuro::OrvikApiServices s;
    s.olt_services.discovery = std::make_shared<bench_dpoe::HereDiscovery>();
    s.olt_services.onu_kinds = std::make_shared<wuro::WuroOnuKinds>();
    api = std::make_unique<wuro::OrvikApi>(o, std::move(s));
    wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
    // The host address is known only once the API exists, so both emulated parts learn it here,
    // before the OLT is adopted.
    p->set_host(emu::parse_mac(api->getInterfaceAddress()));
    pon->set_host(emu::parse_mac(api->getInterfaceAddress()));
    // The emulator must already be running, as it plays the OLT being adopted. The PON has no ONUs
    // yet: main adds them after up() returns, so the first timed pass is the first to meet them.
    olt = api->Olt(kOlt, nullptr, std::vector<unsigned>{1, 1, 0}, true);
    return olt != nullptr;
  }
  // Works from the library inwards: ONUs are cleaned up while their OLT and the emulator still
  // run, and olt is dropped before the API that made it. The emulator stops before pon is freed,
  // so it is not running while its PON goes away.
  void down() {
    if (olt)
      for (const auto& onu : olt->getOnus())
        if (auto u = std::dynamic_pointer_cast<wuro::Onu>(onu)) u->cleanup();
    olt.reset();
    if (api) api->cleanup();
    api.reset();
    e->stop();
    pon.reset();
  }
  // One discovery pass: wall seconds, and the ONUs it ends with.
  void pass(const char* what, int n) {
    const auto r0 = p->request_count();
    const auto t0 = steady_clock::now();
    const auto onus = olt->getRegisteredOnus();
    const double secs = duration<double>(steady_clock::now() - t0).count();
    // Only requests made during this pass are counted. The averages divide by n, the ONUs
    // emulated, not by the number found: 6.4 s with n = 128 prints 50.00 ms per ONU even if fewer
    // were listed.
    const auto reqs = p->request_count() - r0;
    std::printf("%-34s %7.3f s  %3zu ONUs  %6.1f PAXU requests per ONU  %6.2f ms per ONU\n", what, secs, onus.size(),
                static_cast<double>(reqs) / n, secs * 1000.0 / n);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const auto args = benchargs::counts(argc, argv,
                                      "usage: onu_discovery [ONUS]\n"
                                      "  ONUS  emulated ONUs of each PON (default 128)\n",
                                      {128});
  const int n = static_cast<int>(args[0]);
  // The index fills one byte of the EPON MAC as two hex digits; the highest one allowed, 254,
  // gives "fe".
  if (n < 1 || n > 255) {
    std::fprintf(stderr, "onu_discovery: 1 to 255 ONUs\n");
    return 2;
  }
  if (!benchwire::have_root("onu_discovery")) return 1;
  wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
  {
    // The enclosing block ends this rig, network included, before the XGS-PON rig builds its own.
    Rig rig;
    if (!rig.up(emu::PonMode::Epon)) {
      std::fprintf(stderr, "onu_discovery: the EPON OLT could not be adopted\n");
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      const auto mac = emu::parse_mac(fmt::format("02:00:00:02:{:02x}:00", i));
      if (rig.pon->add_epon_onu(mac).size() != 1) return 1;
      auto& d = *rig.pon->dpoe_onu(mac);
      bench_dpoe::seed(d);
      d.set_queues({{80}}, {{80}});  // one LLID for its one link: kept by the adoption
    }
    rig.pass(fmt::format("EPON, {} ONUs, first pass", n).c_str(), n);
    rig.pass(fmt::format("EPON, {} ONUs, steady pass", n).c_str(), n);
    rig.down();
  }
  {
    Rig rig;
    if (!rig.up(emu::PonMode::Gpon)) {
      std::fprintf(stderr, "onu_discovery: the XGS-PON OLT could not be adopted\n");
      return 1;
    }
    // Serial numbers count up from 0x1000, so 128 ONUs take 0x1000 to 0x107f.
    for (int i = 0; i < n; ++i)
      if (!rig.pon->add_gpon_onu("BNCH", static_cast<std::uint32_t>(0x1000 + i))) return 1;
    rig.pass(fmt::format("XGS-PON, {} ONUs, first pass", n).c_str(), n);
    rig.pass(fmt::format("XGS-PON, {} ONUs, steady pass", n).c_str(), n);
    rig.down();
  }
  return 0;
}
