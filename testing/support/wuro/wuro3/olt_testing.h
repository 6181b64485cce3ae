#pragma once
// The emulated OLT's side of the OLT object's tests and benchmark: store
// keys laid out by hand and the inventory a refresh reads.

#include <string>
#include <utility>
#include <vector>

#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_personality.h"

namespace wuro::olt_testing {

namespace emu = testkit::emu;
namespace ec = testkit::emu::paxu::ec;

// Store keys of the emulated OLT, laid out by hand.
inline emu::PaxuAttrKey dev(uint16_t leaf) { return {emu::paxu::obj::kDevice, 0, emu::paxu::kBranchDevice, leaf}; }
inline emu::PaxuAttrKey key(uint16_t object, uint8_t branch, uint16_t leaf) { return {object, 0, branch, leaf}; }
inline const emu::PaxuAttrKey kMaxLinks = key(emu::paxu::obj::kPonPort, 0x07, 0x0006);
inline const emu::PaxuAttrKey kAgingLimit = key(emu::paxu::obj::kDevice, 0x5D, 0x0004);
inline const emu::PaxuAttrKey kProductionCode = key(emu::paxu::obj::kDevice, 0xCD, 0x0028);
inline constexpr uint16_t kPonMode = 0x0002, kManufacturerInfo = 0x0006, kVendorName = 0x0009;
inline constexpr uint16_t kModelNumber = 0x000A, kHardwareRevision = 0x000B, kVendorSerial = 0x0012;
inline constexpr uint16_t kMgmtVid = 0x0023, kMgmtTpid = 0x0026;
inline constexpr uint16_t kMgmtLock = 0x002E, kCookies = 0x0031, kActionReset = 0x7001;

// A Cookies table value: one record of two octet fields per row.
inline emu::Bytes cookies(const std::vector<std::pair<std::string, std::string>>& rows) {
  emu::Bytes out;
  for (const auto& [k, v] : rows) {
    emu::Bytes row = ec::sequence({ec::text(k), ec::text(v)});
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// An R4.1.0 EPON OLT's inventory.
inline void preload_inventory(emu::PaxuPersonality& p) {
  using S = emu::PaxuStore;
  p.set_firmware_release("R4.1.0", "a1b2c3d");
  emu::OltFirmwareVersion boot;
  boot.release = "R1.2.0";
  boot.build_sha = "b00b5ee";
  p.set_bootloader(boot);
  p.set(kMaxLinks, ec::ui(512));
  p.set(dev(kPonMode), ec::ui(1));
  p.set(dev(kVendorSerial), ec::text("VSN0001"));
  p.set(S::Syst, dev(kVendorSerial), ec::octets({'M', 'S', 'N', '9', 0, 0}));
  p.set(dev(kManufacturerInfo),
        ec::text("Serial #: SER123 Firmware: 4.1.0.7 Build: Jan  2 2026 (rel) Bitstream: f1b17 x"));
  p.set(dev(kVendorName), ec::text("OrViK"));
  p.set(S::Pers, dev(kModelNumber), ec::text("MODEL-P"));
  p.set(S::Syst, dev(kModelNumber), ec::text("MODEL-S"));
  p.set(S::Syst, kProductionCode, ec::text("PC-42"));
  p.set(S::Pers, dev(kHardwareRevision), ec::text("HW-3"));
  p.set(kAgingLimit, ec::ui(300));
  p.set(dev(kMgmtTpid), ec::ui(0x8100));
  p.set(dev(kMgmtVid), ec::ui(100));
  p.set(dev(kCookies), cookies({{"", ""}}));
}

}  // namespace wuro::olt_testing
