// One main-loop pass of the controller over 64 emulated GPON R4.1.0 OLTs on
// one veth pair, first with the refresh pass, then with the OLT pass (no
// ONUs): the first pass claims and adopts them, the later ones process the
// claimed OLTs. Wall time and process CPU time of each pass, with the part
// spent in discovery and claiming, the PAXU requests and database writes
// per OLT pass, printed beside the fixed waits a pass contains or is
// followed by, and the database client pool: its size, the most clients out
// at once, and the callers that had to wait for one. The database is the
// in-process test server. Needs root.

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "bench/bench_cntl_rig.h"
#include "bench/bench_wire.h"
#include "testing/support/common/logging_testing.h"
#include "testing/emulator/discovery_personality.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/mongo/test_server.h"
#include "testing/support/veltrin/cntl/olt_preload.h"
#include "veltrin/cntl/cntl_main.h"
#include "veltrin/cntl/cntl_refresh_pass.h"
#include "veltrin/cntl/cntl_olts.h"
#include "veltrin/cntl/cntl_state.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/controller_passes.h"
#include "veltrin/utils/collections.h"
#include "wuro/lib/wuro_log.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "wuro/wuro3/orvik_api.h"

using namespace std::chrono;
namespace emu = testkit::emu;
using json = nlohmann::ordered_json;

