#include "wuro/lib/dpoe/dpoe_rules.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "wuro/lib/dpoe/dpoe_defs.h"
#include "wuro/lib/dpoe/dpoe_frames.h"
#include "wuro/lib/field_codec.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::dpoe {
namespace {

using nlohmann::ordered_json;

namespace fc {
inline constexpr std::uint8_t L2_DA = 1, L2_SA = 2, B_DA = 4, B_SA = 5;
inline constexpr std::uint8_t IPV4_SA = 13, IPV6_SA = 14, IPV4_DA = 15, IPV6_DA = 16;
}  // namespace fc

namespace rt {
inline constexpr std::uint8_t QUEUE = 3, SET = 4, COPY = 5, DELETE = 6, CLEAR_INSERT = 10, INCREMENT = 11;
}  // namespace rt

std::optional<std::size_t> field_width(std::uint8_t code) {
  switch (code) {
    case 0: case 10: case 11: case 12: case 17: return 1;
    case 3: case 19: case 20: case 33: return 2;
    case 6: case 7: case 8: case 13: case 15: case 21: return 4;
    case 1: case 2: case 4: case 5: return 6;
    case 14: case 16: return 16;
    default: return std::nullopt;
  }
}

bool is_mac_field(std::uint8_t c) { return c == fc::L2_DA || c == fc::L2_SA || c == fc::B_DA || c == fc::B_SA; }
bool is_ipv4_field(std::uint8_t c) { return c == fc::IPV4_SA || c == fc::IPV4_DA; }
bool is_ipv6_field(std::uint8_t c) { return c == fc::IPV6_SA || c == fc::IPV6_DA; }

std::string field_code_text(std::uint8_t code) {
  if (auto n = RuleClauseFieldCodesEnum.find(code)) return std::string(*n);
  return std::to_string(code);
}

std::string hex_digits(ByteView d) {
  std::string s;
  for (auto b : d) s += fmt::format("{:02x}", b);
  return s;
}

// The member `key` of a part as an unsigned of `width` bytes; ERROR otherwise.
std::optional<std::uint64_t> member(const ordered_json& t, const char* key, std::size_t width, const char* part) {
  auto it = t.find(key);
  const ordered_json v = it == t.end() ? ordered_json(0) : *it;
  if (v.is_number_integer() && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0)) {
    const auto u = v.get<std::uint64_t>();
    if (u >> (8 * width) == 0) return u;
  }
  ERROR("Port Ingress Rule {} {}: {} does not fit {} byte(s)", part, key, v.dump(), width);
  return std::nullopt;
}

enum class CodeError { None, Unknown, Format };

// A code given by name or number, checked against its table.
CodeError resolve_code(const ordered_json& v, const NameToCode& names, const CodeToName& codes,
                       std::uint32_t& out) {
  if (v.is_string()) {
    auto c = names.find(v.get_ref<const std::string&>());
    if (!c) return CodeError::Unknown;
    out = *c;
    return CodeError::None;
  }
  if (v.is_number_integer()) {
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) return CodeError::Unknown;
    const auto u = v.get<std::uint64_t>();
    if (u > 0xFFFFFFFFu || !codes.contains(static_cast<std::uint32_t>(u))) return CodeError::Unknown;
    out = static_cast<std::uint32_t>(u);
    return CodeError::None;
  }
  return CodeError::Format;
}

std::string shown(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

ordered_json merged(const ordered_json& defaults, const ordered_json& given) {
  ordered_json out = defaults;
  for (const auto& [k, v] : given.items()) out[k] = v;
  return out;
}

std::optional<Bytes> encode_clause(const ordered_json& given) {
  if (!given.is_object()) {
    ERROR("Unexpected Clause value format in Port Ingress Rule");
    return std::nullopt;
  }
  static const ordered_json kDefaults = {{"field_code", 0},      {"field_instance", 0},
                                         {"msb_mask", 0},        {"lsb_mask", 0},
                                         {"operator", 7},        {"match_value_length", 0},
                                         {"match_value", ""}};
  const ordered_json c = merged(kDefaults, given);
  std::uint32_t field = 0, op = 0;
  const auto fe = resolve_code(c["field_code"], RuleClauseFieldCodes, RuleClauseFieldCodesEnum, field);
  const auto oe = resolve_code(c["operator"], RuleClauseOperators, RuleClauseOperatorsEnum, op);
  // One line per rule: when both fail, the operator's is the one logged.
  if (oe == CodeError::Unknown) ERROR("Unknown Operator '{}' in Port Ingress Rule Clause", shown(c["operator"]));
  if (oe == CodeError::Format) ERROR("Unexpected Operator value format in Port Ingress Rule Clause");
  if (oe == CodeError::None && fe == CodeError::Unknown)
    ERROR("Unknown Field Code '{}' in Port Ingress Rule Clause", shown(c["field_code"]));
  if (oe == CodeError::None && fe == CodeError::Format)
    ERROR("Unexpected Field Code value format in Port Ingress Rule Clause");
  if (oe != CodeError::None || fe != CodeError::None) return std::nullopt;

  Bytes out{static_cast<std::uint8_t>(field)};
  for (const char* key : {"field_instance", "msb_mask", "lsb_mask"}) {
    auto v = member(c, key, 1, "Clause");
    if (!v) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*v));
  }
  out.push_back(static_cast<std::uint8_t>(op));
  auto len = member(c, "match_value_length", 1, "Clause");
  if (!len) return std::nullopt;
  out.push_back(static_cast<std::uint8_t>(*len));
  auto value = _encode_rule_value(static_cast<std::uint8_t>(field), c["match_value"], *len);
  if (!value) return std::nullopt;
  out.insert(out.end(), value->begin(), value->end());
  return out;
}

