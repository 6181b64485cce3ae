#pragma once
// The device library's release text.

#include <string>
#include <string_view>

namespace wuro {

inline constexpr std::string_view WURO_VERSION = "R5.0.0-WURO";

inline std::string getVersion() { return std::string(WURO_VERSION); }

}  // namespace wuro
