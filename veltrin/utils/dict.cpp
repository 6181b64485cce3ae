/*
 * Reads, overwrites, masks and reshapes nested JSON documents. Look-up and store walk a key path
 * with a pointer instead of copying each level, and only the store steps into lists. Masking and
 * dotted-key conversion recurse and build a new value, leaving their input as it was. Conversion
 * splits keys at their dots and hands the pieces to put, which merges where two keys meet.
 */
#include "veltrin/utils/dict.h"

#include <algorithm>
#include <charconv>

#include "common/secret_keys.h"

namespace veltrin {

namespace {

using json = nlohmann::ordered_json;

// The unsigned target makes from_chars refuse a sign, and p != end refuses a tail, so "1x" gives
// nullopt. An index equal to the size is refused too.
std::optional<size_t> list_index(const json& list, const std::string& key) {
  size_t i = 0;
  const char* end = key.data() + key.size();
  auto [p, ec] = std::from_chars(key.data(), end, i);
  if (key.empty() || ec != std::errc() || p != end || i >= list.size()) return std::nullopt;
  return i;
}

// Puts value under the path of segments, making documents on the way; a
// document already there takes the value merged into it.
void put(json& into, const std::vector<std::string>& path, size_t at, json value) {
  auto it = into.find(path[at]);
  if (at + 1 < path.size()) {
    // ordered_json keeps its members in a vector, so this insertion may move them and the iterator
    // found above must not be used after it. A plain value in the way is replaced: "a": 5 followed
    // by "a.b": 1 leaves "a": {"b": 1}.
    json& next = into[path[at]];
    if (!next.is_object()) next = json::object();
    put(next, path, at + 1, std::move(value));
    return;
  }
  if (it != into.end() && it->is_object() && value.is_object())
    merge(*it, value);
  else
    into[path[at]] = std::move(value);
}

// Empty pieces are kept, so "a..b" gives "a", "", "b". There is at least one piece, which put
// needs to read path[0].
std::vector<std::string> split_dots(const std::string& key) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    out.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

json lookup_indices_value_in_dict(const json& dict, const std::vector<std::string>& keys) {
  if (!dict.is_object()) return dict;
  const json* at = &dict;
  for (const auto& k : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return *at;
}

bool set_value_in_dict(json& dict, const std::vector<std::string>& keys, const json& value) {
  if (!dict.is_object()) return true;
  json* at = &dict;
  for (size_t i = 0; i < keys.size(); ++i) {
    json* slot = nullptr;
    if (at->is_object()) {
      auto it = at->find(keys[i]);
      if (it != at->end()) slot = &*it;
    } else if (auto idx = list_index(*at, keys[i])) {
      // This is a list: the walk starts at an object and moves on only to objects and lists.
      slot = &(*at)[*idx];
    }
    if (!slot) return false;
    bool last = i + 1 == keys.size();
    if (last) {
      *slot = value;
    } else if (slot->is_object() || slot->is_array()) {
      at = slot;
    } else {
      return false;  // the path runs through a plain value
    }
  }
  return true;
}

json mask_secret_values(const json& value, const std::vector<std::string>& keys) {
  if (std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return common::is_secret_key(k); }))
    return std::string(common::kSecretValueMask);
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = common::is_secret_key(it.key()) ? json(std::string(common::kSecretValueMask))
                                                      : mask_secret_values(*it);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(mask_secret_values(v));
    return out;
  }
  return value;
}

bool dotted_keys_present(const json& dict) {
  if (!dict.is_object()) return false;
  for (const auto& [k, v] : dict.items())
    if (k.find('.') != std::string::npos || dotted_keys_present(v)) return true;
  return false;
}

json convert_dotted_keys(const json& dict) {
  if (!dict.is_object()) return dict;
  json out = json::object();
  // Nested values are converted before they are put, so a merge sees keys already split. Lists are
  // copied unchanged, dotted keys inside them included.
  for (const auto& [k, v] : dict.items()) put(out, split_dots(k), 0, convert_dotted_keys(v));
  return out;
}

}  // namespace veltrin
