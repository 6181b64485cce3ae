/*
 * Converts between the separate tag fields and the 16-bit TCI; tci() and from() undo each other
 * while pcp and vid stay in range.
 */
#pragma once
// One IEEE 802.1Q/802.1ad tag of a subscriber frame. A value type.

#include <cstdint>

namespace zendrik {

inline constexpr uint16_t kCTagTpid = 0x8100;
inline constexpr uint16_t kSTagTpid = 0x88A8;

struct VlanTag {
  uint16_t tpid = kCTagTpid;
  uint8_t pcp = 0;  // priority, 0..7
  bool dei = false;
  uint16_t vid = 0;  // 0..4095

  bool is_s_tag() const { return tpid == kSTagTpid; }
  bool is_c_tag() const { return tpid == kCTagTpid; }
  // Priority 5, DEI set and VID 100 give 0xA000 | 0x1000 | 0x0064 = 0xB064.
  uint16_t tci() const { return static_cast<uint16_t>(pcp << 13 | (dei ? 0x1000 : 0) | (vid & 0x0FFF)); }
  static VlanTag from(uint16_t tpid, uint16_t tci) {
    return VlanTag{tpid, static_cast<uint8_t>(tci >> 13), (tci & 0x1000) != 0, static_cast<uint16_t>(tci & 0x0FFF)};
  }
  bool operator==(const VlanTag&) const = default;
};

}  // namespace zendrik
