// ONU discovery and the ONU pass through the controller's main loop: 8
// emulated GPON R4.1.0 OLTs on one veth pair with 32 ONUs each, every ONU
// listed in its OLT's "OLT-CFG" "ONUs" with an OMCC id and first seen
// unprovisioned. Reports the time from the first pass until every ONU is
// "Registered" in its OLT's state, then the steady-state pass (OLT passes
// with their ONU passes) with ONU Threads 0 and 16. The configuration steps
// the ONU pass calls are whatever the controller runs today. The database is
// the in-process test server. Needs root.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "bench/bench_cntl_rig.h"
#include "bench/bench_wire.h"
#include "testing/emulator/discovery_personality.h"
#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/omci_personality.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/mongo/test_server.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/cntl/olt_preload.h"
#include "veltrin/cntl/cntl_main.h"
#include "veltrin/cntl/cntl_olts.h"
#include "veltrin/cntl/cntl_services.h"
#include "veltrin/cntl/cntl_state.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/controller_passes.h"
#include "veltrin/utils/collections.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/onu_kinds/wuro_onu_kinds.h"
#include "wuro/wuro3/orvik_api.h"

using namespace std::chrono;
namespace emu = testkit::emu;
using json = nlohmann::ordered_json;

namespace {

// Runs the controller's main loop against emulated OLTs and reads the progress back from the
// database. Order matters in the setup: the API's interface address becomes the controller's
// identity and each PON's host, and the configurations are written before the first pass. One
// state object and one set of services then serve successive loops, so the steady loops start from
// the ONUs the first one registered. Within an OLT the models are built on one another and are
// destroyed in reverse, the PON first; discovery and paxu are plain pointers to objects attached
// to the emulator's device.
struct BenchOlt {
  std::string mac;
  benchcntl::HeldDiscovery* discovery = nullptr;
  emu::PaxuPersonality* paxu = nullptr;
  veltrin::testing::OltPreload models;
  std::unique_ptr<emu::OltObjectModel> objects;
  std::unique_ptr<emu::OltLinkModel> links;
  std::unique_ptr<emu::OmciOlt> omci;
  std::unique_ptr<emu::EmulatedPon> pon;
};

}  // namespace

