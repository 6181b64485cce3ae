#pragma once
// Aggregation expressions: field paths ("$a.b", mapped over arrays), variables
// ("$$ROOT", "$$CURRENT", names bound by $lookup's let), literals, document
// and array expressions, and the operators $literal, $objectToArray,
// $arrayElemAt, $first, $eq, $ne, $gt, $gte, $lt, $lte, $and, $or, $not and
// $in. Any other operator is refused when the expression is parsed.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "testing/mongo/value.h"

namespace testkit::mongo {

// Variables in scope while one document is evaluated. Owner thread only.
struct Vars {
  const Document* root = nullptr;
  std::map<std::string, Value, std::less<>> named;
};

// A compiled expression. Immutable after construction: any thread.
class Expr {
 public:
  virtual ~Expr() = default;
  // nullopt: the value is missing (a path that leads nowhere); a missing
  // field of a computed document is left out. Throws CmdError on a type
  // error the server reports at run time.
  virtual std::optional<Value> eval(const Vars& vars) const = 0;
};

// Throws CmdError for a malformed or unsupported expression. Unbound
// variables are found at evaluation (17276).
std::unique_ptr<Expr> parse_expr(const Value& v);

// True when a document reads as an operator expression ({$op: ...}).
bool is_operator_doc(const Document& d);

// Truthiness of an evaluation result; missing is false.
bool expr_truthy(const std::optional<Value>& v);

}  // namespace testkit::mongo
