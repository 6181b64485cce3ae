#include "wuro/lib/dpoe/dpoe_codec.h"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "wuro/lib/dpoe/dpoe_rules.h"
#include "wuro/lib/field_codec.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::dpoe {
namespace {

using nlohmann::ordered_json;

bool int_width_ok(std::size_t w) { return w == 1 || w == 2 || w == 4 || w == 8; }

// ---- encoding ----

// The integer to write at `width` bytes, or nullopt after the ERROR.
// `field` names a member of a structured value ("" for the value itself).
std::optional<std::uint64_t> check_int(const ordered_json& v, std::size_t width, std::string_view attr,
                                       std::string_view field) {
  const std::string suffix = field.empty() ? std::string() : fmt::format(" Field: {}", field);
  if (!int_width_ok(width)) {
    ERROR("Unsupported INT length {} for Attr: {}{}", width, attr, suffix);
    return std::nullopt;
  }
  if (!v.is_number_integer()) {
    ERROR("Value {} is not an int for Attr: {}{}", v.dump(), attr, suffix);
    return std::nullopt;
  }
  if (v.is_number_unsigned() || v.get<std::int64_t>() >= 0) {
    const auto u = v.get<std::uint64_t>();
    if (width == 8 || u >> (8 * width) == 0) return u;
    ERROR("Illegal INT value ({}) for Attr: {} - does not fit in {} bytes{}", v.dump(), attr, width, suffix);
    return std::nullopt;
  }
  ERROR("Illegal INT value ({}) for Attr: {} - negative values are not allowed{}", v.dump(), attr, suffix);
  return std::nullopt;
}

bool put_int(Bytes& out, const ordered_json& v, std::size_t width, std::string_view attr, std::string_view field) {
  auto u = check_int(v, width, attr, field);
  if (!u) return false;
  put_be(out, *u, width);
  return true;
}

// Colons are optional; fewer than 12 digits are left-padded with zero bytes.
bool put_mac(Bytes& out, const ordered_json& v, std::string_view attr, std::string_view field) {
  if (v.is_string()) {
    std::string digits;
    for (char c : v.get_ref<const std::string&>())
      if (c != ':') digits.push_back(c);
    auto bytes = digits.size() % 2 == 0 && digits.size() <= 12 ? HexToByte(digits) : std::nullopt;
    if (bytes && digits.find(' ') == std::string::npos) {
      out.insert(out.end(), 6 - bytes->size(), 0);
      out.insert(out.end(), bytes->begin(), bytes->end());
      return true;
    }
  }
  ERROR("Value {} is not a MAC address for Attr: {}{}", v.dump(), attr,
        field.empty() ? std::string() : fmt::format(" Field: {}", field));
  return false;
}

bool is_empty_value(VcType t, const ordered_json& v) {
  if (v.is_null()) return true;
  if (t == VcType::Int) return false;  // 0 is a value
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_binary()) return v.get_binary().empty();
  if (v.is_object() || v.is_array()) return v.empty();
  return false;
}

const ordered_json& key_or_null(const ordered_json& t, const char* key) {
  static const ordered_json kNull;
  auto it = t.find(key);
  return it == t.end() ? kNull : *it;
}

// A count key (absent: 0) as a byte.
std::optional<std::uint64_t> count_of(const ordered_json& t, const char* key, std::string_view attr) {
  const auto& v = key_or_null(t, key);
  return check_int(v.is_null() ? ordered_json(0) : v, 1, attr, key);
}

// A list key (absent: empty); nullopt after an ERROR for another kind.
const ordered_json* list_of(const ordered_json& t, const char* key, std::string_view attr) {
  static const ordered_json kEmpty = ordered_json::array();
  const auto& v = key_or_null(t, key);
  if (v.is_null()) return &kEmpty;
  if (v.is_array()) return &v;
  ERROR("Value {} is not a list for Attr: {} Field: {}", v.dump(), attr, key);
  return nullptr;
}

bool put_int_list(Bytes& out, const ordered_json& list, std::size_t width, std::string_view attr, const char* key) {
  for (const auto& e : list)
    if (!put_int(out, e, width, attr, key)) return false;
  return true;
}