// A value decoded by its field code and length; bytes no rule names stay hex.
ordered_json decode_rule_value(std::uint8_t field, ByteView d) {
  if (d.empty()) return "";
  if (is_ipv4_field(field) && d.size() == 4) return intToIpv4Addr(static_cast<std::int64_t>(get_be(d)));
  if (is_mac_field(field) && d.size() == 6) return hexStringToMacAddr(d);
  if (is_ipv6_field(field) && d.size() == 16) return bytesToIpv6Addr(d);
  if (d.size() == 1 || d.size() == 2 || d.size() == 4) return get_be(d);
  return hex_digits(d);
}

ordered_json named(std::uint64_t code, const CodeToName& names) {
  if (code <= 0xFFFFFFFFu)
    if (auto n = names.find(static_cast<std::uint32_t>(code))) return std::string(*n);
  return code;
}

ordered_json decode_clause(ByteView d) {
  ordered_json c = ordered_json::object();
  if (d.size() < 6) return c;
  c["field_code"] = named(d[0], RuleClauseFieldCodesEnum);
  c["field_instance"] = d[1];
  c["msb_mask"] = d[2];
  c["lsb_mask"] = d[3];
  c["operator"] = named(d[4], RuleClauseOperatorsEnum);
  c["match_value_length"] = d[5];
  ByteView rest = d.subspan(6);
  ByteView value = rest.first(std::min<std::size_t>(d[5], rest.size()));
  // A value cut short is not read at a width it does not have.
  c["match_value"] = value.size() < d[5] ? ordered_json(hex_digits(value)) : decode_rule_value(d[0], value);
  return c;
}

ordered_json decode_result(ByteView d) {
  ordered_json r = ordered_json::object();
  ByteReader in(d);
  if (in.at_end()) return r;
  const std::uint8_t type = in.take(1)[0];
  r["result_type"] = named(type, RuleResultsEnum);
  auto take = [&](const char* key, std::size_t width) {
    if (in.remaining() < width) return false;
    r[key] = get_be(in.take(width));
    return true;
  };
  if (type >= rt::DELETE && type <= rt::CLEAR_INSERT) {
    if (take("field_code", 1)) r["field_code"] = named(r["field_code"].get<std::uint64_t>(), RuleClauseFieldCodesEnum);
    take("field_instance", 1);
  } else if (type == rt::QUEUE) {
    if (take("object_type", 2)) r["object_type"] = named(r["object_type"].get<std::uint64_t>(), ObjectContextEnum);
    if (take("object_instance", 1)) take("queue_number", 1);
  } else if (type == rt::COPY || type == rt::SET) {
    const std::uint8_t field = in.remaining() ? in.peek(1)[0] : 0;
    if (take("field_code", 1)) r["field_code"] = named(field, RuleClauseFieldCodesEnum);
    const bool fixed = take("field_instance", 1) && take("msb_mask", 1) && take("lsb_mask", 1);
    if (fixed && type == rt::SET) r["value"] = decode_rule_value(field, in.take(in.remaining()));
  } else if (type == rt::INCREMENT) {
    take("index", 2);
  }
  return r;
}

}  // namespace