namespace {

// CPU time of all the process's threads together, emulator and database included, so a pass can
// show more CPU than wall time. 2 s and 500,000,000 ns give 2.5.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = benchargs::counts(argc, argv,
      "usage: cntl_main_pass [OLTS] [PASSES]\n"
      "  OLTS    emulated OLTs (default 64)\n"
      "  PASSES  timed passes (default 3)\n",
      {64, 3});
  const int kOlts = static_cast<int>(args[0]);
  const int kPasses = static_cast<int>(args[1]);
  if (!benchwire::have_root("cntl_main_pass")) return 1;
  wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
  common::logging::TempDir dir;
  // The log goes into dir, which lives until main returns; the destinations are reset before that,
  // at the end.
  wuro::set_log_destinations({dir.file("wuro.log"), dir.file("no-syslog.sock"), nullptr});
  // Everything below runs in the library's namespace, the database too.
  benchwire::Net net;

  emu::Emulator e(emu::Options{net.emu_ns, net.veth.b, 0});  // frames counted, not kept
  std::vector<benchcntl::HeldDiscovery*> discovery;
  std::vector<emu::PaxuPersonality*> paxu;
  std::vector<veltrin::testing::OltPreload> models;
  for (int i = 0; i < kOlts; ++i) {
    auto& dev = e.add_device(fmt::format("02:00:00:00:06:{:02x}", i));
    auto d = std::make_unique<benchcntl::HeldDiscovery>();
    // The device takes ownership, so the plain pointer is kept for set_holder after the first
    // pass.
    discovery.push_back(d.get());
    dev.add(std::move(d));
    emu::PaxuOptions po;
    po.reset_quiet = milliseconds(0);
    // Requests are still counted, which is all paxu_requests needs; their contents are not stored.
    po.keep_requests = 0;
    paxu.push_back(&emu::PaxuPersonality::attach(dev, po));
    // What the OLT pass's read-out asks beyond the refresh.
    models.push_back(veltrin::testing::preload_olt(*paxu.back(), "R4.1.0", emu::PonMode::Gpon));
  }
  e.start();

  testkit::mongo::TestServer server;
  if (!server.start()) {
    std::fprintf(stderr, "cntl_main_pass: no test database\n");
    return 1;
  }
  veltrin::Collections db;
  if (!benchcntl::start_bench_db(db, server.uri(), dir.path())) return 1;

  auto api = benchcntl::make_bench_api(net.veth.a, net.lib_ns);
  // The interface's address is the controller's identity throughout: its key in the CNTL
  // collections, and the holder the OLTs later report.
  const std::string cntl = api->getInterfaceAddress();
  veltrin::ControllerAttrs attrs(db, cntl, net.veth.a, net.lib_ns, "R5.0.0", dir.path());
  attrs.set_wuro(api);

  db.db_create_defaults();
  // With no stored state the controller starts from an empty object. The first configuration read
  // drops its result but is handed state before cntl_init_state works on it; the read after that
  // supplies the cfg used from here on.
  json state = db.db_get_state("CNTL", cntl).value_or(json::object());
  db.db_get_config("CNTL", cntl, &state);
  veltrin::cntl_init_state(state, attrs);
  const json cfg = db.db_get_config("CNTL", cntl, &state);
  const double umt_wait = cfg["CNTL"].value("UMT Discovery Timeout", 2.0);
  const int loop_delay = cfg["CNTL"].value("Loop Delay", veltrin::kCntlDefaultLoopDelaySecs);

  // Takes the main loop's status output, so that it does not mix with the printed figures.
  std::ostringstream status;
  double discovery_s = 0;
  veltrin::CntlMainServices s;
  s.status_out = &status;
  veltrin::PrimaryTakeovers takeovers;
  // Puts a timer around the real claiming step and passes its result through unchanged.
  // discovery_s is overwritten by each call, so it holds the latest one. The lambda refers to
  // locals of main, takeovers among them, which therefore carries over from pass to pass and from
  // one phase to the next.
  s.cntl_get_olts = [&](veltrin::ControllerAttrs& a, veltrin::Collections& d, const json& c, json& st,
                        const json& active, std::vector<std::string>& new_olts) {
    const auto t0 = steady_clock::now();
    auto managed = veltrin::cntl_get_olts(*api, cntl, c, st, active, new_olts, a, d, &takeovers);
    discovery_s = duration<double>(steady_clock::now() - t0).count();
    return managed;
  };
  // A running total over all OLTs since the start; a pass's share is the difference of two
  // readings.
  auto paxu_requests = [&] {
    size_t n = 0;
    for (auto* p : paxu) n += p->request_count();
    return n;
  };
  auto db_writes = [&] {
    const auto st = server.stats();
    uint64_t n = 0;
    // Counts write commands, not documents. A command the server has not seen yet has no entry and
    // adds nothing.
    for (const char* c : {"insert", "update", "delete", "findAndModify"}) {
      auto it = st.commands.find(c);
      if (it != st.commands.end()) n += it->second;
    }
    return n;
  };

  std::printf("controller main-loop pass over %d emulated OLTs (%zu OLT workers after the first pass)\n", kOlts,
              static_cast<size_t>(cfg["CNTL"].value("OLT Threads", 48) + veltrin::NUM_BONUS_OLT_THREADS));
  std::printf("fixed waits: UMT discovery collection %.1f s inside each pass; completion wait at most 1 s per "
              "round; loop delay %d s after each pass (not counted)\n",
              umt_wait, loop_delay);
  veltrin::RefreshPasses refresh(attrs);
  veltrin::ControllerPasses olt_pass(attrs);
  struct Phase {
    const char* name;
    veltrin::WorkerPasses* passes;
  };
  // Outlives both phases: the OLTs are told their holder once, and the second phase starts with
  // them already held.
  bool claimed = false;
  for (const Phase& ph : {Phase{"refresh pass", &refresh}, Phase{"OLT pass (no ONUs)", &olt_pass}}) {
    std::printf("-- %s\n", ph.name);
    // Each phase gets its own copy of the services, differing only in the passes that are run.
    veltrin::CntlMainServices ps = s;
    ps.passes = ph.passes;
    veltrin::CntlMain loop(state, attrs, db, ps);
    loop.setup();
    for (int p = 1; p <= kPasses; ++p) {
      // The counters are read before the clock starts and again after it stops, so reading them
      // adds nothing to the wall time.
      const size_t r0 = paxu_requests();
      const uint64_t w0 = db_writes();
      const double c0 = cpu_seconds();
      const auto t0 = steady_clock::now();
      loop.run_pass();
      const double wall = duration<double>(steady_clock::now() - t0).count();
      const double cpu = cpu_seconds() - c0;
      const size_t managed = attrs.get_curr_olts().size();
      // With no OLT managed the totals are divided by 1 instead of 0. With 64 managed, 640
      // requests print as 10.0.
      const double per = managed ? static_cast<double>(managed) : 1.0;
      // The rest is what discovery leaves of the wall time: 5.0 s with 2.1 s of discovery gives
      // 2.9 s.
      std::printf("pass %d: %zu OLTs managed, wall %.2f s (discovery and claiming %.2f s, the rest %.2f s), "
                  "process CPU %.2f s\n",
                  p, managed, wall, discovery_s, wall - discovery_s, cpu);
      std::printf("  per OLT pass: %.1f PAXU requests, %.1f database writes (all the pass's, main loop included)\n",
                  static_cast<double>(paxu_requests() - r0) / per, static_cast<double>(db_writes() - w0) / per);
      // Printed as read: no earlier reading is subtracted, unlike the requests and writes above.
      const common::mongo::PoolStats pool = db.db().pool_stats();
      std::printf("  database clients: pool %u, most out at once %u, %llu taken, %llu waited for one (%.3f s in all)\n",
                  pool.size, pool.peak_in_use, static_cast<unsigned long long>(pool.takes),
                  static_cast<unsigned long long>(pool.waits), duration<double>(pool.waited).count());
      if (!claimed) {
        // The first pass has to see free OLTs to claim them. From here on their Solicit answers
        // name this controller as manager, as a claimed OLT's would, and later passes meet them in
        // that state. The emulator is still running, so set_holder swaps the answer under its
        // lock.
        for (auto* d : discovery) d->set_holder(emu::parse_mac(cntl));
        claimed = true;
      }
    }
    // Ends this phase's loop before the next one is built on the same state, attrs and database.
    loop.finish();
  }
  // The API is cleaned up while the emulator still runs, so the OLTs can answer whatever it sends
  // on the way out.
  api->cleanup();
  e.stop();
  wuro::set_log_destinations({});
  return 0;
}
