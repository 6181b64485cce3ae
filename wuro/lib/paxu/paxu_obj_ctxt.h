#pragma once
// Object-context VCs at the front of a byte string: branch 0x0C, the object
// type as leaf, a length byte and the instance. Stateless; any thread.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "wuro/lib/bytes.h"

namespace wuro::paxu {

inline constexpr std::uint8_t kObjectContextBranch = 0x0C;

// Immutable after construction.
struct PaxuObjCtxt {
  std::uint8_t branch = kObjectContextBranch;
  std::uint16_t leaf = 0;  // object type
  std::uint64_t value = 0;  // instance
};

// {"branch", "leaf", "value"}.
nlohmann::ordered_json to_json(const PaxuObjCtxt& c);

// Big-endian unsigned of width 1, 2, 4 or 8 from the front; nullopt for
// another width or too few bytes.
std::optional<std::uint64_t> get_uint_value(ByteView bytes, std::size_t width);

// Owner thread only; `rest` views the parsed input.
struct PaxuObjCtxtParse {
  std::optional<PaxuObjCtxt> context;
  ByteView rest;  // after the context; the whole input when none was read
};

// Logs an ERROR on the "WURO" logger for a string that holds no whole
// object context.
PaxuObjCtxtParse get_paxu_obj_ctxt_vc(ByteView bytes);

}  // namespace wuro::paxu
