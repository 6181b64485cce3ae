// The relay's ONU look-up per second: one aggregation (OLT-STATE unwound,
// two joins) against the in-process test server through the driver, for
// OLTs of 1 to 512 ONUs, for a known channel and for an unknown one (the
// cost a frame of an unknown channel puts on the dispatch thread).

#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "testing/mongo/test_server.h"
#include "zendrik/db/umt_mongo.h"

namespace {

using json = nlohmann::ordered_json;

struct Setup {
  Setup() {
    mongoc_init();
    if (!server.start()) std::abort();
    db = std::make_unique<zendrik::UmtMongo>("cntl-1");
    json init = {{"databaseType", "mongodb"}, {"MongoDB", {{"db_uri", server.uri()}, {"name", "halvo"}}}};
    if (!db->start(init)) std::abort();
  }
  // An OLT of n ONUs, ONU i on channel 1024 + i, each with its state and
  // configuration documents; made once per n.
  std::string olt_of(int n) {
    std::string olt = fmt::format("olt-{}", n);
    if (made.count(n)) return olt;
    json onus = json::object();
    for (int i = 0; i < n; ++i) {
      std::string id = fmt::format("ONU{}-{:08}", n, i);
      onus[id] = {{"OLT-Service 0", 1024 + i}, {"Disable", false}};
      db->replace("ONU-STATE", id, json{{"OLT-Service 0", {{"UNICAST ID", 1024 + i}}}, {"CNTL", {{"MAC Address", "m"}}}});
      db->replace("ONU-CFG", id,
                  json{{"OLT-Service 0", {{"PON Network Config", "s"}}}, {"CPEs", json::object()}, {"CPE", json::object()}});
    }
    db->replace("OLT-STATE", olt, json{{"ONUs", onus}});
    made[n] = true;
    return olt;
  }
  testkit::mongo::TestServer server;
  std::unique_ptr<zendrik::UmtMongo> db;
  std::map<int, bool> made;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_OnuLookUpKnownChannel(benchmark::State& state) {
  auto& s = setup();
  const int n = static_cast<int>(state.range(0));
  std::string olt = s.olt_of(n);
  const int channel = 1024 + n - 1;  // the last ONU of the map
  for (auto _ : state) {
    auto f = s.db->get_onu_and_service_fields(olt, channel);
    if (!f || f->service_name.empty()) state.SkipWithError("ONU not found");
    benchmark::DoNotOptimize(f);
  }
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OnuLookUpKnownChannel)->Arg(1)->Arg(64)->Arg(512)->UseRealTime();

void BM_OnuLookUpUnknownChannel(benchmark::State& state) {
  auto& s = setup();
  std::string olt = s.olt_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto f = s.db->get_onu_and_service_fields(olt, 1);
    if (f) state.SkipWithError("unknown channel found");
    benchmark::DoNotOptimize(f);
  }
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OnuLookUpUnknownChannel)->Arg(1)->Arg(64)->Arg(512)->UseRealTime();

}  // namespace
