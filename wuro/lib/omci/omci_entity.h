#pragma once
// The OMCI managed-entity model: what an ME class is (id, ordered attributes
// with access rights and flags, operations, alarm names), how attribute
// names map to the 16-bit attribute mask, and the look-ups by class name and
// class id. The catalogue of concrete classes is built once, on first use,
// and never changes afterwards: every function here may be called from any
// thread without locking.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wuro/lib/field_codec.h"
#include "wuro/lib/omci/omci_defs.h"
#include "wuro/lib/omci/omci_helpers.h"

namespace wuro::omci {

enum class AttributeAccess : uint8_t {
  Readable = 1,
  Writable = 2,
  SetByCreate = 3,
  R = Readable,
  W = Writable,
  SBC = SetByCreate,
};

// G.988 action numbers.
enum class EntityOperations : uint8_t {
  Create = 4,
  CreateComplete = 5,
  Delete = 6,
  Set = 8,
  Get = 9,
  GetComplete = 10,
  GetAllAlarms = 11,
  GetAllAlarmsNext = 12,
  MibUpload = 13,
  MibUploadNext = 14,
  MibReset = 15,
  AlarmNotification = 16,
  AttributeValueChange = 17,
  Test = 18,
  StartSoftwareDownload = 19,
  DownloadSection = 20,
  EndSoftwareDownload = 21,
  ActivateSoftware = 22,
  CommitSoftware = 23,
  SynchronizeTime = 24,
  Reboot = 25,
  GetNext = 26,
  TestResult = 27,
  GetCurrentData = 28,
};

// A set of access rights. Immutable after construction.
class AccessSet {
 public:
  constexpr AccessSet() = default;
  constexpr AccessSet(std::initializer_list<AttributeAccess> rights) {
    for (AttributeAccess a : rights) bits_ |= bit(a);
  }
  constexpr AccessSet with(AttributeAccess a) const {
    AccessSet s = *this;
    s.bits_ |= bit(a);
    return s;
  }
  constexpr bool contains(AttributeAccess a) const { return (bits_ & bit(a)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool operator==(const AccessSet&) const = default;

 private:
  static constexpr uint8_t bit(AttributeAccess a) { return static_cast<uint8_t>(1u << static_cast<unsigned>(a)); }
  uint8_t bits_ = 0;
};

// A set of operations. Immutable after construction.
class OperationSet {
 public:
  constexpr OperationSet() = default;
  constexpr OperationSet(std::initializer_list<EntityOperations> ops) {
    for (EntityOperations o : ops) bits_ |= bit(o);
  }
  static constexpr OperationSet from_bits(uint32_t bits) {
    OperationSet s;
    s.bits_ = bits;
    return s;
  }
  constexpr bool contains(EntityOperations o) const { return (bits_ & bit(o)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr uint32_t bits() const { return bits_; }
  constexpr bool operator==(const OperationSet&) const = default;
  static constexpr uint32_t bit(EntityOperations o) { return 1u << static_cast<unsigned>(o); }

 private:
  uint32_t bits_ = 0;
};

// One attribute of a class. The field carries the name, the width in bytes
// (one row's width for a table attribute) and the default. A structured or
// table attribute's field is fixed-length text; its row codec, when it has
// one, is helper(). Immutable after construction.
class EntityClassAttribute {
 public:
  EntityClassAttribute(FieldRef field, AccessSet access, bool optional = false, bool table = false,
                       const OmciHelperClass* helper = nullptr, bool secret = false);

  const std::string& name() const noexcept { return field_->name(); }
  const OrvikField& field() const noexcept { return *field_; }
  AccessSet access() const noexcept { return access_; }
  bool readable() const noexcept { return access_.contains(AttributeAccess::Readable); }
  bool writable() const noexcept { return access_.contains(AttributeAccess::Writable); }
  bool set_by_create() const noexcept { return access_.contains(AttributeAccess::SetByCreate); }
  // Informational: G.988 marks the attribute optional; no operation tests it.
  bool is_optional() const noexcept { return optional_; }
  // A table's rows are read with Get Next; a Get returns the table's size.
  bool is_table() const noexcept { return table_; }
  // A password, shared secret or key: masked in MIB images, logs and dumps.
  bool is_secret() const noexcept { return secret_; }
  // The row codec, or null.
  const OmciHelperClass* helper() const noexcept { return helper_; }

  // Width of the field (one row for a table).
  size_t size() const noexcept { return field_->sz(); }
  // Bytes the attribute takes in Get and MIB upload responses: 4 (the table
  // size) for a table, the field width otherwise.
  size_t response_size() const noexcept { return table_ ? OMCI_TABLE_SIZE_LEN : size(); }
  // Bytes the attribute takes in Set and Create requests: its row codec's
  // length when it has one (which may differ from the field width).
  size_t request_size() const noexcept { return helper_ ? helper_->length() : size(); }

 private:
  FieldRef field_;
  AccessSet access_;
  bool optional_;
  bool table_;
  bool secret_;
  const OmciHelperClass* helper_;
};
using ECA = EntityClassAttribute;

using AlarmTable = std::map<int, std::string>;
using AttributeIndexMap = std::map<std::string, int, std::less<>>;

// One ME class. Position 0 of attributes() is always managed_entity_id;
// positions 1 to 16 follow G.988's numbering, and position i is mask bit
// 1 << (16 - i). Immutable after construction.
class EntityClass {
 public:
  // Throws std::invalid_argument when position 0 is not a 16-bit
  // managed_entity_id, when there are more than 16 further attributes or
  // when two attributes share a name.
  EntityClass(uint16_t class_id, std::string name, std::vector<EntityClassAttribute> attributes,
              OperationSet mandatory_operations, OperationSet optional_operations = {}, AlarmTable alarms = {});

  uint16_t class_id() const noexcept { return class_id_; }
  const std::string& name() const noexcept { return name_; }
  const std::vector<EntityClassAttribute>& attributes() const noexcept { return attributes_; }
  const OperationSet& mandatory_operations() const noexcept { return mandatory_; }
  // Informational.
  const OperationSet& optional_operations() const noexcept { return optional_; }
  const AlarmTable& alarms() const noexcept { return alarms_; }
  const AttributeIndexMap& attribute_name_to_index_map() const noexcept { return index_; }

  std::optional<int> attribute_index(std::string_view name) const;
  // Null for a name the class lacks.
  const EntityClassAttribute* attribute(std::string_view name) const;
  // Null for position 0 and positions beyond the class's attributes.
  const EntityClassAttribute* attribute_at(int position) const;

  // Ascending positions (1 to 16) of the bits set in mask.
  static std::vector<int> attribute_indices_from_mask(uint16_t mask);
  // OR of the bits of the names the class knows; other names are ignored.
  uint16_t mask_for_list(std::span<const std::string> names) const;
  uint16_t mask_for_list(std::span<const std::string_view> names) const;
  template <class... Names>
  uint16_t mask_for(const Names&... names) const {
    const std::string_view list[] = {std::string_view(names)...};
    return mask_for_list(std::span<const std::string_view>(list));
  }
  static constexpr uint16_t mask_bit(int position) {
    return position >= 1 && position <= 16 ? static_cast<uint16_t>(1u << (16 - position)) : 0;
  }
  // Attribute names in position order, without managed_entity_id.
  std::vector<std::string> get_attrs() const;
  const AlarmTable& get_alarms() const noexcept { return alarms_; }

 private:
  uint16_t class_id_;
  std::string name_;
  std::vector<EntityClassAttribute> attributes_;
  OperationSet mandatory_;
  OperationSet optional_;
  AlarmTable alarms_;
  AttributeIndexMap index_;
};

// Names a class by class name, class id or the class itself; an unknown
// name or id resolves to null. Immutable after construction.
class ClassRef {
 public:
  ClassRef(const EntityClass& cls) : cls_(&cls) {}
  ClassRef(const EntityClass* cls) : cls_(cls) {}
  ClassRef(std::string_view name);
  ClassRef(const char* name) : ClassRef(std::string_view(name ? name : "")) {}
  ClassRef(const std::string& name) : ClassRef(std::string_view(name)) {}
  ClassRef(int class_id);

  const EntityClass* get() const noexcept { return cls_; }
  const EntityClass* operator->() const noexcept { return cls_; }
  explicit operator bool() const noexcept { return cls_ != nullptr; }

 private:
  const EntityClass* cls_ = nullptr;
};

// Every class of the catalogue, in class-id order.
std::span<const EntityClass* const> entity_classes();
const std::map<std::string, const EntityClass*, std::less<>>& entity_classes_name_map();
const std::map<int, const EntityClass*>& entity_id_to_class_map();

const EntityClass* getClassFromClassName(std::string_view name);
const EntityClass* getClassFromClassType(int class_id);
// The class's name, or "Unsupported (<id>)".
std::string getClassNameFromClassType(int class_id);
// Empty for an unknown class.
const AlarmTable& getAlarmTypesFromClassStr(std::string_view name);
const AlarmTable& getAlarmTypesFromClassType(int class_id);

// Whether the operation is mandatory for the class; false when unknown.
bool classSupportsCreate(ClassRef cls);
bool classSupportsSet(ClassRef cls);
bool classSupportsDelete(ClassRef cls);

bool isTableAttribute(ClassRef cls, std::string_view attribute);
// The attribute's row codec, or null.
const OmciHelperClass* getAttrHelper(ClassRef cls, std::string_view attribute);
// The row codec of a table attribute; null for other attributes and for a
// table without row codec.
const OmciHelperClass* getTableAttrHelper(ClassRef cls, std::string_view attribute);
std::vector<std::string> getTableAttrNames(ClassRef cls);
// Class name to the list of its table attribute names, for every class
// that has one, in class-id order.
const nlohmann::ordered_json& getAllTableAttrNames();
// Names of attributes that are neither writable nor set by create, without
// managed_entity_id.
std::vector<std::string> getReadOnlyAttrNames(ClassRef cls);
bool isSecretAttribute(ClassRef cls, std::string_view attribute);
std::vector<std::string> getSecretAttrNames(ClassRef cls);

// Alarm names in alarm-number order, without "Reserved".
std::vector<std::string> getAlarmNames(ClassRef cls);
// Class name to alarm names, for every class with at least one such name,
// in class-id order.
const nlohmann::ordered_json& getAllAlarmNames();

// Ascending positions of the set bits: the least significant bit is lsb_pos,
// each next bit increment further.
std::vector<int> bitpos_from_mask(uint64_t mask, int lsb_pos = 0, int increment = 1);
// Alarm numbers of a 64-bit alarm mask (the first 64 bits of the G.988
// bitmap read big-endian): bit 63 is alarm 0, bit 0 alarm 63; ascending.
std::vector<int> bitpos_from_alarm_mask(uint64_t mask);
// Per alarm number of the mask: the class's name for it, or "Unknown <n>".
std::vector<std::string> alarmBitmapToAlarms(int class_id, uint64_t mask);

}  // namespace wuro::omci
