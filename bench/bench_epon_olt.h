#pragma once
// An emulated EPON OLT behind the benchmark's own veth pair, adopted through
// an OrvikApi with the library's log quiet, and its PON for the ONUs a
// benchmark adds. Owner thread only.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_dpoe_onu.h"
#include "bench/bench_wire.h"
#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/orvik_api.h"

namespace bench_dpoe {

class EponOltRig {
 public:
  // `release`: the firmware the OLT reports (none: the emulator's default);
  // `reacquire_onu`: the library's ONU re-acquisition option.
  EponOltRig(const char* olt_mac, std::optional<std::string> release, bool reacquire_onu)
      : e(testkit::emu::Options{net.emu_ns, net.veth.b, 0}), dev(e.add_device(olt_mac)) {
    namespace emu = testkit::emu;
    namespace ot = wuro::olt_testing;
    p = &emu::PaxuPersonality::attach(dev, emu::PaxuOptions{.keep_requests = 0});
    ot::preload_inventory(*p);
    p->set_reset_quiet(std::chrono::milliseconds(0));
    if (release) p->set_firmware_release(*release, "a1b2c3d");
    emu::PonPortOptions po;
    po.mode = emu::PonMode::Epon;
    po.mac = emu::parse_mac(ot::pon::kPonMac);
    model = std::make_unique<emu::OltPonPortModel>(*p, po);
    objects = std::make_unique<emu::OltObjectModel>(*p);
    e.start();

    auto o = std::make_shared<wuro::Options>();
    o->interface = net.veth.a;
    o->interfaceNamespace = net.lib_ns;
    o->discoverOnus = false;
    if (!reacquire_onu) o->reacquireOnu = false;
    wuro::OrvikApiServices s;
    s.olt_services.discovery = std::make_shared<HereDiscovery>();
    api = std::make_unique<wuro::OrvikApi>(o, std::move(s));
    // The API sets the library's log level up: quiet it again.
    wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
    p->set_host(emu::parse_mac(api->getInterfaceAddress()));
    olt = api->Olt(olt_mac, nullptr, std::vector<unsigned>{1, 1, 0}, true);
    if (!olt) return;
    links = std::make_unique<emu::OltLinkModel>(*p, *objects);
    pon = std::make_unique<emu::EmulatedPon>(dev, *p, *objects, *model, *links);
  }
  // The benchmark's ONUs are cleaned up first.
  ~EponOltRig() {
    olt.reset();
    if (api) api->cleanup();
    api.reset();
    e.stop();
  }
  EponOltRig(const EponOltRig&) = delete;
  EponOltRig& operator=(const EponOltRig&) = delete;

  benchwire::Net net;
  testkit::emu::Emulator e;
  testkit::emu::Device& dev;
  testkit::emu::PaxuPersonality* p = nullptr;
  std::unique_ptr<testkit::emu::OltPonPortModel> model;
  std::unique_ptr<testkit::emu::OltObjectModel> objects;
  std::unique_ptr<wuro::OrvikApi> api;
  std::shared_ptr<wuro::Olt> olt;  // null when the adoption failed
  std::unique_ptr<testkit::emu::OltLinkModel> links;
  std::unique_ptr<testkit::emu::EmulatedPon> pon;
};

}  // namespace bench_dpoe
