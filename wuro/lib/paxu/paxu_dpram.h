#pragma once
// Static map of the OLT ASIC's dual-port RAM blocks: per block its control
// register and its selects, each with the depth and width of its entries and,
// where known, the bit layout of an entry or the names of the counter words
// of a statistics select. No operation decodes entries with the layouts;
// they tell whoever reads the words what they hold.
//
// All tables: immutable constants, any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "wuro/lib/code_map.h"

namespace wuro::paxu {

// A field of an entry: its lowest bit and its width in bits, counted from
// bit 0 of the entry's first word.
struct DpramField {
  std::string_view name;
  std::uint32_t low_bit;
  std::uint32_t bits;
};

struct DpramSelect {
  std::string_view name;
  std::uint32_t index;
  std::uint32_t depth;  // entries
  std::uint32_t width;  // 32-bit words per entry
  std::span<const DpramField> fields;         // empty when not known
  std::span<const std::string_view> counters;  // statistics selects: one name per counter, in order
};

struct DpramBlock {
  std::string_view name;
  std::uint32_t ctrl_reg;
  std::span<const DpramSelect> selects;
};

// Block name to control register; "Unknown" (0) names no block. Several
// blocks (dba, que, sar, swi) share 0x4A0, so there is no reverse map.
extern const NameToCode DpramCtrlRegEnum;

// Every block, in the order of the map.
std::span<const DpramBlock> dpram_lookup();
const DpramBlock* find_dpram_block(std::string_view block);

// Control register of a block; nullopt for an unknown block or "Unknown".
std::optional<std::uint32_t> get_dpram_ctlAddr(std::string_view block);
// Index of a select given by name; nullopt when the block or select is unknown.
std::optional<std::uint32_t> get_dpram_selIdx(std::string_view block, std::string_view select);
// The select entry given by name or index; null when unknown.
const DpramSelect* get_dpram_slct_entry_by_dpram(std::string_view block, std::string_view select);
const DpramSelect* get_dpram_slct_entry_by_dpram(std::string_view block, std::uint32_t select_index);

}  // namespace wuro::paxu
