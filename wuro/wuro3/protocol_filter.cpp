#include "wuro/wuro3/protocol_filter.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/port_attribute.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

constexpr std::array<std::pair<std::string_view, int>, 7> kFilterProtocols{{
    {"None", 0}, {"EAPOL", 1}, {"DHCPv4", 2}, {"DHCPv6", 3}, {"ARP", 4}, {"IGMP", 5}, {"PPPoE", 6}}};
constexpr std::array<std::pair<std::string_view, int>, 2> kFilterActions{{{"drop", 0}, {"UMT", 1}}};
constexpr std::array<std::pair<std::string_view, int>, 2> kFilterDirections{{{"downstream", 1}, {"upstream", 2}}};
constexpr const char* kCfr = "Control Frame Redirect";
constexpr const char* kFilterType = "Protocol Filter";

template <std::size_t N>
std::optional<int> filter_code_of(const std::array<std::pair<std::string_view, int>, N>& t, std::string_view name) {
  for (const auto& [n, c] : t)
    if (n == name) return c;
  return std::nullopt;
}

template <std::size_t N>
std::optional<std::string> filter_name_of(const std::array<std::pair<std::string_view, int>, N>& t, int code) {
  for (const auto& [n, c] : t)
    if (c == code) return std::string(n);
  return std::nullopt;
}

// A name of the table, or one of its numbers (a number or decimal text).
template <std::size_t N>
std::optional<int> filter_code_or_number(const std::array<std::pair<std::string_view, int>, N>& t, const json& v) {
  std::optional<long long> n;
  if (v.is_number_integer()) {
    n = v.get<long long>();
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (auto c = filter_code_of(t, s)) return c;
    long long x = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) n = x;
  }
  if (!n) return std::nullopt;
  for (const auto& [name, c] : t)
    if (c == *n) return c;
  return std::nullopt;
}

