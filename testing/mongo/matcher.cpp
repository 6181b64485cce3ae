/*
 * Compiles a filter document into a tree of nodes and runs that tree against documents. Nodes come
 * in two layers: expressions judge a whole document, predicates judge a single value, and PathExpr
 * joins them by handing the values walk_path reaches to its predicate until one passes.
 * parse_filter builds the tree recursively, sending a field's operators through parse_path_ops, or
 * through parse_value_ops inside $elemMatch, and both get their single tests from make_op.
 * Negation is the delicate part: it wraps the whole path walk in the first case and one element's
 * test in the second.
 */
#include "testing/mongo/matcher.h"

#include <cmath>
#include <fmt/format.h>

#include <regex>

#include "testing/mongo/errors.h"
#include "testing/mongo/path.h"
#include "testing/mongo/regex.h"

namespace testkit::mongo {

namespace {

enum class CmpOp { EQ, LT, LTE, GT, GTE };

// MongoDB's single-element comparison: values of different canonical types
// never compare, except null against missing/undefined and a MinKey/MaxKey
// operand; NaN equals only NaN.
bool compare_match(CmpOp op, const Value* e, const Value& rhs) {
  // A missing value is compared as undefined, which is how {a: null} also finds documents that
  // have no a.
  static const Value kMissing = Value::undefined();
  const Value& v = e ? *e : kMissing;
  int te = canonical_type(v.type);
  int tr = canonical_type(rhs.type);
  if (te != tr) {
    // Only operators that include equality hold between null and missing: {a: {$gte: null}}
    // matches a document without a, {a: {$gt: null}} does not.
    if ((te == 0 && tr == 5) || (te == 5 && tr == 0)) return op == CmpOp::EQ || op == CmpOp::LTE || op == CmpOp::GTE;
    // The value is not itself MaxKey here, so it sorts below the operand: $lt and $lte hold, even
    // for a missing value, and the other operators do not.
    if (rhs.type == BsonType::MaxKey) return op == CmpOp::LT || op == CmpOp::LTE;
    if (rhs.type == BsonType::MinKey) return op == CmpOp::GT || op == CmpOp::GTE;
    return false;
  }
  if (v.is_number()) {
    // NaN has to be settled before the ordinary comparison because it has no order: NaN passes
    // $lte NaN, while 3 fails $lt NaN. Reading rhs as a number relies on the canonical type check
    // above.
    bool a = std::isnan(v.as_number());
    bool b = std::isnan(rhs.as_number());
    if (a || b) return a && b && (op == CmpOp::EQ || op == CmpOp::LTE || op == CmpOp::GTE);
  }
  int c = compare_values(v, rhs);
  switch (op) {
    case CmpOp::EQ:
      return c == 0;
    case CmpOp::LT:
      return c < 0;
    case CmpOp::LTE:
      return c <= 0;
    case CmpOp::GT:
      return c > 0;
    case CmpOp::GTE:
      return c >= 0;
  }
  return false;
}

// A test on one value a path reached; nullptr stands for "missing". This
// and every predicate and expression below are immutable after
// construction, so a compiled filter may be shared by threads.
class ElemPred {
 public:
  virtual ~ElemPred() = default;
  virtual bool test(const Value* v) const = 0;
};

using PredPtr = std::unique_ptr<ElemPred>;
using ExprPtr = std::unique_ptr<MatchExpr>;

class CmpPred final : public ElemPred {
 public:
  CmpPred(CmpOp op, Value rhs) : op_(op), rhs_(std::move(rhs)) {}
  bool test(const Value* v) const override { return compare_match(op_, v, rhs_); }

 private:
  CmpOp op_;
  Value rhs_;
};

// Searches anywhere in a string or symbol, so /b/ finds "abc". A stored regex matches only if its
// pattern and options equal this one's; it is never searched as text.
class RegexPred final : public ElemPred {
 public:
  RegexPred(std::string pattern, std::string options)
      : pattern_(std::move(pattern)), options_(std::move(options)), re_(compile_regex(pattern_, options_)) {}
  bool test(const Value* v) const override {
    if (!v) return false;
    if (v->type == BsonType::String || v->type == BsonType::Symbol) return std::regex_search(v->s, re_);
    if (v->type == BsonType::Regex) return v->s == pattern_ && v->s2 == options_;
    return false;
  }

