#pragma once
// The PON mode an OLT runs. The texts ("EPON", "GPON", "Unknown") belong to
// documents and log lines; the code compares the enum.

#include <cstdint>
#include <optional>
#include <string_view>

namespace wuro {

enum class PonMode { Unknown, EPON, GPON };

std::string_view pon_mode_text(PonMode mode);
// "EPON" or "GPON" exactly; anything else is no mode.
std::optional<PonMode> pon_mode_from_text(std::string_view text);
// The PAXU Device "PON Mode" code (its names in PaxuPonModeEnum); a code
// without a mode of its own is Unknown.
PonMode pon_mode_from_code(std::uint32_t code);
// The code that selects the mode; nullopt for Unknown.
std::optional<std::uint32_t> pon_mode_code(PonMode mode);

}  // namespace wuro
