/*
 * Checks the layout of a managed-entity class as it is constructed, converts between attribute
 * names, positions and 16-bit masks, and answers questions about classes, attributes and alarms. A
 * ClassRef parameter resolves a name or id through the catalogue before the function body runs, so
 * an unknown class arrives as null and gives false, null or an empty result. The two JSON
 * summaries are assembled from the per-class functions on first call and then kept. Alarm decoding
 * first turns a 64-bit mask into alarm numbers, then looks each number up in the class's table.
 */
#include "wuro/lib/omci/omci_entity.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace wuro::omci {

namespace {

// Only the first count entries of pos carry meaning; the rest stay 0, which is no valid position.
struct BytePositions {
  uint8_t count = 0;
  std::array<uint8_t, 8> pos{};
};

// Positions of the set bits of one mask byte, most significant bit first:
// first_position is the position of bit 7.
constexpr std::array<BytePositions, 256> positions_table(uint8_t first_position) {
  std::array<BytePositions, 256> t{};
  // With first_position 9, b = 0x81 matches at bit 0 and bit 7, giving count 2 and positions 9 and
  // 16. Scanning from 0x80 downwards is what makes the entries ascend.
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned bit = 0; bit < 8; ++bit)
      if (b & (0x80u >> bit)) t[b].pos[t[b].count++] = static_cast<uint8_t>(first_position + bit);
  return t;
}

// Mask bit 15 is position 1 and mask bit 7 is position 9, hence the two starting values.
constexpr auto kHighBytePositions = positions_table(1);
constexpr auto kLowBytePositions = positions_table(9);

}  // namespace

// The helper is kept as a plain pointer and is not owned, so it must outlive the attribute.
EntityClassAttribute::EntityClassAttribute(FieldRef field, AccessSet access, bool optional, bool table,
                                           const OmciHelperClass* helper, bool secret)
    : field_(std::move(field)),
      access_(access),
      optional_(optional),
      table_(table),
      secret_(secret),
      helper_(helper) {}

// The parameters have been moved from by the time the body runs, so the checks and their messages
// must read the members.
EntityClass::EntityClass(uint16_t class_id, std::string name, std::vector<EntityClassAttribute> attributes,
                         OperationSet mandatory_operations, OperationSet optional_operations, AlarmTable alarms)
    : class_id_(class_id),
      name_(std::move(name)),
      attributes_(std::move(attributes)),
      mandatory_(mandatory_operations),
      optional_(optional_operations),
      alarms_(std::move(alarms)) {
  // The empty test has to come first, because the others read attributes_[0].
  if (attributes_.empty() || attributes_[0].name() != "managed_entity_id" || attributes_[0].size() != 2 ||
      attributes_[0].field().is_bit_field())
    throw std::invalid_argument(name_ + ": position 0 must be the 16-bit managed_entity_id");
  // Seventeen entries are managed_entity_id plus one attribute for each of the 16 mask bits.
  if (attributes_.size() > 17) throw std::invalid_argument(name_ + ": more than 16 attributes");
  for (size_t i = 0; i < attributes_.size(); ++i) {
    // Request and response sizes are whole bytes taken from size(), so a bit field or a zero size
    // cannot be laid out.
    if (attributes_[i].field().is_bit_field() || attributes_[i].size() == 0)
      throw std::invalid_argument(name_ + ": attribute " + attributes_[i].name() + " has no fixed width");
    // emplace leaves an existing key alone and reports false, which is how a repeated name shows
    // up, a second managed_entity_id included.
    if (!index_.emplace(attributes_[i].name(), static_cast<int>(i)).second)
      throw std::invalid_argument(name_ + ": attribute " + attributes_[i].name() + " appears twice");
  }
}