 private:
  std::string pattern_;
  std::string options_;
  // Must stay declared after pattern_ and options_: members are initialised in declaration order,
  // and this one is compiled from the other two.
  std::regex re_;
};

// Passes if the value equals one listed value or matches one listed regex. An empty list passes
// nothing, so $nin with [] matches every document, and a null in the list also accepts a missing
// value.
class InPred final : public ElemPred {
 public:
  std::vector<Value> values;
  std::vector<std::unique_ptr<RegexPred>> regexes;
  bool test(const Value* v) const override {
    for (const auto& x : values)
      if (compare_match(CmpOp::EQ, v, x)) return true;
    for (const auto& r : regexes)
      if (r->test(v)) return true;
    return false;
  }
};

// Presence is the only question: a field holding null has a value and passes, while a path that
// leads nowhere arrives as nullptr and fails.
class ExistsPred final : public ElemPred {
 public:
  bool test(const Value* v) const override { return v != nullptr; }
};

// A missing value has no type and fails, and so does every value when $type was given an empty
// array.
class TypePred final : public ElemPred {
 public:
  std::vector<BsonType> types;
  bool any_number = false;
  bool test(const Value* v) const override {
    if (!v) return false;
    if (any_number && v->is_number()) return true;
    for (BsonType t : types)
      if (v->type == t) return true;
    return false;
  }
};

class SizePred final : public ElemPred {
 public:
  explicit SizePred(size_t n) : n_(n) {}
  bool test(const Value* v) const override { return v && v->is_array() && v->arr.size() == n_; }

 private:
  size_t n_;
};

// Negates the test of one value. In {$elemMatch: {$ne: 1}} this lets [1, 2] match through its 2,
// whereas NotExpr around a path walk makes {a: {$ne: 1}} reject the same array.
class NotPred final : public ElemPred {
 public:
  explicit NotPred(PredPtr inner) : inner_(std::move(inner)) {}
  bool test(const Value* v) const override { return !inner_->test(v); }

 private:
  PredPtr inner_;
};

// Requires one and the same value to pass every predicate, which separates $elemMatch from plain
// operators on a path.
class AllPred final : public ElemPred {
 public:
  std::vector<PredPtr> preds;
  bool test(const Value* v) const override {
    for (const auto& p : preds)
      if (!p->test(v)) return false;
    return true;
  }
};

// Turns [5, 6] into {"0": 5, "1": 6}, so that a filter inside $elemMatch can address the items of
// a nested array by position. The values are copied on each call.
Document array_as_document(const Value& a) {
  Document d;
  for (size_t k = 0; k < a.arr.size(); ++k) d.fields.push_back(Field{std::to_string(k), a.arr[k]});
  return d;
}

// The filter form of $elemMatch: a single element must satisfy the whole sub-filter. Elements that
// are neither documents nor arrays are passed over, as they have no fields to look up.
class ElemMatchObjPred final : public ElemPred {
 public:
  explicit ElemMatchObjPred(ExprPtr sub) : sub_(std::move(sub)) {}
  bool test(const Value* v) const override {
    if (!v || !v->is_array()) return false;
    for (const auto& e : v->arr) {
      if (e.is_doc() && sub_->matches(e.doc)) return true;
      if (e.is_array() && sub_->matches(array_as_document(e))) return true;
    }
    return false;
  }

 private:
  ExprPtr sub_;
};

// The operator form of $elemMatch. With {$gt: 1, $lt: 5}, [0, 9] fails because neither element
// meets both bounds, though the same operators directly on the path accept it: 9 meets the first
// and 0 the second.
class ElemMatchValuePred final : public ElemPred {
 public:
  explicit ElemMatchValuePred(PredPtr all) : all_(std::move(all)) {}
  bool test(const Value* v) const override {
    if (!v || !v->is_array()) return false;
    for (const auto& e : v->arr)
      if (all_->test(&e)) return true;
    return false;
  }

