// DHCP sessions per second through the zendrik program: a DORA swarm on the
// emulated OLT's virtual subscriber ports (64 a run: 16 ONUs x 4 services,
// so no ONU-CPE-STATE document grows large) and the emulator's instant DHCP
// server on its virtual NNI port, then the same through a second emulated
// OLT whose NNI port leads to kea-dhcp4 (when installed), with 1, 16 and 64
// sessions in flight. Reports sessions/s and the relay's CPU seconds per
// 1,000 sessions. Needs root; a timed program, it fails nothing.
//
//   ns_emu: swarm ports + tunnels + instant server ══ host ══ zendrik + test database (ns_ctl)
//           second OLT's NNI port ══ kea-dhcp4 (ns_srv)
//
// Usage: relay_dhcp [sessions per run, default 512]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/umt_load.h"
#include "testing/emulator/umt_tunnel.h"
#include "testing/mongo/test_server.h"
#include "testing/netns.h"
#include "testing/peers/kea.h"
#include "testing/peers/peer_process.h"
#include "testing/subscriber_world.h"
#include "testing/support/common/logging_testing.h"

namespace emu = testkit::emu;
namespace world = testkit::world;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr size_t kPortsPerRun = 64;
constexpr const char* kBenchOlt = "aa:bb:cc:00:00:01";
constexpr const char* kBenchKeaOlt = "aa:bb:cc:00:00:02";
constexpr const char* kBenchUser = "zendrik";
constexpr const char* kBenchPassword = "bench-pw";

