#pragma once
// An emulated OLT with the initial values of a firmware release and PON
// mode, for tests and benchmarks of the controller's passes.

#include <cstdint>
#include <memory>
#include <string>

#include "testing/emulator/olt_cascading_model.h"
#include "testing/emulator/olt_device_model.h"
#include "testing/emulator/olt_eth_port_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/support/wuro/wuro3/olt_testing.h"

namespace veltrin::testing {

// The emulator's models of one OLT: PON port, device readings, ETH port and
// its cascading leaves (none below R3.0.0; no shaping: there is no object
// model). They hook into the personality, which must outlive them.
struct OltPreload {
  std::unique_ptr<testkit::emu::OltPonPortModel> pon;
  std::unique_ptr<testkit::emu::OltDeviceModel> device;
  std::unique_ptr<testkit::emu::OltEthPortModel> eth;
  std::unique_ptr<testkit::emu::OltCascadingModel> casc;
};

// The initial values of an OLT of that firmware release ("R4.1.0") and PON
// mode: inventory, running release, the PON port in that mode (its MAC
// olt_testing's pon::kPonMac), readings, the ETH port with an empty host
// switch table, cascading disabled, and the PHY values of the default
// configuration.
inline OltPreload preload_olt(testkit::emu::PaxuPersonality& p, const std::string& release,
                              testkit::emu::PonMode mode) {
  wuro::olt_testing::preload_inventory(p);
  p.set_firmware_release(release, "a1b2c3d");
  OltPreload m;
  testkit::emu::PonPortOptions po;
  po.mode = mode;
  po.mac = testkit::emu::parse_mac(wuro::olt_testing::pon::kPonMac);
  m.pon = std::make_unique<testkit::emu::OltPonPortModel>(p, po);
  // ---- PON PHY settings ----
  // The PHY values the default OLT-CFG asks, as the OLT's own: a pass over a
  // default-configured OLT then has no PHY change to make (which would
  // switch the PON port off or reset the OLT). RAM values set here survive
  // a reset.
  {
    namespace L = testkit::emu::pon_leaf;
    namespace ec = testkit::emu::paxu::ec;
    auto pp = [](uint8_t branch, uint16_t leaf) {
      return testkit::emu::PaxuAttrKey{testkit::emu::paxu::obj::kPonPort, 0, branch, leaf};
    };
    constexpr uint64_t kDisabled = 2;
    if (mode == testkit::emu::PonMode::Gpon) {
      p.set(pp(L::kBranchPloam, L::kPloamDsFecMode), ec::ui(kDisabled));
      p.set(pp(L::kBranchPloam, L::kPloamGrantSpacing), ec::ui(32));
    } else {
      p.set(pp(L::kBranchMpcp, L::kMpcpDsFecMode), ec::ui(kDisabled));
      p.set(pp(L::kBranchMpcp, L::kUsFecMode), ec::ui(kDisabled));
      for (uint16_t leaf : {L::kSyncTime, L::kLaserOnTime, L::kLaserOffTime}) p.set(pp(L::kBranchMpcp, leaf), ec::ui(8));
    }
  }
  m.device = std::make_unique<testkit::emu::OltDeviceModel>(p);
  m.eth = std::make_unique<testkit::emu::OltEthPortModel>(p);
  m.casc = std::make_unique<testkit::emu::OltCascadingModel>(p);
  return m;
}

}  // namespace veltrin::testing
