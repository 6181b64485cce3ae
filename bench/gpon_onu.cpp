// Transaction ids of one GPON ONU drawn by 1 and 8 threads at once, as the
// OMCI requests of several workers would: nanoseconds per id.

#include <benchmark/benchmark.h>

#include <memory>

#include "wuro/wuro3/gpon/gpon_onu.h"

namespace {

std::shared_ptr<wuro::GponOnu> shared_onu() {
  static auto onu = std::make_shared<wuro::GponOnu>("ALPH000012ab", nullptr, nullptr, 0x10, "ALPH", "12ab");
  return onu;
}

void BM_NextTransCorrelationId(benchmark::State& state) {
  auto onu = shared_onu();
  for (auto _ : state) benchmark::DoNotOptimize(onu->getNextTransCorrelationId());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NextTransCorrelationId)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
