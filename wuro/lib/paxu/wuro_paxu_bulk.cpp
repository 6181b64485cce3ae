// Bulk reads of every attribute of every object, for debug dumps.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "wuro/lib/paxu/paxu_lookup.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::paxu {
namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kMaxVdsPerGet = 34;

constexpr std::array<std::string_view, 4> kSkippedBranches{"End of Branches", "Object Context", "Calibration Data",
                                                           "Rogue ONU"};
constexpr std::array<std::string_view, 5> kSkippedAttrs{"CLEI Code", "ONU Serial Number (OSN)",
                                                        "Log Configuration Table", "Connectivity Association Key",
                                                        "Connectivity Association Key Name"};
constexpr std::array<std::string_view, 2> kSkippedEponAttrs{"Registration Allowed", "Data Link Auto Provisioning"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& a, std::string_view s) {
  return std::find(a.begin(), a.end(), s) != a.end();
}

// "EPON", "GPON", another text as given, or "" for no mode.
std::string mode_text(const json& pon_mode) {
  if (pon_mode.is_number_integer()) {
    const auto v = pon_mode.get<std::int64_t>();
    if (v == 1) return "EPON";
    if (v == 2) return "GPON";
    return std::to_string(v);
  }
  if (pon_mode.is_string()) return pon_mode.get<std::string>();
  return "";
}

// Restores the receive side's time-out warnings however a bulk read ends.
class QuietWarnings {
 public:
  explicit QuietWarnings(Paxu_Messages& m) : m_(m) { m_.change_timeout_warnings(false); }
  ~QuietWarnings() { m_.clear_timeout_warnings(); }
  QuietWarnings(const QuietWarnings&) = delete;
  QuietWarnings& operator=(const QuietWarnings&) = delete;

 private:
  Paxu_Messages& m_;
};

void merge_into(json& result, const json& part) {
  for (auto t = part.begin(); t != part.end(); ++t)
    for (auto i = t.value().begin(); i != t.value().end(); ++i) result[t.key()][i.key()] = i.value();
}

const json* instance_values(const json& info, const char* type) {
  auto t = info.find(type);
  if (t == info.end() || !t->is_object()) return nullptr;
  auto i = t->find("0");
  if (i == t->end() || !i->is_object()) return nullptr;
  return &*i;
}

// Callers' lists may hold signed numbers; instances are 32-bit unsigned.
std::optional<std::uint32_t> instance_of(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  const auto n = v.get<std::int64_t>();
  if (n < 0 || n > 0xFFFFFFFF) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

}  // namespace

json Wuro_Paxu_Messages::obj_get(std::string_view type, std::uint32_t instance, const json& pon_mode, bool statistics) {
  const std::string kind = object_kind_of_type(type);
  const std::string mode = mode_text(pon_mode);
  struct Wanted {
    std::string branch;
    const PaxuAttribute* attr;
  };
  std::vector<Wanted> wanted;
  for (const PaxuBranchAttrs& b : paxu_attribute_dict.branches()) {
    if (among(kSkippedBranches, b.name())) continue;
    if (mode == "EPON" && (b.name() == "PLOAM" || b.name() == "OMCI")) continue;
    if (!mode.empty() && mode != "EPON" && (b.name() == "MPCP" || b.name() == "OAM")) continue;
    for (const PaxuAttribute& a : b) {
      if (PaxuLookup::attr_is_stat(&a) != statistics) continue;
      if (!PaxuLookup::attr_does_obj_support(&a, kind) || !PaxuLookup::attr_is_supported(&a)) continue;
      if (!PaxuLookup::attr_is_readonly(&a) && !PaxuLookup::attr_is_readwrite(&a)) continue;
      if (among(kSkippedAttrs, a.name) || (mode == "EPON" && among(kSkippedEponAttrs, a.name))) continue;
      // Keys and key names never reach a debug document.
      if (PaxuLookup::attr_is_secret(&a)) continue;
      wanted.push_back({std::string(b.name()), &a});
    }
  }
  if (type == "Traffic Profile" && !statistics) {
    const bool has_name = std::any_of(wanted.begin(), wanted.end(), [](const Wanted& w) {
      return w.branch == "Generic" && w.attr->name == "Name";
    });
    if (const auto* generic = paxu_attribute_dict.find("Generic"); !has_name && generic)
      if (const PaxuAttribute* n = generic->find_name("Name")) wanted.push_back({"Generic", n});
  }
  if (wanted.empty()) {
    if (!statistics) ERROR("Unable to find Object Type - {}", type);
    return json::object();
  }
  json values = json::object();
  for (std::size_t from = 0; from < wanted.size(); from += kMaxVdsPerGet) {
    std::vector<PaxuGetItem> items;
    const std::size_t to = std::min(wanted.size(), from + kMaxVdsPerGet);
    for (std::size_t i = from; i < to; ++i)
      // Statistics are read without clearing: a dump must not reset the
      // counters the OLT object accumulates.
      items.push_back(PaxuGetItem{wanted[i].branch, std::string(wanted[i].attr->name), nullptr,
                                  statistics ? std::optional<bool>(false) : std::nullopt});
    for (const auto& r : get_attributes(items, std::string(type), instance)) {
      if (!r.value.has_value() || r.value.value().is_null()) continue;
      const std::string name = r.leaf.get<std::string>();
      // Branches share statistic names ("Stat Tx"): the later one keeps its branch.
      const std::string key = values.contains(name) ? r.branch.get<std::string>() + "/" + name : name;
      values[key] = r.value.value();
    }
  }
  json out = json::object();
  out[std::string(type)][std::to_string(instance)] = std::move(values);
  return out;
}

