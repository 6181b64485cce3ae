/*
 * Turns a decoded value into a tree of Expr nodes and evaluates that tree against one document at
 * a time. parse_expr picks the node by the value's type and recurses into arrays, documents and
 * operator arguments, so malformed shapes and wrong argument counts throw before anything is
 * evaluated. At evaluation the Vars are handed down through nested eval calls, and field and
 * variable paths are resolved by follow. A missing value travels as nullopt and its consumer
 * decides what it means: a computed document drops the field, a computed array stores null, and a
 * comparison sees undefined.
 */
#include "testing/mongo/expression.h"

#include <fmt/format.h>

#include <vector>

#include "testing/mongo/errors.h"
#include "testing/mongo/path.h"

namespace testkit::mongo {

namespace {

// Aggregation's path semantics: at an array, the rest of the path is applied
// to each element and the results form an array; elements that lead nowhere
// are left out.
std::optional<Value> follow(const Value& v, const Path& p, size_t i) {
  // The path is used up, so the value is returned as it stands, arrays included: "$a" on {a: [1,
  // 2]} gives [1, 2].
  if (i == p.size()) return v;
  if (v.is_doc()) {
    const Value* f = v.doc.get(p[i]);
    if (!f) return std::nullopt;
    return follow(*f, p, i + 1);
  }
  // An array consumes no path component, so i is passed on unchanged. With {a: [{b: 1}, 5, {c: 2},
  // {b: 3}]}, "$a.b" gives [1, 3]. When no element matches, the result is an empty array, not a
  // missing value. A numeric component is not an index here; it is looked up as a field name in
  // the elements.
  if (v.is_array()) {
    std::vector<Value> out;
    for (const auto& e : v.arr) {
      // Nested arrays are kept as levels of their own: "$a.b" on {a: [[{b: 1}], [{b: 2}]]} gives
      // [[1], [2]].
      if (!e.is_doc() && !e.is_array()) continue;
      if (auto r = follow(e, p, i)) out.push_back(std::move(*r));
    }
    return Value::array(std::move(out));
  }
  return std::nullopt;
}

// The first component is looked up here, so follow resumes at index 1. An empty path stands for
// the document itself, which is how "$$ROOT" without a tail yields the whole document.
std::optional<Value> follow_doc(const Document& d, const Path& p) {
  if (p.empty()) return Value::document(d);
  const Value* f = d.get(p[0]);
  if (!f) return std::nullopt;
  return follow(*f, p, 1);
}

class Literal final : public Expr {
 public:
  explicit Literal(Value v) : v_(std::move(v)) {}
  std::optional<Value> eval(const Vars&) const override { return v_; }

 private:
  Value v_;
};

class FieldPath final : public Expr {
 public:
  explicit FieldPath(Path p) : p_(std::move(p)) {}
  std::optional<Value> eval(const Vars& vars) const override {
    if (!vars.root) return std::nullopt;
    return follow_doc(*vars.root, p_);
  }

 private:
  Path p_;
};

class Variable final : public Expr {
 public:
  Variable(std::string name, Path rest) : name_(std::move(name)), rest_(std::move(rest)) {}
  std::optional<Value> eval(const Vars& vars) const override {
    // The built-in names are tested before the map, so a binding called ROOT, CURRENT or REMOVE in
    // vars.named is never reached.
    if (name_ == "ROOT" || name_ == "CURRENT") {
      if (!vars.root) return std::nullopt;
      return follow_doc(*vars.root, rest_);
    }
    // Evaluating to missing makes an enclosing document expression leave the field out; a path
    // after the name has no effect.
    if (name_ == "REMOVE") return std::nullopt;
    auto it = vars.named.find(name_);
    if (it == vars.named.end()) fail(17276, fmt::format("Use of undefined variable: {}", name_));
    // Starts at 0, unlike follow_doc, because the bound value may be of any type and no component
    // has been consumed yet.
    return follow(it->second, rest_, 0);
  }

