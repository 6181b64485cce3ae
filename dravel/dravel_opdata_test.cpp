// Operational-data reads through the simulator's registered get function,
// run on dravel's main loop as the router's reads are.

#include "dravel/dravel_opdata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "dravel/dravel_host.h"
#include "testing/support/dravel/dravel_rig.h"

namespace dravel {
namespace {

using namespace std::chrono_literals;
using dravel::testing::DravelRun;
using nlohmann::ordered_json;

// Runs a simulated router with dravel on it and reads the record back as JSON. Tests change the
// host context through on_main, on the loop that also serves the reads, so these writes and the
// reads do not overlap. The members are destroyed in reverse order: run_ goes first, while the
// simulator and the clock are still there.
class DravelOpdata : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application manager stays silent, so the states the tests set stay.
    router_sim::ApphostBehaviour quiet;
    quiet.notify_init = false;
    sim_.apphost_sim().set_behaviour(quiet);
    run_ = std::make_unique<DravelRun>(sim_, [this](DravelCtx& c) { ctx_ = &c; });
    // A fatal failure in SetUp keeps the test body from running, so no test works with a host that
    // did not start.
    ASSERT_TRUE(run_->wait_loop());
    ASSERT_TRUE(run_->idle());
  }

  // One read; the decoded "dravel_details" body.
  ordered_json read(const char* item = "info") {
    auto r = sim_.opdata_sim().get(item, 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.datatype, 7);
    // Parsing runs with exceptions off: a broken body becomes a discarded value, which fails the
    // check below and gives the caller a null value instead of a throw.
    auto doc = ordered_json::parse(std::string(r.buffer.begin(), r.buffer.end()), nullptr, false);
    EXPECT_TRUE(doc.is_object() && doc.contains("dravel_details")) << doc.dump();
    return doc.is_object() ? doc.value("dravel_details", ordered_json{}) : ordered_json{};
  }

  // ordered_json keeps the keys as they stand in the text, so comparing this list also checks the
  // field order. A plain json object would sort them.
  static std::vector<std::string> keys(const ordered_json& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
  }

  common::ManualClock clock_;
  // The simulator is built with a reference to clock_, which must therefore be declared before it.
  router_sim::RouterSim sim_{clock_};
  std::atomic<DravelCtx*> ctx_{nullptr};  // for the competing writer only
  std::unique_ptr<DravelRun> run_;
};

TEST_F(DravelOpdata, RecordsRegisteredInOrderWithTheShowLibrary) {
  const auto records = sim_.opdata_sim().records();
  std::vector<std::string> names;
  for (const auto& r : records) {
    names.push_back(r.name);
    EXPECT_EQ(r.show_library, "libdravel_show_descr.dll");
  }
  // The whole list is compared, so a missing, extra or reordered record fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"dravel_internal_info", "dravel_stats_internal_info", "dravel_sfp_info",
                                             "dravel_details"}));
}

TEST_F(DravelOpdata, BeforeAnyItemOnlyConfiguredZero) {
  // Fields a later item would fill are set already: none may show.
  run_->on_main([](DravelCtx& c) {
    c.vrf = "mgmt";
    c.vrf_configured = 1;
    c.info_valid = 1;
    c.container_state = "running";
    c.port_table[0].valid = 1;
    c.app_net_ingress = 9;
  });
  for (const char* item : {"info", "detail"}) {
    const auto d = read(item);
    EXPECT_EQ(keys(d), (std::vector<std::string>{"app_info", "SFPInfo", "stats_info"}));
    const auto& app = d["app_info"];
    // The unconfigured record keeps its full shape: 16 fields here and six texts in stats_info,
    // while the port array is empty instead of holding 64 unused slots.
    ASSERT_EQ(app.size(), 16u);
    for (auto it = app.begin(); it != app.end(); ++it) {
      // The kind of each field tells which blank it must hold: an empty text or the number 0.
      if (it.value().is_string())
        EXPECT_EQ(it.value(), "") << it.key();
      else
        EXPECT_EQ(it.value(), 0) << it.key();
    }
    EXPECT_TRUE(d["SFPInfo"].is_array() && d["SFPInfo"].empty());
    ASSERT_EQ(d["stats_info"].size(), 6u);
    for (const auto& v : d["stats_info"]) EXPECT_EQ(v, "");
  }
  // "detail" is the second item of the loop and 1 is the data type that read() passes. The trace
  // is waited for, as it need not be in the buffer when the read returns.
  EXPECT_TRUE(sim_.trace_sim().buffer("dravel/event")->wait_for("OPDATA GET request: item_name(detail), datatype(1) ", 2s));
}

