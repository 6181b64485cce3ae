#pragma once
// Read-only queries over the PAXU dictionary: names to codes and back, and
// predicates over attribute records. PaxuLookup holds no state, so it is
// immutable after construction and any thread may use any instance.
// Unknown branches and leaves log a WARNING on the "WURO" logger; nothing
// here throws.

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wuro/lib/name_ref.h"
#include "wuro/lib/paxu/paxu_defs.h"

namespace wuro::paxu {

// A branch or leaf as a caller names it.
using PaxuRef = wuro::NameRef;

// A value as log lines and traces may show it: its JSON text, or a mask when
// the attribute is secret.
std::string paxu_loggable_value(const PaxuAttribute* a, const nlohmann::ordered_json& value);

// Holds no state: immutable after construction; any thread.
class PaxuLookup {
 public:
  PaxuLookup() = default;

  // Object type name of a code; nullopt when unknown (nothing logged).
  std::optional<std::string_view> obj_lookup_by_type(std::int64_t otype) const;
  // WARNING "Unknown Branch: 0x.." when unknown.
  std::optional<std::string_view> get_branch_name(std::int64_t branch_num) const;
  // nullopt for an unknown name, 0 for "End of Branches"; both warn.
  std::optional<std::uint8_t> get_branch_id(std::string_view branch_name) const;

  // Null (the empty record) when unknown.
  const PaxuAttribute* get_attribute_info(const PaxuRef& branch, const PaxuRef& leaf) const;
  // 0 when unknown: no attribute has leaf code 0.
  std::uint16_t get_attribute_id(const PaxuRef& branch, const PaxuRef& leaf) const;
  // An empty branch when unknown, including the branches without attributes.
  const PaxuBranchAttrs& get_branch_attribute_dict(const PaxuRef& branch) const;
  // "" when unknown.
  std::string_view get_attribute_name(const PaxuRef& branch, const PaxuRef& leaf) const;
  // The record's value format; "" when unknown or when it has none.
  std::string_view get_attribute_detail(const PaxuRef& branch, const PaxuRef& leaf) const;
  bool is_attribute_stat(const PaxuRef& branch, const PaxuRef& leaf) const;
  bool is_attribute_readwrite(const PaxuRef& branch, const PaxuRef& leaf) const;
  bool is_attribute_secret(const PaxuRef& branch, const PaxuRef& leaf) const;

  // Record predicates; a null record gives false.
  static bool attr_is_uint(const PaxuAttribute* a);
  static bool attr_is_uint_list(const PaxuAttribute* a);
  static bool attr_is_sint(const PaxuAttribute* a);
  static bool attr_is_macaddr(const PaxuAttribute* a);
  static bool attr_is_macaddr_list(const PaxuAttribute* a);
  static bool attr_is_obj_context(const PaxuAttribute* a);
  static bool attr_is_obj_context_list(const PaxuAttribute* a);
  static bool attr_is_char_str(const PaxuAttribute* a);
  static bool attr_is_oct_str(const PaxuAttribute* a);
  static bool attr_is_oct_str_list(const PaxuAttribute* a);
  static bool attr_is_str(const PaxuAttribute* a);
  static bool attr_is_vd(const PaxuAttribute* a);
  static bool attr_is_stat(const PaxuAttribute* a);
  static bool attr_is_readonly(const PaxuAttribute* a);
  static bool attr_is_readwrite(const PaxuAttribute* a);
  static bool attr_is_writeable(const PaxuAttribute* a);
  // Opcodes outside the PAXU opcode table give false.
  static bool attr_is_persistent(std::int64_t opcode, const PaxuAttribute* a);
  static bool attr_is_persistent_saved(std::int64_t opcode, const PaxuAttribute* a);
  static bool attr_does_obj_support(const PaxuAttribute* a, std::string_view obj_str);
  static bool attr_is_supported(const PaxuAttribute* a);
  static bool attr_is_secret(const PaxuAttribute* a);
  static std::string_view attr_get_name(const PaxuAttribute* a);

 private:
  const PaxuBranchAttrs* resolve_branch(const PaxuRef& branch, const PaxuRef& leaf) const;
};

}  // namespace wuro::paxu
