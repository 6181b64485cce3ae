#include "wuro/wuro3/priority_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/port_attribute.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {
constexpr const char* kMapType = "Priority Map";
}  // namespace

std::optional<int> MapClassifierTypeEnum(const std::string& name) {
  if (name == "None") return 0;
  if (name == "CoS") return 1;
  return std::nullopt;
}

std::optional<std::string> MapClassifierTypes(int code) {
  if (code == 0) return "None";
  if (code == 1) return "CoS";
  return std::nullopt;
}

PriorityMap::PriorityMap(std::uint32_t map_id, Olt& olt)
    : map_id_(map_id), olt_mac_(olt.address), olt_(olt.weak_from_this()), clock_(&olt.clock()),
      my_lock_(false, clock_) {
  getName(true);
  getLinkOffsets(true);
}

PriorityMap::PriorityMap(const PriorityMap& o)
    : OltObject(), map_id_(o.map_id_), olt_mac_(o.olt_mac_), olt_(o.olt_), clock_(o.clock_), my_lock_(false, clock_) {
  if (!o.my_lock_.tryLock()) return;
  classifier_ = o.classifier_;
  link_offsets_ = o.link_offsets_;
  name_ = o.name_;
  o.my_lock_.unlock();
}

std::string PriorityMap::log_ctxt() const { return fmt::format("OLT {} Priority Map {} ", olt_mac_, map_id_); }

std::vector<int> PriorityMap::cached_offsets() const {
  if (!my_lock_.tryLock()) return {};
  auto v = link_offsets_;
  my_lock_.unlock();
  return v;
}

std::optional<std::string> PriorityMap::getName(bool forceUpdate) {
  std::optional<std::string> cached;
  bool busy = true;
  edit([&] {
    cached = name_;
    busy = false;
  });
  if (!busy && cached && !forceUpdate) return cached;
  auto olt = olt_.lock();
  auto m = olt ? olt->getOamTransport() : nullptr;
  if (!m) return std::nullopt;
  const common::ReadResult r =
      olt->paxu().paxu_get("getName", [&] { return m->get_attribute("Generic", "Name", kMapType, map_id_); });
  if (r.is_no_answer()) return std::nullopt;
  std::string name = r.has_value() && r.value().is_string() ? r.value().get<std::string>() : "";
  edit([&] { name_ = name; });
  return name;
}

bool PriorityMap::setName(const std::string& name) {
  if (name.size() > MAX_PRIORITY_MAP_NAME) {
    ERROR("Name ({}) is longer than {} characters", name, MAX_PRIORITY_MAP_NAME);
    return false;
  }
  auto olt = olt_.lock();
  auto m = olt ? olt->getOamTransport() : nullptr;
  if (!m) return false;
  const DeviceReply r = m->set_attribute("Generic", "Name", name, kMapType, map_id_);
  if (!r.ok()) {
    ERROR("{} Failed to update name - {}", log_ctxt(), first_code_name(r));
    return false;
  }
  edit([&] { name_ = name; });
  return true;
}

std::optional<int> PriorityMap::getClassifier(bool forceUpdate) {
  std::optional<int> cached;
  edit([&] { cached = classifier_; });
  if (cached && !forceUpdate) return cached;
  auto olt = olt_.lock();
  auto m = olt ? olt->getOamTransport() : nullptr;
  if (!m) return std::nullopt;
  const common::ReadResult r = olt->paxu().paxu_get(
      "getClassifier", [&] { return m->get_attribute(kMapType, "Classifier", kMapType, map_id_); });
  if (!r.has_value() || !r.value().is_number_integer()) return std::nullopt;
  const int c = r.value().get<int>();
  edit([&] { classifier_ = c; });
  return c;
}

std::optional<std::string> PriorityMap::getClassifierName(bool forceUpdate) {
  auto c = getClassifier(forceUpdate);
  if (!c) return std::nullopt;
  return MapClassifierTypes(*c).value_or("");
}

std::optional<std::vector<int>> PriorityMap::getLinkOffsets(bool forceUpdate) {
  std::vector<int> cached = cached_offsets();
  if (!cached.empty() && !forceUpdate) return cached;
  auto olt = olt_.lock();
  auto m = olt ? olt->getOamTransport() : nullptr;
  if (!m) return std::nullopt;
  const common::ReadResult r = olt->paxu().paxu_get(
      "getLinkOffsets", [&] { return m->get_attribute(kMapType, "Link Offsets", kMapType, map_id_); });
  if (r.is_no_answer()) return std::nullopt;
  std::vector<int> offsets;
  if (r.has_value() && r.value().is_array())
    for (const auto& o : r.value())
      if (o.is_number_integer()) offsets.push_back(o.get<int>());
  if (!offsets.empty()) edit([&] { link_offsets_ = offsets; });
  return offsets;
}

bool PriorityMap::setLinkOffsets(const std::optional<std::vector<int>>& offsets) {
  if (!offsets) {
    ERROR("{} Link offsets must be specified", log_ctxt());
    return false;
  }
  if (offsets->size() != NUM_LINK_OFFSET_ENTRIES) {
    ERROR("{} Link offset list must contain {} entries - {} entries were specified", log_ctxt(),
          NUM_LINK_OFFSET_ENTRIES, offsets->size());
    return false;
  }
  auto olt = olt_.lock();
  auto m = olt ? olt->getOamTransport() : nullptr;
  if (!m) return false;
  const DeviceReply r = m->set_attribute(kMapType, "Link Offsets", json(*offsets), kMapType, map_id_);
  if (!r.ok()) {
    ERROR("{} Failed to update link offsets - {}", log_ctxt(), first_code_name(r));
    return false;
  }
  edit([&] { link_offsets_ = *offsets; });
  return true;
}

bool PriorityMap::offsetsKnown() const { return !cached_offsets().empty(); }

bool PriorityMap::isDefault() const {
  const auto v = cached_offsets();
  return !v.empty() && std::all_of(v.begin(), v.end(), [](int o) { return o == 0; });
}

int PriorityMap::getHighestOffset() const {
  const auto v = cached_offsets();
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

json PriorityMap::getInfo() {
  json offsets = json::array();
  for (int o : cached_offsets()) offsets.push_back(o);
  json classifier = nullptr;
  if (auto c = getClassifier()) classifier = *c;
  json name = nullptr;
  if (auto n = getName()) name = *n;
  return json{{"Id", map_id_}, {"Name", name}, {"Classifier", classifier}, {"Link Offsets", offsets}};
}

std::string PriorityMap::dumpText() {
  std::string out = fmt::format("Priority Map Id: {}\n", map_id_);
  out += fmt::format("  Name: {}\n", getName().value_or(""));
  const auto c = getClassifier();
  const auto cn = c ? MapClassifierTypes(*c) : std::nullopt;
  out += fmt::format("  Classifier: {}\n", cn ? *cn : (c ? std::to_string(*c) : "None"));
  const auto v = cached_offsets();
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("  CoS {}: Offset {}\n", i, v[i]);
  return out;
}

void PriorityMap::dump() { std::fputs(dumpText().c_str(), stdout); }

bool PriorityMap::cleanup(bool update_olt) {
  edit([&] { classifier_ = 0; });
  bool ok = true;
  if (update_olt) ok = setLinkOffsets(std::vector<int>(NUM_LINK_OFFSET_ENTRIES, 0));
  edit([&] { link_offsets_.clear(); });
  return ok;
}

}  // namespace wuro
