/*
 * Compiles an aggregation spec into a list of stage objects and runs documents through them. The
 * Pipeline constructor checks each one-field stage document and builds the matching Stage
 * subclass, whose constructor does all spec validation and expression parsing, so apply meets only
 * run-time errors. run hands one vector of documents from stage to stage, and each stage edits or
 * replaces it in place. Expressions see the current document as root plus named variables, which
 * only $lookup adds to. A $lookup may own a nested Pipeline, so both construction and running can
 * recurse.
 */
#include "testing/mongo/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <numeric>

#include "testing/mongo/errors.h"
#include "testing/mongo/matcher.h"
#include "testing/mongo/path.h"
#include "testing/mongo/projection.h"
#include "testing/mongo/store.h"
#include "testing/mongo/update.h"

namespace testkit::mongo {

namespace {

// Keeps a pointer to root, not a copy, so the document must outlive the result and must not be
// changed while expressions still read through it. The named variables are copied from outer,
// while outer's own root is ignored.
Vars vars_for(const Document& root, const Vars& outer) {
  Vars v;
  v.root = &root;
  v.named = outer.named;
  return v;
}

// Shared by $skip, which allows zero, and $limit, which does not. The integral check comes before
// the cast, so 2.5 is refused rather than cut down to 2. The caller passes the error code because
// the two stages report different ones.
int64_t positive_int(const Value& v, std::string_view stage, bool allow_zero, int code) {
  if (!v.is_integral_number())
    fail(code, fmt::format("invalid argument to {} stage: {}", stage, to_text(v)));
  auto n = static_cast<int64_t>(v.as_number());
  if (n < 0 || (!allow_zero && n == 0))
    fail(code, fmt::format("invalid argument to {} stage: {} must be {}", stage, n,
                           allow_zero ? "non-negative" : "positive"));
  return n;
}

void check_field_name(std::string_view name, std::string_view what) {
  if (name.empty()) fail(40352, fmt::format("FieldPath cannot be constructed with empty string in {}", what));
  if (name[0] == '$') fail(16410, fmt::format("FieldPath field names may not start with '$': '{}'", name));
}

// Every component is checked, not just the first, so "a..b" fails on its empty middle part and
// "a.$b" on its dollar sign.
Path checked_path(std::string_view dotted, std::string_view what) {
  Path p = split_path(dotted);
  for (const auto& c : p) check_field_name(c, what);
  return p;
}

// Descends through documents only. If a component on the way is missing or holds something else,
// such as an array, nothing is erased. The path must have at least one component, since back() is
// read unconditionally.
void erase_path(Document& doc, const Path& p) {
  Document* d = &doc;
  for (size_t k = 0; k + 1 < p.size(); ++k) {
    Value* v = d->get(p[k]);
    if (!v || !v->is_doc()) return;
    d = &v->doc;
  }
  d->erase(p.back());
}

// ---------------------------------------------------------------- $match

class MatchStage final : public Stage {
 public:
  // Splits the filter in two: a top-level $expr is compiled as an expression, and the other fields
  // go to the Matcher in their original order. An $expr nested deeper, for example inside $and, is
  // not pulled out here.
  explicit MatchStage(const Value& spec) {
    if (!spec.is_doc()) fail(15959, "the match filter must be an expression in an object");
    Document rest;
    for (const auto& f : spec.doc.fields) {
      if (f.name == "$expr")
        expr_ = parse_expr(f.value);
      else
        rest.fields.push_back(f);
    }
    matcher_ = Matcher(rest);
  }
  void apply(std::vector<Document>& docs, const PipelineEnv&, const Vars& outer) const override {
    std::vector<Document> out;
    for (auto& d : docs) {
      if (!matcher_.matches(d)) continue;
      // The expression runs only for documents the plain filter accepted. It must finish before
      // the move on the next step, because its variables point at d.
      if (expr_ && !expr_truthy(expr_->eval(vars_for(d, outer)))) continue;
      out.push_back(std::move(d));
    }
    docs = std::move(out);
  }

 private:
  Matcher matcher_;
  std::unique_ptr<Expr> expr_;
};

// ------------------------------------------------- $project, $addFields, $unset

// One level of a $project, $addFields or $unset spec. Immutable once its
// stage is built.
struct PNode {
  enum Kind { Inner, Include, Exclude, Computed } kind = Inner;
  std::string name;
  std::unique_ptr<Expr> expr;
  std::vector<std::unique_ptr<PNode>> kids;  // in the order the pipeline names them

