#pragma once
// Log lines of the relay's components go to the "Zendrik" logger with the
// component's prefix ("UmtRxThread: ", "UmtBridge: "). Any thread.

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "common/logging.h"

namespace zendrik {

inline common::logging::Logger& zendrik_logger() { return common::logging::get_logger("Zendrik"); }

template <class... A>
void component_log(common::logging::Level level, std::string_view prefix, fmt::format_string<A...> f,
                   A&&... a) noexcept {
  auto& l = zendrik_logger();
  if (!l.is_enabled_for(common::logging::to_int(level))) return;
  try {
    std::string line(prefix);
    line += fmt::format(f, std::forward<A>(a)...);
    l.log(level, line);
  } catch (...) {
  }
}

}  // namespace zendrik