// A count byte must agree with its list: the device reads the list by it.
bool count_matches(std::uint64_t count, const ordered_json& list, std::string_view attr, const char* count_key,
                   const char* list_key) {
  if (count == list.size()) return true;
  ERROR("{} {} does not match the {} entries of {} for Attr: {}", count_key, count, list.size(), list_key, attr);
  return false;
}

std::optional<Bytes> encode_report_thresholds(const ordered_json& t, std::string_view attr) {
  Bytes out;
  auto sets = count_of(t, "num_queue_sets", attr);
  auto values = count_of(t, "values", attr);
  const ordered_json* thresholds = list_of(t, "thresholds", attr);
  if (!sets || !values || !thresholds) return std::nullopt;
  out.push_back(static_cast<std::uint8_t>(*sets));
  out.push_back(static_cast<std::uint8_t>(*values));
  if (!put_int_list(out, *thresholds, 2, attr, "thresholds")) return std::nullopt;
  return out;
}

bool put_queue_sizes(Bytes& out, const ordered_json& t, const char* count_key, const char* list_key,
                     std::string_view attr) {
  auto count = count_of(t, count_key, attr);
  const ordered_json* entries = list_of(t, list_key, attr);
  if (!count || !entries || !count_matches(*count, *entries, attr, count_key, list_key)) return false;
  out.push_back(static_cast<std::uint8_t>(*count));
  for (const auto& e : *entries) {
    if (!e.is_object()) {
      ERROR("Value {} is not a table for Attr: {} Field: {}", e.dump(), attr, list_key);
      return false;
    }
    auto n = count_of(e, "num_queues", attr);
    const ordered_json* sizes = list_of(e, "q_sizes", attr);
    if (!n || !sizes || !count_matches(*n, *sizes, attr, "num_queues", "q_sizes")) return false;
    out.push_back(static_cast<std::uint8_t>(*n));
    if (!put_int_list(out, *sizes, 1, attr, "q_sizes")) return false;
  }
  return true;
}

std::optional<Bytes> encode_llid_queue_config(const ordered_json& t, std::string_view attr) {
  Bytes out;
  if (!put_queue_sizes(out, t, "num_llids", "llid_queue_sizes", attr)) return std::nullopt;
  if (!put_queue_sizes(out, t, "num_ports", "port_queue_sizes", attr)) return std::nullopt;
  return out;
}

std::optional<Bytes> encode_queue_config(const ordered_json& t, std::string_view attr) {
  Bytes out;
  auto count = count_of(t, "queue_count", attr);
  const ordered_json* sizes = list_of(t, "queue_sizes", attr);
  if (!count || !sizes || !count_matches(*count, *sizes, attr, "queue_count", "queue_sizes")) return std::nullopt;
  out.push_back(static_cast<std::uint8_t>(*count));
  if (!put_int_list(out, *sizes, 4, attr, "queue_sizes")) return std::nullopt;
  return out;
}

std::optional<Bytes> encode_struct(const DpoeLeaf& rec, const ordered_json& v) {
  if (!v.is_object()) {
    ERROR("Value {} is not a table for Attr: {}", v.dump(), rec.name);
    return std::nullopt;
  }
  Bytes out;
  for (const auto& f : rec.fields) {
    auto it = v.find(std::string(f.name));
    // A member left out would move the ones behind it into its place.
    if (it == v.end() || it->is_null()) {
      ERROR("Missing value for Attr: {} Field: {}", rec.name, f.name);
      return std::nullopt;
    }
    if (f.format == VcType::Int) {
      if (!put_int(out, *it, f.size, rec.name, f.name)) return std::nullopt;
    } else if (f.format == VcType::MacAddress) {
      if (!put_mac(out, *it, rec.name, f.name)) return std::nullopt;
    } else {
      WARNING("Support for decoding {} fields in VarContainer struct is not supported", format_name(f.format));
      ERROR("Unable to encode Attr: {} Field: {}", rec.name, f.name);
      return std::nullopt;
    }
  }
  return out;
}