 private:
  std::string name_;
  Path rest_;
};

class DocumentExpr final : public Expr {
 public:
  void add(std::string name, std::unique_ptr<Expr> e) { fields_.emplace_back(std::move(name), std::move(e)); }
  // Fields are appended without a search for an existing name, so the output keeps the order of
  // the add calls and a name added twice appears twice.
  std::optional<Value> eval(const Vars& vars) const override {
    Document d;
    for (const auto& [name, e] : fields_)
      if (auto v = e->eval(vars)) d.fields.push_back(Field{name, std::move(*v)});
    return Value::document(std::move(d));
  }

 private:
  std::vector<std::pair<std::string, std::unique_ptr<Expr>>> fields_;
};

class ArrayExpr final : public Expr {
 public:
  explicit ArrayExpr(std::vector<std::unique_ptr<Expr>> items) : items_(std::move(items)) {}
  std::optional<Value> eval(const Vars& vars) const override {
    std::vector<Value> out;
    // A missing element becomes null, as in the server.
    for (const auto& e : items_) out.push_back(e->eval(vars).value_or(Value::null()));
    return Value::array(std::move(out));
  }

 private:
  std::vector<std::unique_ptr<Expr>> items_;
};

enum class Op { ObjectToArray, ArrayElemAt, First, Eq, Ne, Gt, Gte, Lt, Lte, And, Or, Not, In };

struct OpSpec {
  std::string_view name;
  Op op;
  // The bounds apply to the count after parse_expr has spread an array argument; a bare argument
  // counts as one.
  int min_args, max_args;  // -1: any number
};

// A new operator needs an entry here, a value in Op and a case in OpExpr::eval. The name includes
// the '$' because parse_expr compares it with the whole field name.
constexpr OpSpec kOps[] = {
    {"$objectToArray", Op::ObjectToArray, 1, 1},
    {"$arrayElemAt", Op::ArrayElemAt, 2, 2},
    {"$first", Op::First, 1, 1},
    {"$eq", Op::Eq, 2, 2},
    {"$ne", Op::Ne, 2, 2},
    {"$gt", Op::Gt, 2, 2},
    {"$gte", Op::Gte, 2, 2},
    {"$lt", Op::Lt, 2, 2},
    {"$lte", Op::Lte, 2, 2},
    {"$and", Op::And, 0, -1},
    {"$or", Op::Or, 0, -1},
    {"$not", Op::Not, 1, 1},
    {"$in", Op::In, 2, 2},
};

// Missing compares as undefined: below null, equal to nothing but itself.
Value comparable(std::optional<Value> v) { return v ? std::move(*v) : Value::undefined(); }

// A false result also guarantees that v holds a value, so callers may dereference it straight
// after the test.
bool nullish(const std::optional<Value>& v) {
  return !v || v->type == BsonType::Null || v->type == BsonType::Undefined;
}

// parse_expr checks the argument count against the spec before it builds this node, so eval
// indexes args_[0] and args_[1] without looking at the size.
class OpExpr final : public Expr {
 public:
  OpExpr(const OpSpec& spec, std::vector<std::unique_ptr<Expr>> args) : spec_(spec), args_(std::move(args)) {}

