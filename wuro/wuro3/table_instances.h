#pragma once
// The instance numbers an object-reference table holds, as the PAXU codec
// decodes it: bare numbers or {"leaf", "value"} references.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"

namespace wuro {

// An empty list may travel as one empty element, which counts for nothing.
// Nullopt when an entry is anything else, or a number that is negative or
// wider than 32 bits.
std::optional<std::vector<std::uint32_t>> table_instances(const nlohmann::ordered_json& table);
// The same for a read: empty on the device is an empty list; no answer or
// no valid data is nullopt.
std::optional<std::vector<std::uint32_t>> table_instances(const common::ReadResult& read);

}  // namespace wuro
