// GCC 12 at -O1 (the sanitizer builds) warns of maybe-uninitialized members
// inside libstdc++'s own regex compiler; the warning is about its code, not ours.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "testing/mongo/regex.h"

#include <fmt/format.h>

#include "testing/mongo/errors.h"

namespace testkit::mongo {

namespace {

// x: drop unescaped white space and #-comments outside character classes.
// s: let an unescaped '.' outside classes match line breaks too.
std::string rewrite(const std::string& p, bool extended, bool dotall) {
  std::string out;
  bool in_class = false;
  for (size_t k = 0; k < p.size(); ++k) {
    char c = p[k];
    if (c == '\\' && k + 1 < p.size()) {
      out += c;
      out += p[++k];
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      if (k + 1 < p.size() && p[k + 1] == ']') out += p[++k];  // a leading ']' is literal
      continue;
    }
    if (extended && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) continue;
    if (extended && c == '#') {
      while (k + 1 < p.size() && p[k + 1] != '\n') ++k;
      continue;
    }
    if (dotall && c == '.') {
      out += "[\\s\\S]";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::regex compile_regex(const std::string& pattern, const std::string& options) {
  auto flags = std::regex::ECMAScript;
  bool extended = false, dotall = false;
  for (char o : options) {
    switch (o) {
      case 'i':
        flags |= std::regex::icase;
        break;
      case 'm':
        flags |= std::regex::multiline;
        break;
      case 's':
        dotall = true;
        break;
      case 'x':
        extended = true;
        break;
      case 'u':
        break;
      default:
        fail(51108, fmt::format("invalid flag in regex options: {}", o));
    }
  }
  try {
    return std::regex(rewrite(pattern, extended, dotall), flags);
  } catch (const std::regex_error& e) {
    fail(code::InvalidRegex, fmt::format("Regular expression is invalid: {}", e.what()));
  }
}

}  // namespace testkit::mongo
