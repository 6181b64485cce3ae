#include "wuro/wuro3/paxu_response_name.h"

#include <fmt/format.h>

#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/paxu_handlers.h"

namespace wuro {

std::string paxu_response_name(const std::vector<int>& codes) {
  if (codes.empty()) return {};
  int failed = codes.front();
  for (int c : codes)
    if (c != paxu::kRcNoError) {
      failed = c;
      break;
    }
  auto name = paxu::PaxuVariableResponseEnum.find(static_cast<std::uint32_t>(failed));
  return name ? std::string(*name) : fmt::format("0x{:02X}", failed);
}

}  // namespace wuro
