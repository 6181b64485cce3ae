#pragma once
// The controller's document routines: merging and comparing (shared with the
// device library, see common/dict_utils.h), walking key paths, and dotted
// keys ("section.field") as used in field-level state updates.
// Stateless: any thread.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/dict_utils.h"

namespace veltrin {

using common::DictDiff;
using common::dict_compare;
using common::merge;

// The value at the end of the key path, or null as soon as a step finds no
// document or no such key (unlike the relay's and authenticator's look-up,
// which fails on a middle level that is not a document). A `dict` that is
// not a document is returned unchanged.
nlohmann::ordered_json lookup_indices_value_in_dict(const nlohmann::ordered_json& dict,
                                                    const std::vector<std::string>& keys);

// Stores value at the end of the key path, which must exist already: false
// (nothing stored) for a missing key, or a key path that runs into a value
// that is neither a document nor a list. A list is stepped into by a decimal
// index below its size. A `dict` that is not a document stores nothing and
// gives true.
bool set_value_in_dict(nlohmann::ordered_json& dict, const std::vector<std::string>& keys,
                       const nlohmann::ordered_json& value);

// A copy for a log line of `value`, found at the key path `keys`: the whole
// value masked when a key of the path is secret (common/secret_keys.h),
// otherwise every secret member inside it masked, at any depth.
nlohmann::ordered_json mask_secret_values(const nlohmann::ordered_json& value,
                                          const std::vector<std::string>& keys = {});

// True when a key at any depth of nested documents contains ".".
bool dotted_keys_present(const nlohmann::ordered_json& dict);

// A copy in which "a.b": x becomes "a": {"b": x} (merged into an "a" document
// that is already there), at every depth of nested documents.
nlohmann::ordered_json convert_dotted_keys(const nlohmann::ordered_json& dict);

}  // namespace veltrin