std::optional<int> EntityClass::attribute_index(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// Finds managed_entity_id too, unlike attribute_at. The pointer refers into attributes_ and is
// valid only while this object lives.
const EntityClassAttribute* EntityClass::attribute(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &attributes_[static_cast<size_t>(it->second)];
}

// Position 0 is refused although attributes_ has an entry there, because no mask bit stands for
// it.
const EntityClassAttribute* EntityClass::attribute_at(int position) const {
  if (position < 1 || static_cast<size_t>(position) >= attributes_.size()) return nullptr;
  return &attributes_[static_cast<size_t>(position)];
}

// For 0xA001 the high byte 0xA0 gives 1 and 3 and the low byte 0x01 gives 16. Being static, it may
// return positions a given class lacks, so look them up with attribute_at and test for null.
std::vector<int> EntityClass::attribute_indices_from_mask(uint16_t mask) {
  const BytePositions& hi = kHighBytePositions[mask >> 8];
  const BytePositions& lo = kLowBytePositions[mask & 0xFF];
  std::vector<int> out;
  out.reserve(hi.count + lo.count);
  for (unsigned i = 0; i < hi.count; ++i) out.push_back(hi.pos[i]);
  for (unsigned i = 0; i < lo.count; ++i) out.push_back(lo.pos[i]);
  return out;
}

// managed_entity_id is found at index 0, for which mask_bit returns 0. Order and repeats do not
// matter because the bits are ORed.
uint16_t EntityClass::mask_for_list(std::span<const std::string> names) const {
  uint16_t mask = 0;
  for (const auto& n : names)
    if (auto i = attribute_index(n)) mask |= mask_bit(*i);
  return mask;
}

uint16_t EntityClass::mask_for_list(std::span<const std::string_view> names) const {
  uint16_t mask = 0;
  for (auto n : names)
    if (auto i = attribute_index(n)) mask |= mask_bit(*i);
  return mask;
}

std::vector<std::string> EntityClass::get_attrs() const {
  std::vector<std::string> out;
  // The subtraction cannot wrap, since the constructor refuses an empty attribute list.
  out.reserve(attributes_.size() - 1);
  for (size_t i = 1; i < attributes_.size(); ++i) out.push_back(attributes_[i].name());
  return out;
}

ClassRef::ClassRef(std::string_view name) : cls_(getClassFromClassName(name)) {}

ClassRef::ClassRef(int class_id) : cls_(getClassFromClassType(class_id)) {}

std::string getClassNameFromClassType(int class_id) {
  if (const EntityClass* c = getClassFromClassType(class_id)) return c->name();
  return fmt::format("Unsupported ({})", class_id);
}

namespace {
// Callers return this by reference, so the empty table needs static storage; a temporary would
// dangle.
const AlarmTable& no_alarms() {
  static const AlarmTable empty;
  return empty;
}
}  // namespace

const AlarmTable& getAlarmTypesFromClassStr(std::string_view name) {
  const EntityClass* c = getClassFromClassName(name);
  return c ? c->alarms() : no_alarms();
}

const AlarmTable& getAlarmTypesFromClassType(int class_id) {
  const EntityClass* c = getClassFromClassType(class_id);
  return c ? c->alarms() : no_alarms();
}

bool classSupportsCreate(ClassRef cls) {
  return cls && cls->mandatory_operations().contains(EntityOperations::Create);
}

bool classSupportsSet(ClassRef cls) { return cls && cls->mandatory_operations().contains(EntityOperations::Set); }

bool classSupportsDelete(ClassRef cls) {
  return cls && cls->mandatory_operations().contains(EntityOperations::Delete);
}

namespace {
// Null covers both an unknown class and an unknown attribute, so callers need a single test.
const EntityClassAttribute* find_attribute(ClassRef cls, std::string_view attribute) {
  return cls ? cls->attribute(attribute) : nullptr;
}
}  // namespace

bool isTableAttribute(ClassRef cls, std::string_view attribute) {
  const EntityClassAttribute* a = find_attribute(cls, attribute);
  return a && a->is_table();
}

const OmciHelperClass* getAttrHelper(ClassRef cls, std::string_view attribute) {
  const EntityClassAttribute* a = find_attribute(cls, attribute);
  return a ? a->helper() : nullptr;
}

const OmciHelperClass* getTableAttrHelper(ClassRef cls, std::string_view attribute) {
  const EntityClassAttribute* a = find_attribute(cls, attribute);
  return a && a->is_table() ? a->helper() : nullptr;
}

std::vector<std::string> getTableAttrNames(ClassRef cls) {
  std::vector<std::string> out;
  if (!cls) return out;
  for (const auto& a : cls->attributes())
    if (a.is_table()) out.push_back(a.name());
  return out;
}

const nlohmann::ordered_json& getAllTableAttrNames() {
  static const nlohmann::ordered_json all = [] {
    nlohmann::ordered_json t = nlohmann::ordered_json::object();
    for (const EntityClass* c : entity_classes()) {
      auto names = getTableAttrNames(*c);
      // Classes without table attributes get no key. Test with contains() before indexing, as
      // operator[] on a const JSON object requires the key to exist.
      if (!names.empty()) t[c->name()] = names;
    }
    return t;
  }();
  return all;
}

std::vector<std::string> getReadOnlyAttrNames(ClassRef cls) {
  std::vector<std::string> out;
  if (!cls) return out;
  const auto& attrs = cls->attributes();
  for (size_t i = 1; i < attrs.size(); ++i)
    if (!attrs[i].writable() && !attrs[i].set_by_create()) out.push_back(attrs[i].name());
  return out;
}

bool isSecretAttribute(ClassRef cls, std::string_view attribute) {
  const EntityClassAttribute* a = find_attribute(cls, attribute);
  return a && a->is_secret();
}

std::vector<std::string> getSecretAttrNames(ClassRef cls) {
  std::vector<std::string> out;
  if (!cls) return out;
  for (const auto& a : cls->attributes())
    if (a.is_secret()) out.push_back(a.name());
  return out;
}

std::vector<std::string> getAlarmNames(ClassRef cls) {
  std::vector<std::string> out;
  if (!cls) return out;
  for (const auto& [number, name] : cls->alarms())
    if (name != "Reserved") out.push_back(name);
  return out;
}

const nlohmann::ordered_json& getAllAlarmNames() {
  static const nlohmann::ordered_json all = [] {
    nlohmann::ordered_json t = nlohmann::ordered_json::object();
    for (const EntityClass* c : entity_classes()) {
      auto names = getAlarmNames(*c);
      if (!names.empty()) t[c->name()] = names;
    }
    return t;
  }();
  return all;
}

// A negative increment produces the positions in descending order, so the sort is needed. The
// 64-bit 1 matters as well, because shifting a plain int that far is undefined.
std::vector<int> bitpos_from_mask(uint64_t mask, int lsb_pos, int increment) {
  std::vector<int> out;
  for (int bit = 0; bit < 64; ++bit)
    if (mask & (uint64_t{1} << bit)) out.push_back(lsb_pos + bit * increment);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int> bitpos_from_alarm_mask(uint64_t mask) { return bitpos_from_mask(mask, 63, -1); }

std::vector<std::string> alarmBitmapToAlarms(int class_id, uint64_t mask) {
  const AlarmTable& table = getAlarmTypesFromClassType(class_id);
  std::vector<std::string> out;
  for (int n : bitpos_from_alarm_mask(mask)) {
    auto it = table.find(n);
    // An unknown class reaches this with an empty table, so each set bit still yields an entry.
    // "Reserved" is kept here, unlike in getAlarmNames.
    out.push_back(it != table.end() ? it->second : fmt::format("Unknown {}", n));
  }
  return out;
}

}  // namespace wuro::omci
