/*
 * Converts attribute values between JSON and the VCs of a frame, in both directions. On the way
 * in, get_tlvs_from_frame() finds the object context, cuts the body into VCs, joins continuation
 * pieces and passes each value, with a 2-byte length in front, to decode_attr_val(). On the way
 * out, handle_paxu_set() resolves branch and leaf and appends what encode_attr_val() returns. Both
 * value functions ask the codec table first and then fall back to rules based on the attribute's
 * format or name. No mutable state is kept between calls; lookup and codec table come from the
 * caller.
 */
#include "wuro/lib/paxu/paxu_handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::paxu {
namespace {

using json = nlohmann::ordered_json;
using common::ReadResult;

constexpr std::string_view kCfr = "Control Frame Redirect";
constexpr std::string_view kProtocolFilter = "Protocol Filter";

// Big-endian, and bits above the low 16 are dropped: 0x12345 is written as 23 45. A 32-bit number
// therefore takes two calls, high half first.
void put_u16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The value bytes behind the 2-byte length, bounded by the input.
ByteView value_of(ByteView lv) {
  if (lv.size() < 2) return {};
  const std::size_t n = (static_cast<std::size_t>(lv[0]) << 8) | lv[1];
  return lv.subspan(2, std::min(n, lv.size() - 2));
}

void show(int verbose, std::string_view name, const ReadResult& r) {
  if (verbose <= 0) return;
  // The replace handler matters because decoded text may hold bytes that are not valid UTF-8, on
  // which a plain dump() would throw. An empty result prints as null and a missing answer as
  // false.
  std::string v = r.has_value() ? r.value().dump(-1, ' ', false, json::error_handler_t::replace)
                                : (r.is_empty() ? "null" : "false");
  DEBUG("PAXU Get: {}: {}", name, v);
  fmt::print("PAXU Get: {}: {}\n", name, v);
}

ReadResult from_json(json v) {
  // A null from decode_single() or decode_list_of() becomes the empty result here, so for the
  // plain types a value that could not be found in the data reads as empty and not as no answer.
  if (v.is_null()) return ReadResult::empty();
  return ReadResult::of(std::move(v));
}

// One EC of `type` inside a sequence named "vc".
json decode_single(EcType type, std::string_view name, ByteView data) {
  EcDescriptor d(EcType::SEQUENCE, "vc", nullptr, {EcDescriptor(type, std::string(name))});
  json rec = json::object();
  d.decode_into(data, rec);
  // operator[] inserts a null when the decoder wrote no "vc", so the is_object() test covers that
  // case as well.
  const json& vc = rec["vc"];
  if (!vc.is_object()) return nullptr;
  auto it = vc.find(std::string(name));
  return it == vc.end() ? json(nullptr) : *it;
}

json decode_list_of(EcType type, std::string_view name, ByteView data) {
  EcDescriptor d(EcType::LIST, "vc", nullptr, {EcDescriptor(type, std::string(name))});
  json rec = json::object();
  d.decode_into(data, rec);
  const json& items = rec["vc"];
  // A list without items is reported as null, which from_json() turns into the empty result;
  // callers of this path do not see an empty array.
  if (!items.is_array() || items.empty()) return nullptr;
  json out = json::array();
  for (const auto& item : items) {
    auto it = item.find(std::string(name));
    // A missing field still adds a null, so positions in the output match positions on the wire.
    json v = it == item.end() ? json(nullptr) : *it;
    // Object contexts in a list are reduced to their value; the leaf is dropped. The assignment
    // takes its argument by value, so the child is copied before the parent object is replaced.
    if (type == EcType::OC && v.is_object()) v = v["value"];
    out.push_back(std::move(v));
  }
  return out;
}

EcDescriptor tag_seq(const std::string& name) {
  return EcDescriptor(EcType::SEQUENCE, name, nullptr, {EcDescriptor(EcType::UI, "Tpid"), EcDescriptor(EcType::UI, "Vid")});
}

// The match, set and push lists all name their element TagMatch, and tag_empty() looks for that
// key. Renaming it in one place only would make every tag list look empty.
EcDescriptor tag_list(const std::string& name) { return EcDescriptor(EcType::LIST, name, nullptr, {tag_seq("TagMatch")}); }

const EcDescriptor& inlet_table_descriptor() {
  // Built once on the first call and then shared as const. The field order is the wire order and
  // has to agree with the order in which encode_inlet_entry() writes.
  static const EcDescriptor d(
      EcType::LIST, "L2SdInletTable", nullptr,
      {EcDescriptor(EcType::SEQUENCE, "L2SdInletTableEntry", nullptr,
                    {EcDescriptor(EcType::OC, "Source"), tag_list("TagMatchList"), EcDescriptor(EcType::UI, "TagOpPop"),
                     tag_list("TagOpSetList"), tag_list("TagOpPushList")})});
  return d;
}

bool tag_empty(const json& list) {
  // A missing list, an empty one, and one whose first pair has only null fields all count as
  // empty. A Vid of 0 is a value, so {Tpid: null, Vid: 0} does not count.
  if (!list.is_array() || list.empty()) return true;
  const json& first = list.front();
  auto it = first.find("TagMatch");
  if (it == first.end() || !it->is_object()) return true;
  for (const auto& [k, v] : it->items())
    if (!v.is_null()) return false;
  return true;
}

ReadResult decode_inlet_table(ByteView data) {
  json rec = json::object();
  inlet_table_descriptor().decode_into(data, rec);
  json& table = rec["L2SdInletTable"];
  // Three outcomes must stay apart: no table at all is the empty result, the table with one blank
  // entry is the value {}, and a filled table is an object that keeps its outer key
  // "L2SdInletTable".
  if (!table.is_array()) return ReadResult::empty();
  // The OLT's empty table is one entry whose every field is empty.
  if (table.size() == 1) {
    const json& e = table.front()["L2SdInletTableEntry"];
    if (e.is_object() && e.value("Source", json()).is_null() && e.value("TagOpPop", json()).is_null() &&
        tag_empty(e.value("TagMatchList", json())) && tag_empty(e.value("TagOpSetList", json())) &&
        tag_empty(e.value("TagOpPushList", json())))
      return ReadResult::of(json::object());
  }
  return ReadResult::of(std::move(rec));
}

ReadResult decode_hw_failure(ByteView data) {
  EcDescriptor d(EcType::SEQUENCE, "vc", nullptr,
                 {EcDescriptor(EcType::UI, "current"),
                  EcDescriptor(EcType::LIST, "previous", nullptr, {EcDescriptor(EcType::UI, "previous")}),
                  EcDescriptor(EcType::CA, "current_details"),
                  EcDescriptor(EcType::LIST, "previous_details", nullptr,
                               {EcDescriptor(EcType::CA, "previous_detailsEntry")})});
  json rec = json::object();
  d.decode_into(data, rec);
  json& vc = rec["vc"];
  if (!vc.is_object()) return ReadResult::of(json::object());
  json out = json::object();
  out["current"] = vc.value("current", json());
  json prev = json::array();
  // Each decoded item is an object with the single key "previous"; the loop unwraps it so that the
  // result holds a plain list. The details list further down is passed on just as it was decoded.
  if (auto it = vc.find("previous"); it != vc.end() && it->is_array())
    for (const auto& item : *it) prev.push_back(item.value("previous", json()));
  out["previous"] = std::move(prev);
  out["current_details"] = vc.value("current_details", json());
  out["previous_details"] = vc.value("previous_details", json());
  return ReadResult::of(std::move(out));
}

ReadResult decode_errored_slaves(ByteView data) {
  EcDescriptor d(EcType::SEQUENCE, "ErroredSlaves", nullptr,
                 {EcDescriptor(EcType::LIST, "missed", nullptr, {EcDescriptor(EcType::UI, "slave")}),
                  EcDescriptor(EcType::UI, "late"), EcDescriptor(EcType::UI, "unexpected")});
  json rec = json::object();
  d.decode_into(data, rec);
  json& vc = rec["ErroredSlaves"];
  // All three fields have to be present, though they may be null; with one missing the whole value
  // is reported empty instead of in part.
  if (!vc.is_object() || !vc.contains("missed") || !vc.contains("late") || !vc.contains("unexpected"))
    return ReadResult::empty();
  // Stays null when the decoder gave no list, which keeps that case distinct from a list with no
  // items.
  json missed = nullptr;
  if (vc["missed"].is_array()) {
    missed = json::array();
    for (const auto& item : vc["missed"]) missed.push_back(item.value("slave", json()));
  }
  return ReadResult::of(json{{"missed", missed}, {"late", vc["late"]}, {"unexpected", vc["unexpected"]}});
}

// Flattens a list within a list: only the first inner list is read, and encode_attr_val() writes
// only one. Offsets 3 and 5 travel as two integer ECs inside one enclosing EC and come back as [3,
// 5].
ReadResult decode_link_offsets(ByteView data) {
  EcDescriptor d(EcType::LIST, "vc", nullptr,
                 {EcDescriptor(EcType::LIST, "Offsets", nullptr, {EcDescriptor(EcType::UI, "Priority Offset")})});
  json rec = json::object();
  d.decode_into(data, rec);
  const json& outer = rec["vc"];
  json flat = json::array();
  // The lone empty EC is how an empty list travels (and what a Set of [] sends).
  const bool empty_list = data.empty() || (data.size() == 1 && data[0] == 0x80);
  if (!outer.is_array()) return empty_list ? ReadResult::of(flat) : ReadResult::no_answer();
  const json& inner = outer.front().value("Offsets", json());
  if (inner.is_array())
    for (const auto& item : inner) flat.push_back(item.value("Priority Offset", json()));
  return ReadResult::of(std::move(flat));
}

ReadResult decode_burst_overhead(ByteView data) {
  // The field names and their order mirror the Burst Overhead Profile branch of encode_attr_val(),
  // so the two have to change together.
  EcDescriptor d(EcType::SEQUENCE, "vc", nullptr,
                 {EcDescriptor(EcType::UI, "Admin State"), EcDescriptor(EcType::UI, "Preamble Length"),
                  EcDescriptor(EcType::UI, "Up FEC Mode"), EcDescriptor(EcType::OA, "Preamble"),
                  EcDescriptor(EcType::OA, "Delimiter")});
  json rec = json::object();
  d.decode_into(data, rec);
  if (!rec["vc"].is_object()) return ReadResult::no_answer();
  return ReadResult::of(std::move(rec["vc"]));
}

// A Control Frame Redirect attribute without an entry of its own borrows the Protocol Filter entry
// for the same attribute name. An own entry wins, and other branches have no fallback.
const PaxuCodecEntry* codec_for(const PaxuCodecTable& table, std::string_view branch, std::string_view attr) {
  if (const auto* e = table.find(branch, attr)) return e;
  if (branch == kCfr) return table.find(kProtocolFilter, attr);
  return nullptr;
}

// Leaves for which encode_attr_val() encodes a value row by row. "Speed Selection" is listed here
// but not in empty_table_leaf(), so it takes rows, while an empty value for it is refused.
bool table_like(std::string_view leaf) {
  return leaf.find("Table") != std::string_view::npos || leaf == "Cookies" || leaf == "Capture Protocols" ||
         leaf == "Speed Selection";
}

bool empty_table_leaf(std::string_view leaf) {
  return leaf.find("Table") != std::string_view::npos || leaf == "Cookies" || leaf == "Capture Protocols";
}

// json::empty() is false for every text and byte string, so those are asked directly.
bool is_empty_value(const json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_binary()) return v.get_binary().empty();
  // The type test is needed because json::empty() is true for null. Null is left to the callers,
  // some of which treat it differently from an empty container.
  return (v.is_array() || v.is_object()) && v.empty();
}

