#pragma once
// Text helpers shared by the libraries and the programs. Stateless: any thread.

#include <cctype>
#include <string>
#include <string_view>

namespace common {

// A copy with each byte passed through std::tolower.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace common