  PNode* find(std::string_view n) const {
    for (const auto& k : kids)
      if (k->name == n) return k.get();
    return nullptr;
  }
  // Looks through the whole subtree. The inclusion code uses it to decide whether an absent or
  // scalar value must still be turned into a document to hold a computed field.
  bool has_computed() const {
    if (kind == Computed) return true;
    return std::any_of(kids.begin(), kids.end(), [](const auto& k) { return k->has_computed(); });
  }
};

// Adds one field of the spec below root, creating the missing nodes along its dotted path. Paths
// may share Inner nodes, so "a.b" and "a.c" both hang under one "a". The project flag decides how
// numbers and booleans are read: as include or exclude marks when set, as literal values to assign
// when not.
void add_spec(PNode& root, const std::string& dotted, const Value& v, bool project, std::string_view stage) {
  Path p = checked_path(dotted, stage);
  PNode* n = &root;
  for (size_t k = 0; k < p.size(); ++k) {
    PNode* kid = n->find(p[k]);
    bool last = k + 1 == p.size();
    // Two paths collide when one ends on a node that already exists or passes through one that is
    // already a leaf. Thus "a" after "a.b" fails because the last component exists, and "a.b"
    // after "a" fails because "a" is not Inner.
    if (kid && (last || kid->kind != PNode::Inner)) fail(31250, fmt::format("Invalid {} :: caused by :: Path collision at {}", stage, dotted));
    if (!kid) {
      n->kids.push_back(std::make_unique<PNode>());
      kid = n->kids.back().get();
      kid->name = p[k];
    }
    n = kid;
  }
  // With project set, 1 and true include while 0 and false exclude. For $addFields the same values
  // fall through to the last branch and become constant expressions.
  if (project && (v.is_number() || v.type == BsonType::Bool)) {
    n->kind = v.truthy() ? PNode::Include : PNode::Exclude;
  } else if (v.is_doc() && !is_operator_doc(v.doc) && (!v.doc.empty() || project)) {
    // Reached only for a projection. In $addFields an empty object fails the test of this branch
    // and is parsed as an expression instead.
    if (v.doc.empty()) fail(51282, fmt::format("Invalid {} :: caused by :: An empty sub-projection is not a valid value. Found empty object at path", stage));
    // A nested object continues from the node just reached, so {a: {b: 1}} builds the same tree as
    // {"a.b": 1}. The inner names may be dotted themselves.
    for (const auto& f : v.doc.fields) add_spec(*n, f.name, f.value, project, stage);
  } else {
    n->kind = PNode::Computed;
    n->expr = parse_expr(v);
  }
}

// Reports through inc and exc whether the tree holds including and excluding leaves; computed
// fields count as including. Both flags must start false, since they are only ever set.
void collect_kinds(const PNode& n, bool top, bool& inc, bool& exc) {
  for (const auto& k : n.kids) {
    // A plain _id entry at the top does not decide the mode, which is what lets {_id: 0, a: 1}
    // pass as an inclusion. A nested path such as "_id.x" is an Inner node and does count.
    if (top && k->name == "_id" && k->kind != PNode::Inner) continue;
    if (k->kind == PNode::Include || k->kind == PNode::Computed) inc = true;
    if (k->kind == PNode::Exclude) exc = true;
    collect_kinds(*k, false, inc, exc);
  }
}

Value include_value(const PNode& n, const Value& v, const Vars& vars);

// Builds the output in two passes. Included fields come first in the order of the source document,
// then computed fields follow in the order of the spec. vars keeps the top-level document as root
// at every depth, so a nested expression still sees the whole input.
Document include_doc(const PNode& n, const Document& src, const Vars& vars) {
  Document out;
  for (const auto& f : src.fields) {
    const PNode* k = n.find(f.name);
    if (!k) continue;
    if (k->kind == PNode::Include) {
      out.fields.push_back(f);
    } else if (k->kind == PNode::Inner && (f.value.is_doc() || f.value.is_array())) {
      out.fields.push_back(Field{f.name, include_value(*k, f.value, vars)});
    }
  }
  for (const auto& k : n.kids) {
    if (k->kind == PNode::Computed) {
      // The first pass never copies a field that has a Computed node, so an expression without a
      // result leaves the field out rather than keeping its old value.
      if (auto v = k->expr->eval(vars)) out.set(k->name, std::move(*v));
    } else if (k->kind == PNode::Inner && !out.get(k->name) && k->has_computed()) {
      out.fields.push_back(Field{k->name, Value::document(include_doc(*k, Document{}, vars))});
    }
  }
  return out;
}

// The caller must pass a document or an array, since anything else would be read as an array.
// Arrays are filtered element by element, and nested arrays are followed to any depth.
Value include_value(const PNode& n, const Value& v, const Vars& vars) {
  if (v.is_doc()) return Value::document(include_doc(n, v.doc, vars));
  std::vector<Value> out;
  for (const auto& e : v.arr) {
    if (e.is_doc() || e.is_array()) out.push_back(include_value(n, e, vars));
    // Scalars in an array have no sub-fields to keep; computed fields still apply.
    else if (n.has_computed()) out.push_back(Value::document(include_doc(n, Document{}, vars)));
  }
  return Value::array(std::move(out));
}

Value exclude_value(const PNode& n, const Value& v);

// Starts from the opposite default to include_doc: a field without a node is copied whole.
// Excluded fields vanish by not being copied, and order is kept.
Document exclude_doc(const PNode& n, const Document& src) {
  Document out;
  for (const auto& f : src.fields) {
    const PNode* k = n.find(f.name);
    if (!k) {
      out.fields.push_back(f);
    } else if (k->kind == PNode::Inner) {
      // A scalar below an Inner node has no sub-field to remove, so it is kept: excluding "a.b"
      // from {a: 5} leaves it unchanged.
      out.fields.push_back(Field{f.name, f.value.is_doc() || f.value.is_array() ? exclude_value(*k, f.value) : f.value});
    }
  }
  return out;
}

// Like include_value it needs a document or an array, but scalar elements survive here: excluding
// "a.b" from {a: [1, {b: 2, c: 3}]} gives {a: [1, {c: 3}]}.
Value exclude_value(const PNode& n, const Value& v) {
  if (v.is_doc()) return Value::document(exclude_doc(n, v.doc));
  std::vector<Value> out;
  for (const auto& e : v.arr) out.push_back(e.is_doc() || e.is_array() ? exclude_value(n, e) : e);
  return Value::array(std::move(out));
}

void add_fields(const PNode& n, Document& doc, const Vars& vars);

// Applies the children of n to whatever value sits at that point. An array gets them in every
// element and an empty array stays empty. A scalar is replaced by a new document, so setting "a.b"
// to 1 on {a: 5} gives {a: {b: 1}}.
void add_fields_value(const PNode& n, Value& v, const Vars& vars) {
  if (v.is_doc()) {
    add_fields(n, v.doc, vars);
  } else if (v.is_array()) {
    for (auto& e : v.arr) add_fields_value(n, e, vars);
  } else {
    Document d;
    add_fields(n, d, vars);
    v = Value::document(std::move(d));
  }
}

// Edits doc in place while the expressions read through vars. The root in vars must therefore be a
// separate copy, or later fields would see the results of earlier ones.
void add_fields(const PNode& n, Document& doc, const Vars& vars) {
  for (const auto& k : n.kids) {
    if (k->kind == PNode::Computed) {
      // An expression with no result removes the field instead of leaving the old value behind.
      if (auto v = k->expr->eval(vars))
        doc.set(k->name, std::move(*v));
      else
        doc.erase(k->name);
    } else if (Value* existing = doc.get(k->name)) {
      add_fields_value(*k, *existing, vars);
    } else {
      // The parent is missing, so it is created and filled before being stored. It is stored even
      // if none of its computed children yields a value, leaving an empty document.
      Value fresh = Value::document({});
      add_fields_value(*k, fresh, vars);
      doc.set(k->name, std::move(fresh));
    }
  }
}

// Serves three stage families with one node tree. The constructor settles between inclusion and
// exclusion once, and apply only picks the matching tree walk.
class ProjectStage final : public Stage {
 public:
  enum class Mode { Project, AddFields, Unset };