 private:
  PredPtr all_;
};

// Holds if at least one value reached by the path passes. For "no value passes", wrap it in
// NotExpr instead of negating the predicate.
class PathExpr final : public MatchExpr {
 public:
  PathExpr(Path path, PredPtr pred, LeafArrays leaf) : path_(std::move(path)), pred_(std::move(pred)), leaf_(leaf) {}
  bool matches(const Document& doc) const override {
    return walk_path(doc, path_, leaf_, [this](const Value* v) { return pred_->test(v); });
  }

 private:
  Path path_;
  PredPtr pred_;
  LeafArrays leaf_;
};

class NotExpr final : public MatchExpr {
 public:
  explicit NotExpr(ExprPtr inner) : inner_(std::move(inner)) {}
  bool matches(const Document& doc) const override { return !inner_->matches(doc); }

 private:
  ExprPtr inner_;
};

enum class Logic { And, Or, Nor };

// Children are tried in order and the first decisive one ends the loop. Without children, And and
// Nor hold and Or does not; the empty filter depends on the And case.
class LogicExpr final : public MatchExpr {
 public:
  explicit LogicExpr(Logic l) : logic_(l) {}
  std::vector<ExprPtr> kids;
  bool matches(const Document& doc) const override {
    switch (logic_) {
      case Logic::And:
        for (const auto& k : kids)
          if (!k->matches(doc)) return false;
        return true;
      case Logic::Or:
        for (const auto& k : kids)
          if (k->matches(doc)) return true;
        return false;
      case Logic::Nor:
        for (const auto& k : kids)
          if (k->matches(doc)) return false;
        return true;
    }
    return false;
  }

