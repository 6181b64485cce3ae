#pragma once
// The attribute rows of every dictionary branch, in branch-table order.
// Internal to the dictionary module; callers use paxu_attribute_dict.

#include <cstdint>
#include <span>
#include <string_view>

#include "wuro/lib/paxu/paxu_defs.h"

namespace wuro::paxu::detail {

// Immutable after construction.
struct PaxuBranchRows {
  std::string_view name;
  std::uint8_t code;
  std::span<const PaxuAttribute> rows;
};

std::span<const PaxuBranchRows> paxu_attribute_rows();

}  // namespace wuro::paxu::detail
