/*
 * Helpers for working with one ONU: its id, reset, availability and data link, and the resolving
 * of references in service configurations. onu_download_convert() does the most: it finds a tag
 * naming the configuration or the state, parses an optional number in front, splits the bracketed
 * path and looks the value up. A string without a tag comes back unchanged, while a malformed
 * reference is logged and becomes null. The device helpers choose their calls by the ONU's dynamic
 * type or by the PON mode. Nothing here keeps state between calls.
 */
#include "veltrin/devices/onu_util.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "veltrin/devices/dev_api.h"
#include "veltrin/log/veltrin_logger.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/gpon/gpon_onu.h"
#include "wuro/wuro3/link.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kCfgTag = "[ONU-CFG]";
constexpr std::string_view kStateTag = "[ONU-STATE]";
constexpr std::int64_t kNoUnicastId = 65535;

// Empty text fails, so a missing number is not taken for a valid one. The cast matters because the
// ctype functions are undefined for negative char values.
bool ref_all_of(std::string_view s, int (*pred)(int)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(static_cast<unsigned char>(c))) return false;
  return true;
}

// "N + " in front of a reference: N decimal, else hexadecimal with or
// without "0x". nullopt for any other text.
std::optional<std::int64_t> parse_prefix(std::string_view prefix) {
  constexpr std::string_view kPlus = " + ";
  // At least one character must stand before " + ". "10 + " gives 10, while "0x4B0 + " and "4B0 +
  // " both give 1200.
  if (prefix.size() <= kPlus.size() || prefix.substr(prefix.size() - kPlus.size()) != kPlus) return std::nullopt;
  std::string_view n = prefix.substr(0, prefix.size() - kPlus.size());
  int base = 10;
  if (!ref_all_of(n, [](int c) { return std::isdigit(c); })) {
    if (n.size() > 2 && n[0] == '0' && (n[1] == 'x' || n[1] == 'X')) n.remove_prefix(2);
    if (!ref_all_of(n, [](int c) { return std::isxdigit(c); })) return std::nullopt;
    base = 16;
  }
  if (n.size() > 15) return std::nullopt;  // keeps the sum inside int64
  return std::stoll(std::string(n), nullptr, base);
}

// The names between the bracket pairs (a colon also separates).
std::vector<std::string> split_parts(std::string_view body) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : body) {
    if (c == '[' || c == ']' || c == ':') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next name.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

// Takes section, field and, for an array, a decimal index counted from 0. Whatever cannot be found
// gives null, and parts after a field that is no array are ignored. The limit of 9 digits keeps
// stoul in range.
json ref_lookup(const json& doc, const std::vector<std::string>& parts) {
  if (parts.size() < 2 || !doc.is_object()) return nullptr;
  auto sec = doc.find(parts[0]);
  if (sec == doc.end() || !sec->is_object()) return nullptr;
  auto field = sec->find(parts[1]);
  if (field == sec->end()) return nullptr;
  if (!field->is_array()) return *field;
  if (parts.size() < 3 || !ref_all_of(parts[2], [](int c) { return std::isdigit(c); }) || parts[2].size() > 9)
    return nullptr;
  const size_t idx = std::stoul(parts[2]);
  return idx < field->size() ? (*field)[idx] : json(nullptr);
}

bool is_empty_value(const json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_number() && v.get<double>() == 0.0);
}

// A disabled service has no unicast id: the reference reads 65535.
bool disabled_service_unicast(const std::vector<std::string>& parts, const json& onu_cfg) {
  bool unicast = false;
  const std::string* service = nullptr;
  for (const std::string& p : parts) {
    if (p == "UNICAST ID") unicast = true;
    if (p.rfind("OLT-Service", 0) == 0) service = &p;
  }
  if (!unicast || !service || !onu_cfg.is_object() || !onu_cfg.contains("ONU")) return false;
  auto svc = onu_cfg.find(*service);
  if (svc == onu_cfg.end() || !svc->is_object()) return false;
  auto en = svc->find("Enable");
  // A missing "Enable" counts as disabled; a value that is not a boolean does not.
  return en == svc->end() || (en->is_boolean() && !en->get<bool>());
}

}  // namespace

std::string onu_id_of(const wuro::OltOnu& onu, const std::string& pon_mode) {
  if (pon_mode == "GPON") {
    // The serial part is padded to eight lowercase hex digits: "ALPH" with 1 gives "ALPH00000001".
    // An object that does not fit the mode gives an empty id.
    if (const auto* g = dynamic_cast<const wuro::GponOnu*>(&onu)) return fmt::format("{}{:08x}", g->vendorId, g->vssn);
    return {};
  }
  if (const auto* d = dynamic_cast<const wuro::Onu*>(&onu)) return d->address;
  return {};
}

