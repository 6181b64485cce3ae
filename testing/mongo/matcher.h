#pragma once
// Query filters: $eq $ne $gt $gte $lt $lte $in $nin $exists $type $and $or
// $nor $not $regex $elemMatch $size, with MongoDB's array matching and type
// bracketing. Operators this server does not implement are refused when the
// filter is parsed, never ignored.

#include <memory>
#include <optional>

#include "testing/mongo/value.h"

namespace testkit::mongo {

// A compiled filter node. Immutable after construction: any thread.
class MatchExpr {
 public:
  virtual ~MatchExpr() = default;
  virtual bool matches(const Document& doc) const = 0;
};

// Immutable after construction: any thread.
class Matcher {
 public:
  Matcher();  // matches everything
  // Throws CmdError for a filter MongoDB would refuse or this server lacks.
  explicit Matcher(const Document& filter);
  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;
  ~Matcher();

  bool matches(const Document& doc) const;
  // The value of a top-level {_id: v} or {_id: {$eq: v}} term, for an index lookup.
  const std::optional<Value>& id_equality() const { return id_eq_; }

 private:
  std::unique_ptr<MatchExpr> root_;
  std::optional<Value> id_eq_;
};

}  // namespace testkit::mongo