Bytes empty_table_vc(std::uint8_t branch, std::uint16_t leaf, std::string_view format) {
  // The number of columns is taken from the commas in the format: "-{key-{OA},value-{OA}}+" has
  // one comma, so n is 2 and the value is a length byte 02 followed by two empty ECs, that is, one
  // row with nothing in it.
  const std::size_t n = format.empty() ? 1 : static_cast<std::size_t>(std::count(format.begin(), format.end(), ',')) + 1;
  Bytes value;
  value.push_back(static_cast<std::uint8_t>(n));
  value.insert(value.end(), n, kEmptyEc);
  return build_paxu_value_vcs(branch, leaf, value);
}

// Integer ECs with the library's messages; nullopt when the value is refused.
std::optional<Bytes> int_ec(EcType type, std::uint8_t branch, std::uint16_t leaf, const json& v) {
  // is_number() is true for floats too, hence the separate test: 3.0 is refused although it is
  // whole, as are booleans and numeric text. Range errors surface as the exception caught below.
  if (v.is_number_float() || !v.is_number()) {
    ERROR("Illegal INT value for Branch: 0x{:02X}  Leaf: 0x{:04X}  Value: {} - {}", branch, leaf, v.dump(),
          "not an integer");
    return std::nullopt;
  }
  try {
    Bytes ec;
    EcDescriptor::encode_scalar(type, "value", v, ec);
    return ec;
  } catch (const PaxuCodecError& e) {
    ERROR("Illegal INT value for Branch: 0x{:02X}  Leaf: 0x{:04X}  Value: {} - {}", branch, leaf, v.dump(), e.what());
    return std::nullopt;
  }
}

