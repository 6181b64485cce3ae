#pragma once
// Merging and comparing JSON documents, shared by the device library and the
// controller. Stateless: any thread.

#include <nlohmann/json.hpp>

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

}  // namespace common
