// Single-document inserts and finds per second through the MongoDB C driver
// against the in-process test server on loopback, so a controller benchmark
// can tell whether the test server is what limits it.

#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <time.h>

#include <cstdio>
#include <memory>
#include <string>

#include "testing/mongo/test_server.h"

namespace {

using testkit::mongo::ServerOptions;
using testkit::mongo::TestServer;

constexpr int64_t kPreloaded = 10000;

double cpu_seconds(clockid_t which) {
  timespec ts{};
  clock_gettime(which, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU the server's threads spent, per operation: the whole process less this
// (the client's) thread. The client here is single-threaded and has no
// background threads of its own.
class ServerCpu {
 public:
  ServerCpu() : process_(cpu_seconds(CLOCK_PROCESS_CPUTIME_ID)), thread_(cpu_seconds(CLOCK_THREAD_CPUTIME_ID)) {}
  void report(benchmark::State& state) const {
    double server = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_) - (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - thread_);
    state.counters["server_cpu_us"] =
        benchmark::Counter(server * 1e6 / static_cast<double>(state.iterations()));
  }

 private:
  double process_;
  double thread_;
};

// One server and one client per compression setting, for the whole run.
struct Target {
  std::unique_ptr<TestServer> server;
  mongoc_client_t* client = nullptr;
  mongoc_collection_t* coll = nullptr;
  int64_t next_id = kPreloaded;
};

Target& target(bool snappy) {
  static Target targets[2];
  Target& t = targets[snappy ? 1 : 0];
  if (t.client) return t;
  t.server = std::make_unique<TestServer>(ServerOptions{});
  if (!t.server->start()) std::abort();
  t.client = mongoc_client_new(t.server->uri(snappy ? "compressors=snappy" : "").c_str());
  t.coll = mongoc_client_get_collection(t.client, "bench", "STATS-ONU");
  for (int64_t k = 0; k < kPreloaded; ++k) {
    bson_t* d = BCON_NEW("_id", BCON_INT64(k), "device ID", "ALCL12345678", "valid", BCON_BOOL(true), "Rx Frames",
                         BCON_INT64(k * 7));
    if (!mongoc_collection_insert_one(t.coll, d, nullptr, nullptr, nullptr)) std::abort();
    bson_destroy(d);
  }
  return t;
}

void insert_one(benchmark::State& state, bool snappy) {
  Target& t = target(snappy);
  bson_error_t err;
  ServerCpu cpu;
  for (auto _ : state) {
    bson_t* d = BCON_NEW("_id", BCON_INT64(t.next_id++), "device ID", "ALCL12345678", "valid", BCON_BOOL(true),
                         "Rx Frames", BCON_INT64(42));
    if (!mongoc_collection_insert_one(t.coll, d, nullptr, nullptr, &err)) state.SkipWithError(err.message);
    bson_destroy(d);
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations());
}

void find_by_id(benchmark::State& state, bool snappy) {
  Target& t = target(snappy);
  bson_t* opts = BCON_NEW("limit", BCON_INT64(1), "singleBatch", BCON_BOOL(true));
  int64_t k = 0;
  ServerCpu cpu;
  for (auto _ : state) {
    bson_t* filter = BCON_NEW("_id", BCON_INT64(k++ % kPreloaded));
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(t.coll, filter, opts, nullptr);
    const bson_t* doc;
    if (!mongoc_cursor_next(cur, &doc)) state.SkipWithError("document not found");
    mongoc_cursor_destroy(cur);
    bson_destroy(filter);
  }
  bson_destroy(opts);
  cpu.report(state);
  state.SetItemsProcessed(state.iterations());
}

void BM_InsertOne(benchmark::State& s) { insert_one(s, false); }
void BM_InsertOneSnappy(benchmark::State& s) { insert_one(s, true); }
void BM_FindOneById(benchmark::State& s) { find_by_id(s, false); }
void BM_FindOneByIdSnappy(benchmark::State& s) { find_by_id(s, true); }

BENCHMARK(BM_InsertOne)->UseRealTime();
BENCHMARK(BM_InsertOneSnappy)->UseRealTime();
BENCHMARK(BM_FindOneById)->UseRealTime();
BENCHMARK(BM_FindOneByIdSnappy)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  mongoc_init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
