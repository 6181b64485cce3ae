#pragma once
// An emulated OLT over a veth pair that the API adopts on its production
// parts, with the PON port model and, when a test asks, the object model.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/netns.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/orvik_api.h"

namespace wuro::olt_testing {

// Both discovery steps of a refresh find the OLT at once: discovery is not
// what these tests are about.
class FoundDiscovery final : public OltDiscovery {
 public:
  nlohmann::ordered_json umtOlts(const std::string& mac, common::Clock::duration) override {
    return nlohmann::ordered_json{{mac, nullptr}};
  }
  std::vector<DiscoveredOlt> oamOlts(const std::string& mac, common::Clock::duration) override {
    return {DiscoveredOlt{mac, "veth", PaxuVersion{1, 1, 0}}};
  }
};

struct AdoptOptions {
  std::string release = "R4.1.0";
  emu::PonMode mode = emu::PonMode::Epon;
  bool object_model = false;
  std::optional<int> enable_timeout;
  bool verbose = false;  // the library's verbose frame dumps
  // A test clock for the library (null: the process clock); the adoption
  // is pumped on it.
  common::ManualClock* clock = nullptr;
};

class AdoptedOltNet : public net_testing::EmulatorNetTest<> {
 protected:
  explicit AdoptedOltNet(std::string olt_mac) : olt_mac_(std::move(olt_mac)) {}

  void SetUp() override {
    TESTKIT_NEED_ROOT();
    open_net();
    p_ = &emu::PaxuPersonality::attach(emu_->add_device(olt_mac_));
    preload_inventory(*p_);
    p_->set_reset_quiet(std::chrono::milliseconds(0));
  }
  void TearDown() override {
    olt_.reset();
    if (api_) api_->cleanup();
    api_.reset();
    objects_.reset();
    model_.reset();
    EmulatorNetTest::TearDown();
  }

  // Starts the emulator and lets the API adopt the OLT; null when it fails.
  std::shared_ptr<Olt> adopt_with(const AdoptOptions& a) {
    p_->set_firmware_release(a.release, "a1b2c3d");
    emu::PonPortOptions po;
    po.mode = a.mode;
    po.mac = emu::parse_mac(pon::kPonMac);
    model_ = std::make_unique<emu::OltPonPortModel>(*p_, po);
    if (a.object_model) objects_ = std::make_unique<emu::OltObjectModel>(*p_);
    start_emulator();
    auto o = std::make_shared<Options>();
    o->interface = veth_.a;
    o->interfaceNamespace = lib_ns_;
    o->discoverOnus = false;
    if (a.enable_timeout) o->enableTimeout = *a.enable_timeout;
    o->verbose = a.verbose;
    OrvikApiServices s;
    s.exit = [](int status) { ADD_FAILURE() << "exit " << status; };
    s.olt_services.discovery = std::make_shared<FoundDiscovery>();
    s.clock = a.clock;
    s.olt_services.clock = a.clock;
    api_ = std::make_unique<OrvikApi>(o, std::move(s));
    p_->set_host(emu::parse_mac(api_->getInterfaceAddress()));
    const auto make = [&] { return api_->Olt(olt_mac_, nullptr, std::vector<unsigned>{1, 1, 0}, true); };
    olt_ = a.clock ? net_testing::pumped(*a.clock, make, std::chrono::seconds(60), "the adoption") : make();
    return olt_;
  }

  std::string olt_mac_;
  emu::PaxuPersonality* p_ = nullptr;
  std::unique_ptr<emu::OltPonPortModel> model_;
  std::unique_ptr<emu::OltObjectModel> objects_;
  std::unique_ptr<OrvikApi> api_;
  std::shared_ptr<Olt> olt_;
};

}  // namespace wuro::olt_testing
