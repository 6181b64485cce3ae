#pragma once
// Operator texts that stand for raw bytes ("\x09\x03abc" in a sub-options
// setting). Stateless: any thread.

#include <string_view>

#include "wuro/lib/bytes.h"

namespace zendrik {

// Resolves backslash escapes (\xHH, octal \o to \ooo, \n \t \r \0 \a \b \f
// \v \\ \' \") to one raw byte each; every other byte is copied. An escape
// that names no byte (\xZZ, \777, a lone trailing backslash) stays as it is
// written. A byte is never widened to UTF-8: \xff gives FF, not C3 BF.
wuro::Bytes resolve_escapes(std::string_view text);

}  // namespace zendrik
