#pragma once
// The DPoE attribute table: for every branch the leaves the controller can
// read, write or invoke, with the value format that picks the codec and the
// members of structured values. Constant data, complete before main() runs;
// any thread may read it without locking.

#include <cstdint>
#include <span>
#include <string_view>

#include "wuro/lib/dpoe/dpoe_defs.h"

namespace wuro::dpoe {

// Bits of DpoeLeaf::objects: which objects carry the leaf.
enum DpoeObjectBits : std::uint8_t {
  kObjDOnu = 1,
  kObjPonPort = 2,
  kObjUniPort = 4,
  kObjUcastLink = 8,
  kObjMcastLink = 16,
  kObjQueue = 32,
};

enum class DpoeSupport : std::uint8_t { Supported, Unsupported, Retired, Deprecated };

// A member of a struct, or the one element type of a seq. Sizes in bytes.
// Immutable after construction.
struct DpoeField {
  std::string_view name;
  VcType format = VcType::Int;
  std::uint32_t size = 0;
};

// One leaf record. Immutable after construction.
struct DpoeLeaf {
  std::uint16_t leaf = 0;
  std::string_view name;
  VcType format = VcType::None;  // None: an action that takes no value
  // Int: the width written on a Set; String: the largest length; else 0.
  std::uint32_t size = 0;
  std::span<const DpoeField> fields;
  std::uint8_t objects = 0;  // DpoeObjectBits
  DpoeSupport support = DpoeSupport::Supported;
};

// "int", "mac_address", ...; "" for None.
std::string_view format_name(VcType t);

// One branch's leaves, ascending by leaf number. Immutable after
// construction; any thread.
class DpoeBranch {
 public:
  constexpr DpoeBranch() = default;
  constexpr DpoeBranch(std::string_view name, std::uint8_t code, std::span<const DpoeLeaf> leaves)
      : name_(name), code_(code), leaves_(leaves) {}

  std::string_view name() const { return name_; }
  std::uint8_t code() const { return code_; }
  std::span<const DpoeLeaf> leaves() const { return leaves_; }
  std::size_t size() const { return leaves_.size(); }
  bool empty() const { return leaves_.empty(); }

  // Null when the branch has no such leaf.
  const DpoeLeaf* find(std::uint32_t leaf) const;
  // The first leaf in table order with that name; null when none.
  const DpoeLeaf* find_name(std::string_view name) const;

 private:
  std::string_view name_;
  std::uint8_t code_ = 0;
  std::span<const DpoeLeaf> leaves_;
};

// The branches that have leaf tables, in table order.
std::span<const DpoeBranch> dpoe_attribute_dict();
// Null for a branch without a leaf table ("Clause 30 Actions", "Reserved",
// unknown names).
const DpoeBranch* dpoe_branch_by_name(std::string_view name);

}  // namespace wuro::dpoe
