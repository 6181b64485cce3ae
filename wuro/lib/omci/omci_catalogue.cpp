// Builds the EntityClass objects of the catalogue from the constant class
// tables, once, on first use.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "wuro/lib/omci/omci_catalogue_data.h"
#include "wuro/lib/omci/omci_entity.h"

namespace wuro::omci {

namespace {

using detail::AlarmSpec;
using detail::AttrSpec;
using detail::ClassSpec;
using detail::FieldKind;
using detail::RowCodec;

const OmciHelperClass* row_codec(RowCodec r) {
  switch (r) {
    case RowCodec::None: return nullptr;
    case RowCodec::MeType: return &MeType::instance();
    case RowCodec::MsgType: return &MsgType::instance();
    case RowCodec::VlanTaggingOperation: return &VlanTaggingOperation::instance();
    case RowCodec::AccessControlRow0: return &AccessControlRow0::instance();
    case RowCodec::ControlBlock: return &ControlBlock::instance();
    case RowCodec::PktDropQThresholds: return &PktDropQThresholds::instance();
    case RowCodec::MpStatusRow: return &MpStatusRow::instance();
    case RowCodec::ConfigErrorListRow: return &ConfigErrorListRow::instance();
    case RowCodec::DefaultMdLevelRow: return &DefaultMdLevelRow::instance();
    case RowCodec::RmepDatabaseRow: return &RmepDatabaseRow::instance();
    case RowCodec::Ipv4MulticastAddressRow: return &Ipv4MulticastAddressRow::instance();
    case RowCodec::Ipv6MulticastAddressRow: return &Ipv6MulticastAddressRow::instance();
    case RowCodec::Ipv6AddressRow: return &Ipv6AddressRow::instance();
    case RowCodec::CurrentAddressRow: return &CurrentAddressRow::instance();
    case RowCodec::CurrentOnLinkPrefixRow: return &CurrentOnLinkPrefixRow::instance();
    case RowCodec::TemperatureSensorValRow: return &TemperatureSensorValRow::instance();
    case RowCodec::TemperatureSensorDescRow: return &TemperatureSensorDescRow::instance();
  }
  return nullptr;
}

AccessSet access_of(uint8_t letters) {
  AccessSet s;
  if (letters & detail::kR) s = s.with(AttributeAccess::Readable);
  if (letters & detail::kW) s = s.with(AttributeAccess::Writable);
  if (letters & detail::kC) s = s.with(AttributeAccess::SetByCreate);
  return s;
}

FieldRef field_of(const ClassSpec& c, const AttrSpec& a) {
  auto width_is = [&](size_t n) {
    if (a.size != n)
      throw std::logic_error(std::string(c.name) + "." + a.name + ": width does not match its field type");
  };
  switch (a.kind) {
    case FieldKind::U8: width_is(1); return OrvikByteField(a.name, a.dflt);
    case FieldKind::U16: width_is(2); return OrvikShortField(a.name, a.dflt);
    case FieldKind::U32: width_is(4); return OrvikIntField(a.name, a.dflt);
    case FieldKind::U64: width_is(8); return OrvikLongField(a.name, a.dflt);
    case FieldKind::Str: return OrvikStrFixedLenField(a.name, nullptr, a.size);
    case FieldKind::Mac: width_is(6); return OrvikMACField(a.name);
    case FieldKind::Ipv4: width_is(4); return OrvikIPField(a.name);
    case FieldKind::Ipv6: width_is(16); return OrvikIPv6Field(a.name, nullptr, 16);
  }
  throw std::logic_error(std::string(c.name) + "." + a.name + ": unknown field type");
}

std::unique_ptr<EntityClass> build(const ClassSpec& c) {
  std::vector<EntityClassAttribute> attrs;
  attrs.reserve(c.attrs.size() + 1);
  attrs.emplace_back(OrvikShortField("managed_entity_id"), access_of(c.id_access));
  for (const AttrSpec& a : c.attrs)
    attrs.emplace_back(field_of(c, a), access_of(a.access), (a.flags & detail::kOpt) != 0,
                       (a.flags & detail::kTable) != 0, row_codec(a.row), (a.flags & detail::kSecret) != 0);
  AlarmTable alarms;
  for (const AlarmSpec& al : c.alarms) alarms.emplace(al.number, al.name);
  return std::make_unique<EntityClass>(c.id, c.name, std::move(attrs), OperationSet::from_bits(c.mandatory),
                                       OperationSet::from_bits(c.optional), std::move(alarms));
}

struct Catalogue {
  std::vector<std::unique_ptr<EntityClass>> owned;
  std::vector<const EntityClass*> list;
  std::map<std::string, const EntityClass*, std::less<>> by_name;
  std::map<int, const EntityClass*> by_id;

  Catalogue() {
    for (auto part : {detail::catalogue_classes_0_171(), detail::catalogue_classes_251_459()})
      for (const ClassSpec& c : part) {
        owned.push_back(build(c));
        const EntityClass* e = owned.back().get();
        if (!by_name.emplace(e->name(), e).second || !by_id.emplace(e->class_id(), e).second)
          throw std::logic_error("ME class listed twice: " + e->name());
        if (!list.empty() && list.back()->class_id() >= e->class_id())
          throw std::logic_error("ME classes out of class-id order at " + e->name());
        list.push_back(e);
      }
  }
};

const Catalogue& catalogue() {
  static const Catalogue c;
  return c;
}

}  // namespace

std::span<const EntityClass* const> entity_classes() { return catalogue().list; }

const std::map<std::string, const EntityClass*, std::less<>>& entity_classes_name_map() {
  return catalogue().by_name;
}

const std::map<int, const EntityClass*>& entity_id_to_class_map() { return catalogue().by_id; }

const EntityClass* getClassFromClassName(std::string_view name) {
  const auto& m = catalogue().by_name;
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

const EntityClass* getClassFromClassType(int class_id) {
  const auto& m = catalogue().by_id;
  auto it = m.find(class_id);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace wuro::omci