std::optional<Bytes> text_vc(EcType type, std::uint8_t branch, std::uint16_t leaf, const json& v) {
  // Null and empty text both clear the attribute by way of the empty VC; they are not errors.
  if (v.is_null() || is_empty_value(v)) return build_paxu_empty_vc(branch, leaf);
  Bytes ec;
  try {
    EcDescriptor::encode_scalar(type, "value", v, ec);
  } catch (const PaxuCodecError&) {
    return std::nullopt;
  }
  // One EC with a one-byte length: 127 bytes at most.
  if (ec.empty() || ec[0] >= 0x80 || ec[0] == 0) {
    ERROR("Value too long for Branch: 0x{:02X}  Leaf: 0x{:04X} ({} bytes, 127 at most)", branch, leaf,
          ec.size() > 0 ? ec.size() - 1 : 0);
    return std::nullopt;
  }
  return build_paxu_value_vcs(branch, leaf, ec);
}

std::optional<Bytes> list_vc(EcType type, std::uint8_t branch, std::uint16_t leaf, const json& v) {
  if (v.is_null() || is_empty_value(v)) return build_paxu_empty_vc(branch, leaf);
  if (!v.is_array()) return std::nullopt;
  Bytes value;
  for (const auto& item : v) {
    // Integers go through int_ec() so that a refused item is logged with its branch and leaf;
    // other types fail without a message here. In either case one bad item refuses the whole list,
    // and no partial list is sent.
    if (type == EcType::UI) {
      auto ec = int_ec(EcType::UI, branch, leaf, item);
      if (!ec) return std::nullopt;
      value.insert(value.end(), ec->begin(), ec->end());
      continue;
    }
    try {
      Bytes ec;
      EcDescriptor::encode_scalar(type, "item", item, ec);
      // An octet string item must have a one-byte length from 1 to 127. The empty EC is let
      // through, although its first byte would otherwise fail the test.
      if (type == EcType::OA && !ec.empty() && (ec[0] >= 0x80 || ec[0] == 0) && ec[0] != kEmptyEc) return std::nullopt;
      value.insert(value.end(), ec.begin(), ec.end());
    } catch (const PaxuCodecError&) {
      return std::nullopt;
    }
  }
  return build_paxu_value_vcs(branch, leaf, value);
}