  ProjectStage(const Value& spec, Mode mode, std::string_view stage) : mode_(mode) {
    if (mode == Mode::Unset) {
      std::vector<Value> names = spec.is_array() ? spec.arr : std::vector<Value>{spec};
      if (names.empty()) fail(31119, "$unset specification must be a string or an array with at least one field");
      for (const auto& n : names) {
        if (!n.is_string()) fail(31120, "$unset specification must be a string or an array containing only string values");
        // A zero with project set becomes an Exclude leaf, so $unset runs as an exclusion and gets
        // the same path collision checks.
        add_spec(root_, n.s, Value::int32(0), true, stage);
      }
      inclusion_ = false;
      return;
    }
    if (!spec.is_doc()) fail(mode == Mode::Project ? 15969 : 40272, fmt::format("{} specification must be an object", stage));
    if (mode == Mode::Project && spec.doc.empty())
      fail(51272, "Invalid $project :: caused by :: projection specification must have at least one field");
    for (const auto& f : spec.doc.fields) add_spec(root_, f.name, f.value, mode == Mode::Project, stage);
    // $addFields may mix any values and has no implied _id, so the mode checks below do not
    // concern it.
    if (mode != Mode::Project) return;
    bool inc = false, exc = false;
    collect_kinds(root_, true, inc, exc);
    if (inc && exc) fail(31254, "Invalid $project :: caused by :: Cannot do exclusion and inclusion in the same projection");
    const PNode* id = root_.find("_id");
    // With only _id in the spec no other field decides the mode, so _id does: {_id: 1} is an
    // inclusion and {_id: 0} an exclusion. Otherwise any including leaf makes it an inclusion.
    inclusion_ = inc || (!exc && id && id->kind != PNode::Exclude);
    // An inclusion keeps _id unless the spec names it. In {_id: 0, a: 1} the node already exists
    // as Exclude, nothing is added, and include_doc leaves _id out.
    if (inclusion_ && !id) {
      auto n = std::make_unique<PNode>();
      n->name = "_id";
      n->kind = PNode::Include;
      root_.kids.insert(root_.kids.begin(), std::move(n));
    }
  }

  void apply(std::vector<Document>& docs, const PipelineEnv&, const Vars& outer) const override {
    for (auto& d : docs) {
      if (mode_ == Mode::AddFields) {
        // The snapshot lets every expression read the document as it was before the stage, so {a:
        // "$b", b: "$a"} swaps the two fields.
        const Document root = d;
        add_fields(root_, d, vars_for(root, outer));
      } else if (inclusion_) {
        // No snapshot is needed here, because include_doc builds a separate document and d is
        // overwritten only after it returns.
        d = include_doc(root_, d, vars_for(d, outer));
      } else {
        d = exclude_doc(root_, d);
      }
    }
  }