std::optional<Bytes> _encode_rule_value(std::uint8_t field, const ordered_json& value,
                                        std::optional<std::size_t> width) {
  if (!width) width = field_width(field);
  if (!width) {
    ERROR("Unsupported Field Code '{}' in Port Ingress Rule Value", field_code_text(field));
    return std::nullopt;
  }
  const std::size_t w = *width;
  auto mismatch = [&] {
    ERROR("Port Ingress Rule Field Code: {} Value: {} does not match the field size ({})", field_code_text(field),
          value.dump(), w);
    return std::nullopt;
  };
  const bool empty = value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
                     (value.is_binary() && value.get_binary().empty());
  if (w == 0) {
    if (empty) return Bytes{};
    return mismatch();
  }
  ordered_json v = value;
  if (is_ipv4_field(field) && v.is_string()) {
    auto a = ipv4AddrToInt(v.get_ref<const std::string&>());
    if (!a) return mismatch();
    v = *a;
  }
  if (is_ipv6_field(field) && v.is_string()) {
    Bytes a = ipv6AddrToBytes(v.get_ref<const std::string&>());
    if (a.size() != 16 || w != 16) return mismatch();
    return a;
  }
  if (w == 1 || w == 2 || w == 4) {
    if (!v.is_number_integer()) return mismatch();
    const bool negative = !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
    if (negative || static_cast<std::size_t>(get_ui_size_in_bytes(v.get<std::uint64_t>())) > w) {
      ERROR("Port Ingress Rule Field Code: {} Value: {} is too large for the field size ({})",
            field_code_text(field), value.dump(), w);
      return std::nullopt;
    }
    Bytes out;
    put_be(out, v.get<std::uint64_t>(), w);
    return out;
  }
  Bytes out;
  if (v.is_binary()) {
    out.assign(v.get_binary().begin(), v.get_binary().end());
  } else if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    if (is_mac_field(field) && is_valid_mac(text))
      out = macAddrToHexString(text);
    else
      out.assign(text.begin(), text.end());
  } else {
    return mismatch();
  }
  if (out.size() != w) return mismatch();
  return out;
}

std::optional<Bytes> _encode_rule_result(const ordered_json& given) {
  if (!given.is_object() || given.empty()) {
    ERROR("Unexpected Result Type value format in Port Ingress Rule Result");
    return std::nullopt;
  }
  std::uint32_t type = 0;
  auto it = given.find("result_type");
  const auto te = it == given.end() ? CodeError::Format : resolve_code(*it, RuleResults, RuleResultsEnum, type);
  if (te == CodeError::Unknown) ERROR("Unknown Result Type '{}' in Port Ingress Rule Result", shown(*it));
  if (te == CodeError::Format) ERROR("Unexpected Result Type value format in Port Ingress Rule Result");
  if (te != CodeError::None) return std::nullopt;

  static const ordered_json kFieldDefaults = {{"field_code", 0}, {"field_instance", 0}};
  static const ordered_json kMaskDefaults = {
      {"field_code", 0}, {"field_instance", 0}, {"msb_mask", 0}, {"lsb_mask", 0}};
  static const ordered_json kQueueDefaults = {{"object_type", 0}, {"object_instance", 0}, {"queue_number", 0}};
  static const ordered_json kSetDefaults = {
      {"field_code", 0}, {"field_instance", 0}, {"msb_mask", 0}, {"lsb_mask", 0}, {"value", 0}};
  static const ordered_json kIndexDefaults = {{"index", 0}};
  const ordered_json* defaults = nullptr;
  if (type >= rt::DELETE && type <= rt::CLEAR_INSERT) defaults = &kFieldDefaults;
  if (type == rt::COPY) defaults = &kMaskDefaults;
  if (type == rt::SET) defaults = &kSetDefaults;
  if (type == rt::QUEUE) defaults = &kQueueDefaults;
  if (type == rt::INCREMENT) defaults = &kIndexDefaults;

  Bytes out{static_cast<std::uint8_t>(type)};
  if (!defaults) return out;  // NOP, Discard, Forward
  const ordered_json r = merged(*defaults, given);
  auto put = [&](const char* key, std::size_t width) {
    auto v = member(r, key, width, "Result");
    if (v) put_be(out, *v, width);
    return v.has_value();
  };
  std::uint32_t field = 0;
  if (type != rt::QUEUE && type != rt::INCREMENT) {
    const auto fe = resolve_code(r["field_code"], RuleClauseFieldCodes, RuleClauseFieldCodesEnum, field);
    if (fe == CodeError::Unknown && r["field_code"].is_string())
      ERROR("Unsupported Field Code '{}' in Port Ingress Rule Result", shown(r["field_code"]));
    else if (fe == CodeError::Unknown)
      ERROR("Unknown Field Code '{}' in Port Ingress Rule Result", shown(r["field_code"]));
    if (fe == CodeError::Format) ERROR("Unexpected Field Code value format in Port Ingress Rule Result");
    if (fe != CodeError::None) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(field));
    if (!put("field_instance", 1)) return std::nullopt;
    if (type == rt::COPY || type == rt::SET)
      if (!put("msb_mask", 1) || !put("lsb_mask", 1)) return std::nullopt;
    if (type == rt::SET) {
      auto value = _encode_rule_value(static_cast<std::uint8_t>(field), r["value"]);
      if (!value) return std::nullopt;
      out.insert(out.end(), value->begin(), value->end());
    }
  } else if (type == rt::QUEUE) {
    std::uint32_t otype = 0;
    const auto oe = resolve_code(r["object_type"], ObjectContexts, ObjectContextEnum, otype);
    if (oe == CodeError::Unknown && r["object_type"].is_string())
      ERROR("Unsupported Object Type '{}' in Port Ingress Rule Result", shown(r["object_type"]));
    else if (oe == CodeError::Unknown)
      ERROR("Unknown Object Type '{}' in Port Ingress Rule Result", shown(r["object_type"]));
    if (oe == CodeError::Format) ERROR("Unexpected Object Type value format in Port Ingress Rule Result");
    if (oe != CodeError::None) return std::nullopt;
    put_be(out, otype, 2);
    if (!put("object_instance", 1) || !put("queue_number", 1)) return std::nullopt;
  } else if (!put("index", 2)) {
    return std::nullopt;
  }
  return out;
}