  std::optional<Value> eval(const Vars& vars) const override {
    switch (spec_.op) {
      case Op::ObjectToArray: {
        auto v = args_[0]->eval(vars);
        if (nullish(v)) return Value::null();
        if (!v->is_doc())
          fail(40390, fmt::format("$objectToArray requires a document input, found: {}", type_alias(v->type)));
        std::vector<Value> out;
        // {a: 1, b: 2} becomes [{k: "a", v: 1}, {k: "b", v: 2}], in field order.
        for (auto& f : v->doc.fields) {
          Document kv;
          kv.set("k", Value::string(f.name));
          kv.set("v", std::move(f.value));
          out.push_back(Value::document(std::move(kv)));
        }
        return Value::array(std::move(out));
      }
      // $first runs as $arrayElemAt with index 0, so both give null for a null or missing array
      // and a missing value for an empty one.
      case Op::ArrayElemAt:
      case Op::First: {
        auto a = args_[0]->eval(vars);
        if (nullish(a)) return Value::null();
        if (!a->is_array())
          fail(28689,
               fmt::format("{}'s argument must be an array, but is {}", spec_.name, type_alias(a->type)));
        int64_t idx = 0;
        if (spec_.op == Op::ArrayElemAt) {
          auto i = args_[1]->eval(vars);
          if (nullish(i)) return Value::null();
          if (!i->is_integral_number())
            fail(28690, fmt::format("$arrayElemAt's second argument must be a numeric value, but is {}",
                                    type_alias(i->type)));
          idx = static_cast<int64_t>(i->as_number());
        }
        auto n = static_cast<int64_t>(a->arr.size());
        // A negative index counts from the end: with three elements, -1 becomes 2. An index of -4
        // becomes -1, is still out of range and yields missing rather than an error.
        if (idx < 0) idx += n;
        if (idx < 0 || idx >= n) return std::nullopt;
        return std::move(a->arr[static_cast<size_t>(idx)]);
      }
      case Op::Eq:
      case Op::Ne:
      case Op::Gt:
      case Op::Gte:
      case Op::Lt:
      case Op::Lte: {
        // One three-way comparison serves all six operators. An absent operand takes part as
        // undefined, so {$eq: ["$a", null]} is false when a is absent.
        int c = compare_values(comparable(args_[0]->eval(vars)), comparable(args_[1]->eval(vars)));
        bool r = spec_.op == Op::Eq    ? c == 0
                 : spec_.op == Op::Ne  ? c != 0
                 : spec_.op == Op::Gt  ? c > 0
                 : spec_.op == Op::Gte ? c >= 0
                 : spec_.op == Op::Lt  ? c < 0
                                       : c <= 0;
        return Value::boolean(r);
      }
      case Op::And:
        // Stops at the first false argument, so a type error in a later one is not raised. With no
        // arguments the result is true.
        for (const auto& a : args_)
          if (!expr_truthy(a->eval(vars))) return Value::boolean(false);
        return Value::boolean(true);
      case Op::Or:
        // Stops at the first true argument; with no arguments the result is false.
        for (const auto& a : args_)
          if (expr_truthy(a->eval(vars))) return Value::boolean(true);
        return Value::boolean(false);
      case Op::Not:
        return Value::boolean(!expr_truthy(args_[0]->eval(vars)));
      case Op::In: {
        Value x = comparable(args_[0]->eval(vars));
        auto arr = args_[1]->eval(vars);
        // A null or missing list is an error here, whereas $arrayElemAt and $first answer it with
        // null.
        if (!arr || !arr->is_array())
          fail(40081, fmt::format("$in requires an array as a second argument, found: {}",
                                  arr ? type_alias(arr->type) : std::string_view("missing")));
        for (const auto& e : arr->arr)
          if (values_equal(x, e)) return Value::boolean(true);
        return Value::boolean(false);
      }
    }
    return std::nullopt;
  }