// The relay's CPU time so far (user + system), seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  if (!testkit::have_root()) {
    std::printf("relay_dhcp: needs root (network namespaces)\n");
    return 0;
  }
  const size_t sessions = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const std::vector<size_t> windows = {1, 16, 64};

  testkit::NetnsFixture net;
  const std::string ns_ctl = net.add_namespace(), ns_emu = net.add_namespace();
  const testkit::VethPair host = net.add_veth(ns_ctl, ns_emu);
  const std::string controller = testkit::link_mac(ns_ctl, host.a);

  testkit::mongo::ServerOptions so;
  so.users = {{kBenchUser, kBenchPassword}};
  so.replica_set = "rs0";  // the relay's change listener needs a stream
  testkit::mongo::TestServer server(so);
  common::WErr started;
  testkit::run_in_netns(ns_ctl, [&] { started = server.start(); });
  if (!started) {
    std::printf("relay_dhcp: the test database did not start: %s\n", started.error.c_str());
    return 1;
  }

  // One service per swarm port: channel 1025 + i, PON C-tag 100 + i, NNI
  // C-tag 300; the first OLT's NNI port is the instant server, the second's
  // leads to Kea.
  world::WorldSpec spec;
  spec.controller_id = controller;
  spec.olts.clear();
  const size_t ports = kPortsPerRun * windows.size();
  for (const char* olt_mac : {kBenchOlt, kBenchKeaOlt}) {
    world::WorldOlt olt;
    olt.mac = olt_mac;
    olt.onus.clear();
    for (size_t o = 0; o < ports / 4; ++o) {
      world::WorldOnu onu;
      onu.id = fmt::format("{}{:07}", olt_mac == std::string(kBenchOlt) ? "ALPHe" : "ALPHf", o + 1);
      onu.services.clear();
      for (int s = 0; s < 4; ++s) {
        world::WorldService svc;
        const size_t i = 4 * o + static_cast<size_t>(s);
        svc.index = s;
        svc.unicast_id = static_cast<int64_t>(1025 + i);
        svc.pon_network = {fmt::format("s0.c{}.c0", 100 + i)};
        svc.nni_network = {"s0.c300.c0"};
        onu.services.push_back(svc);
      }
      olt.onus.push_back(onu);
    }
    spec.olts.push_back(olt);
  }
  const std::string uri = server.uri_for(kBenchUser, kBenchPassword);
  testkit::run_in_netns(ns_ctl, [&] { world::write_world(uri, "halvo", spec); });

  common::logging::TempDir dir;
  json init = {{"databaseType", "MongoDB"},
               {"MongoDB",
                {{"name", "halvo"},
                 {"host", "127.0.0.1"},
                 {"port", std::to_string(server.port())},
                 {"auth_enable", true},
                 {"username", kBenchUser},
                 {"password", kBenchPassword},
                 {"auth_db", "admin"}}}};
  init["interface"] = host.a;
  init["CNTL"] = {{"DHCPv4", true}};
  init["Logging"] = {{"Directory", dir.path()}, {"FileSize", 1000000}, {"FileCount", 1}};
  const std::string init_path = dir.file("VeltrinInit.json");
  common::write_file_atomic(init_path, init.dump(2), 0600);

  emu::Emulator emulator(emu::Options{ns_emu, host.b});
  auto& tunnel = emu::UmtTunnel::attach(emulator.add_device(kBenchOlt), emu::TunnelConfig{emu::parse_mac(controller)});
  emu::InstantDhcpServer dhcp(tunnel, emu::InstantDhcpConfig{{emu::umt::c_tag(300)}});
  std::unique_ptr<testkit::peers::Kea4Server> kea;
  emu::UmtTunnel* kea_tunnel = nullptr;
  if (testkit::peers::find_program("kea-dhcp4")) {
    const std::string ns_srv = net.add_namespace();
    const testkit::VethPair nni = net.add_veth(ns_srv, ns_emu);
    testkit::add_address(ns_srv, nni.a, "10.77.0.1/16");
    testkit::peers::Kea4Options ko{ns_srv, nni.a};
    ko.pool = "10.77.1.1 - 10.77.250.250";
    kea = std::make_unique<testkit::peers::Kea4Server>(ko);
    kea_tunnel = &emu::UmtTunnel::attach(emulator.add_device(kBenchKeaOlt), emu::TunnelConfig{emu::parse_mac(controller)});
    kea_tunnel->set_nni_port({nni.b, "", {emu::umt::c_tag(300)}});
  }
  emulator.start();

  testkit::peers::PeerProcess relay(
      testkit::peers::SpawnOptions({ZENDRIK_PATH, "-c", init_path}, ns_ctl, {"MONGOC_DISABLE_SHM=1"}, dir.path()));
  if (!relay.wait_for_output("Controller PPPoE engine enable is not configured", std::chrono::seconds(20))) {
    std::printf("relay_dhcp: zendrik did not start:\n%s\n", relay.output().c_str());
    return 1;
  }

  auto runs = [&](emu::UmtTunnel& t, const char* server_name, uint8_t mac_base) {
    std::printf("relay_dhcp: %zu DORA sessions per run through zendrik to %s\n", sessions, server_name);
    std::printf("%-10s %12s %10s %18s\n", "in flight", "sessions/s", "failed", "CPU s / 1000 sess");
    for (size_t r = 0; r < windows.size(); ++r) {
      emu::SwarmPorts p;
      p.ports = kPortsPerRun;
      p.first_channel = static_cast<uint16_t>(1025 + kPortsPerRun * r);
      p.first_vid = static_cast<uint16_t>(100 + kPortsPerRun * r);
      p.clients = sessions;
      p.first_mac = emu::Mac{0x02, mac_base, static_cast<uint8_t>(r + 1), 0, 0, 0};
      p.window = windows[r];
      emu::DhcpSwarm swarm(t, p);
      const double cpu0 = cpu_seconds(relay.pid());
      swarm.start();
      const bool all = swarm.wait_done(std::chrono::seconds(120));
      const double cpu = cpu_seconds(relay.pid()) - cpu0;
      const emu::SwarmFigures f = swarm.figures();
      std::printf("%-10zu %12.0f %10zu %18.3f%s\n", windows[r], f.per_second(), f.failed + (sessions - f.done),
                  f.done ? 1000.0 * cpu / static_cast<double>(f.done) : 0.0, all ? "" : "  (not all finished)");
    }
  };
  runs(tunnel, "the emulator's instant DHCP server", 0x10);
  if (kea_tunnel)
    runs(*kea_tunnel, "kea-dhcp4", 0x11);
  else
    std::printf("relay_dhcp: kea-dhcp4 is not installed, its runs are left out\n");
  relay.stop();
  emulator.stop();
  return 0;
}
