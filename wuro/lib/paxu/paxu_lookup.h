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

#include "wuro/lib/paxu/paxu_defs.h"

namespace wuro::paxu {

// A branch or leaf as a caller names it: a code, a name, or a value of some
// other kind, which resolves to nothing. A name is a view: the text must
// outlive the call it is passed to. Immutable after construction.
class PaxuRef {
 public:
  PaxuRef(std::string_view name) : kind_(Kind::Name), name_(name) {}
  PaxuRef(const char* name) : kind_(Kind::Name), name_(name) {}
  PaxuRef(const std::string& name) : kind_(Kind::Name), name_(name) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  PaxuRef(T code) : kind_(Kind::Code), code_(static_cast<std::int64_t>(code)) {}

  // Integer numbers are codes and strings are names; anything else (floats,
  // booleans, null, arrays, objects) is of another kind. Views into `v`.
  static PaxuRef from_json(const nlohmann::ordered_json& v);

  bool is_code() const { return kind_ == Kind::Code; }
  bool is_name() const { return kind_ == Kind::Name; }
  std::int64_t code() const { return code_; }
  std::string_view name() const { return name_; }
  // As passed: a code in decimal, a name as it is, another value as JSON.
  std::string text() const;

 private:
  enum class Kind { Code, Name, Other };
  PaxuRef(Kind k, std::string shown) : kind_(k), shown_(std::move(shown)) {}

  Kind kind_;
  std::int64_t code_ = 0;
  std::string_view name_;
  std::string shown_;
};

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