std::optional<Bytes> encode_seq(const DpoeLeaf& rec, const ordered_json& v) {
  if (!v.is_array()) {
    ERROR("Value {} is not a list for Attr: {}", v.dump(), rec.name);
    return std::nullopt;
  }
  if (rec.fields.empty()) return std::nullopt;
  const DpoeField& f = rec.fields.front();
  if (f.format != VcType::Int && f.format != VcType::MacAddress) {
    WARNING("Support for decoding {} fields in VarContainer seq is not supported", format_name(f.format));
    ERROR("Unable to encode Attr: {}", rec.name);
    return std::nullopt;
  }
  Bytes out;
  for (const auto& e : v) {
    const bool ok = f.format == VcType::Int ? put_int(out, e, f.size, rec.name, f.name)
                                            : put_mac(out, e, rec.name, f.name);
    if (!ok) return std::nullopt;
  }
  return out;
}

std::optional<Bytes> encode_string(const DpoeLeaf& rec, const ordered_json& v) {
  if (v.is_binary()) return Bytes(v.get_binary().begin(), v.get_binary().end());
  if (v.is_string())
    if (auto b = utf8_to_latin1(v.get_ref<const std::string&>())) return b;
  ERROR("Value {} is not Latin-1 text for Attr: {}", v.dump(), rec.name);
  return std::nullopt;
}

// ---- decoding ----

ordered_json decode_int(ByteView d) {
  // Widths the table never names (3, 5, 6, 7) are read at exactly their width.
  if (d.empty() || d.size() > 8) return nullptr;
  return get_be(d);
}

ordered_json decode_mac(ByteView d) {
  if (d.size() != 6) {
    ERROR("Invalid length for MAC Address: {}", d.size());
    return nullptr;
  }
  return hexStringToMacAddr(d);
}