 private:
  Logic logic_;
};

// Operators MongoDB has and this server does not.
bool unsupported_operator(std::string_view op) {
  // Keeps a real but unimplemented operator apart from a misspelt one: $mod fails with
  // NotImplemented, $modd with BadValue.
  static constexpr std::string_view kOps[] = {
      "$all",           "$mod",         "$bitsAllSet", "$bitsAllClear", "$bitsAnySet",
      "$bitsAnyClear",  "$geoWithin",   "$geoIntersects", "$near",     "$nearSphere",
      "$within",        "$expr",        "$where",      "$text",         "$jsonSchema",
      "$sampleRate",    "$alwaysTrue",  "$alwaysFalse",
  };
  for (auto o : kOps)
    if (o == op) return true;
  return false;
}

[[noreturn]] void not_implemented(std::string_view op) {
  fail(code::NotImplemented, fmt::format("operator {} is not supported by the test server", op));
}

// Declared ahead because the parsers are mutually recursive: make_op calls both of these for
// $elemMatch, and both lead back to make_op.
ExprPtr parse_filter(const Document& filter, int depth);
PredPtr parse_value_ops(const Document& ops, int depth);

bool is_logical(std::string_view name) { return name == "$and" || name == "$or" || name == "$nor"; }

void require_comparable(const Value& v) {
  if (v.type == BsonType::Undefined) fail(code::BadValue, "cannot compare to undefined");
}

// Accepts one type or an array of them, each an alias or a numeric code. "number" is no single
// type, so it sets a flag rather than adding to the list.
PredPtr make_type_pred(const Value& arg) {
  auto p = std::make_unique<TypePred>();
  std::vector<const Value*> items;
  if (arg.is_array()) {
    for (const auto& e : arg.arr) items.push_back(&e);
  } else {
    items.push_back(&arg);
  }
  for (const Value* t : items) {
    BsonType bt;
    if (t->type == BsonType::String) {
      if (t->s == "number") {
        p->any_number = true;
        continue;
      }
      if (!type_from_alias(t->s, bt)) fail(code::BadValue, fmt::format("Unknown type name alias: {}", t->s));
    } else if (t->is_number()) {
      // The whole-number test must come before the cast, which would otherwise cut 2.5 down to the
      // valid-looking code 2.
      if (!t->is_integral_number() || !type_from_code(static_cast<int64_t>(t->as_number()), bt))
        fail(code::BadValue, fmt::format("Invalid numerical type code: {}", to_text(*t)));
    } else {
      fail(code::TypeMismatch, "type must be represented as a number or a string");
    }
    p->types.push_back(bt);
  }
  return p;
}

size_t size_argument(const Value& arg) {
  if (!arg.is_number()) fail(code::BadValue, "$size needs a number");
  if (!arg.is_integral_number()) fail(code::BadValue, "$size must be a whole number");
  long double n = arg.as_number();
  // Checked before the conversion to the unsigned size_t, where -1 would become a huge length.
  if (n < 0) fail(code::BadValue, "$size may not be negative");
  return static_cast<size_t>(n);
}

// Builds the predicate from a regex value or a pattern string. A regex value's own options win
// over an empty $options, so /a/i with "" stays case-insensitive; /a/ with "i" takes the "i"; two
// non-empty sets are refused.
std::unique_ptr<RegexPred> make_regex(const Value& re, const Value* options) {
  if (re.type == BsonType::Regex) {
    if (options && options->type == BsonType::String && !options->s.empty() && !re.s2.empty())
      fail(51075, "options set in both $regex and $options");
    return std::make_unique<RegexPred>(re.s, options && options->type == BsonType::String && re.s2.empty()
                                                 ? options->s
                                                 : re.s2);
  }
  if (re.type != BsonType::String) fail(code::BadValue, "$regex has to be a string");
  if (options && options->type != BsonType::String) fail(code::BadValue, "$options has to be a string");
  return std::make_unique<RegexPred>(re.s, options ? options->s : "");
}

// Sorts the list into plain values, tested by equality, and regexes, tested as patterns. Documents
// that begin with an operator are refused rather than compared literally.
std::unique_ptr<InPred> make_in(std::string_view op, const Value& arg) {
  if (!arg.is_array()) fail(code::BadValue, fmt::format("{} needs an array", op));
  auto p = std::make_unique<InPred>();
  for (const auto& e : arg.arr) {
    if (e.type == BsonType::Regex) {
      p->regexes.push_back(make_regex(e, nullptr));
    } else {
      if (e.is_doc() && !e.doc.empty() && e.doc.first_name()[0] == '$')
        fail(code::BadValue, fmt::format("cannot nest $ under {}", op));
      if (e.type == BsonType::Undefined) fail(code::BadValue, "InMatchExpression equality cannot be undefined");
      p->values.push_back(e);
    }
  }
  return p;
}

// One operator other than $not and $options as a single-value test; `negate`
// tells the caller to wrap it ($ne, $nin, $exists: false), `leaf` how the
// path treats an array at its end.
struct OpPred {
  PredPtr pred;
  bool negate = false;
  LeafArrays leaf = LeafArrays::ElementsAndWhole;
};

OpPred make_op(const std::string& op, const Value& arg, const Document& ops, int depth) {
  OpPred r;
  // Only $eq and $ne accept a regex operand, and they compare it as a value: {$eq: /a/} matches a
  // stored regex, not the string "abc".
  auto cmp = [&](CmpOp c) {
    require_comparable(arg);
    if (c != CmpOp::EQ && arg.type == BsonType::Regex)
      fail(code::BadValue, "Can't have RegEx as arg to predicate");
    r.pred = std::make_unique<CmpPred>(c, arg);
  };
  if (op == "$eq") {
    cmp(CmpOp::EQ);
  } else if (op == "$ne") {
    cmp(CmpOp::EQ);
    r.negate = true;
  } else if (op == "$gt") {
    cmp(CmpOp::GT);
  } else if (op == "$gte") {
    cmp(CmpOp::GTE);
  } else if (op == "$lt") {
    cmp(CmpOp::LT);
  } else if (op == "$lte") {
    cmp(CmpOp::LTE);
  } else if (op == "$in" || op == "$nin") {
    r.pred = make_in(op, arg);
    r.negate = op == "$nin";
  } else if (op == "$exists") {
    r.pred = std::make_unique<ExistsPred>();
    // Any falsy argument asks for absence, so the presence test is kept and the caller negates it.
    r.negate = !arg.truthy();
  } else if (op == "$type") {
    r.pred = make_type_pred(arg);
  } else if (op == "$regex") {
    // The options live in a sibling field, which is why the whole operator document is passed in.
    r.pred = make_regex(arg, ops.get("$options"));
  } else if (op == "$size") {
    r.pred = std::make_unique<SizePred>(size_argument(arg));
    r.leaf = LeafArrays::Whole;
  } else if (op == "$elemMatch") {
    if (!arg.is_doc()) fail(code::BadValue, "$elemMatch needs an Object");
    const std::string& first = arg.doc.first_name();
    // The first key picks the form: {$gt: 1} tests elements as values, while {x: 1}, {$or: [...]}
    // and an empty first name are parsed as a filter on each element.
    if (!first.empty() && first[0] == '$' && !is_logical(first))
      r.pred = std::make_unique<ElemMatchValuePred>(parse_value_ops(arg.doc, depth + 1));
    else
      r.pred = std::make_unique<ElemMatchObjPred>(parse_filter(arg.doc, depth + 1));
    r.leaf = LeafArrays::Whole;
  } else if (unsupported_operator(op)) {
    not_implemented(op);
  } else {
    fail(code::BadValue, fmt::format("unknown operator: {}", op));
  }
  return r;
}

// Bounds the recursion of the parsers. Every nested level, including a field's operator document,
// must pass depth + 1; 100 is accepted and 101 refused.
void check_depth(int depth) {
  if (depth > 100) fail(code::BadValue, "exceeded maximum query tree depth of 100");
}

// The operator loops skip $options, so without this check a lone one would silently be ignored.
void check_options_pairing(const Document& ops) {
  if (ops.get("$options") && !ops.get("$regex")) fail(code::BadValue, "$options needs a $regex");
}

// Operators of one field at path level: each is a separate condition on the
// path, so {$gt: 1, $lt: 5} may be met by different array elements.
void parse_path_ops(const Path& path, const Document& ops, int depth, std::vector<ExprPtr>& out) {
  check_depth(depth);
  check_options_pairing(ops);
  for (const auto& f : ops.fields) {
    if (f.name.empty() || f.name[0] != '$') fail(code::BadValue, fmt::format("unknown operator: {}", f.name));
    if (f.name == "$options") continue;
    if (f.name == "$not") {
      const Value& a = f.value;
      if (a.type == BsonType::Regex) {
        out.push_back(std::make_unique<NotExpr>(
            std::make_unique<PathExpr>(path, make_regex(a, nullptr), LeafArrays::ElementsAndWhole)));
      } else if (a.is_doc()) {
        // An empty list of conditions would hold for everything, and its negation would match
        // nothing.
        if (a.doc.empty()) fail(code::BadValue, "$not cannot be empty");
        auto inner = std::make_unique<LogicExpr>(Logic::And);
        // The inner operators are joined by And before negation, so {$not: {$gt: 1, $lt: 5}}
        // matches unless both conditions are met.
        parse_path_ops(path, a.doc, depth + 1, inner->kids);
        out.push_back(std::make_unique<NotExpr>(std::move(inner)));
      } else {
        fail(code::BadValue, "$not needs a regex or a document");
      }
      continue;
    }
    OpPred p = make_op(f.name, f.value, ops, depth);
    ExprPtr e = std::make_unique<PathExpr>(path, std::move(p.pred), p.leaf);
    // Negating the whole walk means no reached value may pass: {a: {$ne: 1}} rejects [1, 2], and
    // accepts a document without a.
    if (p.negate) e = std::make_unique<NotExpr>(std::move(e));
    out.push_back(std::move(e));
  }
}

// Operators applied to one array element as a whole ($elemMatch's value form).
PredPtr parse_value_ops(const Document& ops, int depth) {
  check_depth(depth);
  check_options_pairing(ops);
  auto all = std::make_unique<AllPred>();
  for (const auto& f : ops.fields) {
    if (f.name.empty() || f.name[0] != '$') fail(code::BadValue, fmt::format("unknown operator: {}", f.name));
    if (f.name == "$options") continue;
    if (f.name == "$not") {
      if (f.value.type == BsonType::Regex) {
        all->preds.push_back(std::make_unique<NotPred>(make_regex(f.value, nullptr)));
      } else if (f.value.is_doc() && !f.value.doc.empty()) {
        all->preds.push_back(std::make_unique<NotPred>(parse_value_ops(f.value.doc, depth + 1)));
      } else {
        fail(code::BadValue, "$not needs a regex or a document");
      }
      continue;
    }
    // The leaf mode in p is not used here: the element is already at hand, so $size measures the
    // element itself.
    OpPred p = make_op(f.name, f.value, ops, depth);
    all->preds.push_back(p.negate ? std::make_unique<NotPred>(std::move(p.pred)) : std::move(p.pred));
  }
  return all;
}

ExprPtr parse_filter(const Document& filter, int depth) {
  check_depth(depth);
  auto root = std::make_unique<LogicExpr>(Logic::And);
  for (const auto& f : filter.fields) {
    if (!f.name.empty() && f.name[0] == '$') {
      if (is_logical(f.name)) {
        if (!f.value.is_array() || f.value.arr.empty())
          fail(code::BadValue, fmt::format("{} must be a nonempty array", f.name));
        auto l = std::make_unique<LogicExpr>(f.name == "$and" ? Logic::And : f.name == "$or" ? Logic::Or : Logic::Nor);
        for (const auto& clause : f.value.arr) {
          if (!clause.is_doc()) fail(code::BadValue, fmt::format("$or/$and/$nor entries need to be full objects"));
          l->kids.push_back(parse_filter(clause.doc, depth + 1));
        }
        root->kids.push_back(std::move(l));
      } else if (f.name == "$comment") {
        continue;
      } else if (unsupported_operator(f.name)) {
        not_implemented(f.name);
      } else {
        fail(code::BadValue, fmt::format("unknown top level operator: {}", f.name));
      }
      continue;
    }
    Path path = split_path(f.name);
    const Value& v = f.value;
    // The first key alone decides: {a: {$gt: 1}} holds operators, while {a: {x: 1}} and {a: {}}
    // are compared as whole values. A later plain key after an operator is refused by
    // parse_path_ops.
    if (v.is_doc() && !v.doc.empty() && v.doc.first_name()[0] == '$') {
      parse_path_ops(path, v.doc, depth + 1, root->kids);
    } else if (v.type == BsonType::Regex) {
      root->kids.push_back(std::make_unique<PathExpr>(path, make_regex(v, nullptr), LeafArrays::ElementsAndWhole));
    } else {
      require_comparable(v);
      root->kids.push_back(
          std::make_unique<PathExpr>(path, std::make_unique<CmpPred>(CmpOp::EQ, v), LeafArrays::ElementsAndWhole));
    }
  }
  // A single condition replaces its And wrapper. An empty filter keeps the wrapper, which has no
  // children and so matches everything.
  if (root->kids.size() == 1) return std::move(root->kids.front());
  return root;
}

}  // namespace

Matcher::Matcher() : root_(std::make_unique<LogicExpr>(Logic::And)) {}

// The filter is parsed first, so a bad one throws before _id is examined. id_eq_ only narrows the
// search: the other terms still need matches(), and an _id inside $and is not picked up.
Matcher::Matcher(const Document& filter) : root_(parse_filter(filter, 0)) {
  if (const Value* id = filter.get("_id")) {
    // Just a lone $eq counts as an equality; {$eq: 1, $gt: 0} leaves id_eq_ empty, as do other
    // operators and regexes.
    if (id->is_doc() && id->doc.size() == 1 && id->doc.first_name() == "$eq") {
      const Value& eq = id->doc.fields.front().value;
      if (eq.type != BsonType::Regex) id_eq_ = eq;
    } else if (id->type != BsonType::Regex && !(id->is_doc() && !id->doc.empty() && id->doc.first_name()[0] == '$')) {
      id_eq_ = *id;
    }
  }
}

// Moving empties the source's root_, so a moved-from Matcher may only be destroyed or assigned to.
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;
Matcher::~Matcher() = default;

bool Matcher::matches(const Document& doc) const { return root_->matches(doc); }

}  // namespace testkit::mongo