std::string filter_value_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The records of a "Capture Protocols" answer as {protocol: action} names,
// protocol 0 left out; nullopt when the answer holds no record.
std::optional<json> filter_actions_of(const json& v) {
  const json list = v.is_array() ? v : (v.is_object() ? json::array({v}) : json::array());
  json out = json::object();
  for (const auto& r : list) {
    if (!r.is_object()) continue;
    const json p = r.value("Protocol", json());
    const json a = r.value("Action", json());
    if (!p.is_number_integer() || !a.is_number_integer() || p.get<int>() == 0) continue;
    auto pn = ControlProtocolTypes(p.get<int>());
    auto an = ProtocolFilterActions(a.get<int>());
    out[pn ? *pn : std::to_string(p.get<int>())] = an ? *an : std::to_string(a.get<int>());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<int> ControlProtocolTypeEnum(std::string_view name) { return filter_code_of(kFilterProtocols, name); }
std::optional<std::string> ControlProtocolTypes(int code) { return filter_name_of(kFilterProtocols, code); }
std::optional<int> ProtocolFilterActionEnum(std::string_view name) { return filter_code_of(kFilterActions, name); }
std::optional<std::string> ProtocolFilterActions(int code) { return filter_name_of(kFilterActions, code); }
std::optional<int> ProtocolFilterDirectionEnum(std::string_view name) {
  return filter_code_of(kFilterDirections, name);
}

json ingressPortReference(std::string_view direction) {
  if (direction == "upstream") return json{{"leaf", PON_PORT_OBJECT_TYPE}, {"value", 0}};
  if (direction == "downstream") return json{{"leaf", ETH_PORT_OBJECT_TYPE}, {"value", 0}};
  return nullptr;
}

json convertProtocolActions(const std::optional<std::string>& direction, const json& table,
                            const std::string& log_ctxt) {
  if (!table.is_object() || table.empty()) {
    ERROR("{} Control protocols must be specified", log_ctxt);
    return json::array();
  }
  if (!direction || !ProtocolFilterDirectionEnum(*direction)) {
    ERROR("{} Direction must be set before actions are assigned to the filter", log_ctxt);
    return json::array();
  }
  const bool up = *direction == "upstream";
  const std::size_t max = up ? MAX_US_FILTER_PROTOCOLS : MAX_DS_FILTER_PROTOCOLS;
  if (table.size() > max) {
    ERROR("{} No more than {} protocols can be specified for {} filters", log_ctxt, max, *direction);
    return json::array();
  }
  json records = json::array();
  for (auto it = table.begin(); it != table.end(); ++it) {
    const auto p = filter_code_or_number(kFilterProtocols, json(it.key()));
    if (!p) {
      ERROR("Protocol '{}'' is not supported", it.key());
      return json::array();
    }
    const auto a = filter_code_or_number(kFilterActions, it.value());
    if (!a) {
      ERROR("{} Action '{}'' is not supported", log_ctxt, filter_value_text(it.value()));
      return json::array();
    }
    records.push_back(json{{"Protocol", *p}, {"Action", *a}});
  }
  return records;
}

ProtocolFilter::ProtocolFilter(std::uint32_t filter_id, Olt& olt)
    : id_(filter_id), olt_mac_(olt.address), olt_(olt.weak_from_this()), clock_(&olt.clock()), my_lock_(false, clock_) {
  getDirection(true);
  getProtocolActions(true);
}

ProtocolFilter::ProtocolFilter(Olt& olt, const std::string& direction, const json& protocol_actions)
    : olt_mac_(olt.address), olt_(olt.weak_from_this()), clock_(&olt.clock()), my_lock_(false, clock_) {
  if (!create(direction, protocol_actions)) throw ProtocolFilterError("ERROR : Failed to create Protocol Filter");
}

ProtocolFilter::ProtocolFilter(const ProtocolFilter& o)
    : OltObject(), id_(o.id_), olt_mac_(o.olt_mac_), olt_(o.olt_), clock_(o.clock_), my_lock_(false, clock_),
      direction_(o.cached_direction()), protocol_actions_(o.cached_actions()) {}

std::string ProtocolFilter::log_ctxt() const {
  if (!id_) return fmt::format("OLT {}  Protocol Filter ", olt_mac_);
  return fmt::format("OLT {} Protocol Filter {} ", olt_mac_, *id_);
}

std::optional<std::string> ProtocolFilter::cached_direction() const {
  if (!my_lock_.tryLock()) return std::nullopt;
  auto d = direction_;
  my_lock_.unlock();
  return d;
}

json ProtocolFilter::cached_actions() const {
  if (!my_lock_.tryLock()) return json::object();
  json a = protocol_actions_;
  my_lock_.unlock();
  return a;
}

void ProtocolFilter::cache(std::optional<std::string> direction, std::optional<json> actions) {
  if (!my_lock_.tryLock()) return;
  if (direction) direction_ = std::move(direction);
  if (actions) protocol_actions_ = std::move(*actions);
  my_lock_.unlock();
}

std::optional<std::string> ProtocolFilter::getDirection(bool forceUpdate) {
  auto d = cached_direction();
  if (d && !forceUpdate) return d;
  auto olt = olt_.lock();
  auto m = olt ? olt->getOamTransport() : nullptr;
  if (!m || !id_) return d;
  const common::ReadResult r = olt->paxu().paxu_get("getDirection", [&] {
    return m->get_attribute(kCfr, "Ingress Port", kFilterType, *id_);
  });
  if (!r.has_value() || !r.value().is_object()) return d;
  const json leaf = r.value().value("leaf", json());
  const std::string dir =
      leaf.is_number_unsigned() && leaf.get<std::uint32_t>() == PON_PORT_OBJECT_TYPE ? "upstream" : "downstream";
  cache(dir, std::nullopt);
  return dir;
}

bool ProtocolFilter::setDirection(const std::string& direction) {
  const json ref = ingressPortReference(direction);
  if (ref.is_null()) {
    ERROR("{} Illegal direction value '{}' - valid values are 'upstream' or 'downstream'", log_ctxt(), direction);
    return false;
  }
  if (getDirection()) {
    ERROR("{} Cannot modify the direction once set", log_ctxt());
    return false;
  }
  auto olt = olt_.lock();
  auto m = olt ? olt->getOamTransport() : nullptr;
  if (!m || !id_) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
    return false;
  }
  const DeviceReply r = m->set_attribute(kCfr, "Ingress Port", ref, kFilterType, *id_);
  if (!r.ok()) {
    ERROR("{} Failed to set '{}' direction - {}", log_ctxt(), direction, first_code_name(r));
    return false;
  }
  cache(direction, std::nullopt);
  return true;
}

json ProtocolFilter::getProtocolActions(bool forceUpdate) {
  json a = cached_actions();
  if (!a.empty() && !forceUpdate) return a;
  auto olt = olt_.lock();
  auto m = olt ? olt->getOamTransport() : nullptr;
  if (!m || !id_) return a;
  const common::ReadResult r = olt->paxu().paxu_get("getProtocolActions", [&] {
    return m->get_attribute(kCfr, "Capture Protocols", kFilterType, *id_);
  });
  if (!r.has_value()) return a;
  auto read = filter_actions_of(r.value());
  if (!read) return a;
  cache(std::nullopt, *read);
  return *read;
}

bool ProtocolFilter::setProtocolActions(const json& protocols) {
  const json records = convertProtocolActions(getDirection(), protocols, log_ctxt());
  if (records.empty()) return false;
  auto olt = olt_.lock();
  auto m = olt ? olt->getOamTransport() : nullptr;
  if (!m || !id_) return false;
  const DeviceReply r = m->set_attribute(kCfr, "Capture Protocols", records, kFilterType, *id_);
  if (!r.ok()) {
    ERROR("{} Failed to update protocols - {}", log_ctxt(), first_code_name(r));
    return false;
  }
  cache(std::nullopt, filter_actions_of(records));
  return true;
}

bool ProtocolFilter::create(const std::string& direction, const json& protocol_actions) {
  auto olt = olt_.lock();
  auto m = olt ? olt->getOamTransport() : nullptr;
  if (!m || direction.empty() || !protocol_actions.is_object() || protocol_actions.empty()) return false;
  std::optional<std::uint32_t> created;
  std::string why = "Undetermined Error";
  const auto fail = [&] {
    ERROR("OLT {}  Failed to create Protocol Filter - {}", olt_mac_, why);
    if (created) {
      const DeviceReply d = m->delete_protocol_filter(*created, true);
      if (!d.ok()) ERROR("OLT {} Protocol Filter {}  Failed to delete  - {}", olt_mac_, *created, first_code_name(d));
    }
    return false;
  };
  // Checked before any traffic, so a bad table never leaves a created
  // filter behind (nor a create and delete on older firmware).
  const json ref = ingressPortReference(direction);
  if (ref.is_null()) {
    ERROR("{} Direction '{}' is not supported", log_ctxt(), direction);
    return fail();
  }
  const json records = convertProtocolActions(direction, protocol_actions, log_ctxt());
  if (records.empty()) return fail();
  const bool one_request = olt->chkFwVersion("R2.2.0");
  if (!one_request) {
    const DeviceReply c = m->create_protocol_filter();
    if (!c.instance()) {
      if (c.code()) why = paxu::response_code_name(*c.code());
      return fail();
    }
    created = c.instance();
  }
  const json fields{{"Ingress Port", ref}, {"Capture Protocols", records}};
  DeviceReply r = DeviceReply::no_answer();
  try {
    r = m->set_proto_filter_fields(created, fields);
  } catch (const std::exception& e) {
    ERROR("OLT {}  Unable to create Protocol Filter - {}", olt_mac_, e.what());
    return fail();
  }
  if (one_request && r.instance()) created = r.instance();
  if (!r.ok()) {
    for (const auto& [key, code] : paxu::codes_by_key(r, json::array({"Ingress Port", "Capture Protocols"}))) {
      if (code == paxu::kRcNoError) continue;
      const std::string name = paxu::response_code_name(code);
      why = name;
      if (key == "Action Create")
        ERROR("OLT {}  Failed to create Protocol Filter", olt_mac_);
      else
        ERROR("OLT {}  Failed to set {} to {} on Protocol Filter {} - {}", olt_mac_, key.get<std::string>(),
              fields[key.get<std::string>()].dump(), created ? std::to_string(*created) : "", name);
    }
    if (why == "Undetermined Error" && !r.codes().empty()) why = first_code_name(r);
    return fail();
  }
  id_ = created;
  cache(direction, filter_actions_of(records));
  INFO("OLT {} Protocol Filter {}  Created", olt_mac_, *id_);
  return true;
}

bool ProtocolFilter::removeFromOlt(bool update_olt) {
  if (!update_olt) return true;
  auto olt = olt_.lock();
  auto m = olt ? olt->getOamTransport() : nullptr;
  if (!m || !id_) return false;
  const DeviceReply d = m->delete_protocol_filter(*id_, true);
  if (!d.ok()) {
    ERROR("OLT {} Protocol Filter {}  Failed to delete  - {}", olt_mac_, *id_, first_code_name(d));
    return false;
  }
  cleanup();
  INFO("OLT {} Protocol Filter {}  Deleted", olt_mac_, *id_);
  return true;
}

json ProtocolFilter::getInfo() {
  json dir = nullptr;
  if (auto d = getDirection()) dir = *d;
  return json{{"Id", id_ ? json(*id_) : json()}, {"Direction", dir}, {"Protocol Actions", getProtocolActions()}};
}

std::string ProtocolFilter::dumpText() {
  std::string out = fmt::format("Protocol Filter Id: {}\n", id_ ? std::to_string(*id_) : "None");
  out += fmt::format("  Direction: {}\n", getDirection().value_or("None"));
  const json a = getProtocolActions();
  for (auto it = a.begin(); it != a.end(); ++it)
    out += fmt::format("  Protocol: {:<8} Action: {}\n", it.key(), filter_value_text(it.value()));
  return out;
}

void ProtocolFilter::dump() { std::fputs(dumpText().c_str(), stdout); }

}  // namespace wuro
