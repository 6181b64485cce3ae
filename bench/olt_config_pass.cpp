// The configuration sequence of the OLT pass in steady state: 64 emulated
// GPON R4.1.0 OLTs, answered in process (no sockets), whose devices already
// match the default configuration after a warm-up, each taken through the
// olt_config step the controller runs (controller_steps()), one after the
// other. One iteration is one such pass over all of them; the counters give
// the Sets the OLTs took (0 when the steps compare before they set), the
// Get requests and the attributes read per OLT pass, and the OLT passes
// that failed. The OLTs are in no cascading group. The database is the
// in-process test server (written only when something changes).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_olt_rig.h"
#include "testing/mongo/test_server.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/cntl/olt_preload.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/controller_passes.h"
#include "veltrin/devices/dev_wuro.h"
#include "veltrin/utils/collections.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_events.h"
#include "wuro/wuro3/wuro_olt_parts.h"

namespace {

using json = nlohmann::ordered_json;
namespace emu = testkit::emu;

constexpr int kOlts = 64;
constexpr int kWarmupPasses = 5;

// The OLTs of the rig; no device is ever deleted or rebooted here.
class RigApi final : public veltrin::DevApi {
 public:
  std::shared_ptr<veltrin::DevOlt> getOltByAddress(const std::string& address) override {
    for (auto& o : olts)
      if (o->address() == address) return o;
    return nullptr;
  }
  std::shared_ptr<wuro::OltOnu> getOnuById(const std::string&) override { return nullptr; }
  std::vector<std::shared_ptr<veltrin::DevOlt>> getOlts() override { return olts; }
  bool delete_device(const std::shared_ptr<veltrin::DevOlt>&, bool) override { return false; }
  bool delete_device(const std::shared_ptr<wuro::OltOnu>&, bool) override { return false; }
  bool reboot_device(const std::shared_ptr<veltrin::DevOlt>&, bool) override { return false; }
  bool reboot_device(const std::shared_ptr<wuro::OltOnu>&, bool) override { return false; }

  std::vector<std::shared_ptr<veltrin::DevOlt>> olts;
};

struct PassOlt {
  std::string mac;
  std::unique_ptr<bench::OltRig> rig;
  veltrin::testing::OltPreload models;
  std::shared_ptr<wuro::Olt> olt;
  std::shared_ptr<veltrin::DevOlt> dev;
  json cfg;
  json state = json::object();
};

struct Tally {
  size_t sets = 0, gets = 0, attrs_read = 0;
  int failed = 0;
};

struct Setup {
  Setup() {
    wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
    wuro::set_log_destinations({dir.file("wuro.log"), dir.file("no-syslog.sock"), nullptr});
    if (!server.start()) std::abort();
    const json init = {{"databaseType", "mongodb"},
                       {"MongoDB", {{"db_uri", server.uri()}, {"name", "halvo"}}},
                       {"JSON", {{"databaseDir", "database/"}}},
                       {"Local Copy", {{"CNTL-STATE", false}, {"OLT-STATE", false}, {"ONU-STATE", false}}}};
    if (!db.db_start(dir.path(), init, "R5.1.0", nullptr) || !db.db_create_defaults()) std::abort();
    attrs = std::make_unique<veltrin::ControllerAttrs>(db, "02:00:00:00:0b:01", "lo", "", "R5.1.0", dir.path());
    for (int i = 0; i < kOlts; ++i) {
      PassOlt o;
      o.mac = fmt::format("02:00:00:00:08:{:02x}", i);
      // The record keeps every request of a pass, to tell Gets from Sets.
      o.rig = std::make_unique<bench::OltRig>(o.mac, emu::PaxuOptions{.keep_requests = 4096});
      o.models = veltrin::testing::preload_olt(*o.rig->p, "R4.1.0", emu::PonMode::Gpon);
      // The production parts build the ports at the refresh.
      o.olt = o.rig->make_olt(std::make_shared<wuro::WuroOltParts>());
      // As the API does for every OLT it adds: log events and the rest of
      // the OLT's events come through it.
      wuro::OltEvents::attach(o.olt);
      if (!o.olt->refresh()) std::abort();
      o.dev = veltrin::wrap_wuro_olt(o.olt);
      o.cfg = db.db_get_config("OLT", o.mac);
      api.olts.push_back(o.dev);
      olts.push_back(std::move(o));
    }
    // The first passes bring each OLT in line (PON ID, key lifetime, ...).
    common::logging::LogCapture cap("Veltrin");
    common::logging::get_logger("Veltrin").set_level(static_cast<int>(common::logging::Level::Warning));
    int failed = 0;
    int warmup = 0;
    size_t sets = 0;
    while (warmup < kWarmupPasses) {
      clear();
      failed = run_pass();
      ++warmup;
      sets = count().sets;
      if (sets == 0) break;
    }
    std::fprintf(stderr, "olt_config_pass: %d OLTs, %d warm-up passes, the last with %zu Sets and %d failed OLT passes\n",
                 kOlts, warmup, sets, failed);
    if (failed) {
      // Why, once: the figures of failing passes say little.
      for (const auto& l : cap.lines())
        if (l.level >= static_cast<int>(common::logging::Level::Warning))
          std::fprintf(stderr, "olt_config_pass: %s\n", l.message.c_str());
    }
  }
  ~Setup() {
    for (auto& o : olts) o.olt->cleanup(false);
  }