 private:
  Mode mode_;
  bool inclusion_ = false;
  PNode root_;
};

// ---------------------------------------------------------------- $unwind

class UnwindStage final : public Stage {
 public:
  // Accepts the short form, a "$"-prefixed string, or an object with options. path points into
  // spec and is used only during construction.
  explicit UnwindStage(const Value& spec) {
    const Value* path = &spec;
    if (spec.is_doc()) {
      path = spec.doc.get("path");
      for (const auto& f : spec.doc.fields) {
        if (f.name == "path") continue;
        if (f.name == "includeArrayIndex") {
          if (!f.value.is_string() || f.value.s.empty() || f.value.s[0] == '$')
            fail(28822, "includeArrayIndex option to $unwind stage must be a non-empty string not starting with '$'");
          index_ = checked_path(f.value.s, "$unwind");
        } else if (f.name == "preserveNullAndEmptyArrays") {
          if (f.value.type != BsonType::Bool) fail(28809, "expected a boolean for the preserveNullAndEmptyArrays option to $unwind stage");
          preserve_ = f.value.truthy();
        } else {
          fail(28811, fmt::format("unrecognized option to $unwind stage: {}", f.name));
        }
      }
      if (!path) fail(28812, "no path specified to $unwind stage");
    }
    if (!path->is_string()) fail(15981, "expected either a string or an object as the argument of the $unwind stage");
    // A lone "$" is refused by the length test. Only one dollar sign is stripped, so "$$x" still
    // fails in checked_path.
    if (path->s.size() < 2 || path->s[0] != '$')
      fail(28818, fmt::format("path option to $unwind stage should be prefixed with a '$': {}", path->s));
    path_ = checked_path(std::string_view(path->s).substr(1), "$unwind");
  }

  void apply(std::vector<Document>& docs, const PipelineEnv&, const Vars&) const override {
    std::vector<Document> out;
    for (auto& d : docs) {
      // The path is followed without expanding arrays, so an array met before the last component
      // does not multiply the output.
      const Value* v = lookup_exact(d, path_);
      if (v && v->is_array() && !v->arr.empty()) {
        std::vector<Value> items = v->arr;
        // Each element gets its own copy of the document: {a: [7, 8]} with index field "i" gives
        // {a: 7, i: 0} and {a: 8, i: 1}. The index is written last, so it wins if both paths are
        // the same.
        for (size_t k = 0; k < items.size(); ++k) {
          Document copy = d;
          set_path(copy, path_, items[k]);
          if (!index_.empty()) set_path(copy, index_, Value::int64(static_cast<int64_t>(k)));
          out.push_back(std::move(copy));
        }
      } else if (v && !v->is_array() && v->type != BsonType::Null && v->type != BsonType::Undefined) {
        if (!index_.empty()) set_path(d, index_, Value::null());
        out.push_back(std::move(d));
      } else if (preserve_) {
        // An empty array is removed from the kept document, whereas null stays as it is. v points
        // into d and must not be used after the erase.
        if (v && v->is_array()) erase_path(d, path_);
        if (!index_.empty()) set_path(d, index_, Value::null());
        out.push_back(std::move(d));
      }
    }
    docs = std::move(out);
  }

