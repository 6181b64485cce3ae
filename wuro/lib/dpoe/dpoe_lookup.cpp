#include "wuro/lib/dpoe/dpoe_lookup.h"

#include <nlohmann/json.hpp>

#include "wuro/lib/wuro_log.h"

namespace wuro::dpoe {

std::optional<std::string_view> DpoeLookup::get_branch_name(std::int64_t branch) const {
  if (branch >= 0 && branch <= 0xFF)
    if (auto n = dpoe_branches_enum_val_to_key.find(static_cast<std::uint32_t>(branch))) return n;
  WARNING("Unknown Branch: {:#x}", branch);
  return std::nullopt;
}

std::optional<std::uint8_t> DpoeLookup::get_branch_id(std::string_view branch_name) const {
  auto code = dpoe_branches_enum_key_to_val.find(branch_name);
  if (!code || *code == 0) WARNING("Unknown Branch: {}", branch_name);
  if (!code) return std::nullopt;
  return static_cast<std::uint8_t>(*code);
}

std::optional<std::string_view> DpoeLookup::branch_name_of(const DpoeRef& branch) const {
  if (branch.is_code()) return get_branch_name(branch.code());
  if (branch.is_name()) return branch.name();
  WARNING("Unknown Branch: {}", branch.text());
  return std::nullopt;
}

const DpoeLeaf* DpoeLookup::get_attribute_info(const DpoeRef& branch, const DpoeRef& leaf) const {
  auto bname = branch_name_of(branch);
  if (!bname) return nullptr;
  const DpoeBranch* b = dpoe_branch_by_name(*bname);
  const DpoeLeaf* rec = nullptr;
  if (b && leaf.is_code()) {
    if (leaf.code() >= 0 && leaf.code() <= 0xFFFF) rec = b->find(static_cast<std::uint32_t>(leaf.code()));
  } else if (b && leaf.is_name()) {
    rec = b->find_name(leaf.name());
    if (!rec) WARNING("Unknown Attribute Leaf for Branch: {}  Leaf: {}", *bname, leaf.text());
    return rec;
  }
  if (!rec) WARNING("Unknown Attribute Branch: {}  Leaf: {}", *bname, leaf.text());
  return rec;
}

std::uint16_t DpoeLookup::get_attribute_id(const DpoeRef& branch, const DpoeRef& leaf) const {
  const DpoeLeaf* rec = get_attribute_info(branch, leaf);
  return rec ? rec->leaf : 0;
}

std::string_view DpoeLookup::get_attribute_name(const DpoeRef& branch, const DpoeRef& leaf) const {
  const DpoeLeaf* rec = get_attribute_info(branch, leaf);
  return rec ? rec->name : std::string_view{};
}

const DpoeBranch& DpoeLookup::get_branch_attribute_dict(const DpoeRef& branch) const {
  static constexpr DpoeBranch kEmpty;
  auto bname = branch_name_of(branch);
  if (!bname) return kEmpty;
  if (const DpoeBranch* b = dpoe_branch_by_name(*bname)) return *b;
  WARNING("Unknown Attribute Branch: {}", *bname);
  return kEmpty;
}

bool DpoeLookup::is_attribute_action(std::int64_t branch) {
  return branch == Dpoe_Branch_Action || branch == Clause30_Branch_Action;
}

std::optional<std::string_view> DpoeLookup::obj_lookup_by_type(std::int64_t otype) {
  if (otype < 0 || otype > 0xFFFF) return std::nullopt;
  return ObjectContextEnum.find(static_cast<std::uint32_t>(otype));
}

}  // namespace wuro::dpoe