  void clear() {
    for (auto& o : olts) o.rig->p->clear_requests();
  }
  Tally count() const {
    Tally t;
    for (const auto& o : olts)
      for (const auto& r : o.rig->p->requests()) {
        if (r.kind == emu::PaxuRequestKind::Set) t.sets += r.values.size();
        if (r.kind != emu::PaxuRequestKind::Get) continue;
        ++t.gets;
        for (const auto& item : r.items) t.attrs_read += item.branch != emu::paxu::kBranchObjectContext;
      }
    return t;
  }
  // One configuration pass over every OLT; the number that failed.
  int run_pass() {
    int failed = 0;
    for (auto& o : olts) {
      veltrin::OltPassRun run(*attrs, api, o.dev, steps, o.mac, o.mac);
      run.olt_cfg = o.cfg;
      run.olt_state = o.state;
      const veltrin::OltStepResult r = steps.olt_config(run, json::object());
      failed += r.failed || r.reset_hit;
      o.state = std::move(run.olt_state);
    }
    return failed;
  }

  common::logging::TempDir dir;
  testkit::mongo::TestServer server;
  veltrin::Collections db;
  std::unique_ptr<veltrin::ControllerAttrs> attrs;
  RigApi api;
  const veltrin::OltPassSteps steps = veltrin::controller_steps();
  std::vector<PassOlt> olts;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_OltConfigSteadyPass(benchmark::State& state) {
  Setup& s = setup();
  Tally all;
  for (auto _ : state) {
    state.PauseTiming();
    s.clear();
    state.ResumeTiming();
    const int failed = s.run_pass();
    state.PauseTiming();
    Tally t = s.count();
    all.sets += t.sets;
    all.gets += t.gets;
    all.attrs_read += t.attrs_read;
    all.failed += failed;
    state.ResumeTiming();
  }
  const double passes = static_cast<double>(state.iterations()) * kOlts;
  state.counters["olts"] = kOlts;
  state.counters["sets"] = static_cast<double>(all.sets);
  state.counters["gets_per_olt_pass"] = static_cast<double>(all.gets) / passes;
  state.counters["attrs_read_per_olt_pass"] = static_cast<double>(all.attrs_read) / passes;
  state.counters["failed_olt_passes"] = all.failed;
  state.counters["olt_passes/s"] = benchmark::Counter(passes, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OltConfigSteadyPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