// The valid UTF-8 prefix of the bytes.
std::string utf8_prefix(ByteView d) {
  std::size_t i = 0, good = 0;
  while (i < d.size()) {
    const std::uint8_t c = d[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) n = 1, cp = c;
    else if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
    else break;
    if (i + n > d.size()) break;
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k) {
      if ((d[i + k] & 0xC0) != 0x80) ok = false;
      cp = cp << 6 | (d[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) break;
    i += n;
    good = i;
  }
  return std::string(reinterpret_cast<const char*>(d.data()), good);
}

ordered_json decode_string(ByteView d) {
  if (d.empty()) return nullptr;
  return utf8_prefix(d);
}

ordered_json decode_struct(const DpoeLeaf& rec, ByteView d) {
  ordered_json out = ordered_json::object();
  std::size_t off = 0;
  for (const auto& f : rec.fields) {
    const bool is_int = f.format == VcType::Int && int_width_ok(f.size);
    if (!is_int && f.format != VcType::String) {
      WARNING("Must special case the {} attribute!!!", rec.name);
      return ordered_json::object();
    }
    if (off + f.size > d.size()) break;
    ByteView m = d.subspan(off, f.size);
    out[std::string(f.name)] = is_int ? ordered_json(get_be(m)) : ordered_json(utf8_prefix(m));
    off += f.size;
  }
  return out;
}

ordered_json decode_seq(const DpoeLeaf& rec, ByteView d) {
  ordered_json out = ordered_json::array();
  if (rec.fields.empty()) return out;
  const DpoeField& f = rec.fields.front();
  const bool is_int = f.format == VcType::Int && int_width_ok(f.size);
  const bool is_mac = f.format == VcType::MacAddress && f.size == 6;
  if (!is_int && !is_mac) {
    WARNING("Must special case the {} attribute!!!", rec.name);
    return out;
  }
  for (std::size_t off = 0; off + f.size <= d.size(); off += f.size) {
    ByteView e = d.subspan(off, f.size);
    out.push_back(is_int ? ordered_json(get_be(e)) : ordered_json(hexStringToMacAddr(e)));
  }
  return out;
}

ordered_json decode_report_thresholds(ByteView d) {
  ordered_json out = ordered_json::object();
  if (d.size() < 1) return out;
  out["num_queue_sets"] = d[0];
  if (d.size() < 2) return out;
  out["values"] = d[1];
  ordered_json t = ordered_json::array();
  for (std::size_t off = 2; off + 2 <= d.size(); off += 2) t.push_back(get_be(d.subspan(off, 2)));
  out["thresholds"] = std::move(t);
  return out;
}

// Entries of {num_queues, q_sizes}; false when the data ended inside them.
bool read_queue_sizes(ByteReader& in, ordered_json& out, const char* count_key, const char* list_key) {
  if (in.at_end()) return false;
  const std::uint8_t count = in.take(1)[0];
  out[count_key] = count;
  ordered_json entries = ordered_json::array();
  bool complete = true;
  for (unsigned i = 0; i < count; ++i) {
    if (in.at_end()) {
      complete = false;
      break;
    }
    const std::uint8_t n = in.take(1)[0];
    if (in.remaining() < n) {
      complete = false;
      break;
    }
    ordered_json sizes = ordered_json::array();
    for (auto b : in.take(n)) sizes.push_back(b);
    entries.push_back({{"num_queues", n}, {"q_sizes", std::move(sizes)}});
  }
  out[list_key] = std::move(entries);
  return complete;
}

ordered_json decode_llid_queue_config(ByteView d) {
  ordered_json out = ordered_json::object();
  ByteReader in(d);
  if (read_queue_sizes(in, out, "num_llids", "llid_queue_sizes"))
    read_queue_sizes(in, out, "num_ports", "port_queue_sizes");
  return out;
}

ordered_json decode_queue_config(ByteView d) {
  ordered_json out = ordered_json::object();
  if (d.empty()) return out;
  out["queue_count"] = d[0];
  ordered_json sizes = ordered_json::array();
  for (std::size_t off = 1; off + 4 <= d.size(); off += 4) sizes.push_back(get_be(d.subspan(off, 4)));
  out["queue_sizes"] = std::move(sizes);
  return out;
}

// Port Ingress Rule containers carry one part each.
ordered_json decode_complex(const DpoeLeaf& rec, ByteView d) {
  if (rec.name == "Report Thresholds") return decode_report_thresholds(d);
  if (rec.name == "LLID and Queue Config") return decode_llid_queue_config(d);
  if (rec.name == "Queue Config") return decode_queue_config(d);
  if (rec.name == "Port Ingress Rule") return _extract_rule_val(d);
  ERROR("Decode of attribute: {} is not supported", rec.name);
  return ordered_json::object();
}

ordered_json decode_by_format(VcType t, const DpoeLeaf* rec, ByteView d) {
  switch (t) {
    case VcType::Int: return decode_int(d);
    case VcType::MacAddress: return decode_mac(d);
    case VcType::String: return decode_string(d);
    case VcType::Struct: return rec ? decode_struct(*rec, d) : ordered_json::object();
    case VcType::Seq: return rec ? decode_seq(*rec, d) : ordered_json::array();
    case VcType::Complex:
      if (rec) return decode_complex(*rec, d);
      return ordered_json::object();
    default: return nullptr;
  }
}

std::string branch_text(std::uint8_t branch) { return fmt::format("{:#x}", branch); }

}  // namespace

VarContainer::VarContainer(VcType type, std::string name, ordered_json value, const DpoeLeaf* record, int verbose)
    : type_(type), name_(std::move(name)), value_(std::move(value)), record_(record), verbose_(verbose) {}

std::optional<Bytes> VarContainer::encode() const {
  if (is_empty_value(type_, value_)) return Bytes{};
  const std::string_view attr = record_ ? record_->name : std::string_view(name_);
  switch (type_) {
    case VcType::Int: {
      Bytes out;
      if (!put_int(out, value_, record_ ? record_->size : 0, attr, {})) return std::nullopt;
      return out;
    }
    case VcType::MacAddress: {
      Bytes out;
      if (!put_mac(out, value_, attr, {})) return std::nullopt;
      return out;
    }
    case VcType::String:
      if (record_) return encode_string(*record_, value_);
      break;
    case VcType::Struct:
      if (record_) return encode_struct(*record_, value_);
      break;
    case VcType::Seq:
      if (record_) return encode_seq(*record_, value_);
      break;
    case VcType::Complex:
      if (!record_) break;
      if (!value_.is_object()) {
        ERROR("Value {} is not a table for Attr: {}", value_.dump(), attr);
        return std::nullopt;
      }
      if (record_->name == "Report Thresholds") return encode_report_thresholds(value_, attr);
      if (record_->name == "LLID and Queue Config") return encode_llid_queue_config(value_, attr);
      if (record_->name == "Queue Config") return encode_queue_config(value_, attr);
      break;
    default:
      break;
  }
  ERROR("Unable to encode Attr: {} as {}", attr, format_name(type_));
  return std::nullopt;
}