Bytes handle_rule_cfg(std::uint8_t branch, std::uint16_t leaf, const ordered_json& given) {
  const ordered_json rule = given.is_null() ? ordered_json::object() : given;
  if (!rule.is_object()) {
    ERROR("Unexpected Port Ingress Rule value format");
    return {};
  }
  std::vector<Bytes> parts;
  auto p = rule.find("precedence");
  if (p != rule.end() && p->is_null()) {
    ERROR("No precedence in Port Ingress Rule");
    return {};
  }
  auto precedence = member(rule.contains("precedence") ? rule : ordered_json{{"precedence", 12}}, "precedence", 1,
                           "Header");
  if (!precedence) return {};
  parts.push_back({1, static_cast<std::uint8_t>(*precedence)});

  static const ordered_json kClauses = ordered_json::array({ordered_json::object()});
  static const ordered_json kResults = {{{"result_type", "Forward"}}, {{"result_type", "Queue"}}};
  const ordered_json& clauses = rule.contains("clauses") ? rule["clauses"] : kClauses;
  const ordered_json& results = rule.contains("results") ? rule["results"] : kResults;
  if (!clauses.is_array() || !results.is_array()) {
    ERROR("Unexpected clauses or results value format in Port Ingress Rule");
    return {};
  }
  for (const auto& c : clauses) {
    auto b = encode_clause(c);
    if (!b) return {};
    b->insert(b->begin(), 2);
    parts.push_back(std::move(*b));
  }
  for (const auto& r : results) {
    auto b = _encode_rule_result(r);
    if (!b) return {};
    b->insert(b->begin(), 3);
    parts.push_back(std::move(*b));
  }
  parts.push_back({0});

  Bytes out;
  for (const auto& part : parts) {
    auto vc = encode_vc(branch, leaf, part);
    out.insert(out.end(), vc.begin(), vc.end());
  }
  return out;
}

bool is_rule_valid(const ordered_json& rule) {
  return !handle_rule_cfg(Dpoe_Branch, PORT_INGRESS_RULE_LEAF, rule).empty();
}

ordered_json _extract_rule_val(ByteView value) {
  ordered_json out = ordered_json::object();
  if (value.empty()) return out;
  ByteView body = value.subspan(1);
  switch (value[0]) {
    case 0: out["Terminator"] = ordered_json::object(); break;
    case 1: {
      ordered_json h = ordered_json::object();
      if (!body.empty()) h["precedence"] = body[0];
      out["Header"] = std::move(h);
      break;
    }
    case 2: out["Clause"] = decode_clause(body); break;
    case 3: out["Result"] = decode_result(body); break;
    default: break;
  }
  return out;
}

ordered_json _xlate_rules(const ordered_json& parts) {
  ordered_json rules = ordered_json::array();
  ordered_json current = ordered_json::object();
  if (!parts.is_array()) return rules;
  for (const auto& part : parts) {
    if (!part.is_object() || part.empty()) continue;
    if (auto h = part.find("Header"); h != part.end()) {
      if (current.contains("precedence")) rules.push_back(std::move(current));
      current = ordered_json::object();
      if (h->is_object() && h->contains("precedence")) current["precedence"] = (*h)["precedence"];
    } else if (auto c = part.find("Clause"); c != part.end()) {
      current["clauses"].push_back(*c);
    } else if (auto r = part.find("Result"); r != part.end()) {
      current["results"].push_back(*r);
    } else if (part.contains("Terminator")) {
      rules.push_back(std::move(current));
      current = ordered_json::object();
    }
  }
  return rules;
}

}  // namespace wuro::dpoe
