/*
 * Holds one ONU's state as a JSON object and applies field updates to it under a mutex. update()
 * splits each key at its dots, skips the key if a part is invalid, then walks or creates the
 * levels and assigns a cleaned copy of the value. Callers get copies, so nothing they hold refers
 * to guarded data.
 */
#include "veltrin/devices/onu_state.h"

#include <string_view>
#include <vector>

#include "veltrin/utils/collections_rules.h"

namespace veltrin {

namespace {

using json = nlohmann::ordered_json;

std::vector<std::string> split_path(std::string_view key) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    // Empty parts are kept: "Bad..Key" gives "Bad", "" and "Key", so the check in update() sees
    // the gap.
    size_t dot = key.find('.', start);
    parts.emplace_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

OnuState::OnuState(std::string onu_id, const json& initial)
    : onu_id_(std::move(onu_id)), dict_(initial.is_object() ? initial : json::object()) {}

json OnuState::get_dict() const {
  std::lock_guard lk(mu_);
  return dict_;
}

json OnuState::update(const json& fields) {
  std::lock_guard lk(mu_);
  if (!fields.is_object()) return dict_;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    // The database write refuses the same keys (a bad path part, and
    // nested keys with "." or a leading "$"); keeping them here would let
    // memory and database part.
    std::vector<std::string> path = split_path(it.key());
    bool valid = true;
    for (const auto& part : path) valid = valid && is_valid_document_key(part);
    if (!valid) continue;
    json value = it.value();
    drop_invalid_keys(value, [](const std::string&) {});
    json* at = &dict_;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      json& next = (*at)[path[i]];
      // Anything but an object in the way is replaced by one, since indexing a scalar or an array
      // by name would throw.
      if (!next.is_object()) next = json::object();
      at = &next;
    }
    (*at)[path.back()] = std::move(value);
  }
  return dict_;
}

void OnuState::clear() {
  std::lock_guard lk(mu_);
  dict_ = json::object();
}

}  // namespace veltrin