std::optional<std::uint64_t> ref_id(const json& v, const PaxuLookup& lookup, const json* branch_for_leaf) {
  // Numbers are accepted as they are, without asking the lookup; only names are resolved. Limits
  // on the size are left to vd_vc().
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::int64_t>();
  if (!v.is_string()) return std::nullopt;
  // A null branch_for_leaf means that v itself names a branch. For a leaf the branch is needed,
  // since leaf names are looked up within it, and an id of 0 then stands for not found.
  if (!branch_for_leaf) {
    auto b = lookup.get_branch_id(v.get_ref<const std::string&>());
    if (!b) return std::nullopt;
    return *b;
  }
  auto id = lookup.get_attribute_id(PaxuRef::from_json(*branch_for_leaf), PaxuRef::from_json(v));
  if (id == 0) return std::nullopt;
  return id;
}

std::optional<Bytes> vd_vc(std::uint8_t branch, std::uint16_t leaf, const json& v, const PaxuLookup& lookup) {
  if (!v.is_object() || !v.contains("Branch") || !v.contains("Leaf")) return std::nullopt;
  auto b = ref_id(v["Branch"], lookup, nullptr);
  auto l = b ? ref_id(v["Leaf"], lookup, &v["Branch"]) : std::nullopt;
  // The range test has to come before the casts below, which would silently cut a larger id down
  // to another valid-looking one.
  if (!b || !l || *b > 0xFF || *l > 0xFFFF) return std::nullopt;
  // Three bytes follow the length: branch 0x07 with leaf 0x0102 gives 03 07 01 02.
  Bytes value{0x03, static_cast<std::uint8_t>(*b)};
  put_u16(value, static_cast<std::uint32_t>(*l));
  return build_paxu_value_vcs(branch, leaf, value);
}

void tag_ec(Bytes& out, const json& tpid, const json& vid) {
  Bytes data;
  EcDescriptor::encode_scalar(EcType::UI, "Tpid", tpid, data);
  EcDescriptor::encode_scalar(EcType::UI, "Vid", vid, data);
  EcDescriptor::append_ec(data, out);
}

std::uint64_t tag_of(const json& t) {
  // The sign is tested before the conversion, because a negative number read as unsigned would
  // turn into a huge one. Floats, text and null fail the first test. encode_attr_val() catches the
  // exception and refuses the value.
  if (!t.is_number_integer() || (t.is_number_integer() && !t.is_number_unsigned() && t.get<std::int64_t>() < 0) ||
      t.get<std::uint64_t>() > 0xFFFFFFFFull)
    throw PaxuCodecError("inlet tag is not a 32-bit number");
  return t.get<std::uint64_t>();
}

// The upper 16 bits are the Tpid and the lower 16 the Vid: 0x81000064 becomes Tpid 0x8100 and Vid
// 100.
void tag_pair(Bytes& out, std::uint64_t tag) { tag_ec(out, json(tag >> 16), json(tag & 0xFFFF)); }

// A tag of 0 is written as a null Tpid with Vid 0 and ends the list. With T a nonzero tag, [T]
// gives T and a closing null pair, [T, 0] gives T and (null, 0) without a closing pair, [0] gives
// (null, 0) and the closing pair, and an empty list gives one null pair.
Bytes tag_match_list(const json& tags) {
  Bytes data;
  const json none = nullptr;
  if (!tags.is_array() || tags.empty()) {
    tag_ec(data, none, none);
  } else {
    bool untagged = false;
    for (const auto& t : tags) {
      const auto tag = tag_of(t);
      if (tag != 0) {
        tag_pair(data, tag);
        continue;
      }
      if (tags.size() >= 2) {
        tag_ec(data, none, json(0));
        untagged = true;
      }
      break;
    }
    // The flag is set only when a 0 was met in a list of two or more tags. A lone 0 left the loop
    // without writing anything, so its pair is added here ahead of the closing one.
    if (!untagged) {
      if (tag_of(tags.front()) == 0) tag_ec(data, none, json(0));
      tag_ec(data, none, none);
    }
  }
  Bytes out;
  EcDescriptor::append_ec(data, out);
  return out;
}

// Unlike tag_match_list(), this adds no closing pair and gives 0 no special meaning: it is written
// as Tpid 0 and Vid 0. An empty list still needs one null pair.
Bytes tag_op_list(const json& tags) {
  Bytes data;
  if (!tags.is_array() || tags.empty()) {
    tag_ec(data, nullptr, nullptr);
  } else {
    for (const auto& t : tags) tag_pair(data, tag_of(t));
  }
  Bytes out;
  EcDescriptor::append_ec(data, out);
  return out;
}

}  // namespace

Bytes build_paxu_vd(std::uint8_t branch, std::uint16_t leaf) {
  Bytes out{branch};
  put_u16(out, leaf);
  return out;
}

