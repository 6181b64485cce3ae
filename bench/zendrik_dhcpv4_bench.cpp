// The DHCPv4 relay agent in process: one DORA (DISCOVER, OFFER, REQUEST,
// ACK through process_client_message and process_server_message) per
// iteration, against the in-process test server through the driver. Arg 0:
// the same CPE again (its entry is known); arg 1: a new CPE each time (the
// first DISCOVER looks its ONU up in the database).

#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/clock.h"
#include "testing/mongo/test_server.h"
#include "zendrik/db/umt_mongo.h"
#include "zendrik/stats/stats_thread.h"
#include "zendrik/umtio/dhcpv4_sidecar.h"
#include "zendrik/umtio/fdb.h"
#include "zendrik/umtio/fdb_mongo_store.h"
#include "zendrik/util/log_poll_thread.h"
#include "zendrik/util/zendrik_logging.h"

namespace {

using json = nlohmann::ordered_json;
using zendrik::Dhcpv4MessageType;

constexpr const char* kHost = "00:11:22:33:44:55";
constexpr const char* kOlt = "02:00:00:00:00:01";

// The relay agent with what it needs around it. The parts are made in the constructor body, not as
// initialisers, because the database needs the URI of a server that is already running, and each
// later part takes references to earlier ones. A server or database that fails to start aborts the
// process.
struct Rig {
  Rig() {
    mongoc_init();
    if (!server.start()) std::abort();
    db = std::make_unique<zendrik::UmtMongo>(kHost);
    json init = {{"databaseType", "mongodb"}, {"MongoDB", {{"db_uri", server.uri()}, {"name", "halvo"}}}};
    if (!db->start(init)) std::abort();
    // The three documents join up through ONU1 and channel 1025: OLT-STATE lists the ONU under
    // kOlt, ONU-STATE repeats the channel and ONU-CFG holds the service. Client frames carry this
    // same channel, so change both together.
    db->replace("OLT-STATE", kOlt, json{{"ONUs", {{"ONU1", {{"OLT-Service 0", 1025}, {"Disable", false}}}}}});
    db->replace("ONU-STATE", "ONU1",
                json{{"OLT-Service 0", {{"UNICAST ID", 1025}}}, {"CNTL", {{"Version", "3.1"}, {"MAC Address", kHost}}}});
    // The tags match the frames built below: C-tag 100 of the PON network is on the client frames,
    // C-tag 300 of the NNI network on the server frames.
    db->replace("ONU-CFG", "ONU1",
                json{{"OLT-Service 0",
                      {{"PON Network", json::array({"s0.c100.c0"})},
                       {"NNI Network", json::array({"s0.c300.c0"})},
                       {"DHCP", {{"Circuit ID", "olt1/1/1"}, {"Remote ID", "r1"}}}}}});
    store = std::make_unique<zendrik::UmtMongoFdbStore>(*db);
    fdb = std::make_unique<zendrik::FDB>(kHost, *store, zendrik::FdbFlags{false, true, false, false}, clock);
    listener = std::make_unique<zendrik::MongoChangeListener>(*db, &clock);
    stats = std::make_unique<zendrik::StatsThread>(*db, *listener, kHost, clock);
    stats->start();
    const std::string log = (std::filesystem::temp_directory_path() / "zendrik_dhcpv4_bench.log").string();
    logging = std::make_unique<zendrik::ZendrikLogging>(common::LoggingOptions{}, log);
    poll = std::make_unique<zendrik::LogPollThread>(kHost, *db, *logging, clock);
    sidecar = std::make_unique<zendrik::Dhcpv4Sidecar>(*poll, *db, *fdb, *stats, kHost, clock);
  }
  // Members are destroyed in reverse order, so the sidecar goes first and the server and clock go
  // last. Keep a new member below whatever it refers to.
  common::RealClock clock;
  testkit::mongo::TestServer server;
  std::unique_ptr<zendrik::UmtMongo> db;
  std::unique_ptr<zendrik::UmtMongoFdbStore> store;
  std::unique_ptr<zendrik::FDB> fdb;
  std::unique_ptr<zendrik::MongoChangeListener> listener;
  std::unique_ptr<zendrik::StatsThread> stats;
  std::unique_ptr<zendrik::ZendrikLogging> logging;
  std::unique_ptr<zendrik::LogPollThread> poll;
  std::unique_ptr<zendrik::Dhcpv4Sidecar> sidecar;
};

// Built on first use and shared by both arguments, so the server, the database and the FDB carry
// over from one run to the next.
Rig& rig() {
  static Rig r;
  return r;
}

zendrik::Dhcpv4Option opt(uint8_t code, zendrik::Bytes v) { return zendrik::Dhcpv4Option{code, std::move(v)}; }

// Goes through the wire bytes once, so the relay is handed a packet the parser made, as with a
// received frame, and not the hand-assembled layers.
zendrik::Packet reparse(const zendrik::Packet& p) { return zendrik::Packet::parse(p.build().bytes).value(); }

// A frame of the exchange for CPE 02:aa:00:xx:xx:xx.
zendrik::Packet frame(bool from_server, Dhcpv4MessageType type, std::array<uint8_t, 6> cpe) {
  using namespace zendrik;
  Packet p;
  Umt u;
  if (from_server) {
    u.channel_id = 0x8000;
    u.channel_info = 0xFFFF;
  } else {
    u.channel_id = 1025;
  }
  const std::string cpe_text = mac_text(ByteView(cpe));
  // Layers go in from the outside inwards. This outer header runs from kOlt to kHost in both
  // directions; the direction shows in the channel and in the inner header.
  p.add_layer(Ethernet{kHost, kOlt, kEtherTypeUmt, {}});
  p.add_layer(u);
  p.add_layer(Ethernet{from_server ? cpe_text : "ff:ff:ff:ff:ff:ff", from_server ? "00:00:5e:00:01:01" : cpe_text,
                       kEtherTypeIpv4, {VlanTag{kCTagTpid, 0, false, uint16_t(from_server ? 300 : 100)}}});
  Ipv4 ip;
  ip.src = from_server ? std::array<uint8_t, 4>{10, 0, 0, 1} : std::array<uint8_t, 4>{};
  ip.dst = from_server ? std::array<uint8_t, 4>{10, 0, 0, 50} : std::array<uint8_t, 4>{255, 255, 255, 255};
  p.add_layer(ip);
  Udp udp;
  udp.src_port = from_server ? kDhcpv4ServerPort : kDhcpv4ClientPort;
  udp.dst_port = from_server ? kDhcpv4ClientPort : kDhcpv4ServerPort;
  p.add_layer(udp);
  Dhcpv4 d;
  d.op = from_server ? 2 : 1;
  // One xid and one chaddr run through all four frames, which is how DHCP ties them into one
  // exchange.
  d.xid = 0x12345678;
  if (from_server) d.yiaddr = {10, 0, 0, 50};
  std::copy(cpe.begin(), cpe.end(), d.chaddr.begin());
  d.magic = {0x63, 0x82, 0x53, 0x63};
  d.options = {opt(53, {static_cast<uint8_t>(type)}), opt(54, {10, 0, 0, 1})};
  // Just the ACK carries a lease time, 0x0e10 or 3600 seconds. It goes in before option 255, which
  // ends the list.
  if (type == Dhcpv4MessageType::DHCPACK) d.options.push_back(opt(51, {0, 0, 0x0e, 0x10}));
  d.options.push_back(opt(255, {}));
  p.add_layer(d);
  return reparse(p);
}

void BM_Dhcpv4Dora(benchmark::State& state) {
  Rig& r = rig();
  const bool new_cpe = state.range(0) != 0;
  std::array<uint8_t, 6> cpe{0x02, 0xaa, 0x00, 0, 0, 0};
  // Reads cpe by reference, so each call builds the four frames for the address as it is then.
  auto frames = [&] {
    return std::array<zendrik::Packet, 4>{frame(false, Dhcpv4MessageType::DHCPDISCOVER, cpe),
                                          frame(true, Dhcpv4MessageType::DHCPOFFER, cpe),
                                          frame(false, Dhcpv4MessageType::DHCPREQUEST, cpe),
                                          frame(true, Dhcpv4MessageType::DHCPACK, cpe)};
  };
  auto dora = frames();
  uint32_t n = 0;
  for (auto _ : state) {
    if (new_cpe) {
      // Building the frames is kept out of the measured time. The counter fills the last three
      // bytes of the address: 258 gives 02:aa:00:00:01:02.
      state.PauseTiming();
      ++n;
      cpe[3] = static_cast<uint8_t>(n >> 16);
      cpe[4] = static_cast<uint8_t>(n >> 8);
      cpe[5] = static_cast<uint8_t>(n);
      dora = frames();
      state.ResumeTiming();
    }
    bool ok = r.sidecar->process_client_message(dora[0]).has_value();
    // The call stands to the left of && so that it runs even when an earlier frame was dropped;
    // the other way round, the short circuit would skip it.
    ok = r.sidecar->process_server_message(dora[1]).has_value() && ok;
    ok = r.sidecar->process_client_message(dora[2]).has_value() && ok;
    ok = r.sidecar->process_server_message(dora[3]).has_value() && ok;
    if (!ok) {
      // SkipWithError marks the run as failed but does not leave the loop, hence the break.
      state.SkipWithError("a DORA frame was dropped");
      break;
    }
  }
  state.counters["dora/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Real time, because the relay may wait for the server, and the CPU time of this thread would
// leave that wait out. The rate counter is divided by the same time.
BENCHMARK(BM_Dhcpv4Dora)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
