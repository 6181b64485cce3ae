#pragma once
// The PAXU dictionary: branch and object-type codes, the protocol code
// tables, and the attribute dictionary with its per-branch name index.
// Everything here is constant and built once; any thread may read it
// without locking. The attribute rows themselves live in paxu_attr_table.cpp.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "wuro/lib/code_map.h"

namespace wuro::paxu {

// Branch name to code (the first byte of every variable descriptor) and back.
extern const NameToCode paxu_branches_enum_key_to_val;
extern const CodeToName paxu_branches_enum_val_to_key;
// Object type name to code (the leaf of an object-context VC) and back.
extern const NameToCode paxu_object_types_enum_key_to_val;
extern const CodeToName paxu_object_types_enum_val_to_key;

// Protocol code tables and the value sets that the dictionary's ranges name.
extern const NameToCode paxu_opcode_enum_key_to_val;
extern const CodeToName paxu_opcode_enum_val_to_key;
extern const NameToCode paxu_rsp_code_enum_key_to_val;
extern const CodeToName paxu_rsp_code_enum_val_to_key;
extern const NameToCode paxu_hw_access_enum_key_to_val;
extern const CodeToName paxu_hw_access_enum_val_to_key;
extern const NameToCode paxu_pon_mode_enum_key_to_val;
extern const CodeToName paxu_pon_mode_enum_val_to_key;
extern const NameToCode paxu_object_instance_alias_enum_key_to_val;
extern const CodeToName paxu_object_instance_alias_enum_val_to_key;
extern const NameToCode paxu_pdu_enum_key_to_val;
extern const CodeToName paxu_pdu_enum_val_to_key;
extern const NameToCode oam_opcode_enum_key_to_val;
extern const CodeToName oam_opcode_enum_val_to_key;
extern const NameToCode paxu_file_transfer_opcode_enum_key_to_val;
extern const CodeToName paxu_file_transfer_opcode_enum_val_to_key;
extern const NameToCode paxu_file_transfer_rsp_code_enum_key_to_val;
extern const CodeToName paxu_file_transfer_rsp_code_enum_val_to_key;
extern const NameToCode paxu_admin_state_enum_key_to_val;
extern const CodeToName paxu_admin_state_enum_val_to_key;
extern const NameToCode paxu_boot_mode_enum_key_to_val;
extern const CodeToName paxu_boot_mode_enum_val_to_key;
extern const NameToCode paxu_auto_sense_state_enum_key_to_val;
extern const CodeToName paxu_auto_sense_state_enum_val_to_key;
extern const NameToCode paxu_network_protocol_enum_key_to_val;
extern const CodeToName paxu_network_protocol_enum_val_to_key;
extern const NameToCode paxu_protocol_filter_action_enum_key_to_val;
extern const CodeToName paxu_protocol_filter_action_enum_val_to_key;
extern const NameToCode paxu_l2sd_switching_mode_enum_key_to_val;
extern const CodeToName paxu_l2sd_switching_mode_enum_val_to_key;
extern const NameToCode paxu_encryption_mode_enum_key_to_val;
extern const CodeToName paxu_encryption_mode_enum_val_to_key;
extern const NameToCode paxu_pswitch_mode_enum_key_to_val;
extern const CodeToName paxu_pswitch_mode_enum_val_to_key;
extern const NameToCode paxu_pwrmgt_budget_enum_key_to_val;
extern const CodeToName paxu_pwrmgt_budget_enum_val_to_key;
extern const NameToCode paxu_bist_status_enum_key_to_val;
extern const CodeToName paxu_bist_status_enum_val_to_key;
extern const NameToCode paxu_timing_state_enum_key_to_val;
extern const CodeToName paxu_timing_state_enum_val_to_key;
extern const NameToCode paxu_casc_state_enum_key_to_val;
extern const CodeToName paxu_casc_state_enum_val_to_key;
extern const NameToCode paxu_alarm_state_enum_key_to_val;
extern const CodeToName paxu_alarm_state_enum_val_to_key;
extern const NameToCode paxu_pri_class_enum_key_to_val;
extern const CodeToName paxu_pri_class_enum_val_to_key;
extern const NameToCode paxu_log_level_enum_key_to_val;
extern const CodeToName paxu_log_level_enum_val_to_key;
extern const NameToCode paxu_link_state_enum_key_to_val;
extern const CodeToName paxu_link_state_enum_val_to_key;
extern const NameToCode paxu_scheduling_policy_enum_key_to_val;
extern const CodeToName paxu_scheduling_policy_enum_val_to_key;
extern const NameToCode paxu_deregistration_reason_enum_key_to_val;
extern const CodeToName paxu_deregistration_reason_enum_val_to_key;
extern const NameToCode paxu_hw_failure_enum_key_to_val;
extern const CodeToName paxu_hw_failure_enum_val_to_key;
extern const NameToCode paxu_warranty_seal_enum_key_to_val;
extern const CodeToName paxu_warranty_seal_enum_val_to_key;
extern const NameToCode paxu_connectivity_association_state_enum_key_to_val;
extern const CodeToName paxu_connectivity_association_state_enum_val_to_key;
extern const NameToCode paxu_rogue_onu_mode_enum_key_to_val;
extern const CodeToName paxu_rogue_onu_mode_enum_val_to_key;
extern const NameToCode paxu_access_enum_key_to_val;
extern const CodeToName paxu_access_enum_val_to_key;
extern const NameToCode paxu_persistency_enum_key_to_val;
extern const CodeToName paxu_persistency_enum_val_to_key;
extern const NameToCode paxu_event_generation_enum_key_to_val;
extern const CodeToName paxu_event_generation_enum_val_to_key;
extern const NameToCode paxu_support_status_enum_key_to_val;
extern const CodeToName paxu_support_status_enum_val_to_key;
extern const NameToCode paxu_where_supported_enum_key_to_val;
extern const CodeToName paxu_where_supported_enum_val_to_key;
extern const NameToCode paxu_base_type_enum_key_to_val;
extern const CodeToName paxu_base_type_enum_val_to_key;
extern const NameToCode paxu_leaf_type_enum_key_to_val;
extern const CodeToName paxu_leaf_type_enum_val_to_key;

enum class PaxuAccess : std::uint8_t { None, R, RW, W };

enum class PaxuSupport : std::uint8_t { None, Supported, Unsupported, Deprecated, Retired };

// Bits of PaxuAttribute::persistency; the Set opcode that may store each
// class is Set Request Save (0x43), Pers (0x83) and Syst (0xC3).
enum PaxuPersistency : std::uint8_t {
  kPersistSaved = 1,
  kPersistPers = 2,
  kPersistSyst = 4,
};

enum class PaxuObjectKind : std::uint8_t {
  Device,
  PonPort,
  EthPort,
  PonLink,
  EthChan,
  TrafficProfile,
  TrafficControl,
  Queue,
  L2sd,
  ProtocolFilter,
  Prm,
};

// "device", "pon_port", ..., "prm".
std::string_view object_kind_name(PaxuObjectKind kind);
std::optional<PaxuObjectKind> object_kind_from_name(std::string_view name);
// The kind name of an object type name as the bulk object read derives it:
// lower case with underscores, except "l2sd", "eth_chan" and "prm".
std::string object_kind_of_type(std::string_view object_type_name);

// The object kinds that carry an attribute, in the dictionary's order.
// Filled while the table is compiled, immutable afterwards; any thread.
class PaxuObjectKinds {
 public:
  static constexpr std::size_t kMax = 4;
  constexpr PaxuObjectKinds() = default;
  constexpr void push_back(PaxuObjectKind k) { kinds_[n_++] = k; }
  constexpr std::size_t size() const { return n_; }
  constexpr bool empty() const { return n_ == 0; }
  constexpr PaxuObjectKind operator[](std::size_t i) const { return kinds_[i]; }
  constexpr const PaxuObjectKind* begin() const { return kinds_.data(); }
  constexpr const PaxuObjectKind* end() const { return kinds_.data() + n_; }
  constexpr bool contains(PaxuObjectKind k) const {
    for (auto x : *this)
      if (x == k) return true;
    return false;
  }

