#pragma once
// find projections (inclusion or exclusion of dotted paths, _id included by
// default) and sort orders (arrays sort by their smallest element ascending,
// largest descending; missing sorts as null).

#include <map>
#include <string>
#include <vector>

#include "testing/mongo/path.h"
#include "testing/mongo/value.h"

namespace testkit::mongo {

// Immutable after construction: any thread.
class Projection {
 public:
  Projection() = default;  // returns documents unchanged
  // Throws CmdError for a spec MongoDB refuses or this server lacks
  // (positional, $slice, $elemMatch and expression projections).
  explicit Projection(const Document& spec);

  bool empty() const { return !active_; }
  Document apply(const Document& doc) const;

 private:
  struct Node {
    bool leaf = false;
    std::map<std::string, Node, std::less<>> kids;
  };
  Document include(const Document& doc, const Node& n) const;
  Value include_array(const Value& arr, const Node& n) const;
  Document exclude(const Document& doc, const Node& n) const;
  Value exclude_array(const Value& arr, const Node& n) const;

  bool active_ = false;
  bool inclusion_ = false;
  Node root_;
};

// Immutable after construction: any thread.
class SortSpec {
 public:
  SortSpec() = default;
  // Throws CmdError unless every value is 1 or -1.
  explicit SortSpec(const Document& spec);

  bool empty() const { return keys_.empty(); }
  bool all_descending() const {
    for (const auto& k : keys_)
      if (k.dir > 0) return false;
    return !keys_.empty();
  }
  std::vector<Value> key_of(const Document& doc) const;
  // Negative, zero or positive for two keys from key_of.
  int compare(const std::vector<Value>& a, const std::vector<Value>& b) const;

 private:
  struct Key {
    Path path;
    int dir;
  };
  std::vector<Key> keys_;
};

}  // namespace testkit::mongo
