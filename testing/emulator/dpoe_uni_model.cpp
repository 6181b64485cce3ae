#include "testing/emulator/dpoe_uni_model.h"

namespace testkit::emu {

using namespace dpoe;

void DpoeUniModel::preload(Store& store, const DpoeObject& port) {
  auto put = [&](uint8_t br, uint16_t lf, Bytes v) { store.try_emplace({port, br, lf}, std::move(v)); };
  // reading: media available is 3, a MAC enabled is 1.
  put(branch::kClause30, c30::kMauMediaAvailable, Bytes{0x03});
  put(branch::kClause30, c30::kMacEnableStatus, Bytes{0x01});
  put(branch::kClause30, c30::kPhyType, Bytes{40});  // 1000BASE-T
}

std::optional<uint8_t> DpoeUniModel::set(Store& store, const DpoeSetValue& v) {
  const DpoeAttrKey& k = v.key;
  if (k.obj.type != obj::kUserPort) return std::nullopt;
  const Bytes& b = v.value;
  auto one_of = [&](std::initializer_list<uint8_t> ok) {
    if (b.size() != 1) return false;
    for (uint8_t x : ok)
      if (b[0] == x) return true;
    return false;
  };
  auto store_if = [&](bool ok) -> std::optional<uint8_t> {
    if (!ok) return rc::kBadParameters;
    store[k] = b;
    return rc::kNoError;
  };
  if (k.branch == branch::kActions) {
    // reading: the loopback type is 0 (PHY layer) or 1 (MAC layer).
    if (k.leaf == uni::kLoopbackEnable || k.leaf == uni::kLoopbackDisable)
      return one_of({0, 1}) ? rc::kNoError : rc::kBadParameters;
    return std::nullopt;
  }
  if (k.branch == branch::kClause30) {
    if (k.leaf == c30::kMacEnableStatus) return store_if(one_of({0, 1}));
    // reading: the port's media, PHY, duplex status and address are read-only.
    if (k.leaf == c30::kMauMediaAvailable || k.leaf == c30::kPhyType || k.leaf == c30::kDuplexStatus ||
        k.leaf == c30::kMacAddress)
      return rc::kUnsupported;
    return std::nullopt;
  }
  if (k.branch != branch::kAttributes) return std::nullopt;
  switch (k.leaf) {
    case uni::kAutoNeg: {
      // reading: a write's max_capab is ignored (the port's capability is
      // its own); curr_capab may only hold bits the port can do.
      auto it = store.find(k);
      if (b.size() != 4 || it == store.end() || it->second.size() != 4) return rc::kBadParameters;
      const uint16_t max = static_cast<uint16_t>(it->second[0] << 8 | it->second[1]);
      const uint16_t curr = static_cast<uint16_t>(b[2] << 8 | b[3]);
      if (curr & ~max) return rc::kBadParameters;
      it->second[2] = b[2];
      it->second[3] = b[3];
      return rc::kNoError;
    }
    case uni::kSaAdmission:
    case uni::kLocalSwitching:
    case uni::kEncryptionMode:
      // reading: each is 0 or 1 (encryption: off or 802.1ae).
      return store_if(one_of({0, 1}));
    case uni::kMinGuarantee:
    case uni::kMaxAllowed: return store_if(b.size() == 2);
    // reading: no Ethernet frame is shorter than 64 bytes.
    case uni::kMaxFrameSize: return store_if(b.size() == 2 && (b[0] << 8 | b[1]) >= 64);
    case uni::kBcastRateLimit: return store_if(b.size() == 4);
    default: return std::nullopt;
  }
}

}  // namespace testkit::emu
