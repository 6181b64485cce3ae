// The alarm worker's rate, entries per second, through its own thread
// against the in-process test server, with the ONU state cache on and off:
// rule alarms that change nothing, rule alarms that raise or clear one
// string each time, and GPON alarm-state entries (each raise or clear also
// queues its history update, which the figure includes). Beside them the
// time to drain one GPON entry for each of 1,000 ONUs. The controller log
// is at WARNING, so the figures leave the log handlers out.

#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/logging.h"
#include "testing/mongo/test_server.h"
#include "veltrin/devices/alarm_worker.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/alarms.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/default_docs.h"

namespace {

using json = nlohmann::ordered_json;
namespace lg = common::logging;
constexpr int kBatch = 200;
constexpr int kDrainOnus = 1000;

std::string bench_onu(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "ABCD%08d", i);
  return buf;
}

// One server and collections layer for the run; per cache setting one set of
// attributes and one worker.
struct Setup {
  Setup() {
    mongoc_init();
    lg::get_logger("Veltrin").set_level(lg::to_int(lg::Level::Warning));
    if (!server.start()) std::abort();
    collections = std::make_unique<veltrin::Collections>();
    json init = {{"databaseType", "mongodb"}, {"MongoDB", {{"db_uri", server.uri()}, {"name", "halvo"}}}};
    if (!collections->db_start("/nonexistent", init, "R5.1.0", nullptr)) std::abort();
    json onu_state = veltrin::get_dflt_onu_state();
    onu_state["ONU"]["PON Mode"] = "GPON";
    // ONU 0 and 1..1000 for the worker without the cache, the next ones
    // for the one with it.
    for (int i = 0; i < 2 * (kDrainOnus + 1); ++i)
      if (!collections->db_put_state("ONU", bench_onu(i), onu_state)) std::abort();
    for (int cache = 0; cache < 2; ++cache) {
      attrs[cache] = std::make_unique<veltrin::ControllerAttrs>(*collections, "e8:b4:70:00:00:aa", "eth1", "",
                                                                "R5.1.0", "/nonexistent", cache == 1);
      worker[cache] = std::make_unique<veltrin::AlarmWorker>(1, attrs[cache]->get_alarm_queue(), *attrs[cache],
                                                             veltrin::AlarmPurgeScope{});
      worker[cache]->start();
    }
  }
  ~Setup() {
    for (auto& w : worker) w.reset();
    for (auto& a : attrs) a.reset();
  }
  // Puts the entries and waits until the worker is done with them and with
  // what they queued.
  void run(int cache, const std::vector<json>& entries, long follow_ups) {
    veltrin::AlarmWorker& w = *worker[cache];
    const long target = w.entries_handled() + static_cast<long>(entries.size()) + follow_ups;
    for (const json& e : entries) attrs[cache]->get_alarm_queue().put(e);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (w.entries_handled() < target) {
      if (std::chrono::steady_clock::now() > give_up) {
        std::fprintf(stderr, "the alarm worker did not finish its entries\n");
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  testkit::mongo::TestServer server;
  std::unique_ptr<veltrin::Collections> collections;
  std::unique_ptr<veltrin::ControllerAttrs> attrs[2];
  std::unique_ptr<veltrin::AlarmWorker> worker[2];
  bool drain_raised[2] = {false, false};
};

// The ONU of a benchmark's worker: i in 0..1000.
std::string bench_onu(int cache, int i) { return bench_onu(cache * (kDrainOnus + 1) + i); }

Setup& setup() {
  static Setup s;
  return s;
}

const json kStatsAlarm = {{"2-CRIT", {"STATS:OLT-PON:RX Optical Level < -28"}}};

void BM_UpdateAlarmStateNoChange(benchmark::State& state) {
  auto& s = setup();
  const int cache = static_cast<int>(state.range(0));
  const std::string onu = bench_onu(cache, 0);
  veltrin::ControllerAttrs& a = *s.attrs[cache];
  s.run(cache, {veltrin::alarm_entry_update_state(a.clock(), "ONU", onu, kStatsAlarm, "STATS")}, 0);
  const std::vector<json> batch(kBatch, veltrin::alarm_entry_update_state(a.clock(), "ONU", onu, kStatsAlarm, "STATS"));
  for (auto _ : state) s.run(cache, batch, 0);
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}

void BM_UpdateAlarmStateChange(benchmark::State& state) {
  auto& s = setup();
  const int cache = static_cast<int>(state.range(0));
  const std::string onu = bench_onu(cache, 0);
  veltrin::ControllerAttrs& a = *s.attrs[cache];
  const json none = {{"2-CRIT", json::array()}};
  std::vector<json> batch;
  for (int i = 0; i < kBatch; ++i)
    batch.push_back(veltrin::alarm_entry_update_state(a.clock(), "ONU", onu, i % 2 ? none : kStatsAlarm, "STATS"));
  s.run(cache, {veltrin::alarm_entry_update_state(a.clock(), "ONU", onu, none, "STATS")}, 0);
  for (auto _ : state) s.run(cache, batch, 0);
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}

void BM_UpdateGponOnuAlarmState(benchmark::State& state) {
  auto& s = setup();
  const int cache = static_cast<int>(state.range(0));
  const std::string onu = bench_onu(cache, 0);
  veltrin::ControllerAttrs& a = *s.attrs[cache];
  const std::string object = " (PptpEthernetUni 257)";
  const json on = {{"1-ALERT", {"GPON:LAN-LOS" + object}}};
  std::vector<json> batch;
  for (int i = 0; i < kBatch; ++i)
    batch.push_back(veltrin::alarm_entry_gpon_state(a.clock(), "ONU", onu, i % 2 ? json::object() : on, object));
  for (auto _ : state) s.run(cache, batch, kBatch);
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}

// One GPON raise for each of 1,000 ONUs, then their clears: the time for one
// round of entries, each with its history update.
void BM_DrainOneEntryPerOnu(benchmark::State& state) {
  auto& s = setup();
  const int cache = static_cast<int>(state.range(0));
  veltrin::ControllerAttrs& a = *s.attrs[cache];
  const std::string object = " (AniG 32769)";
  for (auto _ : state) {
    const bool raise = !s.drain_raised[cache];
    std::vector<json> round;
    for (int i = 1; i <= kDrainOnus; ++i)
      round.push_back(veltrin::alarm_entry_gpon_state(
          a.clock(), "ONU", bench_onu(cache, i), raise ? json{{"1-ALERT", {"GPON:Low received optical power" + object}}}
                                                : json::object(),
          object));
    s.run(cache, round, kDrainOnus);
    s.drain_raised[cache] = raise;
  }
  state.counters["onus"] = kDrainOnus;
}

}  // namespace

BENCHMARK(BM_UpdateAlarmStateNoChange)->ArgName("cache")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateAlarmStateChange)->ArgName("cache")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateGponOnuAlarmState)->ArgName("cache")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrainOneEntryPerOnu)->ArgName("cache")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
