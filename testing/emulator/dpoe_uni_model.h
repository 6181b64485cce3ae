#pragma once
// The user ports of an emulated D-ONU: what each port starts with and which
// Sets of its settings and actions it takes. Auto-negotiation keeps the
// port's capability word and refuses to advertise a bit outside it; the
// other settings refuse widths and values the port cannot hold.
//
// Called by DpoeOnu with its lock held; plain functions over its store.

#include <cstdint>
#include <map>
#include <optional>

#include "testing/emulator/dpoe_personality.h"

namespace testkit::emu {

// Clause 30 leaves of a user port (hand-written).
namespace dpoe::c30 {
inline constexpr uint16_t kMacEnableStatus = 0x001A, kMacAddress = 0x001D, kPhyType = 0x0020;
inline constexpr uint16_t kMauMediaAvailable = 0x0047, kDuplexStatus = 0x005A;
}  // namespace dpoe::c30

// "DPoE Attributes" leaves of a user port's settings.
namespace dpoe::uni {
inline constexpr uint16_t kAutoNeg = 0x0105, kSaAdmission = 0x0106, kMinGuarantee = 0x0107, kMaxAllowed = 0x0108;
inline constexpr uint16_t kLocalSwitching = 0x010C, kMaxFrameSize = 0x0113, kEncryptionMode = 0x0403;
inline constexpr uint16_t kBcastRateLimit = 0x0601;
inline constexpr uint16_t kLoopbackEnable = 0x0603, kLoopbackDisable = 0x0604;  // actions
}  // namespace dpoe::uni

struct DpoeUniModel {
  using Store = std::map<DpoeAttrKey, Bytes>;
  // Values a user port starts with, for those not stored yet.
  static void preload(Store& store, const DpoeObject& port);
  // A Set of a user port's setting or action: the code to answer (a setting
  // is stored on kNoError; the caller records an action), or nullopt when
  // the leaf is not the model's.
  static std::optional<uint8_t> set(Store& store, const DpoeSetValue& v);
};

}  // namespace testkit::emu