 private:
  std::array<PaxuObjectKind, kMax> kinds_{};
  std::uint8_t n_ = 0;
};

// One attribute record of the dictionary. Immutable after construction.
struct PaxuAttribute {
  std::uint16_t leaf = 0;
  std::string_view name;
  std::string_view attr;  // value format; empty when the record has none
  bool stat = false;      // a statistic (the record's stat format is "-{UI}")
  PaxuAccess access = PaxuAccess::None;
  std::uint8_t persistency = 0;  // PaxuPersistency bits
  PaxuObjectKinds objects;
  PaxuSupport support = PaxuSupport::None;
  // Keys, key names and registration ids: masked in bulk reads, dumps and traces.
  bool secret = false;
};

// The record as a document: "name", "attr", "stat", "access", "persistency",
// "objects" and "support_status", each only when the record has it.
nlohmann::ordered_json to_json(const PaxuAttribute& a);

using PaxuNameIndex = std::unordered_map<std::string_view, const PaxuAttribute*>;

// One branch of the attribute dictionary: its records in table order (the
// non-statistics, then the statistics, each by ascending leaf), indexed by
// leaf code and by name. Immutable after construction; any thread.
class PaxuBranchAttrs {
 public:
  PaxuBranchAttrs() = default;
  PaxuBranchAttrs(std::string_view name, std::uint8_t code, std::span<const PaxuAttribute> rows);

  std::string_view name() const { return name_; }
  std::uint8_t code() const { return code_; }
  std::span<const PaxuAttribute> attributes() const { return rows_; }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const PaxuAttribute* begin() const { return rows_.data(); }
  const PaxuAttribute* end() const { return rows_.data() + rows_.size(); }

  const PaxuAttribute* find(std::uint32_t leaf) const;
  const PaxuAttribute* find_name(std::string_view attr_name) const;
  const PaxuNameIndex& name_index() const { return by_name_; }

 private:
  std::string_view name_;
  std::uint8_t code_ = 0;
  std::span<const PaxuAttribute> rows_;
  std::unordered_map<std::uint32_t, const PaxuAttribute*> by_leaf_;
  PaxuNameIndex by_name_;
};

// Branch name to the branch's records: the 30 branches that have attributes.
// Stateless view of indexes built once on first use; any thread.
class PaxuAttributeDict {
 public:
  constexpr PaxuAttributeDict() = default;
  // Null for a name that is not a dictionary branch.
  const PaxuBranchAttrs* find(std::string_view branch) const;
  // In the order of the branch table.
  std::span<const PaxuBranchAttrs> branches() const;
  std::size_t size() const { return branches().size(); }
};

// Branch name to its map from attribute name to leaf code; per branch the
// exact inverse of the dictionary. Stateless view; any thread.
class PaxuAttrNameLookup {
 public:
  constexpr PaxuAttrNameLookup() = default;
  // Null for a name that is not a dictionary branch.
  const PaxuNameIndex* find(std::string_view branch) const;
  std::optional<std::uint16_t> leaf(std::string_view branch, std::string_view attr_name) const;
  std::size_t size() const;
};

extern const PaxuAttributeDict paxu_attribute_dict;
extern const PaxuAttrNameLookup paxu_attr_name_lkup;

}  // namespace wuro::paxu
