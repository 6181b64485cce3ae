#include "wuro/wuro3/pon_mode.h"

#include "wuro/lib/paxu/paxu_enums.h"

namespace wuro {

std::string_view pon_mode_text(PonMode mode) {
  switch (mode) {
    case PonMode::EPON:
      return "EPON";
    case PonMode::GPON:
      return "GPON";
    case PonMode::Unknown:
      break;
  }
  return "Unknown";
}

std::optional<PonMode> pon_mode_from_text(std::string_view text) {
  if (text == "EPON") return PonMode::EPON;
  if (text == "GPON") return PonMode::GPON;
  return std::nullopt;
}

PonMode pon_mode_from_code(std::uint32_t code) {
  // The dictionary's names are the mode texts.
  auto name = paxu::PaxuPonModeEnum.find(code);
  return name ? pon_mode_from_text(*name).value_or(PonMode::Unknown) : PonMode::Unknown;
}

std::optional<std::uint32_t> pon_mode_code(PonMode mode) {
  if (mode == PonMode::Unknown) return std::nullopt;
  auto code = paxu::PaxuPonModes.find(pon_mode_text(mode));
  if (!code) return std::nullopt;
  return static_cast<std::uint32_t>(*code);
}

}  // namespace wuro
