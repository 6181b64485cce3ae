// The standalone emulator program as end-to-end runs use it: its emulated
// OLTs answer the library's discovery over a veth pair.

#include <gtest/gtest.h>

#include <thread>

#include "common/command.h"
#include "testing/netns.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/oam_discovery.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/umt_discovery.h"

namespace wuro {
namespace {

using namespace std::chrono_literals;

common::CommandOptions timeout(std::chrono::seconds s) {
  common::CommandOptions o;
  o.timeout = s;
  return o;
}

TEST(DeviceEmulatorProgram, OltsAnswerDiscoveryAndTheProgramStopsOnTime) {
  TESTKIT_NEED_ROOT();
  testkit::NetnsFixture fx;
  const std::string lib_ns = fx.add_namespace();
  const std::string emu_ns = fx.add_namespace();
  const auto veth = fx.add_veth(lib_ns, emu_ns);
  setNetworkNamespace(lib_ns);
  auto mgmt = std::make_shared<MgmtInterface>(veth.a);
  const std::string host = mgmt->getMacAddress();
  ASSERT_FALSE(host.empty());
  const char* kOlt1 = "02:00:00:00:02:01";
  const char* kOlt2 = "02:00:00:00:02:02";

  common::CommandResult run;
  std::thread program([&] {
    run = common::run_command({DEVICE_EMULATOR_PATH, "-n", emu_ns, "-i", veth.b, "--olt", kOlt1, "--olt", kOlt2,
                               "--manager", host, "--onu", "ABCD:1a2b3c4d", "--dpoe-onu", "02:00:00:00:0e:01,ports=2",
                               "-t", "12"},
                              timeout(30s));
  });
  {
    GlobalSniffers gs(mgmt, 0xA8C8, 0, nullptr);
    UmtDiscoveryParams p;
    p.sniffer = gs.get_discovery_sniffer().get();
    p.socket = gs.get_socket();
    p.collect_time = std::chrono::milliseconds(300);
    nlohmann::ordered_json hellos;
    // The program needs a moment to open its interface; ask until it answers.
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (hellos.size() < 2 && std::chrono::steady_clock::now() < limit) hellos = performUmtDiscovery(mgmt.get(), p);
    ASSERT_EQ(hellos.size(), 2u) << hellos.dump();
    EXPECT_EQ(umt_topology(hellos), (nlohmann::ordered_json{{host, {kOlt1, kOlt2}}}));

    const auto found = discoverOltsViaOam(*mgmt, kOlt2, std::chrono::seconds(10), false, &gs);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].version, (PaxuVersion{1, 1, 0}));
  }
  program.join();
  setNetworkNamespace("");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("2 OLT(s) with 1 ONU(s) each, 1 EPON ONU(s)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("received"), std::string::npos) << run.out;
}

TEST(DeviceEmulatorProgram, RefusesABadOnu) {
  const auto r = common::run_command({DEVICE_EMULATOR_PATH, "-i", "lo", "--olt", "02:00:00:00:02:01", "--onu", "ABCDE"},
                                     timeout(10s));
  EXPECT_EQ(r.exit_code, 2) << "a usage error";
  EXPECT_NE(r.err.find("VEND:serial-hex"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace wuro