Bytes build_paxu_vc_hdr(std::uint8_t branch, std::uint16_t leaf, std::uint8_t length) {
  Bytes out = build_paxu_vd(branch, leaf);
  out.push_back(length);
  return out;
}

Bytes build_paxu_obj_ctxt_vc(std::uint16_t object_type, std::uint32_t instance) {
  // The object type takes the place of the leaf, and the value is the instance as four big-endian
  // bytes: 0x00010002 is written as 00 01 00 02.
  Bytes out = build_paxu_vc_hdr(kObjectContextBranch, object_type, 4);
  put_u16(out, instance >> 16);
  put_u16(out, instance & 0xFFFF);
  return out;
}

Bytes build_paxu_empty_vc(std::uint8_t branch, std::uint16_t leaf) {
  // The length is 1 because the empty EC itself is the value, so the whole VC takes five bytes.
  Bytes out = build_paxu_vc_hdr(branch, leaf, 1);
  out.push_back(kEmptyEc);
  return out;
}

std::optional<PaxuVd> get_paxu_vd(ByteView bytes) {
  if (bytes.size() < PAXU_VD_LEN) {
    ERROR("Byte string is not long enough to contain a PAXU VD - Length: {}", bytes.size());
    return std::nullopt;
  }
  // The leaf is returned with all 16 bits, so a continuation flag in it stays set;
  // get_tlvs_from_frame() does its own masking.
  return PaxuVd{bytes[0], static_cast<std::uint16_t>((bytes[1] << 8) | bytes[2])};
}

// Below 0x80 the byte is a length, from 0x80 on a response code. An unknown code is logged, but
// the answer is false for known and unknown codes alike.
bool paxu_is_length(std::uint8_t b) {
  if (b < 0x80) return true;
  if (!PaxuVariableResponseEnum.contains(b)) ERROR("Received invalid Response Code for attribute: {:#04x}", b);
  return false;
}

// Both ends are included, and 0x1000 itself is not an alarm.
bool leaf_is_alarm(std::uint32_t leaf) { return leaf >= 0x1001 && leaf <= 0x1FFF; }

const PaxuEntry* find_entry_by_b_l(const std::vector<PaxuEntry>& entries, std::uint8_t branch, std::uint16_t leaf) {
  // The first match wins when a leaf occurs twice. The pointer refers into the caller's vector and
  // is no longer valid once that vector is changed or destroyed.
  for (const auto& e : entries)
    if (e.branch == branch && e.leaf == leaf) return &e;
  return nullptr;
}

ReadResult extract_oc_val(std::string_view name, ByteView lv) {
  json v = decode_single(EcType::OC, name, value_of(lv));
  if (!v.is_object() || !v.contains("value")) return ReadResult::no_answer();
  return ReadResult::of(v["value"]);
}

ReadResult decode_attr_val(std::string_view branch_name, const PaxuAttribute& attr, ByteView lv,
                           const PaxuCodecTable& table, int verbose) {
  // A table decoder takes precedence over every rule below. It gets the bytes with their 2-byte
  // length still in front, plus the verbose flag, and returns past the logging at the end of this
  // function.
  if (const auto* codec = codec_for(table, branch_name, attr.name); codec && codec->decode)
    return (*codec->decode)(lv, verbose > 0);
  const ByteView data = value_of(lv);
  const auto* a = &attr;
  ReadResult r;
  if (PaxuLookup::attr_is_macaddr(a)) {
    r = from_json(decode_single(EcType::MAC, attr.name, data));
  } else if (PaxuLookup::attr_is_char_str(a)) {
    r = from_json(decode_single(EcType::CA, attr.name, data));
  } else if (PaxuLookup::attr_is_oct_str(a)) {
    r = from_json(decode_single(EcType::OA, attr.name, data));
  } else if (PaxuLookup::attr_is_uint(a) || PaxuLookup::attr_is_stat(a)) {
    r = from_json(decode_single(EcType::UI, attr.name, data));
  } else if (PaxuLookup::attr_is_sint(a)) {
    r = from_json(decode_single(EcType::SI, attr.name, data));
  } else if (PaxuLookup::attr_is_obj_context(a)) {
    json v = decode_single(EcType::OC, attr.name, data);
    // Normally only the value of an object context is kept. The Ingress Port of Control Frame
    // Redirect keeps the whole object, leaf included.
    if (v.is_object() && !(branch_name == kCfr && attr.name == "Ingress Port")) v = v["value"];
    r = from_json(std::move(v));
  } else if (PaxuLookup::attr_is_obj_context_list(a)) {
    r = from_json(decode_list_of(EcType::OC, attr.name, data));
  } else if (PaxuLookup::attr_is_macaddr_list(a)) {
    r = from_json(decode_list_of(EcType::MAC, attr.name, data));
  } else if (PaxuLookup::attr_is_oct_str_list(a)) {
    r = from_json(decode_list_of(EcType::OA, attr.name, data));
  } else if (PaxuLookup::attr_is_uint_list(a)) {
    r = from_json(decode_list_of(EcType::UI, attr.name, data));
  } else if (attr.name == "Inlet Table") {
    r = decode_inlet_table(data);
  } else if (attr.name == "Hardware Failure") {
    r = decode_hw_failure(data);
  } else if (leaf_is_alarm(attr.leaf)) {
    r = from_json(decode_single(EcType::UI, attr.name, data));
  } else if (attr.name == "Faulty Slaves") {
    r = decode_errored_slaves(data);
  } else if (attr.name == "Link Offsets") {
    r = decode_link_offsets(data);
  } else if (attr.name.find("Burst Overhead Profile") != std::string_view::npos) {
    r = decode_burst_overhead(data);
  } else {
    // No rule knows this value: it was read but cannot be shown, which is
    // no valid data, not an attribute the OLT reports empty.
    WARNING("No decoder for Branch: {} Leaf: {} - value dropped", branch_name, attr.name);
    return ReadResult::no_answer();
  }
  // Only the log line is masked; r still carries the value to the caller. When verbose is 0 a
  // secret attribute takes the other branch, where show() returns before it builds any text.
  if (PaxuLookup::attr_is_secret(a) && verbose > 0) {
    DEBUG("PAXU Get: {}: ********", attr.name);
  } else {
    show(verbose, attr.name, r);
  }
  return r;
}