ordered_json VarContainer::decode(ByteView with_len) const {
  if (with_len.size() < 2) return decode_data({});
  std::size_t n = static_cast<std::size_t>(with_len[0]) << 8 | with_len[1];
  ByteView data = with_len.subspan(2);
  return decode_data(data.first(std::min(n, data.size())));
}

ordered_json VarContainer::decode_data(ByteView data) const {
  ordered_json v = decode_by_format(type_, record_, data);
  if (verbose_) std::printf("%s: %s\n", name_.c_str(), v.dump().c_str());
  ordered_json out = ordered_json::object();
  out[name_] = std::move(v);
  return out;
}

Bytes handle_dpoe_set(const ordered_json& attrs, const DpoeLookup& lookup, std::vector<AttrCode>* refused) {
  Bytes out;
  if (!attrs.is_array()) return out;
  for (const auto& a : attrs) {
    std::uint8_t b_code = 0;
    std::uint16_t l_code = 0;
    auto refuse = [&] {
      if (refused) refused->push_back({b_code, l_code, RC_NOT_ENCODED});
    };
    const ordered_json& b = a.is_object() ? key_or_null(a, "branch") : ordered_json();
    const ordered_json& l = a.is_object() ? key_or_null(a, "leaf") : ordered_json();
    if (b.is_null()) {
      ERROR("No branch value specified in handle_dpoe_set()");
      refuse();
      continue;
    }
    const DpoeRef bref = DpoeRef::from_json(b);
    std::optional<std::uint8_t> code;
    if (bref.is_code() && lookup.get_branch_name(bref.code())) code = static_cast<std::uint8_t>(bref.code());
    if (bref.is_name()) code = lookup.get_branch_id(bref.name());
    b_code = code.value_or(0);
    if (l.is_null()) {
      ERROR("No leaf value specified for Branch: {} in handle_dpoe_set()", bref.text());
      refuse();
      continue;
    }
    const DpoeRef lref = DpoeRef::from_json(l);
    const DpoeLeaf* rec = code && *code != 0 ? lookup.get_attribute_info(*code, lref) : nullptr;
    if (!rec) {
      ERROR("Unable to encode value for Branch: {} Leaf: {}", bref.text(), lref.text());
      refuse();
      continue;
    }
    l_code = rec->leaf;
    const ordered_json& value = key_or_null(a, "value");
    if (rec->format == VcType::None || is_empty_value(rec->format, value)) {
      auto h = encode_no_val(*code, rec->leaf);
      out.insert(out.end(), h.begin(), h.end());
      continue;
    }
    if (rec->format == VcType::Complex && rec->name == "Port Ingress Rule") {
      // Already a run of containers: not wrapped again.
      auto r = handle_rule_cfg(*code, rec->leaf, value);
      if (r.empty()) refuse();
      out.insert(out.end(), r.begin(), r.end());
      continue;
    }
    if (rec->format == VcType::Complex && rec->name != "Report Thresholds" && rec->name != "LLID and Queue Config" &&
        rec->name != "Queue Config") {
      ERROR("Decode of Branch: {} Leaf: {} is not supported", branch_text(*code), rec->name);
      refuse();
      continue;
    }
    auto bytes = VarContainer(rec->format, std::string(rec->name), value, rec).encode();
    if (!bytes) {
      refuse();
      continue;
    }
    auto tlvs = encode_vc(*code, rec->leaf, *bytes);
    out.insert(out.end(), tlvs.begin(), tlvs.end());
  }
  return out;
}

