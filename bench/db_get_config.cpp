// Configuration reads of one ONU per second: db_get_config (find through the
// driver against the in-process test server, merge over the application
// default, schema validation), beside its parts without the database and
// the bare find, so the figures tell where the time goes.

#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "testing/mongo/test_server.h"
#include "veltrin/defaults/embedded_defaults.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/default_docs.h"
#include "veltrin/utils/dict.h"
#include "veltrin/utils/schema_validation.h"

namespace {

using json = nlohmann::ordered_json;
constexpr const char* kOnu = "ALPH00000001";

// One server, validator and collections layer for the whole run; the ONU
// document is stored once, with a few settings of its own.
struct Setup {
  Setup() {
    mongoc_init();
    if (!server.start()) std::abort();
    validator = std::make_unique<veltrin::JsonSchemaValidator>(std::string(veltrin::built_schema_dir()));
    collections = std::make_unique<veltrin::Collections>();
    json init = {{"databaseType", "mongodb"}, {"MongoDB", {{"db_uri", server.uri()}, {"name", "halvo"}}}};
    if (!collections->db_start("/nonexistent", init, "R5.1.0", validator.get())) std::abort();
    stored = veltrin::get_default_config("ONU-Default-CFG", "R5.1.0", "");
    stored["ONU"]["Learning Age"] = 120;
    stored["OLT-Service 0"]["Enable"] = true;
    collections->db_put_config("ONU", kOnu, stored);
    if (collections->db_get_config("ONU", kOnu).empty()) std::abort();
  }
  testkit::mongo::TestServer server;
  std::unique_ptr<veltrin::JsonSchemaValidator> validator;
  std::unique_ptr<veltrin::Collections> collections;
  json stored;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_DbGetConfigOnu(benchmark::State& state) {
  auto& s = setup();
  json onu_state = veltrin::get_dflt_onu_state();
  for (auto _ : state) {
    json cfg = s.collections->db_get_config("ONU", kOnu, &onu_state, true);
    if (cfg.empty()) state.SkipWithError("configuration not read");
    benchmark::DoNotOptimize(cfg);
  }
  state.counters["reads/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DbGetConfigOnu)->UseRealTime();

void BM_MergeAndValidateOnu(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    json cfg = veltrin::get_default_config("ONU-Default-CFG", "R5.1.0", "");
    veltrin::merge(cfg, s.stored);
    auto [valid, details] = s.validator->validate("ONU-CFG", cfg);
    if (!valid) state.SkipWithError("stored document invalid");
    benchmark::DoNotOptimize(details);
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MergeAndValidateOnu);

void BM_FindOnu(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto doc = s.collections->db().find("ONU-CFG", kOnu);
    if (!doc || doc->empty()) state.SkipWithError("not found");
    benchmark::DoNotOptimize(doc);
  }
  state.counters["finds/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FindOnu)->UseRealTime();

}  // namespace
