#pragma once
// Parser of the dictionary's value format strings ("-{UI}", "-{MAC}+",
// "expires_in-{UI},force-{EN}", "-{key-{OA},value-{OA}}+", nested forms).
// Stateless; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wuro/lib/paxu/paxu_ec.h"

namespace wuro::paxu {

struct PaxuFormatField;

// One parsed form. Simple: a type code ("UI", "EN", "SI", "MAC", "OC", "CA",
// "OA", "VD"); List: `element` holds the one element form; Record: `fields`
// in wire order. Immutable after construction.
struct PaxuFormat {
  enum class Kind { None, Simple, List, Record };
  Kind kind = Kind::None;
  std::string type;
  std::vector<PaxuFormat> element;
  std::vector<PaxuFormatField> fields;
};

// Immutable after construction.
struct PaxuFormatField {
  std::string name;
  PaxuFormat form;
};

// nullopt for a text that is not a well-formed format; an empty text is the
// format of a value-less attribute (Kind::None).
std::optional<PaxuFormat> parse_paxu_format(std::string_view text);

// EC type of a simple type code: UI and EN travel as "ui"; nullopt for an
// unknown code.
std::optional<EcType> ec_type_of_format_type(std::string_view type);

}  // namespace wuro::paxu