std::vector<DpoeTlvRecord> get_tlvs_from_frame(ByteView payload, const DpoeLookup& lookup,
                                               const DpoeLeaf* first_record, bool verbose) {
  std::vector<DpoeTlvRecord> records;
  auto ctx = get_dpoe_obj_ctxt_vc(payload);
  if (!ctx.context) return records;
  // Every later part of a joined multi-part answer starts with this same
  // context again: there it is a part boundary, not an attribute.
  const ByteView lead = payload.first(payload.size() - ctx.rest.size());
  ByteReader in(ctx.rest);

  // The value being joined from continuation pieces.
  bool assembling = false;
  std::uint8_t asm_branch = 0;
  std::uint16_t asm_leaf = 0;
  Bytes assembled;
  // A value whose pieces broke off: it is reported unreadable, and its
  // remaining pieces (up to its last one) are swallowed, so no shortened
  // value ever comes out of them.
  std::optional<std::pair<std::uint8_t, std::uint16_t>> broken;

  auto abandon = [&] {
    if (!assembling) return;
    WARNING("Continued value of Branch: {}  Leaf: {:#x} is incomplete - unreadable", branch_text(asm_branch),
            asm_leaf);
    records.push_back({asm_branch, asm_leaf, DpoeRc::UndeterminedError,
                       common::ReadResult::no_answer({static_cast<int>(DpoeRc::UndeterminedError)})});
    broken = std::pair{asm_branch, asm_leaf};
    assembling = false;
    assembled.clear();
  };

  bool first = true;
  while (in.remaining() >= 3) {
    if (in.remaining() >= lead.size() && std::equal(lead.begin(), lead.end(), in.peek(lead.size()).begin())) {
      in.skip(lead.size());
      continue;
    }
    ByteView h = in.take(3);
    const std::uint8_t branch = h[0];
    if (branch == 0) break;
    const std::uint16_t raw_leaf = static_cast<std::uint16_t>(h[1] << 8 | h[2]);
    const bool cont = raw_leaf & LEAF_CONTINUATION;
    const std::uint16_t leaf = raw_leaf & 0x7FFF;
    const DpoeLeaf* rec = first && first_record ? first_record : lookup.get_attribute_info(branch, leaf);
    first = false;

    if (in.at_end()) break;
    const std::uint8_t len_or_code = in.take(1)[0];
    if (len_or_code >= 0x80) {
      if (!rec) continue;
      abandon();
      if (!DPoEVariableResponseEnum.contains(len_or_code))
        std::printf("\nERROR: Received invalid Response Code for attribute: %#x\n\n", len_or_code);
      records.push_back(
          {branch, leaf, static_cast<DpoeRc>(len_or_code), common::ReadResult::no_answer({len_or_code})});
      continue;
    }
    const std::size_t n = cont || len_or_code == 0 ? MAX_VC_DATA_SIZE : len_or_code;
    if (!rec) {
      in.skip(n);
      continue;
    }
    if (in.remaining() < n) {
      ERROR("Value field is too small for Branch: {}  Leaf: {:#x}", branch_text(branch), leaf);
      break;
    }
    ByteView piece = in.take(n);
    const bool joins = assembling && asm_branch == branch && asm_leaf == leaf;
    if (!joins) abandon();
    if (!joins && broken && broken->first == branch && broken->second == leaf) {
      if (!cont) broken.reset();
      continue;
    }
    if (cont) {
      if (!assembling) {
        assembling = true;
        asm_branch = branch;
        asm_leaf = leaf;
        assembled.clear();
      }
      assembled.insert(assembled.end(), piece.begin(), piece.end());
      continue;
    }
    Bytes own;
    ByteView value = piece;
    if (joins) {
      assembled.insert(assembled.end(), piece.begin(), piece.end());
      own = std::move(assembled);
      value = own;
    }
    assembling = false;
    assembled.clear();
    ordered_json v = VarContainer(rec->format, std::string(rec->name), nullptr, rec, verbose)
                         .decode_data(value)[std::string(rec->name)];
    records.push_back({branch, leaf, DpoeRc::NoError,
                       v.is_null() ? common::ReadResult::empty({0x80}) : common::ReadResult::of(std::move(v), {0x80})});
  }
  // The answer ended inside a continued value.
  abandon();
  return records;
}

}  // namespace wuro::dpoe