std::vector<PaxuEntry> get_tlvs_from_frame(ByteView body, const PaxuLookup& lookup, const PaxuCodecTable& table,
                                           bool include_oc, int verbose) {
  std::vector<PaxuEntry> out;
  ByteView rest = body;
  std::optional<PaxuObjCtxt> oc;
  // Contexts with the kCorTagType leaf are stepped over, and the first other one is the object
  // that the attributes belong to. A frame that runs out of contexts before that gives an empty
  // result.
  while (true) {
    auto p = get_paxu_obj_ctxt_vc(rest);
    if (!p.context) return out;
    rest = p.rest;
    if (p.context->leaf == kCorTagType) continue;
    oc = p.context;
    break;
  }
  if (include_oc)
    out.push_back({kObjectContextBranch, static_cast<std::uint16_t>(oc->leaf & ~kLeafFlag), kRcNoError,
                   ReadResult::of(oc->value)});

  // Continuation pieces of one attribute, joined until its final VC.
  bool joining = false;
  std::uint8_t join_branch = 0;
  std::uint16_t join_leaf = 0;
  Bytes join;
  while (rest.size() >= PAXU_VD_LEN) {
    const std::uint8_t branch = rest[0];
    // A branch of 0 marks the end of the attributes; whatever follows is not read.
    if (branch == 0) break;
    const std::uint16_t raw_leaf = static_cast<std::uint16_t>((rest[1] << 8) | rest[2]);
    const bool cont = (raw_leaf & kLeafFlag) != 0;
    const std::uint16_t leaf = raw_leaf & 0x7FFF;
    rest = rest.subspan(PAXU_VD_LEN);
    if (rest.empty()) break;
    const std::uint8_t lr = rest[0];
    rest = rest.subspan(1);

    auto branch_name = lookup.get_branch_name(branch);
    const PaxuAttribute* attr = branch_name ? lookup.get_attribute_info(*branch_name, leaf) : nullptr;
    const bool has_value = cont || lr < 0x80;
    if (!has_value) {
      paxu_is_length(lr);
      // A response code has no value bytes behind it, so the next VC starts right here. The code
      // is kept in the entry, which lets the caller tell a refusal from an attribute that was not
      // in the frame.
      if (attr) out.push_back({branch, leaf, lr, ReadResult::no_answer()});
      continue;
    }
    // A continuation piece is always full size, whatever its length byte says, and a length byte
    // of 0 in a final VC also stands for the full size.
    const std::size_t need = (cont || lr == 0) ? MAX_VC_DATA_SIZE : lr;
    if (rest.size() < need) {
      ERROR("Value field is too small for Branch: 0x{:02X}  Leaf: 0x{:04X}", branch, leaf);
      // With the value cut short there is no way to find the next VC, so parsing stops; entries
      // found so far are still returned.
      break;
    }
    ByteView piece = rest.first(need);
    rest = rest.subspan(need);
    // Has to come after rest has moved past the value, or the next round would read value bytes as
    // a VC header.
    if (!attr) continue;

    const bool same = joining && join_branch == branch && join_leaf == leaf;
    if (cont) {
      // A piece for another attribute starts a new join and drops the unfinished one, which leaves
      // no entry.
      if (!same) {
        joining = true;
        join_branch = branch;
        join_leaf = leaf;
        join.clear();
      }
      join.insert(join.end(), piece.begin(), piece.end());
      continue;
    }
    Bytes lv;
    if (same) {
      join.insert(join.end(), piece.begin(), piece.end());
      // piece now views the join buffer, so its bytes must be copied into lv before join is
      // cleared below. Two full pieces and a final one of 10 bytes give 2 * MAX_VC_DATA_SIZE + 10
      // bytes.
      piece = join;
    }
    // The length in front of lv has only 16 bits, so a longer joined value is cut at 65535 bytes.
    const std::size_t n = std::min<std::size_t>(piece.size(), 0xFFFF);
    lv.reserve(n + 2);
    put_u16(lv, static_cast<std::uint32_t>(n));
    lv.insert(lv.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    joining = false;
    join.clear();
    out.push_back({branch, leaf, kRcNoError, decode_attr_val(*branch_name, *attr, lv, table, verbose)});
  }
  return out;
}

Bytes encode_inlet_entry(const json& inlet) {
  // The exception leaves this function: encode_attr_val() turns it into a refusal, while a direct
  // caller has to catch it.
  if (!inlet.is_object() || !inlet.contains("source")) throw PaxuCodecError("inlet entry - no source");
  const json& src = inlet["source"];
  json oc = {{"leaf", src.value("leaf", json())}, {"value", src.value("value", json())}};
  Bytes out;
  EcDescriptor::encode_scalar(EcType::OC, "Source", oc, out);
  // A missing list is treated like an empty one, so the helper still writes its null pair and the
  // later fields keep their places.
  Bytes m = tag_match_list(inlet.value("tag_match", json::array()));
  out.insert(out.end(), m.begin(), m.end());
  EcDescriptor::encode_scalar(EcType::UI, "TagOpPop", inlet.value("tag_op_pop", json(0)), out);
  Bytes s = tag_op_list(inlet.value("tag_op_set", json::array()));
  out.insert(out.end(), s.begin(), s.end());
  Bytes p = tag_op_list(inlet.value("tag_op_push", json::array()));
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::optional<Bytes> encode_attr_val(std::uint8_t branch, std::uint16_t leaf, std::string_view branch_name,
                                     std::string_view leaf_name, const json& value, const PaxuLookup& lookup,
                                     const PaxuCodecTable& table) {
  const PaxuAttribute* a = lookup.get_attribute_info(branch_name, leaf_name);
  // An unknown attribute has an empty format too, just like an action. That is why the empty VC at
  // the end of this function also asks for a non-null a.
  const std::string_view format = a ? a->attr : std::string_view{};
  try {
    if (const auto* codec = codec_for(table, branch_name, leaf_name); codec && codec->encode) {
      const PaxuEncoder& enc = *codec->encode;
      // Null clears the attribute and is handled before the encoder sees it. An empty container is
      // different: tables send one blank row, and other leaves refuse it.
      if (value.is_null()) return build_paxu_empty_vc(branch, leaf);
      if (is_empty_value(value)) {
        if (empty_table_leaf(leaf_name)) return empty_table_vc(branch, leaf, format);
        return std::nullopt;
      }
      if (table_like(leaf_name)) {
        Bytes rows;
        // A single record is accepted as a table of one row. The temporary array lives as long as
        // the reference bound to it.
        const json& list = value.is_array() ? value : json::array({value});
        for (const auto& row : list) {
          Bytes r = enc(row);
          rows.insert(rows.end(), r.begin(), r.end());
        }
        return build_paxu_value_vcs(branch, leaf, rows);
      }
      // A record longer than one VC is split into continuation VCs rather
      // than sent with an EC piece byte where the VC length belongs.
      return build_paxu_value_vcs(branch, leaf, enc.encode_contents(value));
    }
    if (leaf_name == "Action Add Inlet entry" || leaf_name == "Action Remove Inlet entry")
      return build_paxu_value_vcs(branch, leaf, encode_inlet_entry(value));
    if (leaf_name == "Link Offsets") {
      if (!value.is_array()) return std::nullopt;
      Bytes data;
      for (const auto& o : value) EcDescriptor::encode_scalar(EcType::UI, "Priority Offset", o, data);
      Bytes seq;
      // The offsets are wrapped in one enclosing EC, the inner list that decode_link_offsets()
      // expects.
      EcDescriptor::append_ec(data, seq);
      return build_paxu_value_vcs(branch, leaf, seq);
    }
    if (leaf_name.find("Burst Overhead Profile") != std::string_view::npos) {
      if (!value.is_object()) return std::nullopt;
      Bytes data;
      for (const char* f : {"Admin State", "Preamble Length", "Up FEC Mode"})
        if (auto it = value.find(f); it != value.end() && !it->is_null())
          EcDescriptor::encode_scalar(EcType::UI, f, *it, data);
      EcDescriptor::encode_scalar(EcType::OA, "Preamble", value.value("Preamble", json()), data);
      EcDescriptor::encode_scalar(EcType::OA, "Delimiter", value.value("Delimiter", json()), data);
      return build_paxu_value_vcs(branch, leaf, data);
    }
  } catch (const PaxuCodecError& e) {
    DEBUG("Encoding Branch: {} Leaf: {} refused - {}", branch_name, leaf_name, e.what());
    return std::nullopt;
  }
  if (PaxuLookup::attr_is_macaddr(a)) {
    if (value.is_null()) return build_paxu_empty_vc(branch, leaf);
    if (!value.is_string()) return std::nullopt;
    // Hexadecimal pairs joined by colons, fewer than six left-padded with zeros.
    Bytes mac;
    std::string_view s = value.get_ref<const std::string&>();
    while (!s.empty()) {
      auto colon = s.find(':');
      auto part = s.substr(0, colon);
      // An empty part, as in "1::2", is refused; the double colon has no shorthand meaning here.
      if (part.empty() || part.size() > 2) return std::nullopt;
      unsigned v = 0;
      for (char c : part) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(d);
      }
      mac.push_back(static_cast<std::uint8_t>(v));
      if (colon == std::string_view::npos) break;
      s = s.substr(colon + 1);
    }
    // The upper limit also protects the subtraction below, which is unsigned and would wrap for
    // more than six bytes. "1:2" ends up as 06 00 00 00 00 01 02. Empty text is refused here,
    // whereas null clears the attribute.
    if (mac.empty() || mac.size() > 6) return std::nullopt;
    Bytes ec{6};
    ec.insert(ec.end(), 6 - mac.size(), 0);
    ec.insert(ec.end(), mac.begin(), mac.end());
    return build_paxu_value_vcs(branch, leaf, ec);
  }
  if (PaxuLookup::attr_is_char_str(a)) return text_vc(EcType::CA, branch, leaf, value);
  if (PaxuLookup::attr_is_oct_str(a)) return text_vc(EcType::OA, branch, leaf, value);
  if (PaxuLookup::attr_is_uint(a) || PaxuLookup::attr_is_sint(a)) {
    if (value.is_null()) return build_paxu_empty_vc(branch, leaf);
    auto ec = int_ec(PaxuLookup::attr_is_sint(a) ? EcType::SI : EcType::UI, branch, leaf, value);
    if (!ec) return std::nullopt;
    return build_paxu_value_vcs(branch, leaf, *ec);
  }
  if (PaxuLookup::attr_is_obj_context(a)) {
    if (value.is_null() || is_empty_value(value)) return build_paxu_empty_vc(branch, leaf);
    try {
      Bytes ec;
      EcDescriptor::encode_scalar(EcType::OC, "value", value, ec);
      return build_paxu_value_vcs(branch, leaf, ec);
    } catch (const PaxuCodecError&) {
      return std::nullopt;
    }
  }
  if (PaxuLookup::attr_is_vd(a)) return vd_vc(branch, leaf, value, lookup);
  if (PaxuLookup::attr_is_uint_list(a)) return list_vc(EcType::UI, branch, leaf, value);
  if (PaxuLookup::attr_is_macaddr_list(a)) return list_vc(EcType::MAC, branch, leaf, value);
  if (PaxuLookup::attr_is_oct_str_list(a)) return list_vc(EcType::OA, branch, leaf, value);
  // A value-less attribute (an action) is sent as the empty VC; any other
  // format no rule encodes is refused, since an empty VC would clear it.
  if (a && format.empty() && value.is_null()) return build_paxu_empty_vc(branch, leaf);
  // nullopt means that nothing is sent for this attribute; handle_paxu_set() logs it and goes on.
  return std::nullopt;
}

// Bad entries are logged and skipped, and the others are still encoded in the order given. The
// caller learns which ones made it from the indexes appended to encoded, which may be null and is
// not cleared first.
Bytes handle_paxu_set(const json& entries, const PaxuLookup& lookup, const PaxuCodecTable& table,
                      std::vector<std::size_t>* encoded) {
  Bytes out;
  if (!entries.is_array()) return out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json& e = entries[i];
    if (!e.is_object() || !e.contains("branch")) {
      ERROR("No branch value specified in handle_paxu_set()");
      continue;
    }
    const json& b = e["branch"];
    if (!e.contains("leaf")) {
      ERROR("No leaf value specified for Branch: {} in handle_paxu_set()", b.dump());
      continue;
    }
    const json& l = e["leaf"];
    std::optional<std::uint8_t> branch_id;
    std::string branch_name;
    if (b.is_number_integer()) {
      auto n = lookup.get_branch_name(b.get<std::int64_t>());
      // The range is tested before the cast to one byte; without it 257 would be cut to branch 1.
      if (n && b.get<std::int64_t>() >= 0 && b.get<std::int64_t>() <= 0xFF) {
        branch_id = static_cast<std::uint8_t>(b.get<std::int64_t>());
        branch_name = std::string(*n);
      }
    } else if (b.is_string()) {
      branch_name = b.get<std::string>();
      branch_id = lookup.get_branch_id(branch_name);
    }
    // Branch 0 is refused because get_tlvs_from_frame() reads it as the end of the attributes.
    if (!branch_id || *branch_id == 0) {
      ERROR("Unable to encode value for Branch: {} Leaf: {}", b.dump(), l.dump());
      continue;
    }
    const PaxuAttribute* attr = lookup.get_attribute_info(branch_name, PaxuRef::from_json(l));
    if (!attr) {
      ERROR("Unable to encode value for Branch: {} Leaf: {}", branch_name, l.dump());
      continue;
    }
    // The leaf number and name come from the dictionary entry and not from the request, so an
    // entry given by name and one given by number are encoded alike. A missing value counts as
    // null.
    auto vcs = encode_attr_val(*branch_id, attr->leaf, branch_name, attr->name, e.value("value", json()), lookup, table);
    if (!vcs) {
      ERROR("Unable to encode value for Branch: {} Leaf: {}", branch_name, attr->name);
      continue;
    }
    out.insert(out.end(), vcs->begin(), vcs->end());
    if (encoded) encoded->push_back(i);
  }
  return out;
}

}  // namespace wuro::paxu
