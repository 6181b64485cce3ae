/*
 * Resolves dotted paths in documents, either to every value a query may test or to one exact
 * value. walk_doc and walk_value call each other, one key per step, and stop as soon as the
 * callback returns true.
 */
#include "testing/mongo/path.h"

namespace testkit::mongo {

namespace {

using Fn = std::function<bool(const Value*)>;

const Value& undefined_value() {
  static const Value v = Value::undefined();
  return v;
}

bool walk_value(const Value& v, const Path& p, size_t j, LeafArrays leaf, const Fn& fn);

bool walk_doc(const Document& d, const Path& p, size_t i, LeafArrays leaf, const Fn& fn) {
  const Value* v = d.get(p[i]);
  // A null pointer tells the callback that the path ends early.
  if (!v) return fn(nullptr);
  return walk_value(*v, p, i + 1, leaf, fn);
}

bool walk_value(const Value& v, const Path& p, size_t j, LeafArrays leaf, const Fn& fn) {
  if (j == p.size()) {
    if (!v.is_array() || leaf == LeafArrays::Whole) return fn(&v);
    for (const auto& e : v.arr)
      if (fn(&e)) return true;
    if (leaf == LeafArrays::ElementsAndWhole) return fn(&v);
    // In ElementsOnly mode an empty array yields one undefined value.
    return leaf == LeafArrays::ElementsOnly && v.arr.empty() ? fn(&undefined_value()) : false;
  }
  if (v.is_doc()) return walk_doc(v.doc, p, j, leaf, fn);
  if (v.is_array()) {
    size_t idx;
    // A key such as "0" is tried as a position first, then as a field name in the element
    // documents.
    if (array_index(p[j], idx) && idx < v.arr.size() && walk_value(v.arr[idx], p, j + 1, leaf, fn)) return true;
    // Elements that are not documents have nothing at this path: they yield nothing.
    for (const auto& e : v.arr)
      if (e.is_doc() && walk_doc(e.doc, p, j, leaf, fn)) return true;
    return false;
  }
  return fn(nullptr);
}

}  // namespace

bool walk_path(const Document& doc, const Path& path, LeafArrays leaf, const Fn& fn) {
  if (path.empty()) return false;
  return walk_doc(doc, path, 0, leaf, fn);
}

// Never fans out over arrays: each needs an index in the path. An empty path gives null.
const Value* lookup_exact(const Document& doc, const Path& path) {
  const Document* d = &doc;
  const Value* v = nullptr;
  for (size_t k = 0; k < path.size(); ++k) {
    if (d) {
      v = d->get(path[k]);
    } else if (v && v->is_array()) {
      size_t idx;
      v = array_index(path[k], idx) && idx < v->arr.size() ? &v->arr[idx] : nullptr;
    } else {
      return nullptr;
    }
    if (!v) return nullptr;
    d = v->is_doc() ? &v->doc : nullptr;
  }
  return v;
}

// Joins at most the first upto keys.
std::string join_path(const Path& path, size_t upto) {
  std::string out;
  for (size_t k = 0; k < upto && k < path.size(); ++k) {
    if (k) out += '.';
    out += path[k];
  }
  return out;
}

}  // namespace testkit::mongo
