#pragma once
// Test-side reading of extended VLAN tagging rules as an emulated ONU holds
// them: 16-byte rows of four big-endian words, decoded by hand from the
// G.988 layout of the received frame VLAN tagging operation table, for
// assertions only. Plain functions: any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "testing/emulator/emulator.h"

namespace testkit::emu {

struct VlanRuleRow {
  int filter_outer_priority = 0, filter_outer_vid = 0, filter_outer_tpid_de = 0;
  int filter_inner_priority = 0, filter_inner_vid = 0, filter_inner_tpid_de = 0, filter_ether_type = 0;
  int tags_to_remove = 0;
  int treatment_outer_priority = 0, treatment_outer_vid = 0, treatment_outer_tpid_de = 0;
  int treatment_inner_priority = 0, treatment_inner_vid = 0, treatment_inner_tpid_de = 0;
};

inline uint32_t vlan_row_word(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Whole rows only; a trailing part row is left out.
inline std::vector<VlanRuleRow> decode_vlan_rows(const Bytes& rows) {
  std::vector<VlanRuleRow> out;
  for (size_t at = 0; at + 16 <= rows.size(); at += 16) {
    const uint32_t w1 = vlan_row_word(rows, at), w2 = vlan_row_word(rows, at + 4), w3 = vlan_row_word(rows, at + 8),
                   w4 = vlan_row_word(rows, at + 12);
    VlanRuleRow r;
    // Word 1: priority 31..28, VID 27..15, TPID/DE 14..12, padding.
    r.filter_outer_priority = static_cast<int>(w1 >> 28);
    r.filter_outer_vid = static_cast<int>(w1 >> 15 & 0x1FFF);
    r.filter_outer_tpid_de = static_cast<int>(w1 >> 12 & 0x7);
    // Word 2: the same for the inner tag, padding 11..4, EtherType 3..0.
    r.filter_inner_priority = static_cast<int>(w2 >> 28);
    r.filter_inner_vid = static_cast<int>(w2 >> 15 & 0x1FFF);
    r.filter_inner_tpid_de = static_cast<int>(w2 >> 12 & 0x7);
    r.filter_ether_type = static_cast<int>(w2 & 0xF);
    // Word 3: tags to remove 31..30, padding, outer treatment priority 19..16,
    // VID 15..3, TPID/DE 2..0.
    r.tags_to_remove = static_cast<int>(w3 >> 30);
    r.treatment_outer_priority = static_cast<int>(w3 >> 16 & 0xF);
    r.treatment_outer_vid = static_cast<int>(w3 >> 3 & 0x1FFF);
    r.treatment_outer_tpid_de = static_cast<int>(w3 & 0x7);
    // Word 4: padding 31..20, then the inner treatment as in word 3.
    r.treatment_inner_priority = static_cast<int>(w4 >> 16 & 0xF);
    r.treatment_inner_vid = static_cast<int>(w4 >> 3 & 0x1FFF);
    r.treatment_inner_tpid_de = static_cast<int>(w4 & 0x7);
    out.push_back(r);
  }
  return out;
}

}  // namespace testkit::emu