int main(int argc, char** argv) {
  const auto args = benchargs::counts(argc, argv,
      "usage: onu_pass [OLTS] [ONUS] [PASSES]\n"
      "  OLTS    emulated GPON OLTs (default 8)\n"
      "  ONUS    ONUs per OLT (default 32, at most 128)\n"
      "  PASSES  timed steady-state passes per thread setting (default 3)\n",
      {8, 32, 3});
  const int kOlts = static_cast<int>(args[0]);
  const int kOnus = static_cast<int>(std::min<long>(args[1], 128));
  const int kPasses = static_cast<int>(args[2]);
  if (!benchwire::have_root("onu_pass")) return 1;
  wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
  common::logging::TempDir dir;
  wuro::set_log_destinations({dir.file("wuro.log"), dir.file("no-syslog.sock"), nullptr});
  benchwire::Net net;
  // As the program does at start-up: discovery builds the ONU objects.
  wuro::setDefaultOnuKinds(std::make_shared<wuro::WuroOnuKinds>());

  emu::Emulator e(emu::Options{net.emu_ns, net.veth.b, 0});  // frames counted, not kept
  std::vector<std::unique_ptr<BenchOlt>> olts;
  for (int i = 0; i < kOlts; ++i) {
    auto o = std::make_unique<BenchOlt>();
    o->mac = fmt::format("02:00:00:00:07:{:02x}", i);
    auto& dev = e.add_device(o->mac);
    auto d = std::make_unique<benchcntl::HeldDiscovery>();
    // The pointer is taken before the device takes ownership; it is needed again after the first
    // pass, to set the holder.
    o->discovery = d.get();
    dev.add(std::move(d));
    emu::PaxuOptions po;
    po.reset_quiet = milliseconds(0);
    po.keep_requests = 0;
    o->paxu = &emu::PaxuPersonality::attach(dev, po);
    o->models = veltrin::testing::preload_olt(*o->paxu, "R4.1.0", emu::PonMode::Gpon);
    o->objects = std::make_unique<emu::OltObjectModel>(*o->paxu);
    o->links = std::make_unique<emu::OltLinkModel>(*o->paxu, *o->objects);
    o->omci = std::make_unique<emu::OmciOlt>(dev);
    o->pon = std::make_unique<emu::EmulatedPon>(dev, *o->paxu, *o->objects, *o->models.pon, *o->links, o->omci.get());
    emu::GponOnuOptions go;
    go.provisioned = false;
    // Each OLT has a block of 256 numbers, and the cap of 128 ONUs keeps the blocks apart. ONU 5
    // of OLT 2 is 2 * 256 + 5 = 517, or 0x205. The configured serials and the ONU-STATE lookups
    // below repeat this sum and must change with it.
    for (int k = 0; k < kOnus; ++k) o->pon->add_gpon_onu("BNCH", static_cast<uint32_t>(i * 256 + k), go);
    olts.push_back(std::move(o));
  }
  e.start();

  testkit::mongo::TestServer server;
  if (!server.start()) {
    std::fprintf(stderr, "onu_pass: no test database\n");
    return 1;
  }
  veltrin::Collections db;
  if (!benchcntl::start_bench_db(db, server.uri(), dir.path())) return 1;

  auto api = benchcntl::make_bench_api(net.veth.a, net.lib_ns);
  // This one address is the key of the CNTL documents, the host given to each PON and, later, the
  // holder set on each OLT's discovery.
  const std::string cntl = api->getInterfaceAddress();
  veltrin::ControllerAttrs attrs(db, cntl, net.veth.a, net.lib_ns, "R5.0.0", dir.path());
  attrs.set_wuro(api);
  const emu::Mac host = emu::parse_mac(cntl);
  for (auto& b : olts) b->pon->set_host(host);

  db.db_create_defaults();
  // Every ONU listed with its OMCC id; the OLTs' configurations are made
  // from "Default" before the first pass.
  for (int i = 0; i < kOlts; ++i) {
    json onus = json::object();
    // The key has to match the emulated serial: number 517 becomes "BNCH00000205". The OMCC ids
    // start at 1 within each OLT, so that ONU, with k = 5, gets 6.
    for (int k = 0; k < kOnus; ++k) onus[fmt::format("BNCH{:08x}", i * 256 + k)] = {{"ALLOC ID (OMCC)", k + 1}};
    // The result is not used; the call is made so that the OLT's configuration exists before
    // "ONUs" is set in it.
    db.db_get_config("OLT", olts[static_cast<size_t>(i)]->mac);
    db.db().set_fields("OLT-CFG", olts[static_cast<size_t>(i)]->mac, {{"ONUs", onus}});
  }
  // With no stored state yet, an empty object takes its place. The same object is handed to each
  // loop below, so it has to outlive them.
  json state = db.db_get_state("CNTL", cntl).value_or(json::object());
  db.db_get_config("CNTL", cntl, &state);
  veltrin::cntl_init_state(state, attrs);

  std::ostringstream status;
  veltrin::CntlMainServices s = veltrin::cntl_real_services(attrs);
  // Status output is collected in a string, apart from the figures printed here.
  s.status_out = &status;
  veltrin::ControllerPasses passes(attrs, veltrin::controller_steps());
  s.passes = &passes;

  // Adds up the lengths of the "Registered" lists in the stored OLT states. An OLT with no state
  // document, no such list or a value that is not an array adds nothing, so the count can be taken
  // at any point of the run.
  auto registered = [&] {
    size_t n = 0;
    for (auto& b : olts) {
      auto st = db.db().find("OLT-STATE", b->mac);
      if (!st) continue;
      const json* reg = nullptr;
      if (st->contains("ONU States") && (*st)["ONU States"].contains("Registered"))
        reg = &(*st)["ONU States"]["Registered"];
      if (reg && reg->is_array()) n += reg->size();
    }
    return n;
  };
  auto set_onu_threads = [&](int n) {
    // The 0.5 is the UMT collection wait announced in the printed header; change the two together.
    db.db().set_fields("CNTL-CFG", cntl, {{"CNTL.ONU Threads", n}, {"CNTL.UMT Discovery Timeout", 0.5}});
  };

  // ONUs whose state an ONU pass has written.
  auto onu_states = [&] {
    // Looks up each ONU's own document, whereas registered() reads the OLTs' lists, so the two
    // counts can differ and are printed separately.
    size_t n = 0;
    for (int i = 0; i < kOlts; ++i)
      for (int k = 0; k < kOnus; ++k)
        if (db.db().find("ONU-STATE", fmt::format("BNCH{:08x}", i * 256 + k))) ++n;
    return n;
  };
  const size_t want = static_cast<size_t>(kOlts) * static_cast<size_t>(kOnus);
  std::printf("ONU discovery and ONU passes: %d emulated GPON OLTs x %d ONUs through the main loop\n", kOlts, kOnus);
  std::printf("fixed waits inside each pass: UMT discovery collection 0.5 s; ONU discovery off for 1 s per OLT "
              "(the OLTs' passes run in parallel)\n");
  set_onu_threads(0);
  {
    veltrin::CntlMain loop(state, attrs, db, s);
    loop.setup();
    const auto t0 = steady_clock::now();
    bool claimed = false;
    int pass = 0;
    size_t reg = 0;
    // Ends as soon as the count reaches want, 8 * 32 = 256 by default, or after 20 passes. Falling
    // short is noted in the summary line, and the steady passes still run.
    while (reg < want && pass < 20) {
      const auto p0 = steady_clock::now();
      loop.run_pass();
      ++pass;
      // The holder is set once, when the first pass has returned, so that pass runs without it and
      // the later ones with it.
      if (!claimed) {
        for (auto& b : olts) b->discovery->set_holder(host);
        claimed = true;
      }
      // The time printed for the pass starts at p0, so it takes in this database count as well.
      reg = registered();
      std::printf("pass %d: %.2f s, %zu of %zu ONUs \"Registered\"\n", pass,
                  duration<double>(steady_clock::now() - p0).count(), reg, want);
    }
    std::printf("from the first pass until every ONU is \"Registered\": %.2f s in %d passes%s\n",
                duration<double>(steady_clock::now() - t0).count(), pass, reg < want ? " (NOT all registered)" : "");
    std::printf("ONU-STATE written by an ONU pass for %zu of %zu ONUs\n", onu_states(), want);
    loop.finish();
  }
  // Each thread setting gets a new loop over the same state and database. The setting is written
  // before the loop is built, and one untimed pass keeps start-up work out of the steady figures.
  for (int threads : {0, 16}) {
    set_onu_threads(threads);
    veltrin::CntlMain loop(state, attrs, db, s);
    loop.setup();
    loop.run_pass();  // takes the thread setting
    for (int p = 1; p <= kPasses; ++p) {
      const auto t0 = steady_clock::now();
      loop.run_pass();
      std::printf("ONU Threads %d, steady pass %d: %.3f s (%zu ONUs \"Registered\")\n", threads, p,
                  duration<double>(steady_clock::now() - t0).count(), registered());
    }
    loop.finish();
  }
  api->cleanup();
  e.stop();
  // The models were built on devices of the emulator, so they are dropped after it has stopped and
  // before it is destroyed.
  olts.clear();
  // The log file lies in dir, which is destroyed on return, so the destinations are replaced
  // first.
  wuro::set_log_destinations({});
  return 0;
}
