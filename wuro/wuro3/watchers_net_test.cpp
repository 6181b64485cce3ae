#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "testing/emulator/discovery_personality.h"
#include "testing/support/common/wait_testing.h"
#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/emulator.h"
#include "testing/netns.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/sniffers.h"
#include "wuro/wuro3/coroner.h"
#include "wuro/wuro3/solicit_listener.h"

namespace wuro {
namespace {

using namespace std::chrono_literals;
namespace emu = testkit::emu;

constexpr const char* kStation = "02:00:00:00:05:05";
constexpr const char* kOnuA = "02:00:00:00:0e:01";
constexpr const char* kOnuB = "02:00:00:00:0e:02";
const std::vector<std::string> kOlts{"02:00:00:00:01:01", "02:00:00:00:01:02"};

using common::eventually;

// The library on one end of a veth pair, the emulator on the other.
class WatchersNet : public net_testing::EmulatorNetTest<> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ASSERT_NO_FATAL_FAILURE(open_net());
    station_ = &emu::UmtSolicitor::attach(emu_->add_device(kStation));
    onu_a_ = &emu::DpoeOnu::attach(*emu_, kOnuA);
    onu_b_ = &emu::DpoeOnu::attach(*emu_, kOnuB);
    start_emulator();
    open_sniffers();
  }
  void TearDown() override {
    listener_.reset();
    coroner_.reset();
    EmulatorNetTest::TearDown();
  }

  void start_listener(common::Clock::duration period = 1s) {
    SolicitListener::Options o;
    o.sniffer = sniffers_->get_discovery_sniffer();
    ASSERT_TRUE(o.sniffer);
    ASSERT_TRUE(o.sniffer->wait_ready(5s));
    o.mgmt_interface = mgmt_;
    o.olt_macs = [] { return kOlts; };
    o.network_id = [] { return std::string("wuro-pon"); };
    o.socket = sniffers_->get_socket();
    o.period = period;
    listener_ = std::make_unique<SolicitListener>(std::move(o));
    listener_->start();
  }

  emu::Mac lib_mac() const { return emu::parse_mac(mgmt_->getMacAddress()); }

  emu::UmtSolicitor* station_ = nullptr;
  emu::DpoeOnu* onu_a_ = nullptr;
  emu::DpoeOnu* onu_b_ = nullptr;
  std::shared_ptr<GlobalSniffers>& sniffers_ = gs_;
  std::unique_ptr<SolicitListener> listener_;
  std::unique_ptr<Coroner> coroner_;
};

TEST_F(WatchersNet, SolicitGetsAHelloListingOurOlts) {
  start_listener();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(station_->send_solicit("wuro-pon"));
  // One period of the listener plus delivery; generous on a loaded machine.
  ASSERT_TRUE(station_->wait_hellos(1, 4s));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 3s);
  const auto h = station_->hellos()[0];
  EXPECT_EQ(h.src, lib_mac());
  EXPECT_EQ(h.dst, emu::parse_mac(kStation));
  EXPECT_EQ(h.network_id, "wuro-pon");
  EXPECT_EQ(h.device_type, 1);
  EXPECT_EQ(h.tunnel_remotes, (std::vector<emu::Mac>{emu::parse_mac(kOlts[0]), emu::parse_mac(kOlts[1])}));
  EXPECT_EQ(h.tunnel_locals, (std::vector<emu::Mac>{lib_mac(), lib_mac()}));
}

TEST_F(WatchersNet, SolicitsFromUsOrAnotherNetworkGetNoHello) {
  start_listener(200ms);
  ASSERT_TRUE(station_->send_solicit("wuro-pon", lib_mac()));
  ASSERT_TRUE(station_->send_solicit("other-net"));
  // Solicits are answered in arrival order: once the marker's Hello is
  // back, the two before it have been dealt with.
  ASSERT_TRUE(station_->send_solicit("wuro-pon"));
  ASSERT_TRUE(station_->wait_hellos(1, 5s));
  std::this_thread::sleep_for(500ms);  // a stray answer would follow within a period
  const auto hs = station_->hellos();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].network_id, "wuro-pon");
  EXPECT_EQ(listener_->hellos_sent(), 1);
  // No Hello went to our own MAC either (the veth pair shows it to the emulator).
  for (const auto& f : emu_->received()) {
    if (auto hello = emu::parse_received_hello(f.bytes)) {
      EXPECT_EQ(hello->dst, emu::parse_mac(kStation));
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  listener_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(WatchersNet, DyingGaspOfAKnownLinkIsRecordedAndCleared) {
  Coroner::Options o;
  o.mgmt_interface = mgmt_;
  o.known_link = [](const std::string& mac) { return mac == kOnuA; };
  coroner_ = std::make_unique<Coroner>(std::move(o));
  coroner_->start();
  // The sniffer may open a moment after start: repeat the event until seen.
  ASSERT_TRUE(eventually([&] {
    onu_a_->send_event_notification(true, lib_mac());
    return eventually([&] { return coroner_->is_onu_dead(kOnuA); }, 200ms);
  }));
  onu_b_->send_event_notification(true, lib_mac());
  onu_a_->send_event_notification(false, lib_mac());
  ASSERT_TRUE(eventually([&] { return !coroner_->is_onu_dead(kOnuA); }));
  EXPECT_FALSE(coroner_->is_onu_dead(kOnuB)) << "not a link of a managed OLT";
  EXPECT_TRUE(coroner_->dead_onus().empty());
  const auto t0 = std::chrono::steady_clock::now();
  coroner_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "bounded by the 1 s frame wait";
  EXPECT_FALSE(coroner_->running());
}

}  // namespace
}  // namespace wuro
