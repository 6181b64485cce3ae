#include "wuro/lib/field_codec.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "wuro/lib/utils.h"

namespace wuro {

using nlohmann::ordered_json;

namespace {

struct Integer {
  bool negative = false;
  uint64_t magnitude = 0;
};

std::optional<Integer> parse_decimal_text(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  Integer v;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    v.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v.magnitude);
  // Too many digits for 64 bits: no width holds it either.
  if (ec == std::errc::result_out_of_range) v.magnitude = UINT64_MAX;
  else if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (v.magnitude == 0) v.negative = false;
  return v;
}

// Integers, and booleans as 0/1; decimal text only where allowed (bit fields).
std::optional<Integer> integer_of(const ordered_json& v, bool allow_text) {
  switch (v.type()) {
    case ordered_json::value_t::number_unsigned:
      return Integer{false, v.get<uint64_t>()};
    case ordered_json::value_t::number_integer: {
      int64_t i = v.get<int64_t>();
      if (i < 0) return Integer{true, static_cast<uint64_t>(-(i + 1)) + 1};
      return Integer{false, static_cast<uint64_t>(i)};
    }
    case ordered_json::value_t::boolean:
      return Integer{false, v.get<bool>() ? 1u : 0u};
    case ordered_json::value_t::string:
      if (allow_text) return parse_decimal_text(v.get_ref<const std::string&>());
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Text as wire bytes: a JSON string (Latin-1 characters) or a JSON binary.
std::optional<Bytes> text_bytes(const ordered_json& v) {
  if (v.is_string()) return utf8_to_latin1(v.get_ref<const std::string&>());
  if (v.is_binary()) {
    const auto& b = v.get_binary();
    return Bytes(b.begin(), b.end());
  }
  return std::nullopt;
}

std::string describe(const ordered_json& v) {
  // dump() with replacement never throws on odd UTF-8.
  std::string s = v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  if (s.size() > 64) {
    s.resize(61);
    s.append("...");
  }
  return s;
}

bool empty_text(const ordered_json& v) { return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()); }

}  // namespace

EncodeError::EncodeError(std::string field, const std::string& why)
    : std::runtime_error(fmt::format("field {}: {}", field, why)), field_(std::move(field)) {}

OrvikField::OrvikField(std::string name, ordered_json dflt, size_t sz, unsigned bits)
    : name_(std::move(name)), default_(std::move(dflt)), sz_(sz), bits_(bits) {}

void OrvikField::fail(const std::string& why) const { throw EncodeError(name_, why); }

ordered_json OrvikField::getfield(ByteReader& in) const {
  unsigned offset = 0;
  return decode_at(in, offset);
}

ordered_json OrvikField::getfield(ByteReader& in, unsigned& bit_offset) const {
  return decode_at(in, bit_offset);
}

void OrvikField::addfield(Bytes& out, const ordered_json* value) const {
  unsigned offset = 0;
  addfield(out, value, offset);
}

void OrvikField::addfield(Bytes& out, const ordered_json* value, unsigned& bit_offset) const {
  if (value == nullptr || value->is_null()) value = &default_;
  encode_at(out, value, bit_offset);
}

FieldRef::FieldRef(std::shared_ptr<const OrvikField> field) : field_(std::move(field)) {
  if (!field_) throw std::invalid_argument("FieldRef needs a field");
}

// --- integers ---------------------------------------------------------------

OrvikIntegerField::OrvikIntegerField(std::string name, ordered_json dflt, size_t width, bool is_signed)
    : OrvikField(std::move(name), std::move(dflt), width), signed_(is_signed) {}

ordered_json OrvikIntegerField::decode_at(ByteReader& in, unsigned&) const {
  if (in.remaining() < sz()) {
    in.skip(in.remaining());
    return signed_ ? ordered_json(int64_t{0}) : ordered_json(uint64_t{0});
  }
  uint64_t raw = get_be(in.take(sz()));
  if (signed_) return ordered_json(static_cast<int64_t>(static_cast<int8_t>(static_cast<uint8_t>(raw))));
  return ordered_json(raw);
}

void OrvikIntegerField::encode_at(Bytes& out, const ordered_json* value, unsigned&) const {
  if (value->is_null()) {
    put_be(out, 0, sz());
    return;
  }
  auto v = integer_of(*value, false);
  if (!v) fail(fmt::format("{} is not an integer", describe(*value)));
  uint64_t raw = 0;
  if (signed_) {
    if (v->negative ? v->magnitude > 128 : v->magnitude > 127)
      fail(fmt::format("{} does not fit a signed byte", describe(*value)));
    raw = v->negative ? static_cast<uint64_t>(256 - v->magnitude) : v->magnitude;
  } else {
    uint64_t max = sz() >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * sz())) - 1;
    if (v->negative || v->magnitude > max)
      fail(fmt::format("{} does not fit {} unsigned bytes", describe(*value), sz()));
    raw = v->magnitude;
  }
  put_be(out, raw, sz());
}

