#pragma once
// Update documents: replacement, or the operators $set, $unset, $inc, $push
// (with $each, $position, $slice, $sort) and $setOnInsert over dotted paths
// that may index arrays and create missing levels. Fields are processed in
// MongoDB's order (by name, numeric names numerically), so new fields land
// where a real server puts them.

#include <string>
#include <vector>

#include "testing/mongo/path.h"
#include "testing/mongo/value.h"

namespace testkit::mongo {

// Immutable after construction: any thread.
class Update {
 public:
  // `u` as it comes in an update statement or findAndModify. Throws CmdError
  // for an update MongoDB refuses or this server lacks (pipelines, other
  // operators, positional paths).
  explicit Update(const Value& u);

  bool is_replacement() const { return replacement_; }
  // Changes doc in place; $setOnInsert only when inserting. Throws CmdError
  // (path not viable, type mismatch, _id changed); doc may then be partly
  // changed, so callers apply to a copy.
  void apply(Document& doc, bool inserting) const;
  // The document an upsert inserts when nothing matched `query`: the query's
  // equality fields (only _id for a replacement), then the update, then a
  // generated ObjectId _id when there is none. _id comes first.
  Document upsert_document(const Document& query) const;
  // The updateDescription of a change event for this operator update taking
  // `before` to `after`: each changed path as the update named it (a dotted
  // $set reports its dotted key, a top-level one the whole value), cut at
  // the highest level the update created; removed paths; no-op paths left out.
  Document describe(const Document& before, const Document& after) const;

 private:
  enum class Kind { Set, Unset, Inc, Push, SetOnInsert };
  struct Op {
    Kind kind;
    Path path;
    std::string text;
    Value arg;
    // $push modifiers
    std::vector<Value> each;
    bool has_position = false;
    int64_t position = 0;
    bool has_slice = false;
    int64_t slice = 0;
    bool has_sort = false;
    Value sort;
  };

  void apply_op(const Op& op, Document& doc) const;

  bool replacement_ = false;
  Document replacement_doc_;
  std::vector<Op> ops_;
};

// Sets a value at a dotted path, creating documents for missing levels and
// padding arrays with nulls up to an index. Throws CmdError (PathNotViable)
// when a level is neither a document nor an array.
void set_path(Document& root, const Path& path, const Value& v);

}  // namespace testkit::mongo
