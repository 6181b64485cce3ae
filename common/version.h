#pragma once
// The release text of the system, which the controller, the authenticator
// and the relay share: logged at start, stored as "CFG Version" and in state
// documents.

#include <string_view>

namespace common {

inline constexpr std::string_view VERSION = "R5.0.0";

}  // namespace common
