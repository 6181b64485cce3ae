#include "wuro/lib/paxu/paxu_defs.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "wuro/lib/paxu/paxu_attr_table.h"

namespace wuro::paxu {
namespace {

constexpr std::string_view kKindNames[] = {
    "device", "pon_port", "eth_port", "pon_link", "eth_chan", "traffic_profile",
    "traffic_control", "queue", "l2sd", "protocol_filter", "prm",
};

// The indexes over the constant rows, built on first use (thread-safe static
// initialisation) and never changed afterwards.
struct Indexes {
  std::vector<PaxuBranchAttrs> branches;
  std::unordered_map<std::string_view, const PaxuBranchAttrs*> by_name;

  Indexes() {
    auto rows = detail::paxu_attribute_rows();
    branches.reserve(rows.size());
    for (const auto& b : rows) branches.emplace_back(b.name, b.code, b.rows);
    for (const auto& b : branches) by_name.emplace(b.name(), &b);
  }
};

const Indexes& indexes() {
  static const Indexes idx;
  return idx;
}

}  // namespace

std::string_view object_kind_name(PaxuObjectKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < std::size(kKindNames) ? kKindNames[i] : std::string_view{};
}

std::optional<PaxuObjectKind> object_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kKindNames); ++i)
    if (kKindNames[i] == name) return static_cast<PaxuObjectKind>(i);
  return std::nullopt;
}

std::string object_kind_of_type(std::string_view type_name) {
  if (type_name == "L2 Switching Domain") return "l2sd";
  if (type_name == "ETH Channel") return "eth_chan";
  if (type_name == "Priority Map") return "prm";
  std::string kind(type_name);
  for (auto& c : kind) {
    if (c == ' ') c = '_';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return kind;
}

nlohmann::ordered_json to_json(const PaxuAttribute& a) {
  nlohmann::ordered_json j;
  j["name"] = a.name;
  if (!a.attr.empty()) j["attr"] = a.attr;
  if (a.stat) j["stat"] = "-{UI}";
  switch (a.access) {
    case PaxuAccess::R: j["access"] = "R"; break;
    case PaxuAccess::RW: j["access"] = "RW"; break;
    case PaxuAccess::W: j["access"] = "W"; break;
    case PaxuAccess::None: break;
  }
  if (a.persistency != 0) {
    auto& p = j["persistency"] = nlohmann::ordered_json::array();
    if (a.persistency & kPersistSaved) p.push_back("saved");
    if (a.persistency & kPersistPers) p.push_back("pers");
    if (a.persistency & kPersistSyst) p.push_back("syst");
  }
  if (!a.objects.empty()) {
    auto& o = j["objects"] = nlohmann::ordered_json::array();
    for (auto k : a.objects) o.push_back(object_kind_name(k));
  }
  switch (a.support) {
    case PaxuSupport::Supported: j["support_status"] = "supported"; break;
    case PaxuSupport::Unsupported: j["support_status"] = "unsupported"; break;
    case PaxuSupport::Deprecated: j["support_status"] = "deprecated"; break;
    case PaxuSupport::Retired: j["support_status"] = "retired"; break;
    case PaxuSupport::None: break;
  }
  return j;
}

PaxuBranchAttrs::PaxuBranchAttrs(std::string_view name, std::uint8_t code, std::span<const PaxuAttribute> rows)
    : name_(name), code_(code), rows_(rows) {
  by_leaf_.reserve(rows.size());
  by_name_.reserve(rows.size());
  for (const auto& r : rows) {
    by_leaf_.emplace(r.leaf, &r);
    by_name_.emplace(r.name, &r);
  }
}

const PaxuAttribute* PaxuBranchAttrs::find(std::uint32_t leaf) const {
  auto it = by_leaf_.find(leaf);
  return it == by_leaf_.end() ? nullptr : it->second;
}

const PaxuAttribute* PaxuBranchAttrs::find_name(std::string_view attr_name) const {
  auto it = by_name_.find(attr_name);
  return it == by_name_.end() ? nullptr : it->second;
}

const PaxuBranchAttrs* PaxuAttributeDict::find(std::string_view branch) const {
  const auto& idx = indexes();
  auto it = idx.by_name.find(branch);
  return it == idx.by_name.end() ? nullptr : it->second;
}

std::span<const PaxuBranchAttrs> PaxuAttributeDict::branches() const { return indexes().branches; }

const PaxuNameIndex* PaxuAttrNameLookup::find(std::string_view branch) const {
  const auto* b = paxu_attribute_dict.find(branch);
  return b ? &b->name_index() : nullptr;
}

std::optional<std::uint16_t> PaxuAttrNameLookup::leaf(std::string_view branch, std::string_view attr_name) const {
  const auto* b = paxu_attribute_dict.find(branch);
  if (!b) return std::nullopt;
  const auto* a = b->find_name(attr_name);
  if (!a) return std::nullopt;
  return a->leaf;
}

std::size_t PaxuAttrNameLookup::size() const { return paxu_attribute_dict.size(); }

constinit const PaxuAttributeDict paxu_attribute_dict;
constinit const PaxuAttrNameLookup paxu_attr_name_lkup;

}  // namespace wuro::paxu
