/*
 * Turns a decoded table, or the result of reading one, into a list of 32-bit instance numbers. The
 * read overload settles empty and failed reads and passes the value on to the JSON overload, which
 * converts entry by entry. One bad entry voids the whole table, so a caller never works with a
 * partial list.
 */
#include "wuro/wuro3/table_instances.h"

#include <nlohmann/json.hpp>

namespace wuro {
namespace {

std::optional<std::uint32_t> instance_number(const nlohmann::ordered_json& e) {
  // Tested before is_number_integer, which is also true for unsigned values; a huge one read as
  // int64_t could turn negative. Floats match neither branch and give nullopt.
  if (e.is_number_unsigned()) {
    const auto n = e.get<std::uint64_t>();
    if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
  } else if (e.is_number_integer()) {
    const auto n = e.get<std::int64_t>();
    if (n >= 0 && n <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> table_instances(const nlohmann::ordered_json& t) {
  std::vector<std::uint32_t> out;
  const auto one = [&out](const nlohmann::ordered_json& e) {
    // Accepted without adding anything, so [null] ends as an empty list.
    if (e.is_null()) return true;
    std::optional<std::uint32_t> n = instance_number(e);
    if (!n && e.is_object())
      if (auto it = e.find("value"); it != e.end()) n = instance_number(*it);
    if (!n) return false;
    out.push_back(*n);
    return true;
  };
  if (t.is_array()) {
    for (const auto& e : t)
      if (!one(e)) return std::nullopt;
    return out;
  }
  // A value outside an array counts as a table of one entry: 5 gives {5}, null gives {}.
  if (!one(t)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint32_t>> table_instances(const common::ReadResult& r) {
  // Settled before the value test, which leaves nullopt to mean that no usable value came.
  if (r.is_empty()) return std::vector<std::uint32_t>{};
  if (!r.has_value()) return std::nullopt;
  return table_instances(r.value());
}

}  // namespace wuro