 private:
  Path path_;
  Path index_;
  bool preserve_ = false;
};

// ---------------------------------------------------------------- $lookup

class LookupStage final : public Stage {
 public:
  // Gathers the options in any order and checks their combinations after the loop. The
  // sub-pipeline is compiled last, once the rest of the spec is known to be valid.
  explicit LookupStage(const Value& spec) {
    if (!spec.is_doc()) fail(40319, "the $lookup stage specification must be an object");
    const Value* pipeline = nullptr;
    for (const auto& f : spec.doc.fields) {
      const Value& v = f.value;
      if (f.name == "from") {
        if (v.is_doc()) fail(code::NotImplemented, "$lookup from another database is not supported by the test server");
        if (!v.is_string()) fail(code::FailedToParse, "$lookup 'from' must be a string");
        from_ = v.s;
      } else if (f.name == "as" || f.name == "localField" || f.name == "foreignField") {
        if (!v.is_string()) fail(code::FailedToParse, fmt::format("$lookup argument '{}' must be a string", f.name));
        Path p = checked_path(v.s, "$lookup");
        (f.name == "as" ? as_ : f.name == "localField" ? local_ : foreign_) = std::move(p);
      } else if (f.name == "let") {
        if (!v.is_doc()) fail(code::FailedToParse, "$lookup argument 'let' must be an object");
        for (const auto& l : v.doc.fields) {
          // The cast keeps std::islower defined for bytes above 127, which would otherwise reach
          // it as negative numbers.
          if (l.name.empty() || !(std::islower(static_cast<unsigned char>(l.name[0])) || l.name[0] < 0))
            fail(16867, fmt::format("'{}' starts with an invalid character for a user variable name", l.name));
          let_.emplace_back(l.name, parse_expr(l.value));
        }
      } else if (f.name == "pipeline") {
        if (!v.is_array()) fail(code::FailedToParse, "$lookup argument 'pipeline' must be an array");
        // Points into spec, which stays alive for the whole constructor.
        pipeline = &v;
      } else {
        fail(code::FailedToParse, fmt::format("unknown argument to $lookup: {}", f.name));
      }
    }
    if (from_.empty()) fail(code::FailedToParse, "missing 'from' option to the $lookup stage");
    if (as_.empty()) fail(code::FailedToParse, "must specify 'as' field for a $lookup");
    if (local_.empty() != foreign_.empty())
      fail(code::FailedToParse, "$lookup requires both or neither of 'localField' and 'foreignField' to be specified");
    if (local_.empty() && !pipeline)
      fail(code::FailedToParse, "$lookup requires either 'pipeline' or both 'localField' and 'foreignField' to be specified");
    if (!let_.empty() && !pipeline) fail(code::FailedToParse, "$lookup with 'let' must also specify 'pipeline'");
    if (pipeline) {
      // Nested joins multiply their work; MongoDB stops at the same depth.
      constexpr int kMaxNesting = 20;
      // Compiling a sub-pipeline can construct further LookupStage objects on the same thread, so
      // this counts the constructors currently nested. Twenty levels pass, and the twenty-first
      // finds depth at 20 and fails.
      static thread_local int depth = 0;
      if (depth >= kMaxNesting)
        fail(code::BadValue, fmt::format("Maximum number of nested sub-pipelines exceeded. Limit is {}", kMaxNesting));
      ++depth;
      try {
        // The count must drop on failure too. Otherwise each rejected pipeline would leave it
        // raised, and later valid ones on this thread would hit the limit early.
        pipeline_ = std::make_unique<Pipeline>(pipeline->arr, PipelineKind::Collection);
      } catch (...) {
        --depth;
        throw;
      }
      --depth;
    }
  }

  void apply(std::vector<Document>& docs, const PipelineEnv& env, const Vars& outer) const override {
    // A null collection is treated as an empty one: the join then finds no documents, and the 'as'
    // field is still written.
    const Collection* coll = env.store.find(env.db, from_);
    // A join on the foreign _id by plain values reads only the documents it
    // names, through the _id index; the whole collection is decoded only
    // when some join needs it, and then once.
    const Index* id_index = nullptr;
    if (coll && foreign_ == Path{"_id"})
      for (const auto& ix : coll->indexes())
        if (ix.name == "_id_") id_index = &ix;
    std::optional<std::vector<Document>> all_foreign;
    // Decodes on first use and returns the same vector afterwards, so input documents that need a
    // scan share one decoded copy.
    auto foreign = [&]() -> const std::vector<Document>& {
      if (!all_foreign) {
        all_foreign.emplace();
        if (coll)
          for (const auto& [rid, sd] : coll->docs()) all_foreign->push_back(sd.decode());
      }
      return *all_foreign;
    };
    for (auto& d : docs) {
      std::vector<Document> joined;
      if (!local_.empty()) {
        std::vector<Value> keys;
        // Returning false keeps the walk going, so every value the path reaches becomes a key. An
        // array contributes its elements and a missing component contributes nothing.
        walk_path(d, local_, LeafArrays::Elements, [&](const Value* v) {
          if (v) keys.push_back(*v);
          return false;
        });
        // When the path reached no value the join looks for null, which also matches foreign
        // documents that lack the field.
        if (keys.empty()) keys.push_back(Value::null());
        // The index is used only if every key is a string, number or ObjectId. One key of another
        // type, null included, sends the whole document to the scan.
        const bool plain = id_index && std::all_of(keys.begin(), keys.end(), [](const Value& k) {
                             return k.is_string() || k.is_number() || k.type == BsonType::ObjectId;
                           });
        if (plain) {
          std::vector<uint64_t> rids;
          for (const auto& k : keys)
            if (auto it = id_index->entries.find(std::vector<Value>{k}); it != id_index->entries.end())
              rids.push_back(it->second);
          // Two keys can name the same document, as with a local array [3, 3]. Sorting first lets
          // unique drop the repeats, so each foreign document is joined once.
          std::sort(rids.begin(), rids.end());
          rids.erase(std::unique(rids.begin(), rids.end()), rids.end());
          for (uint64_t rid : rids) joined.push_back(coll->document(rid));
        }
        static const std::vector<Document> kNoScan;
        // Both branches are references to existing vectors, so nothing is copied, and foreign() is
        // not called when the index already gave the answer.
        for (const auto& fd : plain ? kNoScan : foreign()) {
          bool hit = false;
          // A foreign array matches through one of its elements or as a whole. The walk stops at
          // the first match, so a document is added once however many keys it meets.
          walk_path(fd, foreign_, LeafArrays::ElementsAndWhole, [&](const Value* v) {
            const Value& fv = v ? *v : Value::null();
            for (const auto& k : keys)
              if (values_equal(fv, k)) return hit = true;
            return false;
          });
          if (hit) joined.push_back(fd);
        }
      } else {
        // Without join fields each input document starts from the full collection. This has to be
        // a copy, because the sub-pipeline consumes its input and the cache serves the next
        // document.
        joined = foreign();
      }
      if (pipeline_) {
        // The sub-pipeline sees the enclosing variables plus those from 'let', with 'let' winning
        // on equal names. The expressions are evaluated against local, not v, so one 'let'
        // variable cannot see another. A missing result is stored as undefined, which keeps the
        // name defined.
        Vars v;
        v.named = outer.named;
        Vars local = vars_for(d, outer);
        for (const auto& [name, e] : let_) v.named[name] = e->eval(local).value_or(Value::undefined());
        joined = pipeline_->run(std::move(joined), env, v);
      }
      std::vector<Value> arr;
      arr.reserve(joined.size());
      for (auto& j : joined) arr.push_back(Value::document(std::move(j)));
      // Written last, after the keys and 'let' values were read from d, so 'as' may replace the
      // local field itself.
      set_path(d, as_, Value::array(std::move(arr)));
    }
  }

