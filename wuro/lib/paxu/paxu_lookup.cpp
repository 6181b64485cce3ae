/*
 * Resolves branch and leaf references, given as codes or names, to records of the PAXU dictionary
 * and answers questions about those records. resolve_branch finds the branch and
 * get_attribute_info the leaf within it; the other queries that take both go through
 * get_attribute_info and so share its warnings. A failed lookup yields a null record, which the
 * static predicates accept, so the two steps chain without a check in between.
 * get_branch_attribute_dict resolves its branch separately and words its warnings differently.
 */
#include "wuro/lib/paxu/paxu_lookup.h"

#include <nlohmann/json.hpp>

#include "wuro/lib/wuro_log.h"

namespace wuro::paxu {
namespace {

// Printed as the branch when a code has no name, as in "Unknown Attribute Branch: null  Leaf: 1".
constexpr std::string_view kNull = "null";

// Compares the whole format text, so a compound format such as "-{down-{UI}, up-{UI}}+" does not
// pass for "-{UI}+".
bool attr_is(const PaxuAttribute* a, std::string_view format) { return a && a->attr == format; }

// The range check must precede the cast, which would cut 0x100000043 down to the known opcode
// 0x43.
bool opcode_known(std::int64_t opcode) {
  return opcode >= 0 && opcode <= 0xFF && paxu_opcode_enum_val_to_key.contains(static_cast<std::uint32_t>(opcode));
}

}  // namespace

std::string paxu_loggable_value(const PaxuAttribute* a, const nlohmann::ordered_json& value) {
  // The mask is the same eight characters for each value, so it does not show the length either.
  if (a && a->secret) return "********";
  // Indent -1 keeps the text on one line. The replace handler substitutes invalid UTF-8, where the
  // default handler would throw from a log call.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string_view> PaxuLookup::obj_lookup_by_type(std::int64_t otype) const {
  if (otype < 0 || otype > 0xFFFF) return std::nullopt;
  return paxu_object_types_enum_val_to_key.find(static_cast<std::uint32_t>(otype));
}

std::optional<std::string_view> PaxuLookup::get_branch_name(std::int64_t branch_num) const {
  std::optional<std::string_view> name;
  if (branch_num >= 0 && branch_num <= 0xFF)
    name = paxu_branches_enum_val_to_key.find(static_cast<std::uint32_t>(branch_num));
  // A number outside one byte skips the table and ends in the same warning as an unassigned code.
  if (!name) WARNING("Unknown Branch: {:#x}", branch_num);
  return name;
}

std::optional<std::uint8_t> PaxuLookup::get_branch_id(std::string_view branch_name) const {
  auto code = paxu_branches_enum_key_to_val.find(branch_name);
  if (!code || *code == 0) WARNING("Unknown Branch: {}", branch_name);
  if (!code) return std::nullopt;
  return static_cast<std::uint8_t>(*code);
}

// Uses leaf only for the warning text. An unknown branch code logs two lines, one from
// get_branch_name and one from here.
const PaxuBranchAttrs* PaxuLookup::resolve_branch(const PaxuRef& branch, const PaxuRef& leaf) const {
  std::optional<std::string_view> name;
  // Owns the characters that name, a view, points to in the last case. It has to outlive the if
  // chain because the lookup and the warning still read them.
  std::string other;
  if (branch.is_code()) {
    name = get_branch_name(branch.code());
  } else if (branch.is_name()) {
    name = branch.name();
  } else {
    other = branch.text();
    name = other;
  }
  const PaxuBranchAttrs* attrs = name && !name->empty() ? paxu_attribute_dict.find(*name) : nullptr;
  if (!attrs) WARNING("Unknown Attribute Branch: {}  Leaf: {}", name ? *name : kNull, leaf.text());
  return attrs;
}

const PaxuAttribute* PaxuLookup::get_attribute_info(const PaxuRef& branch, const PaxuRef& leaf) const {
  const auto* attrs = resolve_branch(branch, leaf);
  if (!attrs) return nullptr;
  const PaxuAttribute* rec = nullptr;
  if (leaf.is_code()) {
    // A code beyond 16 bits leaves rec null, as does a leaf that is neither code nor name, such as
    // a JSON list; both reach the warning below.
    if (leaf.code() >= 0 && leaf.code() <= 0xFFFF) rec = attrs->find(static_cast<std::uint32_t>(leaf.code()));
  } else if (leaf.is_name()) {
    rec = attrs->find_name(leaf.name());
  }
  if (!rec) WARNING("Unknown Attribute Leaf for Branch: {}  Leaf: {}", attrs->name(), leaf.text());
  return rec;
}

std::uint16_t PaxuLookup::get_attribute_id(const PaxuRef& branch, const PaxuRef& leaf) const {
  const auto* rec = get_attribute_info(branch, leaf);
  return rec ? rec->leaf : 0;
}

const PaxuBranchAttrs& PaxuLookup::get_branch_attribute_dict(const PaxuRef& branch) const {
  // Static, so the returned reference stays valid after the call; callers with an unknown branch
  // share this one object.
  static const PaxuBranchAttrs kEmpty;
  if (branch.is_code()) {
    auto name = get_branch_name(branch.code());
    if (!name) {
      // Second line for the same code: get_branch_name has logged 0x33 in hex, and this one prints
      // 51.
      WARNING("Unknown Branch: {}", branch.code());
      return kEmpty;
    }
    if (const auto* attrs = paxu_attribute_dict.find(*name)) return *attrs;
    WARNING("Unknown Attribute Branch: {}", *name);
    return kEmpty;
  }
  std::string shown = branch.text();
  // Unlike resolve_branch, this does not look up the text of a reference that is neither code nor
  // name.
  if (branch.is_name())
    if (const auto* attrs = paxu_attribute_dict.find(branch.name())) return *attrs;
  WARNING("Unknown Attribute Branch: {}", shown);
  return kEmpty;
}

std::string_view PaxuLookup::get_attribute_name(const PaxuRef& branch, const PaxuRef& leaf) const {
  return attr_get_name(get_attribute_info(branch, leaf));
}

std::string_view PaxuLookup::get_attribute_detail(const PaxuRef& branch, const PaxuRef& leaf) const {
  const auto* rec = get_attribute_info(branch, leaf);
  return rec ? rec->attr : std::string_view{};
}

bool PaxuLookup::is_attribute_stat(const PaxuRef& branch, const PaxuRef& leaf) const {
  return attr_is_stat(get_attribute_info(branch, leaf));
}

bool PaxuLookup::is_attribute_readwrite(const PaxuRef& branch, const PaxuRef& leaf) const {
  return attr_is_readwrite(get_attribute_info(branch, leaf));
}

bool PaxuLookup::is_attribute_secret(const PaxuRef& branch, const PaxuRef& leaf) const {
  return attr_is_secret(get_attribute_info(branch, leaf));
}

// Both formats count as unsigned; a caller that must tell them apart has to read attr itself.
bool PaxuLookup::attr_is_uint(const PaxuAttribute* a) { return attr_is(a, "-{UI}") || attr_is(a, "-{EN}"); }
bool PaxuLookup::attr_is_uint_list(const PaxuAttribute* a) { return attr_is(a, "-{UI}+"); }
bool PaxuLookup::attr_is_sint(const PaxuAttribute* a) { return attr_is(a, "-{SI}"); }
bool PaxuLookup::attr_is_macaddr(const PaxuAttribute* a) { return attr_is(a, "-{MAC}"); }
bool PaxuLookup::attr_is_macaddr_list(const PaxuAttribute* a) { return attr_is(a, "-{MAC}+"); }
bool PaxuLookup::attr_is_obj_context(const PaxuAttribute* a) { return attr_is(a, "-{OC}"); }
bool PaxuLookup::attr_is_obj_context_list(const PaxuAttribute* a) { return attr_is(a, "-{OC}+"); }
bool PaxuLookup::attr_is_char_str(const PaxuAttribute* a) { return attr_is(a, "-{CA}"); }
bool PaxuLookup::attr_is_oct_str(const PaxuAttribute* a) { return attr_is(a, "-{OA}"); }
bool PaxuLookup::attr_is_oct_str_list(const PaxuAttribute* a) { return attr_is(a, "-{OA}+"); }
// Joins the two single string formats; the list "-{OA}+" is not included.
bool PaxuLookup::attr_is_str(const PaxuAttribute* a) { return attr_is(a, "-{CA}") || attr_is(a, "-{OA}"); }
bool PaxuLookup::attr_is_vd(const PaxuAttribute* a) { return attr_is(a, "-{VD}"); }
bool PaxuLookup::attr_is_stat(const PaxuAttribute* a) { return a && a->stat; }

// Any persistency bit outweighs the access flag: an R attribute that has one is not read-only but
// counts as readwrite and writeable. Plain W is writeable without being readwrite.
bool PaxuLookup::attr_is_readonly(const PaxuAttribute* a) {
  return a && a->access == PaxuAccess::R && a->persistency == 0;
}

bool PaxuLookup::attr_is_readwrite(const PaxuAttribute* a) {
  return a && (a->access == PaxuAccess::RW || a->persistency != 0);
}

bool PaxuLookup::attr_is_writeable(const PaxuAttribute* a) {
  return a && (a->access == PaxuAccess::RW || a->access == PaxuAccess::W || a->persistency != 0);
}

// Each of the three opcodes is paired with its own bit. For example, 0x43 is set_request_saved and
// needs kPersistSaved; an attribute with only the other bits gives false. opcode_known has to pass
// before at() is asked for the name.
bool PaxuLookup::attr_is_persistent(std::int64_t opcode, const PaxuAttribute* a) {
  if (!a || a->persistency == 0 || !opcode_known(opcode)) return false;
  auto op = paxu_opcode_enum_val_to_key.at(static_cast<std::uint32_t>(opcode));
  return (op == "set_request_saved" && (a->persistency & kPersistSaved)) ||
         (op == "set_request_pers" && (a->persistency & kPersistPers)) ||
         (op == "set_request_syst" && (a->persistency & kPersistSyst));
}

bool PaxuLookup::attr_is_persistent_saved(std::int64_t opcode, const PaxuAttribute* a) {
  return a && opcode_known(opcode) &&
         paxu_opcode_enum_val_to_key.at(static_cast<std::uint32_t>(opcode)) == "set_request_saved" &&
         (a->persistency & kPersistSaved);
}

// Expects the short kind name, such as "l2sd" or "pon_link"; a name without a kind gives false.
bool PaxuLookup::attr_does_obj_support(const PaxuAttribute* a, std::string_view obj_str) {
  if (!a) return false;
  auto kind = object_kind_from_name(obj_str);
  return kind && a->objects.contains(*kind);
}

bool PaxuLookup::attr_is_supported(const PaxuAttribute* a) { return a && a->support == PaxuSupport::Supported; }
bool PaxuLookup::attr_is_secret(const PaxuAttribute* a) { return a && a->secret; }
std::string_view PaxuLookup::attr_get_name(const PaxuAttribute* a) { return a ? a->name : std::string_view{}; }

}  // namespace wuro::paxu
