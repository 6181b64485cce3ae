#pragma once
// Merging, comparing and reaching into JSON documents, shared by the device
// library and the controller. Stateless: any thread.

#include <nlohmann/json.hpp>

#include <string_view>

namespace common {

struct DictDiff {
  nlohmann::ordered_json added;     // keys only in d2, with d2's values
  nlohmann::ordered_json removed;   // keys only in d1, with d1's values
  nlohmann::ordered_json modified;  // key -> [d1 value, d2 value]
  nlohmann::ordered_json same;      // keys in both with equal values
};
// Top level only. A non-table argument counts as an empty table.
DictDiff dict_compare(const nlohmann::ordered_json& d1, const nlohmann::ordered_json& d2);

// Merges b into a in place and returns a. Tables merge key by key (recursively);
// a list a with merge_lists takes b appended (a list b element by element); a
// table a with a non-table b stays as it is; otherwise a becomes b.
nlohmann::ordered_json& merge(nlohmann::ordered_json& a, const nlohmann::ordered_json& b,
                              bool merge_lists = false);
nlohmann::ordered_json merge(nlohmann::ordered_json&& a, const nlohmann::ordered_json& b,
                             bool merge_lists = false);

// The member key of j; null when j is no table or has no such member.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& j, std::string_view key);
// The member key of j's member outer; null when either is missing.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& j, std::string_view outer, std::string_view key);
// The table key of doc, for writing: doc becomes a table when it is none, and
// so does its member key when that is missing or anything else.
nlohmann::ordered_json& section(nlohmann::ordered_json& doc, std::string_view key);
// The table key of j, for reading: an empty table when j has no such table.
const nlohmann::ordered_json& section_or_empty(const nlohmann::ordered_json& j, std::string_view key);

}  // namespace common