 private:
  std::string from_;
  Path as_, local_, foreign_;
  std::vector<std::pair<std::string, std::unique_ptr<Expr>>> let_;
  std::unique_ptr<Pipeline> pipeline_;
};

// ---------------------------------------------------------------- $group

class GroupStage final : public Stage {
 public:
  // Compiles the _id expression and one accumulator for each other field. An accumulator must be
  // an object with exactly one operator, such as {$sum: "$n"}.
  explicit GroupStage(const Value& spec) {
    if (!spec.is_doc()) fail(15947, "a group's fields must be specified in an object");
    for (const auto& f : spec.doc.fields) {
      if (f.name == "_id") {
        id_ = parse_expr(f.value);
        continue;
      }
      if (f.name.find('.') != std::string::npos)
        fail(40235, fmt::format("The field name '{}' cannot contain '.'", f.name));
      if (!f.value.is_doc() || f.value.doc.size() != 1 || !is_operator_doc(f.value.doc))
        fail(40234, fmt::format("The field '{}' must be an accumulator object", f.name));
      const std::string& op = f.value.doc.first_name();
      Acc a;
      a.name = f.name;
      if (op == "$sum")
        a.kind = Acc::Sum;
      else if (op == "$first")
        a.kind = Acc::First;
      else if (op == "$push")
        a.kind = Acc::Push;
      else
        fail(code::NotImplemented, fmt::format("accumulator '{}' is not supported by the test server", op));
      a.expr = parse_expr(f.value.doc.fields.front().value);
      accs_.push_back(std::move(a));
    }
    if (!id_) fail(15955, "a group specification must include an _id");
  }

  // Makes one pass that updates per-group state, then a second that turns the state into
  // documents. Groups come out in the order their keys first appeared, because the map holds only
  // positions in the groups vector.
  void apply(std::vector<Document>& docs, const PipelineEnv&, const Vars& outer) const override {
    struct State {
      long double dsum = 0;
      int64_t isum = 0;
      bool any_double = false, any_long = false, overflow = false;
      std::optional<Value> first;
      bool seen = false;
      std::vector<Value> items;
    };
    std::vector<std::pair<Value, std::vector<State>>> groups;
    std::map<Value, size_t, ValueLess> index;
    for (const auto& d : docs) {
      Vars v = vars_for(d, outer);
      // A missing key becomes null, so documents without the field share a group with those where
      // it is null.
      Value key = id_->eval(v).value_or(Value::null());
      // The position offered is the current size, which is exactly where a fresh group is appended
      // next. The map takes a copy of the key, leaving the original free to be moved into groups.
      auto [it, fresh] = index.emplace(key, groups.size());
      if (fresh) groups.emplace_back(std::move(key), std::vector<State>(accs_.size()));
      // Taken after the append, since growing the vector would invalidate an earlier reference.
      auto& states = groups[it->second].second;
      for (size_t k = 0; k < accs_.size(); ++k) {
        State& s = states[k];
        std::optional<Value> x = accs_[k].expr->eval(v);
        switch (accs_[k].kind) {
          case Acc::Sum:
            // Values that are missing or not numbers are skipped, so a group without any numbers
            // sums to the int32 value 0.
            if (!x || !x->is_number()) break;
            if (x->type == BsonType::Decimal128)
              fail(code::NotImplemented, "$sum over decimal values is not supported by the test server");
            if (x->type == BsonType::Double) {
              s.any_double = true;
              s.dsum += x->d;
            } else {
              if (x->type == BsonType::Int64) s.any_long = true;
              // Integers are added to both totals, because a double may still turn up later or the
              // integer total may overflow. After an overflow isum has wrapped, and only dsum is
              // used.
              s.dsum += static_cast<long double>(x->i);
              if (__builtin_add_overflow(s.isum, x->i, &s.isum)) s.overflow = true;
            }
            break;
          case Acc::First:
            // The first document decides even when its value is missing, in which case null is
            // stored. Input order therefore matters, and an earlier $sort controls the result.
            if (!s.seen) s.first = x ? std::move(*x) : Value::null();
            s.seen = true;
            break;
          case Acc::Push:
            // Missing values are left out of the array, while an explicit null is kept.
            if (x) s.items.push_back(std::move(*x));
            break;
        }
      }
    }
    std::vector<Document> out;
    for (auto& [key, states] : groups) {
      Document g;
      g.set("_id", std::move(key));
      for (size_t k = 0; k < accs_.size(); ++k) {
        State& s = states[k];
        Value r;
        switch (accs_[k].kind) {
          case Acc::Sum:
            // The result takes the narrowest type that fits the inputs. Two int32 values
            // 2147483647 and 1 give 2147483648, which is past INT32_MAX and becomes an int64. Any
            // int64 input keeps the result at int64, and a double input or an overflow makes it a
            // double.
            if (s.any_double || s.overflow)
              r = Value::dbl(static_cast<double>(s.dsum));
            else if (!s.any_long && s.isum >= INT32_MIN && s.isum <= INT32_MAX)
              r = Value::int32(static_cast<int32_t>(s.isum));
            else
              r = Value::int64(s.isum);
            break;
          case Acc::First:
            r = s.first.value_or(Value::null());
            break;
          case Acc::Push:
            r = Value::array(std::move(s.items));
            break;
        }
        g.fields.push_back(Field{accs_[k].name, std::move(r)});
      }
      out.push_back(std::move(g));
    }
    docs = std::move(out);
  }

