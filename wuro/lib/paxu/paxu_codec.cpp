#include "wuro/lib/paxu/paxu_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <list>
#include <set>

#include "wuro/lib/paxu/paxu_format.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::paxu {
namespace {

using json = nlohmann::ordered_json;

std::vector<EcDescriptor> field_descriptors(const std::vector<CodecField>& fields) {
  std::vector<EcDescriptor> d;
  d.reserve(fields.size());
  for (const auto& f : fields) d.emplace_back(f.type, f.name);
  return d;
}

EcDescriptor build_descriptor(const std::string& attr_name, CodecShape shape, const std::vector<CodecField>& fields) {
  EcDescriptor row(EcType::SEQUENCE, attr_name, nullptr, field_descriptors(fields));
  if (shape == CodecShape::Record) return row;
  return EcDescriptor(EcType::LIST, attr_name, nullptr, {std::move(row)});
}

// Field names with their values replaced, for printing a secret.
json masked(const json& v) {
  if (v.is_object()) {
    json m = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) m[it.key()] = masked(it.value());
    return m;
  }
  if (v.is_array()) {
    json m = json::array();
    for (const auto& e : v) m.push_back(masked(e));
    return m;
  }
  return v.is_null() ? v : json("********");
}

// The direct walk serves fields of the seven scalar types under distinct
// names; anything else goes through the descriptor tree.
bool scalar_and_unique(const std::vector<CodecField>& fields) {
  std::set<std::string_view> names;
  for (const auto& f : fields) {
    const auto t = static_cast<std::uint8_t>(f.type);
    if (t < 1 || t > 7 || !names.insert(f.name).second) return false;
  }
  return true;
}

std::optional<std::vector<CodecField>> simple_fields(const PaxuFormat& rec) {
  if (rec.kind != PaxuFormat::Kind::Record) return std::nullopt;
  std::vector<CodecField> fields;
  for (const auto& f : rec.fields) {
    if (f.form.kind != PaxuFormat::Kind::Simple) return std::nullopt;
    auto t = ec_type_of_format_type(f.form.type);
    if (!t) return std::nullopt;
    fields.push_back({f.name, *t});
  }
  return fields;
}

}  // namespace

std::optional<CodecLayout> codec_layout_of_format(std::string_view format) {
  auto f = parse_paxu_format(format);
  if (!f) return std::nullopt;
  if (auto fields = simple_fields(*f)) return CodecLayout{CodecShape::Record, std::move(*fields)};
  if (f->kind == PaxuFormat::Kind::List)
    if (auto fields = simple_fields(f->element.front())) return CodecLayout{CodecShape::Table, std::move(*fields)};
  return std::nullopt;
}

PaxuDecoder::PaxuDecoder(std::string function_name, std::string attr_name, CodecShape shape,
                         std::vector<CodecField> fields, bool secret)
    : name_(std::move(function_name)),
      attr_name_(std::move(attr_name)),
      shape_(shape),
      fields_(std::move(fields)),
      secret_(secret),
      descriptor_(build_descriptor(attr_name_, shape_, fields_)),
      fast_(scalar_and_unique(fields_)) {}

json PaxuDecoder::decode_row(ByteView data) const {
  std::list<Bytes> storage;
  // Kept per thread: its storage outlives the call, so a row costs no
  // allocation for its pieces. decode_row does not nest.
  thread_local std::vector<GenericEcWithoutContinuationFlag> ecs;
  EcDescriptor::split_ecs_into(data, false, storage, ecs);
  if (ecs.size() != fields_.size())
    DEBUG("{} - Number of contained ECs found does not match number of contained ECs expected.", attr_name_);
  const std::size_t n = std::min(ecs.size(), fields_.size());
  if (n == 0) {
    ERROR("{} - Number of ECs found in sequence was 0. This is illegal.", attr_name_);
    return json(nullptr);
  }
  json row(json::value_t::object);
  auto& m = row.get_ref<json::object_t&>();
  m.reserve(n);
  // Names are unique (checked at construction), so no key lookup is needed.
  for (std::size_t k = 0; k < n; ++k)
    m.Container::emplace_back(fields_[k].name, EcDescriptor::decode_scalar(fields_[k].type, ecs[k].data));
  return row;
}

json PaxuDecoder::decode_value(ByteView data) const {
  if (!fast_) {
    json holder = json::object();
    descriptor_.decode_into(data, holder);
    json decoded = std::move(holder[attr_name_]);
    if (shape_ == CodecShape::Table && decoded.is_array()) {
      json rows = json::array();
      for (auto& item : decoded) {
        auto it = item.find(attr_name_);
        rows.push_back(it == item.end() ? json(nullptr) : std::move(*it));
      }
      decoded = std::move(rows);
    }
    return decoded;
  }
  if (shape_ == CodecShape::Record) return decode_row(data);
  std::list<Bytes> storage;
  const auto ecs = EcDescriptor::split_ecs(data, true, storage);
  if (ecs.empty()) return json(nullptr);
  json rows(json::value_t::array);
  auto& a = rows.get_ref<json::array_t&>();
  a.reserve(ecs.size());
  for (const auto& ec : ecs) a.push_back(decode_row(ec.data));
  return rows;
}