json Wuro_Paxu_Messages::bulkObjGet(std::string_view type, std::uint32_t instance, const json& pon_mode,
                                    bool statistics) {
  return obj_get(type, instance, pon_mode, statistics);
}

json Wuro_Paxu_Messages::getDefaultObjectInstances() {
  return json{{"Device", {0u}},
              {"PON Port", {0u}},
              {"ETH Port", {0u}},
              {"ETH Channel", {0u}},
              {"PON Link", json::array()},
              {"Traffic Profile", json::array()},
              {"Traffic Control", json::array()},
              {"L2 Switching Domain", json::array()},
              {"Protocol Filter", json::array()},
              {"Priority Map", {1u, 2u, 3u}}};
}

json Wuro_Paxu_Messages::updateObjectInstances(json instances, const json& info) {
  struct Source {
    const char* type;
    const char* from_type;
    const char* table;
  };
  static const Source kSources[] = {
      {"Traffic Profile", "Device", "Traffic Profile Table"},
      {"Traffic Control", "Device", "Traffic Control Table"},
      {"L2 Switching Domain", "Device", "L2 Switching Domain Table"},
      {"Protocol Filter", "Device", "Filter Table"},
      {"PON Link", "PON Port", "PON Link Table"},
      {"Priority Map", "PON Port", "Priority Map Table"},
      {"ETH Channel", "ETH Port", "ETH Chan Table"},
  };
  if (!info.is_object()) return instances;
  for (const auto& s : kSources) {
    const json* v = instance_values(info, s.from_type);
    if (!v) continue;
    auto t = v->find(s.table);
    if (t == v->end() || !t->is_array()) continue;
    json list = json::array();
    for (const auto& i : *t)
      if (auto n = instance_of(i)) list.push_back(*n);
    instances[s.type] = std::move(list);
  }
  return instances;
}

json Wuro_Paxu_Messages::bulkInfoGet(const json& pon_mode) {
  QuietWarnings quiet(*this);
  json mode = pon_mode;
  json instances = getDefaultObjectInstances();
  json result = json::object();
  const std::vector<std::string> order = [&] {
    std::vector<std::string> o;
    for (auto it = instances.begin(); it != instances.end(); ++it) o.push_back(it.key());
    return o;
  }();
  for (const auto& type : order) {
    for (const auto& inst : instances[type])
      if (auto i = instance_of(inst)) merge_into(result, obj_get(type, *i, mode, false));
    // The ETH Port's channel table is used too, so every channel is read.
    if (type == "Device" || type == "PON Port" || type == "ETH Port")
      instances = updateObjectInstances(std::move(instances), result);
    if (type == "Device" && mode.is_null())
      if (const json* d = instance_values(result, "Device"))
        if (auto m = d->find("PON Mode"); m != d->end()) mode = *m;
  }
  return result;
}

json Wuro_Paxu_Messages::bulkStatsGet(const json& given, const json& pon_mode) {
  QuietWarnings quiet(*this);
  json mode = pon_mode;
  json instances = updateObjectInstances(getDefaultObjectInstances(), given);
  if (mode.is_null()) {
    auto r = get_attribute("Device", "PON Mode", "Device");
    if (r.value().has_value()) mode = r.value().value();
  }
  json result = json::object();
  for (auto t = instances.begin(); t != instances.end(); ++t)
    for (const auto& inst : t.value())
      if (auto i = instance_of(inst)) merge_into(result, obj_get(t.key(), *i, mode, true));
  return result;
}

json Wuro_Paxu_Messages::getInstanceDict() {
  struct Table {
    const char* object;
    const char* branch;
    const char* leaf;
  };
  static const Table kTables[] = {
      {"Device", "Device", "Traffic Profile Table"},
      {"Device", "Device", "Traffic Control Table"},
      {"Device", "Device", "L2 Switching Domain Table"},
      {"Device", "Control Frame Redirect", "Filter Table"},
      {"PON Port", "PON Port", "PON Link Table"},
      {"PON Port", "Priority Map", "Priority Map Table"},
      {"ETH Port", "ETH Port", "ETH Chan Table"},
  };
  json result = json::object();
  for (const char* object : {"Device", "PON Port", "ETH Port"}) {
    std::vector<PaxuGetItem> items;
    for (const auto& t : kTables)
      if (std::string_view(t.object) == object) items.push_back(PaxuGetItem{t.branch, t.leaf, nullptr, std::nullopt});
    json values = json::object();
    for (const auto& r : get_attributes(items, object, 0))
      if (r.value.has_value() && !r.value.value().is_null()) values[r.leaf.get<std::string>()] = r.value.value();
    result[object]["0"] = std::move(values);
  }
  return result;
}

}  // namespace wuro::paxu