 private:
  struct Acc {
    enum Kind { Sum, First, Push } kind = Sum;
    std::string name;
    std::unique_ptr<Expr> expr;
  };
  std::unique_ptr<Expr> id_;
  std::vector<Acc> accs_;
};

// ------------------------------------------------ $sort $skip $limit $count $replaceRoot

class SortStage final : public Stage {
 public:
  explicit SortStage(const Value& spec) {
    if (!spec.is_doc()) fail(15973, "the $sort key specification must be an object");
    if (spec.doc.empty()) fail(15976, "$sort stage must have at least one sort key");
    sort_ = SortSpec(spec.doc);
  }
  // Keys are extracted once per document, and positions are sorted instead of the documents
  // themselves. The stable sort keeps input order among equal keys. Documents are moved only after
  // sorting, when each position is used once.
  void apply(std::vector<Document>& docs, const PipelineEnv&, const Vars&) const override {
    std::vector<std::vector<Value>> keys;
    keys.reserve(docs.size());
    for (const auto& d : docs) keys.push_back(sort_.key_of(d));
    std::vector<size_t> order(docs.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sort_.compare(keys[a], keys[b]) < 0; });
    std::vector<Document> out;
    out.reserve(docs.size());
    for (size_t k : order) out.push_back(std::move(docs[k]));
    docs = std::move(out);
  }

 private:
  SortSpec sort_;
};

// Handles both $skip and $limit. Zero switches a half off, which works because a $limit of zero is
// refused at parse time.
class SkipLimitStage final : public Stage {
 public:
  SkipLimitStage(int64_t skip, int64_t limit) : skip_(skip), limit_(limit) {}
  void apply(std::vector<Document>& docs, const PipelineEnv&, const Vars&) const override {
    // The minimum keeps the end iterator in range when the skip is larger than the input, which
    // then becomes empty.
    if (skip_ > 0) docs.erase(docs.begin(), docs.begin() + std::min<int64_t>(skip_, static_cast<int64_t>(docs.size())));
    if (limit_ > 0 && static_cast<int64_t>(docs.size()) > limit_) docs.resize(static_cast<size_t>(limit_));
  }

 private:
  int64_t skip_, limit_;
};

class CountStage final : public Stage {
 public:
  explicit CountStage(const Value& spec) {
    if (!spec.is_string()) fail(40156, "the count field must be a non-empty string");
    if (spec.s.empty()) fail(40157, "the count field must be a non-empty string");
    if (spec.s[0] == '$') fail(40158, "the count field cannot be a $-prefixed path");
    if (spec.s.find('.') != std::string::npos) fail(40160, "the count field cannot contain '.'");
    name_ = spec.s;
  }
  void apply(std::vector<Document>& docs, const PipelineEnv&, const Vars&) const override {
    size_t n = docs.size();
    docs.clear();
    if (n == 0) return;  // no input, no output document
    Document d;
    // Uses int32 while the count fits and int64 beyond that.
    d.set(name_, n <= INT32_MAX ? Value::int32(static_cast<int32_t>(n)) : Value::int64(static_cast<int64_t>(n)));
    docs.push_back(std::move(d));
  }

 private:
  std::string name_;
};

// With the flag set the whole argument is the new root expression, as in $replaceWith. Otherwise
// it must be an object whose only field is newRoot.
class ReplaceRootStage final : public Stage {
 public:
  ReplaceRootStage(const Value& spec, bool with) {
    const Value* root = &spec;
    if (!with) {
      if (!spec.is_doc()) fail(40228, "$replaceRoot specification must be an object");
      for (const auto& f : spec.doc.fields)
        if (f.name != "newRoot") fail(40415, fmt::format("BSON field '$replaceRoot.{}' is an unknown field.", f.name));
      root = spec.doc.get("newRoot");
      if (!root) fail(40414, "BSON field '$replaceRoot.newRoot' is missing but a required field");
    }
    expr_ = parse_expr(*root);
  }
  void apply(std::vector<Document>& docs, const PipelineEnv&, const Vars& outer) const override {
    for (auto& d : docs) {
      // The result is a separate value, so moving its document over d is fine once evaluation has
      // finished. A missing or non-document result fails the whole run rather than skipping the
      // document.
      std::optional<Value> r = expr_->eval(vars_for(d, outer));
      if (!r || !r->is_doc())
        fail(40228, fmt::format("'newRoot' expression must evaluate to an object, but resulting value was: {}. Type of "
                                "resulting value: '{}'",
                                r ? to_text(*r) : "MISSING", r ? type_alias(r->type) : std::string_view("missing")));
      d = std::move(r->doc);
    }
  }