bool onu_reset(DevApi& api, const std::shared_ptr<wuro::OltOnu>& onu, bool inventoried, bool disable_traffic) {
  if (!onu) return false;
  // An ONU outside the inventory is rebooted through the API. For the others the GPON type is
  // tried first, as its reset also takes disable_traffic.
  if (!inventoried) return api.reboot_device(onu, true);
  if (auto* g = dynamic_cast<wuro::GponOnu*>(onu.get())) return g->reset(wuro::OnuResetArgs{true, disable_traffic});
  return onu->reset(true);
}

json onu_download_convert(const json& value, const json& onu_cfg, const json& onu_state) {
  if (!value.is_string()) return value;
  const std::string& s = value.get_ref<const std::string&>();
  // The shorter tag, "[ONU-CFG]", has 9 characters, so shorter text cannot hold a reference.
  if (s.size() < 9) return value;
  std::string_view tag = kCfgTag;
  const json* doc = &onu_cfg;
  size_t pos = s.find(kCfgTag);
  if (pos == std::string::npos) {
    tag = kStateTag;
    doc = &onu_state;
    pos = s.find(kStateTag);
    if (pos == std::string::npos) return value;
  }
  // Always found, since the tag itself ends in a bracket. With nothing after the tag the body is
  // empty and the result is null.
  const size_t last = s.rfind(']');
  const std::string_view sv(s);
  const std::string_view prefix = sv.substr(0, pos);
  const std::string_view suffix = sv.substr(last + 1);
  std::optional<std::int64_t> add;
  if (!prefix.empty()) add = parse_prefix(prefix);
  if (!suffix.empty() || (!prefix.empty() && !add)) {
    LOG_ERROR("Malformed reference in service config: '{}'", s);
    return nullptr;
  }
  // For "1 + [ONU-STATE][OLT-Service 3][UNICAST ID]" the body splits into "OLT-Service 3" and
  // "UNICAST ID"; a stored 1200 then gives 1201.
  const std::vector<std::string> parts = split_parts(sv.substr(pos + tag.size(), last + 1 - pos - tag.size()));
  if (parts.empty()) return nullptr;
  json v = ref_lookup(*doc, parts);
  // Returned before the addition, so a number in front does not shift the 65535.
  if (v.is_null() && tag == kStateTag && disabled_service_unicast(parts, onu_cfg)) return kNoUnicastId;
  // Null, empty text and zero pass through without the addition: "5 + " before a stored 0 gives 0,
  // not 5.
  if (is_empty_value(v) || !add) return v;
  if (v.is_number_integer()) return *add + v.get<std::int64_t>();
  if (v.is_number_float()) return static_cast<double>(*add) + v.get<double>();
  // Only a number can take the addition.
  LOG_ERROR("Malformed reference in service config: '{}'", s);
  return nullptr;
}

bool is_available(wuro::OltOnu& onu) {
  if (auto* d = dynamic_cast<wuro::DpoeOnu*>(&onu)) return d->isAvailable();
  if (auto* g = dynamic_cast<wuro::GponOnu*>(&onu)) return g->isRegistered();
  return false;
}

// Gives null when the service has no integer "UNICAST ID" in the state. The same field serves both
// technologies: it is looked up as an XGEM port id under GPON, also the default without a mode,
// and as an LLID under any other mode.
std::shared_ptr<wuro::Link> get_datalink_for_service(DevOlt& olt, const json& onu_state, const std::string& service) {
  if (!onu_state.is_object()) return nullptr;
  auto svc = onu_state.find(service);
  if (svc == onu_state.end() || !svc->is_object()) return nullptr;
  auto id = svc->find("UNICAST ID");
  if (id == svc->end() || !id->is_number_integer()) return nullptr;
  std::string mode = "GPON";
  if (auto onu = onu_state.find("ONU"); onu != onu_state.end() && onu->is_object()) {
    auto m = onu->find("PON Mode");
    if (m != onu->end() && m->is_string()) mode = m->get<std::string>();
  }
  const std::int64_t uid = id->get<std::int64_t>();
  return mode == "GPON" ? olt.getLinkByXGemPortId(uid) : olt.getLinkByLlid(uid);
}

}  // namespace veltrin
