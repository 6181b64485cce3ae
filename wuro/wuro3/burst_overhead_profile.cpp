#include "wuro/wuro3/burst_overhead_profile.h"

#include <fmt/format.h>

#include <cstdio>

namespace wuro {

nlohmann::ordered_json BurstOverheadProfile::getInfo() const {
  nlohmann::ordered_json i = nlohmann::ordered_json::object();
  i["Profile Number"] = profNum;
  i["State"] = state;
  i["Preamble Length"] = preambleLen ? nlohmann::ordered_json(*preambleLen) : nlohmann::ordered_json();
  i["US FEC"] = usFec;
  i["Preamble"] = preamble;
  i["Delimiter"] = delim;
  return i;
}

std::string BurstOverheadProfile::dumpText() const {
  std::string out;
  const nlohmann::ordered_json info = getInfo();
  for (const auto& [k, v] : info.items())
    out += fmt::format("{:<16}: {}\n", k, v.is_string() ? v.get<std::string>() : v.dump());
  return out + "\n";
}

void BurstOverheadProfile::dump() const { std::fputs(dumpText().c_str(), stdout); }

}  // namespace wuro
