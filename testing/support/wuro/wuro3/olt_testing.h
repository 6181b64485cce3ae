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


// PON Port 0 leaves, laid out by hand (object type, branch, leaf), until the
// emulator has a PON port of its own.
namespace pon {
inline emu::PaxuAttrKey pp(uint8_t branch, uint16_t leaf) { return key(emu::paxu::obj::kPonPort, branch, leaf); }
inline constexpr uint8_t kPort = 0x07, kMpcp = 0xCC, kPloam = 0x10, kProt = 0x05, kOam = 0x0A, kL2 = 0x5D;
inline constexpr uint8_t kPrioMap = 0x7A;
inline const emu::PaxuAttrKey kAdmin = pp(kPort, 0x0001), kMtu = pp(kPort, 0x0003), kMac = pp(kPort, 0x0004);
inline const emu::PaxuAttrKey kOper = pp(kPort, 0x0009), kAutoBase = pp(kPort, 0x000B);
inline const emu::PaxuAttrKey kMaxRtt = pp(kPort, 0x000D), kSfpIgnore = pp(kPort, 0x0011);
inline const emu::PaxuAttrKey kLearning = pp(kL2, 0x0005);
inline const emu::PaxuAttrKey kEGrant = pp(kMpcp, 0x0001), kLaserOn = pp(kMpcp, 0x0002), kLaserOff = pp(kMpcp, 0x0003);
inline const emu::PaxuAttrKey kSync = pp(kMpcp, 0x0004), kEDiscState = pp(kMpcp, 0x0005);
inline const emu::PaxuAttrKey kEDiscPeriod = pp(kMpcp, 0x0006), kUsFec = pp(kMpcp, 0x0009);
inline const emu::PaxuAttrKey kEDsFec = pp(kMpcp, 0x000A), kUnprovMac = pp(kMpcp, 0x000B);
inline const emu::PaxuAttrKey kZeroOverhead = pp(kMpcp, 0x000C), kESpeedCap = pp(kMpcp, 0x000E);
inline const emu::PaxuAttrKey kESpeedSel = pp(kMpcp, 0x000F);
inline const emu::PaxuAttrKey kKeyPeriod = pp(kPloam, 0x0001), kGGrant = pp(kPloam, 0x0002);
inline const emu::PaxuAttrKey kGDiscState = pp(kPloam, 0x0003), kGDiscPeriod = pp(kPloam, 0x0004);
inline const emu::PaxuAttrKey kGDsFec = pp(kPloam, 0x000A), kEncMode = pp(kPloam, 0x000B);
inline const emu::PaxuAttrKey kPonId = pp(kPloam, 0x000D), kUnprovOsn = pp(kPloam, 0x000F);
inline const emu::PaxuAttrKey kDegThresh = pp(kPloam, 0x00B4), kPonTag = pp(kPloam, 0x00B9);
inline emu::PaxuAttrKey burst_profile(int n) { return pp(kPloam, static_cast<uint16_t>(0x00B0 + n)); }
inline const emu::PaxuAttrKey kProtState = pp(kProt, 0x0001), kProtMode = pp(kProt, 0x0002);
inline const emu::PaxuAttrKey kLogicState = pp(kProt, 0x0003), kLogicPeriods = pp(kProt, 0x0004);
inline const emu::PaxuAttrKey kTrigger = pp(kProt, 0x0005), kClusterFail = pp(kProt, 0x0007);
inline const emu::PaxuAttrKey kHoldover = pp(kProt, 0x0008);
inline const emu::PaxuAttrKey kHbtxPeriod = pp(kOam, 0x0002), kHbtxTemplate = pp(kOam, 0x0003);
inline const emu::PaxuAttrKey kSharedPolicer = pp(kPrioMap, 0x0005);
inline constexpr const char* kPonMac = "02:00:00:00:0a:07";
inline emu::Bytes en(bool on) { return ec::ui(on ? 1 : 2); }
}  // namespace pon

// The PON port an EPON (or GPON) OLT's refresh reads, with settings a test
// can tell from defaults.
inline void preload_pon_port(emu::PaxuPersonality& p, bool epon = true) {
  using namespace pon;
  p.set(kAdmin, en(true));
  p.set(kOper, en(true));
  p.set(kMac, ec::mac(emu::parse_mac(kPonMac)));
  p.set(kMtu, ec::ui(2000));
  p.set(kMaxRtt, ec::ui(250));
  p.set(kLearning, ec::ui(64));
  p.set(kAutoBase, en(false));
  p.set(kSfpIgnore, en(false));
  p.set(kProtState, ec::ui(2));
  p.set(kProtMode, ec::ui(2));
  p.set(kLogicState, en(false));
  p.set(kTrigger, en(false));
  p.set(kLogicPeriods, ec::record({ec::ui(100), ec::ui(10)}));
  p.set(kClusterFail, ec::record({ec::ui(0), ec::ui(0)}));
  p.set(kHoldover, en(false));
  p.set(kSharedPolicer, en(true));
  if (epon) {
    p.set(dev(kPonMode), ec::ui(1));
    p.set(kEGrant, ec::ui(40));
    p.set(kLaserOn, ec::ui(16));
    p.set(kLaserOff, ec::ui(16));
    p.set(kSync, ec::ui(100));
    p.set(kEDiscState, en(true));
    p.set(kEDiscPeriod, ec::ui(1000));
    p.set(kUsFec, en(true));
    p.set(kEDsFec, en(true));
    p.set(kZeroOverhead, en(false));
  } else {
    p.set(dev(kPonMode), ec::ui(2));
    p.set(kGGrant, ec::ui(40));
    p.set(kGDiscState, en(true));
    p.set(kGDiscPeriod, ec::ui(1000));
    p.set(kGDsFec, en(true));
    p.set(kEncMode, ec::ui(0));
    p.set(kKeyPeriod, ec::ui(300));
    p.set(kPonId, ec::ui(5));
    p.set(kDegThresh, ec::record({ec::ui(20), ec::ui(100), ec::ui(30), ec::ui(200)}));
  }
}

}  // namespace wuro::olt_testing