// info_valid and stats_valid are left unset while the texts they guard are filled, so each of
// those must come out as "NA".
TEST_F(DravelOpdata, ConfiguredBeforeTheFirstInfoAnswer) {
  run_->on_main([](DravelCtx& c) {
    c.configured = 1;
    c.json_path = "harddisk:%2fVeltrinInit%2ejson";
    c.vrf = "mgmt";  // not in force without vrf_configured
    c.app_state = kActivated;
    c.apphost_app_state = "ACTIVATED";
    c.container_state = "running";
    c.container_stats = {"1%", "2MiB", "3kB", "4kB", "5%", "6"};
    c.chassis_mac = {0x02, 0x00, 0x5E, 0xAB, 0xCD, 0x0E};  // filled by the network set-up
  });
  const auto d = read();
  const auto& app = d["app_info"];
  EXPECT_EQ(keys(app), (std::vector<std::string>{"Configured", "ChassisMacAddress", "JSONFile", "VRF", "TLSPEMFile",
                                                 "ConfigState", "ContainerState", "AppState", "StandbyState",
                                                 "LastCriticalError", "NetworkState", "AppNetIngress", "AppNetEgress",
                                                 "BroadcastPktCounters", "ErrorString", "DatabasePassword"}));
  EXPECT_EQ(app["Configured"], 1);
  EXPECT_EQ(app["ChassisMacAddress"], "02:00:5e:ab:cd:0e");
  EXPECT_EQ(app["JSONFile"], "harddisk:%2fVeltrinInit%2ejson");
  EXPECT_EQ(app["VRF"], "default");
  EXPECT_EQ(app["TLSPEMFile"], "Not Configured");
  EXPECT_EQ(app["ConfigState"], "NA");
  EXPECT_EQ(app["ContainerState"], "NA");
  EXPECT_EQ(app["AppState"], "NA");
  // The standby and network states have no validity flag: they show what the context holds from
  // the start, here standby state 0.
  EXPECT_EQ(app["StandbyState"], "STANDBY DOWN");
  EXPECT_EQ(app["NetworkState"], "Not Initialised");
  EXPECT_EQ(app["DatabasePassword"], "Not Configured");
  for (const auto& v : d["stats_info"]) EXPECT_EQ(v, "NA");
  // Not one port is set, yet all 64 slots are listed.
  ASSERT_EQ(d["SFPInfo"].size(), 64u);
  EXPECT_EQ(keys(d["SFPInfo"][0]),
            (std::vector<std::string>{"Valid", "Rack", "Slot", "Instance", "Port", "SFPPid", "IfHandle",
                                      "InterfaceName", "MacAddress", "CurrentState", "IngressCounters",
                                      "EgressCounters", "UmtTx", "UmtRx"}));
}

TEST_F(DravelOpdata, ConfiguredValuesCountersAndPorts) {
  // Being constexpr, this can be used inside the captureless lambda below, where only its value is
  // read.
  constexpr uint64_t k32 = 1ull << 32;
  run_->on_main([](DravelCtx& c) {
    c.configured = 1;
    c.vrf_configured = 1;
    c.vrf = "mgmt";
    c.pem_configured = 1;
    c.pem_path = "harddisk:%2fca%2epem";
    c.db_password_configured = 1;
    c.db_password = "s3cret-word";
    c.info_valid = 1;
    c.app_state = kActivated;
    c.apphost_app_state = "ACTIVATED";
    c.container_state = "running";
    c.stats_valid = 1;
    c.container_stats = {"1%", "2MiB", "3kB", "4kB", "5%", "6"};
    // The low 32 bits of the three counters are 5, 0 and 4294967295. The last is the largest value
    // that passes uncut.
    c.app_net_ingress = k32 + 5;
    c.app_net_egress = 3 * k32;
    c.broadcast_sent = k32 - 1;
    auto& e = c.port_table[3];
    e.valid = 1;
    e.rack = 0;
    e.slot = 1;
    e.instance = 2;
    e.port = 7;
    e.ifhandle = 0x2a0;
    e.state = 3;
    // Upper-case digits and bytes below 0x10 are mixed to check the lower case and the leading
    // zeros.
    e.mac = {0xAB, 0x01, 0x02, 0x03, 0x04, 0xFF};
    e.ingress = 5 * k32 + 1;
    e.egress = 2;
    e.umt_tx = 3;
    e.umt_rx = 4;
  });
  const auto d = read();
  const auto& app = d["app_info"];
  EXPECT_EQ(app["VRF"], "mgmt");
  EXPECT_EQ(app["TLSPEMFile"], "harddisk:%2fca%2epem");
  EXPECT_EQ(app["ConfigState"], "ACTIVATED");
  EXPECT_EQ(app["ContainerState"], "running");
  EXPECT_EQ(app["AppState"], "ACTIVATED");
  EXPECT_EQ(app["DatabasePassword"], "Configured");
  EXPECT_EQ(app["AppNetIngress"], 5);
  EXPECT_EQ(app["AppNetEgress"], 0);
  EXPECT_EQ(app["BroadcastPktCounters"], 0xffffffffu);
  EXPECT_EQ(app["LastCriticalError"], "");
  EXPECT_EQ(app["ErrorString"], "");
  EXPECT_EQ(d["stats_info"]["CPUPercentage"], "1%");
  EXPECT_EQ(d["stats_info"]["PIDs"], "6");
  const auto& sfp = d["SFPInfo"];
  ASSERT_EQ(sfp.size(), 64u);
  // Slot 0 stays blank while slot 3 is filled, which shows that ports are not moved up to close
  // gaps.
  EXPECT_EQ(sfp[0]["Valid"], 0);
  EXPECT_EQ(sfp[0]["MacAddress"], "");
  EXPECT_EQ(sfp[0]["IfHandle"], 0);
  const auto& p = sfp[3];
  EXPECT_EQ(p["Valid"], 1);
  EXPECT_EQ(p["Slot"], 1);
  EXPECT_EQ(p["Instance"], 2);
  EXPECT_EQ(p["Port"], 7);
  EXPECT_EQ(p["IfHandle"], 0x2a0);
  EXPECT_EQ(p["MacAddress"], "ab:01:02:03:04:ff");
  EXPECT_EQ(p["CurrentState"], 3);
  EXPECT_EQ(p["IngressCounters"], 5 * k32 + 1) << "64-bit counters are not cut";
  EXPECT_EQ(p["UmtRx"], 4);
  // The host context keeps counting past 32 bits.
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.app_net_ingress.load(); }), k32 + 5);
  // The password itself is never in the record.
  const auto raw = sim_.opdata_sim().get("info", 1);
  EXPECT_EQ(std::string(raw.buffer.begin(), raw.buffer.end()).find("s3cret-word"), std::string::npos);
}

