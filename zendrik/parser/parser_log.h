#pragma once
// The codec's log lines: the relay's logger, prefixed "Zendrik Parser: ".
// For the codec's .cpp files only (it pulls in fmt). Any thread.

#include <fmt/format.h>

#include <string>

#include "common/logging.h"

namespace zendrik {

inline common::logging::Logger& parser_logger() {
  static common::logging::Logger& l = common::logging::get_logger("Zendrik");
  return l;
}

template <class... A>
void parser_debug(fmt::format_string<A...> f, A&&... a) noexcept {
  auto& l = parser_logger();
  if (!l.is_enabled_for(common::logging::to_int(common::logging::Level::Debug))) return;
  try {
    l.log(common::logging::Level::Debug, "Zendrik Parser: " + fmt::format(f, std::forward<A>(a)...));
  } catch (...) {
  }
}

}  // namespace zendrik
