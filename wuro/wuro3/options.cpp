/*
 * Renders six of the settings as aligned text; dump writes that same text to standard output, so
 * the namespace, log settings and remaining flags show in neither.
 */
#include "wuro/wuro3/options.h"

#include <fmt/format.h>

#include <cstdio>

namespace wuro {

std::string Options::dumpText() const {
  auto line = [](std::string_view label, const auto& value) { return fmt::format("{:<17}{}\n", label, value); };
  return line("Interface:", interface) + line("Verbose:", verbose) + line("Timeout:", timeout) +
         line("Discover ONUs:", discoverOnus) + line("Enable Timeout:", enableTimeout) +
         line("Ensure Min Size:", ensureMin);
}

void Options::dump() const { std::fputs(dumpText().c_str(), stdout); }

}  // namespace wuro
