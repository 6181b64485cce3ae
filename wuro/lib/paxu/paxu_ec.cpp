#include "wuro/lib/paxu/paxu_ec.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "wuro/lib/paxu/paxu_obj_ctxt.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::paxu {
namespace {

constexpr CodeName kEcTypeEntries[] = {
    {1, "ui"}, {2, "si"}, {3, "mac"}, {4, "oc"}, {5, "ca"}, {6, "oa"}, {7, "vd"},
    {8, "sequence container"}, {9, "list container"},
};
constexpr CodeName kContinuationEntries[] = {{0, "not set"}, {1, "set"}};

using json = nlohmann::ordered_json;

std::string_view type_name(EcType t) {
  auto n = EcTypesEnum.find(static_cast<std::uint32_t>(t));
  return n ? *n : std::string_view("unknown");
}

[[noreturn]] void fail(std::string_view name, EcType t, std::string_view why) {
  throw PaxuCodecError(fmt::format("{} - {} EC: {}", name, type_name(t), why));
}

bool one_byte_length(EcType t) {
  return t == EcType::UI || t == EcType::SI || t == EcType::MAC || t == EcType::OC || t == EcType::VD;
}

bool known_type(EcType t) {
  auto n = static_cast<std::uint8_t>(t);
  return n >= 1 && n <= 9;
}

void put_be(std::uint64_t v, std::size_t width, Bytes& out) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_be(ByteView data) {
  std::uint64_t v = 0;
  for (auto b : data) v = (v << 8) | b;
  return v;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Colon-separated groups of one or two hex digits, or bare hex pairs; at
// most 6 bytes, left-padded with zero bytes to 6.
bool parse_mac(std::string_view text, std::uint8_t (&mac)[6]) {
  std::uint8_t b[6];
  std::size_t n = 0;
  auto take = [&](std::string_view g) {
    if (g.empty() || g.size() > 2 || n == 6) return false;
    int v = 0;
    for (char c : g) {
      int d = hex_digit(c);
      if (d < 0) return false;
      v = v * 16 + d;
    }
    b[n++] = static_cast<std::uint8_t>(v);
    return true;
  };
  if (text.find(':') != std::string_view::npos) {
    while (true) {
      auto p = text.find(':');
      if (!take(text.substr(0, p))) return false;
      if (p == std::string_view::npos) break;
      text.remove_prefix(p + 1);
    }
  } else {
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2)
      if (!take(text.substr(i, 2))) return false;
  }
  std::fill(mac, mac + 6 - n, std::uint8_t{0});
  std::copy(b, b + n, mac + 6 - n);
  return true;
}

std::string mac_text(ByteView d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(17, ':');
  for (std::size_t i = 0; i < 6; ++i) {
    s[3 * i] = kHex[d[i] >> 4];
    s[3 * i + 1] = kHex[d[i] & 0x0F];
  }
  return s;
}

std::uint64_t unsigned_of(std::string_view name, EcType t, const json& v, std::uint64_t max) {
  if (!v.is_number_integer()) fail(name, t, "value is not an integer");
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > max) fail(name, t, "value out of range");
    return u;
  }
  auto i = v.get<std::int64_t>();
  if (i < 0 || static_cast<std::uint64_t>(i) > max) fail(name, t, "value out of range");
  return static_cast<std::uint64_t>(i);
}

std::size_t ui_width(std::uint64_t v) {
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFFull) return 4;
  return 8;
}

std::size_t si_width(std::int64_t v) {
  if (v >= -127 && v <= 127) return 1;
  if (v >= -32767 && v <= 32767) return 2;
  if (v >= -2147483647LL && v <= 2147483647LL) return 4;
  return 8;
}

void dump_bytes(std::string_view what, std::string_view name, ByteView data) {
  std::string hex;
  for (auto b : data) hex += fmt::format("{:02X} ", b);
  fmt::print("EC {} {}: {} byte(s) {}\n", what, name, data.size(), hex);
}

}  // namespace

constinit const CodeToName EcTypesEnum{kEcTypeEntries};
constinit const NameToCode EcTypes{kEcTypeEntries};
constinit const CodeToName PaxuContinuationEnum{kContinuationEntries};
constinit const NameToCode PaxuContinuation{kContinuationEntries};

