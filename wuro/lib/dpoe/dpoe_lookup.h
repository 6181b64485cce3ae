#pragma once
// Questions about the DPoE attribute table: branch and leaf names to codes
// and back, leaf records, and predicates over records. Unknown branches and
// leaves log a WARNING on "WURO" and give an empty answer; nothing throws.

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wuro/lib/name_ref.h"
#include "wuro/lib/dpoe/dpoe_attr_table.h"

namespace wuro::dpoe {

// A branch or leaf as a caller names it.
using DpoeRef = wuro::NameRef;

// Holds no state: immutable after construction; any thread.
class DpoeLookup {
 public:
  DpoeLookup() = default;

  // WARNING "Unknown Branch: 0x.." when unknown.
  std::optional<std::string_view> get_branch_name(std::int64_t branch) const;
  // nullopt for an unknown name; 0 for "End of Branches". Both warn.
  std::optional<std::uint8_t> get_branch_id(std::string_view branch_name) const;

  // Null when the branch or the leaf is unknown.
  const DpoeLeaf* get_attribute_info(const DpoeRef& branch, const DpoeRef& leaf) const;
  // 0 when unknown.
  std::uint16_t get_attribute_id(const DpoeRef& branch, const DpoeRef& leaf) const;
  // "" when unknown.
  std::string_view get_attribute_name(const DpoeRef& branch, const DpoeRef& leaf) const;
  // An empty branch when unknown or when the branch has no leaf table.
  const DpoeBranch& get_branch_attribute_dict(const DpoeRef& branch) const;

  // Record predicates; a null record gives false.
  static bool attr_is_mac_addr(const DpoeLeaf* a) { return a && a->format == VcType::MacAddress; }
  static bool attr_is_int(const DpoeLeaf* a) { return a && a->format == VcType::Int; }
  static bool attr_is_string(const DpoeLeaf* a) { return a && a->format == VcType::String; }
  static bool attr_is_struct(const DpoeLeaf* a) { return a && a->format == VcType::Struct; }
  static bool attr_is_sequence(const DpoeLeaf* a) { return a && a->format == VcType::Seq; }
  static bool attr_is_complex(const DpoeLeaf* a) { return a && a->format == VcType::Complex; }
  static bool attr_is_enum(const DpoeLeaf* a) { return a && a->format == VcType::Enum; }

  // DPoE Actions (0xD9) and Clause 30 Actions (0x09).
  static bool is_attribute_action(std::int64_t branch);
  // nullopt when unknown (nothing logged).
  static std::optional<std::string_view> obj_lookup_by_type(std::int64_t otype);

 private:
  // The branch's name, or nullopt (warned) when it cannot be named.
  std::optional<std::string_view> branch_name_of(const DpoeRef& branch) const;
};

}  // namespace wuro::dpoe