 private:
  std::unique_ptr<Expr> expr_;
};

// Lets a known but unimplemented stage be reported as unsupported, while a name found nowhere is
// reported as unrecognized.
constexpr std::string_view kUnsupportedStages[] = {
    "$out",       "$merge",         "$facet",        "$bucket",        "$bucketAuto",   "$geoNear",
    "$graphLookup", "$sample",      "$unionWith",    "$sortByCount",   "$redact",       "$densify",
    "$fill",      "$setWindowFields", "$search",     "$searchMeta",    "$indexStats",   "$collStats",
    "$currentOp", "$listSessions",  "$listLocalSessions", "$documents", "$planCacheStats",
    "$changeStreamSplitLargeEvent", "$shardedDataDistribution",
};

// These stages look at one document at a time and need no other input, so they can run on a single
// event.
bool change_stream_stage(std::string_view n) {
  return n == "$match" || n == "$project" || n == "$addFields" || n == "$set" || n == "$unset" ||
         n == "$replaceRoot" || n == "$replaceWith";
}

}  // namespace

// Compiles the stages in order and throws at the first bad one.
Pipeline::Pipeline(const std::vector<Value>& stages, PipelineKind kind) {
  for (const auto& s : stages) {
    if (!s.is_doc()) fail(code::TypeMismatch, "Each element of the 'pipeline' array must be an object");
    if (s.doc.size() != 1)
      fail(40323, "A pipeline stage specification object must contain exactly one field.");
    const std::string& name = s.doc.first_name();
    const Value& arg = s.doc.fields.front().value;
    // Fails at any position, so a caller handling a change stream must remove the leading
    // $changeStream before passing the rest here.
    if (name == "$changeStream") fail(40602, "$changeStream is only valid as the first stage in a pipeline");
    // Comes before the name lookup, so in a change stream even an unknown stage name is reported
    // as not permitted.
    if (kind == PipelineKind::ChangeStream && !change_stream_stage(name))
      fail(code::IllegalOperation, fmt::format("{} is not permitted in a $changeStream pipeline", name));
    if (name == "$match")
      stages_.push_back(std::make_unique<MatchStage>(arg));
    else if (name == "$project")
      stages_.push_back(std::make_unique<ProjectStage>(arg, ProjectStage::Mode::Project, name));
    else if (name == "$addFields" || name == "$set")
      stages_.push_back(std::make_unique<ProjectStage>(arg, ProjectStage::Mode::AddFields, name));
    else if (name == "$unset")
      stages_.push_back(std::make_unique<ProjectStage>(arg, ProjectStage::Mode::Unset, name));
    else if (name == "$unwind")
      stages_.push_back(std::make_unique<UnwindStage>(arg));
    else if (name == "$lookup")
      stages_.push_back(std::make_unique<LookupStage>(arg));
    else if (name == "$group")
      stages_.push_back(std::make_unique<GroupStage>(arg));
    else if (name == "$sort")
      stages_.push_back(std::make_unique<SortStage>(arg));
    else if (name == "$skip")
      stages_.push_back(std::make_unique<SkipLimitStage>(positive_int(arg, name, true, 15956), 0));
    else if (name == "$limit")
      stages_.push_back(std::make_unique<SkipLimitStage>(0, positive_int(arg, name, false, 15958)));
    else if (name == "$count")
      stages_.push_back(std::make_unique<CountStage>(arg));
    else if (name == "$replaceRoot" || name == "$replaceWith")
      stages_.push_back(std::make_unique<ReplaceRootStage>(arg, name == "$replaceWith"));
    else if (std::find(std::begin(kUnsupportedStages), std::end(kUnsupportedStages), name) != std::end(kUnsupportedStages))
      fail(code::NotImplemented, fmt::format("pipeline stage '{}' is not supported by the test server", name));
    else
      fail(40324, fmt::format("Unrecognized pipeline stage name: '{}'", name));
  }
}

Pipeline::Pipeline(Pipeline&&) noexcept = default;
Pipeline& Pipeline::operator=(Pipeline&&) noexcept = default;
Pipeline::~Pipeline() = default;

// Takes the documents by value, so a caller can move them in and the stages can freely consume
// them. With no stages the input comes back unchanged.
std::vector<Document> Pipeline::run(std::vector<Document> docs, const PipelineEnv& env, const Vars& outer) const {
  for (const auto& s : stages_) s->apply(docs, env, outer);
  return docs;
}

}  // namespace testkit::mongo
