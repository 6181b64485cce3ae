/*
 * Helpers for ordered JSON in which a value of the wrong type is an ordinary case, not an error.
 * The readers return a reference into the caller's document on a hit and to a shared constant on a
 * miss, so a result must not outlive its document. section and the in-place merge change their
 * first argument.
 */
#include "common/dict_utils.h"

namespace common {

DictDiff dict_compare(const nlohmann::ordered_json& d1, const nlohmann::ordered_json& d2) {
  DictDiff diff{nlohmann::ordered_json::object(), nlohmann::ordered_json::object(),
                nlohmann::ordered_json::object(), nlohmann::ordered_json::object()};
  static const nlohmann::ordered_json kEmpty = nlohmann::ordered_json::object();
  const auto& a = d1.is_object() ? d1 : kEmpty;
  const auto& b = d2.is_object() ? d2 : kEmpty;
  // This pass settles removed and shared keys, leaving only additions for the pass over b.
  // json::array is spelled out because plain braces around ["x", 1] and ["y", 2] would build an
  // object.
  for (const auto& [key, value] : a.items()) {
    auto other = b.find(key);
    if (other == b.end())
      diff.removed[key] = value;
    else if (*other == value)
      diff.same[key] = value;
    else
      diff.modified[key] = nlohmann::ordered_json::array({value, *other});
  }
  for (const auto& [key, value] : b.items())
    if (!a.contains(key)) diff.added[key] = value;
  return diff;
}

nlohmann::ordered_json& merge(nlohmann::ordered_json& a, const nlohmann::ordered_json& b,
                              bool merge_lists) {
  if (a.is_array() && merge_lists) {
    if (b.is_array())
      for (const auto& e : b) a.push_back(e);
    else
      a.push_back(b);
  } else if (a.is_object()) {
    if (b.is_object()) {
      for (const auto& [key, value] : b.items()) {
        auto it = a.find(key);
        if (it != a.end())
          merge(*it, value, merge_lists);
        else
          a[key] = value;
      }
    }
  } else {
    a = b;
  }
  return a;
}

nlohmann::ordered_json merge(nlohmann::ordered_json&& a, const nlohmann::ordered_json& b,
                             bool merge_lists) {
  // Being named, a is an lvalue here, so this picks the in-place overload rather than recursing.
  merge(a, b, merge_lists);
  return std::move(a);
}

const nlohmann::ordered_json& member(const nlohmann::ordered_json& j, std::string_view key) {
  static const nlohmann::ordered_json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

const nlohmann::ordered_json& member(const nlohmann::ordered_json& j, std::string_view outer, std::string_view key) {
  return member(member(j, outer), key);
}

nlohmann::ordered_json& section(nlohmann::ordered_json& doc, std::string_view key) {
  if (!doc.is_object()) doc = nlohmann::ordered_json::object();
  // operator[] adds a missing key as null, which the next test turns into a table. ordered_json
  // keeps members in a vector, so adding another key to doc can invalidate the returned reference.
  nlohmann::ordered_json& s = doc[key];
  if (!s.is_object()) s = nlohmann::ordered_json::object();
  return s;
}

const nlohmann::ordered_json& section_or_empty(const nlohmann::ordered_json& j, std::string_view key) {
  static const nlohmann::ordered_json kEmpty = nlohmann::ordered_json::object();
  const nlohmann::ordered_json& s = member(j, key);
  return s.is_object() ? s : kEmpty;
}

}  // namespace common
