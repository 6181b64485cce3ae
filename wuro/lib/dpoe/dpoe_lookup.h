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

#include "wuro/lib/dpoe/dpoe_attr_table.h"

namespace wuro::dpoe {

// A branch or leaf as a caller names it: a code, a name, or a value of
// another kind that resolves to nothing. A name is a view: the text must
// outlive the call. Immutable after construction.
class DpoeRef {
 public:
  DpoeRef(std::string_view name) : kind_(Kind::Name), name_(name) {}
  DpoeRef(const char* name) : kind_(Kind::Name), name_(name) {}
  DpoeRef(const std::string& name) : kind_(Kind::Name), name_(name) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  DpoeRef(T code) : kind_(Kind::Code), code_(static_cast<std::int64_t>(code)) {}

  // Integers are codes, strings names, anything else of another kind.
  // Views into `v`.
  static DpoeRef from_json(const nlohmann::ordered_json& v);

  bool is_code() const { return kind_ == Kind::Code; }
  bool is_name() const { return kind_ == Kind::Name; }
  std::int64_t code() const { return code_; }
  std::string_view name() const { return name_; }
  // As passed: a code in decimal, a name as it is, another value as JSON.
  std::string text() const;

 private:
  enum class Kind { Code, Name, Other };
  DpoeRef(Kind k, std::string shown) : kind_(k), shown_(std::move(shown)) {}

  Kind kind_;
  std::int64_t code_ = 0;
  std::string_view name_;
  std::string shown_;
};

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