TEST_F(DravelOpdata, StandbyStateTexts) {
  // The four known states are followed by 4, the first value past the table, and by 99, well
  // beyond it.
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "STANDBY DOWN"}, {1, "STANDBY UP"}, {2, "STANDBY READY"}, {3, "STANDBY NOT READY"}, {4, "NA"}, {99, "NA"}};
  for (const auto& [state, text] : cases) {
    // The init capture makes a plain copy of the structured binding, which C++17 does not let a
    // lambda capture by name.
    run_->on_main([s = state](DravelCtx& c) {
      c.configured = 1;
      c.standby_state = s;
    });
    EXPECT_EQ(read()["app_info"]["StandbyState"], text) << state;
  }
}

TEST_F(DravelOpdata, FailuresBeforeAndInTheEncoding) {
  // The encoder's own error comes back as it is.
  sim_.faults().fail("rec_encode", dravel::platform::kNoMemory, 1);
  auto r = sim_.opdata_sim().get("info", 1);
  EXPECT_EQ(r.status, dravel::platform::kNoMemory);
  EXPECT_TRUE(r.buffer.empty());
  EXPECT_EQ(sim_.opdata_sim().get("info", 1).status, 0) << "the next read encodes again";
  // Without the port table's lock nothing is built.
  run_->on_main([](DravelCtx& c) {
    c.configured = 1;
    dravel_lock_delete(c.table_lock);
  });
  r = sim_.opdata_sim().get("info", 1);
  EXPECT_EQ(r.status, 0x40828800);
  EXPECT_TRUE(r.buffer.empty());
  // The null request is refused before the context is looked at, so this call can be made directly
  // from the test thread.
  EXPECT_EQ(dravel_edm_get(ctx_.load(), nullptr), 0x40828800);
  // The host gets a lock again before the fixture is torn down.
  run_->on_main([](DravelCtx& c) { c.table_lock = dravel_lock_create(); });
}

// The port entries are copied under the table lock while a port thread
// rewrites them: no read sees an entry half-written.
TEST_F(DravelOpdata, PortEntriesAreCopiedWhole) {
  run_->on_main([](DravelCtx& c) { c.configured = 1; });
  // The writer plays a port thread and so works on the context directly, not through on_main.
  DravelCtx* ctx = ctx_.load();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Each round writes one number to all four counters within a single hold. A copy that mixed
    // two rounds would show unequal counters.
    for (uint64_t n = 1; !stop.load(); ++n) {
      dravel_lock_take(ctx->table_lock.get());
      auto& e = ctx->port_table[5];
      e.valid = 1;
      e.ingress = n;
      e.egress = n;
      e.umt_tx = n;
      e.umt_rx = n;
      dravel_lock_give(ctx->table_lock.get());
    }
  });
  int seen_moving = 0;
  uint64_t last = 0;
  for (int i = 0; i < 200; ++i) {
    const auto p = read()["SFPInfo"][5];
    // Reads made before the writer's first round find the slot unused and are passed over.
    if (p["Valid"] != 1) continue;
    const uint64_t in = p["IngressCounters"];
    // These checks are not fatal on purpose: an early return would destroy a std::thread that is
    // still joinable, which ends the program.
    EXPECT_EQ(p["EgressCounters"], in);
    EXPECT_EQ(p["UmtTx"], in);
    EXPECT_EQ(p["UmtRx"], in);
    // Rounds start at 1 and last at 0, so the first filled read counts as a move. More than one
    // move therefore means that the value changed between reads.
    if (in != last) ++seen_moving;
    last = in;
  }
  // The flag must be set before the join, or the writer would loop on and the join would not
  // return.
  stop = true;
  writer.join();
  EXPECT_GT(seen_moving, 1) << "the writer ran during the reads";
}

}  // namespace
}  // namespace dravel