std::string octets_to_text(ByteView bytes) {
  std::string s;
  s.reserve(bytes.size());
  for (auto b : bytes) {
    if (b < 0x80) {
      s.push_back(static_cast<char>(b));
    } else {
      s.push_back(static_cast<char>(0xC0 | (b >> 6)));
      s.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return s;
}

namespace {

// Appends the bytes of a Latin-1 text; false (with `out` partly written) for
// invalid UTF-8 or a code point above U+00FF.
bool append_octets(std::string_view text, Bytes& out) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<std::uint8_t>(text[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
               (static_cast<std::uint8_t>(text[i + 1]) & 0xC0) == 0x80) {
      out.push_back(static_cast<std::uint8_t>(((c & 0x1F) << 6) | (static_cast<std::uint8_t>(text[i + 1]) & 0x3F)));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Bytes> text_to_octets(std::string_view text) {
  Bytes out;
  out.reserve(text.size());
  if (!append_octets(text, out)) return std::nullopt;
  return out;
}

std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<std::uint8_t>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return i;
    }
    if (i + n >= s.size()) return i;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<std::uint8_t>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return i;
    i += n + 1;
  }
  return i;
}

EcDescriptor::EcDescriptor(EcType ec_type, std::string ec_name, json value_to_encode,
                           std::vector<EcDescriptor> container_contents, int verbose)
    : ec_type_(ec_type),
      ec_name_(std::move(ec_name)),
      value_(std::move(value_to_encode)),
      contents_(std::move(container_contents)),
      verbose_(verbose) {
  if (ec_type_ == EcType::SEQUENCE && contents_.empty())
    throw PaxuCodecError(ec_name_ + " - a sequence container needs at least one descriptor");
  if (ec_type_ == EcType::LIST && contents_.size() != 1)
    throw PaxuCodecError(ec_name_ + " - a list container needs exactly one descriptor");
}

void EcDescriptor::append_ec(ByteView data, Bytes& out) {
  if (data.empty()) {
    out.push_back(kEmptyEc);
    return;
  }
  const std::size_t pieces = (data.size() + MAX_EC_DATA_SIZE - 1) / MAX_EC_DATA_SIZE;
  out.reserve(out.size() + data.size() + pieces);
  for (std::size_t k = 0; k < pieces; ++k) {
    auto piece = data.subspan(k * MAX_EC_DATA_SIZE, std::min(MAX_EC_DATA_SIZE, data.size() - k * MAX_EC_DATA_SIZE));
    if (k + 1 < pieces)
      out.push_back(static_cast<std::uint8_t>(0x80 | std::min<std::size_t>(pieces - 1 - k, 127)));
    else
      out.push_back(static_cast<std::uint8_t>(piece.size() == MAX_EC_DATA_SIZE ? 0 : piece.size()));
    out.insert(out.end(), piece.begin(), piece.end());
  }
}

void EcDescriptor::close_ec(Bytes& out, std::size_t at) {
  const std::size_t n = out.size() - at - 1;
  if (n == 0) {
    out[at] = kEmptyEc;
  } else if (n <= MAX_EC_DATA_SIZE) {
    out[at] = static_cast<std::uint8_t>(n == MAX_EC_DATA_SIZE ? 0 : n);
  } else {
    // Rare: cut into continuation pieces.
    Bytes data(out.begin() + static_cast<std::ptrdiff_t>(at + 1), out.end());
    out.resize(at);
    append_ec(data, out);
  }
}

void EcDescriptor::encode_scalar(EcType type, std::string_view name, const json& value, Bytes& out) {
  if (value.is_null()) {
    if (type == EcType::VD) fail(name, type, "a variable descriptor cannot be empty");
    if (!known_type(type) || type == EcType::SEQUENCE || type == EcType::LIST)
      fail(name, type, fmt::format("Invalid ec_type: {}", static_cast<int>(type)));
    out.push_back(kEmptyEc);
    return;
  }
  // The data goes straight behind a length byte that close_ec fills in; a
  // failure takes both back out.
  const std::size_t at = out.size();
  out.push_back(0);
  try {
    switch (type) {
      case EcType::UI: {
        auto u = unsigned_of(name, type, value, std::numeric_limits<std::uint64_t>::max());
        put_be(u, ui_width(u), out);
        break;
      }
      case EcType::SI: {
        if (!value.is_number_integer()) fail(name, type, "value is not an integer");
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          fail(name, type, "value out of range");
        auto i = value.get<std::int64_t>();
        if (i == std::numeric_limits<std::int64_t>::min()) fail(name, type, "value out of range");
        put_be(static_cast<std::uint64_t>(i), si_width(i), out);
        break;
      }
      case EcType::MAC: {
        if (!value.is_string()) fail(name, type, "value is not a text");
        std::uint8_t mac[6];
        if (!parse_mac(value.get_ref<const std::string&>(), mac)) fail(name, type, "value is not a MAC address");
        out.insert(out.end(), mac, mac + 6);
        break;
      }
      case EcType::OC: {
        if (!value.is_object()) fail(name, type, "value is not an object context");
        auto leaf_it = value.find("leaf");
        auto inst_it = value.find("value");
        if (leaf_it == value.end() || inst_it == value.end()) fail(name, type, "value is not an object context");
        auto leaf = unsigned_of(name, type, *leaf_it, 0xFFFF);
        auto inst = unsigned_of(name, type, *inst_it, 0xFFFFFFFFull);
        out.push_back(kObjectContextBranch);
        put_be(leaf, 2, out);
        out.push_back(4);
        put_be(inst, 4, out);
        break;
      }
      case EcType::CA: {
        if (!value.is_string()) fail(name, type, "value is not a text");
        const auto& s = value.get_ref<const std::string&>();
        out.insert(out.end(), s.begin(), s.end());
        break;
      }
      case EcType::OA: {
        if (value.is_binary()) {
          const auto& b = value.get_binary();
          out.insert(out.end(), b.begin(), b.end());
        } else if (value.is_string()) {
          if (!append_octets(value.get_ref<const std::string&>(), out)) fail(name, type, "text is not Latin-1");
        } else {
          fail(name, type, "value is neither bytes nor a text");
        }
        break;
      }
      case EcType::VD: {
        if (!value.is_object()) fail(name, type, "value is not a variable descriptor");
        auto branch_it = value.find("branch");
        auto leaf_it = value.find("leaf");
        if (branch_it == value.end() || leaf_it == value.end()) fail(name, type, "value is not a variable descriptor");
        const auto branch = unsigned_of(name, type, *branch_it, 0xFF);
        const auto leaf = unsigned_of(name, type, *leaf_it, 0xFFFF);
        out.push_back(static_cast<std::uint8_t>(branch));
        put_be(leaf, 2, out);
        break;
      }
      default:
        fail(name, type, fmt::format("Invalid ec_type: {}", static_cast<int>(type)));
    }
  } catch (...) {
    out.resize(at);
    throw;
  }
  // An empty text is the empty EC, so the fields after it keep their slots.
  close_ec(out, at);
}

Bytes EcDescriptor::encode() const {
  Bytes out;
  encode_into(out);
  return out;
}

void EcDescriptor::encode_into(Bytes& out) const {
  if (ec_type_ == EcType::SEQUENCE || ec_type_ == EcType::LIST) {
    Bytes data;
    for (const auto& c : contents_) c.encode_into(data);
    append_ec(data, out);
  } else {
    encode_scalar(ec_type_, ec_name_, value_, out);
  }
  if (verbose_ > 9) dump_bytes("encoded", ec_name_, out);
}

json EcDescriptor::decode(ByteView raw) const {
  json record = json::object();
  if (!known_type(ec_type_)) {
    decode_into(raw, record);
    return record;
  }
  const std::size_t prefix = one_byte_length(ec_type_) ? 1 : 2;
  std::size_t length = 0;
  if (raw.size() >= prefix) length = prefix == 1 ? raw[0] : (static_cast<std::size_t>(raw[0]) << 8) | raw[1];
  ByteView rest = raw.size() >= prefix ? raw.subspan(prefix) : ByteView{};
  if (rest.size() < length && ec_type_ != EcType::SEQUENCE && ec_type_ != EcType::LIST) {
    record[ec_name_] = nullptr;  // the value is cut short
    return record;
  }
  decode_into(rest.first(std::min(length, rest.size())), record);
  return record;
}

std::vector<GenericEcWithoutContinuationFlag> EcDescriptor::split_ecs(ByteView data, bool list,
                                                                       std::list<Bytes>& storage) {
  std::vector<GenericEcWithoutContinuationFlag> joined;
  split_ecs_into(data, list, storage, joined);
  return joined;
}

void EcDescriptor::split_ecs_into(ByteView data, bool list, std::list<Bytes>& storage,
                                  std::vector<GenericEcWithoutContinuationFlag>& joined) {
  joined.clear();
  Bytes* open = nullptr;  // the chain of continuation pieces being joined
  std::size_t i = 0;
  while (i < data.size()) {
    GenericEcWithContinuationFlag raw;
    const std::uint8_t b = data[i++];
    raw.continuation = (b & 0x80) != 0;
    raw.count = b & 0x7F;
    raw.empty_ec = b == kEmptyEc && !list;
    if (!raw.empty_ec) {
      const std::size_t need = (raw.continuation || raw.count == 0) ? MAX_EC_DATA_SIZE : raw.count;
      if (data.size() - i < need) continue;  // only the length byte is consumed
      raw.data = data.subspan(i, need);
      i += need;
    }
    // Undo continuation: the empty EC stands alone even inside a chain.
    if (raw.empty_ec) {
      joined.push_back({});
    } else if (raw.continuation && raw.count != 0) {
      if (!open) open = &storage.emplace_back();
      open->insert(open->end(), raw.data.begin(), raw.data.end());
    } else if (open) {
      open->insert(open->end(), raw.data.begin(), raw.data.end());
      joined.push_back({ByteView(*open)});
      open = nullptr;
    } else {
      joined.push_back({raw.data});
    }
  }
  // A chain that never gets its last piece was cut short: it is not an EC.
}

json EcDescriptor::decode_scalar(EcType type, ByteView data) {
  switch (type) {
    case EcType::UI:
      if (data.empty() || data.size() > 8) return json(nullptr);
      return json(get_be(data));
    case EcType::SI: {
      if (data.empty() || data.size() > 8) return json(nullptr);
      std::uint64_t u = get_be(data);
      const unsigned bits = static_cast<unsigned>(data.size() * 8);
      if (bits < 64 && (u >> (bits - 1)) & 1) u |= ~std::uint64_t{0} << bits;
      return json(static_cast<std::int64_t>(u));
    }
    case EcType::MAC:
      return data.size() == 6 ? json(mac_text(data)) : json(nullptr);
    case EcType::OC:
      if (!data.empty())
        if (auto c = get_paxu_obj_ctxt_vc(data).context) return to_json(*c);
      return json(nullptr);
    case EcType::CA: {
      if (data.empty()) return json(nullptr);
      std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
      s = s.substr(0, s.find('\0'));
      return json(std::string(s.substr(0, valid_utf8_prefix(s))));
    }
    case EcType::OA:
      return data.empty() ? json(nullptr) : json(octets_to_text(data));
    case EcType::VD: {
      if (data.size() != 3) return json(nullptr);
      json v(json::value_t::object);
      auto& m = v.get_ref<json::object_t&>();
      m.reserve(2);
      m.Container::emplace_back("branch", json(static_cast<unsigned>(data[0])));
      m.Container::emplace_back("leaf", json(static_cast<unsigned>((data[1] << 8) | data[2])));
      return v;
    }
    default:
      return json(nullptr);
  }
}

void EcDescriptor::decode_into(ByteView data, json& record) const {
  if (verbose_ > 9) dump_bytes("decoding", ec_name_, data);
  switch (ec_type_) {
    case EcType::UI:
    case EcType::SI:
    case EcType::MAC:
    case EcType::OC:
    case EcType::CA:
    case EcType::OA:
    case EcType::VD:
      record[ec_name_] = decode_scalar(ec_type_, data);
      return;
    case EcType::SEQUENCE:
      decode_sequence(data, record);
      return;
    case EcType::LIST:
      decode_list(data, record);
      return;
  }
  ERROR("{} - Invalid ec_type: {}", ec_name_, static_cast<int>(ec_type_));
}

void EcDescriptor::decode_sequence(ByteView data, json& record) const {
  std::list<Bytes> storage;
  auto ecs = split_ecs(data, false, storage);
  if (ecs.size() != contents_.size())
    DEBUG("{} - Number of contained ECs found does not match number of contained ECs expected.", ec_name_);
  json inner = json::object();
  const std::size_t n = std::min(ecs.size(), contents_.size());
  inner.get_ref<json::object_t&>().reserve(n);
  for (std::size_t k = 0; k < n; ++k) contents_[k].decode_into(ecs[k].data, inner);
  if (inner.empty()) {
    ERROR("{} - Number of ECs found in sequence was 0. This is illegal.", ec_name_);
    record[ec_name_] = nullptr;
    return;
  }
  record[ec_name_] = std::move(inner);
}

void EcDescriptor::decode_list(ByteView data, json& record) const {
  std::list<Bytes> storage;
  auto ecs = split_ecs(data, true, storage);
  if (ecs.empty()) {
    record[ec_name_] = nullptr;
    return;
  }
  json items = json::array();
  items.get_ref<json::array_t&>().reserve(ecs.size());
  for (const auto& ec : ecs) {
    json item = json::object();
    contents_.front().decode_into(ec.data, item);
    items.push_back(std::move(item));
  }
  record[ec_name_] = std::move(items);
}

}  // namespace wuro::paxu
