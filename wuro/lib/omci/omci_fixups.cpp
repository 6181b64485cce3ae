/*
 * Rewrites attribute values of one dictionary in place, between the form a frame carries and the
 * form callers work with. Raw bytes sit inside JSON strings as one Latin-1 character per byte, so
 * the rules go through bytes_of on the way in and text_of on the way out. In both directions an
 * else-if chain applies at most one special rule per call, chosen by class name or by the
 * attribute present. The direction from the frame then has a second step, which decodes remaining
 * text with the attribute's row codec.
 */
#include "wuro/lib/omci/omci_fixups.h"

#include <cctype>
#include <fmt/format.h>

#include "wuro/lib/field_codec.h"
#include "wuro/lib/omci/omci_message.h"
#include "wuro/lib/utils.h"

namespace wuro::omci {

using nlohmann::ordered_json;

namespace {

constexpr size_t kDscpValues = 64;
constexpr size_t kDscpBytes = 24;
constexpr size_t kSerialText = 8;   // 4 vendor characters and 4 bytes
constexpr size_t kSerialShown = 12;  // 4 vendor characters and 8 hex digits

// No value means "not raw text". The conversions from the frame then leave the attribute alone, so
// a value that is already a list or a dictionary passes through.
std::optional<Bytes> bytes_of(const ordered_json& v) {
  if (!v.is_string()) return std::nullopt;
  return utf8_to_latin1(v.get_ref<const std::string&>());
}

ordered_json text_of(ByteView b) { return latin1_to_utf8(b); }

// 16-bit values, stopping at the first 0 or after max_count.
ordered_json u16_list(ByteView b, size_t max_count, bool stop_at_zero) {
  ordered_json out = ordered_json::array();
  // The test on i + 1 drops an odd last byte: 5 bytes give two values.
  for (size_t i = 0; i + 1 < b.size() && out.size() < max_count; i += 2) {
    uint16_t v = get_be16(b, i);
    if (stop_at_zero && v == 0) break;
    out.push_back(v);
  }
  return out;
}

// The result holds just the values given, without padding to field_size: 3 values give 6 bytes. A
// list that exactly fills the field is accepted.
Bytes pack_u16_list(const std::string& name, const ordered_json& list, size_t field_size) {
  if (list.size() * 2 > field_size)
    throw EncodeError(name, fmt::format("{} values do not fit in {} bytes", list.size(), field_size));
  Bytes out;
  for (const auto& v : list) {
    // The type test must come first, because get would throw its own JSON exception on text
    // instead of an EncodeError.
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 0xFFFF)
      throw EncodeError(name, fmt::format("{} is not a 16-bit value", v.dump()));
    put_be16(out, static_cast<uint16_t>(v.get<int64_t>()));
  }
  return out;
}

// An attribute the class does not know has size 0, so a non-empty list for it is refused by
// pack_u16_list.
size_t field_size(const EntityClass& cls, const std::string& name) {
  const EntityClassAttribute* a = cls.attribute(name);
  return a ? a->size() : 0;
}

bool is_hex_text(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return !s.empty();
}

// Writes name only when it returns true. These lists have no count attribute, and when read they
// end at the first 0.
bool has_list_rule(const EntityClass& cls, std::string* name) {
  static const std::pair<const char*, const char*> kLists[] = {
      {"Dot1agMaintenanceAssociation", "associated_vlans"},
      {"Dot1agMep", "peer_mep_ids"},
      {"SecurityKeyManagement", "large_string_mes_ptrs"},
  };
  for (const auto& [c, a] : kLists)
    if (cls.name() == c) {
      *name = a;
      return true;
    }
  return false;
}

// Returns the spelling found, so that the converted value goes back under the same key. The first
// spelling wins if both are present.
const char* dscp_name(const ordered_json& attrs) {
  if (attrs.contains("dscp_to_pbit_mapping")) return "dscp_to_pbit_mapping";
  if (attrs.contains("dscp_to_p_bit_mapping")) return "dscp_to_p_bit_mapping";
  return nullptr;
}

}  // namespace

ordered_json dscp_map_from_bytes(ByteView in) {
  Bytes b(kDscpBytes, 0);
  // Left-filled with zeros as a 192-bit number.
  size_t n = std::min(in.size(), kDscpBytes);
  // Copies the tail of the input against the end of b. Two input bytes land in b[22] and b[23],
  // and input longer than 24 bytes loses its front.
  std::copy(in.end() - static_cast<ptrdiff_t>(n), in.end(), b.end() - static_cast<ptrdiff_t>(n));
  ordered_json out = ordered_json::array();
  for (size_t i = 0; i < kDscpValues; ++i) {
    size_t bit = i * 3;
    unsigned v = 0;
    // A value may straddle two bytes: value 2 starts at bit 6 and takes the low two bits of byte
    // 0, then the top bit of byte 1.
    for (size_t k = 0; k < 3; ++k, ++bit) v = v << 1 | ((b[bit / 8] >> (7 - bit % 8)) & 1u);
    out.push_back(v);
  }
  return out;
}

// Gives 24 bytes even for a short list, whose absent values stay 0. The list [1, 7] sets the bits
// 001 111 and so starts with 0x3C.
Bytes dscp_map_to_bytes(const ordered_json& values) {
  const char* name = "dscp_to_pbit_mapping";
  if (!values.is_array()) throw EncodeError(name, "needs a list of values");
  if (values.size() > kDscpValues) throw EncodeError(name, fmt::format("{} values, at most 64", values.size()));
  Bytes b(kDscpBytes, 0);
  size_t bit = 0;
  for (const auto& v : values) {
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 7)
      throw EncodeError(name, fmt::format("{} is not a p-bit value 0 to 7", v.dump()));
    unsigned x = static_cast<unsigned>(v.get<int64_t>());
    for (int k = 2; k >= 0; --k, ++bit)
      if (x >> k & 1u) b[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
  }
  return b;
}

