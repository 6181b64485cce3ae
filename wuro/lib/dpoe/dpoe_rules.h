#pragma once
// Port ingress rules: a rule table to its run of "Port Ingress Rule"
// containers (Header, clauses, results, Terminator), one container value
// back to its part, and decoded parts regrouped into rules. Stateless
// functions; any thread. Decoding reads outside frames: it never throws,
// never reads past its input, and keeps unknown codes as numbers.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

#include "wuro/lib/bytes.h"

namespace wuro::dpoe {

inline constexpr std::uint16_t PORT_INGRESS_RULE_LEAF = 0x0501;

// Keys (all optional): precedence (12; an explicit null is refused),
// clauses (one always-matching clause), results (Forward then Queue).
// Empty bytes, after one ERROR, when any part cannot be encoded.
Bytes handle_rule_cfg(std::uint8_t branch, std::uint16_t leaf, const nlohmann::ordered_json& rule);
bool is_rule_valid(const nlohmann::ordered_json& rule);

// The bytes of one value at `width` bytes, or at the width of the field
// code when no width is given. nullopt after an ERROR when it cannot be
// encoded, its byte length differs from the width included.
std::optional<Bytes> _encode_rule_value(std::uint8_t field_code, const nlohmann::ordered_json& value,
                                        std::optional<std::size_t> width = std::nullopt);
// The bytes after the subtype byte; nullopt after an ERROR.
std::optional<Bytes> _encode_rule_result(const nlohmann::ordered_json& result);

// One container value (subtype byte first) as a one-entry table named by
// its part ("Header", "Clause", "Result", "Terminator"); an empty table for
// an unknown subtype or empty input.
nlohmann::ordered_json _extract_rule_val(ByteView value);

// Decoded container values, in answer order, to the list of rules. A rule
// not closed by a Terminator or a following Header is dropped.
nlohmann::ordered_json _xlate_rules(const nlohmann::ordered_json& parts);

}  // namespace wuro::dpoe
