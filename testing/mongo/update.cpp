/*
 * Parses a MongoDB update argument and applies it to documents held in memory. The constructor
 * turns the argument into either a replacement document or a list of operations sorted by path,
 * and refuses bad operands and conflicting paths before any document is touched. apply() then
 * changes one document in place and guards its _id, upsert_document() builds the document to
 * insert when nothing matched, and describe() compares the states before and after for a change
 * event. Errors leave through fail(), and the code after such calls relies on it not returning.
 */
#include "testing/mongo/update.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "testing/mongo/errors.h"
#include "testing/mongo/projection.h"

namespace testkit::mongo {

namespace {

// MongoDB refuses to pad an array beyond this many elements.
constexpr size_t kMaxArrayPad = 1'500'000;

// Separates operators MongoDB has but this server lacks, which give NotImplemented, from unknown
// names, which give FailedToParse.
bool real_modifier(std::string_view op) {
  static constexpr std::string_view kOps[] = {"$mul",  "$min",  "$max",  "$rename",  "$currentDate",
                                              "$addToSet", "$pop", "$pull", "$pullAll", "$bit"};
  for (auto o : kOps)
    if (o == op) return true;
  return false;
}

// Two array indexes compare as numbers, so "2" comes before "10"; as text it would be the other
// way round. Any other pair compares as text.
int compare_component(const std::string& a, const std::string& b) {
  size_t x, y;
  if (array_index(a, x) && array_index(b, y)) return x < y ? -1 : (x > y ? 1 : 0);
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The first differing component decides. If there is none the shorter path comes first, so "a"
// sorts before "a.b".
int compare_paths(const Path& a, const Path& b) {
  for (size_t k = 0; k < a.size() && k < b.size(); ++k)
    if (int c = compare_component(a[k], b[k]); c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Whole components are compared, so "a" is a prefix of "a.b" but not of "ab". Equal paths count as
// prefixes too, which makes naming one path twice a conflict.
bool is_prefix(const Path& p, const Path& q) {
  if (p.size() > q.size()) return false;
  for (size_t k = 0; k < p.size(); ++k)
    if (p[k] != q[k]) return false;
  return true;
}

// Refuses an empty path, an empty component as in "a..b", and a component starting with $, such as
// the positional "a.$".
Path parse_update_path(const std::string& text) {
  if (text.empty()) fail(code::EmptyFieldName, "An empty update path is not valid.");
  Path p = split_path(text);
  for (const auto& c : p) {
    if (c.empty())
      fail(code::EmptyFieldName,
           fmt::format("The update path '{}' contains an empty field name, which is not allowed.", text));
    if (c[0] == '$')
      fail(code::NotImplemented,
           fmt::format("positional update path '{}' is not supported by the test server", text));
  }
  return p;
}

// Doubled braces are literal in fmt, so name a and value 5 give {a: 5} for error messages.
std::string field_in(const std::string& name, const Value& v) {
  return fmt::format("{{{}: {}}}", name, to_text(v));
}

// Where a path leads for a write: the value, or nullptr when some level is missing.
Value* find_for_write(Document& root, const Path& p) {
  Document* d = &root;
  Value* v = nullptr;
  for (const auto& c : p) {
    // d is set while the current level is a document; otherwise v is the current value, and only
    // an array lets the path go on. For {a: [5, 6]}, "a.1" leads to the 6. The result points into
    // root, so growing an array or document on the way can invalidate it.
    if (d) {
      v = d->get(c);
    } else if (v && v->is_array()) {
      size_t idx;
      v = array_index(c, idx) && idx < v->arr.size() ? &v->arr[idx] : nullptr;
    } else {
      return nullptr;
    }
    if (!v) return nullptr;
    d = v->is_doc() ? &v->doc : nullptr;
  }
  return v;
}

// Walks like find_for_write(). A missing level, a scalar in the way or an index past the end
// leaves the document unchanged.
void unset_path(Document& root, const Path& p) {
  Document* d = &root;
  Value* v = nullptr;
  for (size_t k = 0; k < p.size(); ++k) {
    bool last = k + 1 == p.size();
    if (d) {
      if (last) {
        d->erase(p[k]);
        return;
      }
      v = d->get(p[k]);
    } else if (v && v->is_array()) {
      size_t idx;
      if (!array_index(p[k], idx) || idx >= v->arr.size()) return;
      // An array element is nulled, not removed: later indexes keep their meaning.
      if (last) {
        v->arr[idx] = Value::null();
        return;
      }
      v = &v->arr[idx];
    } else {
      return;
    }
    if (!v) return;
    d = v->is_doc() ? &v->doc : nullptr;
  }
}

// Both operands must already be known to be numbers. The result is a double if either is one, an
// int32 if both are int32 and the sum fits, and otherwise an int64: int32 2147483647 plus int32 1
// gives int64 2147483648.
Value add_numbers(const Value& a, const Value& b, const Document& doc) {
  if (a.type == BsonType::Decimal128 || b.type == BsonType::Decimal128)
    fail(code::NotImplemented, "$inc on decimal128 values is not supported by the test server");
  if (a.type == BsonType::Double || b.type == BsonType::Double)
    return Value::dbl(static_cast<double>(a.as_number()) + static_cast<double>(b.as_number()));
  int64_t sum;
  // An int64 overflow is an error, not a wrapped value or a switch to double.
  if (__builtin_add_overflow(a.i, b.i, &sum)) {
    const Value* id = doc.get("_id");
    fail(code::BadValue, fmt::format("Failed to apply $inc operations to current value ({}) for document {{_id: {}}}",
                                     to_text(a), id ? to_text(*id) : "null"));
  }
  if (a.type == BsonType::Int32 && b.type == BsonType::Int32 && sum >= INT32_MIN && sum <= INT32_MAX)
    return Value::int32(static_cast<int32_t>(sum));
  return Value::int64(sum);
}

std::string id_text(const Document& doc) {
  const Value* id = doc.get("_id");
  return fmt::format("{{_id: {}}}", id ? to_text(*id) : "null");
}

}  // namespace

// Writes v at p and creates missing levels on the way. A missing level under a document becomes a
// document even if the next component is a number: "a.0" on {} gives {a: {"0": v}}. Only an array
// that already exists is indexed.
void set_path(Document& root, const Path& p, const Value& v) {
  Document* d = &root;
  Value* cur = nullptr;
  for (size_t k = 0; k < p.size(); ++k) {
    const std::string& c = p[k];
    bool last = k + 1 == p.size();
    Value* child = nullptr;
    if (d) {
      child = d->get(c);
      if (last) {
        if (child)
          *child = v;
        else
          d->fields.push_back(Field{c, v});
        return;
      }
      if (!child) child = &d->set(c, Value::document({}));
    } else {
      // Here cur is an array: the walk starts in a document, and the check at the end of each step
      // lets only documents and arrays through.
      size_t idx;
      if (!array_index(c, idx))
        fail(code::PathNotViable, fmt::format("Cannot create field '{}' in element {}", c, field_in(p[k - 1], *cur)));
      // Checked before any resize, so a huge index in a path fails instead of allocating that many
      // elements.
      if (idx >= kMaxArrayPad)
        fail(code::BadValue, fmt::format("can't backfill array to larger than {} elements", kMaxArrayPad));
      auto& arr = cur->arr;
      if (last) {
        if (idx < arr.size()) {
          arr[idx] = v;
        } else {
          // Nulls fill the gap up to idx: writing index 4 of [1, 2] first gives [1, 2, null,
          // null], then appends v.
          arr.resize(idx, Value::null());
          arr.push_back(v);
        }
        return;
      }
      if (idx >= arr.size()) {
        arr.resize(idx, Value::null());
        arr.push_back(Value::document({}));
      }
      child = &arr[idx];
    }
    // A scalar or null in the way is not overwritten: "a.b" on {a: 5} fails. p[k + 1] exists
    // because the last component has already returned.
    if (!child->is_doc() && !child->is_array())
      fail(code::PathNotViable, fmt::format("Cannot create field '{}' in element {}", p[k + 1], field_in(c, *child)));
    cur = child;
    d = child->is_doc() ? &child->doc : nullptr;
  }
}

Update::Update(const Value& u) {
  if (u.is_array()) fail(code::NotImplemented, "pipeline-style updates are not supported by the test server");
  if (!u.is_doc()) fail(code::FailedToParse, "Update argument must be either an object or an array");
  const Document& d = u.doc;
  // The first field name decides the form. An empty document is therefore a replacement, and a
  // plain field after an operator ends up as an unknown modifier below.
  if (d.empty() || d.first_name().empty() || d.first_name()[0] != '$') {
    replacement_ = true;
    for (const auto& f : d.fields) {
      if (!f.name.empty() && f.name[0] == '$')
        fail(code::DollarPrefixedFieldName,
             fmt::format("The dollar ($) prefixed field '{}' in '{}' is not allowed in the context of an update's "
                         "replacement document. Consider using an aggregation pipeline with $replaceWith.",
                         f.name, f.name));
    }
    replacement_doc_ = d;
    return;
  }
  for (const auto& f : d.fields) {
    Kind kind;
    if (f.name == "$set") {
      kind = Kind::Set;
    } else if (f.name == "$unset") {
      kind = Kind::Unset;
    } else if (f.name == "$inc") {
      kind = Kind::Inc;
    } else if (f.name == "$push") {
      kind = Kind::Push;
    } else if (f.name == "$setOnInsert") {
      kind = Kind::SetOnInsert;
    } else if (real_modifier(f.name)) {
      fail(code::NotImplemented, fmt::format("update operator {} is not supported by the test server", f.name));
    } else {
      fail(code::FailedToParse, fmt::format("Unknown modifier: {}. Expected a valid update modifier or pipeline-style "
                                            "update specified as an array",
                                            f.name));
    }
    if (!f.value.is_doc())
      fail(code::FailedToParse,
           fmt::format("Modifiers operate on fields but we found type {} instead. For example: {{$mod: {{<field>: "
                       "...}}}} not {{{}: {}}}",
                       type_alias(f.value.type), f.name, to_text(f.value)));
    // An operator with an empty document, such as {$set: {}}, adds no operation and is not an
    // error.
    for (const auto& g : f.value.doc.fields) {
      Op op;
      op.kind = kind;
      op.text = g.name;
      op.path = parse_update_path(g.name);
      op.arg = g.value;
      // Checked while parsing, so a bad operand fails even if no document matches the query.
      if (kind == Kind::Inc && !g.value.is_number())
        fail(code::TypeMismatch,
             fmt::format("Cannot increment with non-numeric argument: {}", field_in(g.name, g.value)));
      if (kind == Kind::Push) {
        // Only a document that has $each is read as clauses. Anything else is pushed as one
        // element: {$push: {a: [1, 2]}} on an empty array gives [[1, 2]].
        if (g.value.is_doc() && g.value.doc.get("$each")) {
          for (const auto& m : g.value.doc.fields) {
            if (m.name == "$each") {
              if (!m.value.is_array())
                fail(code::BadValue, fmt::format("The argument to $each in $push must be an array but it was of "
                                                 "type: {}",
                                                 type_alias(m.value.type)));
              op.each = m.value.arr;
            } else if (m.name == "$position" || m.name == "$slice") {
              if (!m.value.is_integral_number())
                fail(code::BadValue, fmt::format("The value for {} must be an integer value", m.name));
              auto n = static_cast<int64_t>(m.value.as_number());
              if (m.name == "$position") {
                op.has_position = true;
                op.position = n;
              } else {
                op.has_slice = true;
                op.slice = n;
              }
            } else if (m.name == "$sort") {
              if (m.value.is_doc()) {
                // The object is dropped; building it here makes a spec its constructor refuses
                // fail before any document is changed.
                SortSpec check(m.value.doc);
              } else if (!m.value.is_number() || (m.value.as_number() != 1 && m.value.as_number() != -1)) {
                fail(code::BadValue, "The $sort element value must be either 1 or -1");
              }
              op.has_sort = true;
              op.sort = m.value;
            } else {
              fail(code::BadValue, fmt::format("Unrecognized clause in $push: {}", m.name));
            }
          }
        } else {
          op.each = {g.value};
        }
      }
      ops_.push_back(std::move(op));
    }
  }
  // Sorting brings related paths together for the check below: "a.b", "c", "a" become "a", "a.b",
  // "c", and "a" meets "a.b". It also sets the order in which apply() runs the operations, so
  // {$set: {b: 1, a: 2}} on {} gives {a: 2, b: 1}.
  std::stable_sort(ops_.begin(), ops_.end(), [](const Op& a, const Op& b) { return compare_paths(a.path, b.path) < 0; });
  for (size_t k = 1; k < ops_.size(); ++k) {
    const Op& a = ops_[k - 1];
    const Op& b = ops_[k];
    if (is_prefix(a.path, b.path))
      fail(code::ConflictingUpdateOperators,
           fmt::format("Updating the path '{}' would create a conflict at '{}'", b.text, a.text));
  }
}

void Update::apply_op(const Op& op, Document& doc) const {
  switch (op.kind) {
    case Kind::Set:
    case Kind::SetOnInsert:
      set_path(doc, op.path, op.arg);
      return;
    case Kind::Unset:
      unset_path(doc, op.path);
      return;
    case Kind::Inc: {
      Value* cur = find_for_write(doc, op.path);
      // A missing field counts as zero and takes the operand as it is, type included.
      if (!cur) {
        set_path(doc, op.path, op.arg);
        return;
      }
      if (!cur->is_number())
        fail(code::TypeMismatch,
             fmt::format("Cannot apply $inc to a value of non-numeric type. {} has the field '{}' of non-numeric type {}",
                         id_text(doc), op.path.back(), type_alias(cur->type)));
      *cur = add_numbers(*cur, op.arg, doc);
      return;
    }
    case Kind::Push: {
      Value* cur = find_for_write(doc, op.path);
      if (!cur) {
        set_path(doc, op.path, Value::array({}));
        // set_path() returns no pointer, so the new array has to be looked up.
        cur = find_for_write(doc, op.path);
      } else if (!cur->is_array()) {
        fail(code::BadValue, fmt::format("The field '{}' must be an array but is of type {} in document {}", op.text,
                                         type_alias(cur->type), id_text(doc)));
      }
      auto& arr = cur->arr;
      auto size = static_cast<int64_t>(arr.size());
      int64_t at = size;
      // A negative position counts from the end and the result is kept within the array. With 3
      // elements, -1 inserts at 2, -5 at 0 and 10 at 3.
      if (op.has_position) at = op.position < 0 ? std::max<int64_t>(0, size + op.position) : std::min(op.position, size);
      arr.insert(arr.begin() + at, op.each.begin(), op.each.end());
      // The steps run as insert, sort, slice, whatever the order of the clauses. Pushing 3 to [5,
      // 1] with $sort 1 and $slice -2 goes through [5, 1, 3] and [1, 3, 5] to [3, 5].
      if (op.has_sort) {
        if (op.sort.is_doc()) {
          SortSpec spec(op.sort.doc);
          // Elements that are not documents take their sort key from this empty document, as if
          // the sorted fields were missing.
          static const Document kEmpty;
          std::stable_sort(arr.begin(), arr.end(), [&](const Value& a, const Value& b) {
            return spec.compare(spec.key_of(a.is_doc() ? a.doc : kEmpty), spec.key_of(b.is_doc() ? b.doc : kEmpty)) < 0;
          });
        } else {
          bool asc = op.sort.as_number() > 0;
          std::stable_sort(arr.begin(), arr.end(), [&](const Value& a, const Value& b) {
            int c = compare_values(a, b);
            return asc ? c < 0 : c > 0;
          });
        }
      }
      // A slice of n >= 0 keeps the first n elements, so 0 empties the array; a negative one keeps
      // the last. With 5 elements, -2 erases the first 5 - 2 = 3. A slice at least as long as the
      // array changes nothing.
      if (op.has_slice) {
        auto n = static_cast<int64_t>(arr.size());
        if (op.slice >= 0 && op.slice < n) {
          arr.resize(static_cast<size_t>(op.slice));
        } else if (op.slice < 0 && -op.slice < n) {
          arr.erase(arr.begin(), arr.begin() + (n + op.slice));
        }
      }
      return;
    }
  }
}

// Operations run in place one after another, so if one fails, doc already holds the effects of
// those before it. A replacement is checked in full before doc is assigned.
void Update::apply(Document& doc, bool inserting) const {
  const Value* old_id_ptr = doc.get("_id");
  std::optional<Value> old_id;
  // A copy, because the operations may overwrite or move the value that old_id_ptr points to.
  if (old_id_ptr) old_id = *old_id_ptr;
  if (replacement_) {
    Document next = replacement_doc_;
    if (old_id) {
      const Value* new_id = next.get("_id");
      if (!new_id) {
        // A replacement without _id keeps the old one, placed first.
        next.push_front("_id", *old_id);
      } else if (!identical(*new_id, *old_id)) {
        fail(code::ImmutableField, fmt::format("After applying the update, the (immutable) field '_id' was found to "
                                               "have been altered to _id: {}",
                                               to_text(*new_id)));
      }
    }
    doc = std::move(next);
    return;
  }
  for (const auto& op : ops_) {
    if (op.kind == Kind::SetOnInsert && !inserting) continue;
    apply_op(op, doc);
  }
  // Checked on the final state, so setting _id to its present value passes while changing or
  // unsetting it fails. A document that had no _id may gain one here.
  if (old_id) {
    const Value* new_id = doc.get("_id");
    if (!new_id || !identical(*new_id, *old_id))
      fail(code::ImmutableField, "Performing an update on the path '_id' would modify the immutable field '_id'");
  }
}

namespace {

// Collects the values that a query pins by equality: {a: 1, b: {$gt: 2}, c: {$eq: 3}} gives {a: 1,
// c: 3}. It descends into $and with the same seen list and skips other top-level operators, such
// as $or.
void collect_equalities(const Document& query, Document& base, std::vector<Path>& seen) {
  for (const auto& f : query.fields) {
    if (f.name == "$and" && f.value.is_array()) {
      for (const auto& clause : f.value.arr)
        if (clause.is_doc()) collect_equalities(clause.doc, base, seen);
      continue;
    }
    if (f.name.empty() || f.name[0] == '$') continue;
    const Value* eq = nullptr;
    const Value& v = f.value;
    // A document whose first name starts with $ holds conditions, and only its $eq gives a value.
    // An empty or plain document is itself the value to match, while a regex is a pattern and
    // gives none.
    if (v.is_doc() && !v.doc.empty() && v.doc.first_name()[0] == '$') {
      eq = v.doc.get("$eq");
    } else if (v.type != BsonType::Regex) {
      eq = &v;
    }
    if (!eq) continue;
    Path p = split_path(f.name);
    if (std::any_of(p.begin(), p.end(), [](const std::string& c) { return c.empty() || c[0] == '$'; })) continue;
    // Equal values conflict as well: {a: 1, $and: [{a: 1}]} fails, and so does "a" together with
    // "a.b".
    for (const auto& s : seen) {
      if (is_prefix(s, p) || is_prefix(p, s))
        fail(code::NotSingleValueField,
             fmt::format("cannot infer query fields to set, path '{}' is matched twice", f.name));
    }
    seen.push_back(p);
    set_path(base, p, *eq);
  }
}

// Moves _id to the front, or adds a new ObjectId there if the document has none.
void id_first(Document& doc) {
  for (size_t k = 0; k < doc.fields.size(); ++k) {
    if (doc.fields[k].name == "_id") {
      if (k != 0) {
        Field id = std::move(doc.fields[k]);
        doc.fields.erase(doc.fields.begin() + static_cast<std::ptrdiff_t>(k));
        doc.fields.insert(doc.fields.begin(), std::move(id));
      }
      return;
    }
  }
  doc.push_front("_id", Value::new_object_id());
}

}  // namespace

Document Update::upsert_document(const Document& query) const {
  Document base;
  std::vector<Path> seen;
  collect_equalities(query, base, seen);
  Document out;
  // A replacement takes only _id from the query, while operators start from all its equalities.
  // For the query {_id: 7, a: 1}, the replacement {b: 2} gives {_id: 7, b: 2} and {$set: {b: 2}}
  // gives {_id: 7, a: 1, b: 2}.
  if (replacement_) {
    out = replacement_doc_;
    if (!out.get("_id"))
      if (const Value* id = base.get("_id")) out.push_front("_id", *id);
  } else {
    out = std::move(base);
    // Passing true lets $setOnInsert run. An _id taken from the query is already in out, so an
    // operator that would change it is refused.
    apply(out, true);
  }
  id_first(out);
  return out;
}

// Builds the updateDescription of a change event. Only operations are looked at, so a replacement,
// which has none, yields empty lists.
Document Update::describe(const Document& before, const Document& after) const {
  Document updated;
  std::vector<Value> removed;
  auto report = [&](const Path& p) {
    // A level missing before the update was created whole: report it there.
    size_t upto = p.size();
    for (size_t k = 1; k <= p.size(); ++k) {
      if (!lookup_exact(before, Path(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(k)))) {
        upto = k;
        break;
      }
    }
    Path cut(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(upto));
    const Value* now = lookup_exact(after, cut);
    const Value* was = lookup_exact(before, cut);
    // A value that ended up the same is not reported, so a $set without effect adds nothing.
    if (!now || (was && identical(*was, *now))) return;
    updated.set(join_path(cut, cut.size()), *now);
  };
  for (const auto& op : ops_) {
    switch (op.kind) {
      case Kind::SetOnInsert:
        break;
      case Kind::Unset:
        // Reported only if the path existed before and is gone now; unsetting an absent field adds
        // nothing.
        if (lookup_exact(before, op.path) && !lookup_exact(after, op.path))
          removed.push_back(Value::string(op.text));
        break;
      case Kind::Push: {
        const Value* was = lookup_exact(before, op.path);
        const Value* now = lookup_exact(after, op.path);
        // $position, $slice and $sort can move or drop old elements, so with them the whole array
        // is reported, as it is when the push created it. A plain push of 3 onto a: [1, 2] reports
        // "a.2": 3.
        if (was && was->is_array() && now && now->is_array() && !op.has_position && !op.has_slice && !op.has_sort &&
            now->arr.size() >= was->arr.size()) {
          // A plain append reports each new element by its index.
          for (size_t k = was->arr.size(); k < now->arr.size(); ++k)
            updated.set(op.text + "." + std::to_string(k), now->arr[k]);
        } else {
          report(op.path);
        }
        break;
      }
      case Kind::Set:
      case Kind::Inc:
        report(op.path);
        break;
    }
  }
  Document d;
  d.set("updatedFields", Value::document(std::move(updated)));
  d.set("removedFields", Value::array(std::move(removed)));
  // Stays empty because an array shortened by $slice is reported whole in updatedFields.
  d.set("truncatedArrays", Value::array({}));
  return d;
}

}  // namespace testkit::mongo