 private:
  // Refers into kOps, whose static storage outlives the node. A spec with a shorter life would
  // leave this reference dangling.
  const OpSpec& spec_;
  std::vector<std::unique_ptr<Expr>> args_;
};

// Takes the path without its prefix in text and the original string in whole, which is used only
// for the error messages.
Path parse_field_path(std::string_view text, std::string_view whole) {
  Path p = split_path(text);
  for (const auto& c : p) {
    if (c.empty()) fail(15998, fmt::format("FieldPath field names may not be empty strings: '{}'", whole));
    if (c[0] == '$') fail(16410, fmt::format("FieldPath field names may not start with '$': '{}'", whole));
  }
  return p;
}

// The leading '$' signs choose the node: none gives a literal, one a field path, two a variable.
// "$$x.a.b" becomes the variable x with the tail a.b.
std::unique_ptr<Expr> parse_string(const std::string& s) {
  if (s.size() < 1 || s[0] != '$') return std::make_unique<Literal>(Value::string(s));
  if (s.size() >= 2 && s[1] == '$') {
    std::string_view rest = std::string_view(s).substr(2);
    size_t dot = rest.find('.');
    // Without a dot, the count is npos and the name takes all of rest.
    std::string name(rest.substr(0, dot));
    if (name.empty()) fail(16869, "empty variable name");
    Path tail;
    if (dot != std::string_view::npos) tail = parse_field_path(rest.substr(dot + 1), s);
    return std::make_unique<Variable>(std::move(name), std::move(tail));
  }
  if (s.size() == 1) fail(16872, "'$' by itself is not a valid FieldPath");
  return std::make_unique<FieldPath>(parse_field_path(std::string_view(s).substr(1), s));
}

}  // namespace

// Only the first name decides. {$eq: [1, 1], a: 1} therefore fails in parse_expr on its field
// count, and {a: 1, $eq: [1, 1]} on the '$' name among plain fields.
bool is_operator_doc(const Document& d) { return !d.empty() && !d.first_name().empty() && d.first_name()[0] == '$'; }

bool expr_truthy(const std::optional<Value>& v) { return v && v->truthy(); }

std::unique_ptr<Expr> parse_expr(const Value& v) {
  if (v.is_string()) return parse_string(v.s);
  if (v.is_array()) {
    std::vector<std::unique_ptr<Expr>> items;
    for (const auto& e : v.arr) items.push_back(parse_expr(e));
    return std::make_unique<ArrayExpr>(std::move(items));
  }
  if (!v.is_doc()) return std::make_unique<Literal>(v);
  const Document& d = v.doc;
  if (!is_operator_doc(d)) {
    auto out = std::make_unique<DocumentExpr>();
    for (const auto& f : d.fields) {
      if (f.name.empty()) fail(16412, "field names of an expression object may not be empty");
      if (f.name[0] == '$')
        fail(16404, fmt::format("an expression object may not mix operators with field names: '{}'", f.name));
      if (f.name.find('.') != std::string::npos)
        fail(16412, fmt::format("FieldPath field names may not contain '.': '{}'", f.name));
      out->add(f.name, parse_expr(f.value));
    }
    return out;
  }
  if (d.size() != 1)
    fail(15983, fmt::format("an expression specification must contain exactly one field, the name of the expression. "
                            "Found {} fields in {}",
                            d.size(), to_text(d)));
  const std::string& name = d.first_name();
  const Value& arg = d.fields.front().value;
  // Tested before the argument is parsed, so {$literal: "$a"} yields the text "$a" and not a field
  // path.
  if (name == "$literal") return std::make_unique<Literal>(arg);
  for (const auto& spec : kOps) {
    if (spec.name != name) continue;
    std::vector<std::unique_ptr<Expr>> args;
    // $objectToArray, $first and $not take their argument bare or in a one-element array.
    if (arg.is_array()) {
      // An array is spread into the argument list: {$first: [1, 2]} counts as two arguments and is
      // refused, while {$first: [[1, 2]]} passes one array and gives 1.
      for (const auto& a : arg.arr) args.push_back(parse_expr(a));
    } else {
      args.push_back(parse_expr(arg));
    }
    auto n = static_cast<int>(args.size());
    if (n < spec.min_args || (spec.max_args >= 0 && n > spec.max_args))
      fail(16020, fmt::format("Expression {} takes {} arguments. {} were passed in.", name,
                              spec.min_args == spec.max_args ? std::to_string(spec.min_args) : "a different number of",
                              n));
    return std::make_unique<OpExpr>(spec, std::move(args));
  }
  fail(code::NotImplemented, fmt::format("expression operator '{}' is not supported by the test server", name));
}

}  // namespace testkit::mongo