common::ReadResult PaxuDecoder::operator()(ByteView value, bool verbose) const {
  if (value.size() < 2) return common::ReadResult::no_answer();
  const std::size_t length = (static_cast<std::size_t>(value[0]) << 8) | value[1];
  if (length == 0) return common::ReadResult::no_answer();
  json decoded = decode_value(value.subspan(2, std::min(length, value.size() - 2)));
  if (verbose) {
    const json& shown = secret_ ? masked(decoded) : decoded;
    fmt::print("VC Data:\n{}\n\n", shown.dump(2, ' ', false, json::error_handler_t::replace));
  }
  if (decoded.is_null()) return common::ReadResult::empty();
  return common::ReadResult::of(std::move(decoded));
}

PaxuEncoder::PaxuEncoder(std::string function_name, std::string attr_name, std::vector<CodecField> fields,
                         EncoderForm form, bool secret)
    : name_(std::move(function_name)),
      attr_name_(std::move(attr_name)),
      fields_(std::move(fields)),
      form_(form),
      secret_(secret) {}

void PaxuEncoder::encode_fields_into(const json& record, Bytes& out) const {
  if (!record.is_object()) throw PaxuCodecError(attr_name_ + " - the value is not a record");
  // Records mostly hold the fields in wire order: each search starts after
  // the field found last and wraps round.
  const auto& members = static_cast<const json::object_t::Container&>(record.get_ref<const json::object_t&>());
  std::size_t hint = 0;
  auto lookup = [&](const std::string& name) -> const json* {
    for (std::size_t i = hint; i < members.size(); ++i)
      if (members[i].first == name) {
        hint = i + 1;
        return &members[i].second;
      }
    for (std::size_t i = 0; i < hint && i < members.size(); ++i)
      if (members[i].first == name) {
        hint = i + 1;
        return &members[i].second;
      }
    return nullptr;
  };
  bool any = false;
  for (const auto& f : fields_) {
    const json* v = lookup(f.name);
    if (form_ == EncoderForm::PresentFields) {
      if (!v || v->is_null()) continue;
    } else if (!v) {
      throw PaxuCodecError(fmt::format("{} - field {} is missing", attr_name_, f.name));
    }
    try {
      EcDescriptor::encode_scalar(f.type, f.name, *v, out);
    } catch (const PaxuCodecError& e) {
      throw PaxuCodecError(fmt::format("{}: {}", attr_name_, e.what()));
    }
    any = true;
  }
  if (!any) throw PaxuCodecError(attr_name_ + " - no field to encode");
}

Bytes PaxuEncoder::encode_contents(const json& record) const {
  Bytes data;
  data.reserve(64);
  encode_fields_into(record, data);
  return data;
}

Bytes PaxuEncoder::operator()(const json& record, bool verbose) const {
  Bytes out;
  out.reserve(64);
  out.push_back(0);  // the container's length byte, filled in by close_ec
  encode_fields_into(record, out);
  EcDescriptor::close_ec(out, 0);
  if (verbose) {
    if (secret_) {
      fmt::print("{} encoded: {} byte(s)\n", attr_name_, out.size());
    } else {
      std::string hex;
      for (auto b : out) hex += fmt::format("{:02X} ", b);
      fmt::print("{} encoded: {}\n", attr_name_, hex);
    }
  }
  return out;
}

PaxuCodecTable::PaxuCodecTable(std::string name, std::vector<std::pair<std::string, PaxuCodecEntry>> entries)
    : name_(std::move(name)), entries_(std::move(entries)) {
  index_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].second.decode) throw PaxuCodecError(entries_[i].first + " - a codec entry needs a decoder");
    if (!index_.emplace(entries_[i].first, i).second)
      throw PaxuCodecError(entries_[i].first + " - duplicate codec key in " + name_);
  }
}

const PaxuCodecEntry* PaxuCodecTable::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const PaxuCodecEntry* PaxuCodecTable::find(std::string_view branch, std::string_view attr) const {
  std::string key;
  key.reserve(branch.size() + 1 + attr.size());
  key.append(branch).append(1, ' ').append(attr);
  return find(key);
}

Bytes build_paxu_value_vcs(std::uint8_t branch, std::uint16_t leaf, ByteView value) {
  constexpr std::size_t kMax = 128;
  leaf &= 0x7FFF;
  Bytes out;
  auto vd = [&](std::uint16_t l) {
    out.push_back(branch);
    out.push_back(static_cast<std::uint8_t>(l >> 8));
    out.push_back(static_cast<std::uint8_t>(l));
  };
  if (value.empty()) {
    vd(leaf);
    out.push_back(0x01);
    out.push_back(kEmptyEc);
    return out;
  }
  std::size_t countdown = value.size() / kMax;
  std::size_t pos = 0;
  out.reserve(value.size() + 4 * (countdown + 1));
  while (value.size() - pos > kMax) {
    vd(static_cast<std::uint16_t>(leaf | 0x8000));
    out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(countdown, 0x7F)));
    out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(pos),
               value.begin() + static_cast<std::ptrdiff_t>(pos + kMax));
    pos += kMax;
    if (countdown > 0) --countdown;
  }
  const std::size_t last = value.size() - pos;
  vd(leaf);
  out.push_back(static_cast<std::uint8_t>(last == kMax ? 0 : last));
  out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(pos), value.end());
  return out;
}

}  // namespace wuro::paxu
