#include "wuro/wuro3/counter_accumulator.h"

#include <algorithm>

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* kSizes[] = {"64", "65-127", "128-255", "256-511", "512-1023", "1024-1518", "1519-Plus"};

std::uint64_t number_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>() < 0 ? 0 : static_cast<std::uint64_t>(v.get<std::int64_t>());
  return 0;
}

}  // namespace

CounterAccumulator::CounterAccumulator(std::vector<std::string> names)
    : names_(std::move(names)), values_(names_.size(), 0) {}

void CounterAccumulator::add(const json& values) {
  if (!values.is_object()) return;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    auto it = values.find(names_[i]);
    if (it != values.end() && it->is_number_integer()) values_[i] += number_of(*it);
  }
}

json CounterAccumulator::values(bool suppress_zeroes) const {
  json out = json::object();
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (!suppress_zeroes || values_[i] != 0) out[names_[i]] = values_[i];
  return out;
}

json CounterAccumulator::values_of(const std::vector<std::string>& names) const {
  json out = json::object();
  for (const auto& n : names)
    if (has(n)) out[n] = value(n);
  return out;
}

void CounterAccumulator::clear() { std::fill(values_.begin(), values_.end(), 0); }

void CounterAccumulator::clear(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (std::find(names.begin(), names.end(), names_[i]) != names.end()) values_[i] = 0;
}

std::uint64_t CounterAccumulator::value(const std::string& name) const {
  auto it = std::find(names_.begin(), names_.end(), name);
  return it == names_.end() ? 0 : values_[static_cast<std::size_t>(it - names_.begin())];
}

bool CounterAccumulator::has(const std::string& name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

void CounterAccumulator::add_green_sums(json& set) {
  if (!set.is_object() || set.empty()) return;
  std::uint64_t tx = 0, rx = 0;
  for (const char* s : kSizes) {
    if (auto it = set.find(std::string("TX Frames ") + s); it != set.end()) tx += number_of(*it);
    if (auto it = set.find(std::string("RX Frames ") + s); it != set.end()) rx += number_of(*it);
  }
  set["TX Frames Green"] = tx;
  set["RX Frames Green"] = rx;
}

void CounterAccumulator::add_total(json& set, const std::string& total, const std::vector<std::string>& parts,
                                   bool suppress_zeroes) {
  if (!set.is_object()) return;
  bool any = false;
  std::uint64_t sum = 0;
  for (const auto& p : parts)
    if (auto it = set.find(p); it != set.end()) {
      any = true;
      sum += number_of(*it);
    }
  if (!any || (suppress_zeroes && sum == 0)) return;
  set[total] = sum;
}

void CounterAccumulator::drop_zeroes(json& set) {
  if (!set.is_object()) return;
  json out = json::object();
  for (auto& [k, v] : set.items())
    if (!(v.is_number() && number_of(v) == 0)) out[k] = std::move(v);
  set = std::move(out);
}

void CounterAccumulator::rename(json& set, const std::vector<std::pair<std::string, std::string>>& renames) {
  if (!set.is_object()) return;
  json out = json::object();
  for (auto& [k, v] : set.items()) {
    std::string key = k;
    for (const auto& [from, to] : renames)
      if (key == from) key = to;
    out[key] = std::move(v);
  }
  set = std::move(out);
}

}  // namespace wuro
