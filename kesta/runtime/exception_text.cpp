/*
 * Formats a caught exception as its message, or its type when the message is empty, followed by at
 * most 30 stack frames, one per line.
 */
#include "kesta/runtime/exception_text.h"

#include <fmt/format.h>

#include "common/daemon_logging.h"

namespace kesta {

std::string exception_text(std::exception_ptr e) {
  const common::EscapedException x = common::describe_exception(e);
  std::string stack;
  for (size_t i = 0; i < x.frames.size() && i < 30; ++i) stack += (i ? "\n" : "") + x.frames[i];
  return fmt::format("{}: {}", x.message.empty() ? x.type : x.message, stack);
}

}  // namespace kesta