// --- text -------------------------------------------------------------------

OrvikStrFixedLenField::OrvikStrFixedLenField(std::string name, ordered_json dflt, size_t n)
    : OrvikField(std::move(name), std::move(dflt), n) {
  if (n == 0) throw std::invalid_argument("fixed-length text needs a length");
}

ordered_json OrvikStrFixedLenField::decode_at(ByteReader& in, unsigned&) const {
  return latin1_to_utf8(in.take(sz()));
}

void OrvikStrFixedLenField::encode_at(Bytes& out, const ordered_json* value, unsigned&) const {
  size_t start = out.size();
  if (!value->is_null()) {
    auto bytes = text_bytes(*value);
    if (!bytes) fail(fmt::format("{} is not Latin-1 text", describe(*value)));
    out.insert(out.end(), bytes->begin(), bytes->begin() + static_cast<ptrdiff_t>(std::min(bytes->size(), sz())));
  }
  out.resize(start + sz(), 0);
}

OrvikStringField::OrvikStringField(std::string name, ordered_json dflt)
    : OrvikField(std::move(name), std::move(dflt), 0) {}

ordered_json OrvikStringField::decode_at(ByteReader& in, unsigned&) const {
  ByteView rest = in.rest();
  auto nul = std::find(rest.begin(), rest.end(), uint8_t{0});
  return latin1_to_utf8(in.take(static_cast<size_t>(nul - rest.begin())));
}

void OrvikStringField::encode_at(Bytes& out, const ordered_json* value, unsigned&) const {
  if (value->is_null()) return;
  auto bytes = text_bytes(*value);
  if (!bytes) fail(fmt::format("{} is not Latin-1 text", describe(*value)));
  out.insert(out.end(), bytes->begin(), bytes->end());
}

OrvikByteStringField::OrvikByteStringField(std::string name, ordered_json dflt)
    : OrvikField(std::move(name), std::move(dflt), 0) {}

ordered_json OrvikByteStringField::decode_at(ByteReader& in, unsigned&) const {
  return latin1_to_utf8(in.take(in.remaining()));
}

void OrvikByteStringField::encode_at(Bytes& out, const ordered_json* value, unsigned&) const {
  if (value->is_null()) return;
  auto bytes = text_bytes(*value);
  if (!bytes) fail(fmt::format("{} is not Latin-1 text", describe(*value)));
  out.insert(out.end(), bytes->begin(), bytes->end());
}

// --- addresses --------------------------------------------------------------

OrvikMACField::OrvikMACField(std::string name, ordered_json dflt)
    : OrvikField(std::move(name), std::move(dflt), 6) {}

ordered_json OrvikMACField::decode_at(ByteReader& in, unsigned&) const {
  return hexStringToMacAddr(in.take(6));
}

void OrvikMACField::encode_at(Bytes& out, const ordered_json* value, unsigned&) const {
  if (value->is_null()) {
    out.insert(out.end(), 6, 0);
    return;
  }
  if (!value->is_string()) fail(fmt::format("{} is not MAC address text", describe(*value)));
  std::string digits;
  for (char c : value->get_ref<const std::string&>())
    if (c != ':') digits.push_back(c);
  std::optional<Bytes> bytes;
  if (is_hex(digits) && digits.size() % 2 == 0 && digits.size() <= 12) bytes = HexToByte(digits);
  if (!bytes) fail(fmt::format("cannot convert MAC address {}", describe(*value)));
  out.insert(out.end(), 6 - bytes->size(), 0);
  out.insert(out.end(), bytes->begin(), bytes->end());
}

