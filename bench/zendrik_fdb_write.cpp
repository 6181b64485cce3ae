// The "FDB" thread's state writes per second: one writer pass over 1, 64 and
// 4,096 pending CPEs, each CPE two upserts (ONU-CPE-STATE, CPE-STATE)
// against the in-process test server through the driver.

#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/clock.h"
#include "testing/mongo/test_server.h"
#include "zendrik/db/umt_mongo.h"
#include "zendrik/umtio/fdb.h"
#include "zendrik/umtio/fdb_mongo_store.h"

namespace {

using json = nlohmann::ordered_json;

// The server has to be up before its URI goes into the settings, so the database is made in the
// body. Members are destroyed in reverse: the store before the database it refers to, the server
// after both.
struct FdbSetup {
  FdbSetup() {
    mongoc_init();
    if (!server.start()) std::abort();
    db = std::make_unique<zendrik::UmtMongo>("cntl-1");
    json init = {{"databaseType", "mongodb"}, {"MongoDB", {{"db_uri", server.uri()}, {"name", "halvo"}}}};
    if (!db->start(init)) std::abort();
    store = std::make_unique<zendrik::UmtMongoFdbStore>(*db);
  }
  testkit::mongo::TestServer server;
  std::unique_ptr<zendrik::UmtMongo> db;
  std::unique_ptr<zendrik::UmtMongoFdbStore> store;
  common::RealClock clock;
};

FdbSetup& fdb_setup() {
  static FdbSetup s;
  return s;
}

void BM_FdbThreadWritePass(benchmark::State& state) {
  auto& s = fdb_setup();
  const int n = static_cast<int>(state.range(0));
  zendrik::FDB fdb("cntl-1", *s.store, zendrik::FdbFlags{true, true, true, true}, s.clock);
  std::vector<std::string> macs;
  for (int i = 0; i < n; ++i) {
    // The low 24 bits of i make the address distinct for each CPE: 4095 gives 02:00:00:00:0f:ff.
    std::string mac = fmt::format("02:00:00:{:02x}:{:02x}:{:02x}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
    // With i / 16, 64 CPEs spread over 4 ONUs and 4,096 over 256. In the tag list, 33024 is
    // 0x8100, the C-tag's TPID, and 100 the VLAN.
    auto e = fdb.create_entry(mac);
    // 16 CPEs per ONU, as behind a business ONU.
    fdb.lock_and_update_fdb_fields(*e, {{"onu_id", fmt::format("ONU{:08}", i / 16)},
                                        {"olt_mac_address", "00:11:22:33:44:55"},
                                        {"dhcp_state", "ACK"},
                                        {"dhcp_ip_addr", "10.0.0.1"},
                                        {"dhcp_pon_tag_list", json::array({json::array({33024, 100})})}});
    macs.push_back(mac);
  }
  for (auto _ : state) {
    // Marked anew before every pass, so each pass has all n CPEs to write. The marking counts
    // towards the measured time.
    for (const auto& m : macs) fdb.mark_fdb_entry_mongo_write(m);
    fdb.write_pass();
  }
  // The collection outlives a run and may hold CPEs of another size, so the check is for at least
  // n.
  auto written = s.db->count("CPE-STATE");
  if (!written || *written < n) state.SkipWithError("state documents not written");
  // Counts CPEs, not upserts: 10 passes over 64 CPEs are 640.
  state.counters["cpe_writes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FdbThreadWritePass)->Arg(1)->Arg(64)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
