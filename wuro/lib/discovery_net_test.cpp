#include <gtest/gtest.h>

#include "common/clock.h"
#include "testing/support/common/logging_testing.h"
#include "testing/emulator/discovery_personality.h"
#include "testing/emulator/emulator.h"
#include "testing/netns.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/oam_discovery.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/umt_discovery.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace emu = testkit::emu;

// A discovery gets 20 s of real time before the test fails.
template <class F>
auto pumped(common::ManualClock& clock, F fn) {
  return net_testing::pumped(clock, std::move(fn), 20s, "the discovery");
}

class DiscoveryNet : public net_testing::EmulatorNetTest<> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ASSERT_NO_FATAL_FAILURE(open_net());
    open_sniffers(nullptr, &clock_);
  }

  emu::DiscoveryPersonality* add_olt(const char* mac, emu::DiscoveryConfig c) {
    auto p = std::make_unique<emu::DiscoveryPersonality>(std::move(c));
    auto* raw = p.get();
    emu_->add_device(mac).add(std::move(p));
    return raw;
  }

  // The sniffers start (and wait for their sockets on the test clock) before
  // the pump runs, so no frame goes out ahead of its receive filter.
  void start() {
    start_emulator();
    gs_->get_info_sniffer();
    gs_->get_discovery_sniffer();
  }

  size_t info_pdus_to(const char* mac) const {
    const emu::Mac m = emu::parse_mac(mac);
    size_t n = 0;
    for (const auto& f : emu_->received())
      if (f.dst() == m && f.bytes.size() > 17 && f.bytes[14] == 3 && f.bytes[17] == 0) ++n;
    return n;
  }

  UmtDiscoveryParams umt_params() {
    UmtDiscoveryParams p;
    p.sniffer = gs_->get_discovery_sniffer().get();
    p.socket = gs_->get_socket();
    p.clock = &clock_;
    return p;
  }

  static constexpr const char* kOlt1 = "02:00:00:00:01:01";
  static constexpr const char* kOlt2 = "02:00:00:00:01:02";
  static constexpr const char* kOlt3 = "02:00:00:00:01:03";
  static constexpr const char* kOther = "02:00:00:00:0f:0f";

  common::ManualClock clock_;
};

TEST_F(DiscoveryNet, ThreeOltsAnswerOneSolicit) {
  const std::string host = mgmt_->getMacAddress();
  emu::DiscoveryConfig unmanaged;
  emu::DiscoveryConfig ours;
  ours.managers = std::vector<emu::Mac>{emu::parse_mac(host)};
  emu::DiscoveryConfig theirs;
  theirs.managers = std::vector<emu::Mac>{emu::parse_mac(kOther)};
  emu::DiscoveryPersonality* olts[] = {add_olt(kOlt1, unmanaged), add_olt(kOlt2, ours), add_olt(kOlt3, theirs)};
  start();

  LogCapture log("WURO");
  const ordered_json hellos = pumped(clock_, [&] { return performUmtDiscovery(mgmt_.get(), umt_params()); });
  for (auto* o : olts) EXPECT_EQ(o->hellos_sent(), 1) << "one broadcast Solicit reached every OLT";
  ASSERT_EQ(hellos.size(), 3u) << hellos.dump();
  EXPECT_EQ(hellos[kOlt1]["Network ID"], "wuro-pon");
  EXPECT_EQ(hellos[kOlt1]["Local MAC Address"], kOlt1);
  EXPECT_TRUE(log.has(Level::Debug, "HELLO responses received from OLTs"));

  EXPECT_EQ(umt_unmanaged_olts(hellos), std::vector<std::string>{kOlt1});
  EXPECT_EQ(umt_managed_olts(hellos), (ordered_json{{kOlt1, ""}, {kOlt2, host}, {kOlt3, kOther}}));
  EXPECT_EQ(umt_topology(hellos), (ordered_json{{host, {kOlt2}}, {kOther, {kOlt3}}}));

  // The look-ups that run their own discovery agree.
  EXPECT_EQ(pumped(clock_, [&] { return getUnmanagedOlts(mgmt_.get(), umt_params()); }),
            std::vector<std::string>{kOlt1});
  EXPECT_EQ(pumped(clock_, [&] { return getUmtOlts(mgmt_.get(), umt_params()); })[kOlt2], host);
  EXPECT_EQ(pumped(clock_, [&] { return getUmtTopology(mgmt_.get(), umt_params()); })[kOther],
            ordered_json::array({kOlt3}));
}

