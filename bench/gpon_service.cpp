// The GPON embedded service against an adopted emulated XGS-PON OLT over a
// veth pair, with one ONU of four UNIs: one enableUserTraffic ("Add C-Tag"
// on two UNIs, with its MIB Reset and the broadcast MEs of a link in no
// network) and one createPmMesWResult on the ONU's uploaded image, in OMCI
// round trips and milliseconds each. Needs root.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <memory>

#include "bench/bench_wire.h"
#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/omci_personality.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/gpon/gpon_link.h"
#include "wuro/wuro3/gpon/gpon_onu.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/orvik_api.h"

namespace emu = testkit::emu;
namespace ot = wuro::olt_testing;
using nlohmann::ordered_json;

namespace {

// Brings up a whole service stack once, then times provisioning and PM creation on it. The rig
// first builds the emulated OLT and ONU, then has the API adopt the OLT, and last registers the
// ONU and gives it a management and a data link. If adoption, registration or the data link fails,
// the rig stays marked unusable and the benchmarks skip. Both benchmarks work on the same ONU
// object and count round trips by reading its OMCI statistics before and after the measured call.
constexpr const char* kOlt = "02:00:00:00:0d:21";
constexpr const char* kVendor = "BNCH";
constexpr uint32_t kVssn = 0x00000777;

// Answers discovery at once with the MAC it was asked for and ignores the time limit, so adopting
// the OLT involves no search on the wire. The version it reports, 1.1.0, is the one passed to
// api->Olt() in the rig.
class HereDiscovery final : public wuro::OltDiscovery {
 public:
  ordered_json umtOlts(const std::string& mac, common::Clock::duration) override { return ordered_json{{mac, nullptr}}; }
  std::vector<wuro::DiscoveredOlt> oamOlts(const std::string& mac, common::Clock::duration) override {
    return {wuro::DiscoveredOlt{mac, "veth", wuro::PaxuVersion{1, 1, 0}}};
  }
};

// Built on first use and kept for the process; null when it could not be.
struct Rig {
  benchwire::Net net;
  emu::Emulator e{emu::Options{net.emu_ns, net.veth.b, 0}};
  emu::PaxuPersonality* p = nullptr;
  std::unique_ptr<emu::OltPonPortModel> model;
  std::unique_ptr<emu::OltObjectModel> objects;
  std::unique_ptr<emu::OmciOlt> omci;
  emu::OmciOnu* ont = nullptr;
  std::unique_ptr<wuro::OrvikApi> api;
  std::shared_ptr<wuro::Olt> olt;
  std::unique_ptr<emu::OltLinkModel> links;
  std::unique_ptr<emu::EmulatedPon> pon;
  std::shared_ptr<wuro::GponOnu> onu;
  std::shared_ptr<wuro::GponLink> link;
  // Set only by the last step of the constructor, so an early return leaves it false with the
  // later members still null.
  bool ok = false;

  Rig() {
    wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
    auto& dev = e.add_device(kOlt);
    p = &emu::PaxuPersonality::attach(dev, emu::PaxuOptions{.keep_requests = 0});
    ot::preload_inventory(*p);
    p->set_reset_quiet(std::chrono::milliseconds(0));
    p->set_firmware_release("R4.1.0", "a1b2c3d");
    p->set(ot::dev(ot::kPonMode), ot::ec::ui(2));
    emu::PonPortOptions po;
    po.mode = emu::PonMode::Gpon;
    po.mac = emu::parse_mac(ot::pon::kPonMac);
    model = std::make_unique<emu::OltPonPortModel>(*p, po);
    objects = std::make_unique<emu::OltObjectModel>(*p);
    omci = std::make_unique<emu::OmciOlt>(dev);
    emu::OmciOnuProfile prof;
    prof.uni_ports = 4;
    prof.keep_requests = 0;
    ont = &omci->add_onu(kVendor, kVssn, prof);
    ont->add_me_types({24, 52, 312, 321, 322, 334, 425, 453, 454});
    e.start();
    auto o = std::make_shared<wuro::Options>();
    o->interface = net.veth.a;
    o->interfaceNamespace = net.lib_ns;
    o->discoverOnus = false;
    wuro::OrvikApiServices s;
    s.olt_services.discovery = std::make_shared<HereDiscovery>();
    api = std::make_unique<wuro::OrvikApi>(o, std::move(s));
    // The API sets the library's log level up: quiet it again.
    wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
    // The host address is known only once the API has opened the interface, yet the OLT should
    // have it before api->Olt() adopts it, so the call sits between the two.
    p->set_host(emu::parse_mac(api->getInterfaceAddress()));
    olt = api->Olt(kOlt, nullptr, std::vector<unsigned>{1, 1, 0}, true);
    if (!olt) return;
    links = std::make_unique<emu::OltLinkModel>(*p, *objects);
    pon = std::make_unique<emu::EmulatedPon>(dev, *p, *objects, *model, *links, omci.get());
    auto id = pon->add_gpon_onu(kVendor, kVssn);
    if (!id) return;
    // The id joins the vendor and the padded serial, "BNCH00000777", while the separate serial
    // argument is the unpadded "777".
    onu = std::make_shared<wuro::GponOnu>(fmt::format("{}{:08x}", kVendor, kVssn), olt->getOptions(), olt, *id,
                                          kVendor, fmt::format("{:x}", kVssn), static_cast<int>(*id));
    auto mgmt = std::make_shared<wuro::GponLink>(*id, olt, onu, nullptr, wuro::link_type::Mgmt);
    // The management link is entered with both the ONU and the OLT; the data link below is
    // obtained from the ONU itself.
    onu->addLink(mgmt);
    olt->addLink(mgmt);
    olt->ponPort()->setAutoOnuIdAssignment(false);
    // Null when no link was made or when it is not a GponLink, and either case leaves ok false.
    link = std::dynamic_pointer_cast<wuro::GponLink>(onu->addDataLink(0x500));
    ok = link != nullptr;
  }
  // Drops the rig's references to link, ONU and OLT before the API is cleaned up, and stops the
  // emulator last, so the emulated OLT still runs during the cleanup. It also serves a half-built
  // rig: resetting a null pointer does nothing, and api is tested before use.
  ~Rig() {
    link.reset();
    onu.reset();
    olt.reset();
    if (api) api->cleanup();
    api.reset();
    e.stop();
  }
};

Rig* rig(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return nullptr;
  }
  // Built by the first benchmark that gets here. A failed build is not retried, so each later call
  // skips with the same message.
  static Rig r;
  if (!r.ok) {
    state.SkipWithError("the OLT or the ONU could not be brought up");
    return nullptr;
  }
  return &r;
}

