/*
 * Gives each decode error a fixed text for messages; a value outside the listed ones yields
 * "unknown" instead of failing.
 */
#include "zendrik/parser/wire_reader.h"

namespace zendrik {

std::string_view to_text(DecodeError e) {
  switch (e) {
    case DecodeError::truncated: return "truncated";
    case DecodeError::bad_length: return "bad length";
    case DecodeError::unknown_type: return "unknown type";
    case DecodeError::bad_value: return "bad value";
  }
  return "unknown";
}

}  // namespace zendrik