TEST_F(DiscoveryNet, UnicastSolicitAndAMalformedTunnelList) {
  const std::string host = mgmt_->getMacAddress();
  emu::DiscoveryConfig bad;
  bad.managers = std::vector<emu::Mac>{emu::parse_mac(host)};
  bad.fault = emu::DiscoveryFault::MalformedTunnel;
  add_olt(kOlt1, bad);
  add_olt(kOlt2, emu::DiscoveryConfig{});
  start();

  UmtDiscoveryParams p = umt_params();
  p.dmac = kOlt1;
  const ordered_json hellos = pumped(clock_, [&] { return performUmtDiscovery(mgmt_.get(), p); });
  ASSERT_EQ(hellos.size(), 1u) << hellos.dump();
  EXPECT_EQ(hellos[kOlt1]["Tunnel List"],
            ordered_json::parse(R"([{"Remote Address": ")" + host +
                                R"(", "Local Address": "02:00:00:00:01:01", "Client Protocol": 3}])"));
  EXPECT_EQ(umt_managed_olts(hellos)[kOlt1], host);
}

TEST_F(DiscoveryNet, GoodOltCompletesInTheSecondPass) {
  auto* olt = add_olt(kOlt1, emu::DiscoveryConfig{});
  start();
  LogCapture log("WURO");
  const auto found = pumped(clock_, [&] { return discoverOltsViaOam(*mgmt_, kOlt1, std::chrono::seconds(10), false, gs_.get(), &clock_); });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (DiscoveredOlt{kOlt1, mgmt_->getName(), PaxuVersion{1, 1, 0}}));
  EXPECT_TRUE(olt->stable());
  // The initiating PDU and two passes.
  EXPECT_EQ(info_pdus_to(kOlt1), 3u);
  EXPECT_EQ(log.count_exact(Level::Info, fmt::format("OLT {}  Discovered on Interface {}", kOlt1, mgmt_->getName())), 1u);
}

TEST_F(DiscoveryNet, AnOltCompletesEveryNewHandshake) {
  // As after an OLT object was deleted and the OLT is adopted again.
  add_olt(kOlt1, emu::DiscoveryConfig{});
  start();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    LogCapture log("WURO");
    const auto found = pumped(clock_, [&] { return discoverOltsViaOam(*mgmt_, kOlt1, std::chrono::seconds(10), false, gs_.get(), &clock_); });
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].mac, kOlt1);
    EXPECT_FALSE(log.has(Level::Warning, "dropping OLT"));
    EXPECT_EQ(info_pdus_to(kOlt1), 3u * static_cast<size_t>(round));
  }
}

TEST_F(DiscoveryNet, RefusedOlts) {
  struct Case {
    const char* mac;
    emu::DiscoveryFault fault;
    const char* message;
  };
  const Case cases[] = {
      {kOlt1, emu::DiscoveryFault::PaxuVersion100, "PAXU Version 1.0.0 is not supported - dropping OLT 02:00:00:00:01:01"},
      {kOlt2, emu::DiscoveryFault::BadFlags, "Flags are not set to expected value - dropping OLT 02:00:00:00:01:02"},
      {kOlt3, emu::DiscoveryFault::MissingTlv, "Missing an expected Info TLV - dropping OLT 02:00:00:00:01:03"},
  };
  for (const auto& c : cases) {
    emu::DiscoveryConfig cfg;
    cfg.fault = c.fault;
    add_olt(c.mac, cfg);
  }
  start();
  for (const auto& c : cases) {
    LogCapture log("WURO");
    const auto found = pumped(clock_, [&] { return discoverOltsViaOam(*mgmt_, c.mac, std::chrono::seconds(10), false, gs_.get(), &clock_); });
    EXPECT_TRUE(found.empty()) << c.message;
    EXPECT_EQ(log.count_exact(Level::Warning, c.message), 1u) << c.message;
    EXPECT_EQ(info_pdus_to(c.mac), 1u) << "refused on its first answer: " << c.message;
  }
}

TEST_F(DiscoveryNet, SilentOltIsGivenUpAfterTenPasses) {
  emu::DiscoveryConfig cfg;
  cfg.fault = emu::DiscoveryFault::Silent;
  auto* olt = add_olt(kOlt1, cfg);
  start();
  LogCapture log("WURO");
  const auto t0 = clock_.now();
  const auto found = pumped(clock_, [&] { return discoverOltsViaOam(*mgmt_, kOlt1, std::chrono::seconds(10), false, gs_.get(), &clock_); });
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(olt->info_answers(), 1);
  EXPECT_EQ(info_pdus_to(kOlt1), 1u + kOamDiscoveryPasses);
  EXPECT_GE(clock_.now() - t0, kOamDiscoveryPasses * kOamDiscoveryReplyWait);
  EXPECT_EQ(log.count_exact(Level::Error, "OLT 02:00:00:00:01:01  Unable to complete OAM Discovery for OLT.  "
                                          "Last State was SEND_LOCAL_REMOTE"),
            1u);
  EXPECT_EQ(log.count(Level::Warning, "Timed out Waiting for frames from 02:00:00:00:01:01"),
            static_cast<size_t>(kOamDiscoveryPasses));
}

}  // namespace
}  // namespace wuro