// Callers use this in pairs: a first call whose result is dropped, then the measured work, then a
// second call that gives the requests made in between. A missing counter reads as 0.
int64_t requests(wuro::GponOnu& onu) {
  const ordered_json s = onu.getOmciStats(true);
  return s.value("OMCI/OAM Requests", int64_t{0});
}

void BM_EnableUserTrafficAddCTag(benchmark::State& state) {
  Rig* r = rig(state);
  if (!r) return;
  r->onu->getUniPorts();  // the UNI discovery happens once per ONU object
  int64_t trips = 0;
  for (auto _ : state) {
    // Starts the count anew, so that trips covers this round alone; the counter reported at the
    // end is that of the last round.
    requests(*r->onu);
    ordered_json me = ordered_json::object();
    wuro::ServiceTrafficArgs a;
    a.traffic_type = "Add C-Tag";
    a.ctag = 100;
    a.uniPorts = {1, 2};
    a.meChanges = &me;
    if (!r->link->enableUserTraffic(a)) state.SkipWithError("provisioning failed");
    trips = requests(*r->onu);
  }
  state.counters["round_trips"] = static_cast<double>(trips);
}

void BM_CreatePmMes(benchmark::State& state) {
  Rig* r = rig(state);
  if (!r) return;
  // Four UNI bridge ports and the ANI side one, as a four-UNI service leaves them.
  for (uint16_t i = 0; i < 4; ++i) {
    // Instances 517 to 520 point at 257 to 260, one UNI each: i = 3 gives 520 and 260.
    r->ont->set_uint("MacBridgePortConfigurationData", static_cast<uint16_t>(517 + i), "tp_type", 1);
    r->ont->set_uint("MacBridgePortConfigurationData", static_cast<uint16_t>(517 + i), "tp_pointer", 257u + i);
  }
  r->ont->set_uint("MacBridgePortConfigurationData", 8449, "tp_type", 5);
  wuro::OnuMibUploadArgs up;
  up.useStringForKeys = true;
  int64_t trips = 0;
  int created = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each round starts from an ONU and an image without PM MEs.
    for (const char* cls : {"FecPerfMonHistData", "EnhancedFecPmHistData", "EnhancedTcPerfMonHistData",
                            "EthernetPerfMonHistData", "MacBridgePortPerfMonHistData",
                            "EthernetFramePerfMonHistDataDownstream", "EthernetFramePerfMonHistDataUpstream",
                            "EthernetFrameExtendedPm", "EthernetFrameExtendedPm64Bit"})
      for (uint16_t i : r->ont->instances(cls)) r->ont->remove(cls, i);
    // Uploaded after the removals above, because the image must agree with the ONU: PM MEs left in
    // either would change what the call below has to create.
    ordered_json img = r->onu->sendMibUpload(up);
    // Counts the classes at the top level of the image. The measured call adds its classes to the
    // same object, so the growth gives pm_classes, where a class counts once however many
    // instances it has.
    const size_t before = img.size();
    // Discards the requests of the upload just made, which would otherwise be counted as part of
    // the PM creation.
    requests(*r->onu);
    state.ResumeTiming();
    const auto res = r->onu->createPmMesWResult(img);
    state.PauseTiming();
    if (!res.first) state.SkipWithError("PM creation failed");
    trips = requests(*r->onu);
    created = static_cast<int>(img.size() - before);
    state.ResumeTiming();
  }
  state.counters["round_trips"] = static_cast<double>(trips);
  state.counters["pm_classes"] = created;
}

}  // namespace

BENCHMARK(BM_EnableUserTrafficAddCTag)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CreatePmMes)->Unit(benchmark::kMillisecond)->UseRealTime();