OrvikIPField::OrvikIPField(std::string name, ordered_json dflt)
    : OrvikField(std::move(name), std::move(dflt), 4) {}

ordered_json OrvikIPField::decode_at(ByteReader& in, unsigned&) const {
  if (in.remaining() < 4) {
    in.skip(in.remaining());
    return "";
  }
  return intToIpv4Addr(static_cast<int64_t>(get_be(in.take(4))));
}

void OrvikIPField::encode_at(Bytes& out, const ordered_json* value, unsigned&) const {
  // An empty default is the one text that stands for 0.0.0.0 here.
  if (value == &default_value() && empty_text(*value)) {
    put_be(out, 0, 4);
    return;
  }
  if (!value->is_string()) fail(fmt::format("{} is not IPv4 address text", describe(*value)));
  auto n = ipv4AddrToInt(value->get_ref<const std::string&>());
  if (!n) fail(fmt::format("cannot convert IPv4 address {}", describe(*value)));
  put_be(out, *n, 4);
}

OrvikIPv6Field::OrvikIPv6Field(std::string name, ordered_json dflt, size_t n)
    : OrvikField(std::move(name), std::move(dflt), n) {
  if (n < 16) throw std::invalid_argument("an IPv6 field needs 16 bytes");
}

ordered_json OrvikIPv6Field::decode_at(ByteReader& in, unsigned&) const {
  ByteView raw = in.take(sz());
  if (raw.size() < 16) return "";
  return bytesToIpv6Addr(raw.first(16));
}

void OrvikIPv6Field::encode_at(Bytes& out, const ordered_json* value, unsigned&) const {
  if (value == &default_value() && empty_text(*value)) {
    out.insert(out.end(), sz(), 0);
    return;
  }
  if (!value->is_string()) fail(fmt::format("{} is not IPv6 address text", describe(*value)));
  Bytes addr = ipv6AddrToBytes(value->get_ref<const std::string&>());
  if (addr.size() != 16) fail(fmt::format("cannot convert IPv6 address {}", describe(*value)));
  out.insert(out.end(), addr.begin(), addr.end());
  out.insert(out.end(), sz() - 16, 0);
}

// --- bit fields -------------------------------------------------------------

OrvikBitField::OrvikBitField(std::string name, ordered_json dflt, unsigned num_bits)
    : OrvikField(std::move(name), std::move(dflt), 0, num_bits) {
  if (num_bits == 0 || num_bits > 32) throw std::invalid_argument("a bit field has 1 to 32 bits");
}

ordered_json OrvikBitField::decode_at(ByteReader& in, unsigned& bit_offset) const {
  unsigned t = bit_offset + num_bits();
  size_t word_bytes = (t + 7) / 8;
  if (t > 32 || in.remaining() < word_bytes) {
    in.skip(in.remaining());
    bit_offset = 0;
    return uint64_t{0};
  }
  uint64_t word = get_be(in.peek(word_bytes));
  uint64_t mask = (uint64_t{1} << num_bits()) - 1;
  uint64_t v = (word >> (8 * word_bytes - t)) & mask;
  in.skip(t / 8);
  bit_offset = t % 8;
  return v;
}

void OrvikBitField::encode_at(Bytes& out, const ordered_json* value, unsigned& bit_offset) const {
  uint64_t v = 0;
  if (!value->is_null()) {
    auto i = integer_of(*value, true);
    if (!i) fail(fmt::format("{} is not an integer", describe(*value)));
    uint64_t mask = (uint64_t{1} << num_bits()) - 1;
    if (i->negative || i->magnitude > mask)
      fail(fmt::format("{} does not fit {} bits", describe(*value), num_bits()));
    v = i->magnitude;
  }
  unsigned o = bit_offset;
  unsigned t = o + num_bits();
  if (o > 7 || t > 32) fail(fmt::format("a bit offset of {} leaves no room for {} bits", o, num_bits()));
  size_t word_bytes = (t + 7) / 8;
  uint64_t word = v << (8 * word_bytes - t);
  if (o > 0 && !out.empty()) {
    uint64_t saved = out.back() & (0xFFu << (8 - o)) & 0xFFu;
    out.pop_back();
    word |= saved << (8 * word_bytes - 8);
  }
  put_be(out, word, word_bytes);
  bit_offset = t % 8;
}

