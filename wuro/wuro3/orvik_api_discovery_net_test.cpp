#include "wuro/wuro3/orvik_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "testing/support/common/logging_testing.h"
#include "testing/emulator/discovery_personality.h"
#include "testing/emulator/emulator.h"
#include "testing/netns.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "wuro/lib/netns.h"
#include "testing/support/wuro/wuro3/olt_test_fixture.h"

namespace wuro {
namespace {

using namespace olt_testing;
using namespace std::chrono_literals;
using common::logging::Level;
using common::logging::LogCapture;

constexpr const char* kOlt2 = "02:00:00:00:0a:02";
constexpr const char* kTheirOlt = "02:00:00:00:0a:03";
constexpr const char* kEmptyListOlt = "02:00:00:00:0a:04";
constexpr const char* kBrokenOlt = "02:00:00:00:0a:05";
constexpr const char* kThirdHost = "02:00:00:00:0d:01";
constexpr double kCollect = 5;  // seconds of the API's test clock

// Every adopted OLT passes both discovery steps of its refresh at once.
// Any thread.
class EchoDiscovery final : public OltDiscovery {
 public:
  json umtOlts(const std::string& mac, double) override { return json{{mac, nullptr}}; }
  std::vector<DiscoveredOlt> oamOlts(const std::string& mac, double) override {
    return {DiscoveredOlt{mac, "veth", PaxuVersion{1, 1, 0}}};
  }
};

// Key order is arrival order of the Hellos; compare without it.
nlohmann::json unordered(const json& j) { return nlohmann::json::parse(j.dump()); }

std::set<std::string> keys(const json& j) {
  std::set<std::string> out;
  for (const auto& [k, v] : j.items()) out.insert(k);
  return out;
}

std::set<std::string> addresses(const std::vector<std::shared_ptr<Olt>>& olts) {
  std::set<std::string> out;
  for (const auto& o : olts) out.insert(o->address);
  return out;
}

// The API on one end of a veth pair; on the other, in a namespace of its
// own, the emulated peers of UMT discovery: OLTs and other controllers.
// The OLTs the API adopts answer PAXU in-process (two of them: kOlt and
// kOlt2), as in the other API tests.
class OrvikApiDiscovery : public OltFixture {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    veth_ = net_testing::join_namespaces(net_, lib_ns_, emu_ns_);
    auto o = std::make_shared<Options>();
    o->interface = veth_.a;
    o->interfaceNamespace = lib_ns_;
    o->discoverOnus = false;
    options_ = o;
    umt_ = std::make_unique<emu::Emulator>(emu::Options{emu_ns_, veth_.b});

    emu::PaxuOptions po;
    po.clock = &clock_;
    olt2_emu_ = &emu::PaxuPersonality::attach(emu_.add_device(kOlt2), po);
    preload_inventory(*olt2_emu_);
    for (auto* p : {olt_emu_, olt2_emu_}) {
      p->set_host(emu::parse_mac(kHost));
      p->set_reset_quiet(0ms);
    }
    services_.discovery = std::make_shared<EchoDiscovery>();
    services_.make_paxu = [this](const std::string& mac) {
      return mac == kBrokenOlt ? nullptr : transport(mac);
    };
  }
  void TearDown() override {
    api_.reset();
    umt_.reset();
    setNetworkNamespace("");
  }

  OrvikApi& api() {
    if (!api_) {
      OrvikApiServices s;
      s.clock = &api_clock_;
      s.exit = [](int status) { ADD_FAILURE() << "exit " << status; };
      s.olt_services = services_;
      api_ = std::make_unique<OrvikApi>(options_, std::move(s));
      host_ = api_->getInterfaceAddress();
    }
    return *api_;
  }
  emu::Mac host() {
    api();
    return emu::parse_mac(host_);
  }

  // An emulated OLT on the UMT side; `holders` as DiscoveryConfig::managers.
  emu::DiscoveryPersonality& umt_olt(const char* mac, std::optional<std::vector<emu::Mac>> holders) {
    emu::DiscoveryConfig c;
    c.managers = std::move(holders);
    c.controller_priority = 0;
    c.max_tunnels = 1;
    return emu::DiscoveryPersonality::attach(umt_->add_device(mac), c);
  }
  emu::UmtController& umt_controller(const char* mac, std::optional<std::vector<emu::Mac>> olts) {
    emu::UmtControllerConfig c;
    c.olts = std::move(olts);
    return emu::UmtController::attach(umt_->add_device(mac), c);
  }
  void start_peers() {
    api();
    umt_->start();
  }