// An attribute that is already text skips the list rules, so callers may pass either form.
void fixups_to_frame(const EntityClass& cls, ordered_json& attrs) {
  if (!attrs.is_object()) return;
  std::string list_name;
  if (cls.name() == "VlanTaggingFilterData" && attrs.contains("vlan_filter_list")) {
    // A copy, because the next assignment overwrites the array while its size is still needed for
    // the count.
    const ordered_json list = attrs["vlan_filter_list"];
    if (list.is_array()) {
      attrs["vlan_filter_list"] = text_of(pack_u16_list("vlan_filter_list", list, field_size(cls, "vlan_filter_list")));
      // The count follows from the list and replaces one the caller gave.
      attrs["number_of_entries"] = list.size();
    }
  } else if (const char* d = dscp_name(attrs)) {
    auto& v = attrs[d];
    if (v.is_array()) v = text_of(dscp_map_to_bytes(v));
  } else if (has_list_rule(cls, &list_name) && attrs.contains(list_name)) {
    auto& v = attrs[list_name];
    if (v.is_array()) v = text_of(pack_u16_list(list_name, v, field_size(cls, list_name)));
  } else if (attrs.contains("serial_number") && attrs["serial_number"].is_string()) {
    // The inverse of the conversion from the frame: vendor characters and
    // 8 hex digits become the 4 characters and 4 bytes; other text (raw
    // 8-byte serials among it) passes unchanged.
    auto& v = attrs["serial_number"];
    auto raw = bytes_of(v);
    if (!raw) throw EncodeError("serial_number", "is not Latin-1 text");
    std::string_view digits(reinterpret_cast<const char*>(raw->data()), raw->size());
    // The length test guards substr(4), which throws on shorter text. "ABCD0000000a" becomes the
    // bytes 41 42 43 44 00 00 00 0A.
    if (raw->size() == kSerialShown && is_hex_text(digits.substr(4))) {
      auto number = HexToByte(digits.substr(4));
      if (!number || number->size() != 4) throw EncodeError("serial_number", "needs 8 hex digits");
      Bytes out(raw->begin(), raw->begin() + 4);
      out.insert(out.end(), number->begin(), number->end());
      v = text_of(out);
    }
  } else if (cls.name() == "Dot1agDefaultMdLevel" && attrs.contains("default_md_level_table")) {
    // This list is nested in a row dictionary. Its 22 bytes hold at most 11 values.
    auto& row = attrs["default_md_level_table"];
    if (row.is_object() && row.contains("associated_vlans_list") && row["associated_vlans_list"].is_array())
      row["associated_vlans_list"] = text_of(pack_u16_list("associated_vlans_list", row["associated_vlans_list"], 22));
  }
}

void fixups_from_frame(const EntityClass& cls, ordered_json& attrs) {
  if (!attrs.is_object()) return;
  std::string list_name;
  if (cls.name() == "VlanTaggingFilterData" && attrs.contains("vlan_filter_list")) {
    auto raw = bytes_of(attrs["vlan_filter_list"]);
    if (raw && attrs.contains("number_of_entries") && attrs["number_of_entries"].is_number_integer()) {
      auto n = attrs["number_of_entries"].get<int64_t>();
      // The count decides the length here, so a 0 inside it is kept as a value. A negative count
      // gives an empty list.
      attrs["vlan_filter_list"] = u16_list(*raw, n > 0 ? static_cast<size_t>(n) : 0, false);
    }
  } else if (const char* d = dscp_name(attrs)) {
    if (auto raw = bytes_of(attrs[d])) attrs[d] = dscp_map_from_bytes(*raw);
  } else if (has_list_rule(cls, &list_name) && attrs.contains(list_name)) {
    if (auto raw = bytes_of(attrs[list_name])) attrs[list_name] = u16_list(*raw, raw->size() / 2, true);
  } else if (attrs.contains("serial_number")) {
    auto raw = bytes_of(attrs["serial_number"]);
    // Other lengths stay as they are, including a serial already in its 12-character form.
    if (raw && raw->size() == kSerialText) {
      std::string s(raw->begin(), raw->begin() + 4);
      s += fmt::format("{:08x}", get_be32(*raw, 4));
      attrs["serial_number"] = text_of(Bytes(s.begin(), s.end()));
    }
  } else if (cls.name() == "Dot1agDefaultMdLevel" && attrs.contains("default_md_level_table")) {
    auto& row = attrs["default_md_level_table"];
    if (row.is_object() && row.contains("associated_vlans_list"))
      if (auto raw = bytes_of(row["associated_vlans_list"])) row["associated_vlans_list"] = u16_list(*raw, 11, true);
  }
  // Structured plain attributes become field dictionaries.
  for (auto& [name, value] : attrs.items()) {
    const EntityClassAttribute* a = cls.attribute(name);
    // Tables are skipped, as their value may hold many rows while decode_row reads one.
    if (!a || a->is_table() || !a->helper()) continue;
    auto raw = bytes_of(value);
    if (!raw) continue;
    // Text shorter than the structure gives no row and stays text.
    if (auto row = a->helper()->decode_row(*raw)) value = std::move(*row);
  }
}

}  // namespace wuro::omci