// --- container --------------------------------------------------------------

namespace {
size_t sum_sizes(const FieldList& fields) {
  size_t n = 0;
  for (const auto& f : fields) {
    if (f->is_bit_field()) throw std::invalid_argument("container members are byte-aligned: " + f->name());
    n += f->sz();
  }
  return n;
}
}  // namespace

OrvikFixedContainer::OrvikFixedContainer(std::string name, FieldList fields)
    : OrvikField(std::move(name), nullptr, sum_sizes(fields)), fields_(std::move(fields)) {}

ordered_json OrvikFixedContainer::decode_at(ByteReader& in, unsigned&) const {
  ordered_json table = ordered_json::object();
  for (const auto& f : fields_) table[f->name()] = f->getfield(in);
  return table;
}

void OrvikFixedContainer::encode_at(Bytes& out, const ordered_json* value, unsigned&) const {
  if (!value->is_null() && !value->is_object())
    fail(fmt::format("{} is not a table", describe(*value)));
  for (const auto& f : fields_) {
    const ordered_json* member = nullptr;
    if (value->is_object()) {
      auto it = value->find(f->name());
      if (it != value->end()) member = &*it;
    }
    f->addfield(out, member);
  }
}

// --- records ----------------------------------------------------------------

OrvikHelperClass::OrvikHelperClass(std::string name, FieldList fields_desc)
    : name_(std::move(name)), fields_desc_(std::move(fields_desc)) {
  unsigned offset = 0;
  size_t bits = 0;
  for (const auto& f : fields_desc_) {
    if (f->is_bit_field()) {
      if (offset + f->num_bits() > 32)
        throw std::invalid_argument(name_ + ": bit field " + f->name() + " crosses a 32-bit word");
      offset = (offset + f->num_bits()) % 8;
      bits += f->num_bits();
    } else {
      if (offset != 0)
        throw std::invalid_argument(name_ + ": bit run ends off a byte boundary before " + f->name());
      length_ += f->sz();
    }
  }
  if (offset != 0) throw std::invalid_argument(name_ + ": bit run ends off a byte boundary");
  length_ += bits / 8;
  for (size_t i = 0; i < fields_desc_.size() && unique_names_; ++i)
    for (size_t j = i + 1; j < fields_desc_.size() && unique_names_; ++j)
      unique_names_ = fields_desc_[i]->name() != fields_desc_[j]->name();
}

ordered_json OrvikHelperClass::decode(ByteView data) const {
  ByteReader in(data);
  return decode(in);
}

ordered_json OrvikHelperClass::decode(ByteReader& in) const {
  ordered_json table = ordered_json::object();
  auto& members = table.get_ref<ordered_json::object_t&>();
  members.reserve(fields_desc_.size());
  unsigned offset = 0;
  for (const auto& f : fields_desc_) {
    // With distinct names the look-up that operator[] does cannot find a key.
    if (unique_names_)
      members.emplace_back(f->name(), f->getfield(in, offset));
    else
      table[f->name()] = f->getfield(in, offset);
  }
  return table;
}

Bytes OrvikHelperClass::encode(const ordered_json& table) const {
  Bytes out;
  out.reserve(length_);
  encode_into(out, table);
  return out;
}

void OrvikHelperClass::encode_into(Bytes& out, const ordered_json& table) const {
  if (!table.is_object()) return;
  unsigned offset = 0;
  for (const auto& f : fields_desc_) {
    auto it = table.find(f->name());
    f->addfield(out, it != table.end() ? &*it : nullptr, offset);
  }
}

// --- encapsulation-channel header ---------------------------------------------

EncapChannelHdr::EncapChannelHdr()
    : OrvikHelperClass("Encap Header", {
                                           OrvikShortField("length", 6),
                                           OrvikShortField("version", 1),
                                           OrvikShortField("chan_id", 1),
                                           OrvikShortField("chan_info", 0xFFFF),
                                       }) {}

const EncapChannelHdr& EncapChannelHdr::instance() {
  static const EncapChannelHdr hdr;
  return hdr;
}

Bytes build_encap_header(const ordered_json& table) { return EncapChannelHdr::instance().encode(table); }

ordered_json get_encap_header(ByteView data) { return EncapChannelHdr::instance().decode(data); }

}  // namespace wuro
