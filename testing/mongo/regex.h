#pragma once
// MongoDB regular expressions ($regex and BSON regex values) on std::regex.
// Options i, m, s, x and u are taken; s and x are applied by rewriting the
// pattern, since ECMAScript grammar has neither.

#include <regex>
#include <string>

namespace testkit::mongo {

// Throws CmdError (51108 for an unknown option, 51091 for a bad pattern).
std::regex compile_regex(const std::string& pattern, const std::string& options);

}  // namespace testkit::mongo
