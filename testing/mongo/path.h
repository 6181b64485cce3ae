#pragma once
// Dotted paths over documents with MongoDB's array rules: a component that
// meets an array is applied to each document element of it, and a numeric
// component may also address the element at that index.

#include <functional>
#include <string>
#include <vector>

#include "testing/mongo/value.h"

namespace testkit::mongo {

using Path = std::vector<std::string>;

enum class LeafArrays {
  Whole,             // an array at the end of the path is one value ($size, $elemMatch)
  ElementsAndWhole,  // its elements, then the array itself (comparisons)
  ElementsOnly,      // its elements; an empty array yields undefined (sort and index keys)
  Elements,          // its elements; an empty array yields nothing (distinct)
};

// Calls fn with each value the path reaches, nullptr for "missing" where a
// document lacks the component. Stops as soon as fn returns true; returns
// whether it did.
bool walk_path(const Document& doc, const Path& path, LeafArrays leaf,
               const std::function<bool(const Value*)>& fn);

// The value at an exact path through documents only (no array expansion,
// numeric components index arrays); nullptr when absent.
const Value* lookup_exact(const Document& doc, const Path& path);

std::string join_path(const Path& path, size_t upto);

}  // namespace testkit::mongo
