/*
 * Turns text with backslash escapes into raw bytes in one pass from left to right. The loop tries
 * the single-letter escapes first, then hex, then octal. Whatever matches none of them is copied
 * as written.
 */
#include "zendrik/parser/text_escapes.h"

#include <optional>

namespace zendrik {
namespace {

std::optional<int> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

std::optional<uint8_t> simple_escape(char c) {
  switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'v': return '\v';
    case '\\': return '\\';
    case '\'': return '\'';
    case '"': return '"';
    default: return std::nullopt;
  }
}

}  // namespace

wuro::Bytes resolve_escapes(std::string_view text) {
  wuro::Bytes out;
  // An escape never yields more bytes than it has characters, so this one reservation is enough.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out.push_back(static_cast<uint8_t>(c));
      ++i;
      continue;
    }
    const char e = text[i + 1];
    if (auto b = simple_escape(e)) {
      out.push_back(*b);
      i += 2;
      continue;
    }
    if (e == 'x') {
      auto hi = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : std::nullopt;
      auto lo = i + 3 < text.size() ? hex_digit_value(text[i + 3]) : std::nullopt;
      if (hi && lo) {
        out.push_back(static_cast<uint8_t>(*hi << 4 | *lo));
        i += 4;
        continue;
      }
    } else if (e >= '0' && e <= '7') {
      int v = 0;
      // Takes at most three octal digits, so \1234 gives byte 0x53 and then a plain 4. \0 is
      // resolved here too.
      size_t j = i + 1;
      while (j < text.size() && j < i + 4 && text[j] >= '0' && text[j] <= '7') v = v * 8 + (text[j++] - '0');
      // \377 is 255 and fits; \400 is 256 and stays as text.
      if (v <= 0xFF) {
        out.push_back(static_cast<uint8_t>(v));
        i = j;
        continue;
      }
    }
    // Not an escape of one byte: keep the backslash and go on after it.
    out.push_back('\\');
    // Only the backslash is consumed, so the characters after it are read again as ordinary text.
    ++i;
  }
  return out;
}

}  // namespace zendrik
