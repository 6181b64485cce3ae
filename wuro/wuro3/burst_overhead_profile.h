#pragma once
// One GPON burst overhead profile of a PON port (up to four per port).

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace wuro {

// A value; copied whole.
struct BurstOverheadProfile {
  int profNum = 0;                     // 0..3
  bool state = true;                   // enabled
  std::optional<int> preambleLen = 104;  // 24..127, in units of 16 bytes
  bool usFec = true;
  std::string preamble;                // 16 hex digits, or "" for the OLT's default
  std::string delim;                   // the same form

  nlohmann::ordered_json getInfo() const;
  // One labelled line per getInfo item, then a blank line.
  std::string dumpText() const;
  void dump() const;
  bool operator==(const BurstOverheadProfile&) const = default;
};

}  // namespace wuro