  // Each discovery gets 30 s of real time; the API's clock moves on while
  // its threads wait.
  template <class F>
  auto pumped(F fn) {
    return net_testing::pumped(api_clock_, std::move(fn), 30s, "the UMT discovery");
  }

  testkit::NetnsFixture net_;
  std::string lib_ns_, emu_ns_;
  testkit::VethPair veth_;
  std::unique_ptr<emu::Emulator> umt_;
  emu::PaxuPersonality* olt2_emu_ = nullptr;
  common::ManualClock api_clock_;
  std::unique_ptr<OrvikApi> api_;
  std::string host_;
};

TEST_F(OrvikApiDiscovery, TopologyHasEveryPeerByMacButThisHost) {
  umt_olt(kOlt, std::vector<emu::Mac>{host()});
  umt_olt(kOlt2, std::nullopt);
  umt_olt(kTheirOlt, std::vector<emu::Mac>{emu::parse_mac(kOtherHost), emu::parse_mac(kThirdHost)});
  umt_controller(kOtherHost, std::vector<emu::Mac>{emu::parse_mac(kTheirOlt)});
  // A station answering with this host's own MAC: never part of the result.
  umt_olt(host_.c_str(), std::nullopt);
  start_peers();

  LogCapture cap("WURO");
  const json topo = pumped([&] { return api().getUmtTopology(std::nullopt, kCollect); });
  EXPECT_TRUE(cap.has(Level::Debug, "Discovering UMT Topology for 5 seconds..."));
  EXPECT_EQ(keys(topo), (std::set<std::string>{kOlt, kOlt2, kTheirOlt, kOtherHost})) << topo.dump();

  for (const char* peer : {kOlt, kOtherHost})
    for (const char* k : {"Controller Priority", "Device Type", "Max Tunnel Count", "Network ID",
                          "Supported Client Protocols", "Tunnel List"})
      EXPECT_TRUE(topo[peer].contains(k)) << peer << " lacks " << k;
  EXPECT_EQ(topo[kOlt]["Device Type"], "Orvik OLT");
  EXPECT_EQ(topo[kOlt]["Controller Priority"], 0);
  EXPECT_EQ(topo[kOlt]["Max Tunnel Count"], 1);
  EXPECT_EQ(topo[kOlt]["Network ID"], "wuro-pon");
  EXPECT_EQ(topo[kOlt]["Supported Client Protocols"], json::array({3}));
  EXPECT_EQ(topo[kOlt]["Tunnel List"],
            json::array({{{"Remote Address", host_}, {"Local Address", kOlt}, {"Client Protocol", 3}}}));
  EXPECT_FALSE(topo[kOlt2].contains("Tunnel List"));
  // The holder is the first tunnel record; an OLT names itself local.
  ASSERT_EQ(topo[kTheirOlt]["Tunnel List"].size(), 2u);
  EXPECT_EQ(topo[kTheirOlt]["Tunnel List"][0]["Remote Address"], kOtherHost);
  EXPECT_EQ(topo[kTheirOlt]["Tunnel List"][0]["Local Address"], kTheirOlt);
  // A controller names itself local and its OLT remote.
  EXPECT_EQ(topo[kOtherHost]["Device Type"], "Orvik ME");
  EXPECT_EQ(topo[kOtherHost]["Controller Priority"], 128);
  EXPECT_EQ(topo[kOtherHost]["Max Tunnel Count"], 255);
  EXPECT_EQ(topo[kOtherHost]["Tunnel List"],
            json::array({{{"Remote Address", kTheirOlt}, {"Local Address", kOtherHost}, {"Client Protocol", 3}}}));

  // Controllers only, each OLT once however many Hellos name it.
  const json mes = pumped([&] { return api().getUmtMEs(std::nullopt, kCollect); });
  EXPECT_TRUE(cap.has(Level::Info, "Getting UMT Peer information for 5 seconds..."));
  EXPECT_EQ(unordered(mes), unordered(json{{host_, {kOlt}}, {kOtherHost, {kTheirOlt}}, {kThirdHost, {kTheirOlt}}}))
      << mes.dump();
}

TEST_F(OrvikApiDiscovery, DiscoverOltsFindsFreeOltsAndThisHostsOwn) {
  umt_olt(kOlt, std::vector<emu::Mac>{host()});
  umt_olt(kOlt2, std::nullopt);
  umt_olt(kEmptyListOlt, std::vector<emu::Mac>{});
  umt_olt(kTheirOlt, std::vector<emu::Mac>{emu::parse_mac(kOtherHost)});
  umt_controller(kOtherHost, std::vector<emu::Mac>{emu::parse_mac(kTheirOlt)});
  // A controller without a Tunnel List is no free OLT.
  umt_controller(kThirdHost, std::nullopt);
  start_peers();

  const std::vector<std::vector<std::string>> expected{
      {kOlt, veth_.a, ""}, {kOlt2, veth_.a, ""}, {kEmptyListOlt, veth_.a, ""}};
  auto sorted = [](std::vector<std::vector<std::string>> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  LogCapture cap("WURO");
  EXPECT_EQ(sorted(pumped([&] { return api().discoverOlts(std::nullopt, kCollect); })), expected);
  EXPECT_TRUE(cap.has(Level::Info, "Starting OLT Discovery using UMT for 5 seconds..."));
  // Named explicitly, the interface gets a transmit socket of its own.
  EXPECT_EQ(sorted(pumped([&] { return api().discoverOlts(veth_.a, kCollect); })), expected);

  const json holders = pumped([&] { return api().discoverOltsViaUmt(std::nullopt, kCollect); });
  EXPECT_EQ(unordered(holders),
            unordered(json{{kOlt, host_}, {kOlt2, nullptr}, {kEmptyListOlt, nullptr}, {kTheirOlt, kOtherHost}}))
      << holders.dump();
}

TEST_F(OrvikApiDiscovery, ProvisioningAddsNewOltsAndDropsLostOnes) {
  auto& a = umt_olt(kOlt, std::nullopt);
  auto& b = umt_olt(kOlt2, std::vector<emu::Mac>{});
  umt_olt(kTheirOlt, std::vector<emu::Mac>{emu::parse_mac(kOtherHost)});
  start_peers();

  const auto added = pumped([&] { return api().discoverAndProvisionOlts(nullptr, std::nullopt, kCollect); });
  EXPECT_EQ(addresses(added), (std::set<std::string>{kOlt, kOlt2}));
  EXPECT_EQ(addresses(api().getOlts()), (std::set<std::string>{kOlt, kOlt2}));
  for (const auto& o : added) {
    // Each new OLT works on a copy of the API's options.
    EXPECT_NE(o->getOptions(), api().get_options());
    EXPECT_EQ(o->getOptions()->interface, veth_.a);
  }
  auto first = api().getOltByAddress(kOlt);
  auto lost = api().getOltByAddress(kOlt2);
  ASSERT_TRUE(first && lost);

  // kOlt now names this host, kOlt2 is gone from the network.
  a.set_managers(std::vector<emu::Mac>{host()});
  b.set_silent(true);
  const int b_solicits = b.solicits_received();
  const size_t lost_lock_writes = lock_writes(*olt2_emu_).size();
  EXPECT_TRUE(pumped([&] { return api().discoverAndProvisionOlts(nullptr, std::nullopt, kCollect); }).empty());
  EXPECT_GT(b.solicits_received(), b_solicits) << "the silent OLT did receive the Solicit";
  EXPECT_EQ(api().getOlts(), std::vector<std::shared_ptr<Olt>>{first});
  EXPECT_TRUE(lost->getIsGone());
  EXPECT_FALSE(first->getIsGone());
  // A gone OLT is not sent its lock release.
  EXPECT_EQ(lock_writes(*olt2_emu_).size(), lost_lock_writes);

  // Held by another host now: dropped as well.
  a.set_managers(std::vector<emu::Mac>{emu::parse_mac(kOtherHost)});
  EXPECT_TRUE(pumped([&] { return api().discoverAndProvisionOlts(nullptr, std::nullopt, kCollect); }).empty());
  EXPECT_TRUE(api().getOlts().empty());
  EXPECT_TRUE(first->getIsGone());
}

TEST_F(OrvikApiDiscovery, AnOltWithoutTransportStopsNeitherAddingNorDropping) {
  umt_olt(kOlt, std::nullopt);
  umt_olt(kBrokenOlt, std::nullopt);
  umt_olt(kOlt2, std::nullopt).set_silent(true);
  start_peers();
  auto lost = pumped([&] { return api().Olt(kOlt2); });
  ASSERT_NE(lost, nullptr);

  LogCapture cap("WURO");
  const auto added = pumped([&] { return api().discoverAndProvisionOlts(nullptr, std::nullopt, kCollect); });
  EXPECT_EQ(addresses(added), std::set<std::string>{kOlt});
  EXPECT_TRUE(cap.has(Level::Error, std::string("Unable to add OLT ") + kBrokenOlt + " to WURO"));
  EXPECT_EQ(addresses(api().getOlts()), std::set<std::string>{kOlt});
  EXPECT_TRUE(lost->getIsGone());
}

}  // namespace
}  // namespace wuro
